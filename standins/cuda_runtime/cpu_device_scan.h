// Stand-in for CUB's device-wide inclusive scan with a caller's operator
// (DeviceScan::InclusiveScan), with CUB's calling convention: a call without
// temporary storage only reports the scratch size and enqueues nothing; a call
// with too little storage is refused with cudaErrorInvalidValue, even for zero
// items; a call with enough computes the scan on the stream.
//
// The scratch size is the one CUB computes for the same call, step by step
// (device_scan_storage.h), for what the stand-in supports: int values, an
// operator that CUB does not count as primitive, and a count of at most 32
// bits. Anything else fails to compile rather than get another call's figure.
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
#include <type_traits>

#include "cpu_cuda_runtime.h"
#include "device_scan_storage.h"

namespace kessor_cpu {

// Whether CUB counts ScanOp as one of its primitive operators (cuda::std::plus,
// cuda::minimum, cuda::maximum), for which newer architectures take tuned
// tiles. The layer provides none of them, so no operator here is one; a
// stand-in for one would say so here, and the storage rule would need its
// tiles.
template <typename ScanOp>
inline constexpr bool kCubCountsAsPrimitive = false;

// Checks and records one scan with storage of `needed_bytes` and clobbers its
// scratch; returns the scan's status. The caller computes the items only when
// it returns success.
KESSOR_CPU_API cudaError_t enqueue_inclusive_scan(void* temp_storage, size_t temp_storage_bytes,
                                                  size_t needed_bytes, void* out,
                                                  uint32_t num_items, cudaStream_t stream);

template <typename InputIteratorT, typename OutputIteratorT, typename ScanOpT,
          typename NumItemsT>
cudaError_t inclusive_scan(void* d_temp_storage, size_t& temp_storage_bytes,
                           InputIteratorT d_in, OutputIteratorT d_out, ScanOpT scan_op,
                           NumItemsT num_items, cudaStream_t stream) {
  using Value = typename std::iterator_traits<InputIteratorT>::value_type;
  // What CUB accumulates in: the operator's result on (value, value).
  using Accum = std::decay_t<std::invoke_result_t<ScanOpT&, Value, Value>>;
  using Offset = scan_storage::Offset<NumItemsT>;
  static_assert(std::is_same_v<Value, int> && std::is_same_v<Accum, int>,
                "the stand-in scan's storage rule is CUB's for int values");
  static_assert(!kCubCountsAsPrimitive<ScanOpT>,
                "the stand-in scan's storage rule is CUB's for an operator it does not tune");
  static_assert(std::is_integral_v<NumItemsT> && !std::is_same_v<NumItemsT, bool> &&
                    std::is_same_v<Offset, uint32_t>,
                "the stand-in scan counts items with CUB's 32-bit offsets");

  // CUB starts by clearing whatever error an earlier call left behind.
  (void)cudaGetLastError();
  const Offset items = static_cast<Offset>(num_items);
  const size_t needed_bytes = scan_storage::inclusive_scan_bytes(items);
  if (d_temp_storage == nullptr) {
    temp_storage_bytes = needed_bytes;
    return cudaSuccess;
  }
  const cudaError_t status = enqueue_inclusive_scan(d_temp_storage, temp_storage_bytes,
                                                    needed_bytes, &d_out[0], items, stream);
  if (status != cudaSuccess || items == 0) return status;
  // In place when d_in and d_out are the same: item i is read before it is
  // written.
  Value running = d_in[0];
  d_out[0] = running;
  for (Offset i = 1; i < items; ++i) {
    running = scan_op(running, d_in[i]);
    d_out[i] = running;
  }
  return cudaSuccess;
}

}  // namespace kessor_cpu

namespace cub {

struct DeviceScan {
  template <typename InputIteratorT, typename OutputIteratorT, typename ScanOpT,
            typename NumItemsT>
  static cudaError_t InclusiveScan(void* d_temp_storage, size_t& temp_storage_bytes,
                                   InputIteratorT d_in, OutputIteratorT d_out, ScanOpT scan_op,
                                   NumItemsT num_items, cudaStream_t stream = nullptr) {
    return ::kessor_cpu::inclusive_scan(d_temp_storage, temp_storage_bytes, d_in, d_out,
                                        scan_op, num_items, stream);
  }
};

}  // namespace cub
