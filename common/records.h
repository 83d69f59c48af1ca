// The records that kessor's device code shares: points, tree nodes,
// interaction lists and the state carried between leaf-to-leaf passes.
#pragma once

#include <cstdint>

#include "common/device.h"

namespace kessor {

// One point: dim coordinates of T, stored contiguously. Point arrays are
// (points, dim) arrays of T.
template <int dim, typename T>
struct Vec {
  T x[dim];
};

// One tree node: the centre of its box and the base-2 logarithm of the box's
// volume, from which the half-extents follow (node2node/geometry.h). The
// record is padded to the alignment of T.
template <int dim, typename T>
struct Node {
  T center[dim];
  int32_t log2_volume;
};

// A compressed sparse list: owner i's entries are offsets[i] .. offsets[i+1]-1;
// entry e names the partner ids[e] and carries the squared-distance key
// keys[e]. Entries of one owner are in ascending key order.
struct ConstInteractionList {
  const int* offsets;
  const int* ids;
  const float* keys;
};

struct InteractionList {
  int* offsets;
  int* ids;
  float* keys;
};

// Per query point, carried from one leaf-to-leaf pass to the next: the squared
// distance in the last slot the previous pass wrote, and how many candidates
// at exactly that distance the next pass skips as already reported.
template <typename T>
struct alignas(T) RminInfo {
  T rmin2;
  int32_t tie_count;
};

static_assert(sizeof(Node<3, float>) == 16 && sizeof(Node<3, double>) == 32);
static_assert(sizeof(Node<10, float>) == 44 && sizeof(Node<10, double>) == 88);
static_assert(sizeof(Vec<3, double>) == 24);
static_assert(sizeof(RminInfo<float>) == 8 && sizeof(RminInfo<double>) == 16);

}  // namespace kessor
