// Plain host computations that the node-to-node tests compare the kernels
// with. They are written independently of the device code: std::ldexp for the
// powers of two, std::fma in the stated order, the buckets as a std::vector
// with insert and pop_back, and the walk as nested loops over batches, entries
// and nodes. Only the records (Node, the interaction lists) are shared.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "common/records.h"

namespace node2node_reference {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kSlack = 1.0000009536743164f;        // 1 + 2^-20
constexpr float kTouchScale = 1.0000000133514320e-10f;  // float nearest 1e-10

// floor(v / dim) without the offset trick.
inline int floor_div(int v, int dim) {
  int q = v / dim;
  if (v % dim != 0 && v < 0) --q;
  return q;
}

template <typename T>
std::vector<T> half_extents(int dim, int log2_volume) {
  const int q = floor_div(log2_volume, dim);
  const int r = log2_volume - q * dim;
  std::vector<T> half(dim);
  for (int j = 0; j < dim; ++j) {
    // The last r axes carry the larger half-extent.
    const int e = j >= dim - r ? q : q - 1;
    half[j] = std::ldexp(T(1), e);
  }
  return half;
}

template <typename T>
T wrap(T d, float boxsize) {
  if (!(boxsize > 0.0f)) return d;
  const T box = boxsize;
  const T half = boxsize * 0.5f;
  if (d < -half) d = box + d;
  if (d >= half) d = d - box;
  return d;
}

// Squared distance between boxes (own: c_q, h_q; other: c_o, h_o).
template <typename T>
float box_distance2(bool farthest, int dim, const T* c_q, const T* h_q, const T* c_o,
                    const T* h_o, float boxsize) {
  std::vector<T> x(dim);
  for (int j = 0; j < dim; ++j) {
    const T d = wrap<T>(c_o[j] - c_q[j], boxsize);
    const T s = h_o[j] + h_q[j];
    const T gap = farthest ? std::fabs(d) + s : std::fabs(d) - s;
    x[j] = gap > T(0) ? gap : T(0);  // negative and NaN gaps give 0
  }
  if constexpr (sizeof(T) == sizeof(float)) {
    float sum = x[0] * x[0];
    for (int j = 1; j < dim; ++j) sum = std::fma(x[j], x[j], sum);
    return sum;
  } else {
    double sum = std::fma(x[0], x[0], x[1] * x[1]);
    for (int j = 2; j < dim; ++j) sum = std::fma(x[j], x[j], sum);
    return static_cast<float>(sum);
  }
}

template <int dim, typename T>
float node_distance2(bool farthest, const kessor::Node<dim, T>& own,
                     const kessor::Node<dim, T>& other, float boxsize) {
  const std::vector<T> h_q = half_extents<T>(dim, own.log2_volume);
  const std::vector<T> h_o = half_extents<T>(dim, other.log2_volume);
  return box_distance2<T>(farthest, dim, own.center, h_q.data(), other.center, h_o.data(),
                          boxsize);
}

template <int dim, typename T>
float maxdist2(const kessor::Node<dim, T>& own, const kessor::Node<dim, T>& other,
               float boxsize) {
  return node_distance2(true, own, other, boxsize);
}

template <int dim, typename T>
float mindist2(const kessor::Node<dim, T>& own, const kessor::Node<dim, T>& other,
               float boxsize) {
  return node_distance2(false, own, other, boxsize);
}

// The bucket rule, literally: a vector of K (dist2, points) pairs.
struct Buckets {
  std::vector<std::pair<float, int>> b;
  int total = 0;

  explicit Buckets(int K) : b(K, {kInf, 0}) {}

  void add(float d, int c, int k) {
    const int K = static_cast<int>(b.size());
    const auto last = b.back();
    if (d > last.first) return;  // skip
    const int t = total + c - last.second;
    if ((last.second < 1 || t >= k) && d != last.first) {
      int p = 0;
      for (int j = 0; j <= K - 2; ++j) p += b[j].first <= d ? 1 : 0;
      b.insert(b.begin() + p, {d, c});
      b.pop_back();
      total = t;
    } else {
      for (auto& bucket : b) {
        if (bucket.first >= d) {
          bucket.second += c;
          break;
        }
      }
      total += c;
    }
  }

  float threshold(int k) const {
    int running = 0;
    for (const auto& bucket : b) {
      running += bucket.second;
      if (running >= k) return bucket.first;
    }
    return kInf;
  }

  float bound(int k) const { return threshold(k) * kSlack; }
};

// A tree as the kernels receive it.
template <int dim, typename T>
struct Tree {
  std::vector<int> group_offsets;  // num_groups + 1
  std::vector<int> row_offsets;    // num_groups + 1
  std::vector<int> row_ids;
  std::vector<float> row_keys;
  std::vector<kessor::Node<dim, T>> nodes;
  std::vector<int> node_counts;
  float boxsize = 0.0f;

  int num_groups() const { return static_cast<int>(group_offsets.size()) - 1; }
  int num_nodes() const { return static_cast<int>(nodes.size()); }
  kessor::ConstInteractionList ilist() const {
    return {row_offsets.data(), row_ids.data(), row_keys.data()};
  }
};

// The minimum over node pairs of the two groups of mindist2 (own group b,
// listed group g); +infinity when either group is empty.
template <int dim, typename T>
float group_min_distance2(const Tree<dim, T>& tree, int b, int g) {
  float best = kInf;
  for (int q = tree.group_offsets[b]; q < tree.group_offsets[b + 1]; ++q) {
    for (int o = tree.group_offsets[g]; o < tree.group_offsets[g + 1]; ++o) {
      best = std::min(best, mindist2(tree.nodes[q], tree.nodes[o], tree.boxsize));
    }
  }
  return best;
}

// The README's example: four float64 nodes in 2D, squares of side 1 centred
// at (0.5, 0.5) and (1.5, 0.5) (group 0) and of side 2 at (4, 1) and (6, 1)
// (group 1), holding 3, 2, 4 and 1 points; each group lists itself with key
// 0, then the other with key 1. With k = 4 its lists hold 14 entries.
inline Tree<2, double> readme_tree() {
  Tree<2, double> tree;
  tree.group_offsets = {0, 2, 4};
  tree.row_offsets = {0, 2, 4};
  tree.row_ids = {0, 1, 1, 0};
  tree.row_keys = {0, 1, 0, 1};
  tree.nodes = {{{0.5, 0.5}, 0}, {{1.5, 0.5}, 0}, {{4, 1}, 2}, {{6, 1}, 2}};
  tree.node_counts = {3, 2, 4, 1};
  return tree;
}

struct RandomTreeShape {
  int num_groups = 8;
  int max_group_size = 12;   // group sizes 0 .. max (some empty)
  int max_row_length = 8;    // entries per row (own group usually listed)
  int min_log2_volume = -6;  // per dim: log2_volume in [min*dim, max*dim]
  int max_log2_volume = 0;
  double extent = 8.0;       // centres in [0, extent) on every axis
  int max_count = 6;         // points per node 0 .. max
  float boxsize = 0.0f;
};

// Random tree whose keys are valid lower bounds: each key is at most the
// minimum box distance between the nodes of the two groups (sometimes equal,
// sometimes a fraction of it, sometimes 0), and every row is ascending.
template <int dim, typename T>
Tree<dim, T> random_tree(uint32_t seed, const RandomTreeShape& shape) {
  std::mt19937 rng(seed);
  auto uniform_int = [&](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
  };
  auto uniform_real = [&](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  };
  Tree<dim, T> tree;
  tree.boxsize = shape.boxsize;
  tree.group_offsets.push_back(0);
  for (int g = 0; g < shape.num_groups; ++g) {
    // Groups are spatially clustered, so that distances between groups vary.
    double anchor[dim];
    for (int j = 0; j < dim; ++j) anchor[j] = uniform_real(0.0, shape.extent);
    const int size = uniform_int(0, 4) == 0 ? 0 : uniform_int(1, shape.max_group_size);
    for (int i = 0; i < size; ++i) {
      kessor::Node<dim, T> node{};
      for (int j = 0; j < dim; ++j) {
        node.center[j] = static_cast<T>(anchor[j] + uniform_real(-1.0, 1.0));
      }
      node.log2_volume = uniform_int(shape.min_log2_volume * dim, shape.max_log2_volume * dim);
      tree.nodes.push_back(node);
      tree.node_counts.push_back(uniform_int(0, shape.max_count));
    }
    tree.group_offsets.push_back(static_cast<int>(tree.nodes.size()));
  }
  tree.row_offsets.push_back(0);
  for (int b = 0; b < shape.num_groups; ++b) {
    std::vector<std::pair<float, int>> row;
    const int length = uniform_int(0, shape.max_row_length);
    for (int i = 0; i < length; ++i) {
      const int g = i == 0 && uniform_int(0, 3) != 0 ? b : uniform_int(0, shape.num_groups - 1);
      const float bound = group_min_distance2(tree, b, g);
      float key;
      switch (uniform_int(0, 3)) {
        case 0: key = 0.0f; break;
        case 1: key = std::isinf(bound) ? 1e30f : bound * 0.5f; break;
        default: key = std::isinf(bound) ? static_cast<float>(uniform_real(0, 50)) : bound;
      }
      row.push_back({key, g});
    }
    std::stable_sort(row.begin(), row.end(),
                     [](const auto& a, const auto& c) { return a.first < c.first; });
    for (const auto& [key, g] : row) {
      tree.row_keys.push_back(key);
      tree.row_ids.push_back(g);
    }
    tree.row_offsets.push_back(static_cast<int>(tree.row_ids.size()));
  }
  return tree;
}

// rmax2 by replaying the walk with block size B: batches of B nodes, the row
// from its first entry per batch, the vote over the batch's bounds before each
// entry, the listed group's nodes in ascending index. Nodes in no group keep
// `untouched`.
template <int dim, typename T>
std::vector<float> find_rmax(const Tree<dim, T>& tree, int K, int k, int B,
                             float untouched) {
  std::vector<float> rmax2(tree.nodes.size(), untouched);
  for (int b = 0; b < tree.num_groups(); ++b) {
    const int start = tree.group_offsets[b];
    const int end = tree.group_offsets[b + 1];
    for (int base = start; base < end; base += B) {
      const int batch_end = std::min(end, base + B);
      std::vector<Buckets> buckets(batch_end - base, Buckets(K));
      std::vector<float> bound(batch_end - base, kInf);
      for (int e = tree.row_offsets[b]; e < tree.row_offsets[b + 1]; ++e) {
        const float key = tree.row_keys[e];
        bool any = false;
        for (float v : bound) any = any || v >= key;
        if (!any) break;
        const int g = tree.row_ids[e];
        for (int i = 0; i < batch_end - base; ++i) {
          for (int o = tree.group_offsets[g]; o < tree.group_offsets[g + 1]; ++o) {
            buckets[i].add(maxdist2(tree.nodes[base + i], tree.nodes[o], tree.boxsize),
                           tree.node_counts[o], k);
          }
          bound[i] = buckets[i].bound(k);
        }
      }
      for (int i = 0; i < batch_end - base; ++i) rmax2[base + i] = bound[i];
    }
  }
  return rmax2;
}

struct Partner {
  int id;
  float key;
  bool operator==(const Partner& other) const {
    return id == other.id && std::memcmp(&key, &other.key, sizeof key) == 0;
  }
  bool operator<(const Partner& other) const {
    return key < other.key || (key == other.key && id < other.id);
  }
};

// Node q's partners by brute force over its whole row: every node of every
// listed group (once per listing) with mindist2 <= rmax2[q], in row order and
// ascending node index, keyed as the writing pass keys them.
template <int dim, typename T>
std::vector<std::vector<Partner>> partners(const Tree<dim, T>& tree,
                                           const std::vector<float>& rmax2) {
  std::vector<std::vector<Partner>> lists(tree.nodes.size());
  for (int b = 0; b < tree.num_groups(); ++b) {
    for (int q = tree.group_offsets[b]; q < tree.group_offsets[b + 1]; ++q) {
      for (int e = tree.row_offsets[b]; e < tree.row_offsets[b + 1]; ++e) {
        const int g = tree.row_ids[e];
        for (int o = tree.group_offsets[g]; o < tree.group_offsets[g + 1]; ++o) {
          const float m = mindist2(tree.nodes[q], tree.nodes[o], tree.boxsize);
          if (!(m <= rmax2[q])) continue;
          const float key =
              m != 0.0f ? m : maxdist2(tree.nodes[q], tree.nodes[o], tree.boxsize) * kTouchScale;
          lists[q].push_back({o, key});
        }
      }
    }
  }
  return lists;
}

// Largest multiple of 32 (at most 1024) whose shared memory fits 48 KiB.
inline unsigned largest_block(unsigned bytes_per_thread) {
  return std::min(1024u, 49152u / bytes_per_thread / 32u * 32u);
}

}  // namespace node2node_reference
