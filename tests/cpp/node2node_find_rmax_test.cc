// The radius bound: the bucket rule on hand-checked partner sequences (device
// buckets and the host reference side by side), then KnnNode2NodeFindRmax on
// crafted and random trees against a host replay of the walk, for several
// block sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "common/launch.h"
#include "node2node/find_rmax.cuh"
#include "node2node/knn_node2node.h"
#include "node2node_reference.h"

namespace {

namespace ref = node2node_reference;
using kessor::node2node::RmaxBuckets;

constexpr float kInf = std::numeric_limits<float>::infinity();
// Written into rmax2 before a launch: nodes that no thread serves keep it.
constexpr float kUnwritten = -12345.0f;

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// --- the bucket rule ----------------------------------------------------------------

struct Partner {
  float d;
  int c;
};

struct BucketCase {
  const char* why;
  int k;
  std::vector<Partner> partners;
  std::vector<std::pair<float, int>> buckets;  // expected, vacant ones omitted
  int total_points;
  float rmax2;  // threshold times 1 + 2^-20
};

std::vector<Partner> ladder(int count, float first, float step, int points) {
  std::vector<Partner> partners;
  for (int i = 0; i < count; ++i) partners.push_back({first + step * i, points});
  return partners;
}

std::vector<Partner> join(std::vector<Partner> a, const std::vector<Partner>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<BucketCase> kBucketCases = {
    {"bucket example 1: the second partner at 5 lands after the first", 4,
     {{5, 2}, {3, 1}, {5, 1}, {9, 3}},
     {{3, 1}, {5, 2}, {5, 1}, {9, 3}}, 7, 5.000004768371582f},
    {"bucket example 2, up to the insert at 2.5", 10,
     join(ladder(8, 1, 1, 2), {{2.5f, 2}}),
     {{1, 2}, {2, 2}, {2.5f, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 2}, {7, 2}}, 16,
     4.000003814697266f},
    {"bucket example 2: then a skip and a merge at the last distance", 10,
     join(ladder(8, 1, 1, 2), {{2.5f, 2}, {9, 5}, {7, 1}}),
     {{1, 2}, {2, 2}, {2.5f, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 2}, {7, 3}}, 17,
     4.000003814697266f},
    {"bucket example 2 before the insert: threshold 5", 10, ladder(8, 1, 1, 2),
     {{1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 2}, {7, 2}, {8, 2}}, 16,
     5.0f * 1.0000009536743164f},
    {"bucket example 3: merge, then a far partner of 100 points is skipped", 12,
     join(ladder(8, 1, 1, 1), {{4.5f, 3}, {8.5f, 100}}),
     {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 4}, {6, 1}, {7, 1}, {8, 1}}, 11, kInf},
    {"bucket example 3 with the far partner first: threshold 8.5", 12,
     join({{8.5f, 100}}, ladder(8, 1, 1, 1)),
     {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8.5f, 101}}, 108,
     8.5f * 1.0000009536743164f},
    {"partners without points open buckets; a near one with points still enters", 3,
     join(ladder(8, 1, 1, 0), {{0.5f, 5}}),
     {{0.5f, 5}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}}, 5,
     0.5f * 1.0000009536743164f},
    {"K empty buckets first: every farther partner is skipped", 1,
     join(ladder(8, 1, 1, 0), {{9, 5}, {100, 7}}),
     {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}}, 0, kInf},
    {"no partner: +infinity", 1, {}, {}, 0, kInf},
    {"k = 0: the smallest distance met", 0, {{5, 2}, {3, 1}, {7, 0}},
     {{3, 1}, {5, 2}, {7, 0}}, 3, 3.0f * 1.0000009536743164f},
    {"k = 0 and no partner", 0, {}, {}, 0, kInf},
    {"negative k: every partner not at the last distance is inserted", -5,
     join(ladder(8, 1, 1, 1), {{0.25f, 4}, {7, 9}, {1.5f, 2}}),
     {{0.25f, 4}, {1, 1}, {1.5f, 2}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}}, 12,
     0.25f * 1.0000009536743164f},
    {"+infinity into vacant buckets is merged and counted at +infinity", 2,
     {{kInf, 3}, {1, 1}},
     {{1, 1}, {kInf, 3}}, 4, kInf},
    {"... until two finite partners reach k", 2,
     {{kInf, 3}, {1, 1}, {2, 1}},
     {{1, 1}, {2, 1}, {kInf, 3}}, 5, 2.0f * 1.0000009536743164f},
    {"+infinity once the last bucket is finite: skipped", 2,
     join(ladder(8, 1, 1, 1), {{kInf, 50}}),
     {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}}, 8,
     2.0f * 1.0000009536743164f},
    {"equal distances side by side; a partner at the last distance merges", 3,
     {{2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 4}},
     {{2, 5}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}}, 12,
     2.0f * 1.0000009536743164f},
};

template <int K>
void check_bucket_case(const BucketCase& c) {
  RmaxBuckets<K> device;
  device.reset();
  ref::Buckets host(K);
  for (const Partner& p : c.partners) {
    device.add(p.d, p.c, c.k);
    host.add(p.d, p.c, c.k);
  }
  for (int j = 0; j < K; ++j) {
    const std::pair<float, int> want =
        j < static_cast<int>(c.buckets.size()) ? c.buckets[j] : std::make_pair(kInf, 0);
    EXPECT_EQ(device.dist2[j], want.first) << "bucket " << j;
    EXPECT_EQ(device.points[j], want.second) << "bucket " << j;
    EXPECT_EQ(host.b[j], want) << "bucket " << j;
  }
  EXPECT_EQ(device.total_points, c.total_points);
  EXPECT_EQ(host.total, c.total_points);
  const float rmax2 = device.threshold(c.k) * kessor::kVoteSlack;
  EXPECT_TRUE(same_bits(rmax2, c.rmax2)) << rmax2 << " vs " << c.rmax2;
  EXPECT_TRUE(same_bits(host.bound(c.k), c.rmax2));
}

TEST(Node2NodeBuckets, ExamplesK8) {
  for (const BucketCase& c : kBucketCases) {
    SCOPED_TRACE(c.why);
    check_bucket_case<8>(c);
  }
  // The radii of the bucket examples, as doubles.
  EXPECT_EQ(static_cast<double>(5.0f * kessor::kVoteSlack), 5.000004768371582);
  EXPECT_EQ(static_cast<double>(4.0f * kessor::kVoteSlack), 4.000003814697266);
}

// Random partner sequences: the device buckets and the literal rule agree for
// every width, also with duplicates, zero counts and +infinity.
template <int K>
void random_bucket_sequences(uint32_t seed) {
  std::mt19937 rng(seed);
  const float distances[] = {0, 0.5f, 1, 1, 2, 3, 3, 4.25f, 8, 16, kInf};
  for (int trial = 0; trial < 400; ++trial) {
    const int k = std::uniform_int_distribution<int>(-2, 3 * K)(rng);
    RmaxBuckets<K> device;
    device.reset();
    ref::Buckets host(K);
    const int length = std::uniform_int_distribution<int>(0, 4 * K)(rng);
    for (int i = 0; i < length; ++i) {
      const float d = trial % 2 ? distances[rng() % 11]
                                : std::uniform_real_distribution<float>(0, 20)(rng);
      const int c = std::uniform_int_distribution<int>(0, 6)(rng);
      device.add(d, c, k);
      host.add(d, c, k);
      ASSERT_TRUE(same_bits(device.threshold(k) * kessor::kVoteSlack, host.bound(k)));
    }
    for (int j = 0; j < K; ++j) {
      ASSERT_EQ(device.dist2[j], host.b[j].first);
      ASSERT_EQ(device.points[j], host.b[j].second);
    }
    ASSERT_EQ(device.total_points, host.total);
  }
}

TEST(Node2NodeBuckets, RandomSequencesAgreeWithTheRule) {
  random_bucket_sequences<8>(11);
  random_bucket_sequences<16>(12);
  random_bucket_sequences<32>(13);
}

// --- the kernel ---------------------------------------------------------------------

template <int K, int dim, typename T>
std::vector<float> run_find_rmax(const ref::Tree<dim, T>& tree, int k, unsigned B) {
  std::vector<float> rmax2(tree.nodes.size(), kUnwritten);
  kessor::launch_kernel(KnnNode2NodeFindRmax<K, dim, T>,
                        dim3(static_cast<unsigned>(tree.num_groups())), dim3(B),
                        kessor::node2node::walk_shared_bytes<dim, T>(B, true), nullptr,
                        tree.ilist(), tree.group_offsets.data(), tree.nodes.data(),
                        tree.node_counts.data(), rmax2.data(), k, tree.boxsize);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  return rmax2;
}

template <int K, int dim, typename T>
void expect_matches_replay(const ref::Tree<dim, T>& tree, int k, unsigned B) {
  SCOPED_TRACE(testing::Message() << "K " << K << ", k " << k << ", B " << B);
  const std::vector<float> got = run_find_rmax<K, dim, T>(tree, k, B);
  const std::vector<float> want = ref::find_rmax(tree, K, k, static_cast<int>(B), kUnwritten);
  for (size_t q = 0; q < got.size(); ++q) {
    ASSERT_TRUE(same_bits(got[q], want[q])) << "node " << q << ": " << got[q] << " vs " << want[q];
  }
}

// A group with an empty row, an empty group, a group of 40 nodes with B = 32
// (two batches) meeting itself and a neighbour, and a node in no group.
TEST(Node2NodeFindRmax, CraftedTree) {
  ref::Tree<2, float> tree;
  tree.group_offsets = {0, 3, 3, 43, 45};
  for (int i = 0; i < 46; ++i) {
    tree.nodes.push_back({{static_cast<float>(i % 7), static_cast<float>(i / 7)}, -2});
    tree.node_counts.push_back(1 + i % 3);
  }
  // g0: empty row; g1: empty group; g2: itself and g3; g3: g2 only.
  tree.row_offsets = {0, 0, 1, 3, 4};
  tree.row_ids = {2, 2, 3, 2};
  tree.row_keys = {0, 0, 0, 0};
  for (int k : {-1, 0, 1, 4, 16}) {
    const std::vector<float> rmax2 = run_find_rmax<8, 2, float>(tree, k, 32);
    for (int q = 0; q < 3; ++q) EXPECT_EQ(rmax2[q], kInf) << "empty row, node " << q;
    EXPECT_EQ(rmax2[45], kUnwritten) << "node in no group";
    for (int q = 3; q < 45; ++q) EXPECT_NE(rmax2[q], kUnwritten);
    expect_matches_replay<8, 2, float>(tree, k, 32);
    expect_matches_replay<8, 2, float>(tree, k, 64);
  }
}

struct RandomCase {
  const char* why;
  int K;
  int k;
  float boxsize;
  int max_group_size;
  uint32_t seed;
};

// Each case runs in dims 2, 3, 5, 10, float and double, with B = 32, 64, 256
// and the largest block whose shared memory fits.
const std::vector<RandomCase> kRandomCases = {
    {"few buckets, small k", 8, 5, 0, 12, 21},
    {"K = 8 at its largest k", 8, 16, 0, 40, 22},
    {"K = 16", 16, 24, 0, 40, 23},
    {"K = 32, groups above one batch of 32", 32, 40, 0, 70, 24},
    {"periodic box", 16, 20, 8.0f, 40, 25},
    {"periodic box, K = 32", 32, 33, 8.0f, 40, 26},
    {"k <= 0", 8, 0, 0, 20, 27},
    {"k beyond what the nodes hold", 8, 1000, 0, 20, 28},
};

// Nodes of the random cases whose bound came out finite and infinite.
struct Outcomes {
  int finite = 0;
  int infinite = 0;
};
Outcomes g_outcomes;

template <int K, int dim, typename T>
void run_random_case_with(const RandomCase& c) {
  ref::RandomTreeShape shape;
  shape.num_groups = 7;
  shape.max_group_size = c.max_group_size;
  shape.boxsize = c.boxsize;
  const ref::Tree<dim, T> tree = ref::random_tree<dim, T>(c.seed * 31 + dim, shape);
  const unsigned largest = ref::largest_block(2 * dim * sizeof(T) + 4);
  std::vector<float> first;
  for (unsigned B : {32u, 64u, 256u, largest}) {
    expect_matches_replay<K, dim, T>(tree, c.k, B);
    const std::vector<float> got = run_find_rmax<K, dim, T>(tree, c.k, B);
    if (first.empty()) {
      first = got;
      for (float v : got) {
        if (v == kUnwritten) continue;
        ++(std::isinf(v) ? g_outcomes.infinite : g_outcomes.finite);
      }
    }
    for (size_t q = 0; q < got.size(); ++q) {
      ASSERT_TRUE(same_bits(got[q], first[q])) << "node " << q << " differs with B " << B;
    }
  }
}

template <int dim, typename T>
void run_random_case(const RandomCase& c) {
  SCOPED_TRACE(testing::Message() << "dim " << dim << ", " << (sizeof(T) == 4 ? "float" : "double"));
  switch (c.K) {
    case 8: run_random_case_with<8, dim, T>(c); break;
    case 16: run_random_case_with<16, dim, T>(c); break;
    default: run_random_case_with<32, dim, T>(c); break;
  }
}

TEST(Node2NodeFindRmax, RandomTreesMatchTheReplayForEveryBlockSize) {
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
  EXPECT_GT(g_outcomes.finite, 1000);
  EXPECT_GT(g_outcomes.infinite, 100);
  std::printf("nodes with a finite bound: %d, infinite: %d\n", g_outcomes.finite,
              g_outcomes.infinite);
}

// The random trees hold the cases the walk treats specially.
TEST(Node2NodeFindRmax, RandomTreesCoverEmptyGroupsAndRows) {
  ref::RandomTreeShape shape;
  shape.num_groups = 7;
  shape.max_group_size = 40;
  int empty_groups = 0, empty_rows = 0, own_listed = 0, large_groups = 0;
  for (uint32_t seed : {21u, 22u, 23u, 24u, 25u, 26u, 27u, 28u}) {
    const auto tree = ref::random_tree<3, float>(seed * 31 + 3, shape);
    for (int g = 0; g < tree.num_groups(); ++g) {
      empty_groups += tree.group_offsets[g] == tree.group_offsets[g + 1];
      large_groups += tree.group_offsets[g + 1] - tree.group_offsets[g] > 32;
      empty_rows += tree.row_offsets[g] == tree.row_offsets[g + 1];
      for (int e = tree.row_offsets[g]; e < tree.row_offsets[g + 1]; ++e) {
        own_listed += tree.row_ids[e] == g;
      }
    }
  }
  EXPECT_GT(empty_groups, 0);
  EXPECT_GT(empty_rows, 0);
  EXPECT_GT(own_listed, 0);
  EXPECT_GT(large_groups, 0);
}

}  // namespace
