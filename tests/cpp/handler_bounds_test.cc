// Calls through the three handlers whose inputs once led the device work
// outside the caller's arrays or were refused beyond the handlers' rules:
// hostile segment offsets, node lists past the capacity, block sizes that only
// the runtime refuses, k = 0 and negative k with huge counts, pass records of
// every element type. Every result buffer has guard zones; no byte outside the
// caller's arrays may change, and results are compared with plain host code.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/device.h"
#include "common/records.h"
#include "ffi/handlers.h"
#include "node2node_reference.h"
#include "valid_calls.h"
#include "xla_standin.h"

namespace {

using xla_standin::Outcome;

class HandlerBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)cudaGetLastError();
    kessor_cpu::clear_recorded_work();
  }
};

// --- SegmentSort: offsets outside [0, num_keys] ----------------------------------------

// The host's view of one sort: every segment clamped into [0, num_keys],
// sorted by key (the keys are distinct, so the order is unique), the rest as
// copied.
void reference_sort(const std::vector<int>& offsets, std::vector<float>& keys,
                    std::vector<int>& vals) {
  const int64_t n = static_cast<int64_t>(keys.size());
  const auto clamp = [n](int offset) { return std::clamp<int64_t>(offset, 0, n); };
  for (size_t s = 0; s + 1 < offsets.size(); ++s) {
    const int64_t begin = clamp(offsets[s]), end = clamp(offsets[s + 1]);
    if (end - begin < 2) continue;
    std::vector<std::pair<float, int>> pairs;
    for (int64_t i = begin; i < end; ++i) pairs.emplace_back(keys[i], vals[i]);
    std::sort(pairs.begin(), pairs.end());
    for (int64_t i = begin; i < end; ++i) {
      keys[i] = pairs[i - begin].first;
      vals[i] = pairs[i - begin].second;
    }
  }
}

TEST_F(HandlerBounds, SegmentOffsetsOutsideTheKeysAreClamped) {
  struct Case {
    const char* why;
    std::vector<int> offsets;
    int num_keys;
  };
  const Case cases[] = {
      // Starts before the arrays: the shared path indexed ~16 GiB past them,
      // the global path wrote the entries before them.
      {"start -4", {-4, 6}, 6},
      {"start -4 into more keys", {-4, 6}, 9},
      {"start -2^30", {-(1 << 30), 10}, 12},
      {"both ends at the extremes", {INT_MIN, INT_MAX}, 11},
      {"end past the keys", {2, 100}, 8},
      {"wholly before the keys", {-10, -2}, 5},
      {"wholly past the keys", {20, 30}, 5},
      {"end below start", {5, 2}, 7},
      {"two segments, the first starting before the keys", {-3, 4, 50}, 10},
  };
  for (const Case& c : cases) {
    for (const uint64_t smem_size : {uint64_t{0}, uint64_t{512}}) {
      SCOPED_TRACE(testing::Message() << c.why << ", smem_size " << smem_size);
      kessor_cpu::clear_recorded_work();
      std::vector<float> keys_in(c.num_keys);
      std::vector<int> vals_in(c.num_keys);
      for (int i = 0; i < c.num_keys; ++i) {
        keys_in[i] = static_cast<float>((i * 7) % c.num_keys) - 0.5f * i;  // distinct
        vals_in[i] = i;  // the valid call's values: the keys' positions
      }
      valid_calls::SortCall call(c.offsets, keys_in, smem_size);
      const Outcome outcome = call.run();
      ASSERT_TRUE(outcome.ok()) << outcome.message;
      std::vector<float> want_keys = keys_in;
      std::vector<int> want_vals = vals_in;
      reference_sort(c.offsets, want_keys, want_vals);
      EXPECT_EQ(call.keys_out.values(), want_keys);
      EXPECT_EQ(call.vals_out.values(), want_vals);
      EXPECT_TRUE(call.guards_intact());
      EXPECT_EQ(call.keys_in.values(), keys_in) << "the inputs are only read";
    }
  }
}

// --- KnnNode2Node: lists past the capacity, block sizes the runtime refuses ---------------

// Groups of nodes that all share one box, each group's row listing every
// group once with key 0: with any k, every listed node is a partner of every
// node, all with the same key.
node2node_reference::Tree<2, float> overlapping_nodes(int groups, int group_nodes) {
  node2node_reference::Tree<2, float> tree;
  for (int b = 0; b <= groups; ++b) {
    tree.row_offsets.push_back(b * groups);
    tree.group_offsets.push_back(b * group_nodes);
  }
  for (int b = 0; b < groups; ++b) {
    for (int listed = 0; listed < groups; ++listed) tree.row_ids.push_back(listed);
  }
  tree.row_keys.assign(tree.row_ids.size(), 0.0f);
  tree.nodes.assign(groups * group_nodes, kessor::Node<2, float>{{0.25f, -0.5f}, 0});
  tree.node_counts.assign(groups * group_nodes, 1);
  return tree;
}

using NodeCall = valid_calls::NodeCall<2, float>;

TEST_F(HandlerBounds, NodeListsPastTheCapacityStopAtIt) {
  // 4 groups of 16 nodes: 64 partners per node, 4096 entries in all.
  constexpr int kNodes = 64, kPartners = 64;
  const float touching_key = 2.0f * 1.0000000133514320e-10f;  // squared diagonal, scaled
  for (const int capacity : {256, 264, 4095, 4096}) {
    SCOPED_TRACE(testing::Message() << "capacity " << capacity);
    NodeCall c(overlapping_nodes(4, 16), 2, capacity, 32, 64);
    const Outcome outcome = c.run();
    ASSERT_TRUE(outcome.ok()) << outcome.message;
    for (int q = 0; q <= kNodes; ++q) {
      ASSERT_EQ(c.offsets.get(q), q * kPartners) << "offsets stay truthful";
    }
    EXPECT_EQ(c.offsets.get(kNodes) > capacity, capacity < 4096);
    // Node q's entries are its partners 0 to 63, in some order (equal keys),
    // as far as they lie below the capacity.
    for (int q = 0; q * kPartners < capacity; ++q) {
      const int begin = q * kPartners;
      const int end = std::min(begin + kPartners, capacity);
      std::vector<int> listed;
      for (int p = begin; p < end; ++p) listed.push_back(c.ids.get(p));
      std::sort(listed.begin(), listed.end());
      for (int i = 0; i < end - begin; ++i) ASSERT_EQ(listed[i], i) << "node " << q;
    }
    for (int p = 0; p < capacity; ++p) ASSERT_EQ(c.keys.get(p), touching_key) << "entry " << p;
    EXPECT_TRUE(c.guards_intact());
  }
}

TEST_F(HandlerBounds, BlockSizesOnlyTheRuntimeRefusesAreReportedAfterTheZeroing) {
  struct Case {
    uint64_t blocksize_fill;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {0, 13, "CUDA error: invalid configuration argument"},
      {1056, 13, "CUDA error: invalid configuration argument"},
      {4096, 13, "CUDA error: invalid configuration argument"},
      // Low 32 bits 0: no threads.
      {uint64_t{1} << 32, 13, "CUDA error: invalid configuration argument"},
      // Low 32 bits 32 threads; the shared bytes from the whole value.
      {(uint64_t{1} << 32) + 32, 13, "CUDA error: invalid argument"},
      // Kessor's own refusal: only a block that is not a multiple of 32.
      {48, 13, "KnnNode2Node: blocksize_fill is 48; it must be a multiple of 32"},
  };
  constexpr int kNodes = 16;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "blocksize_fill " << c.blocksize_fill);
    kessor_cpu::clear_recorded_work();
    NodeCall call(overlapping_nodes(2, 8), 2, 256, c.blocksize_fill, 64);
    const Outcome outcome = call.run();
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the handler cleared the error";
    const bool refused_by_kessor = c.blocksize_fill % 32 != 0;
    const std::vector<kessor_cpu::WorkRecord>& work = kessor_cpu::recorded_work();
    if (refused_by_kessor) {
      EXPECT_TRUE(work.empty());
      EXPECT_EQ(call.offsets.values(), std::vector<int>(kNodes + 1, -1));
    } else {
      // The zeroing and the two refused launches, with the low 32 bits as the
      // block and the shared bytes of the whole value.
      ASSERT_EQ(work.size(), 3u);
      EXPECT_EQ(work[0].kind, kessor_cpu::WorkKind::kMemset);
      EXPECT_EQ(work[1].block.x, static_cast<uint32_t>(c.blocksize_fill));
      EXPECT_EQ(work[1].shared_bytes, c.blocksize_fill * 20);
      EXPECT_NE(work[1].status, cudaSuccess);
      EXPECT_NE(work[2].status, cudaSuccess);
      EXPECT_EQ(call.offsets.values(), std::vector<int>(kNodes + 1, 0));
    }
    EXPECT_EQ(call.rmax2.values(), std::vector<float>(kNodes, -1.0f));
    EXPECT_EQ(call.ids.values(), std::vector<int>(256, -1));
    EXPECT_TRUE(call.guards_intact());
  }
}

// --- KnnLeaf2Leaf: k = 0 or negative whatever the counts; pass records of any type --

// One query leaf of two points and two source leaves of 20 and 25 points on a
// line, at strictly increasing distances from both query points: the k
// nearest are source points 0 to k - 1 in order.
valid_calls::Leaves<float> line_leaves() {
  valid_calls::Leaves<float> leaves;
  leaves.dim = 2;
  leaves.list_offsets = {0, 2};
  leaves.list_ids = {0, 1};
  leaves.list_keys = {0, 0};
  leaves.src_leaf_offsets = {0, 20, 45};
  leaves.qry_leaf_offsets = {0, 2};
  leaves.qry_pos = {-0.5f, 0.25f, -1.25f, 0.75f};
  for (int i = 0; i < 45; ++i) {
    leaves.src_pos.insert(leaves.src_pos.end(), {static_cast<float>(i), 0.0f});
  }
  return leaves;
}

using LeafCall = valid_calls::LeafCall<float>;

TEST_F(HandlerBounds, ZeroKSucceedsAndNegativeKIsRefusedWithNothingEnqueuedWhateverTheCounts) {
  struct Case {
    int k;
    int64_t qry_points;  // as the descriptor claims; only two are backed
    int code;
  };
  const Case cases[] = {{0, 2, 0},
                        {-5, 2, 3},
                        {-5, int64_t{1} << 61, 3},
                        {0, int64_t{1} << 61, 0},
                        {INT_MIN, int64_t{1} << 61, 3},
                        {-1, (int64_t{1} << 62) - 1, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "k " << c.k << ", query points " << c.qry_points);
    kessor_cpu::clear_recorded_work();
    LeafCall call(line_leaves(), c.k);
    call.call.args[6].dims = {c.qry_points, 2};
    call.call.rets[0].dims = {c.qry_points, 0};
    call.call.rets[1].dims = {c.qry_points, 0};
    call.call.rets[2].dims = {0};
    const Outcome outcome = call.run();
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.message,
              c.code == 0 ? ""
                          : "KnnLeaf2Leaf: attribute k is " + std::to_string(c.k) +
                                "; expected 0 to 2147483616");
    EXPECT_TRUE(kessor_cpu::recorded_work().empty());
    EXPECT_EQ(call.records.values(), std::vector<unsigned char>(16, 0xEE));
    EXPECT_TRUE(call.guards_intact());
  }
}

TEST_F(HandlerBounds, PassRecordsMayHaveAnyElementTypeOfEnoughBytes) {
  // Bits per element of each type, as XLA's FFI header documents them.
  struct Type {
    XLA_FFI_DataType type;
    int64_t bits;
  };
  const Type types[] = {
      {XLA_FFI_DataType_PRED, 8},        {XLA_FFI_DataType_S1, 1},
      {XLA_FFI_DataType_S2, 2},          {XLA_FFI_DataType_S4, 4},
      {XLA_FFI_DataType_S8, 8},          {XLA_FFI_DataType_S16, 16},
      {XLA_FFI_DataType_S32, 32},        {XLA_FFI_DataType_S64, 64},
      {XLA_FFI_DataType_U1, 1},          {XLA_FFI_DataType_U2, 2},
      {XLA_FFI_DataType_U4, 4},          {XLA_FFI_DataType_U8, 8},
      {XLA_FFI_DataType_U16, 16},        {XLA_FFI_DataType_U32, 32},
      {XLA_FFI_DataType_U64, 64},        {XLA_FFI_DataType_F16, 16},
      {XLA_FFI_DataType_F32, 32},        {XLA_FFI_DataType_F64, 64},
      {XLA_FFI_DataType_BF16, 16},       {XLA_FFI_DataType_C64, 64},
      {XLA_FFI_DataType_C128, 128},      {XLA_FFI_DataType_F8E5M2, 8},
      {XLA_FFI_DataType_F8E3M4, 8},      {XLA_FFI_DataType_F8E4M3, 8},
      {XLA_FFI_DataType_F8E4M3FN, 8},    {XLA_FFI_DataType_F8E4M3B11FNUZ, 8},
      {XLA_FFI_DataType_F8E5M2FNUZ, 8},  {XLA_FFI_DataType_F8E4M3FNUZ, 8},
      {XLA_FFI_DataType_F4E2M1FN, 4},    {XLA_FFI_DataType_F8E8M0FNU, 8},
      {XLA_FFI_DataType_TOKEN, 0},  // holds nothing, whatever its extent
  };
  constexpr int k = 40;
  constexpr int64_t kNeededBytes = 2 * sizeof(kessor::RminInfo<float>);  // 16
  for (const Type& t : types) {
    // Just enough elements, and elements for 15 bytes only.
    const std::vector<int64_t> counts =
        t.bits == 0 ? std::vector<int64_t>{64}
                    : std::vector<int64_t>{(kNeededBytes * 8 + t.bits - 1) / t.bits,
                                           (kNeededBytes - 1) * 8 / t.bits};
    for (const int64_t count : counts) {
      SCOPED_TRACE(testing::Message() << "type " << t.type << ", " << count << " elements");
      kessor_cpu::clear_recorded_work();
      LeafCall call(line_leaves(), k);
      call.call.rets[2].type = t.type;
      call.call.rets[2].dims = {count};
      const Outcome outcome = call.run();
      const int64_t bytes = (count * t.bits + 7) / 8;
      if (bytes < kNeededBytes) {
        EXPECT_EQ(outcome.code, 3);
        EXPECT_EQ(outcome.message, "KnnLeaf2Leaf: result 2 (rmin_scratch) holds " +
                                       std::to_string(bytes) +
                                       " bytes; expected at least 16 (query points times "
                                       "8-byte records, as k > 32)");
        EXPECT_TRUE(kessor_cpu::recorded_work().empty());
      } else {
        ASSERT_TRUE(outcome.ok()) << outcome.message;
        for (int q = 0; q < 2; ++q) {
          const double qx = call.leaves.qry_pos[2 * q], qy = call.leaves.qry_pos[2 * q + 1];
          for (int j = 0; j < k; ++j) {
            ASSERT_EQ(call.idx.get(q * k + j), j) << "query " << q << " slot " << j;
            const double want = std::sqrt((j - qx) * (j - qx) + qy * qy);
            ASSERT_NEAR(call.dist.get(q * k + j), want, 1e-5 * want)
                << "query " << q << " slot " << j;
          }
        }
      }
      EXPECT_TRUE(call.guards_intact());
    }
  }
}

}  // namespace
