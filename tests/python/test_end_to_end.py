"""k nearest neighbours end to end: a user's program (knn_reference_caller)
builds a tree, lists and buffers, calls KnnNode2Node and KnnLeaf2Leaf through
their capsules and the stand-in XLA runtime, and every query point's answer is
checked against scipy's cKDTree.

Distances are compared with a tolerance for the rounding of T. The kernels
form each coordinate difference in T (one rounding, relative u, the unit
roundoff of T), sum the squares with fused multiply-adds in a fixed order (one
rounding per term) and take a correctly rounded square root, so a distance is
within (dim + 3) / 2 * u of the exact one; cKDTree, in double, adds about as
much again for double points. Hence rtol = 2 * (dim + 2) * u. With a periodic
box the difference is rounded before the wrap, at the magnitude of the
unwrapped difference (up to the box side L), which the wrap then keeps: an
absolute error up to u * L per axis, so atol = 2 * sqrt(dim) * u * L.

Index sets must equal the oracle's wherever no tie reaches the k-th distance;
a tie is a (k+1)-th oracle distance within the tolerance of the k-th (exact
ties from duplicated points, and distances closer than the rounding of T).
There the distances must still agree slot by slot, no index may repeat, every
reported index must lie at its reported distance, and every point clearly
inside the k-th distance must be reported.

The same program also runs against a NumPy model of the two handlers' stated
behaviour (which needs no module), so that a failure can be told apart: in
the lists the program builds, or in the system.
"""

from dataclasses import dataclass, replace
import math

import numpy as np
import pytest
from scipy.spatial import cKDTree

import knn_reference_caller as ref


@dataclass(frozen=True)
class Case:
    dim: int
    dtype: type
    k: int
    n: int
    layout: str            # uniform, clustered, duplicated, lattice
    boxsize: float = 0.0   # > 0: periodic box [0, boxsize)^dim
    box_side: float = 1.0  # the points' box when not periodic
    faces: bool = False    # some coordinates exactly on the box's faces
    leaf_size: int = 16
    group_size: int = 128
    blocksize_fill: int = 64
    blocksize_sort: int = 64
    radius_factor: float = 1.0
    keep_empty: bool = False
    capacity: int = None   # first guess of the node-level list's capacity
    queries: int = 0       # separate query points; 0: the points query themselves

    @property
    def side(self):
        return self.boxsize if self.boxsize > 0 else self.box_side

    @property
    def name(self):
        parts = [f"d{self.dim}", np.dtype(self.dtype).name, f"k{self.k}", f"n{self.n}",
                 self.layout, f"periodic{self.boxsize:g}" if self.boxsize > 0 else "open"]
        if self.faces:
            parts.append("faces")
        if self.keep_empty:
            parts.append("empty-leaves")
        if self.capacity is not None:
            parts.append(f"capacity{self.capacity}")
        if self.queries:
            parts.append(f"q{self.queries}")
        return "-".join(parts)


F, D = np.float32, np.float64
# Every dim (2, 3, 5, 10), type, k (1, 8, 16, 17, 32, 33, 64, 100), layout,
# open and periodic box and faces appear; block sizes, leaf and group sizes
# vary so that groups span one or several batches of the node kernels.
CASES = [
    Case(2, F, 1, 3000, "uniform", boxsize=1.0, faces=True, leaf_size=8, group_size=64,
         blocksize_fill=32, queries=1000),
    Case(2, D, 100, 3000, "clustered", box_side=10.0, leaf_size=32, group_size=512,
         blocksize_fill=128),
    # Every group listed by every group: the walks end on the radius votes alone.
    Case(2, F, 64, 2000, "duplicated", boxsize=1.0, faces=True, blocksize_fill=32,
         radius_factor=math.inf),
    Case(2, D, 100, 60, "uniform", boxsize=1.0, leaf_size=4, group_size=16),
    Case(3, F, 8, 3000, "duplicated", boxsize=10.0, leaf_size=8, group_size=64,
         queries=1500),
    Case(3, D, 17, 2000, "uniform", box_side=1.0, faces=True, keep_empty=True,
         blocksize_sort=1),
    Case(3, F, 33, 3000, "clustered", boxsize=1.0, group_size=256, blocksize_fill=96),
    Case(3, D, 33, 1500, "duplicated", box_side=3.0, capacity=1),
    Case(3, F, 100, 512, "lattice", boxsize=1.0, leaf_size=4, group_size=64),
    # Groups of some 300 leaves: many batches of 32 nodes, long node lists.
    Case(3, F, 16, 2000, "uniform", box_side=1.0, leaf_size=2, group_size=512,
         blocksize_fill=32),
    Case(5, D, 16, 2000, "uniform", boxsize=1.0, faces=True, radius_factor=1.5),
    Case(5, F, 32, 2000, "duplicated", box_side=1.0, leaf_size=32, group_size=256),
    Case(5, D, 64, 2000, "clustered", boxsize=10.0, blocksize_fill=32),
    Case(10, F, 16, 1500, "clustered", box_side=1.0, blocksize_fill=128),
    # The largest block that both node kernels can launch for dim 10 in double.
    Case(10, D, 8, 1000, "uniform", boxsize=1.0, faces=True, group_size=64,
         blocksize_fill=288, blocksize_sort=1024),
    Case(10, F, 100, 1000, "duplicated", box_side=1.0, leaf_size=32, group_size=256),
    # Tiny leaves: node lists beyond the 512 entries the sort holds in shared memory.
    Case(10, D, 1, 1000, "uniform", box_side=1.0, leaf_size=2, group_size=256,
         blocksize_fill=256, queries=300),
]
IDS = [case.name for case in CASES]


def cases_named(*names):
    chosen = [case for case in CASES if case.name in names]
    assert len(chosen) == len(names), "every name is a case of the table"
    return chosen


def make_points(case, seed=0, n=None):
    rng = np.random.default_rng([seed, case.dim, case.k, case.n])
    n = case.n if n is None else n
    dim, side = case.dim, case.side
    if case.layout == "uniform":
        pts = rng.random((n, dim)) * side
    elif case.layout == "clustered":
        centres = rng.random((6, dim)) * side
        pts = centres[rng.integers(0, 6, n)] + rng.normal(0.0, 2e-3 * side, (n, dim))
        background = rng.random(n) < 0.05
        pts[background] = rng.random((background.sum(), dim)) * side
    elif case.layout == "duplicated":
        # Runs of 1 to 6 copies of a point, and one point copied 40 times
        # (more than a leaf holds).
        copies = rng.integers(1, 7, n)
        distinct = rng.random((n, dim)) * side
        pts = np.repeat(distinct, copies, axis=0)[: max(n - 40, 1)]
        pts = np.concatenate([pts, np.repeat(pts[:1], 40, axis=0)])[:n]
        pts = pts[rng.permutation(n)]
    elif case.layout == "lattice":
        # A regular lattice: exact ties at every distance, in runs that span
        # several passes of 32 neighbours.
        m = round(n ** (1 / dim))
        assert m**dim == n, "a lattice case needs n = m^dim"
        axes = np.meshgrid(*[np.arange(m) * (side / m)] * dim, indexing="ij")
        pts = np.stack(axes, axis=-1).reshape(n, dim)
    else:
        raise ValueError(case.layout)
    if case.faces:
        on_face = rng.random((n, dim)) < 0.1
        pts[on_face] = rng.integers(0, 2, on_face.sum()) * side
    if case.boxsize > 0:
        pts = np.where(pts == side, side, np.mod(pts, side))
    else:
        pts = np.clip(pts, 0.0, side)
    return pts.astype(case.dtype)


def make_queries(case, points):
    """Separate query points: fresh ones from the same layout, a fifth of
    them copies of source points (so that they meet sources at distance 0)."""
    if not case.queries:
        return None
    queries = make_points(case, seed=1, n=case.queries)
    copies = np.random.default_rng(2).choice(len(queries), len(queries) // 5, replace=False)
    queries[copies] = points[np.random.default_rng(3).integers(0, len(points), len(copies))]
    return queries


def tolerance(case):
    u = ref.unit_roundoff(case.dtype)
    rtol = 2 * (case.dim + 2) * u
    atol = 2 * math.sqrt(case.dim) * u * case.boxsize if case.boxsize > 0 else 0.0
    return rtol, atol


def oracle(points, queries, k, boxsize):
    """Distances and indices of the k + 1 nearest points of every query
    (index -1 and +inf where there are fewer points)."""
    pts, qry = points.astype(np.float64), queries.astype(np.float64)
    if boxsize > 0:
        # A point on the upper face is its own image on the lower one.
        pts = np.where(pts >= boxsize, pts - boxsize, pts)
        qry = np.where(qry >= boxsize, qry - boxsize, qry)
        tree = cKDTree(pts, boxsize=boxsize)
    else:
        tree = cKDTree(pts)
    dist, idx = tree.query(qry, k=k + 1)
    dist, idx = dist.reshape(len(qry), k + 1), idx.reshape(len(qry), k + 1)
    return dist, np.where(idx >= len(pts), -1, idx)


def exact_distances(points, queries, idx, boxsize):
    d = points.astype(np.float64)[np.maximum(idx, 0)] - queries.astype(np.float64)[:, None, :]
    if boxsize > 0:
        d = d - boxsize * np.round(d / boxsize)
    dist = np.sqrt(np.sum(d * d, axis=-1))
    return np.where(idx >= 0, dist, np.inf)


def check_against_oracle(case, points, queries, dist, idx):
    """Every query point's k neighbours against cKDTree; returns the number of
    rows checked with ties."""
    with np.errstate(invalid="ignore"):  # inf - inf where fewer than k + 1 points
        return _check_against_oracle(case, points, queries, dist, idx)


def _check_against_oracle(case, points, queries, dist, idx):
    queries = points if queries is None else queries
    n, k = len(queries), case.k
    assert dist.shape == (n, k) and idx.shape == (n, k)
    rtol, atol = tolerance(case)
    ref_dist, ref_idx = oracle(points, queries, k, case.boxsize)
    ref_k = ref_dist[:, :k]

    def close(a, b):
        both_inf = np.isinf(a) & np.isinf(b)
        return both_inf | (np.abs(a - b) <= rtol * np.minimum(a, b) + atol)

    rows = np.arange(n)
    unfilled = idx == -1
    assert np.array_equal(unfilled, np.isinf(dist)), "index -1 exactly where the distance is inf"
    assert not np.any(np.isnan(dist))
    assert np.all(dist[:, 1:] >= dist[:, :-1]), "distances ascending"
    assert np.all(idx >= -1) and np.all(idx < len(points))

    bad = ~close(dist.astype(np.float64), ref_k)
    assert not bad.any(), (
        f"{bad.any(axis=1).sum()} rows with distances off, first row "
        f"{np.flatnonzero(bad.any(axis=1))[0]}: got {dist[bad.any(axis=1)][0]}, "
        f"expected {ref_k[bad.any(axis=1)][0]}")

    at = exact_distances(points, queries, idx, case.boxsize)
    off = ~close(at, dist.astype(np.float64))
    assert not off.any(), f"{off.sum()} reported indices do not lie at their reported distance"

    sorted_idx = np.sort(idx, axis=1)
    repeated = (sorted_idx[:, 1:] == sorted_idx[:, :-1]) & (sorted_idx[:, 1:] >= 0)
    assert not repeated.any(), (
        f"indices repeated in {repeated.any(axis=1).sum()} rows, first point "
        f"{np.flatnonzero(repeated.any(axis=1))[0]}")

    kth, next_ = ref_dist[:, k - 1], ref_dist[:, k]
    tie = np.isfinite(next_) & (next_ - kth <= 2 * (rtol * kth + atol))
    plain = ~tie
    same = np.all(sorted_idx == np.sort(np.where(ref_idx[:, :k] >= 0, ref_idx[:, :k], -1), axis=1),
                  axis=1)
    assert same[plain].all(), (
        f"{(~same[plain]).sum()} rows without ties have other indices than the oracle, first "
        f"point {rows[plain][~same[plain]][0]}")

    # Rows with ties: every point clearly inside the k-th distance is there.
    inside = ref_idx[:, :k] >= 0
    inside &= ref_k < (kth - 2 * (rtol * kth + atol))[:, None]
    for q in np.flatnonzero(tie & inside.any(axis=1)):
        missing = set(ref_idx[q, :k][inside[q]]) - set(idx[q])
        assert not missing, f"point {q}: neighbours {sorted(missing)} missing"
    return int(tie.sum())


def run_case(case, xla, node2node, leaf2leaf):
    points = make_points(case)
    queries = make_queries(case, points)
    result = ref.knn(
        xla, node2node, leaf2leaf, points, case.k, queries=queries,
        box_side=case.side, boxsize=case.boxsize, leaf_size=case.leaf_size,
        group_size=case.group_size, radius_factor=case.radius_factor,
        keep_empty=case.keep_empty, blocksize_fill=case.blocksize_fill,
        blocksize_sort=case.blocksize_sort, capacity=case.capacity)
    return points, queries, result


def report(label, case, result, ties):
    s = result.stats
    print(f"\n{label} {case.name}: {s['leaves']} leaves in {s['groups']} groups, "
          f"{s['group_entries']} group entries, {s['node_entries']} node entries "
          f"(longest {s['node_list_max']}, {s['unbounded_nodes']} unbounded radii, "
          f"{s['node2node_calls']} node-to-node call(s)); a query point met "
          f"{s['candidates_mean']:.0f} candidates on average (max {s['candidates_max']}) "
          f"of {s['brute_force']} ({s['candidates_mean'] / s['brute_force']:.1%}) "
          f"over {s['queries']} query points; "
          f"{ties} rows with ties")


# --- through the system -----------------------------------------------------


@pytest.fixture(scope="module")
def capsules(kessor):
    return kessor.KnnNode2Node(), kessor.KnnLeaf2Leaf()


@pytest.mark.cpu_only
@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_knn_matches_scipy(case, xla, capsules):
    points, queries, result = run_case(case, xla, *capsules)
    ties = check_against_oracle(case, points, queries, result.dist, result.idx)
    report("system", case, result, ties)


@pytest.mark.cpu_only
@pytest.mark.parametrize(
    "case", cases_named("d3-float32-k8-n3000-duplicated-periodic10-q1500",
                        "d3-float32-k16-n2000-uniform-open"), ids=lambda case: case.name)
def test_node_lists_cover_the_radius_bounds(case, xla, capsules):
    """The node-level list of every leaf holds exactly the leaves of its
    listed groups whose boxes come within its radius bound, sorted by key."""
    _, _, result = run_case(case, xla, *capsules)
    check_node_lists(case, result)


# --- the program's own lists, against a model of the handlers --------------


class ModelXla:
    """Stands in for xla.call with NumPy models of the two handlers, following
    their stated contracts (not their exact bucket scheme): the radius bound
    is the exact k-point threshold of the nodes met, every walk stops at the
    first entry whose key exceeds the bound of every item of the block, and
    an overflowing node-level list keeps only the entries below capacity."""

    # The prefix sum's scratch, as CUB lays it out for the driver's scan:
    # 1920-item tiles, a tile state of 32 padding tiles and one per tile at 8
    # bytes, laid out twice, each layout rounding to 256 bytes and adding 255.
    SCAN_TILE_ITEMS = 128 * 15

    @classmethod
    def scan_bytes(cls, num_nodes):
        def laid_out(sizes):
            return sum(-(-size // 256) * 256 for size in sizes) + 255

        tiles = -(-num_nodes // cls.SCAN_TILE_ITEMS)
        return laid_out([laid_out([(32 + tiles) * 8, 0, 0])])

    @dataclass
    class Outcome:
        code: int
        message: str

        @property
        def ok(self):
            return self.code == 0

    def call(self, capsule, args, rets, attrs):
        return getattr(self, capsule)(args, rets, attrs)

    @staticmethod
    def wrap(d, boxsize):
        if boxsize > 0:
            half = float(np.float32(boxsize) * np.float32(0.5))
            d = np.where(d < -half, d + boxsize, d)
            d = np.where(d >= half, d - boxsize, d)
        return d

    def node2node(self, args, rets, attrs):
        offsets, ids, keys, group_offsets, nodes, counts = args
        rmax2, out_offsets, out_ids, out_keys = rets
        k, boxsize, dim = int(attrs["k"]), float(attrs["boxsize"]), int(attrs["dim"])
        scan_bytes = self.scan_bytes(len(counts))
        if len(out_ids) * 4 < scan_bytes:
            return self.Outcome(13, f"Scan allocation too small!  Needed: {scan_bytes} "
                                    f"bytes.Have:{len(out_ids) * 4} bytes. ")
        centres = nodes[:, :dim].astype(np.float64)
        volumes = nodes.view(np.int32).reshape(len(nodes), -1)[:, dim * nodes.itemsize // 4]
        halves = ref.half_extents(volumes, dim)

        def dist2(q, o):
            d = np.abs(self.wrap(centres[o][None] - centres[q][:, None], boxsize))
            s = halves[o][None] + halves[q][:, None]
            lo, hi = np.maximum(d - s, 0), d + s
            return (np.sum(lo * lo, -1).astype(np.float32), np.sum(hi * hi, -1).astype(np.float32))

        lists = [[] for _ in range(len(nodes))]
        for g in range(len(group_offsets) - 1):
            q = np.arange(group_offsets[g], group_offsets[g + 1])
            row = range(offsets[g], offsets[g + 1])
            assert np.all(np.diff(keys[offsets[g]:offsets[g + 1]]) >= 0)
            bound = np.full(len(q), np.inf, np.float32)
            met_d, met_c = np.zeros((len(q), 0), np.float32), np.zeros(0, np.int64)
            for e in row:
                if not np.any(bound >= keys[e]):
                    break
                o = np.arange(group_offsets[ids[e]], group_offsets[ids[e] + 1])
                met_d = np.concatenate([met_d, dist2(q, o)[1]], axis=1)
                met_c = np.concatenate([met_c, counts[o]])
                by = np.argsort(met_d, axis=1, kind="stable")
                reached = np.cumsum(met_c[by], axis=1) >= k
                thr = np.where(reached.any(axis=1),
                               np.take_along_axis(met_d, by, 1)[np.arange(len(q)),
                                                               reached.argmax(axis=1)],
                               np.inf)
                bound = (thr * np.float32(1.0000009536743164)).astype(np.float32)
            rmax2[q] = bound
            for e in row:
                if not np.any(bound >= keys[e]):
                    break
                o = np.arange(group_offsets[ids[e]], group_offsets[ids[e] + 1])
                lo, hi = dist2(q, o)
                key = np.where(lo != 0, lo, hi * np.float32(1.0000000133514320e-10))
                for i, node in enumerate(q):
                    take = lo[i] <= bound[i]
                    lists[node].extend(zip(key[i][take], o[take]))
        out_offsets[0] = 0
        out_offsets[1:] = np.cumsum([len(entries) for entries in lists])
        for node, entries in enumerate(lists):
            for p, (key, o) in enumerate(sorted(entries), start=out_offsets[node]):
                if p < len(out_ids):
                    out_keys[p], out_ids[p] = key, o
        return self.Outcome(0, "")

    def leaf2leaf(self, args, rets, attrs):
        offsets, ids, keys, src_offsets, src, qry_offsets, qry = args
        dist_out, idx_out, rmin = rets
        k, boxsize = int(attrs["k"]), float(attrs["boxsize"])
        if k > 32:
            assert rmin.nbytes >= len(qry) * 2 * src.itemsize
        src64, qry64 = src.astype(np.float64), qry.astype(np.float64)
        for b in range(len(qry_offsets) - 1):
            q = np.arange(qry_offsets[b], qry_offsets[b + 1])
            if len(q) == 0:
                continue
            assert np.all(np.diff(keys[offsets[b]:offsets[b + 1]]) >= 0)
            cand_d, cand_i = np.full((len(q), 0), np.inf), np.zeros(0, np.int64)
            for e in range(offsets[b], offsets[b + 1]):
                kth = np.sort(cand_d, axis=1)[:, k - 1] if cand_d.shape[1] >= k else np.inf
                if not np.any(kth * (1 + 2.0**-20) >= keys[e]):
                    break
                s = np.arange(src_offsets[ids[e]], src_offsets[ids[e] + 1])
                d = self.wrap(src64[s][None] - qry64[q][:, None], boxsize)
                cand_d = np.concatenate([cand_d, np.sum(d * d, -1)], axis=1)
                cand_i = np.concatenate([cand_i, s])
            by = np.argsort(cand_d, axis=1, kind="stable")[:, :k]
            found = by.shape[1]
            dist_out[q] = np.inf
            idx_out[q] = -1
            dist_out[q, :found] = np.sqrt(np.take_along_axis(cand_d, by, 1))
            idx_out[q, :found] = cand_i[by]
        return self.Outcome(0, "")


def check_node_lists(case, result):
    """Every leaf's node-level list: the leaves of its listed groups whose
    box comes within its radius bound, ascending by key, each once."""
    tree, groups, nodes = result.tree, result.groups, result.nodes
    halves = tree.leaf_half_extents()
    group_of = np.repeat(np.arange(tree.num_groups), np.diff(tree.group_offsets))
    for q in range(tree.num_leaves):
        listed = groups.ids[groups.row(group_of[q])]
        members = np.concatenate([np.arange(tree.group_offsets[g], tree.group_offsets[g + 1])
                                  for g in listed])
        min2, _ = ref.box_distance2(tree.centers[q], halves[q], tree.centers[members],
                                    halves[members], case.boxsize)
        margin = float(nodes.rmax2[q]) * (1 + 2.0**-20)
        surely = set(members[min2 <= float(nodes.rmax2[q]) * (1 - 2.0**-20)].tolist())
        maybe = set(members[min2 <= margin].tolist())
        got = nodes.ilist.ids[nodes.ilist.row(q)]
        assert len(set(got.tolist())) == len(got), f"leaf {q}: a partner listed twice"
        assert surely <= set(got.tolist()) <= maybe, f"leaf {q}"
        assert np.all(np.diff(nodes.ilist.keys[nodes.ilist.row(q)]) >= 0)


def check_lists_are_lower_bounds(case, result):
    """Group keys are at most the squared box distance between any node of
    the two groups; leaf keys at most the squared distance between any
    points of the two leaves, as computed in T by the kernels' rule. Rows
    ascend."""
    tree, groups, leaves = result.tree, result.groups, result.leaves
    halves = tree.leaf_half_extents()
    for g in range(tree.num_groups):
        mine = slice(tree.group_offsets[g], tree.group_offsets[g + 1])
        row = groups.row(g)
        assert np.all(np.diff(groups.keys[row]) >= 0)
        for h, key in zip(groups.ids[row], groups.keys[row]):
            theirs = slice(tree.group_offsets[h], tree.group_offsets[h + 1])
            min2, _ = ref.box_distance2(tree.centers[mine, None], halves[mine, None],
                                        tree.centers[None, theirs], halves[None, theirs],
                                        case.boxsize)
            assert key <= min2.min(), f"group {g} lists {h} with key {key} > {min2.min()}"
    pts = tree.points
    T = tree.dtype.type
    for b in range(tree.num_leaves):
        row = leaves.row(b)
        assert np.all(np.diff(leaves.keys[row]) >= 0)
        q = tree.qry_points[tree.qry_leaf_offsets[b]:tree.qry_leaf_offsets[b + 1]]
        for s, key in zip(leaves.ids[row], leaves.keys[row]):
            src = pts[tree.leaf_offsets[s]:tree.leaf_offsets[s + 1]]
            if len(q) == 0 or len(src) == 0:
                continue
            d = (src[None] - q[:, None]).astype(tree.dtype)  # rounded in T as the kernel does
            d = ModelXla.wrap(d.astype(np.float64), case.boxsize).astype(tree.dtype)
            s2 = np.sum(d.astype(np.float64) ** 2, -1) * (1 - (case.dim + 2) * float(
                ref.unit_roundoff(T)))
            assert key <= s2.min(), f"leaf {b} lists leaf {s} with key {key} > {s2.min()}"


# Cut down to 600 points (200 queries): the model runs in NumPy.
MODEL_CASES = [
    replace(case, n=min(case.n, 600), queries=min(case.queries, 200))
    for case in cases_named(
        "d2-float32-k1-n3000-uniform-periodic1-faces-q1000",
        "d2-float32-k64-n2000-duplicated-periodic1-faces",
        "d2-float64-k100-n60-uniform-periodic1",
        "d3-float64-k17-n2000-uniform-open-faces-empty-leaves",
        "d3-float64-k33-n1500-duplicated-open-capacity1",
        "d5-float64-k16-n2000-uniform-periodic1-faces",
        "d5-float64-k64-n2000-clustered-periodic10",
        "d10-float32-k16-n1500-clustered-open",
    )
]


@pytest.mark.parametrize("case", MODEL_CASES, ids=lambda case: case.name)
def test_program_against_handler_model(case):
    """The program with modelled handlers finds the oracle's neighbours, and
    its lists are valid: this separates the program's faults from the
    system's."""
    points, queries, result = run_case(case, ModelXla(), "node2node", "leaf2leaf")
    check_lists_are_lower_bounds(case, result)
    check_node_lists(case, result)
    ties = check_against_oracle(case, points, queries, result.dist, result.idx)
    report("model", case, result, ties)


def test_tree_cells_follow_the_node_box_rule():
    """Cells halve axis 0 first, each leaf's points and queries lie in its
    box, groups are consecutive leaf ranges covering every leaf, and both
    reorderings are permutations."""
    case = cases_named("d3-float64-k17-n2000-uniform-open-faces-empty-leaves")[0]
    points = make_points(case)
    queries = make_points(case, seed=1, n=500)
    tree = ref.build_tree(points, case.side, case.leaf_size, case.group_size,
                          queries=queries, keep_empty=True)
    assert np.array_equal(ref.half_extents([0, -1, -2, 1], 3),
                          [[.5, .5, .5], [.25, .5, .5], [.25, .25, .5], [.5, .5, 1]])
    assert [ref.split_axis(v, 3) for v in (0, -1, -2, -3)] == [0, 1, 2, 0]
    assert np.array_equal(np.sort(tree.order), np.arange(case.n))
    assert np.array_equal(np.sort(tree.qry_order), np.arange(500))
    assert tree.group_offsets[0] == 0 and tree.group_offsets[-1] == tree.num_leaves
    assert np.all(np.diff(tree.group_offsets) > 0)
    halves = tree.leaf_half_extents()
    for leaf in range(tree.num_leaves):
        for pts, offsets in ((tree.points, tree.leaf_offsets),
                             (tree.qry_points, tree.qry_leaf_offsets)):
            p = pts[offsets[leaf]:offsets[leaf + 1]].astype(np.float64)
            assert np.all(np.abs(p - tree.centers[leaf]) <= halves[leaf])
    # Cell volumes add up to the root cube's.
    assert math.isclose(np.sum(np.ldexp(1.0, tree.log2_volume)), 1.0)
    records = ref.node_records(tree)
    assert records.dtype == np.float64 and records.shape == (tree.num_leaves, 4)
    assert np.array_equal(records[:, :3], tree.centers)
    assert np.array_equal(records.view(np.int32).reshape(tree.num_leaves, 8)[:, 6],
                          tree.log2_volume)
