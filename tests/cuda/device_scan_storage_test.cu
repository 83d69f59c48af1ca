// CUB's side of the scan storage test (device_scan_storage_test.h): the
// node-to-node driver's size query, and the fake host's devices, one for each
// architecture of this file's build. Asked on device i, CUB's own dispatch
// reads the device's architecture from the runtime, picks that architecture's
// policy and computes its storage as it does on a GPU.
#include "device_scan_storage_test.h"

#include <array>
#include <iterator>
#include <type_traits>

#include <cub/device/device_scan.cuh>
#include <cuda/version>

#include "fake_cuda_runtime.h"
#include "node2node/knn_node2node.h"
#include "standins/cuda_runtime/device_scan_storage.h"

namespace {

namespace storage = kessor_cpu::scan_storage;
using kessor_test::device_scan::kUnbuiltArchitecture;

// The driver's call: int counts scanned in place with its saturating operator,
// an int number of them.
using ScanOp = kessor::node2node::SaturatingAdd;
using NumItems = int;

// The call that the CPU layer's figure is for.
static_assert(std::is_same_v<cub::detail::choose_offset_t<NumItems>, storage::Offset<NumItems>>,
              "CUB converts the count to the layer's offset type");
static_assert(std::is_same_v<std::invoke_result_t<ScanOp, int, int>, int>,
              "the scan accumulates in int");
static_assert(!cub::detail::basic_binary_op_t<ScanOp>::value,
              "CUB does not count the driver's operator as one of its own");

// CUB's empty kernel, off whose attributes CUB reads a device's PTX version:
// CCCL 3 moved it from cub into cub::detail.
#if CCCL_MAJOR_VERSION >= 3
using cub::detail::EmptyKernel;
#else
using cub::EmptyKernel;
#endif

// The architectures CUB's dispatch chooses among (750 for 7.5).
constexpr int kBuiltArchitectures[] = {__CUDA_ARCH_LIST__};
constexpr int kNumBuilt = static_cast<int>(std::size(kBuiltArchitectures));

// The fake host's devices: one per built architecture, then the unbuilt one.
constexpr int kUnbuiltDevice = kNumBuilt;
constexpr int kNumDevices = kNumBuilt + 1;
static_assert(kNumDevices <= kessor_test::FakeCudaCalls::kMaxDevices,
              "the fake runtime counts the calls of every device");

// Each device's PTX version as the runtime reports it (75 for 7.5).
constexpr std::array<int, kNumDevices> device_ptx_versions() {
  std::array<int, kNumDevices> ptx_versions{};
  for (int device = 0; device < kNumBuilt; ++device) {
    ptx_versions[device] = kBuiltArchitectures[device] / 10;
  }
  ptx_versions[kUnbuiltDevice] = kUnbuiltArchitecture / 10;
  return ptx_versions;
}

constexpr std::array<int, kNumDevices> kPtxVersions = device_ptx_versions();

}  // namespace

namespace kessor_test {

FakeCudaDevices fake_cuda_devices() {
  return {kPtxVersions.data(), kNumDevices, reinterpret_cast<const void*>(EmptyKernel<void>)};
}

namespace device_scan {

std::vector<int> built_architectures() {
  return {std::begin(kBuiltArchitectures), std::end(kBuiltArchitectures)};
}

int unbuilt_device() { return kUnbuiltDevice; }

CcclVersion cub_cccl_version() {
  return {CCCL_MAJOR_VERSION, CCCL_MINOR_VERSION, CCCL_PATCH_VERSION};
}

cudaError_t driver_scan_bytes(NumItems num_items, size_t& temp_storage_bytes) {
  int* counts = nullptr;  // not read: the query only computes the size
  const cudaStream_t stream = nullptr;
  temp_storage_bytes = 0;
  return cub::DeviceScan::InclusiveScan(nullptr, temp_storage_bytes, counts, counts, ScanOp{},
                                        num_items, stream);
}

}  // namespace device_scan
}  // namespace kessor_test
