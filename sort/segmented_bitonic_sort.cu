// The segmented key/value sort kernel: one block per segment, staged in
// shared memory when the segment fits the capacity and sorted in global memory
// otherwise, both by the one bitonic network below.
#include "sort/segmented_bitonic_sort.h"

namespace kessor {
namespace {

// Compare-exchange of positions i < p: the smaller key goes to i. The ordered
// "greater than" is false when either key is NaN, so a NaN entry never moves.
KESSOR_DEVICE void compare_exchange(float* keys, int* vals, unsigned i, unsigned p) {
  const float key_i = keys[i];
  const float key_p = keys[p];
  if (key_i > key_p) {
    keys[i] = key_p;
    keys[p] = key_i;
    const int val_i = vals[i];
    vals[i] = vals[p];
    vals[p] = val_i;
  }
}

// An offset clamped into [0, entry_limit] (an entry_limit below 0 counts as 0).
KESSOR_DEVICE int clamp_offset(int offset, int entry_limit) {
  return max(0, min(offset, entry_limit));
}

// The bitonic network over n entries at keys/vals, carried out by the whole
// block (it contains barriers). Positions n and beyond of the power-of-two span
// are not materialised: a pair reaching them is skipped, as if they held keys
// above every key. Every stage runs a flip pass and then half-cleaners down to
// stride 1, each pass preceded by a barrier; one barrier closes the network.
__device__ void bitonic_sort(float* keys, int* vals, int seg_len) {
  const unsigned n = static_cast<unsigned>(seg_len);
  const uint64_t span = bitonic_span(seg_len);
  const unsigned first = threadIdx.x;
  const unsigned stride_of_block = blockDim.x;
  for (uint64_t size = 2; size <= span; size <<= 1) {
    const unsigned mirror = static_cast<unsigned>(size - 1);
    __syncthreads();
    for (unsigned i = first; i < n; i += stride_of_block) {
      const unsigned p = i ^ mirror;
      if (i < p && p < n) compare_exchange(keys, vals, i, p);
    }
    for (unsigned stride = static_cast<unsigned>(size / 2); stride > 0; stride >>= 1) {
      __syncthreads();
      for (unsigned i = first; i < n; i += stride_of_block) {
        const unsigned p = i ^ stride;
        if (i < p && p < n) compare_exchange(keys, vals, i, p);
      }
    }
  }
  __syncthreads();
}

}  // namespace
}  // namespace kessor

__global__ void segmented_bitonic_sort_kv(float* keys, int* vals, const int* offsets,
                                          int num_segments, int smem_capacity,
                                          int entry_limit) {
  const int segment = static_cast<int>(blockIdx.x);
  if (segment >= num_segments) return;
  // Each end is clamped into [0, entry_limit], so that no offset, however
  // hostile, leads outside the arrays; offsets within them are unchanged.
  const int start = kessor::clamp_offset(__ldg(offsets + segment), entry_limit);
  const int seg_len = kessor::clamp_offset(__ldg(offsets + segment + 1), entry_limit) - start;
  if (seg_len < 2) return;

  if (seg_len > smem_capacity) {
    kessor::bitonic_sort(keys + start, vals + start, seg_len);
    return;
  }
  KESSOR_DYNAMIC_SHARED(smem);
  float* shared_keys = reinterpret_cast<float*>(smem);
  int* shared_vals = reinterpret_cast<int*>(smem + sizeof(float) * static_cast<size_t>(smem_capacity));
  const unsigned n = static_cast<unsigned>(seg_len);
  for (unsigned i = threadIdx.x; i < n; i += blockDim.x) {
    shared_keys[i] = keys[start + i];
    shared_vals[i] = vals[start + i];
  }
  __syncthreads();
  kessor::bitonic_sort(shared_keys, shared_vals, seg_len);
  for (unsigned i = threadIdx.x; i < n; i += blockDim.x) {
    keys[start + i] = shared_keys[i];
    vals[start + i] = shared_vals[i];
  }
}
