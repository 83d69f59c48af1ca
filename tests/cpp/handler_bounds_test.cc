// Calls through the three handlers whose inputs once led the device work
// outside the caller's arrays or were refused beyond the handlers' rules:
// hostile segment offsets, node lists past the capacity, block sizes that only
// the runtime refuses, non-positive k with huge counts, pass records of every
// element type. Every result buffer has guard zones; no byte outside the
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
#include "guarded_buffer.h"
#include "xla_standin.h"

namespace {

using guarded::Buffer;
using xla_standin::CallFrame;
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
        vals_in[i] = 100 + i;
      }
      Buffer<int> offsets(c.offsets);
      Buffer<float> keys(keys_in), keys_out(c.num_keys, -1.0f);
      Buffer<int> vals(vals_in), vals_out(c.num_keys, -1);
      const int64_t n = c.num_keys;
      CallFrame frame;
      frame.arg(offsets.data(), {static_cast<int64_t>(c.offsets.size())})
          .arg(keys.data(), {n})
          .arg(vals.data(), {n})
          .ret(keys_out.data(), {n})
          .ret(vals_out.data(), {n})
          .scalar("smem_size", smem_size);
      const Outcome outcome = xla_standin::Call(SegmentSortFFI, frame);
      ASSERT_TRUE(outcome.ok()) << outcome.message;
      std::vector<float> want_keys = keys_in;
      std::vector<int> want_vals = vals_in;
      reference_sort(c.offsets, want_keys, want_vals);
      EXPECT_EQ(keys_out.values(), want_keys);
      EXPECT_EQ(vals_out.values(), want_vals);
      EXPECT_TRUE(keys_out.guards_intact());
      EXPECT_TRUE(vals_out.guards_intact());
      EXPECT_TRUE(keys.guards_intact() && vals.guards_intact() && offsets.guards_intact());
      EXPECT_EQ(keys.values(), keys_in) << "the inputs are only read";
    }
  }
}

// --- KnnNode2Node: lists past the capacity, block sizes the runtime refuses ---------------

// Groups of nodes that all share one box, each group's row listing every
// group once with key 0: with any k, every listed node is a partner of every
// node, all with the same key.
struct OverlappingNodes {
  int groups, group_nodes;
  std::vector<int> row_offsets, row_ids, group_offsets, node_counts;
  std::vector<float> row_keys;
  std::vector<kessor::Node<2, float>> nodes;

  OverlappingNodes(int g, int n) : groups(g), group_nodes(n) {
    for (int b = 0; b <= groups; ++b) {
      row_offsets.push_back(b * groups);
      group_offsets.push_back(b * group_nodes);
    }
    for (int b = 0; b < groups; ++b) {
      for (int listed = 0; listed < groups; ++listed) row_ids.push_back(listed);
    }
    row_keys.assign(row_ids.size(), 0.0f);
    nodes.assign(num_nodes(), kessor::Node<2, float>{{0.25f, -0.5f}, 0});
    node_counts.assign(num_nodes(), 1);
  }
  int num_nodes() const { return groups * group_nodes; }
  int partners_per_node() const { return groups * group_nodes; }
};

struct Node2NodeResults {
  Buffer<float> rmax2;
  Buffer<int> offsets, ids;
  Buffer<float> keys;
  Node2NodeResults(int num_nodes, int capacity)
      : rmax2(num_nodes, -1.0f), offsets(num_nodes + 1, -1), ids(capacity, -1),
        keys(capacity, -1.0f) {}
  bool guards_intact() const {
    return rmax2.guards_intact() && offsets.guards_intact() && ids.guards_intact() &&
           keys.guards_intact();
  }
};

Outcome call_node2node(OverlappingNodes& t, Node2NodeResults& r, uint64_t blocksize_fill) {
  CallFrame frame;
  frame.arg(t.row_offsets.data(), {t.groups + 1})
      .arg(t.row_ids.data(), {static_cast<int64_t>(t.row_ids.size())})
      .arg(t.row_keys.data(), {static_cast<int64_t>(t.row_keys.size())})
      .arg(t.group_offsets.data(), {t.groups + 1})
      .arg(XLA_FFI_DataType_F32, t.nodes.data(), {t.num_nodes(), 3})
      .arg(t.node_counts.data(), {t.num_nodes()})
      .ret(r.rmax2.data(), {t.num_nodes()})
      .ret(r.offsets.data(), {t.num_nodes() + 1})
      .ret(r.ids.data(), {static_cast<int64_t>(r.ids.size())})
      .ret(r.keys.data(), {static_cast<int64_t>(r.keys.size())})
      .scalar("k", int32_t{2})
      .scalar("blocksize_fill", blocksize_fill)
      .scalar("blocksize_sort", uint64_t{64})
      .scalar("boxsize", 0.0f)
      .scalar("dim", int32_t{2})
      .sort_attributes();
  return xla_standin::Call(KnnNode2NodeFFI, frame);
}

TEST_F(HandlerBounds, NodeListsPastTheCapacityStopAtIt) {
  // 4 groups of 16 nodes: 64 partners per node, 4096 entries in all.
  OverlappingNodes t(4, 16);
  const float touching_key = 2.0f * 1.0000000133514320e-10f;  // squared diagonal, scaled
  for (const int capacity : {256, 264, 4095, 4096}) {
    SCOPED_TRACE(testing::Message() << "capacity " << capacity);
    Node2NodeResults r(t.num_nodes(), capacity);
    const Outcome outcome = call_node2node(t, r, 32);
    ASSERT_TRUE(outcome.ok()) << outcome.message;
    for (int q = 0; q <= t.num_nodes(); ++q) {
      ASSERT_EQ(r.offsets.get(q), q * t.partners_per_node()) << "offsets stay truthful";
    }
    EXPECT_EQ(r.offsets.get(t.num_nodes()) > capacity, capacity < 4096);
    // Node q's entries are its partners 0 to 63, in some order (equal keys),
    // as far as they lie below the capacity.
    for (int q = 0; q * t.partners_per_node() < capacity; ++q) {
      const int begin = q * t.partners_per_node();
      const int end = std::min(begin + t.partners_per_node(), capacity);
      std::vector<int> listed;
      for (int p = begin; p < end; ++p) listed.push_back(r.ids.get(p));
      std::sort(listed.begin(), listed.end());
      for (int i = 0; i < end - begin; ++i) ASSERT_EQ(listed[i], i) << "node " << q;
    }
    for (int p = 0; p < capacity; ++p) ASSERT_EQ(r.keys.get(p), touching_key) << "entry " << p;
    EXPECT_TRUE(r.guards_intact());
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
  OverlappingNodes t(2, 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "blocksize_fill " << c.blocksize_fill);
    kessor_cpu::clear_recorded_work();
    Node2NodeResults r(t.num_nodes(), 256);
    const Outcome outcome = call_node2node(t, r, c.blocksize_fill);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the handler cleared the error";
    const bool refused_by_kessor = c.blocksize_fill % 32 != 0;
    const std::vector<kessor_cpu::WorkRecord>& work = kessor_cpu::recorded_work();
    if (refused_by_kessor) {
      EXPECT_TRUE(work.empty());
      EXPECT_EQ(r.offsets.values(), std::vector<int>(t.num_nodes() + 1, -1));
    } else {
      // The zeroing and the two refused launches, with the low 32 bits as the
      // block and the shared bytes of the whole value.
      ASSERT_EQ(work.size(), 3u);
      EXPECT_EQ(work[0].kind, kessor_cpu::WorkKind::kMemset);
      EXPECT_EQ(work[1].block.x, static_cast<uint32_t>(c.blocksize_fill));
      EXPECT_EQ(work[1].shared_bytes, c.blocksize_fill * 20);
      EXPECT_NE(work[1].status, cudaSuccess);
      EXPECT_NE(work[2].status, cudaSuccess);
      EXPECT_EQ(r.offsets.values(), std::vector<int>(t.num_nodes() + 1, 0));
    }
    EXPECT_EQ(r.rmax2.values(), std::vector<float>(t.num_nodes(), -1.0f));
    EXPECT_EQ(r.ids.values(), std::vector<int>(256, -1));
    EXPECT_TRUE(r.guards_intact());
  }
}

// --- KnnLeaf2Leaf: k <= 0 whatever the counts; pass records of any type -----------------

// One query leaf of two points and two source leaves of 20 and 25 points on a
// line, at strictly increasing distances from both query points: the k
// nearest are source points 0 to k - 1 in order.
struct LineSearch {
  std::vector<int> ilist_offsets{0, 2}, ilist_ids{0, 1}, src_leaf_offsets{0, 20, 45},
      qry_leaf_offsets{0, 2};
  std::vector<float> ilist_keys{0, 0}, src_pos, qry_pos{-0.5f, 0.25f, -1.25f, 0.75f};

  LineSearch() {
    for (int i = 0; i < 45; ++i) src_pos.insert(src_pos.end(), {static_cast<float>(i), 0.0f});
  }

  CallFrame& inputs(CallFrame& frame, int64_t qry_points = 2) {
    return frame.arg(ilist_offsets.data(), {2})
        .arg(ilist_ids.data(), {2})
        .arg(ilist_keys.data(), {2})
        .arg(src_leaf_offsets.data(), {3})
        .arg(src_pos.data(), {45, 2})
        .arg(qry_leaf_offsets.data(), {2})
        .arg(qry_pos.data(), {qry_points, 2});
  }
};

TEST_F(HandlerBounds, NonPositiveKSucceedsWithNothingEnqueuedWhateverTheCounts) {
  struct Case {
    int k;
    int64_t qry_points;  // as the descriptor claims; only two are backed
  };
  const Case cases[] = {{0, 2},
                        {-5, 2},
                        {-5, int64_t{1} << 61},
                        {0, int64_t{1} << 61},
                        {INT_MIN, int64_t{1} << 61},
                        {-1, (int64_t{1} << 62) - 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "k " << c.k << ", query points " << c.qry_points);
    kessor_cpu::clear_recorded_work();
    LineSearch s;
    Buffer<float> dist(8, -2.0f);
    Buffer<int> idx(8, -2);
    Buffer<unsigned char> records(32, 0xEE);
    CallFrame frame;
    s.inputs(frame, c.qry_points)
        .ret(dist.data(), {c.qry_points, 0})
        .ret(idx.data(), {c.qry_points, 0})
        .ret(records.data(), {0})
        .scalar("boxsize", 0.0f)
        .scalar("k", int32_t{c.k});
    const Outcome outcome = xla_standin::Call(KnnLeaf2LeafFFI, frame);
    EXPECT_TRUE(outcome.ok()) << outcome.message;
    EXPECT_TRUE(kessor_cpu::recorded_work().empty());
    EXPECT_EQ(dist.values(), std::vector<float>(8, -2.0f));
    EXPECT_EQ(idx.values(), std::vector<int>(8, -2));
    EXPECT_EQ(records.values(), std::vector<unsigned char>(32, 0xEE));
    EXPECT_TRUE(dist.guards_intact() && idx.guards_intact() && records.guards_intact());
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
      LineSearch s;
      Buffer<float> dist(2 * k, -2.0f);
      Buffer<int> idx(2 * k, -2);
      Buffer<unsigned char> records(kNeededBytes, 0xEE);
      CallFrame frame;
      s.inputs(frame)
          .ret(dist.data(), {2, k})
          .ret(idx.data(), {2, k})
          .ret(t.type, records.data(), {count})
          .scalar("boxsize", 0.0f)
          .scalar("k", int32_t{k});
      const Outcome outcome = xla_standin::Call(KnnLeaf2LeafFFI, frame);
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
          const double qx = s.qry_pos[2 * q], qy = s.qry_pos[2 * q + 1];
          for (int j = 0; j < k; ++j) {
            ASSERT_EQ(idx.get(q * k + j), j) << "query " << q << " slot " << j;
            const double want = std::sqrt((j - qx) * (j - qx) + qy * qy);
            ASSERT_NEAR(dist.get(q * k + j), want, 1e-5 * want) << "query " << q << " slot " << j;
          }
        }
      }
      EXPECT_TRUE(dist.guards_intact() && idx.guards_intact() && records.guards_intact());
    }
  }
}

}  // namespace
