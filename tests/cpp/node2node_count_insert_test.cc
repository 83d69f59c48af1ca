// Counting and writing partners: KnnNode2NodeCountInsert in both modes on
// crafted and random trees. Mode 0's counts and mode 1's entries are compared
// with a brute-force host list over each node's whole row (every listed node
// with mindist2 <= rmax2[q], keyed as the writing pass keys it), mode 1 must
// write exactly what mode 0 counted, and a capacity below the total cuts the
// list after the first entries in walk order without writing beyond it.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "common/launch.h"
#include "guarded_buffer.h"
#include "node2node/count_insert.cuh"
#include "node2node/group_walk.cuh"
#include "node2node/knn_node2node.h"
#include "node2node_reference.h"

namespace {

namespace ref = node2node_reference;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr int kUnwrittenCount = -9;
constexpr int kUnwrittenId = -7;
constexpr float kUnwrittenKey = -3.5f;
constexpr int kSlackEntries = 8;  // sentinel entries past the capacity

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

template <int dim, typename T>
std::vector<int> run_count(const ref::Tree<dim, T>& tree, const std::vector<float>& rmax2,
                           unsigned B) {
  std::vector<int> counts(tree.nodes.size(), kUnwrittenCount);
  kessor::launch_kernel(KnnNode2NodeCountInsert<0, dim, T>,
                        dim3(static_cast<unsigned>(tree.num_groups())), dim3(B),
                        kessor::node2node::walk_shared_bytes<dim, T>(B, false), nullptr,
                        tree.ilist(), tree.group_offsets.data(), tree.nodes.data(), rmax2.data(),
                        counts.data(), kessor::InteractionList{nullptr, nullptr, nullptr}, 0,
                        tree.boxsize);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  return counts;
}

struct Written {
  std::vector<int> ids;
  std::vector<float> keys;
};

// Mode 1 into arrays of `capacity` + kSlackEntries entries, all sentinels.
template <int dim, typename T>
Written run_insert(const ref::Tree<dim, T>& tree, const std::vector<float>& rmax2,
                   std::vector<int>& offsets, int capacity, unsigned B) {
  const size_t length = static_cast<size_t>(std::max(capacity, 0)) + kSlackEntries;
  Written out{std::vector<int>(length, kUnwrittenId), std::vector<float>(length, kUnwrittenKey)};
  kessor::launch_kernel(KnnNode2NodeCountInsert<1, dim, T>,
                        dim3(static_cast<unsigned>(tree.num_groups())), dim3(B),
                        kessor::node2node::walk_shared_bytes<dim, T>(B, false), nullptr,
                        tree.ilist(), tree.group_offsets.data(), tree.nodes.data(), rmax2.data(),
                        static_cast<int*>(nullptr),
                        kessor::InteractionList{offsets.data(), out.ids.data(), out.keys.data()},
                        capacity, tree.boxsize);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  return out;
}

// Counts, then entries, then capacity cuts, against the brute-force lists.
template <int dim, typename T>
void check_count_insert(const ref::Tree<dim, T>& tree, const std::vector<float>& rmax2,
                        unsigned B) {
  SCOPED_TRACE(testing::Message() << "B " << B);
  const auto want = ref::partners(tree, rmax2);
  const int num_nodes = tree.num_nodes();
  std::vector<bool> in_group(num_nodes, false);
  for (int g = 0; g < tree.num_groups(); ++g) {
    for (int q = tree.group_offsets[g]; q < tree.group_offsets[g + 1]; ++q) in_group[q] = true;
  }

  const std::vector<int> counts = run_count(tree, rmax2, B);
  std::vector<int> offsets(num_nodes + 1, 0);
  for (int q = 0; q < num_nodes; ++q) {
    if (in_group[q]) {
      ASSERT_EQ(counts[q], static_cast<int>(want[q].size())) << "node " << q;
    } else {
      ASSERT_EQ(counts[q], kUnwrittenCount) << "node " << q << " is in no group";
    }
    offsets[q + 1] = offsets[q] + (in_group[q] ? counts[q] : 0);
  }
  const int total = offsets[num_nodes];

  // Mode 1 fills every node's segment exactly, in walk order.
  const Written full = run_insert(tree, rmax2, offsets, total, B);
  for (int q = 0; q < num_nodes; ++q) {
    for (int i = 0; i < static_cast<int>(want[q].size()); ++i) {
      const int p = offsets[q] + i;
      ASSERT_EQ(full.ids[p], want[q][i].id) << "node " << q << " entry " << i;
      ASSERT_TRUE(same_bits(full.keys[p], want[q][i].key))
          << "node " << q << " entry " << i << ": " << full.keys[p] << " vs " << want[q][i].key;
    }
  }
  for (int p = total; p < total + kSlackEntries; ++p) {
    ASSERT_EQ(full.ids[p], kUnwrittenId);
    ASSERT_TRUE(same_bits(full.keys[p], kUnwrittenKey));
  }
  // As sets with keys, too (the order check above is the stronger one).
  for (int q = 0; q < num_nodes; ++q) {
    std::vector<ref::Partner> got;
    for (int p = offsets[q]; p < offsets[q + 1]; ++p) got.push_back({full.ids[p], full.keys[p]});
    std::vector<ref::Partner> expected = want[q];
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(got, expected) << "node " << q;
  }

  // Capacity cuts: the first entries in walk order, nothing at or beyond.
  std::vector<int> capacities = {0, -5, 1, total / 2, total - 1};
  for (int q = 0; q < num_nodes; ++q) {
    if (offsets[q + 1] - offsets[q] >= 2) {
      capacities.push_back(offsets[q] + 1);  // the cut falls inside node q's list
      break;
    }
  }
  for (int capacity : capacities) {
    if (capacity > total) continue;
    SCOPED_TRACE(testing::Message() << "capacity " << capacity << " of " << total);
    const Written cut = run_insert(tree, rmax2, offsets, capacity, B);
    const int limit = std::max(capacity, 0);
    for (int p = 0; p < limit + kSlackEntries; ++p) {
      if (p < limit) {
        ASSERT_EQ(cut.ids[p], full.ids[p]) << "position " << p;
        ASSERT_TRUE(same_bits(cut.keys[p], full.keys[p])) << "position " << p;
      } else {
        ASSERT_EQ(cut.ids[p], kUnwrittenId) << "position " << p;
        ASSERT_TRUE(same_bits(cut.keys[p], kUnwrittenKey)) << "position " << p;
      }
    }
  }
}

// --- crafted ------------------------------------------------------------------------

// Boxes of side 1 on a line: g0 = {0, 1, 2} at x = 0, 1, 3; g1 = {3} at
// x = 10. Node 4 lies in no group.
ref::Tree<2, float> line_tree() {
  ref::Tree<2, float> tree;
  tree.group_offsets = {0, 3, 4};
  for (float x : {0.0f, 1.0f, 3.0f, 10.0f, 20.0f}) {
    tree.nodes.push_back({{x, 0.0f}, 0});
    tree.node_counts.push_back(1);
  }
  // g0 lists itself, then g1 twice; g1 lists g0.
  tree.row_offsets = {0, 3, 4};
  tree.row_ids = {0, 1, 1, 0};
  tree.row_keys = {0, 36, 36, 36};
  return tree;
}

TEST(Node2NodeCountInsert, KeysOfTouchingAndSeparateBoxes) {
  const ref::Tree<2, float> tree = line_tree();
  // Node 0 takes everything up to exactly its distance to node 2 (4).
  const std::vector<float> rmax2 = {4.0f, kInf, kNaN, 49.0f, kInf};
  std::vector<int> counts = run_count(tree, rmax2, 32);
  EXPECT_EQ(counts[0], 3);  // itself, node 1 (touching), node 2 at exactly 4
  EXPECT_EQ(counts[1], 5);  // g0 and g1 twice
  EXPECT_EQ(counts[2], 0);  // NaN accepts nothing
  EXPECT_EQ(counts[3], 1);  // node 2 at 36 only; nodes 0, 1 at 81, 64
  EXPECT_EQ(counts[4], kUnwrittenCount);
  std::vector<int> offsets = {0, 3, 8, 8, 9, 9};
  const Written out = run_insert(tree, rmax2, offsets, 9, 32);
  const float scale = kessor::node2node::kTouchKeyScale;
  // Own box: squared diagonal 2 times the scale; the face-sharing neighbour:
  // maxdist2 2^2 + 1^2 = 5 times the scale, not 0.
  EXPECT_EQ(out.ids[0], 0);
  EXPECT_TRUE(same_bits(out.keys[0], 2.0f * scale));
  EXPECT_EQ(out.ids[1], 1);
  EXPECT_TRUE(same_bits(out.keys[1], 5.0f * scale));
  EXPECT_NE(out.keys[1], 0.0f);
  EXPECT_EQ(out.ids[2], 2);
  EXPECT_EQ(out.keys[2], 4.0f);
  // Node 1: g0 in order, then node 3 twice (the group listed twice).
  const std::vector<int> ids1(out.ids.begin() + 3, out.ids.begin() + 8);
  EXPECT_EQ(ids1, (std::vector<int>{0, 1, 2, 3, 3}));
  EXPECT_EQ(out.keys[6], 64.0f);
  EXPECT_EQ(out.keys[7], 64.0f);
  EXPECT_EQ(out.ids[8], 2);
  EXPECT_EQ(out.keys[8], 36.0f);
  check_count_insert(tree, rmax2, 32);
}

// Every bound of the batch below the row's first key: nothing is visited.
TEST(Node2NodeCountInsert, BoundsBelowTheFirstKey) {
  ref::Tree<2, float> tree = line_tree();
  tree.row_keys = {10, 36, 36, 36};
  const std::vector<float> rmax2 = {9.0f, 9.5f, -1.0f, 35.0f, kInf};
  const std::vector<int> counts = run_count(tree, rmax2, 32);
  EXPECT_EQ(counts[0], 0);
  EXPECT_EQ(counts[1], 0);
  EXPECT_EQ(counts[2], 0);
  EXPECT_EQ(counts[3], 0);
}

// In double, a distance a little above rmax2 that rounds to it in float is
// accepted, by both modes alike.
TEST(Node2NodeCountInsert, DoubleDistanceRoundingToTheBound) {
  ref::Tree<2, double> tree;
  tree.group_offsets = {0, 2};
  const double tiny_volume = -4000;  // half-extents 0
  tree.nodes.push_back({{0.0, 0.0}, static_cast<int>(tiny_volume)});
  tree.nodes.push_back({{std::sqrt(2.0) + 1e-12, 0.0}, static_cast<int>(tiny_volume)});
  tree.node_counts = {1, 1};
  tree.row_offsets = {0, 1};
  tree.row_ids = {0};
  tree.row_keys = {0};
  const double exact = (std::sqrt(2.0) + 1e-12) * (std::sqrt(2.0) + 1e-12);
  ASSERT_GT(exact, 2.0);
  ASSERT_EQ(static_cast<float>(exact), 2.0f);
  const std::vector<float> rmax2 = {2.0f, 0.0f};
  const std::vector<int> counts = run_count(tree, rmax2, 32);
  EXPECT_EQ(counts[0], 2);
  EXPECT_EQ(counts[1], 1);  // only itself, at 0
  check_count_insert(tree, rmax2, 32);
}

// --- random -------------------------------------------------------------------------

struct RandomCase {
  const char* why;
  int K;
  int k;
  float boxsize;
  int max_group_size;
  bool mixed_bounds;  // replace some bounds by +inf, NaN, negative, 0 or an exact distance
  uint32_t seed;
};

const std::vector<RandomCase> kRandomCases = {
    {"bounds of the radius pass", 8, 6, 0, 30, false, 41},
    {"bounds of the radius pass, periodic box", 16, 20, 8.0f, 30, false, 42},
    {"mixed bounds", 8, 4, 0, 40, true, 43},
    {"mixed bounds, periodic box, groups above one batch", 32, 40, 8.0f, 70, true, 44},
};

template <int dim, typename T>
void run_random_case(const RandomCase& c) {
  SCOPED_TRACE(testing::Message() << "dim " << dim << ", " << (sizeof(T) == 4 ? "float" : "double"));
  ref::RandomTreeShape shape;
  shape.num_groups = 7;
  shape.max_group_size = c.max_group_size;
  shape.boxsize = c.boxsize;
  const ref::Tree<dim, T> tree = ref::random_tree<dim, T>(c.seed * 17 + dim, shape);
  std::vector<float> rmax2 = ref::find_rmax(tree, c.K, c.k, 32, kInf);
  if (c.mixed_bounds) {
    std::mt19937 rng(c.seed);
    for (int q = 0; q < tree.num_nodes(); ++q) {
      switch (rng() % 8) {
        case 0: rmax2[q] = kInf; break;
        case 1: rmax2[q] = kNaN; break;
        case 2: rmax2[q] = -1.0f; break;
        case 3: rmax2[q] = 0.0f; break;
        case 4:  // exactly some node's distance: accepted at equality
          rmax2[q] = ref::mindist2(tree.nodes[q], tree.nodes[rng() % tree.nodes.size()],
                                   tree.boxsize);
          break;
        default: break;
      }
    }
  }
  const unsigned largest = ref::largest_block(2 * dim * sizeof(T));
  for (unsigned B : {32u, 64u, 256u, largest}) check_count_insert(tree, rmax2, B);
}

TEST(Node2NodeCountInsert, RandomTrees) {
  for (const RandomCase& c : kRandomCases) {
    SCOPED_TRACE(c.why);
    run_random_case<2, float>(c);
    run_random_case<3, float>(c);
    run_random_case<5, float>(c);
    run_random_case<10, float>(c);
    run_random_case<2, double>(c);
    run_random_case<3, double>(c);
    run_random_case<5, double>(c);
    run_random_case<10, double>(c);
  }
}

// A node's count stops at INT32_MAX instead of wrapping. (A real count that
// high takes more than 2^31 visits; the family's step is driven directly.)
TEST(Node2NodeCountInsert, CountSaturatesAtInt32Max) {
  const float center[2] = {0, 0}, half[2] = {0.5f, 0.5f};
  kessor::node2node::CountInsertFamily<0, false, 2, float> family{};
  family.boxsize = 0.0f;
  family.bound = kInf;
  family.valid = true;
  for (const int start : {INT_MAX - 2, INT_MAX - 1, INT_MAX}) {
    family.accepted = start;
    for (int visit = 0; visit < 3; ++visit) family.visit(center, half, 0, center, half, 0);
    EXPECT_EQ(family.accepted, INT_MAX) << "from " << start;
  }
}

// The writing pass with first positions anywhere, as saturated (or hostile)
// offsets give them: nothing outside [0, capacity) is written. One group of
// two overlapping nodes listing itself: two partners per node.
TEST(Node2NodeCountInsert, WritesOnlyInsideTheCapacityWhateverTheOffsets) {
  ref::Tree<2, float> tree;
  tree.group_offsets = {0, 2};
  tree.row_offsets = {0, 1};
  tree.row_ids = {0};
  tree.row_keys = {0.0f};
  tree.nodes = {kessor::Node<2, float>{{0, 0}, 0}, kessor::Node<2, float>{{0.25f, 0}, 0}};
  tree.node_counts = {1, 1};
  const std::vector<float> rmax2 = {kInf, kInf};
  constexpr int kCapacity = 100;
  struct Case {
    std::vector<int> offsets;
    std::vector<int> written;  // positions that receive an entry
  };
  const Case cases[] = {
      {{0, 2, 4}, {0, 1, 2, 3}},
      {{97, 99, 101}, {97, 98, 99}},
      {{INT_MAX - 1, INT_MAX, INT_MAX}, {}},
      {{INT_MAX, INT_MAX, INT_MAX}, {}},
      {{-3, -1, 1}, {}},
      {{INT_MIN, 50, 52}, {50, 51}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offsets from " << c.offsets[0]);
    std::vector<int> offsets = c.offsets;
    guarded::Buffer<int> ids(kCapacity, kUnwrittenId);
    guarded::Buffer<float> keys(kCapacity, kUnwrittenKey);
    kessor::launch_kernel(KnnNode2NodeCountInsert<1, 2, float>, dim3(1), dim3(32),
                          kessor::node2node::walk_shared_bytes<2, float>(32, false), nullptr,
                          tree.ilist(), tree.group_offsets.data(), tree.nodes.data(),
                          rmax2.data(), static_cast<int*>(nullptr),
                          kessor::InteractionList{offsets.data(), ids.data(), keys.data()},
                          kCapacity, tree.boxsize);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (int p = 0; p < kCapacity; ++p) {
      const bool written = std::count(c.written.begin(), c.written.end(), p) > 0;
      EXPECT_EQ(ids.get(p) != kUnwrittenId, written) << "position " << p;
    }
    EXPECT_TRUE(ids.guards_intact());
    EXPECT_TRUE(keys.guards_intact());
  }
}

}  // namespace
