// The leaf-to-leaf k-nearest-neighbour search: the kernel family that runs one
// pass of at most 32 neighbours per query point, and the launchers that run
// the passes on the caller's stream. Instances exist for dim 2 to 10 and T
// float or double; the kernel also for the list widths K = 8, 16 and 32.
#pragma once

#include <string>

#include "common/device.h"
#include "common/records.h"

namespace kessor {
namespace leaf2leaf {

// Neighbours per pass: pass p covers neighbours kPassWidth * p to
// kPassWidth * (p + 1) - 1; with k above it, passes carry RminInfo records.
constexpr int kPassWidth = 32;

}  // namespace leaf2leaf
}  // namespace kessor

// The untyped signature of the launchers, as the XLA handler's dispatch table
// holds them: the stream; the data of the seven inputs (list offsets, list
// ids, list keys, source-leaf offsets, source points, query-leaf offsets,
// query points); the data of the three results (distances, indices, pass
// records); k; boxsize; the number of query leaves; the number of query
// points. Returns an empty string on success.
using KnnLeaf2LeafFn = std::string (*)(CUstream_st* stream, const void* ilist_offsets,
                                       const void* ilist_ids, const void* ilist_keys,
                                       const void* src_leaf_offsets, const void* src_pos,
                                       const void* qry_leaf_offsets, const void* qry_pos,
                                       void* dist_out, void* idx_out, void* rmin_scratch,
                                       int k, float boxsize, unsigned long num_qry_leaves,
                                       unsigned long num_qry_points);

// One pass of the search, covering the neighbours pass_offset to
// pass_offset + min(K, k - pass_offset) - 1 of every query point. Block b
// serves query leaf b; the block size must be a multiple of 32, and the
// dynamic shared memory must hold blockDim.x * (dim + 1) * sizeof(T) bytes.
// Parameters are documented at the definition (knn_leaf2leaf_kernel.cuh).
template <int K, int dim, typename T>
KESSOR_EXPORT __global__ void KnnLeaf2LeafKernel(
    kessor::ConstInteractionList ilist_in,
    const int* src_leaf_offsets,
    const kessor::Vec<dim, T>* src_pos,
    const int* qry_leaf_offsets,
    const kessor::Vec<dim, T>* qry_pos,
    T* dist_out,
    int* idx_out,
    kessor::RminInfo<T>* rmin_scratch,
    int pass_offset,
    int k,
    float boxsize);

// Enqueues on `stream` the k-nearest-neighbour search of every query point:
// when k > 32 the zeroing of the num_qry_points pass records, then one kernel
// pass per 32 neighbours (32 threads per block, one block per query leaf).
// k <= 0 enqueues nothing. Always returns an empty string; a refused launch
// leaves its error pending in the calling thread's CUDA error state.
// Parameters are documented at the definition (knn_leaf2leaf_launcher.cuh).
template <int dim, typename T>
std::string KnnLeaf2Leaf(CUstream_st* stream, const void* ilist_offsets,
                         const void* ilist_ids, const void* ilist_keys,
                         const void* src_leaf_offsets, const void* src_pos,
                         const void* qry_leaf_offsets, const void* qry_pos,
                         void* dist_out, void* idx_out, void* rmin_scratch, int k,
                         float boxsize, unsigned long num_qry_leaves,
                         unsigned long num_qry_points);
