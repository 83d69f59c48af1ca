// The group walk: the block-level routine that both node-to-node kernel
// families run. One block serves one group of nodes; each thread serves one
// node of the group and compares it with every node of the groups listed on
// the group's row of the group-level interaction list.
//
// The walk holds the traversal; the kernel family supplies four steps through
// a policy object, the family, whose interface is listed above group_walk:
// start of batch, visit, end of group and end of batch. Everything the family
// computes lives in that object, in registers of the thread.
//
// Shape of the walk of block b (B = blockDim.x, a multiple of 32):
//  - the group's nodes are served in batches of B, thread t taking node
//    base + t; a thread past the group's end (a surplus thread) works on the
//    group's last node exactly like the thread that owns it, votes and passes
//    every barrier, but its family writes nothing;
//  - in every batch the row is walked from its first entry through each
//    warp's window of 32 entries (common/list_walk.h), so the whole block
//    sees the same entry without shared memory;
//  - before an entry is used, a block-wide OR vote asks whether any thread's
//    vote bound reaches the entry's key; the batch's walk ends at the first
//    entry for which none does (a NaN key ends it too);
//  - the listed group's nodes are staged in dynamic shared memory in chunks of
//    B, thread t staging node cs + t with its half-extents, computed once per
//    chunk for the whole block; between two barriers every thread visits the
//    staged nodes in ascending index.
//
// Dynamic shared memory `smem`, one slot per thread in each region
// (S = sizeof(T)):
//   centres       at t * dim * S                  dim values of T
//   half-extents  at B * dim * S + t * dim * S    dim values of T
//   point counts  at 2 * B * dim * S + 4 * t      int32, only for families
//                                                 that stage counts
// so a block needs B * (2 * dim * S + 4) bytes with counts and
// B * 2 * dim * S bytes without.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/device.h"
#include "common/list_walk.h"
#include "common/records.h"
#include "node2node/geometry.h"

namespace kessor {
namespace node2node {

// Dynamic shared memory of one block of the walk.
template <int dim, typename T>
constexpr size_t walk_shared_bytes(uint64_t block_size, bool stages_counts) {
  return static_cast<size_t>(block_size *
                             (2 * dim * sizeof(T) + (stages_counts ? sizeof(int32_t) : 0)));
}

// The largest block of a multiple of 32 threads, at most 1024, whose dynamic
// shared memory at `bytes_per_thread` fits the default 48 KiB limit. The
// kernels declare it as their launch bound, so that the compiler keeps their
// registers within what a block of that size may use and every block size the
// shared memory allows can also be launched.
constexpr unsigned kSharedMemoryLimit = 48 * 1024;
constexpr unsigned kMaxThreadsPerBlock = 1024;
constexpr unsigned max_walk_block(unsigned bytes_per_thread) {
  const unsigned fitting = kSharedMemoryLimit / bytes_per_thread / kWarpLanes * kWarpLanes;
  return fitting < kMaxThreadsPerBlock ? fitting : kMaxThreadsPerBlock;
}

template <int dim, typename T>
constexpr unsigned max_walk_block(bool stages_counts) {
  return max_walk_block(
      static_cast<unsigned>(2 * dim * sizeof(T) + (stages_counts ? sizeof(int32_t) : 0)));
}

// What a kernel family provides to the walk (every thread calls every step,
// in the same order, whether its node is valid or not):
//
//   static constexpr bool kStagesCounts;
//       whether each staged node carries its point count;
//   int staged_count(int o) const;
//       the count staged for node o (only read when kStagesCounts);
//   void start_batch(int qc, bool valid, const T* center, const T* half);
//       sets up the state for node qc (the thread's node, clamped to the
//       group's last) with its centre and half-extents;
//   float vote_bound() const;
//       the bound compared with each entry's key in the vote;
//   void visit(const T* center, const T* half, int o, const T* other_center,
//              const T* other_half, int other_count);
//       one staged node o, with the thread's own centre and half-extents;
//   void end_group();
//       after the last node of a listed group (also of an empty one);
//   void end_batch(int q, bool valid);
//       writes the result of node q when valid.
//
// ilist_in: the group-level list; row b holds the groups that group b meets,
//   keys ascending.
// group_offsets: num_groups + 1; group g owns nodes group_offsets[g] to
//   group_offsets[g+1] - 1.
// nodes: the node records.
template <int dim, typename T, typename Family>
KESSOR_DEVICE void group_walk(const ConstInteractionList& ilist_in, const int* group_offsets,
                              const Node<dim, T>* nodes, Family& family) {
  const int block = static_cast<int>(blockIdx.x);
  const unsigned thread = threadIdx.x;
  const unsigned block_size = blockDim.x;

  const int own_start = group_offsets[block];
  const int own_end = group_offsets[block + 1];
  if (own_start >= own_end) return;
  const unsigned own_last = static_cast<unsigned>(own_end - 1);

  const int row_start = ilist_in.offsets[block];
  const int row_end = ilist_in.offsets[block + 1];

  KESSOR_DYNAMIC_SHARED(smem);
  T* const staged_centers = reinterpret_cast<T*>(smem);
  T* const staged_halves = staged_centers + static_cast<size_t>(block_size) * dim;
  int32_t* const staged_counts =
      reinterpret_cast<int32_t*>(staged_halves + static_cast<size_t>(block_size) * dim);
  T* const my_center_slot = staged_centers + static_cast<size_t>(thread) * dim;
  T* const my_half_slot = staged_halves + static_cast<size_t>(thread) * dim;

  // Loop counters are 64-bit so that the last step past a range near the top
  // of the int32 range cannot overflow.
  for (int64_t base = own_start; base < own_end; base += block_size) {
    const unsigned q = static_cast<unsigned>(base) + thread;
    const unsigned qc = q < own_last ? q : own_last;
    const bool valid = q < static_cast<unsigned>(own_end);

    const Node<dim, T>& own_node = nodes[qc];
    T center[dim];
    T half[dim];
KESSOR_UNROLL
    for (int j = 0; j < dim; ++j) center[j] = own_node.center[j];
    half_extents<dim, T>(own_node.log2_volume, half);
    family.start_batch(static_cast<int>(qc), valid, center, half);

    ListWindow window(ilist_in, row_start, row_end);
    for (int e = row_start; e < row_end; ++e) {
      const ListEntry entry = window.entry(e);
      // The ordered comparison is false when either side is NaN.
      if (!__syncthreads_or(family.vote_bound() >= entry.key)) break;

      const int group_start = group_offsets[entry.id];
      const int group_end = group_offsets[entry.id + 1];
      for (int64_t chunk = group_start; chunk < group_end; chunk += block_size) {
        const int64_t staged = chunk + thread;
        if (staged < group_end) {
          const Node<dim, T>& node = nodes[staged];
KESSOR_UNROLL
          for (int j = 0; j < dim; ++j) my_center_slot[j] = node.center[j];
          half_extents<dim, T>(node.log2_volume, my_half_slot);
          if constexpr (Family::kStagesCounts) {
            staged_counts[thread] = family.staged_count(static_cast<int>(staged));
          }
        }
        __syncthreads();
        const int64_t left = group_end - chunk;
        const unsigned chunk_size = left < block_size ? static_cast<unsigned>(left) : block_size;
        for (unsigned i = 0; i < chunk_size; ++i) {
          const int other_count = Family::kStagesCounts ? staged_counts[i] : 0;
          family.visit(center, half, static_cast<int>(chunk + i),
                       staged_centers + static_cast<size_t>(i) * dim,
                       staged_halves + static_cast<size_t>(i) * dim, other_count);
        }
        __syncthreads();
      }
      family.end_group();
    }
    family.end_batch(static_cast<int>(q), valid);
  }
}

}  // namespace node2node
}  // namespace kessor
