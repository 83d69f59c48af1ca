// The two halves of the scan storage test. device_scan_storage_test.cu makes
// CUB's calls and is compiled by nvcc for every architecture that a default
// build ships; device_scan_storage_test.cc holds the test cases and is compiled
// once, by the host compiler, so that only CUB's side is compiled once per
// architecture.
#pragma once

#include <cuda_runtime_api.h>

#include <cstddef>
#include <vector>

namespace kessor_test {
namespace device_scan {

// The architectures that CUB's side is built for, as CUB's dispatch sees them
// (750 for 7.5), in the order of __CUDA_ARCH_LIST__. Device i of the fake host
// (fake_cuda_runtime.h) has the i-th of them.
std::vector<int> built_architectures();

// The fake host's last device, after those, has an architecture that CUB's
// side is not built for.
constexpr int kUnbuiltArchitecture = 760;
int unbuilt_device();

// The release of the CCCL whose CUB this side is compiled with.
struct CcclVersion {
  int major;
  int minor;
  int patch;
};
CcclVersion cub_cccl_version();

// The node-to-node driver's size query (node2node/knn_node2node.cuh) on the
// current device: cub::DeviceScan::InclusiveScan without storage, over int
// counts in place, with SaturatingAdd and an int count.
cudaError_t driver_scan_bytes(int num_items, size_t& temp_storage_bytes);

}  // namespace device_scan
}  // namespace kessor_test
