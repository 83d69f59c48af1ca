// Stand-in for CUB's device-wide inclusive scans (DeviceScan::InclusiveSum
// and DeviceScan::InclusiveScan with a caller's operator), with CUB's calling
// convention: a call without temporary storage only reports the scratch size
// and enqueues nothing; a call with storage computes the scan on the stream.
//
// Scratch size, in bytes, the same for both: 8 bytes of tile state per tile of
// 4096 items (at least one tile) plus 32 tiles of look-back warm-up, rounded
// up to 256 bytes, plus 255 bytes of alignment slack. It grows with the item
// count and is above zero for zero items (767 bytes up to 4096 items).
//
// Like CUB it reads and clears the calling thread's CUDA error state at its
// start, and reports its own failures only through its result code. The scan
// overwrites the temporary storage, as the real one does. Items are combined
// left to right, out[i] = op(out[i - 1], in[i]); CUB combines partial sums in
// another order, which gives the same values for an associative operator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "cpu_cuda_runtime.h"

namespace kessor_cpu {

KESSOR_CPU_API size_t inclusive_sum_scratch_bytes(int64_t num_items);

// Checks and records one scan with storage of `kind` (kInclusiveSum or
// kInclusiveScan) and clobbers its scratch; returns the scan's status. The
// caller computes the items only when it returns success.
KESSOR_CPU_API cudaError_t enqueue_inclusive_scan(WorkKind kind, void* temp_storage,
                                                  size_t temp_storage_bytes, void* out,
                                                  int64_t num_items, cudaStream_t stream);

// Addition of the sum: int32 that wraps, as on the device.
struct WrappingAdd {
  int operator()(int a, int b) const {
    return static_cast<int>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
  }
};

template <typename InputIteratorT, typename OutputIteratorT, typename ScanOpT,
          typename NumItemsT>
cudaError_t inclusive_scan(WorkKind kind, void* d_temp_storage, size_t& temp_storage_bytes,
                           InputIteratorT d_in, OutputIteratorT d_out, ScanOpT scan_op,
                           NumItemsT num_items, cudaStream_t stream) {
  // CUB starts by clearing whatever error an earlier call left behind.
  (void)cudaGetLastError();
  const int64_t items = static_cast<int64_t>(num_items);
  if (d_temp_storage == nullptr) {
    temp_storage_bytes = inclusive_sum_scratch_bytes(items);
    return cudaSuccess;
  }
  const cudaError_t status = enqueue_inclusive_scan(kind, d_temp_storage, temp_storage_bytes,
                                                    &d_out[0], items, stream);
  if (status != cudaSuccess || items <= 0) return status;
  // In place when d_in and d_out are the same: item i is read before it is
  // written.
  using Value = typename std::iterator_traits<InputIteratorT>::value_type;
  Value running = d_in[0];
  d_out[0] = running;
  for (int64_t i = 1; i < items; ++i) {
    running = scan_op(running, d_in[i]);
    d_out[i] = running;
  }
  return cudaSuccess;
}

}  // namespace kessor_cpu

namespace cub {

struct DeviceScan {
  template <typename InputIteratorT, typename OutputIteratorT, typename NumItemsT>
  static cudaError_t InclusiveSum(void* d_temp_storage, size_t& temp_storage_bytes,
                                  InputIteratorT d_in, OutputIteratorT d_out,
                                  NumItemsT num_items, cudaStream_t stream = nullptr) {
    return ::kessor_cpu::inclusive_scan(::kessor_cpu::WorkKind::kInclusiveSum, d_temp_storage,
                                        temp_storage_bytes, d_in, d_out,
                                        ::kessor_cpu::WrappingAdd{}, num_items, stream);
  }

  template <typename InputIteratorT, typename OutputIteratorT, typename ScanOpT,
            typename NumItemsT>
  static cudaError_t InclusiveScan(void* d_temp_storage, size_t& temp_storage_bytes,
                                   InputIteratorT d_in, OutputIteratorT d_out, ScanOpT scan_op,
                                   NumItemsT num_items, cudaStream_t stream = nullptr) {
    return ::kessor_cpu::inclusive_scan(::kessor_cpu::WorkKind::kInclusiveScan, d_temp_storage,
                                        temp_storage_bytes, d_in, d_out, scan_op, num_items,
                                        stream);
  }
};

}  // namespace cub
