// Stand-in for CUB's device-wide inclusive prefix sum, with CUB's calling
// convention: a call without temporary storage only reports the scratch size
// and enqueues nothing; a call with storage computes the sum on the stream.
//
// Scratch size, in bytes: 8 bytes of tile state per tile of 4096 items (at
// least one tile) plus 32 tiles of look-back warm-up, rounded up to 256 bytes,
// plus 255 bytes of alignment slack. It grows with the item count and is above
// zero for zero items (767 bytes up to 4096 items).
//
// Like CUB it reads and clears the calling thread's CUDA error state at its
// start, and reports its own failures only through its result code. The sum
// overwrites the temporary storage, as the real one does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu_cuda_runtime.h"

namespace kessor_cpu {

KESSOR_CPU_API size_t inclusive_sum_scratch_bytes(int64_t num_items);
KESSOR_CPU_API cudaError_t inclusive_sum_int(void* temp_storage, size_t temp_storage_bytes,
                                             const int* in, int* out, int64_t num_items,
                                             cudaStream_t stream);

}  // namespace kessor_cpu

namespace cub {

struct DeviceScan {
  template <typename NumItemsT>
  static cudaError_t InclusiveSum(void* d_temp_storage, size_t& temp_storage_bytes,
                                  const int* d_in, int* d_out, NumItemsT num_items,
                                  cudaStream_t stream = nullptr) {
    // CUB starts by clearing whatever error an earlier call left behind.
    (void)cudaGetLastError();
    if (d_temp_storage == nullptr) {
      temp_storage_bytes =
          ::kessor_cpu::inclusive_sum_scratch_bytes(static_cast<int64_t>(num_items));
      return cudaSuccess;
    }
    return ::kessor_cpu::inclusive_sum_int(d_temp_storage, temp_storage_bytes, d_in, d_out,
                                           static_cast<int64_t>(num_items), stream);
  }

  template <typename NumItemsT>
  static cudaError_t InclusiveSum(void* d_temp_storage, size_t& temp_storage_bytes,
                                  int* d_in, int* d_out, NumItemsT num_items,
                                  cudaStream_t stream = nullptr) {
    return InclusiveSum(d_temp_storage, temp_storage_bytes, static_cast<const int*>(d_in),
                        d_out, num_items, stream);
  }
};

}  // namespace cub
