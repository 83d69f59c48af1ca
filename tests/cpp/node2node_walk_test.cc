// The group walk on small crafted trees, through a tracing kernel family:
// every valid thread records, in order, each node it visits (with the point
// count and the shared-memory slot it was handed) and a marker after each
// listed group. The trace is compared with a host replay of the walk: batches
// of B nodes, the row from its first entry per batch, the block-wide vote
// before each entry, the listed group's nodes in ascending index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "common/launch.h"
#include "node2node/group_walk.cuh"
#include "node2node_reference.h"

// The tracing kernel has external linkage, so that the work record can name it.
namespace node2node_walk_test {

constexpr int kEndOfGroup = -1;
constexpr int kUntouched = -77;

struct TraceBuffers {
  const int* node_counts;   // num_nodes
  const float* bounds;      // num_nodes: each node's vote bound
  int* ids;                 // num_nodes * stride: visited node, or kEndOfGroup
  int* counts;              // num_nodes * stride: the count staged with it
  int* slots;               // num_nodes * stride: the shared-memory slot it came from
  int* lengths;             // num_nodes: entries of the trace
  int* mismatches;          // num_nodes: visits whose data were not the node's own
  int stride;
};

template <int dim, typename T>
struct TraceFamily {
  static constexpr bool kStagesCounts = true;

  TraceBuffers buffers;
  const kessor::Node<dim, T>* nodes;
  float bound;
  bool valid;
  int node;
  int length;

  KESSOR_DEVICE int staged_count(int o) const { return buffers.node_counts[o]; }

  KESSOR_DEVICE void start_batch(int qc, bool node_valid, const T* center, const T* half) {
    bound = buffers.bounds[qc];
    valid = node_valid;
    node = qc;
    length = 0;
    if (valid && !holds(nodes[qc], center, half)) ++buffers.mismatches[qc];
  }

  KESSOR_DEVICE float vote_bound() const { return bound; }

  KESSOR_DEVICE void visit(const T* center, const T* half, int o, const T* other_center,
                           const T* other_half, int other_count) {
    if (!valid) return;
    // Where the walk's staging area puts slot i of each region.
    KESSOR_DYNAMIC_SHARED(smem);
    const size_t block = blockDim.x;
    const T* centers = reinterpret_cast<const T*>(smem);
    const long slot = (other_center - centers) / dim;
    const T* halves = centers + block * dim;
    const int32_t* counts =
        reinterpret_cast<const int32_t*>(smem + 2 * block * dim * sizeof(T));
    if (other_half != halves + slot * dim || other_count != counts[slot] ||
        !holds(nodes[o], other_center, other_half) || !holds(nodes[node], center, half)) {
      ++buffers.mismatches[node];
    }
    record(o, other_count, static_cast<int>(slot));
  }

  KESSOR_DEVICE void end_group() {
    if (valid) record(kEndOfGroup, 0, 0);
  }

  KESSOR_DEVICE void end_batch(int q, bool node_valid) {
    if (node_valid) buffers.lengths[q] = length;
  }

  KESSOR_DEVICE void record(int id, int count, int slot) {
    if (length < buffers.stride) {
      const size_t at = static_cast<size_t>(node) * buffers.stride + length;
      buffers.ids[at] = id;
      buffers.counts[at] = count;
      buffers.slots[at] = slot;
    }
    ++length;
  }

  static KESSOR_DEVICE bool holds(const kessor::Node<dim, T>& n, const T* center, const T* half) {
    T expected_half[dim];
    kessor::node2node::half_extents<dim, T>(n.log2_volume, expected_half);
    bool same = true;
    for (int j = 0; j < dim; ++j) {
      // Bitwise, so that a NaN coordinate compares equal to itself.
      same = same && std::memcmp(&center[j], &n.center[j], sizeof(T)) == 0 &&
             half[j] == expected_half[j];
    }
    return same;
  }
};

template <int dim, typename T>
__global__ void trace_walk(kessor::ConstInteractionList ilist_in, const int* group_offsets,
                           const kessor::Node<dim, T>* nodes, TraceBuffers buffers) {
  TraceFamily<dim, T> family;
  family.buffers = buffers;
  family.nodes = nodes;
  kessor::node2node::group_walk<dim, T>(ilist_in, group_offsets, nodes, family);
}

}  // namespace node2node_walk_test

namespace {

using namespace node2node_walk_test;
namespace ref = node2node_reference;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Row {
  std::vector<int> groups;
  std::vector<float> keys;
};

// The crafted tree: group sizes, rows and per-node vote bounds.
struct WalkCase {
  std::vector<int> group_sizes;
  int nodes_outside = 0;  // nodes after the last group, in no group
  std::vector<Row> rows;
  std::vector<float> bounds;  // per node; filled by the builder below
};

WalkCase crafted_case() {
  WalkCase c;
  // g0 empty; g1 five nodes; g2 seventy; g3 one; g4 three with an empty row;
  // g5 two.
  c.group_sizes = {0, 5, 70, 1, 3, 2};
  c.nodes_outside = 3;
  c.rows.resize(6);
  // An empty group lists something: its block writes nothing.
  c.rows[0] = {{1, 2}, {0, 1}};
  // Own group first; a listed empty group; a listed group of 70 nodes
  // (chunks); a group listed twice; an entry whose key equals the largest bound
  // is visited, the next one is not.
  c.rows[1] = {{1, 3, 0, 2, 3, 5, 4}, {0, 1, 2, 3, 4, 5, 5.5f}};
  // Three batches with B = 32, each stopping on its own vote.
  c.rows[2] = {{3, 1, 5, 4}, {0, 1, 2, 3}};
  // More than 32 entries: the second window; a NaN key ends the walk.
  for (int i = 0; i < 40; ++i) {
    c.rows[3].groups.push_back(i % 3 == 0 ? 5 : (i % 3 == 1 ? 3 : 1));
    c.rows[3].keys.push_back(i == 36 ? kNaN : static_cast<float>(i));
  }
  // g4: empty row.
  // A listed group of 70 nodes, then its own group; one node votes NaN.
  c.rows[5] = {{2, 5}, {0, 0.5f}};

  const int num_nodes = 81 + c.nodes_outside;
  c.bounds.assign(num_nodes, kInf);
  for (int i = 0; i < 5; ++i) c.bounds[i] = i == 3 ? 5.0f : 4.5f;   // g1
  for (int i = 0; i < 70; ++i) {                                    // g2
    c.bounds[5 + i] = i < 32 ? 0.5f : (i < 64 ? (i == 40 ? 2.0f : 1.5f) : kInf);
  }
  c.bounds[75] = kInf;                                    // g3
  c.bounds[79] = kNaN;                                    // g5, first node
  return c;
}

// Host replay of the walk: the expected trace of every node.
std::vector<std::vector<int>> expected_traces(const std::vector<int>& group_offsets,
                                              const std::vector<int>& row_offsets,
                                              const std::vector<int>& row_ids,
                                              const std::vector<float>& row_keys,
                                              const std::vector<float>& bounds, int num_nodes,
                                              int B) {
  std::vector<std::vector<int>> traces(num_nodes);
  const int num_groups = static_cast<int>(group_offsets.size()) - 1;
  for (int b = 0; b < num_groups; ++b) {
    for (int base = group_offsets[b]; base < group_offsets[b + 1]; base += B) {
      const int end = std::min(group_offsets[b + 1], base + B);
      for (int e = row_offsets[b]; e < row_offsets[b + 1]; ++e) {
        bool any = false;
        for (int q = base; q < end; ++q) any = any || bounds[q] >= row_keys[e];
        if (!any) break;
        const int g = row_ids[e];
        for (int q = base; q < end; ++q) {
          for (int o = group_offsets[g]; o < group_offsets[g + 1]; ++o) traces[q].push_back(o);
          traces[q].push_back(kEndOfGroup);
        }
      }
    }
  }
  return traces;
}

template <int dim, typename T>
void run_walk_case(const WalkCase& c, unsigned B, uint32_t seed) {
  SCOPED_TRACE(testing::Message() << "dim " << dim << ", " << (sizeof(T) == 4 ? "float" : "double")
                                  << ", B " << B);
  std::vector<int> group_offsets{0};
  for (int size : c.group_sizes) group_offsets.push_back(group_offsets.back() + size);
  const int num_nodes = group_offsets.back() + c.nodes_outside;
  std::vector<int> row_offsets{0}, row_ids;
  std::vector<float> row_keys;
  for (const Row& row : c.rows) {
    row_ids.insert(row_ids.end(), row.groups.begin(), row.groups.end());
    row_keys.insert(row_keys.end(), row.keys.begin(), row.keys.end());
    row_offsets.push_back(static_cast<int>(row_ids.size()));
  }

  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> coord(-4, 4);
  std::uniform_int_distribution<int> volume(-4 * dim, dim);
  std::vector<kessor::Node<dim, T>> nodes(num_nodes);
  std::vector<int> node_counts(num_nodes);
  for (int i = 0; i < num_nodes; ++i) {
    for (int j = 0; j < dim; ++j) nodes[i].center[j] = static_cast<T>(coord(rng));
    nodes[i].log2_volume = volume(rng);
    node_counts[i] = 1000 + i;  // tells the staged counts apart
  }
  nodes[7].center[1] = std::numeric_limits<T>::quiet_NaN();

  const int stride = 512;
  std::vector<int> ids(num_nodes * stride, kUntouched), counts(num_nodes * stride, kUntouched),
      slots(num_nodes * stride, kUntouched), lengths(num_nodes, kUntouched),
      mismatches(num_nodes, 0);
  TraceBuffers buffers{node_counts.data(), c.bounds.data(), ids.data(),        counts.data(),
                       slots.data(),       lengths.data(),  mismatches.data(), stride};
  const kessor::ConstInteractionList ilist{row_offsets.data(), row_ids.data(), row_keys.data()};
  const size_t shared = kessor::node2node::walk_shared_bytes<dim, T>(B, true);
  kessor::launch_kernel(trace_walk<dim, T>, dim3(static_cast<unsigned>(c.group_sizes.size())),
                        dim3(B), shared, nullptr, ilist, group_offsets.data(), nodes.data(),
                        buffers);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);

  const auto want = expected_traces(group_offsets, row_offsets, row_ids, row_keys, c.bounds,
                                    num_nodes, static_cast<int>(B));
  for (int q = 0; q < num_nodes; ++q) {
    SCOPED_TRACE(testing::Message() << "node " << q);
    const bool in_nonempty_group = q < group_offsets.back();
    if (!in_nonempty_group) {
      EXPECT_EQ(lengths[q], kUntouched);
      continue;
    }
    ASSERT_EQ(lengths[q], static_cast<int>(want[q].size()));
    ASSERT_LE(lengths[q], stride);
    EXPECT_EQ(mismatches[q], 0);
    int group_of_entry_start = -1;
    for (int i = 0; i < lengths[q]; ++i) {
      const size_t at = static_cast<size_t>(q) * stride + i;
      ASSERT_EQ(ids[at], want[q][i]) << "trace position " << i;
      if (ids[at] == kEndOfGroup) {
        group_of_entry_start = -1;
        continue;
      }
      EXPECT_EQ(counts[at], node_counts[ids[at]]);
      // The staged slot is the node's position in its chunk of B.
      if (group_of_entry_start < 0) group_of_entry_start = ids[at];
      EXPECT_EQ(slots[at], (ids[at] - group_of_entry_start) % static_cast<int>(B));
    }
  }
}

TEST(Node2NodeWalk, CraftedTreeTraces) {
  const WalkCase c = crafted_case();
  run_walk_case<2, float>(c, 32, 1);
  run_walk_case<2, float>(c, 64, 2);
  run_walk_case<3, double>(c, 32, 3);
  run_walk_case<3, double>(c, 96, 4);
  run_walk_case<10, double>(c, 32, 5);
}

// The expected traces themselves show the cases the tree was built for.
TEST(Node2NodeWalk, CraftedTreeCoversItsCases) {
  const WalkCase c = crafted_case();
  std::vector<int> group_offsets{0};
  for (int size : c.group_sizes) group_offsets.push_back(group_offsets.back() + size);
  std::vector<int> row_offsets{0}, row_ids;
  std::vector<float> row_keys;
  for (const Row& row : c.rows) {
    row_ids.insert(row_ids.end(), row.groups.begin(), row.groups.end());
    row_keys.insert(row_keys.end(), row.keys.begin(), row.keys.end());
    row_offsets.push_back(static_cast<int>(row_ids.size()));
  }
  const auto t = expected_traces(group_offsets, row_offsets, row_ids, row_keys, c.bounds, 84, 32);
  // g1: own 5, g3, empty g0, g2 (70), g3 again, g5 at the bound; not g4.
  EXPECT_EQ(t[0].size(), 6u + 2 + 1 + 71 + 2 + 3);
  // g2's batches: the first stops before key 1, the second before key 3, the
  // third walks the whole row.
  EXPECT_EQ(t[5].size(), 2u);
  EXPECT_EQ(t[5 + 32].size(), 2u + 6 + 3);
  EXPECT_EQ(t[5 + 64].size(), 2u + 6 + 3 + 4);
  // g3: 36 entries before the NaN key, across two windows.
  int markers = 0;
  for (int id : t[75]) markers += id == kEndOfGroup;
  EXPECT_EQ(markers, 36);
  // g4: empty row.
  EXPECT_TRUE(t[76].empty());
  // g5: both entries although one node votes NaN.
  EXPECT_EQ(t[79].size(), 71u + 3);
}

}  // namespace
