// The segmented key/value sort kernel, shared by the stand-alone sort and by
// the node-to-node driver, which sorts every node's interaction list with it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/device.h"

namespace kessor {

// Dynamic shared memory per key/value pair that the kernel stages: a float key
// and an int value. A launch gives smem_capacity times this many bytes.
constexpr size_t kSortBytesPerPair = sizeof(float) + sizeof(int);

// Smallest power of two at or above n (2 <= n <= 2^31 - 1): the span of the
// bitonic network for n entries. It is formed in 64 bits so that segments of
// more than 2^30 entries, whose span is 2^31, and the doubling of the stage
// size past the last stage stay representable.
__host__ __device__ inline uint64_t bitonic_span(int n) {
#if defined(__CUDA_ARCH__)
  return uint64_t{1} << (32 - __clz(n - 1));
#else
  return uint64_t{1} << (32 - __builtin_clz(static_cast<unsigned>(n - 1)));
#endif
}

}  // namespace kessor

// Sorts the float keys of every segment ascending, moving each int value with
// its key, in place. Block s sorts segment s; blocks at or beyond num_segments
// return at once. A segment of at most smem_capacity entries is staged in the
// dynamic shared memory (smem_capacity keys from byte 0, then smem_capacity
// values), a longer one is sorted in global memory by the same network.
// Segments of fewer than two entries, or whose end lies below their start, are
// left as they are. No entry outside [0, entry_limit) is read or written, for
// any offsets: each end of a segment is clamped into [0, entry_limit], so a
// segment reaching past either end is sorted only within it, which keeps the
// sort inside an array whose offsets count more entries than the array holds
// (or hold negative values).
KESSOR_EXPORT __global__ void segmented_bitonic_sort_kv(
    float* keys,          // entries of all segments; sorted in place
    int* vals,            // one value per key; moved with its key
    const int* offsets,   // num_segments + 1; only read
    int num_segments,
    int smem_capacity,    // key/value pairs the dynamic shared memory holds
    int entry_limit);     // entries that keys and vals hold
