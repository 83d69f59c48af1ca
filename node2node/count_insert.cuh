// Definition of the counting and writing kernel family
// KnnNode2NodeCountInsert<mode, dim, T>, included by the files that
// instantiate it.
//
// The partners of node q are the nodes of the groups on its group's row whose
// box comes within rmax2[q] of q's box (mindist2 <= rmax2[q]). Mode 0 counts
// them; mode 1 writes them, from the position that the prefix sum of the
// counts gives node q. Both modes run the same walk with the same vote bound
// (rmax2[q] as stored, fixed for the batch) and the same acceptance test, and
// neither the counter nor the capacity takes part in the vote, so mode 1
// accepts exactly the partners that mode 0 counted, in the same order: the
// row's entries in row order, the nodes of each listed group in ascending
// index. No atomics: every position is known before anything is written.
#pragma once

#include <cstdint>

#include "common/device.h"
#include "common/records.h"
#include "node2node/geometry.h"
#include "node2node/group_walk.cuh"
#include "node2node/knn_node2node.h"

namespace kessor {
namespace node2node {

// The key of an accepted partner: the squared minimum box distance, or, for
// boxes that touch or overlap (mindist2 of 0), their squared maximum distance
// scaled down, so that the nearest of the touching partners still sort first.
template <bool wrap, int dim, typename T>
KESSOR_DEVICE float partner_key(float min_distance2, const T* center, const T* half,
                                const T* other_center, const T* other_half, float boxsize) {
  if (min_distance2 != 0.0f) return min_distance2;
  return maxdist2<wrap, dim, T>(center, half, other_center, other_half, boxsize) *
         kTouchKeyScale;
}

template <int mode, bool wrap, int dim, typename T>
struct CountInsertFamily {
  static_assert(mode == 0 || mode == 1, "mode 0 counts, mode 1 writes");
  static constexpr bool kStagesCounts = false;

  const float* rmax2;
  int* ilist_counts;
  InteractionList ilist_out;
  int capacity;
  float boxsize;

  float bound;     // rmax2 of the thread's node, as stored
  bool valid;      // whether the thread's node belongs to the batch
  int accepted;    // partners counted (mode 0) or written (mode 1)
  int first;       // mode 1: the node's first position in ilist_out
  bool full;       // mode 1: the next position lies at or beyond capacity

  KESSOR_DEVICE int staged_count(int) const { return 0; }

  KESSOR_DEVICE void start_batch(int qc, bool node_valid, const T*, const T*) {
    bound = rmax2[qc];
    valid = node_valid;
    accepted = 0;
    if constexpr (mode == 1) {
      first = ilist_out.offsets[qc];
      full = false;
    }
  }

  KESSOR_DEVICE float vote_bound() const { return bound; }

  KESSOR_DEVICE void visit(const T* center, const T* half, int o, const T* other_center,
                           const T* other_half, int) {
    if (!valid) return;
    if constexpr (mode == 1) {
      // Once the position has reached capacity it stays there: the counter no
      // longer grows, so nothing later in this launch is written for the node.
      if (full) return;
    }
    const float min_distance2 =
        mindist2<wrap, dim, T>(center, half, other_center, other_half, boxsize);
    // A NaN bound accepts nothing.
    if (!(min_distance2 <= bound)) return;
    if constexpr (mode == 0) {
      // A count stops at INT32_MAX rather than wrapping, like the offsets
      // summed from it, so that an overflow stays visible in the results.
      if (accepted < kSaturatedCount) ++accepted;
    } else {
      // The position is formed in 64 bits: offsets saturate at INT32_MAX, and
      // nothing outside [0, capacity) is written whatever they hold.
      const int64_t position = int64_t{first} + accepted;
      if (position < 0 || position >= capacity) {
        full = true;
        return;
      }
      ilist_out.keys[position] =
          partner_key<wrap, dim, T>(min_distance2, center, half, other_center, other_half,
                                    boxsize);
      ilist_out.ids[position] = o;
      ++accepted;
    }
  }

  KESSOR_DEVICE void end_group() {}

  KESSOR_DEVICE void end_batch(int q, bool node_valid) {
    if constexpr (mode == 0) {
      if (node_valid) ilist_counts[q] = accepted;
    }
  }
};

// The block's walk with the wrap fixed, chosen once per block by the kernel.
template <int mode, bool wrap, int dim, typename T>
KESSOR_DEVICE void count_insert(const ConstInteractionList& ilist_in, const int* group_offsets,
                                const Node<dim, T>* nodes, const float* rmax2,
                                int* ilist_counts, const InteractionList& ilist_out,
                                int capacity, float boxsize) {
  CountInsertFamily<mode, wrap, dim, T> family;
  family.rmax2 = rmax2;
  family.ilist_counts = ilist_counts;
  family.ilist_out = ilist_out;
  family.capacity = capacity;
  family.boxsize = boxsize;
  group_walk<dim, T>(ilist_in, group_offsets, nodes, family);
}

}  // namespace node2node
}  // namespace kessor

// Block b serves group b: mode 0 writes the partner count of each of its
// nodes, mode 1 the partners themselves. Grid: one block per group. Block: a
// multiple of 32 threads, the same for both modes of one call. Dynamic shared
// memory: blockDim.x * 2 * dim * sizeof(T) bytes. The launch bound is the
// largest such block that fits 48 KiB.
template <int mode, int dim, typename T>
__global__ void __launch_bounds__(kessor::node2node::max_walk_block<dim, T>(false), 1)
KnnNode2NodeCountInsert(
    kessor::ConstInteractionList ilist_in,  // group-level list, rows ascending by key; read
    const int* group_offsets,               // num_groups + 1: node range of each group; read
    const kessor::Node<dim, T>* nodes,      // num_nodes: node boxes; read
    const float* rmax2,                     // num_nodes: acceptance bound per node; read
    int* ilist_counts,                      // mode 0: num_nodes, partners per node of every
                                            //   non-empty group, at most INT32_MAX; written.
                                            //   Mode 1: null
    kessor::InteractionList ilist_out,      // mode 1: offsets (num_nodes + 1, exclusive sums
                                            //   of the counts, saturating at INT32_MAX) read;
                                            //   ids and keys (capacity) written from
                                            //   offsets[q] on. Mode 0: unused
    int capacity,                           // mode 1: entries ids and keys hold; nothing
                                            //   outside [0, capacity) is written. Mode 0:
                                            //   unused
    float boxsize) {                        // periodic box side; wrap only when > 0
  using kessor::node2node::count_insert;
  if (kessor::wrap_enabled(boxsize)) {
    count_insert<mode, true>(ilist_in, group_offsets, nodes, rmax2, ilist_counts, ilist_out,
                             capacity, boxsize);
  } else {
    count_insert<mode, false>(ilist_in, group_offsets, nodes, rmax2, ilist_counts, ilist_out,
                              capacity, boxsize);
  }
}
