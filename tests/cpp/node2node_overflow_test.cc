// A node-to-node call whose node-level list has more entries than an int32
// counts, through the handler: the counts and offsets saturate instead of
// wrapping, the call writes nothing outside its result arrays, and the
// overflow shows in the last offset. Its counting pass visits more than 2^31
// partner pairs, so it runs in the Release build only.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "common/device.h"
#include "common/records.h"
#include "ffi/handlers.h"
#include "guarded_buffer.h"
#include "xla_standin.h"

namespace {

using xla_standin::CallFrame;
using xla_standin::Outcome;

// 8 groups of 1024 nodes, all with the same box; every group's row lists
// every group 33 times with key 0. With k = 1 every listed node is a partner
// (the boxes overlap), so each node has 8 * 33 * 1024 = 270,336 partners and
// the list 8192 times as many: 2,214,592,512 entries, past 2^31. With 31
// repeats (2,080,374,784 entries) the total still fits an int32.
constexpr int kGroups = 8;
constexpr int kGroupNodes = 1024;
constexpr int kRepeats = 33;
constexpr int kNodes = kGroups * kGroupNodes;
constexpr int64_t kPartnersPerNode = int64_t{kGroups} * kRepeats * kGroupNodes;
constexpr int kCapacity = 4096;
static_assert(kPartnersPerNode * kNodes > INT32_MAX);

bool slow_build() {
#if !defined(NDEBUG) || defined(KESSOR_SANITIZED)
  return true;
#else
  return false;
#endif
}

TEST(Node2NodeOverflow, TotalPastThirtyOneBitsSaturatesAndStaysInsideTheArrays) {
  if (slow_build()) GTEST_SKIP() << "more than 2^31 partner visits: Release builds only";

  std::vector<int> row_offsets(kGroups + 1), row_ids, group_offsets(kGroups + 1);
  for (int g = 0; g <= kGroups; ++g) {
    row_offsets[g] = g * kGroups * kRepeats;
    group_offsets[g] = g * kGroupNodes;
  }
  for (int g = 0; g < kGroups; ++g) {
    for (int r = 0; r < kRepeats; ++r) {
      for (int listed = 0; listed < kGroups; ++listed) row_ids.push_back(listed);
    }
  }
  const std::vector<float> row_keys(row_ids.size(), 0.0f);
  const std::vector<kessor::Node<2, float>> nodes(kNodes, kessor::Node<2, float>{{0.0f, 0.0f}, 0});
  const std::vector<int> node_counts(kNodes, 1);

  guarded::Buffer<float> rmax2(kNodes, -1.0f);
  guarded::Buffer<int> offsets(kNodes + 1, -1);
  guarded::Buffer<int> ids(kCapacity, -1);
  guarded::Buffer<float> keys(kCapacity, -1.0f);

  CallFrame frame;
  frame.arg(row_offsets.data(), {kGroups + 1})
      .arg(row_ids.data(), {static_cast<int64_t>(row_ids.size())})
      .arg(row_keys.data(), {static_cast<int64_t>(row_keys.size())})
      .arg(group_offsets.data(), {kGroups + 1})
      .arg(XLA_FFI_DataType_F32, const_cast<kessor::Node<2, float>*>(nodes.data()), {kNodes, 3})
      .arg(node_counts.data(), {kNodes})
      .ret(rmax2.data(), {kNodes})
      .ret(offsets.data(), {kNodes + 1})
      .ret(ids.data(), {kCapacity})
      .ret(keys.data(), {kCapacity})
      .scalar("k", int32_t{1})
      .scalar("blocksize_fill", uint64_t{1024})
      .scalar("blocksize_sort", uint64_t{256})
      .scalar("boxsize", 0.0f)
      .scalar("dim", int32_t{2})
      .sort_attributes();
  const Outcome outcome = xla_standin::Call(KnnNode2NodeFFI, frame);
  ASSERT_TRUE(outcome.ok()) << outcome.message;

  // Offsets: the exclusive sums of the counts, capped at INT32_MAX,
  // non-decreasing; the last one tells the caller the list overflowed.
  for (int q = 0; q <= kNodes; ++q) {
    const int64_t want = std::min<int64_t>(q * kPartnersPerNode, INT32_MAX);
    ASSERT_EQ(offsets.get(q), want) << "offset of node " << q;
  }
  EXPECT_EQ(offsets.get(kNodes), INT32_MAX);
  EXPECT_GT(offsets.get(kNodes), kCapacity) << "the caller's overflow test";

  // Node 0's first 4096 partners in walk order are nodes 0 to 4095 (its row
  // lists groups 0, 1, 2, 3 first), all with the same key; nothing else fits.
  std::vector<int> listed = ids.values();
  std::sort(listed.begin(), listed.end());
  for (int p = 0; p < kCapacity; ++p) ASSERT_EQ(listed[p], p);
  const float touching_key = 2.0f * 1.0000000133514320e-10f;  // squared diagonal, scaled
  for (int p = 0; p < kCapacity; ++p) ASSERT_EQ(keys.get(p), touching_key) << "entry " << p;
  for (int q = 0; q < kNodes; ++q) {
    ASSERT_TRUE(rmax2.get(q) >= 0.0f && rmax2.get(q) < 1e30f) << "rmax2 of node " << q;
  }

  EXPECT_TRUE(rmax2.guards_intact());
  EXPECT_TRUE(offsets.guards_intact());
  EXPECT_TRUE(ids.guards_intact());
  EXPECT_TRUE(keys.guards_intact());
}

}  // namespace
