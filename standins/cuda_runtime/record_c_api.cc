// C interface to the CPU execution layer's record of enqueued work and to the
// calling thread's error state, for tests that reach the layer through a
// loaded module (Python's ctypes, standins/cuda_runtime/cpu_layer.py, which
// mirrors KessorCpuWork). Nothing inside the module calls it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "cpu_cuda_runtime.h"

extern "C" {

struct KessorCpuWork {
  int32_t kind;
  int32_t status;
  uint64_t stream;
  uint64_t kernel;
  uint32_t grid[3];
  uint32_t block[3];
  uint64_t shared_bytes;
  uint64_t dst;
  uint64_t src;
  uint64_t bytes;
  int32_t value;
  int32_t memcpy_kind;
};

KESSOR_CPU_API size_t kessor_cpu_recorded_work_count() {
  return kessor_cpu::recorded_work().size();
}

KESSOR_CPU_API int kessor_cpu_recorded_work(size_t index, KessorCpuWork* out) {
  const auto& work = kessor_cpu::recorded_work();
  if (index >= work.size() || out == nullptr) return 0;
  const kessor_cpu::WorkRecord& w = work[index];
  *out = KessorCpuWork{static_cast<int32_t>(w.kind),
                       static_cast<int32_t>(w.status),
                       reinterpret_cast<uint64_t>(w.stream),
                       reinterpret_cast<uint64_t>(w.kernel),
                       {w.grid.x, w.grid.y, w.grid.z},
                       {w.block.x, w.block.y, w.block.z},
                       w.shared_bytes,
                       reinterpret_cast<uint64_t>(w.dst),
                       reinterpret_cast<uint64_t>(w.src),
                       w.bytes,
                       w.value,
                       w.memcpy_kind};
  return 1;
}

KESSOR_CPU_API void kessor_cpu_clear_recorded_work() { kessor_cpu::clear_recorded_work(); }

// Writes the kernel's name (truncated to size - 1 characters) and returns its
// full length.
KESSOR_CPU_API size_t kessor_cpu_kernel_name(uint64_t kernel, char* buffer, size_t size) {
  const std::string name = kessor_cpu::kernel_name(reinterpret_cast<const void*>(kernel));
  if (buffer != nullptr && size > 0) {
    const size_t length = std::min(name.size(), size - 1);
    std::memcpy(buffer, name.data(), length);
    buffer[length] = '\0';
  }
  return name.size();
}

KESSOR_CPU_API int kessor_cpu_peek_last_error() { return cudaPeekAtLastError(); }

KESSOR_CPU_API void kessor_cpu_set_last_error(int error) {
  kessor_cpu::set_last_error(static_cast<cudaError_t>(error));
}

}  // extern "C"
