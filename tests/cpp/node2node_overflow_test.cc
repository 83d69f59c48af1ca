// A node-to-node call whose node-level list has more entries than an int32
// counts, through the handler: the counts and offsets saturate instead of
// wrapping, the call writes nothing outside its result arrays, and the
// overflow shows in the last offset. Its counting pass visits more than 2^31
// partner pairs, so it runs in the Release build only.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/device.h"
#include "common/records.h"
#include "ffi/handlers.h"
#include "instrumented_build.h"
#include "node2node_reference.h"
#include "valid_calls.h"
#include "xla_standin.h"

namespace {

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

TEST(Node2NodeOverflow, TotalPastThirtyOneBitsSaturatesAndStaysInsideTheArrays) {
  if (instrumented_build()) GTEST_SKIP() << "more than 2^31 partner visits: Release builds only";

  node2node_reference::Tree<2, float> tree;
  for (int g = 0; g <= kGroups; ++g) {
    tree.row_offsets.push_back(g * kGroups * kRepeats);
    tree.group_offsets.push_back(g * kGroupNodes);
  }
  for (int g = 0; g < kGroups; ++g) {
    for (int r = 0; r < kRepeats; ++r) {
      for (int listed = 0; listed < kGroups; ++listed) tree.row_ids.push_back(listed);
    }
  }
  tree.row_keys.assign(tree.row_ids.size(), 0.0f);
  tree.nodes.assign(kNodes, kessor::Node<2, float>{{0.0f, 0.0f}, 0});
  tree.node_counts.assign(kNodes, 1);
  const valid_calls::NodeCall<2, float> c(std::move(tree), 1, kCapacity, 1024, 256);
  const Outcome outcome = c.run();
  ASSERT_TRUE(outcome.ok()) << outcome.message;

  // Offsets: the exclusive sums of the counts, capped at INT32_MAX,
  // non-decreasing; the last one tells the caller the list overflowed.
  for (int q = 0; q <= kNodes; ++q) {
    const int64_t want = std::min<int64_t>(q * kPartnersPerNode, INT32_MAX);
    ASSERT_EQ(c.offsets.get(q), want) << "offset of node " << q;
  }
  EXPECT_EQ(c.offsets.get(kNodes), INT32_MAX);
  EXPECT_GT(c.offsets.get(kNodes), kCapacity) << "the caller's overflow test";

  // Node 0's first 4096 partners in walk order are nodes 0 to 4095 (its row
  // lists groups 0, 1, 2, 3 first), all with the same key; nothing else fits.
  std::vector<int> listed = c.ids.values();
  std::sort(listed.begin(), listed.end());
  for (int p = 0; p < kCapacity; ++p) ASSERT_EQ(listed[p], p);
  const float touching_key = 2.0f * 1.0000000133514320e-10f;  // squared diagonal, scaled
  for (int p = 0; p < kCapacity; ++p) ASSERT_EQ(c.keys.get(p), touching_key) << "entry " << p;
  for (int q = 0; q < kNodes; ++q) {
    ASSERT_TRUE(c.rmax2.get(q) >= 0.0f && c.rmax2.get(q) < 1e30f) << "rmax2 of node " << q;
  }

  EXPECT_TRUE(c.guards_intact());
}

}  // namespace
