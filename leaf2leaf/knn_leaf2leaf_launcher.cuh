// Definition of the launchers KnnLeaf2Leaf<dim, T>, included by the files that
// instantiate them together with the kernel family.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "common/device.h"
#include "common/launch.h"
#include "common/records.h"
#include "leaf2leaf/knn_leaf2leaf.h"
#include "leaf2leaf/knn_leaf2leaf_kernel.cuh"

namespace kessor {
namespace leaf2leaf {

// Threads per block: one warp per query leaf.
constexpr unsigned kThreadsPerBlock = 32;

template <int dim, typename T>
using KernelInstance = void (*)(ConstInteractionList, const int*, const Vec<dim, T>*,
                                const int*, const Vec<dim, T>*, T*, int*, RminInfo<T>*,
                                int, int, float);

// The list widths of the kernel family, narrowest first; the widest is a
// whole pass.
constexpr int kListWidths[] = {8, 16, 32};
static_assert(kListWidths[std::size(kListWidths) - 1] == kPassWidth,
              "the widest list holds a whole pass");

// The narrowest list that covers the `remaining` neighbours of a pass.
template <int dim, typename T>
KernelInstance<dim, T> kernel_for(int64_t remaining) {
  if (remaining <= kListWidths[0]) return KnnLeaf2LeafKernel<kListWidths[0], dim, T>;
  if (remaining <= kListWidths[1]) return KnnLeaf2LeafKernel<kListWidths[1], dim, T>;
  return KnnLeaf2LeafKernel<kListWidths[2], dim, T>;
}

}  // namespace leaf2leaf
}  // namespace kessor

template <int dim, typename T>
std::string KnnLeaf2Leaf(
    CUstream_st* stream,            // all work is enqueued here
    const void* ilist_offsets,      // int32 (num_qry_leaves + 1)
    const void* ilist_ids,          // int32 (list entries): source leaf of each
    const void* ilist_keys,         // float (list entries): ascending per row
    const void* src_leaf_offsets,   // int32 (source leaves + 1)
    const void* src_pos,            // T (source points, dim)
    const void* qry_leaf_offsets,   // int32 (num_qry_leaves + 1)
    const void* qry_pos,            // T (num_qry_points, dim)
    void* dist_out,                 // T (num_qry_points, k)
    void* idx_out,                  // int32 (num_qry_points, k)
    void* rmin_scratch,             // RminInfo<T> (num_qry_points), only when k > 32
    int k,                          // neighbours per query point
    float boxsize,                  // periodic box side; > 0 turns the wrap on
    unsigned long num_qry_leaves,   // the grid; at most 2^31 - 1
    unsigned long num_qry_points) { // records to zero
  using namespace kessor::leaf2leaf;
  using kessor::RminInfo;

  // The records carry each pass's end to the next pass; one pass needs none.
  RminInfo<T>* records = nullptr;
  if (k > kPassWidth) {
    cudaMemsetAsync(rmin_scratch, 0, num_qry_points * sizeof(RminInfo<T>), stream);
    records = static_cast<RminInfo<T>*>(rmin_scratch);
  } else if (k <= 0) {
    return {};
  }

  const kessor::ConstInteractionList ilist_in{static_cast<const int*>(ilist_offsets),
                                              static_cast<const int*>(ilist_ids),
                                              static_cast<const float*>(ilist_keys)};
  const size_t shared_bytes = kThreadsPerBlock * (dim + 1) * sizeof(T);
  // The pass counter is 64 bits wide so that it cannot overflow past k for
  // any int k; every offset that reaches a kernel lies below k.
  for (int64_t pass_offset = 0; pass_offset < k; pass_offset += kPassWidth) {
    kessor::launch_kernel(
        kernel_for<dim, T>(k - pass_offset), dim3(static_cast<unsigned>(num_qry_leaves)),
        dim3(kThreadsPerBlock), shared_bytes, stream, ilist_in,
        static_cast<const int*>(src_leaf_offsets),
        static_cast<const kessor::Vec<dim, T>*>(src_pos),
        static_cast<const int*>(qry_leaf_offsets),
        static_cast<const kessor::Vec<dim, T>*>(qry_pos), static_cast<T*>(dist_out),
        static_cast<int*>(idx_out), records, static_cast<int>(pass_offset), k, boxsize);
  }
  return {};
}

// Explicitly instantiates the launcher and its three kernel widths for one
// (dim, T); applied to the fixed set by the instantiating files, which then
// #undef it.
#define KESSOR_INSTANTIATE_LEAF2LEAF(dim, T)                                         \
  template __global__ void KnnLeaf2LeafKernel<8, dim, T>(                          \
      kessor::ConstInteractionList, const int*, const kessor::Vec<dim, T>*,        \
      const int*, const kessor::Vec<dim, T>*, T*, int*, kessor::RminInfo<T>*, int, \
      int, float);                                                                 \
  template __global__ void KnnLeaf2LeafKernel<16, dim, T>(                         \
      kessor::ConstInteractionList, const int*, const kessor::Vec<dim, T>*,        \
      const int*, const kessor::Vec<dim, T>*, T*, int*, kessor::RminInfo<T>*, int, \
      int, float);                                                                 \
  template __global__ void KnnLeaf2LeafKernel<32, dim, T>(                         \
      kessor::ConstInteractionList, const int*, const kessor::Vec<dim, T>*,        \
      const int*, const kessor::Vec<dim, T>*, T*, int*, kessor::RminInfo<T>*, int, \
      int, float);                                                                 \
  template std::string KnnLeaf2Leaf<dim, T>(                                       \
      CUstream_st*, const void*, const void*, const void*, const void*,            \
      const void*, const void*, const void*, void*, void*, void*, int, float,      \
      unsigned long, unsigned long)
