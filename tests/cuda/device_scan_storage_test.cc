// The CPU execution layer's scan scratch against CUB's own answer. The
// node-to-node driver sizes its prefix sum with CUB's size query; this test
// makes that query (device_scan_storage_test.cu) on a fake host
// (fake_cuda_runtime.h) with a device of each architecture that a default build
// ships, so that CUB's dispatch and size computation run as they do on such a
// GPU, and compares the bytes CUB asks for with the layer's figure.
#include "device_scan_storage_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "fake_cuda_runtime.h"
#include "shipped_architectures.h"
#include "standins/cuda_runtime/device_scan_storage.h"
#include "tests/readme_scan_scratch.h"

namespace {

namespace storage = kessor_cpu::scan_storage;

using kessor_test::FakeCudaCalls;
using kessor_test::fake_cuda_calls;
using kessor_test::device_scan::built_architectures;
using kessor_test::device_scan::CcclVersion;
using kessor_test::device_scan::cub_cccl_version;
using kessor_test::device_scan::driver_scan_bytes;
using kessor_test::device_scan::kUnbuiltArchitecture;
using kessor_test::device_scan::unbuilt_device;

using NumItems = int;

// The architectures that the build says a default build ships (750 for 7.5).
constexpr int kShippedArchitectures[] = {KESSOR_SHIPPED_ARCHITECTURES};

std::string architecture_name(int architecture) {
  return "sm_" + std::to_string(architecture / 10);
}

std::string architecture_list(const std::vector<int>& architectures) {
  std::ostringstream list;
  for (const int architecture : architectures) list << ' ' << architecture;
  return list.str();
}

// The CPU layer's figure for the driver's call: its conversion of the count,
// then its storage rule.
size_t layer_scan_bytes(NumItems num_items) {
  return storage::inclusive_scan_bytes(static_cast<storage::Offset<NumItems>>(num_items));
}

// Makes `device` current, as a caller on that device would, and device 0 again
// when done.
class OnDevice {
 public:
  explicit OnDevice(int device) : status_(cudaSetDevice(device)) {}
  ~OnDevice() { cudaSetDevice(0); }
  OnDevice(const OnDevice&) = delete;
  OnDevice& operator=(const OnDevice&) = delete;

  cudaError_t status() const { return status_; }

 private:
  cudaError_t status_;
};

constexpr int kTile = storage::kTileItems;
// Tiles whose 8-byte states fill 256 bytes: the figure steps up past each
// multiple of them (32 of them with the 32 padding states fill 512 bytes).
constexpr int kTilesPerStep = 32;
constexpr int kStepItems = kTilesPerStep * kTile;

// Counts where the figure can change, in ascending order, and the extremes of
// the driver's int count.
const NumItems kItemCounts[] = {
    0,                                // no tile: the padding states alone
    1,                                // one tile
    kTile - 1, kTile,                 // one tile, then full
    kTile + 1,                        // two tiles
    2 * kTile, 2 * kTile + 1,         // two tiles full, three
    kStepItems, kStepItems + 1,       // the first step: 1023 to 1279 bytes
    100000,                           // inside the second step
    2 * kStepItems, 2 * kStepItems + 1,
    1000000,
    10000000,
    INT_MAX / kStepItems * kStepItems, INT_MAX / kStepItems * kStepItems + 1,  // the last step
    INT_MAX / kTile * kTile, INT_MAX / kTile * kTile + 1,  // the last tile boundary
    INT_MAX,
    -1,                               // a negative count, converted as CUB converts it
};

// The shared runtime that the test links is the one of the toolkit whose
// headers it is compiled with, not another toolkit's found on the system.
TEST(DeviceScanStorage, LinksTheToolkitsOwnRuntime) {
  int version = 0;
  ASSERT_EQ(cudaRuntimeGetVersion(&version), cudaSuccess);
  EXPECT_EQ(version, CUDART_VERSION) << "the runtime linked is " << version
                                     << ", the headers are " << CUDART_VERSION << "'s";
}

TEST(DeviceScanStorage, CubIsBuiltForTheShippedArchitectures) {
  std::vector<int> built = built_architectures();
  std::vector<int> shipped(std::begin(kShippedArchitectures), std::end(kShippedArchitectures));
  std::sort(built.begin(), built.end());
  std::sort(shipped.begin(), shipped.end());
  EXPECT_EQ(built, shipped) << "CUB is built for" << architecture_list(built)
                            << ", a default build ships" << architecture_list(shipped);
}

// CUB reaches the fake runtime and picks its policy by the current device's
// architecture: asked twice on each device, it reads each device's
// architecture once, and it finds no policy for the architecture it is not
// built for.
TEST(DeviceScanStorage, CubAsksForTheDevicesArchitecture) {
  const std::vector<int> architectures = built_architectures();
  const int num_devices = unbuilt_device() + 1;
  for (int device = 0; device < num_devices; ++device) {
    const bool built = device != unbuilt_device();
    const std::string name = built ? architecture_name(architectures[device])
                                   : architecture_name(kUnbuiltArchitecture) + " (not built)";
    const OnDevice on_device(device);
    ASSERT_EQ(on_device.status(), cudaSuccess) << "device " << device;
    for (int query = 0; query < 2; ++query) {
      const FakeCudaCalls before = fake_cuda_calls();
      size_t bytes = 0;
      const cudaError_t status = driver_scan_bytes(1, bytes);
      EXPECT_EQ(status, built ? cudaSuccess : cudaErrorInvalidDeviceFunction)
          << name << ": " << cudaGetErrorString(status);
      EXPECT_GT(fake_cuda_calls().get_device, before.get_device)
          << name << ": CUB did not ask for the current device";
    }
    EXPECT_EQ(fake_cuda_calls().func_get_attributes[device], 1)
        << name << ": CUB did not ask exactly once for the device's architecture";
  }
  const FakeCudaCalls calls = fake_cuda_calls();
  EXPECT_GE(calls.get_device_count, 1) << "CUB did not ask for the number of devices";
  EXPECT_GT(calls.get_last_error, 0) << "CUB did not check for a pending error";
  EXPECT_EQ(calls.refused, 0) << "CUB asked the runtime for a device or function it lacks";
}

// What must hold for every CUB, on every architecture of a default build and
// at every count: CUB asks for no more than the CPU layer, so that a capacity
// that the layer's tests accept holds the scratch on a GPU too; no more than
// the README's bound for the count as a number of nodes; and, where the layer
// models this CUB (storage::kCubCcclMajor and kCubCcclMinor), exactly as much.
TEST(DeviceScanStorage, LayerAsksForAtLeastWhatCubAsksFor) {
  const CcclVersion cccl = cub_cccl_version();
  const bool layer_models_cub =
      cccl.major == storage::kCubCcclMajor && cccl.minor == storage::kCubCcclMinor;
  std::cout << "CUB of CCCL " << cccl.major << '.' << cccl.minor << '.' << cccl.patch
            << "; the CPU layer's figures are CCCL " << storage::kCubCcclMajor << '.'
            << storage::kCubCcclMinor << "'s: "
            << (layer_models_cub ? "CUB's must equal them" : "CUB's must not exceed them")
            << std::endl;

  const std::vector<int> architectures = built_architectures();
  std::cout << std::setw(12) << "num_items";
  for (const int architecture : architectures) {
    std::cout << std::setw(9) << architecture_name(architecture);
  }
  std::cout << std::setw(11) << "CPU layer" << std::setw(11) << "README" << "  (bytes)"
            << std::endl;

  // Each row is printed before its failures, which gtest prints to the same
  // stream.
  for (const NumItems num_items : kItemCounts) {
    const size_t layer_bytes = layer_scan_bytes(num_items);
    // A negative count is no number of nodes: the README says nothing of it.
    const bool is_node_count = num_items >= 0;
    const size_t readme_bytes =
        is_node_count ? static_cast<size_t>(kessor_test::readme_scan_scratch_bytes(num_items)) : 0;
    std::vector<cudaError_t> statuses;
    std::vector<size_t> cub_bytes;
    for (size_t device = 0; device < architectures.size(); ++device) {
      const OnDevice on_device(static_cast<int>(device));
      ASSERT_EQ(on_device.status(), cudaSuccess) << "device " << device;
      size_t bytes = 0;
      statuses.push_back(driver_scan_bytes(num_items, bytes));
      cub_bytes.push_back(bytes);
    }
    std::cout << std::setw(12) << num_items;
    for (const size_t bytes : cub_bytes) std::cout << std::setw(9) << bytes;
    std::cout << std::setw(11) << layer_bytes << std::setw(11)
              << (is_node_count ? std::to_string(readme_bytes) : "-") << std::endl;

    for (size_t device = 0; device < architectures.size(); ++device) {
      const std::string where =
          architecture_name(architectures[device]) + ", " + std::to_string(num_items) + " items: ";
      const std::string asks = "CUB asks for " + std::to_string(cub_bytes[device]) + " bytes";
      EXPECT_EQ(statuses[device], cudaSuccess) << where << cudaGetErrorString(statuses[device]);
      EXPECT_LE(cub_bytes[device], layer_bytes)
          << where << asks << ", more than the CPU layer's " << layer_bytes;
      if (is_node_count) {
        EXPECT_LE(cub_bytes[device], readme_bytes)
            << where << asks << ", more than the README's bound of " << readme_bytes;
      }
      if (layer_models_cub) {
        EXPECT_EQ(cub_bytes[device], layer_bytes)
            << where << asks << ", the CPU layer, which models this CUB, for " << layer_bytes;
      }
    }
  }
}

}  // namespace
