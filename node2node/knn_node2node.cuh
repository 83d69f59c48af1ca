// Definition of the node-to-node driver KnnNode2Node<dim, T> and of its
// untyped forwarder, included by the files that instantiate them.
//
// The driver turns the group-level interaction list into a radius bound per
// node and a per-node interaction list sorted by key, entirely by work that it
// enqueues on the caller's stream:
//   1. zero ilist_out.offsets (num_nodes + 1 elements);
//   2. KnnNode2NodeFindRmax<K> writes rmax2 (K = 8, 16 or 32 buckets from k);
//   3. KnnNode2NodeCountInsert<0> writes node q's partner count to
//      ilist_out.offsets[q + 1];
//   4. returns at once, leaving it pending, if a CUDA error is pending on the
//      calling thread;
//   5. asks the prefix sum for its scratch size;
//   6. returns the scan-allocation message if ilist_out.ids, at 4 bytes per
//      element, cannot hold that scratch;
//   7. the in-place inclusive prefix sum over ilist_out.offsets[1..num_nodes],
//      with ilist_out.ids as scratch, turns the counts into offsets, its
//      additions saturating at INT32_MAX;
//   8. KnnNode2NodeCountInsert<1> writes ids and keys (overwriting the
//      scratch, which the prefix sum has finished with by stream order);
//   9. segmented_bitonic_sort_kv sorts every node's entries by key.
// It never waits for the stream and allocates no device memory.
//
// Choices beyond the minimum that the call needs:
//  - blocksize_fill is checked before anything is enqueued: both kernel
//    families broadcast list entries inside full warps, so a size that is not
//    a multiple of 32 is refused with a message. Other sizes go to the
//    runtime as the launches are configured (the low 32 bits as the block,
//    the shared bytes from the whole value), which refuses 0, more than 1024
//    threads and too much shared memory with an error left pending.
//  - A failing size query reports no scratch size, and a failing prefix sum
//    leaves counts where offsets belong; both end the call with a message
//    (the prefix sum clears the CUDA error state itself, so nothing would be
//    left pending to tell), and nothing further is enqueued.
//  - More entries than capacity: the writing pass writes no entry outside
//    [0, capacity), and the sort is told the capacity as the limit of the
//    entry arrays, so that it neither reads nor writes there either; a node
//    whose list straddles the limit has its entries below it sorted, nodes
//    wholly beyond it are left alone. ilist_out.offsets keeps the true counts
//    as far as int32 holds them: counts and offsets saturate at INT32_MAX
//    instead of wrapping, so the offsets stay non-decreasing and
//    ilist_out.offsets[num_nodes] is the total, or INT32_MAX for a total of
//    INT32_MAX or more. The list is complete exactly when that last offset is
//    at most capacity and below INT32_MAX (a total of exactly INT32_MAX into
//    a capacity of INT32_MAX reads as incomplete). No extra device memory and
//    no wait is needed for this.
//  - capacity is handed to the kernels saturated at 2^31 - 1 rather than cut
//    to its low 32 bits, so that a larger one still writes every entry that
//    fits an int32 position.
#pragma once

#include <climits>
#include <cstdint>
#include <string>

#include "common/device.h"
#include "common/launch.h"
#include "common/records.h"
#include "node2node/count_insert.cuh"
#include "node2node/find_rmax.cuh"
#include "node2node/group_walk.cuh"
#include "node2node/knn_node2node.h"
#include "sort/segmented_bitonic_sort.h"

#if defined(__CUDACC__)
#include <cub/device/device_scan.cuh>
#else
#include "cpu_device_scan.h"
#endif

namespace kessor {
namespace node2node {

constexpr uint64_t kIdBytes = sizeof(int);

inline std::string scan_allocation_message(uint64_t needed, uint64_t have) {
  return "Scan allocation too small!  Needed: " + std::to_string(needed) + " bytes." +
         "Have:" + std::to_string(have) + " bytes. ";
}

inline int saturated_int32(uint64_t value) {
  return value > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

template <int dim, typename T>
using FindRmaxInstance = void (*)(ConstInteractionList, const int*, const Node<dim, T>*,
                                  const int*, float*, int, float);

// The radius bound with as many buckets as k needs.
template <int dim, typename T>
FindRmaxInstance<dim, T> find_rmax_for(int k) {
  if (k <= 16) return KnnNode2NodeFindRmax<8, dim, T>;
  if (k <= 32) return KnnNode2NodeFindRmax<16, dim, T>;
  return KnnNode2NodeFindRmax<32, dim, T>;
}

}  // namespace node2node
}  // namespace kessor

template <int dim, typename T>
std::string KnnNode2Node(
    CUstream_st* stream,                 // the caller's stream; all work goes there
    const int* ilist_in_offsets,         // num_groups + 1: rows of the group-level list
    const int* ilist_in_ids,             // ilist_in_offsets[num_groups]: listed group
    const float* ilist_in_keys,          // as ilist_in_ids: keys, ascending per row
    const int* group_offsets,            // num_groups + 1: node range of each group
    const kessor::Node<dim, T>* nodes,   // num_nodes: node boxes
    const int* node_counts,              // num_nodes: points per node (radius bound only)
    float* rmax2,                        // num_nodes: written by the radius bound, read by
                                         //   both passes; nodes in no group not written
    int* ilist_out_offsets,              // num_nodes + 1: zeroed, counts, then offsets
    int* ilist_out_ids,                  // capacity: prefix-sum scratch, then partner ids
    float* ilist_out_keys,               // capacity: partner keys, ascending per node
    int k,                               // neighbours per point; selects K
    uint64_t blocksize_fill,             // threads per block of both kernel families:
                                         //   a multiple of 32 (the runtime refuses 0
                                         //   and more than 1024)
    uint64_t blocksize_sort,             // threads per block of the sort
    float boxsize,                       // periodic box side; wrap only when > 0
    int num_groups,                      // blocks of both kernel families
    int num_nodes,                       // items of the prefix sum, segments of the sort
    uint64_t capacity) {                 // elements of ilist_out_ids and ilist_out_keys
  using namespace kessor::node2node;

  if (blocksize_fill % kessor::kWarpLanes != 0) {
    return "KnnNode2Node: blocksize_fill is " + std::to_string(blocksize_fill) +
           "; it must be a multiple of 32";
  }

  const kessor::ConstInteractionList ilist_in{ilist_in_offsets, ilist_in_ids, ilist_in_keys};
  const kessor::InteractionList ilist_out{ilist_out_offsets, ilist_out_ids, ilist_out_keys};
  const int kernel_capacity = saturated_int32(capacity);
  const dim3 fill_grid(static_cast<unsigned>(num_groups));
  const dim3 fill_block(static_cast<unsigned>(blocksize_fill));
  const size_t rmax_shared = walk_shared_bytes<dim, T>(blocksize_fill, true);
  const size_t count_insert_shared = walk_shared_bytes<dim, T>(blocksize_fill, false);
  int* const counts = ilist_out_offsets + 1;

  // 1. Element 0 stays 0; a node in no group's range keeps its 0 as count.
  cudaMemsetAsync(ilist_out_offsets, 0,
                  static_cast<size_t>(static_cast<int64_t>(num_nodes) + 1) * sizeof(int),
                  stream);

  // 2. The radius bound.
  kessor::launch_kernel(find_rmax_for<dim, T>(k), fill_grid, fill_block, rmax_shared, stream,
                        ilist_in, group_offsets, nodes, node_counts, rmax2, k, boxsize);

  // 3. Counting pass: node q's count lands in ilist_out_offsets[q + 1].
  kessor::launch_kernel(KnnNode2NodeCountInsert<0, dim, T>, fill_grid, fill_block,
                        count_insert_shared, stream, ilist_in, group_offsets, nodes,
                        static_cast<const float*>(rmax2), counts, ilist_out, kernel_capacity,
                        boxsize);

  // 4. A refused launch (or earlier work of this thread) left an error: the
  //    caller reports it. The prefix sum would clear it, so stop here.
  if (cudaPeekAtLastError() != cudaSuccess) return {};

  // 5. Size query: computes on the host and enqueues nothing.
  size_t scratch_bytes = 0;
  cudaError_t status = cub::DeviceScan::InclusiveScan(nullptr, scratch_bytes, counts, counts,
                                                      SaturatingAdd{}, num_nodes, stream);
  if (status != cudaSuccess) {
    return std::string("KnnNode2Node: the prefix sum's size query failed: ") +
           cudaGetErrorString(status);
  }

  // 6. The scratch lives in ilist_out_ids.
  const uint64_t have_bytes = capacity * kIdBytes;
  if (have_bytes < static_cast<uint64_t>(scratch_bytes)) {
    return scan_allocation_message(static_cast<uint64_t>(scratch_bytes), have_bytes);
  }

  // 7. Counts to offsets, in place, saturating at INT32_MAX.
  status = cub::DeviceScan::InclusiveScan(static_cast<void*>(ilist_out_ids), scratch_bytes,
                                          counts, counts, SaturatingAdd{}, num_nodes, stream);
  if (status != cudaSuccess) {
    return std::string("KnnNode2Node: the prefix sum failed: ") + cudaGetErrorString(status);
  }

  // 8. Writing pass: the same walk, grid, block and arguments as the counting
  //    pass, so it writes exactly the counted entries.
  kessor::launch_kernel(KnnNode2NodeCountInsert<1, dim, T>, fill_grid, fill_block,
                        count_insert_shared, stream, ilist_in, group_offsets, nodes,
                        static_cast<const float*>(rmax2), static_cast<int*>(nullptr),
                        ilist_out, kernel_capacity, boxsize);

  // 9. Per-node sort, never past capacity.
  kessor::launch_kernel(segmented_bitonic_sort_kv, dim3(static_cast<unsigned>(num_nodes)),
                        dim3(static_cast<unsigned>(blocksize_sort)),
                        static_cast<size_t>(kSortSharedPairs) * kessor::kSortBytesPerPair,
                        stream, ilist_out_keys, ilist_out_ids,
                        static_cast<const int*>(ilist_out_offsets), num_nodes,
                        kSortSharedPairs, kernel_capacity);
  return {};
}

template <int dim, typename T>
std::string KnnNode2NodeUntyped(CUstream_st* stream, const void* ilist_in_offsets,
                                const void* ilist_in_ids, const void* ilist_in_keys,
                                const void* group_offsets, const void* nodes,
                                const void* node_counts, void* rmax2, void* ilist_out_offsets,
                                void* ilist_out_ids, void* ilist_out_keys, int k,
                                uint64_t blocksize_fill, uint64_t blocksize_sort,
                                float boxsize, int num_groups, int num_nodes,
                                uint64_t capacity) {
  return KnnNode2Node<dim, T>(
      stream, static_cast<const int*>(ilist_in_offsets), static_cast<const int*>(ilist_in_ids),
      static_cast<const float*>(ilist_in_keys), static_cast<const int*>(group_offsets),
      static_cast<const kessor::Node<dim, T>*>(nodes), static_cast<const int*>(node_counts),
      static_cast<float*>(rmax2), static_cast<int*>(ilist_out_offsets),
      static_cast<int*>(ilist_out_ids), static_cast<float*>(ilist_out_keys), k,
      blocksize_fill, blocksize_sort, boxsize, num_groups, num_nodes, capacity);
}

// Every instance of (dim, T): the three radius-bound widths, both modes of the
// counting/writing kernel, the driver and its forwarder. Applied by the
// instantiation files, which #undef it afterwards.
#define KESSOR_INSTANTIATE_NODE2NODE(dim, T)                                               \
  template __global__ void KnnNode2NodeFindRmax<8, dim, T>(                                \
      kessor::ConstInteractionList, const int*, const kessor::Node<dim, T>*, const int*,   \
      float*, int, float);                                                                 \
  template __global__ void KnnNode2NodeFindRmax<16, dim, T>(                               \
      kessor::ConstInteractionList, const int*, const kessor::Node<dim, T>*, const int*,   \
      float*, int, float);                                                                 \
  template __global__ void KnnNode2NodeFindRmax<32, dim, T>(                               \
      kessor::ConstInteractionList, const int*, const kessor::Node<dim, T>*, const int*,   \
      float*, int, float);                                                                 \
  template __global__ void KnnNode2NodeCountInsert<0, dim, T>(                             \
      kessor::ConstInteractionList, const int*, const kessor::Node<dim, T>*, const float*, \
      int*, kessor::InteractionList, int, float);                                          \
  template __global__ void KnnNode2NodeCountInsert<1, dim, T>(                             \
      kessor::ConstInteractionList, const int*, const kessor::Node<dim, T>*, const float*, \
      int*, kessor::InteractionList, int, float);                                          \
  template std::string KnnNode2Node<dim, T>(                                               \
      CUstream_st*, const int*, const int*, const float*, const int*,                      \
      const kessor::Node<dim, T>*, const int*, float*, int*, int*, float*, int, uint64_t,  \
      uint64_t, float, int, int, uint64_t);                                                \
  template std::string KnnNode2NodeUntyped<dim, T>(                                        \
      CUstream_st*, const void*, const void*, const void*, const void*, const void*,       \
      const void*, void*, void*, void*, void*, int, uint64_t, uint64_t, float, int, int,   \
      uint64_t)
