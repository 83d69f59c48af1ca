// The stand-alone segmented sort: copies keys and values to the result arrays
// and sorts the copies there, per segment, on the caller's stream.
#pragma once

#include <cstdint>
#include <string>

#include "common/device.h"

// Enqueues on `stream` the copy of keys_in to keys_out and of vals_in to
// vals_out (num_keys each), then the sort of every segment of the copies with
// 64 threads per block and smem_size key/value pairs of shared memory. Returns
// an empty string; failures of the copies or of the launch stay pending in the
// calling thread's CUDA error state.
KESSOR_EXPORT std::string SegmentSort(CUstream_st* stream,
                                      const int* offsets,   // num_segments + 1
                                      const float* keys_in, // num_keys
                                      const int* vals_in,   // num_keys
                                      float* keys_out,      // num_keys
                                      int* vals_out,        // num_keys
                                      int num_segments, int num_keys,
                                      uint64_t smem_size);
