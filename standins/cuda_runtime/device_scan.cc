#include <cstring>

#include "cpu_device_scan.h"

namespace kessor_cpu {

namespace {
constexpr unsigned char kScratchFill = 0xDB;
}  // namespace

cudaError_t enqueue_inclusive_scan(void* temp_storage, size_t temp_storage_bytes,
                                   size_t needed_bytes, void* out, uint32_t num_items,
                                   cudaStream_t stream) {
  const PlatformCall platform_call;
  WorkRecord work{};
  work.kind = WorkKind::kInclusiveScan;
  work.stream = stream;
  work.dst = out;
  work.src = temp_storage;
  work.bytes = temp_storage_bytes;
  work.value = static_cast<int>(num_items);
  // Storage is checked before an empty problem returns, as CUB lays out its
  // storage before it looks at the count.
  work.status = temp_storage_bytes < needed_bytes ? cudaErrorInvalidValue : cudaSuccess;
  if (num_items == 0 && work.status == cudaSuccess) return cudaSuccess;  // nothing to enqueue
  record_work(work);
  if (work.status != cudaSuccess) return work.status;
  // The scan clobbers its scratch; a caller that reads it afterwards sees noise.
  std::memset(temp_storage, kScratchFill, needed_bytes);
  return cudaSuccess;
}

}  // namespace kessor_cpu
