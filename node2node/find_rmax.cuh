// Definition of the radius-bound kernel family KnnNode2NodeFindRmax<K, dim, T>,
// included by the files that instantiate it.
//
// For every node q the kernel finds a squared radius within which every point
// of q surely has k points of the partner nodes it met on its walk. It knows
// only boxes and point counts: a partner o enters a small sorted histogram of
// K buckets at maxdist2(q, o), which bounds the squared distance from any
// point of q's box to any point of o's box, with o's point count. The radius
// is the bucket distance at which the running count first reaches k, widened
// by one part in 2^20; +infinity while the buckets never reach k.
#pragma once

#include <cstdint>

#include "common/device.h"
#include "common/list_walk.h"
#include "common/records.h"
#include "node2node/geometry.h"
#include "node2node/group_walk.cuh"
#include "node2node/knn_node2node.h"

namespace kessor {
namespace node2node {

// The histogram of one node: K buckets (dist2, points) ordered by dist2, vacant
// ones (+infinity, 0) at the end, and their total point count. Every loop runs
// over compile-time bucket positions only, so the buckets stay in registers.
template <int K>
struct RmaxBuckets {
  static_assert(K >= 2, "the insert shifts through positions 0 to K - 2");

  float dist2[K];
  int points[K];
  int total_points;

  KESSOR_DEVICE void reset() {
KESSOR_UNROLL
    for (int j = 0; j < K; ++j) {
      dist2[j] = kInfinity;
      points[j] = 0;
    }
    total_points = 0;
  }

  // A partner at squared maximum distance d holding c points.
  //  - Skip when d lies beyond the last bucket.
  //  - Insert as a bucket of its own when that loses nothing (the last bucket
  //    holds no points) or the buckets keep k points without the last one,
  //    unless d equals the last bucket's distance: the new bucket goes after
  //    every bucket of equal distance and the last bucket is discarded.
  //  - Otherwise merge c into the first bucket at distance d or beyond.
  KESSOR_DEVICE void add(float d, int c, int k) {
    const float last_dist2 = dist2[K - 1];
    const int last_points = points[K - 1];
    if (d > last_dist2) return;
    const int total_if_inserted = total_points + c - last_points;
    if ((last_points < 1 || total_if_inserted >= k) && d != last_dist2) {
      // From the top down: position j takes the bucket below it while that
      // bucket lies strictly beyond d; the first bucket at or below d stops
      // the shift, and (d, c) lands just above it.
      bool shifting = true;
KESSOR_UNROLL
      for (int j = K - 1; j >= 1; --j) {
        const bool below_shifts = shifting && dist2[j - 1] > d;
        const float moved_dist2 = below_shifts ? dist2[j - 1] : d;
        const int moved_points = below_shifts ? points[j - 1] : c;
        if (shifting) {
          dist2[j] = moved_dist2;
          points[j] = moved_points;
        }
        shifting = below_shifts;
      }
      if (shifting) {
        dist2[0] = d;
        points[0] = c;
      }
      total_points = total_if_inserted;
    } else {
      bool merged = false;
KESSOR_UNROLL
      for (int j = 0; j < K; ++j) {
        const bool here = !merged && dist2[j] >= d;
        if (here) points[j] += c;
        merged = merged || here;
      }
      total_points += c;
    }
  }

  // The distance of the first bucket at which the running sum of points
  // reaches k; +infinity when it never does.
  KESSOR_DEVICE float threshold(int k) const {
    float found = kInfinity;
    bool reached = false;
    int running = 0;
KESSOR_UNROLL
    for (int j = 0; j < K; ++j) {
      running += points[j];
      const bool here = !reached && running >= k;
      if (here) found = dist2[j];
      reached = reached || here;
    }
    return found;
  }
};

// The walk's steps for the radius bound. The vote bound starts at +infinity,
// so the first entry of a row always passes (unless its key is NaN), and is
// refreshed from the buckets after every listed group; it never grows within
// a batch.
template <int K, bool wrap, int dim, typename T>
struct FindRmaxFamily {
  static constexpr bool kStagesCounts = true;

  const int* node_counts;
  float* rmax2;
  int k;
  float boxsize;
  RmaxBuckets<K> buckets;
  float bound;

  KESSOR_DEVICE int staged_count(int o) const { return node_counts[o]; }

  KESSOR_DEVICE void start_batch(int, bool, const T*, const T*) {
    buckets.reset();
    bound = kInfinity;
  }

  KESSOR_DEVICE float vote_bound() const { return bound; }

  KESSOR_DEVICE void visit(const T* center, const T* half, int, const T* other_center,
                           const T* other_half, int other_count) {
    buckets.add(maxdist2<wrap, dim, T>(center, half, other_center, other_half, boxsize),
                other_count, k);
  }

  KESSOR_DEVICE void end_group() { bound = buckets.threshold(k) * kVoteSlack; }

  KESSOR_DEVICE void end_batch(int q, bool valid) {
    if (valid) rmax2[q] = bound;
  }
};

// The block's walk with the wrap fixed, chosen once per block by the kernel.
template <int K, bool wrap, int dim, typename T>
KESSOR_DEVICE void find_rmax(const ConstInteractionList& ilist_in, const int* group_offsets,
                             const Node<dim, T>* nodes, const int* node_counts, float* rmax2,
                             int k, float boxsize) {
  FindRmaxFamily<K, wrap, dim, T> family;
  family.node_counts = node_counts;
  family.rmax2 = rmax2;
  family.k = k;
  family.boxsize = boxsize;
  group_walk<dim, T>(ilist_in, group_offsets, nodes, family);
}

}  // namespace node2node
}  // namespace kessor

// Block b serves group b: for every node q of the group it writes rmax2[q],
// the bound at which q's buckets first hold k points, widened by 1 + 2^-20
// (+infinity while they never do). Grid: one block per group. Block: a
// multiple of 32 threads. Dynamic shared memory: blockDim.x *
// (2 * dim * sizeof(T) + 4) bytes. The launch bound is the largest such block
// that fits 48 KiB, so every block size the shared memory allows can launch.
template <int K, int dim, typename T>
__global__ void __launch_bounds__(kessor::node2node::max_walk_block<dim, T>(true), 1)
KnnNode2NodeFindRmax(
    kessor::ConstInteractionList ilist_in,  // group-level list, rows ascending by key; read
    const int* group_offsets,               // num_groups + 1: node range of each group; read
    const kessor::Node<dim, T>* nodes,      // num_nodes: node boxes; read
    const int* node_counts,                 // num_nodes: points per node, >= 0; read
    float* rmax2,                           // num_nodes: written for the nodes of every
                                            //   non-empty group, never read
    int k,                                  // neighbours per point, compared as signed
    float boxsize) {                        // periodic box side; wrap only when > 0
  using kessor::node2node::find_rmax;
  if (kessor::wrap_enabled(boxsize)) {
    find_rmax<K, true>(ilist_in, group_offsets, nodes, node_counts, rmax2, k, boxsize);
  } else {
    find_rmax<K, false>(ilist_in, group_offsets, nodes, node_counts, rmax2, k, boxsize);
  }
}
