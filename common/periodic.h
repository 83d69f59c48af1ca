// The periodic wrap of a coordinate difference, shared by the node-to-node and
// leaf-to-leaf kernels.
#pragma once

#include "common/device.h"

namespace kessor {

// Wraps d into the box once in each direction: below minus half the box the
// box is added, then at or above half the box it is subtracted. The half box
// is formed in float and, like the box, widened to T; the comparisons and the
// arithmetic are done in T. Called only when boxsize > 0.
template <typename T>
KESSOR_DEVICE T periodic_wrap(T d, float boxsize) {
  const T box = static_cast<T>(boxsize);
  const T half = static_cast<T>(boxsize * 0.5f);
  if (d < -half) d = box + d;
  if (d >= half) d = d - box;
  return d;
}

// Whether "boxsize" turns the wrap on: only a positive value does (zero, a
// negative value and NaN do not).
KESSOR_DEVICE bool wrap_enabled(float boxsize) { return boxsize > 0.0f; }

}  // namespace kessor
