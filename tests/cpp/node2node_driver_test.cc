// The node-to-node driver KnnNode2Node<dim, T>: the work it enqueues (read
// from the CPU execution layer's record), how each of its ways of ending
// looks to the caller (message, pending error, success), the capacity limits,
// and whole calls against a plain host computation of rmax2 and of every
// node's sorted list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cpu_cuda_runtime.h"
#include "node2node/knn_node2node.h"
#include "node2node_reference.h"
#include "reserved_array.h"
#include "sort/segmented_bitonic_sort.h"

namespace {

namespace ref = node2node_reference;
using kessor_cpu::WorkKind;
using kessor_cpu::WorkRecord;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kUnwritten = -12345.0f;
constexpr int kUnwrittenId = -7;
constexpr float kUnwrittenKey = -3.5f;
constexpr int kSlackEntries = 16;
// The prefix sum's scratch, as CUB asks for it: for 1 to 61,440 items (every
// tree here), and for none.
constexpr uint64_t kScratchBytes = 1023;
constexpr uint64_t kSmallestCapacity = (kScratchBytes + 3) / 4;  // 256
constexpr uint64_t kSmallestCapacityForNoNodes = (767 + 3) / 4;  // 192

CUstream_st* const kStream = reinterpret_cast<CUstream_st*>(uintptr_t{0x5000});

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// One call's device arrays, with the results' sentinels.
template <int dim, typename T>
struct Call {
  const ref::Tree<dim, T>* tree;
  std::vector<float> rmax2;
  std::vector<int> offsets;
  std::vector<int> ids;
  std::vector<float> keys;
  uint64_t capacity;

  Call(const ref::Tree<dim, T>& t, uint64_t cap)
      : tree(&t),
        rmax2(t.nodes.size(), kUnwritten),
        offsets(t.nodes.size() + 1, -1),
        ids(cap + kSlackEntries, kUnwrittenId),
        keys(cap + kSlackEntries, kUnwrittenKey),
        capacity(cap) {}

  std::string run(int k, uint64_t blocksize_fill, uint64_t blocksize_sort = 64,
                  bool untyped = false, int num_groups = -1, int num_nodes = -1) {
    const ref::Tree<dim, T>& t = *tree;
    if (num_groups < 0) num_groups = t.num_groups();
    if (num_nodes < 0) num_nodes = t.num_nodes();
    if (untyped) {
      return KnnNode2NodeUntyped<dim, T>(
          kStream, t.row_offsets.data(), t.row_ids.data(), t.row_keys.data(),
          t.group_offsets.data(), t.nodes.data(), t.node_counts.data(), rmax2.data(),
          offsets.data(), ids.data(), keys.data(), k, blocksize_fill, blocksize_sort, t.boxsize,
          num_groups, num_nodes, capacity);
    }
    return KnnNode2Node<dim, T>(kStream, t.row_offsets.data(), t.row_ids.data(),
                                t.row_keys.data(), t.group_offsets.data(), t.nodes.data(),
                                t.node_counts.data(), rmax2.data(), offsets.data(), ids.data(),
                                keys.data(), k, blocksize_fill, blocksize_sort, t.boxsize,
                                num_groups, num_nodes, capacity);
  }
};

// --- the enqueued sequence ----------------------------------------------------------

struct Expected {
  WorkKind kind;
  const void* kernel;  // kKernel
  unsigned grid;
  unsigned block;
  size_t shared_bytes;
  cudaError_t status;
};

template <typename Kernel>
const void* address(Kernel kernel) {
  return reinterpret_cast<const void*>(kernel);
}

void expect_sequence(const std::vector<Expected>& want) {
  const std::vector<WorkRecord>& got = kessor_cpu::recorded_work();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "work item " << i);
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].stream, kStream);
    EXPECT_EQ(got[i].status, want[i].status);
    if (want[i].kind != WorkKind::kKernel) continue;
    EXPECT_EQ(got[i].kernel, want[i].kernel) << kessor_cpu::kernel_name(got[i].kernel) << " vs "
                                             << kessor_cpu::kernel_name(want[i].kernel);
    EXPECT_EQ(got[i].grid.x, want[i].grid);
    EXPECT_EQ(got[i].grid.y, 1u);
    EXPECT_EQ(got[i].block.x, want[i].block);
    EXPECT_EQ(got[i].block.y, 1u);
    EXPECT_EQ(got[i].shared_bytes, want[i].shared_bytes);
  }
}

// A small valid tree for the call-shape tests.
template <int dim, typename T>
ref::Tree<dim, T> small_tree(uint32_t seed = 5, int num_groups = 5, int max_group_size = 10) {
  ref::RandomTreeShape shape;
  shape.num_groups = num_groups;
  shape.max_group_size = max_group_size;
  return ref::random_tree<dim, T>(seed, shape);
}

struct KCase {
  int k;
  int K;
};

// k selects the width of the radius bound; the rest of the call is the same.
TEST(Node2NodeDriver, EnqueuedSequenceForEachK) {
  const auto tree = small_tree<3, float>();
  const unsigned G = tree.num_groups(), N = tree.num_nodes();
  const KCase cases[] = {{16, 8}, {17, 16}, {32, 16}, {33, 32}, {0, 8}, {-1, 8}};
  for (const KCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "k " << c.k);
    Call<3, float> call(tree, 4096);
    kessor_cpu::clear_recorded_work();
    ASSERT_EQ(call.run(c.k, 64, 128), "");
    const void* rmax = c.K == 8    ? address(KnnNode2NodeFindRmax<8, 3, float>)
                       : c.K == 16 ? address(KnnNode2NodeFindRmax<16, 3, float>)
                                   : address(KnnNode2NodeFindRmax<32, 3, float>);
    expect_sequence({
        {WorkKind::kMemset, nullptr, 0, 0, 0, cudaSuccess},
        {WorkKind::kKernel, rmax, G, 64, 64 * 28, cudaSuccess},
        {WorkKind::kKernel, address(KnnNode2NodeCountInsert<0, 3, float>), G, 64, 64 * 24,
         cudaSuccess},
        {WorkKind::kInclusiveScan, nullptr, 0, 0, 0, cudaSuccess},
        {WorkKind::kKernel, address(KnnNode2NodeCountInsert<1, 3, float>), G, 64, 64 * 24,
         cudaSuccess},
        {WorkKind::kKernel, address(segmented_bitonic_sort_kv), N, 128, 4096, cudaSuccess},
    });
    const std::vector<WorkRecord>& work = kessor_cpu::recorded_work();
    EXPECT_EQ(work[0].dst, call.offsets.data());
    EXPECT_EQ(work[0].value, 0);
    EXPECT_EQ(work[0].bytes, (N + 1) * 4);
    EXPECT_EQ(work[3].dst, call.offsets.data() + 1);
    EXPECT_EQ(work[3].src, call.ids.data());
    EXPECT_EQ(work[3].bytes, kScratchBytes);
    EXPECT_EQ(work[3].value, static_cast<int>(N));
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
}

// The untyped forwarder enqueues the same work.
TEST(Node2NodeDriver, UntypedForwarderEnqueuesTheSame) {
  const auto tree = small_tree<5, double>();
  Call<5, double> typed(tree, 2048), untyped(tree, 2048);
  kessor_cpu::clear_recorded_work();
  ASSERT_EQ(typed.run(20, 96), "");
  const std::vector<WorkRecord> first = kessor_cpu::recorded_work();
  kessor_cpu::clear_recorded_work();
  ASSERT_EQ(untyped.run(20, 96, 64, true), "");
  const std::vector<WorkRecord>& second = kessor_cpu::recorded_work();
  ASSERT_EQ(first.size(), second.size());
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].kind, second[i].kind);
    EXPECT_EQ(first[i].kernel, second[i].kernel);
    EXPECT_EQ(first[i].shared_bytes, second[i].shared_bytes);
  }
  EXPECT_EQ(first[1].kernel, address(KnnNode2NodeFindRmax<16, 5, double>));
  EXPECT_EQ(first[1].shared_bytes, 96u * 84);
  EXPECT_EQ(first[2].shared_bytes, 96u * 80);
  EXPECT_EQ(typed.offsets, untyped.offsets);
  EXPECT_EQ(typed.ids, untyped.ids);
  EXPECT_EQ(typed.rmax2, untyped.rmax2);
}

// --- ways of ending -----------------------------------------------------------------

std::vector<Expected> first_three(const void* rmax, unsigned G, unsigned B, size_t rmax_shared,
                                  size_t count_shared, cudaError_t rmax_status = cudaSuccess,
                                  cudaError_t count_status = cudaSuccess,
                                  const void* count = nullptr) {
  return {{WorkKind::kMemset, nullptr, 0, 0, 0, cudaSuccess},
          {WorkKind::kKernel, rmax, G, B, rmax_shared, rmax_status},
          {WorkKind::kKernel, count, G, B, count_shared, count_status}};
}

TEST(Node2NodeDriver, ScanAllocationMessage) {
  const auto tree = small_tree<3, float>();
  const unsigned G = tree.num_groups();
  struct Case {
    uint64_t capacity;
    std::string message;  // empty: the call goes on
  };
  const Case cases[] = {
      {100, "Scan allocation too small!  Needed: 1023 bytes.Have:400 bytes. "},
      {kSmallestCapacity - 1, "Scan allocation too small!  Needed: 1023 bytes.Have:1020 bytes. "},
      {kSmallestCapacity, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity);
    Call<3, float> call(tree, c.capacity);
    kessor_cpu::clear_recorded_work();
    EXPECT_EQ(call.run(4, 32), c.message);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    if (!c.message.empty()) {
      expect_sequence(first_three(address(KnnNode2NodeFindRmax<8, 3, float>), G, 32, 32 * 28,
                                  32 * 24, cudaSuccess, cudaSuccess,
                                  address(KnnNode2NodeCountInsert<0, 3, float>)));
      // Counts, not offsets, and nothing written to the list.
      for (int q = 0; q < tree.num_nodes(); ++q) EXPECT_GE(call.offsets[q + 1], 0);
      EXPECT_EQ(call.offsets[0], 0);
      for (int id : call.ids) EXPECT_EQ(id, kUnwrittenId);
    } else {
      EXPECT_EQ(kessor_cpu::recorded_work().size(), 6u);
    }
  }
}

TEST(Node2NodeDriver, ZeroGroups) {
  const auto tree = small_tree<2, float>();
  Call<2, float> call(tree, 1024);
  kessor_cpu::clear_recorded_work();
  EXPECT_EQ(call.run(4, 32, 64, false, /*num_groups=*/0), "");
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  expect_sequence(first_three(address(KnnNode2NodeFindRmax<8, 2, float>), 0, 32, 32 * 20,
                              32 * 16, cudaErrorInvalidConfiguration,
                              cudaErrorInvalidConfiguration,
                              address(KnnNode2NodeCountInsert<0, 2, float>)));
  EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidConfiguration),
               "invalid configuration argument");
}

// Groups without nodes: the scan of zero items enqueues nothing and the sort's
// grid of zero blocks fails.
TEST(Node2NodeDriver, ZeroNodes) {
  ref::Tree<2, double> tree;
  tree.group_offsets = {0, 0, 0};
  tree.row_offsets = {0, 1, 1};
  tree.row_ids = {1};
  tree.row_keys = {0};
  {
    Call<2, double> call(tree, 0);
    kessor_cpu::clear_recorded_work();
    EXPECT_EQ(call.run(4, 32), "Scan allocation too small!  Needed: 767 bytes.Have:0 bytes. ");
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
  Call<2, double> call(tree, kSmallestCapacityForNoNodes);
  kessor_cpu::clear_recorded_work();
  EXPECT_EQ(call.run(4, 32), "");
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  std::vector<Expected> want =
      first_three(address(KnnNode2NodeFindRmax<8, 2, double>), 2, 32, 32 * 36, 32 * 32,
                  cudaSuccess, cudaSuccess, address(KnnNode2NodeCountInsert<0, 2, double>));
  want.push_back({WorkKind::kKernel, address(KnnNode2NodeCountInsert<1, 2, double>), 2, 32,
                  32 * 32, cudaSuccess});
  want.push_back({WorkKind::kKernel, address(segmented_bitonic_sort_kv), 0, 64, 4096,
                  cudaErrorInvalidConfiguration});
  expect_sequence(want);
  EXPECT_EQ(kessor_cpu::recorded_work()[0].bytes, 4u);
  EXPECT_EQ(call.offsets[0], 0);
}

// The radius bound needs 4 bytes per thread more than the counting pass: at
// dim 6, float, 960 threads only it is refused; the call ends before the sum.
TEST(Node2NodeDriver, SharedMemoryOfTheRadiusBound) {
  const auto tree = small_tree<6, float>();
  const unsigned G = tree.num_groups();
  {
    Call<6, float> call(tree, 4096);
    kessor_cpu::clear_recorded_work();
    EXPECT_EQ(call.run(4, 960), "");
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    expect_sequence(first_three(address(KnnNode2NodeFindRmax<8, 6, float>), G, 960, 49920,
                                46080, cudaErrorInvalidValue, cudaSuccess,
                                address(KnnNode2NodeCountInsert<0, 6, float>)));
    EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidValue), "invalid argument");
  }
  Call<6, float> call(tree, 4096);
  kessor_cpu::clear_recorded_work();
  EXPECT_EQ(call.run(4, 928), "");
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(kessor_cpu::recorded_work().size(), 6u);
  EXPECT_EQ(kessor_cpu::recorded_work()[1].shared_bytes, 928u * 52);
}

// An error left by earlier work: steps 1 to 3 run, the call returns with the
// error still pending for the caller to report.
TEST(Node2NodeDriver, ErrorPendingBeforeTheCall) {
  const auto tree = small_tree<4, double>();
  Call<4, double> call(tree, 4096);
  kessor_cpu::set_last_error(cudaErrorLaunchOutOfResources);
  kessor_cpu::clear_recorded_work();
  EXPECT_EQ(call.run(40, 64), "");
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorLaunchOutOfResources);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchOutOfResources);
  expect_sequence(first_three(address(KnnNode2NodeFindRmax<32, 4, double>), tree.num_groups(),
                              64, 64 * 68, 64 * 64, cudaSuccess, cudaSuccess,
                              address(KnnNode2NodeCountInsert<0, 4, double>)));
}

// blocksize_fill that is not a multiple of 32: refused before anything is
// enqueued.
TEST(Node2NodeDriver, BlocksizeFillRefused) {
  const auto tree = small_tree<3, double>();
  const uint64_t refused[] = {1, 16, 31, 48, 100, 1041, (uint64_t{1} << 32) + 16,
                              UINT64_MAX};
  for (uint64_t blocksize : refused) {
    SCOPED_TRACE(testing::Message() << "blocksize_fill " << blocksize);
    Call<3, double> call(tree, 4096);
    kessor_cpu::clear_recorded_work();
    EXPECT_EQ(call.run(4, blocksize), "KnnNode2Node: blocksize_fill is " +
                                          std::to_string(blocksize) +
                                          "; it must be a multiple of 32");
    EXPECT_TRUE(kessor_cpu::recorded_work().empty());
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(call.offsets, std::vector<int>(tree.nodes.size() + 1, -1));
  }
  const auto accepted_tree = small_tree<2, float>();
  for (uint64_t blocksize : {32u, 1024u}) {
    Call<2, float> call(accepted_tree, 4096);
    EXPECT_EQ(call.run(4, blocksize), "");
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
}

// Multiples of 32 that no launch takes go to the runtime as they are: the
// block is the low 32 bits, the shared bytes come from the whole value. The
// zeroing is enqueued, both launches are refused, and the call ends before
// the sum with the first refusal's error pending.
TEST(Node2NodeDriver, BlocksizeFillTheRuntimeRefuses) {
  const auto tree = small_tree<3, double>();
  const unsigned G = tree.num_groups();
  struct Case {
    uint64_t blocksize;
    unsigned block;  // what the launches are given
    cudaError_t status;
  };
  const Case cases[] = {
      {0, 0, cudaErrorInvalidConfiguration},
      {1056, 1056, cudaErrorInvalidConfiguration},
      {2048, 2048, cudaErrorInvalidConfiguration},
      {uint64_t{1} << 32, 0, cudaErrorInvalidConfiguration},
      // A block of 64 threads whose shared memory, from the whole value, is
      // far beyond 48 KiB.
      {(uint64_t{1} << 32) + 64, 64, cudaErrorInvalidValue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "blocksize_fill " << c.blocksize);
    Call<3, double> call(tree, 4096);
    kessor_cpu::clear_recorded_work();
    EXPECT_EQ(call.run(4, c.blocksize), "");
    EXPECT_EQ(cudaGetLastError(), c.status);
    expect_sequence(first_three(address(KnnNode2NodeFindRmax<8, 3, double>), G, c.block,
                                static_cast<size_t>(c.blocksize * 52),
                                static_cast<size_t>(c.blocksize * 48), c.status, c.status,
                                address(KnnNode2NodeCountInsert<0, 3, double>)));
    EXPECT_EQ(call.offsets, std::vector<int>(tree.nodes.size() + 1, 0)) << "only the zeroing ran";
    EXPECT_EQ(call.rmax2, std::vector<float>(tree.nodes.size(), kUnwritten));
    for (const int id : call.ids) EXPECT_EQ(id, kUnwrittenId);
  }
}

// --- whole calls against the host computation ---------------------------------------

int width_for(int k) { return k <= 16 ? 8 : (k <= 32 ? 16 : 32); }

// rmax2, offsets and every node's sorted list against the host reference. A
// node's entries must come out ascending by key and equal, as pairs of id and
// key, to the brute-force list; nodes in no group keep an unwritten rmax2 and
// an empty list. The list arrays are anything indexed like a vector.
template <int dim, typename T, typename Ids, typename Keys>
void expect_lists(const ref::Tree<dim, T>& tree, const std::vector<float>& got_rmax2,
                  const std::vector<int>& offsets, const Ids& ids, const Keys& keys, int k,
                  unsigned B) {
  const std::vector<float> rmax2 = ref::find_rmax(tree, width_for(k), k, B, kUnwritten);
  for (int q = 0; q < tree.num_nodes(); ++q) {
    ASSERT_TRUE(same_bits(got_rmax2[q], rmax2[q])) << "node " << q;
  }
  const auto lists = ref::partners(tree, rmax2);
  ASSERT_EQ(offsets[0], 0);
  for (int q = 0; q < tree.num_nodes(); ++q) {
    SCOPED_TRACE(testing::Message() << "node " << q);
    ASSERT_EQ(offsets[q + 1] - offsets[q], static_cast<int>(lists[q].size()));
    std::vector<ref::Partner> got;
    for (int p = offsets[q]; p < offsets[q + 1]; ++p) {
      if (p > offsets[q]) {
        ASSERT_LE(keys[p - 1], keys[p]) << "position " << p;
      }
      got.push_back({ids[p], keys[p]});
    }
    std::vector<ref::Partner> want = lists[q];
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    ASSERT_EQ(got, want);
  }
}

// A whole call as expect_lists checks it, and no key written past the lists.
template <int dim, typename T>
void expect_whole_call(const ref::Tree<dim, T>& tree, const Call<dim, T>& call, int k,
                       unsigned B) {
  expect_lists(tree, call.rmax2, call.offsets, call.ids, call.keys, k, B);
  const uint64_t total = call.offsets[tree.num_nodes()];
  for (uint64_t p = total; p < call.capacity + kSlackEntries; ++p) {
    ASSERT_EQ(call.keys[p], kUnwrittenKey) << "position " << p;
  }
}

struct WholeCase {
  const char* why;
  int k;
  float boxsize;
  unsigned blocksize_fill;
  uint32_t seed;
};

const std::vector<WholeCase> kWholeCases = {
    {"small k", 4, 0, 64, 61},
    {"small k, periodic box", 6, 8.0f, 32, 62},
    {"K = 16, periodic box", 24, 8.0f, 128, 63},
    {"K = 32", 48, 0, 32, 64},
};

template <int dim, typename T>
void run_whole_case(const WholeCase& c) {
  SCOPED_TRACE(testing::Message() << "dim " << dim << ", " << (sizeof(T) == 4 ? "float" : "double"));
  ref::RandomTreeShape shape;
  shape.num_groups = 7;
  shape.max_group_size = 40;
  shape.boxsize = c.boxsize;
  const ref::Tree<dim, T> tree = ref::random_tree<dim, T>(c.seed * 13 + dim, shape);
  Call<dim, T> call(tree, 20000);
  ASSERT_EQ(call.run(c.k, c.blocksize_fill, 64, /*untyped=*/dim % 2 == 1), "");
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  expect_whole_call(tree, call, c.k, c.blocksize_fill);
}

TEST(Node2NodeDriver, WholeCallsMatchTheHostComputation) {
  for (const WholeCase& c : kWholeCases) {
    SCOPED_TRACE(c.why);
    run_whole_case<2, float>(c);
    run_whole_case<3, float>(c);
    run_whole_case<5, float>(c);
    run_whole_case<10, float>(c);
    run_whole_case<2, double>(c);
    run_whole_case<3, double>(c);
    run_whole_case<5, double>(c);
    run_whole_case<10, double>(c);
  }
}

// A capacity beyond what an int32 counts, which the driver takes (the handler
// refuses it): the kernels are handed it saturated at 2^31 - 1 rather than cut
// to its low 32 bits, so that every entry that fits an int32 position is
// written. The README's tree, with k = 4: 14 entries at the start of list
// arrays reserved for the whole capacity (reserved_array.h), of which the
// first kWatched hold sentinels.
TEST(Node2NodeDriver, CapacityBeyondInt32IsSaturatedForTheKernels) {
  struct Case {
    const char* why;
    uint64_t capacity;
  };
  const Case cases[] = {
      {"2^31 - 1, the largest the kernels count", uint64_t{INT32_MAX}},
      {"2^31, negative as an int32", uint64_t{1} << 31},
      {"2^32 + 4, whose low 32 bits make 4", (uint64_t{1} << 32) + 4},
  };
  constexpr uint64_t kWatched = 1024;
  const ref::Tree<2, double> tree = ref::readme_tree();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ReservedArray<int> ids(c.capacity);
    ReservedArray<float> keys(c.capacity);
    for (uint64_t p = 0; p < kWatched; ++p) {
      ids[p] = kUnwrittenId;
      keys[p] = kUnwrittenKey;
    }
    std::vector<float> rmax2(tree.nodes.size(), kUnwritten);
    std::vector<int> offsets(tree.nodes.size() + 1, -1);
    const std::string error = KnnNode2Node<2, double>(
        kStream, tree.row_offsets.data(), tree.row_ids.data(), tree.row_keys.data(),
        tree.group_offsets.data(), tree.nodes.data(), tree.node_counts.data(), rmax2.data(),
        offsets.data(), ids.data(), keys.data(), 4, 128, 64, tree.boxsize, tree.num_groups(),
        tree.num_nodes(), c.capacity);
    ASSERT_EQ(error, "");
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(offsets.back(), 14);
    expect_lists(tree, rmax2, offsets, ids, keys, 4, 128);
    for (uint64_t p = 14; p < kWatched; ++p) {
      ASSERT_EQ(keys[p], kUnwrittenKey) << "position " << p;
    }
  }
}

// Lists of 512 entries (sorted in shared memory) and 513 (in global memory)
// come out sorted alike; a node in no group keeps count 0 and an unwritten
// rmax2. g0 = node 0 lists g1 (512 nodes); g2 = node 513 lists g1 and itself.
TEST(Node2NodeDriver, ListsOf512And513Entries) {
  ref::Tree<2, float> tree;
  std::mt19937 rng(70);
  std::uniform_real_distribution<float> coord(0, 100);
  for (int i = 0; i < 515; ++i) {
    tree.nodes.push_back({{coord(rng), coord(rng)}, -10});
    tree.node_counts.push_back(1);
  }
  tree.group_offsets = {0, 1, 513, 514};  // node 514 is in no group
  tree.boxsize = 0;
  tree.row_ids = {1, 1, 2};
  tree.row_keys = {0, 0, 0};
  tree.row_offsets = {0, 1, 1, 3};
  Call<2, float> call(tree, 2048);
  ASSERT_EQ(call.run(/*k=*/100000, 64, 256), "");  // k above every count: rmax2 +inf
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(call.rmax2[0], kInf);
  EXPECT_EQ(call.offsets[1] - call.offsets[0], 512);
  EXPECT_EQ(call.offsets[514] - call.offsets[513], 513);
  EXPECT_EQ(call.offsets[515] - call.offsets[514], 0);
  EXPECT_EQ(call.rmax2[514], kUnwritten);
  expect_whole_call(tree, call, 100000, 64);
}

// More entries than capacity: nothing is written at or beyond the capacity,
// neither by the writing pass nor by the sort; offsets keep the true counts;
// the lists wholly below the capacity are complete and sorted, and the list
// that straddles it holds its first entries in walk order, sorted.
TEST(Node2NodeDriver, OverflowStaysInsideCapacity) {
  ref::RandomTreeShape shape;
  shape.num_groups = 6;
  shape.max_group_size = 40;
  const auto tree = ref::random_tree<3, float>(91, shape);
  Call<3, float> full(tree, 20000);
  ASSERT_EQ(full.run(8, 64), "");
  const int total = full.offsets[tree.num_nodes()];
  ASSERT_GT(total, 2 * static_cast<int>(kSmallestCapacity));
  const std::vector<float> rmax2 = ref::find_rmax(tree, 8, 8, 64, kUnwritten);
  const auto lists = ref::partners(tree, rmax2);

  for (uint64_t capacity : {kSmallestCapacity, uint64_t(total / 2), uint64_t(total - 1)}) {
    SCOPED_TRACE(testing::Message() << "capacity " << capacity << " of " << total);
    Call<3, float> call(tree, capacity);
    ASSERT_EQ(call.run(8, 64), "");
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(call.offsets, full.offsets);
    EXPECT_EQ(call.rmax2, full.rmax2);
    for (uint64_t p = capacity; p < capacity + kSlackEntries; ++p) {
      ASSERT_EQ(call.ids[p], kUnwrittenId) << "position " << p;
      ASSERT_EQ(call.keys[p], kUnwrittenKey) << "position " << p;
    }
    const int limit = static_cast<int>(capacity);
    for (int q = 0; q < tree.num_nodes(); ++q) {
      const int start = std::min(call.offsets[q], limit);
      const int end = std::min(call.offsets[q + 1], limit);
      std::vector<ref::Partner> got;
      for (int p = start; p < end; ++p) {
        if (p > start) {
          ASSERT_LE(call.keys[p - 1], call.keys[p]);
        }
        got.push_back({call.ids[p], call.keys[p]});
      }
      std::vector<ref::Partner> want(lists[q].begin(), lists[q].begin() + (end - start));
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      ASSERT_EQ(got, want) << "node " << q;
    }
  }
}

}  // namespace
