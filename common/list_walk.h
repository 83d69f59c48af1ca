// What the walks over an interaction list's row share: the warp's size and
// full mask, the vote's slack, and the window of 32 entries through which a
// warp reads a row.
#pragma once

#include "common/device.h"
#include "common/records.h"

namespace kessor {

constexpr int kWarpLanes = 32;
constexpr unsigned kFullWarpMask = 0xffffffffu;

// The vote's widening of a squared distance, 1 + 2^-20 (exact in float and
// double): keys are floats rounded from squared distances, and the widening
// keeps an entry at the bound's own distance on the using side of every
// comparison.
constexpr float kVoteSlack = 1.0000009536743164f;
static_assert(kVoteSlack == 1.0f + 1.0f / (1 << 20));

// One entry of a row: the listed owner's index and the entry's key.
struct ListEntry {
  int id;
  float key;
};

// A warp's window onto one row of an interaction list. The row is read 32
// entries at a time, lane l holding the entry at window start + l (one
// coalesced read of ids and keys per lane), and each entry is handed to every
// lane by a shuffle, so that the whole warp sees the same entry without shared
// memory. Every lane of the warp calls entry() with the same e, for
// e = row_begin, row_begin + 1, ... in order.
class ListWindow {
 public:
  KESSOR_DEVICE ListWindow(const ConstInteractionList& list, int row_begin, int row_end)
      : ids_(list.ids), keys_(list.keys), row_begin_(row_begin), row_end_(row_end),
        lane_(static_cast<unsigned>(threadIdx.x) % kWarpLanes) {}

  KESSOR_DEVICE ListEntry entry(int e) {
    const unsigned entry_lane =
        (static_cast<unsigned>(e) - static_cast<unsigned>(row_begin_)) % kWarpLanes;
    // A window opens at every 32nd entry; a lane past the row's end keeps
    // what it held.
    if (entry_lane == 0 && lane_ < static_cast<unsigned>(row_end_) - static_cast<unsigned>(e)) {
      id_ = ids_[e + static_cast<int>(lane_)];
      key_ = keys_[e + static_cast<int>(lane_)];
    }
    return ListEntry{__shfl_sync(kFullWarpMask, id_, static_cast<int>(entry_lane)),
                     __shfl_sync(kFullWarpMask, key_, static_cast<int>(entry_lane))};
  }

 private:
  const int* ids_;
  const float* keys_;
  int row_begin_;
  int row_end_;
  unsigned lane_;
  int id_ = 0;
  float key_ = 0.0f;
};

}  // namespace kessor
