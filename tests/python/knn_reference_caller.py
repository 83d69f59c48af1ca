"""Exact k-nearest-neighbour search through kessor's two search handlers,
written the way a user's program drives them.

The program owns everything but the two device operations:

1. A binary space partition of the source points, together with the query
   points when they are a separate set (otherwise every source point is also
   a query point and the two share one reordered array). The root cell is a
   cube of side
   2^s (the smallest power of two not below the box side) centred in the box
   [0, box_side]^dim; a cell of log2_volume v is split across axis
   (dim - v mod dim) mod dim, which halves axis 0 first, then axis 1, and so
   on, exactly as a node record's log2_volume describes its box. A cell with
   more than leaf_size points (sources and queries) is split; one whose
   points all coincide, or that reaches the depth limit, stays a leaf
   whatever it holds. Empty cells are dropped unless keep_empty is set.
   Sources and queries are reordered leaf by leaf (depth first, low half
   first); a leaf may hold sources only or queries only.
2. The leaves are the nodes of the node-to-node call, and groups are
   consecutive ranges of them: the leaves below a maximal subtree of at most
   group_size points. Each node counts its source points.
3. The group-level list: for group g, an upper bound R_g on the distance
   from any of its points to its k-th neighbour (the nearest groups by their
   farthest-point distance until they hold k sources), and then every group
   that comes within R_g * radius_factor of g. Keys are lower bounds of the
   squared box distance between any node of one group and any node of the
   other, rounded down to float32; rows ascending.
4. KnnNode2Node gives a node-level list for every leaf; with fresh keys
   (lower bounds of the point distances between the two leaves, again
   rounded down) it becomes the leaf-level list of KnnLeaf2Leaf, which gives
   the k nearest sources of every query point.

Why the answer is complete: every query point of group g has its k nearest
sources within R_g, so in groups that g lists. KnnNode2Node's radius bound
of a leaf is a distance within which each of its points has k sources, so
its k nearest lie in leaves whose boxes come within it, and those are the
leaves of the listed groups that the node-level list keeps. With fewer than
k sources in all, every group is listed and the bound is infinite.

The handlers are reached only through `xla.call(capsule, args, rets, attrs)`
of the stand-in XLA runtime (or anything with the same call).
"""

from dataclasses import dataclass, field
import math
import re

import numpy as np

# Every key is shrunk by this relative amount (after each axis' gap has lost
# the tree's slack, see build_tree), so that no rounding, neither here nor in
# the kernels' arithmetic in T, can lift a lower bound above the distance the
# kernels compute.
RELATIVE_MARGIN = 2.0**-18
SCAN_MESSAGE = re.compile(r"Scan allocation too small!  Needed: (\d+) bytes\.Have:(\d+) bytes\. ")


def unit_roundoff(dtype):
    return 2.0**-24 if np.dtype(dtype) == np.float32 else 2.0**-53


def half_extents(log2_volume, dim):
    """Half-extents (float64, shape (..., dim)) of boxes of the given
    log2_volume: 2^(floor(v/dim) - 1) on every axis, doubled on the last
    (v mod dim) axes."""
    v = np.asarray(log2_volume, np.int64)
    q, r = np.divmod(v, dim)
    axes = np.arange(dim)
    exponent = q[..., None] - 1 + (r[..., None] > dim - 1 - axes)
    return np.ldexp(1.0, exponent)


def split_axis(log2_volume, dim):
    return (dim - log2_volume % dim) % dim


def round_down_to_float32(x):
    """The largest float32 not above x (x float64, non-negative)."""
    f = np.asarray(x, np.float64).astype(np.float32)
    over = f.astype(np.float64) > x
    f[over] = np.nextafter(f[over], np.float32(-np.inf))
    return np.maximum(f, np.float32(0))


def wrapped(d, boxsize):
    """Nearest periodic image of the differences d (float64)."""
    if boxsize > 0:
        return d - boxsize * np.round(d / boxsize)
    return d


def box_distance2(c1, h1, c2, h2, boxsize, slack=0.0):
    """Squared minimum and maximum distances (float64) between boxes given by
    centres and half-extents, broadcast over the leading axes. `slack` is
    taken off every axis' gap of the minimum first, to absorb the rounding of
    coordinate differences in the kernels."""
    d = np.abs(wrapped(c2 - c1, boxsize))
    s = h1 + h2
    gap_min = np.maximum(d - s - slack, 0.0)
    gap_max = d + s
    return np.sum(gap_min * gap_min, axis=-1), np.sum(gap_max * gap_max, axis=-1)


def lower_bound_keys(min_dist2):
    return round_down_to_float32(min_dist2 * (1.0 - RELATIVE_MARGIN))


@dataclass
class Tree:
    """Leaves in depth-first order, each holding a range of the reordered
    source points and a range of the reordered query points (the same
    arrays when the queries are the sources)."""

    dim: int
    dtype: np.dtype
    points: np.ndarray            # (sources, dim) of T, leaf by leaf
    order: np.ndarray             # original index of each reordered source
    leaf_offsets: np.ndarray      # int32, num_leaves + 1, into points
    qry_points: np.ndarray        # (queries, dim) of T, leaf by leaf
    qry_order: np.ndarray         # original index of each reordered query
    qry_leaf_offsets: np.ndarray  # int32, num_leaves + 1, into qry_points
    centers: np.ndarray           # (num_leaves, dim) float64, exact in T
    log2_volume: np.ndarray       # int32, num_leaves
    group_offsets: np.ndarray     # int32, num_groups + 1, in leaves
    slack: float                  # per-axis rounding allowance of the kernels

    @property
    def num_leaves(self):
        return len(self.log2_volume)

    @property
    def num_groups(self):
        return len(self.group_offsets) - 1

    @property
    def leaf_counts(self):
        return np.diff(self.leaf_offsets).astype(np.int32)

    @property
    def qry_leaf_counts(self):
        return np.diff(self.qry_leaf_offsets).astype(np.int32)

    def leaf_half_extents(self):
        return half_extents(self.log2_volume, self.dim)

    def point_bounds(self):
        """Centre and half-width (float64) of the bounding box of each leaf's
        points, sources and queries together; an empty leaf gets its cell."""
        centers = self.centers.copy()
        halves = self.leaf_half_extents()
        src = self.points.astype(np.float64)
        qry = self.qry_points.astype(np.float64)
        for leaf in range(self.num_leaves):
            pts = np.concatenate([src[self.leaf_offsets[leaf]:self.leaf_offsets[leaf + 1]],
                                  qry[self.qry_leaf_offsets[leaf]:self.qry_leaf_offsets[leaf + 1]]])
            if len(pts):
                lo, hi = pts.min(axis=0), pts.max(axis=0)
                centers[leaf], halves[leaf] = (lo + hi) / 2, (hi - lo) / 2
        return centers, halves

    def group_bounds(self, centers, halves):
        """Bounding boxes (centre, half-width) of the given per-leaf boxes over
        each group's leaves."""
        gc = np.empty((self.num_groups, self.dim))
        gh = np.empty((self.num_groups, self.dim))
        for g, (start, end) in enumerate(zip(self.group_offsets[:-1], self.group_offsets[1:])):
            lo = (centers[start:end] - halves[start:end]).min(axis=0)
            hi = (centers[start:end] + halves[start:end]).max(axis=0)
            gc[g], gh[g] = (lo + hi) / 2, (hi - lo) / 2
        return gc, gh


def build_tree(points, box_side, leaf_size, group_size, *, queries=None, boxsize=0.0,
               keep_empty=False, max_depth=60):
    """The partition of the sources and, if given, separate query points:
    leaf_size and group_size count both kinds."""
    points = np.ascontiguousarray(points)
    n, dim = points.shape
    dtype = points.dtype
    sites = points if queries is None else np.concatenate([points, queries.astype(dtype)])
    s = math.ceil(math.log2(box_side))
    root_center = np.full(dim, box_side / 2.0)
    if not np.array_equal(root_center.astype(dtype).astype(np.float64), root_center):
        raise ValueError("the box's centre must be exact in the coordinate type")
    coords = sites.astype(np.float64)

    order, qry_order, leaf_offsets, qry_leaf_offsets = [], [], [0], [0]
    centers, volumes, group_offsets = [], [], [0]

    def emit_leaf(idx, center, volume):
        order.extend(idx[idx < n].tolist())
        qry_order.extend((idx[idx >= n] - n).tolist())
        leaf_offsets.append(len(order))
        qry_leaf_offsets.append(len(qry_order))
        centers.append(center)
        volumes.append(volume)

    def split(idx, center, volume, depth, in_group):
        starts_group = not in_group and (len(idx) <= group_size)
        coincide = len(idx) > 0 and np.all(coords[idx] == coords[idx[0]])
        if len(idx) <= leaf_size or coincide or depth >= max_depth:
            emit_leaf(idx, center, volume)
            if not in_group:
                group_offsets.append(len(volumes))
            return
        axis = split_axis(volume, dim)
        h = half_extents(volume, dim)[axis]
        low = coords[idx, axis] < center[axis]
        for child, sign in ((idx[low], -1.0), (idx[~low], 1.0)):
            if len(child) == 0 and not keep_empty:
                continue
            c = center.copy()
            c[axis] += sign * h / 2
            split(child, c, volume - 1, depth + 1, in_group or starts_group)
        if starts_group:
            group_offsets.append(len(volumes))

    split(np.arange(len(sites)), root_center, s * dim, 0, False)

    centers = np.array(centers)
    if not np.array_equal(centers.astype(dtype).astype(np.float64), centers):
        raise ValueError("a cell centre is not exact in the coordinate type")
    if boxsize > 0 and np.any(centers.max(axis=0) - centers.min(axis=0) >= 1.5 * boxsize):
        raise ValueError("cell centres spread over 1.5 box sides: the kernels' wrap needs less")
    order = np.array(order, np.int64)
    leaf_offsets = np.array(leaf_offsets, np.int32)
    reordered = np.ascontiguousarray(points[order])
    if queries is None:
        qry_order, qry_leaf_offsets, qry_points = order, leaf_offsets, reordered
    else:
        qry_order = np.array(qry_order, np.int64)
        qry_leaf_offsets = np.array(qry_leaf_offsets, np.int32)
        qry_points = np.ascontiguousarray(queries.astype(dtype)[qry_order])
    extent = max(box_side, float(np.abs(coords).max(initial=0.0)), float(np.abs(centers).max()))
    return Tree(
        dim=dim,
        dtype=dtype,
        points=reordered,
        order=order,
        leaf_offsets=leaf_offsets,
        qry_points=qry_points,
        qry_order=qry_order,
        qry_leaf_offsets=qry_leaf_offsets,
        centers=centers,
        log2_volume=np.array(volumes, np.int32),
        group_offsets=np.array(group_offsets, np.int32),
        # A coordinate difference of magnitude up to 2 * extent is rounded
        # once in T; the wrap that may follow is exact.
        slack=4.0 * unit_roundoff(dtype) * extent,
    )


@dataclass
class InteractionList:
    offsets: np.ndarray  # int32, owners + 1
    ids: np.ndarray      # int32, at least offsets[-1] (never empty)
    keys: np.ndarray     # float32, as ids

    @property
    def size(self):
        return int(self.offsets[-1])

    def row(self, i):
        return slice(int(self.offsets[i]), int(self.offsets[i + 1]))


def make_list(rows_ids, rows_keys):
    """Rows of (ids, float32 keys), each sorted ascending by key (then id)."""
    offsets = np.zeros(len(rows_ids) + 1, np.int32)
    ids, keys = [], []
    for i, (row_ids, row_keys) in enumerate(zip(rows_ids, rows_keys)):
        order = np.lexsort((row_ids, row_keys))
        ids.append(np.asarray(row_ids, np.int32)[order])
        keys.append(np.asarray(row_keys, np.float32)[order])
        offsets[i + 1] = offsets[i] + len(order)
    # One spare element, so that no buffer is ever of length zero.
    ids = np.concatenate(ids + [np.zeros(1, np.int32)])
    keys = np.concatenate(keys + [np.zeros(1, np.float32)])
    return InteractionList(offsets, ids, keys)


def group_list(tree, k, boxsize, radius_factor=1.0):
    """Group-level list: every group within radius_factor times g's k-th
    neighbour bound of g (every group when that is not finite), keyed by a
    lower bound of the node box distance."""
    leaf_halves = tree.leaf_half_extents()
    cell_c, cell_h = tree.group_bounds(tree.centers, leaf_halves)
    pc, ph = tree.point_bounds()
    pt_c, pt_h = tree.group_bounds(pc, ph)
    counts = np.array([tree.leaf_counts[a:b].sum()
                       for a, b in zip(tree.group_offsets[:-1], tree.group_offsets[1:])])

    # Lower bounds between the groups' node cells (what the keys stand for)
    # and upper bounds between the groups' points (for the k-th neighbour).
    min2, _ = box_distance2(cell_c[:, None], cell_h[:, None], cell_c[None], cell_h[None],
                            boxsize, tree.slack)
    _, max2 = box_distance2(pt_c[:, None], pt_h[:, None], pt_c[None], pt_h[None], boxsize)
    rows_ids, rows_keys = [], []
    for g in range(tree.num_groups):
        by_far = np.argsort(max2[g], kind="stable")
        reached = np.cumsum(counts[by_far]) >= k
        if k > 0 and reached.any() and math.isfinite(radius_factor):
            bound2 = max2[g][by_far[np.argmax(reached)]] * radius_factor**2
            listed = np.flatnonzero(min2[g] <= bound2 * (1 + 1e-9))
        else:
            listed = np.arange(tree.num_groups)
        rows_ids.append(listed)
        rows_keys.append(lower_bound_keys(min2[g][listed]))
    return make_list(rows_ids, rows_keys)


def node_records(tree):
    """The leaves as Node<dim, T> records, viewed as a (num_leaves, dim + 1)
    array of T: centre, then log2_volume (int32, padded to 8 bytes for double)."""
    dim, dtype = tree.dim, tree.dtype
    fields = [("center", dtype, (dim,)), ("log2_volume", np.int32)]
    if dtype == np.float64:
        fields.append(("padding", np.int32))
    records = np.zeros(tree.num_leaves, np.dtype(fields))
    records["center"] = tree.centers
    records["log2_volume"] = tree.log2_volume
    return records.view(dtype).reshape(tree.num_leaves, dim + 1)


class HandlerError(RuntimeError):
    pass


@dataclass
class NodeLists:
    rmax2: np.ndarray
    ilist: InteractionList
    capacity: int
    calls: int


def node_to_node(xla, capsule, tree, groups, k, boxsize, *, blocksize_fill=64,
                 blocksize_sort=64, capacity=None, max_calls=6):
    """Runs KnnNode2Node, growing the node-level list's capacity until it
    holds the prefix sum's scratch and every entry."""
    num_nodes = tree.num_leaves
    if capacity is None:
        capacity = 32 * num_nodes
    nodes = node_records(tree)
    args = [groups.offsets, groups.ids, groups.keys, tree.group_offsets, nodes,
            tree.leaf_counts]
    attrs = {
        "k": np.int32(k),
        "blocksize_fill": np.uint64(blocksize_fill),
        "blocksize_sort": np.uint64(blocksize_sort),
        "boxsize": np.float32(boxsize),
        "dim": np.int32(tree.dim),
    }
    for calls in range(1, max_calls + 1):
        rmax2 = np.zeros(num_nodes, np.float32)
        offsets = np.zeros(num_nodes + 1, np.int32)
        ids = np.zeros(capacity, np.int32)
        keys = np.zeros(capacity, np.float32)
        outcome = xla.call(capsule, args, [rmax2, offsets, ids, keys], attrs)
        if not outcome.ok:
            scan = SCAN_MESSAGE.fullmatch(outcome.message)
            if outcome.code == 13 and scan:
                capacity = max(2 * capacity, -(-int(scan.group(1)) // 4))
                continue
            raise HandlerError(f"KnnNode2Node: code {outcome.code}: {outcome.message}")
        total = int(offsets[-1])
        if total > capacity:
            capacity = total
            continue
        return NodeLists(rmax2, InteractionList(offsets, ids, keys), capacity, calls)
    raise HandlerError(f"KnnNode2Node: no capacity found in {max_calls} calls")


def leaf_list(tree, nodes, boxsize):
    """The node-level list of every leaf, re-keyed by a lower bound of the
    squared distance between the two leaves' points."""
    pc, ph = tree.point_bounds()
    rows_ids, rows_keys = [], []
    for leaf in range(tree.num_leaves):
        partners = nodes.ilist.ids[nodes.ilist.row(leaf)]
        min2, _ = box_distance2(pc[leaf], ph[leaf], pc[partners], ph[partners], boxsize,
                                tree.slack)
        rows_ids.append(partners)
        rows_keys.append(lower_bound_keys(min2))
    return make_list(rows_ids, rows_keys)


def rmin_scratch(num_points, k, dtype):
    """RminInfo<T> records (8 bytes for float, 16 for double), needed when k
    exceeds 32; otherwise a token buffer that the handler does not touch."""
    if k > 32:
        return np.zeros(2 * num_points, dtype)
    return np.zeros(1, dtype)


def leaf_to_leaf(xla, capsule, tree, leaves, k, boxsize):
    nq = len(tree.qry_points)
    dist = np.full((nq, k), np.nan, tree.dtype)
    idx = np.full((nq, k), -2, np.int32)
    args = [leaves.offsets, leaves.ids, leaves.keys, tree.leaf_offsets, tree.points,
            tree.qry_leaf_offsets, tree.qry_points]
    rets = [dist, idx, rmin_scratch(nq, k, tree.dtype)]
    outcome = xla.call(capsule, args, rets, {"k": np.int32(k), "boxsize": np.float32(boxsize)})
    if not outcome.ok:
        raise HandlerError(f"KnnLeaf2Leaf: code {outcome.code}: {outcome.message}")
    return dist, idx


@dataclass
class KnnResult:
    dist: np.ndarray   # (queries, k) of T, in the caller's query order
    idx: np.ndarray    # (queries, k) int32, original source indices, -1 where unfilled
    tree: Tree
    groups: InteractionList
    nodes: NodeLists
    leaves: InteractionList
    stats: dict = field(default_factory=dict)


def knn(xla, node2node, leaf2leaf, points, k, *, queries=None, box_side, boxsize=0.0,
        leaf_size=16, group_size=128, radius_factor=1.0, keep_empty=False, blocksize_fill=64,
        blocksize_sort=64, capacity=None):
    """k nearest neighbours (distances, original indices) among `points` of
    every query point (the points themselves unless `queries` is given), with
    the periodic box of side `boxsize` when it is positive. node2node and
    leaf2leaf are the handlers' capsules."""
    tree = build_tree(points, box_side, leaf_size, group_size, queries=queries,
                      boxsize=boxsize, keep_empty=keep_empty)
    groups = group_list(tree, k, boxsize, radius_factor)
    nodes = node_to_node(xla, node2node, tree, groups, k, boxsize,
                         blocksize_fill=blocksize_fill, blocksize_sort=blocksize_sort,
                         capacity=capacity)
    leaves = leaf_list(tree, nodes, boxsize)
    dist_sorted, idx_sorted = leaf_to_leaf(xla, leaf2leaf, tree, leaves, k, boxsize)

    dist = np.empty_like(dist_sorted)
    idx = np.empty_like(idx_sorted)
    dist[tree.qry_order] = dist_sorted
    idx[tree.qry_order] = np.where(idx_sorted >= 0, tree.order[np.maximum(idx_sorted, 0)],
                                   idx_sorted)

    counts = tree.leaf_counts.astype(np.int64)
    qry_counts = tree.qry_leaf_counts.astype(np.int64)
    met = np.array([counts[leaves.ids[leaves.row(b)]].sum() for b in range(tree.num_leaves)])
    nq = len(tree.qry_points)
    stats = {
        "points": len(points),
        "queries": nq,
        "leaves": tree.num_leaves,
        "groups": tree.num_groups,
        "group_entries": groups.size,
        "node_entries": nodes.ilist.size,
        "node_list_max": int(np.diff(nodes.ilist.offsets).max(initial=0)),
        "unbounded_nodes": int(np.isinf(nodes.rmax2).sum()),
        "node2node_calls": nodes.calls,
        "candidates_mean": float((met * qry_counts).sum() / max(nq, 1)),
        "candidates_max": int(met[qry_counts > 0].max(initial=0)),
        "brute_force": len(points),
    }
    return KnnResult(dist, idx, tree, groups, nodes, leaves, stats)
