// The CPU execution layer's interface beyond blocks and grids: the calling
// thread's error state, faults, launches and the record of enqueued work.
#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cpu_cuda_runtime.h"
#include "runtime_state.h"

namespace kessor_cpu {

// ---------------------------------------------------------------------------
// Per-host-thread runtime state.

thread_local cudaError_t t_last_error = cudaSuccess;
thread_local const LaunchRequest* t_request = nullptr;

namespace {

// The record is bounded so that a long test cannot exhaust memory with it.
constexpr size_t kMaxRecordedWork = 1 << 16;
thread_local std::vector<WorkRecord> t_recorded_work;

thread_local int t_platform_depth = 0;

}  // namespace

cudaError_t fail(cudaError_t error) {
  t_last_error = error;
  return error;
}

// ---------------------------------------------------------------------------
// Faults: loud and immediate.

void fault(const char* format, ...) {
  std::fprintf(stderr, "kessor cpu runtime: fault: ");
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  if (t_request != nullptr) {
    std::fprintf(stderr, "\n  in kernel %s, grid %u, block %u, %zu shared bytes",
                 kernel_name(t_request->kernel).c_str(), t_request->grid.x,
                 t_request->block.x, t_request->shared_bytes);
  }
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
  std::abort();
}

void fault_outside_kernel(const char* what) {
  fault("%s used outside a kernel", what);
}

// ---------------------------------------------------------------------------
// Interface of the layer.

bool inside_platform_call() { return t_platform_depth > 0; }
PlatformCall::PlatformCall() { ++t_platform_depth; }
PlatformCall::~PlatformCall() { --t_platform_depth; }

void launch(const LaunchRequest& request) {
  const PlatformCall platform_call;
  if (current_thread() != nullptr) fault("kernel launch from device code");
  const cudaError_t status = check_configuration(request);
  WorkRecord work{};
  work.kind = WorkKind::kKernel;
  work.status = status;
  work.stream = request.stream;
  work.kernel = request.kernel;
  work.grid = request.grid;
  work.block = request.block;
  work.shared_bytes = request.shared_bytes;
  record_work(work);
  if (status != cudaSuccess) {
    fail(status);
    return;
  }
  run_grid(request);
}

const std::vector<WorkRecord>& recorded_work() { return t_recorded_work; }

void clear_recorded_work() { t_recorded_work.clear(); }

void record_work(const WorkRecord& work) {
  if (t_recorded_work.size() >= kMaxRecordedWork) return;
  t_recorded_work.push_back(work);
}

void set_last_error(cudaError_t error) { t_last_error = error; }

std::string kernel_name(const void* kernel) {
  Dl_info info{};
  if (dladdr(kernel, &info) == 0 || info.dli_sname == nullptr) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "kernel@%p", kernel);
    return buffer;
  }
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
  std::free(demangled);
  return name;
}

}  // namespace kessor_cpu
