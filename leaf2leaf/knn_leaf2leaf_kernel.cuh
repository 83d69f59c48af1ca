// Definition of the leaf-to-leaf kernel family KnnLeaf2LeafKernel<K, dim, T>,
// included by the files that instantiate it.
//
// One block serves one query leaf. Its points are taken in batches of
// blockDim.x, one per thread; a thread beyond the leaf's end (a surplus
// thread) computes with the leaf's last point so that it votes like that
// point, passes every barrier, and writes nothing. For each batch the block
// walks the leaf's row of the interaction list from its first entry through
// each warp's window of 32 entries (common/list_walk.h), a block-wide OR
// vote decides whether any thread can still use the next entry (the walk ends
// at the first entry that none can), and the entry's source leaf is staged in
// shared memory in chunks of blockDim.x points, which every thread then scans
// in slot order. Each thread keeps its K best candidates, ascending by squared
// distance, in registers.
//
// Whether records are in use and whether the wrap is on are fixed for a whole
// launch. The walk of a row is therefore a template over both, chosen once
// per block, so that the scan of a chunk, where every thread meets every
// staged point, tests neither.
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
#include "common/list_walk.h"
#include "common/math.h"
#include "common/periodic.h"
#include "common/records.h"
#include "leaf2leaf/knn_leaf2leaf.h"

namespace kessor {
namespace leaf2leaf {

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
template <bool wrap, int dim, typename T>
KESSOR_DEVICE T squared_distance(const T* source, const T (&query)[dim], float boxsize) {
  T diff[dim];
KESSOR_UNROLL
  for (int c = 0; c < dim; ++c) {
    diff[c] = source[c] - query[c];
    if constexpr (wrap) diff[c] = periodic_wrap<T>(diff[c], boxsize);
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

// A thread's K best candidates of one batch, ascending by squared distance;
// every loop runs over compile-time slots only, so that the list stays in
// registers.
template <int K, typename T>
struct BestList {
  T dist[K];
  int index[K];

  KESSOR_DEVICE void reset() {
KESSOR_UNROLL
    for (int j = 0; j < K; ++j) {
      dist[j] = static_cast<T>(INFINITY);
      index[j] = -1;
    }
  }

  // Whether a candidate at squared distance d enters the list. keep_first
  // selects the rules of a pass with records (see the top of this file): the
  // candidate must be strictly ahead of the last pair, and an unfilled slot
  // ranks after every candidate. Otherwise a candidate not above the last
  // pair enters (a NaN too).
  template <bool keep_first>
  KESSOR_DEVICE bool enters(T d) const {
    if constexpr (keep_first) return d < dist[K - 1] || index[K - 1] < 0;
    return !(d > dist[K - 1]);
  }

  // Inserts a candidate that enters: it lands in front of the first pair it
  // is ahead of, after every pair it equals (with keep_first, in front of the
  // first unfilled slot too), and the pair in slot K - 1 is dropped. Each
  // slot's test is computed once and shared by the slot and its successor.
  template <bool keep_first>
  KESSOR_DEVICE void insert(T d, int i) {
    // ahead[j]: whether the candidate goes in front of the pair in slot j;
    // true from the landing slot on, because the list is sorted, and true in
    // slot K - 1 for a candidate that enters.
    bool ahead[K];
KESSOR_UNROLL
    for (int j = 0; j < K - 1; ++j) {
      ahead[j] = d < dist[j] || (keep_first && index[j] < 0);
    }
    ahead[K - 1] = true;
KESSOR_UNROLL
    for (int j = K - 1; j > 0; --j) {
      dist[j] = ahead[j - 1] ? dist[j - 1] : (ahead[j] ? d : dist[j]);
      index[j] = ahead[j - 1] ? index[j - 1] : (ahead[j] ? i : index[j]);
    }
    dist[0] = ahead[0] ? d : dist[0];
    index[0] = ahead[0] ? i : index[0];
  }
};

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

// Where a pass with records starts: the previous pass's last squared distance
// and the ties at it still to skip. Unused without records.
template <typename T>
struct PassStart {
  T rmin2;
  int ties_to_skip;
};

// What a thread compares its candidates with, for the whole batch.
template <int dim, typename T>
struct Query {
  T position[dim];
  float boxsize;
};

// Staging: thread t below chunk_size copies point chunk_begin + t, its
// coordinates and its index, into slot t of the shared memory.
template <int dim, typename T>
KESSOR_DEVICE void stage_chunk(unsigned char* shared, const Vec<dim, T>* src_pos,
                               int64_t chunk_begin, int chunk_size) {
  const int thread = static_cast<int>(threadIdx.x);
  if (thread >= chunk_size) return;
  const int index = static_cast<int>(chunk_begin + thread);
  T* slot = reinterpret_cast<T*>(shared + thread * kStagedSlotBytes<dim, T>);
KESSOR_UNROLL
  for (int c = 0; c < dim; ++c) slot[c] = src_pos[index].x[c];
  *reinterpret_cast<StagedIndex<T>*>(slot + dim) = index;
}

// The scan: the thread meets the staged points in slot order, skips what
// earlier passes reported (with records) and offers the rest to its list.
template <bool with_records, bool wrap, int K, int dim, typename T>
KESSOR_DEVICE void scan_chunk(const unsigned char* shared, int chunk_size,
                              const Query<dim, T>& query, PassStart<T>& start,
                              BestList<K, T>& best) {
  // A count of the slots left, carried by the loop, rather than an end
  // pointer that the compiler may recompute from the chunk's bounds on every
  // iteration. The chunk is never empty.
  const T* slot = reinterpret_cast<const T*>(shared);
  for (int left = chunk_size; left != 0; --left, slot += dim + 1) {
    const T dist = squared_distance<wrap, dim, T>(slot, query.position, query.boxsize);
    if constexpr (with_records) {
      if (reported_earlier(dist, start.rmin2, start.ties_to_skip)) continue;
    }
    if (best.template enters<with_records>(dist)) {
      const int index = static_cast<int>(*reinterpret_cast<const StagedIndex<T>*>(slot + dim));
      best.template insert<with_records>(dist, index);
    }
  }
}

// The walk of one batch over the query leaf's row: entry by entry while the
// block's vote finds a thread that can still use the entry, each entry's
// source leaf staged and scanned chunk by chunk.
template <bool with_records, bool wrap, int K, int dim, typename T>
KESSOR_DEVICE void walk_row(const ConstInteractionList& ilist_in, int row_begin, int row_end,
                            const int* src_leaf_offsets, const Vec<dim, T>* src_pos,
                            unsigned char* shared, const Query<dim, T>& query,
                            PassStart<T>& start, BestList<K, T>& best) {
  const int block_size = static_cast<int>(blockDim.x);
  const T vote_slack = static_cast<T>(kVoteSlack);
  ListWindow window(ilist_in, row_begin, row_end);
  for (int e = row_begin; e < row_end; ++e) {
    const ListEntry entry = window.entry(e);
    // The ordered comparison is false when either side is NaN.
    const bool usable = best.dist[K - 1] * vote_slack >= static_cast<T>(entry.key);
    if (!__syncthreads_or(usable)) break;

    const int src_begin = src_leaf_offsets[entry.id];
    const int src_end = src_leaf_offsets[entry.id + 1];
    for (int64_t chunk_begin = src_begin; chunk_begin < src_end; chunk_begin += block_size) {
      const int chunk_size = src_end - chunk_begin < block_size
                                 ? static_cast<int>(src_end - chunk_begin)
                                 : block_size;
      stage_chunk<dim, T>(shared, src_pos, chunk_begin, chunk_size);
      __syncthreads();
      scan_chunk<with_records, wrap, K, dim, T>(shared, chunk_size, query, start, best);
      __syncthreads();
    }
  }
}

// The pass's results of query point q: its written slots' distances and
// indices and, with records, where the next pass starts.
template <int K, typename T>
KESSOR_DEVICE void write_pass(const BestList<K, T>& best, int q, int k, int pass_offset,
                              T* dist_out, int* idx_out, RminInfo<T>* rmin_scratch,
                              const RminInfo<T>& record) {
  const int written = k - pass_offset < K ? k - pass_offset : K;
  const int64_t row = static_cast<int64_t>(q) * k + pass_offset;
KESSOR_UNROLL
  for (int j = 0; j < K; ++j) {
    if (j < written) {
      dist_out[row + j] = rounded_sqrt(best.dist[j]);
      idx_out[row + j] = best.index[j];
    }
  }
  if (rmin_scratch == nullptr) return;
  // The last written pair, picked by a running select so that the list is
  // not indexed by a run-time value.
  T last = best.dist[0];
KESSOR_UNROLL
  for (int j = 1; j < K; ++j) last = j < written ? best.dist[j] : last;
  int ties = 0;
KESSOR_UNROLL
  for (int j = 0; j < K; ++j) {
    if (j < written && best.dist[j] == last) ++ties;
  }
  // Ties at the same distance reported by earlier passes stay reported.
  const int earlier = last == record.rmin2 ? record.tie_count : 0;
  const int tie_count = earlier > INT_MAX - ties ? INT_MAX : earlier + ties;
  rmin_scratch[q] = RminInfo<T>{last, tie_count};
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

  const int qry_begin = qry_leaf_offsets[leaf];
  const int qry_end = qry_leaf_offsets[leaf + 1];
  if (qry_begin >= qry_end) return;

  const int row_begin = ilist_in.offsets[leaf];
  const int row_end = ilist_in.offsets[leaf + 1];
  const bool with_records = rmin_scratch != nullptr;
  const bool wrap = kessor::wrap_enabled(boxsize);

  for (int64_t base = qry_begin; base < qry_end; base += block_size) {
    const bool valid = base + thread < qry_end;
    const int q = valid ? static_cast<int>(base + thread) : qry_end - 1;

    Query<dim, T> query;
KESSOR_UNROLL
    for (int c = 0; c < dim; ++c) query.position[c] = qry_pos[q].x[c];
    query.boxsize = boxsize;
    // A surplus thread needs the record of the leaf's last point only to vote
    // like it; with an empty row there is no vote, and no barrier before that
    // point's thread rewrites the record, so it does not read it.
    kessor::RminInfo<T> record{0, 0};
    if (with_records && (valid || row_begin < row_end)) record = rmin_scratch[q];
    PassStart<T> start{record.rmin2, record.tie_count};
    BestList<K, T> best;
    best.reset();

    if (with_records) {
      if (wrap) {
        walk_row<true, true>(ilist_in, row_begin, row_end, src_leaf_offsets, src_pos,
                             shared_mem, query, start, best);
      } else {
        walk_row<true, false>(ilist_in, row_begin, row_end, src_leaf_offsets, src_pos,
                              shared_mem, query, start, best);
      }
    } else if (wrap) {
      walk_row<false, true>(ilist_in, row_begin, row_end, src_leaf_offsets, src_pos,
                            shared_mem, query, start, best);
    } else {
      walk_row<false, false>(ilist_in, row_begin, row_end, src_leaf_offsets, src_pos,
                             shared_mem, query, start, best);
    }

    if (valid) {
      write_pass(best, q, k, pass_offset, dist_out, idx_out, rmin_scratch, record);
    }
    __syncthreads();
  }
}
