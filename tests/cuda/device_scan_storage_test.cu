// The CPU execution layer's scan scratch against CUB's own. For the node-to-node
// driver's call, cub::DeviceScan::InclusiveScan over int* with SaturatingAdd and
// an int count, it follows DispatchScan's steps on the host with CUB's types:
// for each architecture this binary is built for (__CUDA_ARCH_LIST__), the
// policy CUB picks for it, the tile count, the tile state's allocation and the
// final layout of the temporary storage. No GPU is needed: only the size
// arithmetic runs, none of CUB's runtime calls.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <type_traits>
#include <vector>

#include <cub/device/device_scan.cuh>

#include "node2node/knn_node2node.h"
#include "standins/cuda_runtime/device_scan_storage.h"

namespace {

namespace storage = kessor_cpu::scan_storage;

// The driver's call: counts scanned in place with its saturating operator,
// num_nodes items.
using Items = int*;
using ScanOp = kessor::node2node::SaturatingAdd;
using NumItems = int;

// The dispatch that cub::DeviceScan::InclusiveScan instantiates for that call,
// its defaulted template arguments included.
using Dispatch =
    cub::DispatchScan<Items, Items, ScanOp, cub::NullType, cub::detail::choose_offset_t<NumItems>>;

// DispatchScan's template arguments, read off the type.
template <typename DispatchT>
struct DispatchArguments;

template <typename InputT, typename OutputT, typename ScanOpT, typename InitT, typename OffsetT,
          typename AccumT, cub::ForceInclusive kInclusive, typename PolicyHubT,
          typename KernelSourceT, typename LauncherFactoryT>
struct DispatchArguments<cub::DispatchScan<InputT, OutputT, ScanOpT, InitT, OffsetT, AccumT,
                                           kInclusive, PolicyHubT, KernelSourceT,
                                           LauncherFactoryT>> {
  using Offset = OffsetT;
  using Accum = AccumT;
  using PolicyHub = PolicyHubT;
  using KernelSource = KernelSourceT;
};

using Arguments = DispatchArguments<Dispatch>;
using TileState = Arguments::KernelSource::ScanTileStateT;

// What the CPU layer assumes of this call, as CUB sees it.
static_assert(std::is_same_v<Arguments::Offset, storage::Offset<NumItems>>,
              "the count converts to the layer's offset type");
static_assert(std::is_same_v<Arguments::Accum, int>, "the scan accumulates in int");
static_assert(!cub::detail::basic_binary_op_t<ScanOp>::value,
              "CUB does not count the driver's operator as primitive");
static_assert(std::is_same_v<TileState, cub::ScanTileState<int, true>>,
              "the tile state packs value and status into one word");
static_assert(TileState::description_bytes_per_tile == storage::kDescriptorBytesPerTile &&
                  TileState::payload_bytes_per_tile == storage::kPayloadBytesPerTile,
              "the layer's tile state sizes");
static_assert(cub::detail::warp_threads == storage::kPaddingTileStates,
              "the layer's padding tile states");

// The architectures this binary is built for, as CUB's dispatch on the host
// sees them (e.g. 750 for 7.5).
constexpr int kBuiltArchitectures[] = {__CUDA_ARCH_LIST__};

// Called by the policy chain with the policy it picks for an architecture, as
// DispatchScan is; keeps the tile that DispatchScan would compute from it.
struct ActiveTile {
  int block_threads = 0;
  int items_per_thread = 0;

  template <typename ActivePolicyT>
  cudaError_t Invoke() {
    const auto policy = cub::detail::scan::MakeScanPolicyWrapper(ActivePolicyT{});
    block_threads = policy.Scan().BlockThreads();
    items_per_thread = policy.Scan().ItemsPerThread();
    return cudaSuccess;
  }

  int items() const { return block_threads * items_per_thread; }
};

ActiveTile active_tile(int architecture) {
  ActiveTile tile;
  const cudaError_t status = Arguments::PolicyHub::MaxPolicy::Invoke(architecture, tile);
  EXPECT_EQ(status, cudaSuccess) << "no policy for architecture " << architecture;
  return tile;
}

// DispatchScan's size query for num_items on a device of `architecture`,
// step by step as its Invoke takes them.
size_t cub_scan_bytes(int architecture, NumItems num_items) {
  const Arguments::Offset offset = static_cast<Arguments::Offset>(num_items);
  const int tile_items = active_tile(architecture).items();
  const int num_tiles = static_cast<int>(::cuda::ceil_div(offset, tile_items));
  Arguments::KernelSource kernel_source;
  auto tile_state = kernel_source.TileState();
  size_t allocation_sizes[1];
  EXPECT_EQ(tile_state.AllocationSize(num_tiles, allocation_sizes[0]), cudaSuccess);
  void* allocations[1] = {};
  size_t temp_storage_bytes = 0;
  EXPECT_EQ(cub::detail::AliasTemporaries(nullptr, temp_storage_bytes, allocations,
                                          allocation_sizes),
            cudaSuccess);
  return temp_storage_bytes;
}

// The CPU layer's figure for the same call: its conversion of the count, then
// its storage rule.
size_t layer_scan_bytes(NumItems num_items) {
  return storage::inclusive_scan_bytes(static_cast<storage::Offset<NumItems>>(num_items));
}

constexpr int kTile = 1920;  // CUB's tile for this call on every architecture from 7.5
// Tiles whose 8-byte states fill 256 bytes: the figure steps up past each
// multiple of them (32 of them with the 32 padding states fill 512 bytes).
constexpr int kTilesPerStep = 32;
constexpr int kStepItems = kTilesPerStep * kTile;

// Counts where CUB's figure can change, in ascending order, and the extremes
// of the driver's int count.
const NumItems kItemCounts[] = {
    0,                                // no tile: the padding states alone
    1,                                // one tile
    kTile - 1, kTile,                 // one tile, then full
    kTile + 1,                        // two tiles
    2 * kTile, 2 * kTile + 1,         // two tiles full, three
    kStepItems, kStepItems + 1,       // the first step: 1023 to 1279 bytes
    100000,                           // inside the second step
    2 * kStepItems, 2 * kStepItems + 1,
    10000000,
    INT_MAX / kStepItems * kStepItems, INT_MAX / kStepItems * kStepItems + 1,  // the last step
    INT_MAX / kTile * kTile, INT_MAX / kTile * kTile + 1,  // the last tile boundary
    INT_MAX,
    -1,                               // a negative count, converted as CUB converts it
};

TEST(DeviceScanStorage, EveryBuiltArchitectureUsesTheLayersTile) {
  for (const int architecture : kBuiltArchitectures) {
    const ActiveTile tile = active_tile(architecture);
    EXPECT_EQ(tile.block_threads, storage::kBlockThreads) << "architecture " << architecture;
    EXPECT_EQ(tile.items_per_thread, storage::kItemsPerThread) << "architecture " << architecture;
  }
}

TEST(DeviceScanStorage, LayerAsksForWhatCubAsksFor) {
  std::cout << std::setw(12) << "num_items";
  for (const int architecture : kBuiltArchitectures) {
    std::cout << std::setw(12) << ("CUB sm" + std::to_string(architecture / 10));
  }
  std::cout << std::setw(12) << "CPU layer" << "  (bytes)\n";

  for (const NumItems num_items : kItemCounts) {
    const size_t layer_bytes = layer_scan_bytes(num_items);
    std::cout << std::setw(12) << num_items;
    std::vector<size_t> cub_bytes;
    for (const int architecture : kBuiltArchitectures) {
      cub_bytes.push_back(cub_scan_bytes(architecture, num_items));
      std::cout << std::setw(12) << cub_bytes.back();
    }
    std::cout << std::setw(12) << layer_bytes << "\n";
    for (size_t a = 0; a < cub_bytes.size(); ++a) {
      EXPECT_EQ(cub_bytes[a], cub_bytes[0])
          << "architectures " << kBuiltArchitectures[0] << " and " << kBuiltArchitectures[a]
          << " disagree at " << num_items << " items";
      EXPECT_EQ(layer_bytes, cub_bytes[a])
          << "architecture " << kBuiltArchitectures[a] << ", " << num_items
          << " items: CUB asks for " << cub_bytes[a] << " bytes, the CPU layer for "
          << layer_bytes;
    }
  }
}

}  // namespace
