// The README's sizing rule for KnnNode2Node's ids result ("Sizing the ids
// result"): num_nodes / 256 + 512 four-byte elements always hold the scratch of
// the prefix sum over the node counts, whatever the toolkit and the GPU. The
// CPU layer's tests check it for the layer's figure, the cuda backend's for
// CUB's.
#pragma once

#include <cstdint>

namespace kessor_test {

constexpr int64_t readme_scan_scratch_bytes(int64_t num_nodes) {
  constexpr int64_t kNodesPerElement = 256;
  constexpr int64_t kBaseElements = 512;
  constexpr int64_t kElementBytes = 4;
  return (num_nodes / kNodesPerElement + kBaseElements) * kElementBytes;
}

}  // namespace kessor_test
