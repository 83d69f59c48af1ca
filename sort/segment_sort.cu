// SegmentSort: the stand-alone segmented sort's host side. It copies the keys
// and values to the result arrays and launches segmented_bitonic_sort_kv on
// the copies, one block per segment, all on the caller's stream.
#include "sort/segment_sort.h"

#include "common/launch.h"
#include "sort/segmented_bitonic_sort.h"

namespace {
constexpr unsigned kSortThreads = 64;
}  // namespace

std::string SegmentSort(CUstream_st* stream, const int* offsets, const float* keys_in,
                        const int* vals_in, float* keys_out, int* vals_out,
                        int num_segments, int num_keys, uint64_t smem_size) {
  const size_t bytes = static_cast<size_t>(static_cast<int64_t>(num_keys)) * sizeof(float);
  cudaMemcpyAsync(keys_out, keys_in, bytes, cudaMemcpyDeviceToDevice, stream);
  cudaMemcpyAsync(vals_out, vals_in, bytes, cudaMemcpyDeviceToDevice, stream);
  // A zero-segment grid is refused by the runtime, which the handler reports.
  kessor::launch_kernel(segmented_bitonic_sort_kv, dim3(static_cast<unsigned>(num_segments)),
                        dim3(kSortThreads), smem_size * kessor::kSortBytesPerPair, stream,
                        keys_out, vals_out, offsets, num_segments, static_cast<int>(smem_size),
                        num_keys);
  return {};
}
