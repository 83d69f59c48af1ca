// One valid call of each exported handler, written once. The handler tests,
// the error-state, host-allocation, out-of-memory and concurrency tests and
// the benchmarks start from these calls and change one thing.
//
// A call stays plain data (operands, attributes, frame options) until it is
// run, so that a test can break any one part of it: an operand's element type
// or extents, an attribute's name, type or value, the number of operands. The
// buffers it points to have guard zones (guarded_buffer.h), so every test can
// also see that nothing outside them was written. Each valid call can check
// its own results against a plain host computation (`mismatch`).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/records.h"
#include "ffi/handlers.h"
#include "guarded_buffer.h"
#include "node2node_reference.h"
#include "xla_standin.h"

namespace valid_calls {

using xla_standin::CallFrame;
using xla_standin::Outcome;

// --- a call as data ----------------------------------------------------------------------

// One operand: a buffer with its element type, extents and memory, or (kind
// other than buffer) an operand the binding must refuse.
struct Operand {
  XLA_FFI_DataType type;
  void* data;
  std::vector<int64_t> dims;
  int kind = XLA_FFI_ArgType_BUFFER;
};

// One attribute: a scalar (type and value bytes) or, with `text`, a string.
struct Attribute {
  std::string name;
  XLA_FFI_DataType type = XLA_FFI_DataType_INVALID;
  unsigned char value[8] = {};
  size_t bytes = 0;
  std::optional<std::string> text;

  template <typename T>
  static Attribute scalar(std::string name, T value) {
    static_assert(sizeof(T) <= sizeof(Attribute::value));
    Attribute attribute;
    attribute.name = std::move(name);
    attribute.type = xla_standin::data_type_of<T>();
    std::memcpy(attribute.value, &value, sizeof(T));
    attribute.bytes = sizeof(T);
    return attribute;
  }

  static Attribute string(std::string name, std::string text) {
    Attribute attribute;
    attribute.name = std::move(name);
    attribute.text = std::move(text);
    return attribute;
  }
};

struct Call {
  XLA_FFI_Handler* handler = nullptr;
  std::vector<Operand> args, rets;
  std::vector<Attribute> attrs;
  bool sort_attributes = true;  // by name, as XLA passes them
  std::optional<XLA_FFI_ExecutionStage> stage;
  std::optional<size_t> frame_struct_size;
  std::optional<std::string> stream_failure;  // no platform stream: the query fails so

  // The attribute of that name; it must be there.
  Attribute& attr(const std::string& name) {
    for (Attribute& attribute : attrs) {
      if (attribute.name == name) return attribute;
    }
    throw std::logic_error("the call has no attribute " + name);
  }

  // Gives the attribute of that name the value and XLA type of `value`.
  template <typename T>
  Call& set(const std::string& name, T value) {
    attr(name) = Attribute::scalar(name, value);
    return *this;
  }

  CallFrame& build(CallFrame& frame) const {
    for (const Operand& a : args) {
      if (a.kind == XLA_FFI_ArgType_BUFFER) {
        frame.arg(a.type, a.data, a.dims);
      } else {
        frame.arg_of_kind(a.kind);
      }
    }
    for (const Operand& r : rets) {
      if (r.kind == XLA_FFI_RetType_BUFFER) {
        frame.ret(r.type, r.data, r.dims);
      } else {
        frame.ret_of_kind(r.kind);
      }
    }
    for (const Attribute& attribute : attrs) {
      if (attribute.text) {
        frame.string(attribute.name, *attribute.text);
      } else {
        frame.scalar(attribute.name, attribute.type, attribute.value, attribute.bytes);
      }
    }
    if (sort_attributes) frame.sort_attributes();
    if (stage) frame.stage(*stage);
    if (frame_struct_size) frame.struct_size(*frame_struct_size);
    if (stream_failure) frame.without_stream(*stream_failure);
    return frame;
  }

  Outcome run() const {
    CallFrame frame;
    build(frame);
    return xla_standin::Call(handler, frame);
  }
};

template <typename E>
Operand operand(guarded::Buffer<E>& buffer, std::vector<int64_t> dims) {
  return {xla_standin::data_type_of<E>(), buffer.data(), std::move(dims)};
}

template <typename E>
int64_t length(const guarded::Buffer<E>& buffer) {
  return static_cast<int64_t>(buffer.size());
}

// --- SegmentSort ---------------------------------------------------------------------------

// Sorts keys with their values within segments; by default two segments
// over seven keys. Values are the keys' positions; results start at -1.
struct SortCall {
  guarded::Buffer<int> offsets;
  guarded::Buffer<float> keys_in;
  guarded::Buffer<int> vals_in;
  guarded::Buffer<float> keys_out;
  guarded::Buffer<int> vals_out;
  Call call;

  explicit SortCall(std::vector<int> segment_offsets = {0, 3, 7},
                    std::vector<float> keys = {3, 1, 2, 9, 8, 7, 6}, uint64_t smem_size = 16)
      : offsets(segment_offsets),
        keys_in(keys),
        vals_in(positions(keys.size())),
        keys_out(keys.size(), -1.0f),
        vals_out(keys.size(), -1) {
    const int64_t n = length(keys_in);
    call.handler = SegmentSortFFI;
    call.args = {operand(offsets, {length(offsets)}), operand(keys_in, {n}),
                 operand(vals_in, {n})};
    call.rets = {operand(keys_out, {n}), operand(vals_out, {n})};
    call.attrs = {Attribute::scalar("smem_size", smem_size)};
  }
  SortCall(const SortCall&) = delete;
  SortCall& operator=(const SortCall&) = delete;

  Outcome run() const { return call.run(); }

  // What is wrong with the results ("" if nothing): each segment must hold
  // its own keys and values, paired as given, in ascending key order; keys
  // outside every segment are copied as they are.
  std::string mismatch() const {
    const std::vector<int> bounds = offsets.values();
    const std::vector<float> keys = keys_in.values(), got_keys = keys_out.values();
    const std::vector<int> got_vals = vals_out.values();
    std::vector<bool> sorted(keys.size(), false);
    for (size_t s = 0; s + 1 < bounds.size(); ++s) {
      std::vector<std::pair<float, int>> want, got;
      for (int i = bounds[s]; i < bounds[s + 1]; ++i) {
        want.emplace_back(keys[i], i);
        got.emplace_back(got_keys[i], got_vals[i]);
        sorted[i] = true;
      }
      const bool ascending = std::is_sorted(
          got.begin(), got.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
      if (!ascending || want != got) return "segment " + std::to_string(s) + " is wrong";
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!sorted[i] && (got_keys[i] != keys[i] || got_vals[i] != static_cast<int>(i))) {
        return "key " + std::to_string(i) + ", in no segment, was not copied as it is";
      }
    }
    return {};
  }

  // Every result value, for comparison with another call's.
  auto results() const { return std::tuple(keys_out.values(), vals_out.values()); }

  bool guards_intact() const {
    return offsets.guards_intact() && keys_in.guards_intact() && vals_in.guards_intact() &&
           keys_out.guards_intact() && vals_out.guards_intact();
  }

 private:
  static std::vector<int> positions(size_t n) {
    std::vector<int> values(n);
    for (size_t i = 0; i < n; ++i) values[i] = static_cast<int>(i);
    return values;
  }
};

// --- KnnLeaf2Leaf ------------------------------------------------------------------------

// The leaves and the leaf-level list of one search, points as (points, dim)
// arrays of T.
template <typename T>
struct Leaves {
  int dim = 3;
  std::vector<int> list_offsets, list_ids;
  std::vector<float> list_keys;
  std::vector<int> src_leaf_offsets;
  std::vector<T> src_pos;
  std::vector<int> qry_leaf_offsets;
  std::vector<T> qry_pos;

  int64_t num_src_points() const { return static_cast<int64_t>(src_pos.size()) / dim; }
  int64_t num_qry_points() const { return static_cast<int64_t>(qry_pos.size()) / dim; }

  // Two source leaves of 3 and 4 points and two query leaves of 2 and 3
  // points, each query leaf listing both source leaves with key 0.
  static Leaves two_by_two(int dim) {
    Leaves leaves;
    leaves.dim = dim;
    leaves.list_offsets = {0, 2, 4};
    leaves.list_ids = {0, 1, 1, 0};
    leaves.list_keys = {0, 0, 0, 0};
    leaves.src_leaf_offsets = {0, 3, 7};
    leaves.qry_leaf_offsets = {0, 2, 5};
    for (int i = 0; i < 7 * dim; ++i) {
      leaves.src_pos.push_back(static_cast<T>((i * 7) % 11) * T(0.5));
    }
    for (int i = 0; i < 5 * dim; ++i) {
      leaves.qry_pos.push_back(static_cast<T>((i * 5) % 13) * T(0.25));
    }
    return leaves;
  }
};

// The k nearest source points of every query point. Results are (query
// points, k) and start at -2; the third result holds one RminInfo<T> record
// per query point, as bytes.
template <typename T>
struct LeafCall {
  Leaves<T> leaves;
  int k;
  float boxsize;
  guarded::Buffer<int> list_offsets, list_ids;
  guarded::Buffer<float> list_keys;
  guarded::Buffer<int> src_leaf_offsets;
  guarded::Buffer<T> src_pos;
  guarded::Buffer<int> qry_leaf_offsets;
  guarded::Buffer<T> qry_pos;
  guarded::Buffer<T> dist;
  guarded::Buffer<int> idx;
  guarded::Buffer<unsigned char> records;
  Call call;

  explicit LeafCall(int dim = 3, int k = 5, float box = 0.0f)
      : LeafCall(Leaves<T>::two_by_two(dim), k, box) {}

  LeafCall(Leaves<T> given, int k_, float box = 0.0f)
      : leaves(std::move(given)),
        k(k_),
        boxsize(box),
        list_offsets(leaves.list_offsets),
        list_ids(leaves.list_ids),
        list_keys(leaves.list_keys),
        src_leaf_offsets(leaves.src_leaf_offsets),
        src_pos(leaves.src_pos),
        qry_leaf_offsets(leaves.qry_leaf_offsets),
        qry_pos(leaves.qry_pos),
        dist(slots(leaves, k), T(-2)),
        idx(slots(leaves, k), -2),
        records(leaves.num_qry_points() * sizeof(kessor::RminInfo<T>), 0xEE) {
    const int64_t q = leaves.num_qry_points(), dim = leaves.dim;
    const int64_t width = std::max(k, 0);
    call.handler = KnnLeaf2LeafFFI;
    call.args = {operand(list_offsets, {length(list_offsets)}),
                 operand(list_ids, {length(list_ids)}),
                 operand(list_keys, {length(list_keys)}),
                 operand(src_leaf_offsets, {length(src_leaf_offsets)}),
                 operand(src_pos, {leaves.num_src_points(), dim}),
                 operand(qry_leaf_offsets, {length(qry_leaf_offsets)}),
                 operand(qry_pos, {q, dim})};
    call.rets = {operand(dist, {q, width}), operand(idx, {q, width}),
                 operand(records, {length(records)})};
    call.attrs = {Attribute::scalar("k", int32_t{k}), Attribute::scalar("boxsize", box)};
  }
  LeafCall(const LeafCall&) = delete;
  LeafCall& operator=(const LeafCall&) = delete;

  Outcome run() const { return call.run(); }

  // Squared distance between query point q and source point p, in double.
  double distance2(int64_t q, int64_t p) const {
    double sum = 0;
    for (int j = 0; j < leaves.dim; ++j) {
      const double d = node2node_reference::wrap<double>(
          static_cast<double>(leaves.src_pos[p * leaves.dim + j]) -
              static_cast<double>(leaves.qry_pos[q * leaves.dim + j]),
          boxsize);
      sum += d * d;
    }
    return sum;
  }

  // What is wrong with the results ("" if nothing), against brute force over
  // the points of each query leaf's listed source leaves: slot j of a query
  // point holds the j-th smallest distance among them (within `tolerance`,
  // relative) and the index of a listed point at that distance, or +inf and
  // -1 where fewer points are listed.
  std::string mismatch(double tolerance = sizeof(T) == 4 ? 2e-6 : 1e-14) const {
    const std::vector<T> got_dist = dist.values();
    const std::vector<int> got_idx = idx.values();
    for (size_t b = 0; b + 1 < leaves.qry_leaf_offsets.size(); ++b) {
      std::vector<int64_t> listed;
      for (int e = leaves.list_offsets[b]; e < leaves.list_offsets[b + 1]; ++e) {
        const int s = leaves.list_ids[e];
        for (int p = leaves.src_leaf_offsets[s]; p < leaves.src_leaf_offsets[s + 1]; ++p) {
          listed.push_back(p);
        }
      }
      for (int64_t q = leaves.qry_leaf_offsets[b]; q < leaves.qry_leaf_offsets[b + 1]; ++q) {
        std::vector<double> all;
        for (const int64_t p : listed) all.push_back(std::sqrt(distance2(q, p)));
        std::sort(all.begin(), all.end());
        for (int64_t j = 0; j < k; ++j) {
          const double want = j < static_cast<int64_t>(all.size())
                                  ? all[j]
                                  : std::numeric_limits<double>::infinity();
          const double got = got_dist[q * k + j];
          const int index = got_idx[q * k + j];
          const auto close = [&](double a, double b) {
            return std::fabs(a - b) <= tolerance * std::max(1.0, b);
          };
          const bool right =
              std::isinf(want)
                  ? std::isinf(got) && index == -1
                  : close(got, want) &&
                        std::find(listed.begin(), listed.end(), index) != listed.end() &&
                        close(std::sqrt(distance2(q, index)), got);
          if (!right) {
            return "query point " + std::to_string(q) + " slot " + std::to_string(j) +
                   " holds " + std::to_string(got) + " (index " + std::to_string(index) +
                   "), expected " + std::to_string(want);
          }
        }
      }
    }
    return {};
  }

  auto results() const { return std::tuple(dist.values(), idx.values(), records.values()); }

  bool guards_intact() const {
    return list_offsets.guards_intact() && list_ids.guards_intact() &&
           list_keys.guards_intact() && src_leaf_offsets.guards_intact() &&
           src_pos.guards_intact() && qry_leaf_offsets.guards_intact() &&
           qry_pos.guards_intact() && dist.guards_intact() && idx.guards_intact() &&
           records.guards_intact();
  }

 private:
  static size_t slots(const Leaves<T>& leaves, int k) {
    return static_cast<size_t>(leaves.num_qry_points() * std::max(k, 0));
  }
};

// --- KnnNode2Node ----------------------------------------------------------------------

// One group of two nodes of side 1, centred at the origin and at 4 on the
// first axis, listing itself; each node holds 3 and 4 points, so that with k
// up to 3 each node's radius is its own box's squared diagonal and its list
// holds itself alone.
template <int dim, typename T>
node2node_reference::Tree<dim, T> two_apart() {
  node2node_reference::Tree<dim, T> tree;
  tree.group_offsets = {0, 2};
  tree.row_offsets = {0, 1};
  tree.row_ids = {0};
  tree.row_keys = {0.0f};
  kessor::Node<dim, T> node{};
  tree.nodes = {node, node};
  tree.nodes[1].center[0] = T(4);
  tree.node_counts = {3, 4};
  return tree;
}

// The radius bound and node-level list of every node. Results start at -1;
// the list has `capacity` entries.
template <int dim, typename T>
struct NodeCall {
  node2node_reference::Tree<dim, T> tree;
  int k;
  guarded::Buffer<int> row_offsets, row_ids;
  guarded::Buffer<float> row_keys;
  guarded::Buffer<int> group_offsets;
  guarded::Buffer<kessor::Node<dim, T>> nodes;
  guarded::Buffer<int> node_counts;
  guarded::Buffer<float> rmax2;
  guarded::Buffer<int> offsets, ids;
  guarded::Buffer<float> keys;
  Call call;

  explicit NodeCall(node2node_reference::Tree<dim, T> given = two_apart<dim, T>(), int k_ = 3,
                    int64_t capacity = 512, uint64_t blocksize_fill = 32,
                    uint64_t blocksize_sort = 32)
      : tree(std::move(given)),
        k(k_),
        row_offsets(tree.row_offsets),
        row_ids(tree.row_ids),
        row_keys(tree.row_keys),
        group_offsets(tree.group_offsets),
        nodes(tree.nodes),
        node_counts(tree.node_counts),
        rmax2(tree.nodes.size(), -1.0f),
        offsets(tree.nodes.size() + 1, -1),
        ids(static_cast<size_t>(capacity), -1),
        keys(static_cast<size_t>(capacity), -1.0f) {
    static_assert(sizeof(kessor::Node<dim, T>) == (dim + 1) * sizeof(T));
    const int64_t n = tree.num_nodes();
    call.handler = KnnNode2NodeFFI;
    call.args = {operand(row_offsets, {length(row_offsets)}),
                 operand(row_ids, {length(row_ids)}),
                 operand(row_keys, {length(row_keys)}),
                 operand(group_offsets, {length(group_offsets)}),
                 {xla_standin::data_type_of<T>(), nodes.data(), {n, dim + 1}},
                 operand(node_counts, {n})};
    call.rets = {operand(rmax2, {n}), operand(offsets, {n + 1}), operand(ids, {capacity}),
                 operand(keys, {capacity})};
    call.attrs = {Attribute::scalar("k", int32_t{k}),
                  Attribute::scalar("blocksize_fill", blocksize_fill),
                  Attribute::scalar("blocksize_sort", blocksize_sort),
                  Attribute::scalar("boxsize", tree.boxsize),
                  Attribute::scalar("dim", int32_t{dim})};
  }
  NodeCall(const NodeCall&) = delete;
  NodeCall& operator=(const NodeCall&) = delete;

  Outcome run() const { return call.run(); }
  int64_t capacity() const { return length(ids); }

  // What is wrong with the results ("" if nothing), from the boxes in
  // double: a finite rmax2 of a node must hold k points of the listed
  // groups' nodes within the farthest-corner distance (up to a relative
  // 1e-5), and a node's list must hold exactly the listed groups' nodes
  // whose minimum box distance is within rmax2 (ignoring pairs within 1e-5 of
  // the bound), sorted by key.
  std::string mismatch() const {
    constexpr double kLoose = 1e-5;
    const std::vector<float> got_rmax2 = rmax2.values(), got_keys = keys.values();
    const std::vector<int> got_offsets = offsets.values(), got_ids = ids.values();
    const auto distance2 = [&](int q, int o, bool farthest) {
      const std::vector<double> hq =
          node2node_reference::half_extents<double>(dim, tree.nodes[q].log2_volume);
      const std::vector<double> ho =
          node2node_reference::half_extents<double>(dim, tree.nodes[o].log2_volume);
      double sum = 0;
      for (int j = 0; j < dim; ++j) {
        const double d = node2node_reference::wrap<double>(
            static_cast<double>(tree.nodes[o].center[j]) -
                static_cast<double>(tree.nodes[q].center[j]),
            tree.boxsize);
        const double s = hq[j] + ho[j];
        const double gap = farthest ? std::fabs(d) + s : std::fabs(d) - s;
        if (gap > 0) sum += gap * gap;
      }
      return sum;
    };
    if (got_offsets[0] != 0) return "offsets[0] is " + std::to_string(got_offsets[0]);
    for (int b = 0; b < tree.num_groups(); ++b) {
      std::vector<int> met;
      for (int e = tree.row_offsets[b]; e < tree.row_offsets[b + 1]; ++e) {
        const int g = tree.row_ids[e];
        for (int o = tree.group_offsets[g]; o < tree.group_offsets[g + 1]; ++o) met.push_back(o);
      }
      for (int q = tree.group_offsets[b]; q < tree.group_offsets[b + 1]; ++q) {
        const std::string node = "node " + std::to_string(q);
        const double r = got_rmax2[q];
        if (!std::isinf(r)) {
          long points = 0;
          for (const int o : met) {
            if (distance2(q, o, true) <= r * (1 + kLoose)) points += tree.node_counts[o];
          }
          if (!(r >= 0) || points < k) {
            return node + " has rmax2 " + std::to_string(r) + " holding " +
                   std::to_string(points) + " points";
          }
        }
        const int begin = got_offsets[q], end = got_offsets[q + 1];
        if (end < begin || end > capacity()) return node + ": its offsets are out of order";
        std::vector<int> got(got_ids.begin() + begin, got_ids.begin() + end);
        if (!std::is_sorted(got_keys.begin() + begin, got_keys.begin() + end)) {
          return node + ": its list is not sorted by key";
        }
        std::vector<int> want;
        for (const int o : met) {
          const double m = distance2(q, o, false);
          if (std::fabs(m - r) <= kLoose * std::max(1.0, r)) {
            // At the bound: rounding decides; take what the kernels took.
            if (std::find(got.begin(), got.end(), o) != got.end()) want.push_back(o);
          } else if (m <= r) {
            want.push_back(o);
          }
        }
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        if (want != got) return node + ": its list holds other nodes than it should";
      }
    }
    return {};
  }

  auto results() const {
    return std::tuple(rmax2.values(), offsets.values(), ids.values(), keys.values());
  }

  bool guards_intact() const {
    return row_offsets.guards_intact() && row_ids.guards_intact() &&
           row_keys.guards_intact() && group_offsets.guards_intact() &&
           nodes.guards_intact() && node_counts.guards_intact() && rmax2.guards_intact() &&
           offsets.guards_intact() && ids.guards_intact() && keys.guards_intact();
  }
};

}  // namespace valid_calls
