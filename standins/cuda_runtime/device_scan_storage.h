// The temporary storage that CUB's device-wide inclusive scan asks for, as the
// plain arithmetic of its dispatch. It names no CUDA and no layer type, so that
// the CPU layer's stand-in and a test compiled by nvcc beside the real CUB
// include the same figures.
//
// For int values, an operator that CUB does not count as primitive and a count
// of at most 32 bits, CUB's DeviceScan
//   1. converts the count to its unsigned 32-bit offset;
//   2. takes its tile, block threads × items per thread, from the policy of the
//      device's architecture;
//   3. covers the items with ceil(items / tile) tiles, as an int;
//   4. asks its tile state for the bytes of a warp of padding tile states plus
//      one per tile: three allocations (descriptors, partials, inclusives) laid
//      out together;
//   5. lays that one allocation out once more as its own temporary storage.
// Each layout rounds every allocation up to 256 bytes and adds 255 bytes, so
// that the whole can be aligned to 256 bytes wherever the caller's storage
// starts. The result is above zero for zero items.
//
// That is the CUB of CCCL 3.0 (CUDA 13.0's), on every architecture kessor
// builds for. Other CUBs ask for no more, so that a capacity the layer accepts
// holds the scratch on a GPU too: CCCL 2.8's (CUDA 12.9's) asks for 256 bytes
// less, its tile state for 4-byte values being one allocation rather than a
// layout of its own; CCCL 3.5's (CUDA 13.5's) asks for as much, but on 10.0,
// 10.1 (sm_110) and 10.3, where it scans by another algorithm and asks for
// less. The cuda backend's test of this header
// (tests/cuda/device_scan_storage_test.cc) compares the figures with those of
// the CUB it is compiled with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kessor_cpu {
namespace scan_storage {

// The CCCL release, major and minor, whose CUB computes exactly these figures.
constexpr int kCubCcclMajor = 3;
constexpr int kCubCcclMinor = 0;

// The policy of every architecture kessor builds for (7.5 and newer) when the
// operator is not one of CUB's own plus, minimum and maximum: the tuned tiles
// of 8.0, 9.0 and 10.0 are for those operators only.
constexpr int kBlockThreads = 128;
constexpr int kItemsPerThread = 15;
constexpr int kTileItems = kBlockThreads * kItemsPerThread;

// Tile states ahead of the first tile, one per thread of a warp, so that the
// look-back of the first tiles reads states that are set.
constexpr int kPaddingTileStates = 32;
// A 4-byte value packs with its 4-byte status into one 8-byte descriptor; such
// a tile state keeps no separate partial or inclusive values.
constexpr int kDescriptorBytesPerTile = 8;
constexpr int kPayloadBytesPerTile = 0;

constexpr size_t kAlignBytes = 256;

// The unsigned offset type that CUB converts a count of type NumItems to.
template <typename NumItems>
using Offset = std::conditional_t<(sizeof(NumItems) <= 4), uint32_t, unsigned long long>;

// Bytes of one blob that holds the allocations, each at a 256-byte boundary,
// wherever the blob starts.
template <int kAllocations>
constexpr size_t aliased_bytes(const size_t (&allocation_bytes)[kAllocations]) {
  size_t bytes = 0;
  for (int i = 0; i < kAllocations; ++i) {
    bytes += (allocation_bytes[i] + kAlignBytes - 1) / kAlignBytes * kAlignBytes;
  }
  return bytes + kAlignBytes - 1;
}

// Tiles that cover num_items, rounded up in the offset type and then taken as
// an int.
constexpr int num_tiles(uint32_t num_items, int tile_items) {
  const uint32_t tile = static_cast<uint32_t>(tile_items);
  const uint32_t whole = num_items / tile;
  return static_cast<int>(whole + (whole * tile != num_items ? 1u : 0u));
}

// Bytes of the tile state of num_tiles tiles. The products are ints, as CUB
// computes them.
constexpr size_t tile_state_bytes(int num_tiles, int descriptor_bytes, int payload_bytes) {
  const int num_tile_states = kPaddingTileStates + num_tiles;
  const size_t allocations[] = {static_cast<size_t>(num_tile_states * descriptor_bytes),
                                static_cast<size_t>(num_tile_states * payload_bytes),
                                static_cast<size_t>(num_tile_states * payload_bytes)};
  return aliased_bytes(allocations);
}

// The scan's temporary storage for num_items, already converted to the offset.
constexpr size_t inclusive_scan_bytes(uint32_t num_items) {
  const size_t allocations[] = {tile_state_bytes(num_tiles(num_items, kTileItems),
                                                 kDescriptorBytesPerTile,
                                                 kPayloadBytesPerTile)};
  return aliased_bytes(allocations);
}

}  // namespace scan_storage
}  // namespace kessor_cpu
