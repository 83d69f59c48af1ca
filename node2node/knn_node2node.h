// The node-to-node refinement: the radius-bound and the counting/writing
// kernel families, the host driver that runs them with a prefix sum and the
// per-node sort, and the untyped forwarders that the XLA handler's dispatch
// table holds. Instances exist for dim 2 to 10 and T float or double; the
// radius bound also for K = 8, 16 and 32 buckets, the counting/writing kernel
// for mode 0 (count) and 1 (write).
#pragma once

#include <climits>
#include <cstdint>
#include <limits>
#include <string>

#include "common/device.h"
#include "common/records.h"

namespace kessor {
namespace node2node {

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Scale of the key of a partner whose box touches or overlaps the node's box:
// the float nearest to 1e-10, times their squared maximum distance.
constexpr float kTouchKeyScale = 1.0000000133514320e-10f;

// Key/value pairs that the per-node sort stages in shared memory.
constexpr int kSortSharedPairs = 512;

// Where partner counts and the offsets summed from them stop: a node-level
// list of more entries than an int32 counts ends with offsets of INT32_MAX
// instead of wrapping to negative or small positions.
constexpr int kSaturatedCount = INT32_MAX;

// The prefix sum's operator: addition that stops at kSaturatedCount. On
// non-negative operands it is min(a + b, kSaturatedCount), which is
// associative, so a device-wide scan with it gives every prefix sum capped at
// kSaturatedCount whatever order it combines partial sums in. Offsets summed
// with it are non-decreasing.
struct SaturatingAdd {
  __host__ __device__ int operator()(int a, int b) const {
    const int64_t sum = int64_t{a} + b;
    return sum > kSaturatedCount ? kSaturatedCount : static_cast<int>(sum);
  }
};

}  // namespace node2node
}  // namespace kessor

// Radius bound: rmax2[q] for every node q of every non-empty group. Parameters
// are documented at the definition (node2node/find_rmax.cuh).
template <int K, int dim, typename T>
KESSOR_EXPORT __global__ void KnnNode2NodeFindRmax(kessor::ConstInteractionList ilist_in,
                                                   const int* group_offsets,
                                                   const kessor::Node<dim, T>* nodes,
                                                   const int* node_counts, float* rmax2,
                                                   int k, float boxsize);

// Counting (mode 0) and writing (mode 1) of every node's partners. Parameters
// are documented at the definition (node2node/count_insert.cuh).
template <int mode, int dim, typename T>
KESSOR_EXPORT __global__ void KnnNode2NodeCountInsert(kessor::ConstInteractionList ilist_in,
                                                      const int* group_offsets,
                                                      const kessor::Node<dim, T>* nodes,
                                                      const float* rmax2, int* ilist_counts,
                                                      kessor::InteractionList ilist_out,
                                                      int capacity, float boxsize);

// One node-to-node call: enqueues on `stream` the zeroing of the output
// offsets, the radius bound, the counting pass, the prefix sum of the counts,
// the writing pass and the per-node sort. Returns an empty string when the work
// is enqueued or when a CUDA error is pending after the counting pass (the
// error is left pending for the caller); otherwise the whole message.
// Parameters are documented at the definition (node2node/knn_node2node.cuh).
template <int dim, typename T>
KESSOR_EXPORT std::string KnnNode2Node(
    CUstream_st* stream, const int* ilist_in_offsets, const int* ilist_in_ids,
    const float* ilist_in_keys, const int* group_offsets, const kessor::Node<dim, T>* nodes,
    const int* node_counts, float* rmax2, int* ilist_out_offsets, int* ilist_out_ids,
    float* ilist_out_keys, int k, uint64_t blocksize_fill, uint64_t blocksize_sort,
    float boxsize, int num_groups, int num_nodes, uint64_t capacity);

// The untyped signature of the drivers, as the XLA handler's dispatch table
// holds them: the stream; the data of the six inputs (group-list offsets,
// group-list ids, group-list keys, group node offsets, nodes, points per
// node); the data of the four results (rmax2, node-list offsets, node-list
// ids, node-list keys); k, blocksize_fill, blocksize_sort, boxsize,
// num_groups, num_nodes, capacity.
using KnnNode2NodeFn = std::string (*)(CUstream_st* stream, const void* ilist_in_offsets,
                                       const void* ilist_in_ids, const void* ilist_in_keys,
                                       const void* group_offsets, const void* nodes,
                                       const void* node_counts, void* rmax2,
                                       void* ilist_out_offsets, void* ilist_out_ids,
                                       void* ilist_out_keys, int k, uint64_t blocksize_fill,
                                       uint64_t blocksize_sort, float boxsize,
                                       int num_groups, int num_nodes, uint64_t capacity);

// KnnNode2Node<dim, T> under the untyped signature; forwards every value
// unchanged.
template <int dim, typename T>
std::string KnnNode2NodeUntyped(CUstream_st* stream, const void* ilist_in_offsets,
                                const void* ilist_in_ids, const void* ilist_in_keys,
                                const void* group_offsets, const void* nodes,
                                const void* node_counts, void* rmax2, void* ilist_out_offsets,
                                void* ilist_out_ids, void* ilist_out_keys, int k,
                                uint64_t blocksize_fill, uint64_t blocksize_sort,
                                float boxsize, int num_groups, int num_nodes,
                                uint64_t capacity);
