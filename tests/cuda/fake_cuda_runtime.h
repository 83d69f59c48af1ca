// A host of CUDA devices that exist only as the PTX version the runtime
// reports for them, for tests that run CUB's host-side queries without a GPU.
//
// fake_cuda_runtime.cc defines the runtime functions that those queries call
// and that fail on a host without a driver: the device count, the current
// device, a kernel's attributes and the last error. The test binary links the
// shared CUDA runtime, so that these definitions take the place of the
// runtime's own for the binary's calls; every other runtime function is the
// real one.
//
// The test defines the devices (fake_cuda_devices); the runtime functions
// count their calls (fake_cuda_calls), so that a test can check that CUB
// reached them.
#pragma once

namespace kessor_test {

struct FakeCudaDevices {
  // Device i's PTX version as cudaFuncAttributes::ptxVersion gives it, major
  // * 10 + minor (75 for 7.5).
  const int* ptx_versions;
  int count;
  // The one function whose attributes the devices know; asked for any other,
  // cudaFuncGetAttributes fails.
  const void* kernel;
};

// Defined by the test; called by the runtime functions on every call.
FakeCudaDevices fake_cuda_devices();

struct FakeCudaCalls {
  int get_device_count = 0;
  int get_device = 0;
  int get_last_error = 0;
  // Attribute queries of the known function, per device.
  static constexpr int kMaxDevices = 64;
  int func_get_attributes[kMaxDevices] = {};
  // Calls answered with an error: an unknown device or function.
  int refused = 0;
};

// The calls so far, on every thread.
FakeCudaCalls fake_cuda_calls();

}  // namespace kessor_test
