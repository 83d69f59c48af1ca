// The CPU execution layer's CUDA runtime API: the calling thread's error
// state, the runtime's error texts, and copies and fills on a stream (run at
// enqueue time).
#include <cstring>

#include "cpu_cuda_runtime.h"
#include "runtime_state.h"

namespace {

// The record of a fill or a copy of `bytes` bytes to dst on `stream`.
kessor_cpu::WorkRecord transfer(kessor_cpu::WorkKind kind, cudaStream_t stream, void* dst,
                                size_t bytes) {
  kessor_cpu::WorkRecord work{};
  work.kind = kind;
  work.stream = stream;
  work.dst = dst;
  work.bytes = bytes;
  return work;
}

// Records the work and, if it was refused, leaves its error pending; returns
// its status.
cudaError_t enqueue(const kessor_cpu::WorkRecord& work) {
  kessor_cpu::record_work(work);
  return work.status == cudaSuccess ? cudaSuccess : kessor_cpu::fail(work.status);
}

}  // namespace

cudaError_t cudaGetLastError() {
  const cudaError_t error = kessor_cpu::t_last_error;
  kessor_cpu::t_last_error = cudaSuccess;
  return error;
}

cudaError_t cudaPeekAtLastError() { return kessor_cpu::t_last_error; }

const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
#define KESSOR_CPU_ERROR_TEXT(name, value, text) \
  case name:                                     \
    return text;
    KESSOR_CPU_CUDA_ERRORS(KESSOR_CPU_ERROR_TEXT)
#undef KESSOR_CPU_ERROR_TEXT
  }
  return "unrecognized error code";
}

cudaError_t cudaMemsetAsync(void* dst, int value, size_t count, cudaStream_t stream) {
  const kessor_cpu::PlatformCall platform_call;
  kessor_cpu::WorkRecord work = transfer(kessor_cpu::WorkKind::kMemset, stream, dst, count);
  work.value = value;
  work.status = count > 0 && dst == nullptr ? cudaErrorInvalidValue : cudaSuccess;
  if (enqueue(work) != cudaSuccess) return work.status;
  if (count > 0) std::memset(dst, value, count);
  return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count,
                            cudaMemcpyKind kind, cudaStream_t stream) {
  const kessor_cpu::PlatformCall platform_call;
  kessor_cpu::WorkRecord work = transfer(kessor_cpu::WorkKind::kMemcpy, stream, dst, count);
  work.src = src;
  work.memcpy_kind = static_cast<int>(kind);
  if (static_cast<unsigned>(kind) > cudaMemcpyDefault) {
    work.status = cudaErrorInvalidMemcpyDirection;
  } else if (count > 0 && (dst == nullptr || src == nullptr)) {
    work.status = cudaErrorInvalidValue;
  } else {
    work.status = cudaSuccess;
  }
  if (enqueue(work) != cudaSuccess) return work.status;
  // Overlapping ranges are the caller's fault, as on the device; memcpy lets
  // the sanitizers say so.
  if (count > 0) std::memcpy(dst, src, count);
  return cudaSuccess;
}
