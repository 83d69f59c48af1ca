#include <cstring>

#include "cpu_device_scan.h"

namespace kessor_cpu {

namespace {
constexpr int64_t kItemsPerTile = 4096;
constexpr int64_t kWarmUpTiles = 32;
constexpr size_t kTileStateBytes = 8;
constexpr size_t kAllocationGranule = 256;
constexpr unsigned char kScratchFill = 0xDB;
}  // namespace

size_t inclusive_sum_scratch_bytes(int64_t num_items) {
  const int64_t items = num_items > 0 ? num_items : 0;
  const int64_t tiles = items == 0 ? 1 : (items + kItemsPerTile - 1) / kItemsPerTile;
  const size_t state = static_cast<size_t>(tiles + kWarmUpTiles) * kTileStateBytes;
  const size_t rounded = (state + kAllocationGranule - 1) / kAllocationGranule * kAllocationGranule;
  return rounded + kAllocationGranule - 1;
}

cudaError_t enqueue_inclusive_scan(WorkKind kind, void* temp_storage,
                                   size_t temp_storage_bytes, void* out, int64_t num_items,
                                   cudaStream_t stream) {
  const PlatformCall platform_call;
  const size_t needed = inclusive_sum_scratch_bytes(num_items);
  WorkRecord work{};
  work.kind = kind;
  work.stream = stream;
  work.dst = out;
  work.src = temp_storage;
  work.bytes = temp_storage_bytes;
  work.value = static_cast<int>(num_items);
  work.status = temp_storage_bytes < needed ? cudaErrorInvalidValue : cudaSuccess;
  if (num_items <= 0 && work.status == cudaSuccess) return cudaSuccess;  // nothing to enqueue
  record_work(work);
  if (work.status != cudaSuccess) return work.status;
  // The scan clobbers its scratch; a caller that reads it afterwards sees noise.
  std::memset(temp_storage, kScratchFill, needed);
  return cudaSuccess;
}

}  // namespace kessor_cpu
