// Definition of the leaf-to-leaf kernel family KnnLeaf2LeafKernel<K, dim, T>,
// included by the files that instantiate it.
//
// One block serves one query leaf. Its points are taken in batches of
// blockDim.x, one per thread; a thread beyond the leaf's end (a surplus
// thread) computes with the leaf's last point so that it votes like that
// point, passes every barrier, and writes nothing. For each batch the block
// walks the leaf's row of the interaction list from its first entry: each warp
// loads 32 entries at a time and broadcasts them by shuffles, a block-wide OR
// vote decides whether any thread can still use the next entry (the walk ends
// at the first entry that none can), and the entry's source leaf is staged in
// shared memory in chunks of blockDim.x points, which every thread then scans
// in slot order. Each thread keeps its K best candidates, ascending by squared
// distance, in registers.
//
// Order of candidates. A thread meets its candidates in walk order: row order,
// then ascending global source index within a leaf. Among equal squared
// distances the candidate met first takes the lower slot.
//
// Passes and ties at their boundary. With k > 32 the launchers run one pass
// per 32 neighbours and hand each pass the per-point records of the previous
// one (rmin_scratch; null for a single pass). A pass skips every candidate
// below the previous pass's last squared distance rmin2, every NaN, and the
// first tie_count candidates at exactly rmin2 in walk order, as already
// reported. So that the passes together report k distinct source points, the
// k first in the order (squared distance, walk position), a pass that runs
// with records also:
//  - keeps, among candidates equal to its K-th pair, the one met first: a
//    later equal candidate is discarded rather than replacing it, so that the
//    pairs a pass holds are always a prefix, in that order, of what is left;
//  - ranks an unfilled slot (+infinity, -1) after every candidate, including
//    one whose squared distance overflowed to +infinity;
//  - writes as tie_count the number of slots written so far, by this pass and
//    the earlier ones, that hold the new rmin2 (unfilled slots included):
//    those of its own, plus the count it read when the new rmin2 equals the
//    one it started from, as when a run of equal distances spans three or
//    more passes. The skips of the next pass then remove exactly the
//    candidates reported at rmin2.
// Unless two source points share the squared distance at which a pass ends,
// or a squared distance is +infinity, these rules give the same slots and
// records as keeping in slot K - 1 the equal candidate met last and carrying
// only the ties left unskipped. A single pass (k <= 32, no records) keeps that
// rule: a candidate equal to the pair in slot K - 1 replaces it, and a NaN
// squared distance lands in slot K - 1. The rules assume that a row lists
// each source leaf at most once.
#pragma once

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/device.h"
#include "common/math.h"
#include "common/periodic.h"
#include "common/records.h"
#include "leaf2leaf/knn_leaf2leaf.h"

namespace kessor {
namespace leaf2leaf {

// The vote's inflation of the K-th squared distance, 1 + 2^-20 (exact in
// float and double), absorbing the rounding of the float keys.
constexpr float kVoteSlack = 1.0000009536743164f;
constexpr unsigned kFullWarpMask = 0xffffffffu;
constexpr int kWarpLanes = 32;

// A staged point's global index is stored as a signed integer as wide as T,
// so that a slot is dim + 1 values of T and stays aligned for T.
template <typename T>
using StagedIndex = std::conditional_t<sizeof(T) == 4, int32_t, int64_t>;

template <int dim, typename T>
constexpr size_t kStagedSlotBytes = (dim + 1) * sizeof(T);

// Squared distance from the query point to a source point: coordinate
// differences source minus query in T, each wrapped when the box is on, summed
// with one rounding per step. Float starts from axis 0 and adds axes 1, 2, ...
// by fused multiply-adds; double starts from axis 1, adds axis 0, then axes
// 2, 3, ...
template <int dim, typename T>
KESSOR_DEVICE T squared_distance(const T* source, const T (&query)[dim], bool wrap,
                                 float boxsize) {
  T diff[dim];
KESSOR_UNROLL
  for (int c = 0; c < dim; ++c) {
    diff[c] = source[c] - query[c];
    if (wrap) diff[c] = periodic_wrap<T>(diff[c], boxsize);
  }
  T sum;
  if constexpr (std::is_same_v<T, float>) {
    sum = diff[0] * diff[0];
KESSOR_UNROLL
    for (int c = 1; c < dim; ++c) sum = fused_multiply_add(diff[c], diff[c], sum);
  } else {
    sum = diff[1] * diff[1];
    sum = fused_multiply_add(diff[0], diff[0], sum);
KESSOR_UNROLL
    for (int c = 2; c < dim; ++c) sum = fused_multiply_add(diff[c], diff[c], sum);
  }
  return sum;
}

// Offers a candidate to the ascending best list. The list is walked from slot
// K - 1 down by compile-time indices only, so that it stays in registers.
// keep_first selects the rules of a pass with records (see the top of this
// file): ahead-of-slot also holds for an unfilled slot, and the candidate must
// be strictly ahead of the last pair to enter. Otherwise a candidate not
// above the last pair enters, landing after every pair it equals.
template <int K, typename T>
KESSOR_DEVICE void offer_candidate(T (&best_dist)[K], int (&best_index)[K], T dist,
                                   int index, bool keep_first) {
  const bool enters = keep_first ? (dist < best_dist[K - 1] || best_index[K - 1] < 0)
                                 : !(dist > best_dist[K - 1]);
  if (!enters) return;
  // Whether the candidate goes in front of the pair in slot j: true for j
  // from the landing slot on, because the list is sorted.
  bool ahead_of_slot = true;
KESSOR_UNROLL
  for (int j = K - 1; j > 0; --j) {
    const bool ahead_of_previous =
        dist < best_dist[j - 1] || (keep_first && best_index[j - 1] < 0);
    if (ahead_of_previous) {
      best_dist[j] = best_dist[j - 1];
      best_index[j] = best_index[j - 1];
    } else if (ahead_of_slot) {
      best_dist[j] = dist;
      best_index[j] = index;
    }
    ahead_of_slot = ahead_of_previous;
  }
  if (ahead_of_slot) {
    best_dist[0] = dist;
    best_index[0] = index;
  }
}

// Whether a pass with records skips the candidate as below the previous
// pass's end or already reported at it; counts down the ties to skip.
template <typename T>
KESSOR_DEVICE bool reported_earlier(T dist, T rmin2, int& ties_to_skip) {
  if (dist > rmin2) return false;
  if (!(dist == rmin2)) return true;  // below rmin2, or NaN
  if (ties_to_skip <= 0) return false;
  --ties_to_skip;
  return true;
}

}  // namespace leaf2leaf
}  // namespace kessor

template <int K, int dim, typename T>
__global__ void KnnLeaf2LeafKernel(
    // Row b: entries offsets[b] .. offsets[b+1]-1 of query leaf b, each a
    // source leaf (ids) and a float key (keys), keys ascending and each at
    // most the squared distance between any point of the query leaf and any
    // point of the source leaf. Read.
    kessor::ConstInteractionList ilist_in,
    // (source leaves + 1): leaf s owns src_pos[offsets[s] .. offsets[s+1]-1]. Read.
    const int* src_leaf_offsets,
    // (source points, dim): a point's position is its global source index. Read.
    const kessor::Vec<dim, T>* src_pos,
    // (query leaves + 1): leaf b owns qry_pos[offsets[b] .. offsets[b+1]-1],
    // no point shared between leaves. Read.
    const int* qry_leaf_offsets,
    // (query points, dim). Read.
    const kessor::Vec<dim, T>* qry_pos,
    // (query points, k): distances ascending; this pass writes columns
    // pass_offset .. pass_offset + min(K, k - pass_offset) - 1.
    T* dist_out,
    // (query points, k): global source indices, -1 in an unfilled slot;
    // written like dist_out.
    int* idx_out,
    // (query points) records of the previous pass, read at a batch's start
    // and rewritten at its end; null for a single pass.
    kessor::RminInfo<T>* rmin_scratch,
    // First neighbour this pass writes: 0, 32, 64, ... below k.
    int pass_offset,
    // Neighbours per query point: the row length of dist_out and idx_out.
    int k,
    // Side of the periodic box; only a positive value turns the wrap on.
    float boxsize) {
  using namespace kessor::leaf2leaf;
  KESSOR_DYNAMIC_SHARED(shared_mem);

  const int leaf = static_cast<int>(blockIdx.x);
  const int thread = static_cast<int>(threadIdx.x);
  const int block_size = static_cast<int>(blockDim.x);
  const int lane = thread % kWarpLanes;

  const int qry_begin = qry_leaf_offsets[leaf];
  const int qry_end = qry_leaf_offsets[leaf + 1];
  if (qry_begin >= qry_end) return;

  const int row_begin = ilist_in.offsets[leaf];
  const int row_end = ilist_in.offsets[leaf + 1];
  const bool wrap = kessor::wrap_enabled(boxsize);
  const bool with_records = rmin_scratch != nullptr;
  const int written = k - pass_offset < K ? k - pass_offset : K;
  const T vote_slack = static_cast<T>(kVoteSlack);

  for (int64_t base = qry_begin; base < qry_end; base += block_size) {
    const bool valid = base + thread < qry_end;
    const int q = valid ? static_cast<int>(base + thread) : qry_end - 1;

    T query[dim];
KESSOR_UNROLL
    for (int c = 0; c < dim; ++c) query[c] = qry_pos[q].x[c];
    // A surplus thread needs the record of the leaf's last point only to vote
    // like it; with an empty row there is no vote, and no barrier before that
    // point's thread rewrites the record, so it does not read it.
    kessor::RminInfo<T> record{0, 0};
    if (with_records && (valid || row_begin < row_end)) record = rmin_scratch[q];
    const T rmin2 = record.rmin2;
    int ties_to_skip = record.tie_count;

    T best_dist[K];
    int best_index[K];
KESSOR_UNROLL
    for (int j = 0; j < K; ++j) {
      best_dist[j] = static_cast<T>(INFINITY);
      best_index[j] = -1;
    }

    // Entries of the 32-entry group that this lane loaded.
    int group_leaf = 0;
    float group_key = 0.0f;
    for (int entry = row_begin; entry < row_end; ++entry) {
      const int group_lane = (entry - row_begin) % kWarpLanes;
      if (group_lane == 0) {
        const int64_t mine = static_cast<int64_t>(entry) + lane;
        if (mine < row_end) {
          group_leaf = ilist_in.ids[mine];
          group_key = ilist_in.keys[mine];
        }
      }
      const int src_leaf = __shfl_sync(kFullWarpMask, group_leaf, group_lane);
      const float key = __shfl_sync(kFullWarpMask, group_key, group_lane);
      const bool usable = best_dist[K - 1] * vote_slack >= static_cast<T>(key);
      if (!__syncthreads_or(usable)) break;

      const int src_begin = src_leaf_offsets[src_leaf];
      const int src_end = src_leaf_offsets[src_leaf + 1];
      for (int64_t chunk_begin = src_begin; chunk_begin < src_end;
           chunk_begin += block_size) {
        const int chunk = src_end - chunk_begin < block_size
                              ? static_cast<int>(src_end - chunk_begin)
                              : block_size;
        if (thread < chunk) {
          const int index = static_cast<int>(chunk_begin + thread);
          T* slot = reinterpret_cast<T*>(shared_mem + thread * kStagedSlotBytes<dim, T>);
KESSOR_UNROLL
          for (int c = 0; c < dim; ++c) slot[c] = src_pos[index].x[c];
          *reinterpret_cast<StagedIndex<T>*>(slot + dim) = index;
        }
        __syncthreads();
        for (int s = 0; s < chunk; ++s) {
          const T* slot = reinterpret_cast<const T*>(shared_mem + s * kStagedSlotBytes<dim, T>);
          const T dist = squared_distance<dim, T>(slot, query, wrap, boxsize);
          if (with_records && reported_earlier(dist, rmin2, ties_to_skip)) continue;
          const int index = static_cast<int>(*reinterpret_cast<const StagedIndex<T>*>(slot + dim));
          offer_candidate<K, T>(best_dist, best_index, dist, index, with_records);
        }
        __syncthreads();
      }
    }

    if (valid) {
      const int64_t row = static_cast<int64_t>(q) * k + pass_offset;
KESSOR_UNROLL
      for (int j = 0; j < K; ++j) {
        if (j < written) {
          dist_out[row + j] = kessor::rounded_sqrt(best_dist[j]);
          idx_out[row + j] = best_index[j];
        }
      }
      if (with_records) {
        // The last written pair, picked by a running select so that the list
        // is not indexed by a run-time value.
        T last = best_dist[0];
KESSOR_UNROLL
        for (int j = 1; j < K; ++j) last = j < written ? best_dist[j] : last;
        int ties = 0;
KESSOR_UNROLL
        for (int j = 0; j < K; ++j) {
          if (j < written && best_dist[j] == last) ++ties;
        }
        // Ties at the same distance reported by earlier passes stay reported.
        const int earlier = last == rmin2 ? record.tie_count : 0;
        const int tie_count = earlier > INT_MAX - ties ? INT_MAX : earlier + ties;
        rmin_scratch[q] = kessor::RminInfo<T>{last, tie_count};
      }
    }
    __syncthreads();
  }
}

