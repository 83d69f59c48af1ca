// The runtime functions of the fake host (fake_cuda_runtime.h). They are
// compiled by the host compiler: in a CUDA source, nvcc's device runtime
// header already defines most of them.
#include "fake_cuda_runtime.h"

#include <cuda_runtime_api.h>

#include <mutex>

namespace kessor_test {
namespace {

std::mutex calls_mutex;
FakeCudaCalls calls;

// Per host thread, as in the runtime: the current device starts as device 0.
thread_local int current_device = 0;
thread_local cudaError_t last_error = cudaSuccess;

// Counts a call while the counters are locked.
template <typename CountT>
void count(CountT&& count_call) {
  const std::lock_guard<std::mutex> lock(calls_mutex);
  count_call(calls);
}

// Answers a call with `error`, which the next cudaGetLastError returns, as the
// runtime records a failed call's error.
cudaError_t refuse(cudaError_t error) {
  count([](FakeCudaCalls& c) { ++c.refused; });
  last_error = error;
  return error;
}

bool is_device(int device) {
  const FakeCudaDevices devices = fake_cuda_devices();
  return device >= 0 && device < devices.count && device < FakeCudaCalls::kMaxDevices;
}

}  // namespace

FakeCudaCalls fake_cuda_calls() {
  const std::lock_guard<std::mutex> lock(calls_mutex);
  return calls;
}

}  // namespace kessor_test

using kessor_test::FakeCudaCalls;

extern "C" {

cudaError_t CUDARTAPI cudaGetDeviceCount(int* count) {
  kessor_test::count([](FakeCudaCalls& c) { ++c.get_device_count; });
  *count = kessor_test::fake_cuda_devices().count;
  return cudaSuccess;
}

cudaError_t CUDARTAPI cudaGetDevice(int* device) {
  kessor_test::count([](FakeCudaCalls& c) { ++c.get_device; });
  *device = kessor_test::current_device;
  return cudaSuccess;
}

cudaError_t CUDARTAPI cudaSetDevice(int device) {
  if (!kessor_test::is_device(device)) return kessor_test::refuse(cudaErrorInvalidDevice);
  kessor_test::current_device = device;
  return cudaSuccess;
}

// The known function's attributes on the current device: its PTX version, and
// zero for everything that the devices do not model.
cudaError_t CUDARTAPI cudaFuncGetAttributes(cudaFuncAttributes* attributes, const void* func) {
  const kessor_test::FakeCudaDevices devices = kessor_test::fake_cuda_devices();
  const int device = kessor_test::current_device;
  if (func != devices.kernel || !kessor_test::is_device(device)) {
    return kessor_test::refuse(cudaErrorInvalidDeviceFunction);
  }
  kessor_test::count([device](FakeCudaCalls& c) { ++c.func_get_attributes[device]; });
  *attributes = cudaFuncAttributes{};
  attributes->ptxVersion = devices.ptx_versions[device];
  return cudaSuccess;
}

// Returns and clears the last error of the fake functions. The runtime's own
// reports that the driver is missing, on every call, which would turn each
// successful call that CUB checks into a failure.
cudaError_t CUDARTAPI cudaGetLastError(void) {
  kessor_test::count([](FakeCudaCalls& c) { ++c.get_last_error; });
  const cudaError_t error = kessor_test::last_error;
  kessor_test::last_error = cudaSuccess;
  return error;
}

}  // extern "C"
