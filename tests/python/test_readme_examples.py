"""The README as a user reads it: its "Use from JAX" examples run and print
what the README shows, their results agree with brute force, and the messages
of its "Errors" section and the behaviour its conventions describe are what
the handlers give.

An example is the code block after `<!-- example: NAME -->`; what it prints
is the block after `<!-- output: NAME -->`. The examples run on real JAX (CPU)
with `jax.ffi.register_ffi_target` and `jax.ffi.ffi_call` served by the
stand-in XLA runtime (jax_ffi_standin, which `tools/run_example` uses too),
since XLA cannot call the cpu backend's handlers.
"""

import contextlib
import io
import os
import pathlib
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest

import jax_ffi_standin
import knn_reference_caller as ref

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
EXAMPLES = ("segment_sort", "node2node", "leaf2leaf", "whole_search")

cpu_only = pytest.mark.cpu_only


def readme_blocks():
    return jax_ffi_standin.readme_blocks(README.read_text())


def readme_section(title):
    text = README.read_text()
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


@pytest.fixture
def jax():
    import jax as module

    return module


@pytest.fixture
def standin_ffi(jax):
    x64 = jax.config.jax_enable_x64
    with jax_ffi_standin.installed(jax) as ffi:
        yield ffi
    jax.config.update("jax_enable_x64", x64)


def run_example(code):
    """Runs an example's code as a fresh script; returns its namespace and
    what it printed."""
    namespace = {"__name__": "__main__"}
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(code, "README example", "exec"), namespace)
    return namespace, printed.getvalue()


# --- brute-force references, from each example's own inputs --------------------


def check_segment_sort(ns):
    offsets, keys, vals = (np.asarray(ns[name]) for name in ("offsets", "keys", "vals"))
    got_keys, got_vals = np.asarray(ns["sorted_keys"]), np.asarray(ns["sorted_vals"])
    for start, end in zip(offsets[:-1], offsets[1:]):
        expected = sorted(zip(keys[start:end].tolist(), vals[start:end].tolist()))
        assert list(zip(got_keys[start:end].tolist(), got_vals[start:end].tolist())) == expected


def check_leaf2leaf(ns):
    """The k nearest among the listed leaves' points, in walk order (row
    order, then index) where distances tie; Euclidean distances."""
    pos = np.asarray(ns["pos"], np.float64)
    leaf_offsets, list_offsets, list_ids, list_keys = (
        np.asarray(ns[name]) for name in ("leaf_offsets", "list_offsets", "list_ids", "list_keys"))
    k = ns["k"]
    dist, idx = np.asarray(ns["dist"]), np.asarray(ns["idx"])
    for leaf in range(len(leaf_offsets) - 1):
        queries = np.arange(leaf_offsets[leaf], leaf_offsets[leaf + 1])
        candidates = []
        for entry in range(list_offsets[leaf], list_offsets[leaf + 1]):
            source = list_ids[entry]
            points = np.arange(leaf_offsets[source], leaf_offsets[source + 1])
            closest2 = ((pos[queries][:, None] - pos[points][None]) ** 2).sum(-1).min()
            assert list_keys[entry] <= closest2, "a key above the leaves' squared distance"
            candidates.extend(points.tolist())
        candidates = np.array(candidates)
        for q in queries:
            d = np.sqrt(((pos[candidates] - pos[q]) ** 2).sum(-1))
            order = np.argsort(d, kind="stable")[:k]
            expected_idx = np.full(k, -1)
            expected_dist = np.full(k, np.inf)
            expected_idx[:len(order)] = candidates[order]
            expected_dist[:len(order)] = d[order]
            np.testing.assert_array_equal(idx[q], expected_idx)
            np.testing.assert_allclose(dist[q], expected_dist, rtol=4e-7)


def check_node2node(ns):
    """Per node: the bound within which the nodes met hold k points, from the
    boxes' farthest-corner distances, and the listed groups' nodes whose boxes
    come within it, keyed by the squared box distance (for touching boxes the
    squared farthest-corner distance times 1e-10). With so few nodes no node
    meets more partners than the radius bound's 8 buckets, so the bound is
    exactly the k-th point's farthest-corner distance, widened by 2^-20."""
    dim, k = ns["dim"], ns["k"]
    records = ns["records"]
    centers = records["center"].astype(np.float64)
    halves = ref.half_extents(records["log2_volume"], dim)
    counts, group_nodes, list_offsets, list_ids, list_keys = (
        np.asarray(ns[name]) for name in
        ("points_per_node", "group_nodes", "list_offsets", "list_ids", "list_keys"))
    min2, max2 = ref.box_distance2(centers[:, None], halves[:, None], centers[None], halves[None],
                                   0.0)
    rmax2, offsets, ids, keys = (ns[name] for name in ("rmax2", "offsets", "ids", "keys"))
    widen = np.float32(1 + 2.0**-20)
    for g in range(len(group_nodes) - 1):
        own = np.arange(group_nodes[g], group_nodes[g + 1])
        partners = []
        for entry in range(list_offsets[g], list_offsets[g + 1]):
            other = np.arange(group_nodes[list_ids[entry]], group_nodes[list_ids[entry] + 1])
            assert list_keys[entry] <= min2[np.ix_(own, other)].min(), "key above the box distance"
            partners.extend(other.tolist())
        partners = np.array(partners)
        assert len(partners) <= 8
        for q in own:
            by_far = np.argsort(max2[q, partners], kind="stable")
            reached = np.cumsum(counts[partners][by_far]) >= k
            threshold = np.float32(max2[q, partners][by_far][np.argmax(reached)]) if reached.any() \
                else np.float32(np.inf)
            assert rmax2[q] == threshold * widen
            accepted = partners[min2[q, partners] <= rmax2[q]]
            expected = sorted(
                (float(np.float32(min2[q, o]) if min2[q, o] > 0
                       else np.float32(max2[q, o]) * np.float32(1.0000000133514320e-10)), int(o))
                for o in accepted)
            row = slice(offsets[q], offsets[q + 1])
            assert sorted(zip(keys[row].tolist(), ids[row].tolist())) == expected
            assert np.all(np.diff(keys[row]) >= 0)


def brute_nearest(pos, k, boxsize=0.0):
    """Every point's k + 1 nearest among all points, by brute force in float64
    from the same coordinates (periodic, by the nearest image, when boxsize >
    0): distances ascending and their indices."""
    pos = np.asarray(pos, np.float64)
    d = pos[:, None] - pos[None]
    if boxsize > 0:
        d -= boxsize * np.round(d / boxsize)
    d = np.sqrt((d**2).sum(-1))
    order = np.argsort(d, axis=1, kind="stable")[:, :k + 1]
    return np.take_along_axis(d, order, axis=1), order


def check_nearest(pos, k, dist, idx, boxsize=0.0):
    """dist and idx are every point's k nearest among all points: distances
    as brute force gives them, within the rounding of the kernels in the
    points' type (as the end-to-end tests allow: relative 2 (dim + 2) u, and
    in a periodic box an absolute 2 sqrt(dim) u boxsize, since a difference
    is rounded before it is wrapped), indices exactly wherever no
    neighbouring distance ties within that rounding."""
    pos = np.asarray(pos)
    dim, u = pos.shape[1], np.finfo(pos.dtype).eps / 2
    near, order = brute_nearest(pos, k, boxsize)
    rtol = 2 * (dim + 2) * u
    atol = 2 * np.sqrt(dim) * u * boxsize if boxsize > 0 else 0.0
    np.testing.assert_allclose(dist, near[:, :k], rtol=rtol, atol=atol)
    apart = np.diff(near, axis=1) > rtol * near[:, 1:] + atol   # slot j from slot j + 1
    untied = apart.copy()
    untied[:, 1:] &= apart[:, :-1]                               # and from slot j - 1
    np.testing.assert_array_equal(np.where(untied, idx, -1), np.where(untied, order[:, :k], -1))


def check_whole_search(ns):
    """The example's last search, the periodic one, and the open one agree
    with brute force for every point; the open one's node lists did not fit
    the first capacity, so the retry ran."""
    pos, side = ns["pos"], ns["side"]
    check_nearest(pos, 4, ns["dist"], ns["idx"], boxsize=side)
    check_nearest(pos, 4, *ns["search"](pos, 4, 4, side))
    _, _, leaf_offsets, records, half, _ = ns["grid_tree"](pos, 4, side)
    offsets, _, _ = ns["node_lists"](records, half, leaf_offsets, 4, 0.0)
    assert int(offsets[-1]) > len(records) // 256 + 512


REFERENCES = {
    "segment_sort": check_segment_sort,
    "node2node": check_node2node,
    "leaf2leaf": check_leaf2leaf,
    "whole_search": check_whole_search,
}


def test_every_handler_has_an_example_and_its_output():
    blocks = readme_blocks()
    assert sorted(blocks) == sorted((kind, name) for name in EXAMPLES
                                    for kind in ("example", "output"))
    for name in EXAMPLES:
        code = blocks["example", name]
        # Copied alone into a fresh interpreter, nothing else is defined.
        imports = code.split("\n\n")[0].splitlines()
        assert {"import jax, jax.numpy as jnp, numpy as np", "import kessor"} <= set(imports)
        assert all(line.startswith("import ") for line in imports)
        assert 'platform="CUDA"' in code


@cpu_only
@pytest.mark.parametrize("name", EXAMPLES)
def test_example_prints_what_the_readme_shows(standin_ffi, name):
    blocks = readme_blocks()
    namespace, printed = run_example(blocks["example", name])
    assert printed == blocks["output", name]
    REFERENCES[name](namespace)


@cpu_only
def test_node_example_without_x64_loses_log2_volume(standin_ffi):
    """Without x64, JAX converts the float64 records to float32 value by
    value and silently: the example's check stops it; without the check the
    call runs on boxes of volume 1 and prints other results."""
    code = readme_blocks()["example", "node2node"]
    x64_line = 'jax.config.update("jax_enable_x64", True)'
    check_line = "assert nodes.dtype == T"
    assert x64_line in code and check_line in code
    without_x64 = code.replace(x64_line, "pass")
    with pytest.raises(AssertionError):
        run_example(without_x64)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # not a word from JAX
        namespace, printed = run_example(without_x64.replace(check_line, "pass"))
    assert printed != readme_blocks()["output", "node2node"]
    nodes = standin_ffi.calls[-1][4]
    assert nodes.dtype == np.float32 and nodes.shape == (4, 3)
    assert nodes[:, -1].view(np.int32).tolist() == [0, 0, 0, 0]
    assert namespace["records"]["log2_volume"].tolist() == [0, 0, 2, 2]


@cpu_only
def test_leaf_example_in_double_without_x64_is_refused(standin_ffi):
    """NumPy float64 points become float32 without x64, without a warning,
    while the results declared with the points' dtype stay float64 (as JAX
    lowers them): the handler refuses the call."""
    code = readme_blocks()["example", "leaf2leaf"]
    points = ("pos = jnp.array(", "[3, 0], [4, 1]], jnp.float32)")
    assert all(text in code for text in points)
    code = code.replace(points[0], "pos = np.array(").replace(
        points[1], "[3, 0], [4, 1]], np.float64)")
    with warnings.catch_warnings(), pytest.raises(standin_ffi.jax.errors.JaxRuntimeError) as failure:
        warnings.simplefilter("error")
        run_example(code)
    assert str(failure.value) == (
        "INVALID_ARGUMENT: KnnLeaf2Leaf: result 0 (dist_out) has element type F64; expected F32")


def whole_search_functions():
    """The whole search example's registrations and functions, without its
    searches."""
    code = readme_blocks()["example", "whole_search"]
    namespace, printed = run_example(code[:code.index("\npos = ")])
    assert printed == ""
    return namespace


def search_in_original_order(ns, pts, order, leaf_offsets, lists, k):
    dist, idx = ns["leaf_search"](pts, leaf_offsets, *lists, k, 0.0)
    back = np.argsort(order)
    return np.asarray(dist)[back], np.asarray(order)[np.asarray(idx)[back]]


@cpu_only
def test_whole_search_misses_a_touching_neighbour_without_new_keys(standin_ffi):
    """A 2 x 2 x 2 grid (leaves of side 0.5, one group), k = 2, so the leaf
    search counts in passes of 8. Leaf 0 holds eight points in a cluster
    against its face x = 0.5, every two within squared distance 6e-12; one
    of them, q, lies on the face, and leaf 1 across it holds one point p,
    nearer to q than any cluster point. KnnNode2Node keys leaf 0's row by
    farthest-corner distances times 1e-10: itself 0.75e-10, then the face
    neighbours 1.5e-10 and beyond. After its own leaf, every point of leaf 0
    has 8 candidates within 6e-12, below 1.5e-10, so the walk ends there and
    q's second neighbour is a cluster point. With the new keys (all 0 here)
    every answer is exact."""
    ns = whole_search_functions()
    u = 2.0**-20
    q = [0.5 - 2.0**-25, 0.25, 0.25]                     # the largest float32 below 0.5
    others = [[0.5 - a * u, 0.25 + b * u, 0.25 + c * u]
              for a in (1, 2) for b in (0, 1) for c in (0, 1)][1:]
    p = [0.5 + 2.0**-22, 0.25, 0.25]
    exact = np.array([q] + others + [p])
    pos = exact.astype(np.float32)
    assert np.array_equal(pos, exact)                    # every coordinate exact in float32
    k = 2
    pts, order, leaf_offsets, records, half, _ = ns["grid_tree"](pos, 1, 1.0)
    assert leaf_offsets.tolist() == [0, 8, 9, 9, 9, 9, 9, 9, 9]

    offsets, ids, keys = ns["node_lists"](records, half, leaf_offsets, k, 0.0)
    row = slice(int(offsets[0]), int(offsets[1]))
    scale = np.float32(1.0000000133514320e-10)
    assert np.asarray(ids)[row][0] == 0 and np.asarray(ids)[row][1:4].tolist() == [1, 2, 4]
    assert np.asarray(keys)[row].tolist() == (
        np.float32([0.75] + [1.5] * 3 + [2.25] * 3 + [3]) * scale).tolist()
    cluster = exact[:8]
    within2 = ((cluster[:, None] - cluster[None]) ** 2).sum(-1)
    assert within2.max() < 6e-12 < np.asarray(keys)[row][1]

    dist, idx = search_in_original_order(ns, pts, order, leaf_offsets, (offsets, ids, keys), k)
    nearest_other = 1 + np.argmin(((exact[1:8] - exact[0]) ** 2).sum(-1))
    assert idx[0].tolist() == [0, nearest_other]         # p (index 8) is missed
    np.testing.assert_allclose(dist[0, 1], np.linalg.norm(exact[nearest_other] - exact[0]),
                               rtol=1e-6)
    assert np.linalg.norm(exact[8] - exact[0]) < dist[0, 1] / 4
    with pytest.raises(AssertionError):
        check_nearest(pos, k, dist, idx)

    lists = ns["leaf_lists"](offsets, ids, records["center"], half, 0.0)
    assert np.asarray(lists[2])[row].tolist() == [0.0] * 8
    check_nearest(pos, k, *search_in_original_order(ns, pts, order, leaf_offsets, lists, k))


@cpu_only
def test_whole_search_rekeyed_rows_need_the_sort(standin_ffi):
    """Re-keying can break a row's order when leaves differ in size: one
    group of four leaves in 2D, three small squares of side s = 2^-17 (Q,
    D on top of Q, and C one side s to the right of Q) and a unit square B
    to the left of Q, touching it. KnnNode2Node keys Q's row as Q, D, C
    (s^2, about 5.8e-11), B (its farthest-corner distance about 2, times
    1e-10); with the new keys it reads 0, 0, s^2, 0. Q holds a cluster of
    eight points within squared distance 5e-13 of each other against its
    face with B, and B one point p just across from the cluster's point q:
    unsorted, the walk ends at C and misses p; sorted, every answer is
    exact."""
    ns = whole_search_functions()
    s, u = 2.0**-17, 2.0**-22
    node = ns["grid_tree"](np.zeros((1, 2), np.float32), 1, 1.0)[3].dtype   # 2D float32 records
    records = np.zeros(4, node)
    records["center"] = [[1 + s / 2, s / 2], [1 + s / 2, 1.5 * s], [1 + 2.5 * s, s / 2],
                         [0.5, 0.5]]
    records["log2_volume"] = [-34, -34, -34, 0]          # sides s, s, s and 1
    half = np.array([[s / 2, s / 2]] * 3 + [[0.5, 0.5]], np.float32)
    q = [1, s / 2]
    others = [[1 + a * u, s / 2 + b * u]
              for a, b in [(0, -1), (0, 1), (1, -1), (1, 0), (1, 1), (2, 0), (2, 1)]]
    p = [1 - 2.0**-24, s / 2]
    exact = np.array([q] + others + [p])
    pos = exact.astype(np.float32)
    assert np.array_equal(pos, exact)
    leaf_offsets = np.array([0, 8, 8, 8, 9], np.int32)   # Q: the cluster, B: p
    order = np.arange(len(pos))                          # already sorted leaf by leaf
    k = 2

    offsets, ids, keys = ns["node_lists"](records, half, leaf_offsets, k, 0.0)
    row = slice(int(offsets[0]), int(offsets[1]))
    assert np.asarray(ids)[row].tolist() == [0, 1, 2, 3]
    assert np.all(np.diff(np.asarray(keys)[row]) >= 0)
    new_keys = ns["leaf_keys"](offsets, ids, records["center"], half, 0.0)
    assert np.asarray(new_keys)[row].tolist() == [0, 0, np.float32(s * s), 0]
    cluster = exact[:8]
    assert ((cluster[:, None] - cluster[None]) ** 2).sum(-1).max() < 5e-13 < s * s

    dist, idx = search_in_original_order(ns, pos, order, leaf_offsets,
                                         (offsets, ids, new_keys), k)
    assert idx[0, 1] != 8                                # p is missed
    with pytest.raises(AssertionError):
        check_nearest(pos, k, dist, idx)

    lists = ns["leaf_lists"](offsets, ids, records["center"], half, 0.0)
    assert np.asarray(lists[1])[row].tolist()[-1] == 2  # C last
    check_nearest(pos, k, *search_in_original_order(ns, pos, order, leaf_offsets, lists, k))


# (dim, depth, k, side, periodic): in the unit cube, one group of 2^dim
# leaves (depth 1) up to 256 leaves, k within one pass of each width and
# beyond it, periodic and open; in cubes of sides that are no power of two,
# whose cells (6.25, 3/16, 3/4) lie in node boxes larger than themselves.
WHOLE_SEARCHES = [
    (2, 1, 4, 1.0, True),
    (2, 3, 4, 1.0, True),
    (2, 3, 16, 1.0, True),
    (2, 4, 40, 1.0, True),
    (3, 2, 8, 1.0, True),
    (3, 1, 33, 1.0, True),
    (4, 1, 5, 1.0, True),
    (2, 3, 16, 1.0, False),
    (3, 2, 33, 1.0, False),
    (2, 4, 4, 100.0, True),
    (2, 4, 4, 100.0, False),
    (2, 4, 8, 3.0, True),
    (3, 2, 33, 3.0, False),
]


@cpu_only
@pytest.mark.parametrize("dtype", [np.float32, np.float64], ids=["float32", "float64"])
@pytest.mark.parametrize(
    "dim, depth, k, side, periodic", WHOLE_SEARCHES,
    ids=[f"d{d}-depth{t}-k{k}-side{s:g}-{'periodic' if p else 'open'}"
         for d, t, k, s, p in WHOLE_SEARCHES])
def test_whole_search_matches_brute_force(standin_ffi, jax, dtype, dim, depth, k, side, periodic):
    """The example's functions, as they stand, in either type: float64
    points with x64 on give float64 distances from float32 keys. Every side
    here is one that float32 holds, so nothing warns."""
    jax.config.update("jax_enable_x64", dtype == np.float64)
    ns = whole_search_functions()
    pos = dtype(side) * np.random.default_rng([dim, depth, k]).random((2000, dim), dtype)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        dist, idx = ns["search"](pos, k, depth, side, periodic)
    assert dist.dtype == dtype
    check_nearest(pos, k, dist, idx, side if periodic else 0.0)


@cpu_only
def test_periodic_search_misses_neighbours_with_open_group_keys(standin_ffi):
    """In a periodic box, group keys of the open distance are no lower bound:
    groups on opposite faces touch across the wrap. Keyed so, KnnNode2Node
    leaves out nodes across the wrap, and points near the faces get farther
    neighbours; with the example's periodic group keys every answer is
    exact."""
    ns = whole_search_functions()
    pos = np.random.default_rng(7).random((2000, 2), np.float32)
    k, depth = 4, 3
    periodic_keys = ns["group_list"]
    ns["group_list"] = lambda records, half, boxsize: periodic_keys(records, half, 0.0)
    dist, idx = ns["search"](pos, k, depth, 1.0, periodic=True)
    near, _ = brute_nearest(pos, k, 1.0)
    wrong = np.abs(dist - near[:, :k]).max(1) > 1e-6
    assert wrong.sum() >= 50, wrong.sum()
    # Only points near a face: their neighbours across the wrap are missed.
    assert np.all(np.minimum(pos[wrong], 1 - pos[wrong]).min(1) < near[wrong, k - 1])
    with pytest.raises(AssertionError):
        check_nearest(pos, k, dist, idx, boxsize=1.0)

    ns["group_list"] = periodic_keys
    check_nearest(pos, k, *ns["search"](pos, k, depth, 1.0, periodic=True), boxsize=1.0)


@cpu_only
def test_node_lists_of_a_call_without_room_are_not_a_prefix_of_the_complete_ones(standin_ffi,
                                                                                 jax):
    """As the KnnNode2Node section says: when the entries do not fit, the
    lists are not to be used, not even below the capacity. The rows wholly
    below it are whole, but the row that crosses it holds the entries the
    walk met first, sorted, which are not the complete row's nearest ones.
    The whole search's tree of 2,000 points with room for 513 entries."""
    ns = whole_search_functions()
    pos = np.random.default_rng(7).random((2000, 2), np.float32)
    _, _, leaf_offsets, records, half, _ = ns["grid_tree"](pos, 4, 1.0)
    num_nodes = len(records)
    nodes = records.view(np.float32).reshape(num_nodes, 3)

    def node_lists(capacity):
        n2n = jax.ffi.ffi_call("kessor_KnnNode2Node", (
            jax.ShapeDtypeStruct((num_nodes,), np.float32),
            jax.ShapeDtypeStruct((num_nodes + 1,), np.int32),
            jax.ShapeDtypeStruct((capacity,), np.int32),
            jax.ShapeDtypeStruct((capacity,), np.float32)))
        _, offsets, ids, keys = map(np.asarray, n2n(
            *ns["group_list"](records, half, 0.0), nodes, np.diff(leaf_offsets),
            k=np.int32(4), blocksize_fill=np.uint64(128), blocksize_sort=np.uint64(64),
            boxsize=np.float32(0), dim=np.int32(2)))
        return offsets, ids, keys

    capacity = 513
    offsets, ids, keys = node_lists(capacity)
    total = int(offsets[-1])
    assert total > capacity                             # the call had too little room
    full_offsets, full_ids, full_keys = node_lists(total)
    np.testing.assert_array_equal(offsets, full_offsets)  # the counts are complete
    crossing = int(np.searchsorted(offsets, capacity, side="right")) - 1
    start, end = int(offsets[crossing]), int(offsets[crossing + 1])
    assert start < capacity < end
    np.testing.assert_array_equal(ids[:start], full_ids[:start])
    written = slice(start, capacity)
    assert np.all(np.diff(keys[written]) >= 0)          # what was written is sorted
    # but is not the complete row's beginning: a farther entry stands in it.
    assert sorted(ids[written]) != sorted(full_ids[written])
    assert keys[written].max() > full_keys[written].max()


# (points, depth, side, the ValueError's message): points outside [0, side)
# on some axis, a NaN among them; a depth below 1; a side that is no length.
SEARCH_REFUSALS = {
    "point_at_the_side": ([[1, 2], [100, 3]], 2, 100.0,
                          "1 of 2 points lie outside [0, 100.0) on some axis; the first, "
                          "point 1, is at [100.0, 3.0]"),
    "point_below_zero": ([[1, 2], [3, -0.5], [-1, 0]], 2, 100.0,
                         "2 of 3 points lie outside [0, 100.0) on some axis; the first, "
                         "point 1, is at [3.0, -0.5]"),
    "nan_coordinate": ([[np.nan, 2], [1, 2]], 2, 100.0,
                       "1 of 2 points lie outside [0, 100.0) on some axis; the first, "
                       "point 0, is at [nan, 2.0]"),
    "depth_0": ([[1, 2]], 0, 100.0,
                "depth is 0; it must be at least 1 (one group of 2^dim leaves)"),
    "depth_-1": ([[1, 2]], -1, 100.0,
                 "depth is -1; it must be at least 1 (one group of 2^dim leaves)"),
    "side_0": ([[0, 0]], 2, 0.0, "side is 0.0; it must be positive and finite"),
    "side_inf": ([[1, 2]], 2, np.inf, "side is inf; it must be positive and finite"),
}


@pytest.mark.parametrize("name", SEARCH_REFUSALS)
def test_whole_search_refuses_what_its_grid_cannot_hold(standin_ffi, name):
    """A point outside the cube would be searched in a cell that does not
    hold it, and a depth below 1 leaves no group: the search refuses both
    before any call."""
    points, depth, side, message = SEARCH_REFUSALS[name]
    ns = whole_search_functions()
    with pytest.raises(ValueError) as refusal:
        ns["search"](np.array(points, np.float32), 4, depth, side, periodic=True)
    assert str(refusal.value) == message
    assert standin_ffi.calls == []


# (dim, depth, side, periodic, dtype): cells that are their node boxes (side
# 1); cells in node boxes larger than themselves (6.25 in 8, 3/4 in 1,
# 0.00625 in 0.0078125: centres that float32 rounds); and a side just below a
# power of two, whose cells fit their power-of-two boxes with a margin of
# 2^-32, less than float32's rounding of the centres: those nodes get boxes
# twice as large.
KEY_BOUNDS = [
    (2, 3, 1.0, True, np.float64),
    (2, 4, 100.0, True, np.float32),
    (3, 2, 3.0, False, np.float64),
    (2, 4, 0.1, True, np.float32),
    (2, 3, 0.1, False, np.float32),
    (2, 1, 1 - 2.0**-30, False, np.float32),
]


@cpu_only
@pytest.mark.parametrize(
    "dim, depth, side, periodic, dtype", KEY_BOUNDS,
    ids=[f"d{d}-depth{t}-side{s:.10g}-{'periodic' if p else 'open'}-{np.dtype(T).name}"
         for d, t, s, p, T in KEY_BOUNDS])
def test_whole_search_keys_bound_what_each_search_needs(standin_ffi, jax, dim, depth, side,
                                                        periodic, dtype):
    """What the example's search hands each handler, against float64
    geometry from the cells' integer coordinates: every point lies in its
    leaf's cell; every node box, as KnnNode2Node reads it from the record,
    holds its cell, and the next smaller one would not; every group key is
    the squared distance between the nearest node boxes of the two groups,
    rounded to float32 (at most 2^-24 above it), and every leaf key the
    squared distance between the two cells, at most 2^-23 above it. The
    search agrees with brute force, and warns of nothing: float32 points
    wrap by float32(side) with errors of their own size."""
    jax.config.update("jax_enable_x64", dtype == np.float64)
    ns = whole_search_functions()
    seen = {}
    for name in ("grid_tree", "group_list", "leaf_search"):
        def spy(*args, name=name, function=ns[name]):
            seen[name] = args, function(*args)
            return seen[name][1]
        ns[name] = spy
    pos = dtype(side) * np.random.default_rng(dim).random((2000, dim), dtype)
    k, cells, boxsize = 4, 2**depth, side if periodic else 0.0
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        check_nearest(pos, k, *ns["search"](pos, k, depth, side, periodic), boxsize)

    pts, _, leaf_offsets, records, _, (cell_centers, _) = seen["grid_tree"][1]
    corner = np.asarray(cell_centers) - 0.5
    assert np.array_equal(corner, np.round(corner))
    cell = side / cells
    in_cells = pts.astype(np.float64) / cell - np.repeat(corner, np.diff(leaf_offsets), axis=0)
    assert np.all((in_cells >= 0) & (in_cells <= 1))

    center = records["center"].astype(np.float64)
    half = ref.half_extents(records["log2_volume"], dim)

    def holds(half):
        return (center - half <= corner * cell) & (center + half >= (corner + 1) * cell)
    assert np.all(holds(half)) and not np.all(holds(half / 2))

    group_offsets, group_ids, group_keys, _ = seen["group_list"][1]
    node_min2, _ = ref.box_distance2(center[:, None], half[:, None], center[None], half[None],
                                     boxsize)
    groups = len(records) // 2**dim
    group_min2 = node_min2.reshape(groups, 2**dim, groups, 2**dim).min((1, 3))
    rows = np.repeat(np.arange(groups), np.diff(group_offsets))
    np.testing.assert_allclose(group_keys, group_min2[rows, group_ids], rtol=2.0**-24, atol=0)

    _, _, offsets, ids, keys, _, _ = seen["leaf_search"][0]
    offsets, ids, keys = (np.asarray(a) for a in (offsets, ids, keys))
    entries = int(offsets[-1])
    rows = np.repeat(np.arange(len(offsets) - 1), np.diff(offsets))
    d = ref.wrapped(corner[ids[:entries]] - corner[rows], cells if periodic else 0)
    cell_min2 = (np.maximum(np.abs(d) - 1, 0) ** 2).sum(-1) * cell**2
    np.testing.assert_allclose(keys[:entries], cell_min2, rtol=2.0**-23, atol=0)


@cpu_only
@pytest.mark.parametrize("side, expected", [(0.125, [0, 1]), (0.1, [1, 0])])
def test_float64_wrap_is_by_the_side_as_float32_holds_it(xla, kessor, side, expected):
    """The wrap adds or subtracts float32(side), also in float64: exact where
    float32 holds the side; where it does not, point 0, 2e-5 away across the
    wrap, comes out |side - float32(side)| farther, behind point 1 at
    2.0001e-5."""
    query = np.array([1e-5, 0.05])
    points = np.array([[side - 1e-5, 0.05], [1e-5 + 2.0001e-5, 0.05]])
    indices, dist = leaf_search_call(xla, kessor, [points], [0.0], query, 2, boxsize=side)
    near = np.linalg.norm(ref.wrapped(points - query, side), axis=-1)
    assert np.argsort(near).tolist() == [0, 1]
    assert indices == expected
    error = abs(side - float(np.float32(side)))           # for point 0 alone
    np.testing.assert_allclose(dist - near[indices], np.array([error, 0])[indices], atol=1e-16)


@cpu_only
def test_whole_search_warns_of_a_periodic_side_float32_does_not_hold(standin_ffi, jax):
    """In float64 with side 0.1 the search warns, naming the error, and runs:
    its distances are off by more than float64's rounding, and by at most
    |side - float32(side)| on each axis."""
    jax.config.update("jax_enable_x64", True)
    ns = whole_search_functions()
    dim, depth, k, side = 2, 4, 4, 0.1
    pos = side * np.random.default_rng(1).random((2000, dim))
    with pytest.warns(UserWarning) as warned:
        dist, idx = ns["search"](pos, k, depth, side, periodic=True)
    assert [str(w.message) for w in warned] == [
        "float32 does not hold the side 0.1: the searches wrap by 0.10000000149011612, so a "
        "pair across the wrap comes out up to 1.5e-09 off on each axis; give the side in units "
        "that float32 holds exactly"]
    near, _ = brute_nearest(pos, k, side)
    error = abs(side - float(np.float32(side)))
    np.testing.assert_allclose(dist, near[:, :k], rtol=2 * (dim + 2) * 2.0**-53,
                               atol=np.sqrt(dim) * error)
    with pytest.raises(AssertionError):
        check_nearest(pos, k, dist, idx, side)


def run_example_command(build_dir, *args, expect_returncode=0, root=ROOT):
    """tools/run_example of the tree `root`, with KESSOR_BUILD_DIR=build_dir,
    or unset when build_dir is None."""
    env = dict(os.environ, PYTHON=sys.executable)
    env.pop("KESSOR_BUILD_DIR", None)
    if build_dir is not None:
        env["KESSOR_BUILD_DIR"] = str(build_dir)
    run = subprocess.run([root / "tools" / "run_example", *args], env=env, capture_output=True,
                         text=True, timeout=600)
    assert run.returncode == expect_returncode, run.stderr
    return run


@pytest.fixture
def example_tree(tmp_path):
    """A tree of the command and the README alone, without a build."""
    (tmp_path / "tools").mkdir()
    for name in ("tools/run_example", "README.md"):
        (tmp_path / name).write_bytes((ROOT / name).read_bytes())
    (tmp_path / "tools/run_example").chmod(0o755)
    return tmp_path


@cpu_only
def test_run_example_runs_a_program_of_ones_own(build_dir, tmp_path):
    """tools/run_example runs a JAX program on the cpu backend with its
    arguments; a refused call raises JaxRuntimeError as on a GPU."""
    program = tmp_path / "program.py"
    program.write_text(
        "import sys\n"
        "import jax, jax.numpy as jnp, numpy as np\n"
        "import kessor\n"
        'jax.ffi.register_ffi_target("sort", kessor.SegmentSort(), platform="CUDA")\n'
        'sort = jax.ffi.ffi_call("sort", (jax.ShapeDtypeStruct((2,), jnp.float32),\n'
        '                                 jax.ShapeDtypeStruct((2,), jnp.int32)))\n'
        "keys, vals = sort(jnp.array([0, 2], jnp.int32), jnp.array([2, 1], jnp.float32),\n"
        "                  jnp.array([0, 1], jnp.int32), smem_size=np.uint64(8))\n"
        "print(sys.argv[1:], keys, vals)\n"
        "try:\n"
        "    sort(jnp.array([0, 2], jnp.int32), jnp.array([2, 1], jnp.float32),\n"
        "         jnp.array([0], jnp.int32), smem_size=np.uint64(8))\n"
        "except jax.errors.JaxRuntimeError as error:\n"
        "    print(error)\n")
    run = run_example_command(build_dir, str(program), "an", "argument")
    assert run.stdout == (
        "['an', 'argument'] [1. 2.] [1 0]\n"
        "INVALID_ARGUMENT: SegmentSort: input 2 (vals_in) holds 1 elements; expected at least 2 "
        "(the number of keys)\n")


@cpu_only
@pytest.mark.parametrize("name", EXAMPLES)
def test_run_example_prints_what_the_readme_shows(build_dir, name):
    assert run_example_command(build_dir, name).stdout == readme_blocks()["output", name]


def test_standin_refuses_what_it_does_not_model(standin_ffi, jax, kessor):
    """A call inside jax.jit or jax.vmap, ffi_call options beyond vmap_method
    and has_side_effect, and a registration for another API version are
    refused rather than served differently from XLA."""
    jax.ffi.register_ffi_target("sort", kessor.SegmentSort(), platform="CUDA")
    shapes = (jax.ShapeDtypeStruct((1,), np.float32), jax.ShapeDtypeStruct((1,), np.int32))
    sort = jax.ffi.ffi_call("sort", shapes, vmap_method="sequential")
    for transform in (jax.jit, jax.vmap):
        with pytest.raises(NotImplementedError, match="inside a transformed function"):
            transform(lambda keys: sort(i32(0, 1), keys, i32(0), smem_size=np.uint64(8)))(f32(1))
    with pytest.raises(NotImplementedError, match="input_output_aliases"):
        jax.ffi.ffi_call("sort", shapes, input_output_aliases={1: 0})
    with pytest.raises(NotImplementedError, match="api_version=1"):
        jax.ffi.register_ffi_target("sort0", kessor.SegmentSort(), platform="CUDA", api_version=0)


@pytest.mark.parametrize("args, message", [
    (["segment_sort"], "{tmp} is no cpu backend build with KESSOR_BUILD_TESTS=ON: unset "
                       "KESSOR_BUILD_DIR to use build/test-cpu, which this command makes, "
                       "or name such a build"),
    (["no_such_file.py"], "no program no_such_file.py"),
    (["no/such/program"], "no program no/such/program"),
    (["no_such_example"], "no program or README example no_such_example; the examples are "
                          "segment_sort, node2node, leaf2leaf, whole_search"),
    ([], None),
], ids=["not_a_build", "no_file", "no_path", "no_example", "no_arguments"])
def test_run_example_refuses_a_mistake_in_one_line(tmp_path, args, message):
    """A folder that is no cpu backend build with the stand-in, a program
    that does not exist and an example the README does not have are refused
    at once, each with one line that says what is wrong."""
    run = run_example_command(tmp_path, *args, expect_returncode=2)
    expected = ("usage: tools/run_example EXAMPLE | PROGRAM.py [ARGS...]" if message is None
                else "run_example: " + message.format(tmp=tmp_path))
    assert run.stderr == expected + "\n"
    assert run.stdout == ""


@cpu_only
def test_run_example_uses_its_own_build_when_up_to_date(build_dir, example_tree):
    """Without KESSOR_BUILD_DIR the command takes build/test-cpu of its tree:
    an up-to-date build runs at once, without a word of its own."""
    (example_tree / "build").mkdir()
    (example_tree / "build" / "test-cpu").symlink_to(build_dir.resolve())
    run = run_example_command(None, "segment_sort", root=example_tree)
    assert run.stdout == readme_blocks()["output", "segment_sort"]
    assert run.stderr == ""


def test_run_example_makes_its_build_on_first_use_and_says_so(example_tree):
    """Without a build the command configures build/test-cpu itself, saying
    so first; a build that fails (here: no sources to configure) ends in one
    line that names its log."""
    run = run_example_command(None, "segment_sort", root=example_tree, expect_returncode=2)
    log = example_tree / "build" / "test-cpu.run_example.log"
    assert run.stderr == (
        "run_example: building the cpu backend in build/test-cpu (once; a few minutes)\n"
        f"run_example: configuring build/test-cpu failed (its output: {log})\n")
    assert "CMakeLists.txt" in log.read_text()


# --- the Errors section -----------------------------------------------------------


def i32(*values):
    return np.array(values, np.int32)


def f32(*values):
    return np.array(values, np.float32)


def sort_call(offsets=i32(0, 3), keys=f32(3, 1, 2), vals=i32(0, 1, 2), n_out=3,
              smem_size=np.uint64(8), extra_args=()):
    return ("SegmentSort", [offsets, keys, vals, *extra_args],
            [np.zeros(n_out, np.float32), np.zeros(n_out, np.int32)], {"smem_size": smem_size})


def leaf_call(src=np.zeros((2, 2), np.float32), qry=np.zeros((1, 2), np.float32),
              qry_leaf_offsets=i32(0, 1), k=2, boxsize=0.0):
    q = qry.shape[0]
    return ("KnnLeaf2Leaf",
            [i32(0, 1)[:len(qry_leaf_offsets)], i32(0), f32(0), i32(0, len(src)), src,
             qry_leaf_offsets, qry],
            [np.zeros((q, max(k, 0)), qry.dtype), np.zeros((q, max(k, 0)), np.int32),
             np.zeros((q, 2), qry.dtype)],
            {"k": np.int32(k), "boxsize": np.float32(boxsize)})


def node_call(dim=2, nodes=None, group_offsets=i32(0, 1), node_counts=i32(1), capacity=512,
              blocksize_fill=32, blocksize_sort=32, k=1):
    num_nodes = len(node_counts)
    if nodes is None:
        nodes = np.zeros((num_nodes, dim + 1), np.float32)
    groups = len(group_offsets) - 1
    return ("KnnNode2Node",
            [np.arange(groups + 1, dtype=np.int32), np.arange(max(groups, 1), dtype=np.int32),
             np.zeros(max(groups, 1), np.float32), group_offsets, nodes, node_counts],
            [np.zeros(max(num_nodes, 1), np.float32), np.zeros(num_nodes + 1, np.int32),
             np.zeros(capacity, np.int32), np.zeros(capacity, np.float32)],
            {"k": np.int32(k), "blocksize_fill": np.uint64(blocksize_fill),
             "blocksize_sort": np.uint64(blocksize_sort), "boxsize": np.float32(0),
             "dim": np.int32(dim)})


def renamed(call, **names):
    """The call with its attributes renamed: old name=new name."""
    handler, args, rets, attrs = call
    return handler, args, rets, {names.get(name, name): value for name, value in attrs.items()}


UNSUPPORTED = ("\nUnsupported template parameter combination for (dim, tvec) in {} -- "
               "Only supporting:\n(2, float), (2, double),")

# (call, code, what the message starts with or matches, text the Errors
# section quotes for it, whether the call reaches device work)
ERROR_CASES = {
    "attribute_of_another_type": (
        sort_call(smem_size=np.int64(8)), 3,
        "[execute] Failed to decode all FFI handler operands (bad operands at: 6)\n"
        "Diagnostics:\nWrong scalar data type: expected U64 but got S64",
        ["[execute] Failed to decode all FFI handler operands (bad operands at: 6)",
         "Wrong scalar data type: expected U64 but got S64"], False),
    "one_argument_too_many": (
        sort_call(extra_args=[i32(0)]), 3, "[execute] Wrong number of arguments: expected 3 but got 4",
        ["[execute] Wrong number of arguments: expected 3 but got 4"], False),
    "buffer_too_short": (
        sort_call(keys=f32(*range(7)), vals=i32(*range(6)), n_out=7), 3,
        "SegmentSort: input 2 (vals_in) holds 6 elements; expected at least 7 (the number of keys)",
        ["SegmentSort: input 2 (vals_in) holds 6 elements; expected at least 7 (the number of keys)"],
        False),
    "query_points_of_another_type": (
        leaf_call(src=np.zeros((2, 2), np.float64)), 3,
        "KnnLeaf2Leaf: input 6 (qry_pos) has element type F32; expected F64",
        ["KnnLeaf2Leaf: input 6 (qry_pos) has element type F32; expected F64"], False),
    "leaf_dim_11": (
        leaf_call(src=np.zeros((2, 11), np.float32), qry=np.zeros((1, 11), np.float32)), 13,
        UNSUPPORTED.format("KnnLeaf2LeafFFIHost"),
        ["Unsupported template parameter combination for (dim, tvec) in KnnLeaf2LeafFFIHost "
         "-- Only supporting:", "`KnnNode2NodeFFIHost`"], False),
    "negative_k_leaf": (
        leaf_call(k=-1), 3, "KnnLeaf2Leaf: attribute k is -1; expected 0 to 2147483616",
        ["`k` is 0 or more"], False),
    "negative_k_node": (
        node_call(k=-2**31), 3,
        "KnnNode2Node: attribute k is -2147483648; expected 0 to 2147483647", [], False),
    "node_dim_1": (
        node_call(dim=1), 13, UNSUPPORTED.format("KnnNode2NodeFFIHost"), [], False),
    "capacity_below_the_scratch": (
        node_call(capacity=1), 13,
        re.compile(r"Scan allocation too small!  Needed: \d+ bytes\.Have:4 bytes\. "),
        ["Scan allocation too small!  Needed: N bytes.Have:M bytes. "], True),
    "no_segments": (
        sort_call(offsets=i32(0)), 13, "CUDA error: invalid configuration argument",
        ["CUDA error: invalid configuration argument"], True),
    "no_query_leaves": (
        leaf_call(qry_leaf_offsets=i32(0)), 13, "CUDA error: invalid configuration argument",
        [], True),
    "no_groups": (
        node_call(group_offsets=i32(0)), 13, "CUDA error: invalid configuration argument", [], True),
    "no_nodes": (
        node_call(group_offsets=i32(0, 0), node_counts=i32()), 13,
        "CUDA error: invalid configuration argument", [], True),
    "sort_block_of_2048_threads": (
        node_call(blocksize_sort=2048), 13, "CUDA error: invalid configuration argument", [], True),
    "smem_size_6145": (
        sort_call(smem_size=np.uint64(6145)), 13, "CUDA error: invalid argument",
        ["CUDA error: invalid argument", "`smem_size` above 6144"], True),
    "fill_block_over_48_KiB": (
        node_call(dim=6, blocksize_fill=1024), 13, "CUDA error: invalid argument", [], True),
    "fill_block_not_a_multiple_of_32": (
        node_call(blocksize_fill=48), 13,
        "KnnNode2Node: blocksize_fill is 48; it must be a multiple of 32",
        ["KnnNode2Node: blocksize_fill is N; it must be a multiple of 32"], False),
    "attribute_misspelt": (
        renamed(sort_call(), smem_size="smem"), 3,
        "[execute] Failed to decode all FFI handler operands (bad operands at: 6)\n"
        "Diagnostics:\nAttribute name mismatch: smem vs smem_size",
        ["Attribute name mismatch: smem vs smem_size"], False),
    # XLA sorts the attributes by name: `size` for `boxsize` comes after `k`,
    # so both of the handler's attributes meet a name other than their own.
    "attribute_misspelt_shifts_the_comparison": (
        renamed(leaf_call(), boxsize="size"), 3,
        "[execute] Failed to decode all FFI handler operands (bad operands at: 11, 12)\n"
        "Diagnostics:\nAttribute name mismatch: size vs kAttribute name mismatch: k vs boxsize",
        ["Attribute name mismatch: size vs kAttribute name mismatch: k vs boxsize"], False),
}


@pytest.mark.parametrize("name", [
    pytest.param(name, marks=[cpu_only] if case[4] else []) for name, case in ERROR_CASES.items()])
def test_errors_section_gives_the_handlers_messages(xla, kessor, name):
    (handler, args, rets, attrs), code, expected, quoted, _ = ERROR_CASES[name]
    outcome = xla.call(getattr(kessor, handler)(), args, rets, attrs)
    assert outcome.code == code
    if isinstance(expected, re.Pattern):
        assert expected.fullmatch(outcome.message), outcome.message
    else:
        assert outcome.message.startswith(expected), outcome.message
    section = readme_section("Errors") + readme_section("Use from JAX")
    for text in quoted:
        assert text in section


def test_jax_reuses_a_compilation_for_an_equal_attribute_value(kessor, jax):
    """As the Errors section says: a call compiled for smem_size np.uint64(8)
    serves smem_size=8 (S64) unrefused, and one compiled for smem_size=9
    refuses np.uint64(9). XLA's CPU runtime offers no CUDA stream, so every
    call fails in the binding; which operands it names tells the attribute
    types the call was compiled with."""
    jax.ffi.register_ffi_target("kessor_SegmentSort_cache_test", kessor.SegmentSort(),
                                platform="cpu")
    call = jax.ffi.ffi_call("kessor_SegmentSort_cache_test", (
        jax.ShapeDtypeStruct((3,), np.float32), jax.ShapeDtypeStruct((3,), np.int32)))
    args = (i32(0, 3), f32(3, 1, 2), i32(0, 1, 2))

    def bad_operands(smem_size):
        with pytest.raises(jax.errors.JaxRuntimeError) as failure:
            jax.block_until_ready(call(*args, smem_size=smem_size))
        return re.search(r"bad operands at: ([\d, ]+)\)", str(failure.value)).group(1)

    assert bad_operands(np.uint64(8)) == "0"
    assert bad_operands(8) == "0"
    assert bad_operands(9) == "0, 6"
    assert bad_operands(np.uint64(9)) == "0, 6"
    assert bad_operands(np.uint64(10)) == "0"


def test_a_target_registered_for_cuda_is_not_found_on_the_host(kessor, jax):
    """JAX without a GPU runs the call on the CPU, XLA's platform "Host", for
    which no handler of the target is registered: XLA refuses it with
    NOT_FOUND, as the Errors section quotes it."""
    if jax.default_backend() != "cpu":
        pytest.skip(f"JAX runs on {jax.default_backend()} here")
    target = "kessor_SegmentSort_not_found_test"
    jax.ffi.register_ffi_target(target, kessor.SegmentSort(), platform="CUDA")
    call = jax.ffi.ffi_call(target, (
        jax.ShapeDtypeStruct((3,), np.float32), jax.ShapeDtypeStruct((3,), np.int32)))
    with pytest.raises(jax.errors.JaxRuntimeError) as failure:
        jax.block_until_ready(call(i32(0, 3), f32(3, 1, 2), i32(0, 1, 2), smem_size=np.uint64(8)))
    assert str(failure.value) == (
        f"NOT_FOUND: No FFI handler registered for {target} on a platform Host (canonical host)")
    assert ("`NOT_FOUND: No FFI handler registered for kessor_... on a platform Host`"
            in readme_section("Errors"))


# --- the conventions of "Use from JAX" ------------------------------------------


@cpu_only
@pytest.mark.parametrize("difference, wrapped", [
    (0.625, -0.375),
    (-1.5, -0.5),     # the lowest difference that one wrap brings to the nearest image
    (1.375, 0.375),   # near the highest
    (1.625, 0.625),   # beyond: wrapped once, to 0.625 sides, not to the nearest image
])
def test_boxsize_wraps_each_difference_once(xla, kessor, difference, wrapped):
    """Leaf-to-leaf distances are Euclidean, each coordinate difference
    wrapped once by the box side (every value here is exact in float32)."""
    side = 8.0
    src = np.array([[difference * side, 4.0]], np.float32)
    qry = np.array([[0.0, 0.0]], np.float32)
    handler, args, rets, attrs = leaf_call(src=src, qry=qry, k=1, boxsize=side)
    args[3] = i32(0, 1)
    outcome = xla.call(getattr(kessor, handler)(), args, rets, attrs)
    assert outcome.ok, outcome.message
    assert rets[0][0, 0] == np.sqrt(np.float32((wrapped * side) ** 2 + 16))
    assert rets[1][0, 0] == 0


@cpu_only
def test_longer_results_are_accepted_and_filled_as_rows_of_k_from_their_start(xla, kessor):
    """As the Errors section says: a buffer longer than its counts need is
    accepted, and the leaf-to-leaf results are q × k values from the start of
    each buffer, rows of k one after another, whatever the buffer's shape."""
    pos = np.array([[0, 0], [1, 0], [0, 1], [3, 0], [4, 1]], np.float32)
    leaves = i32(0, 3, 5)
    args = [i32(0, 2, 4), i32(0, 1, 1, 0), f32(0, 4, 0, 4), leaves, pos, leaves, pos]
    attrs = {"k": np.int32(3), "boxsize": np.float32(0)}

    def indices(shape):
        rets = [np.full(shape, -7, np.float32), np.full(shape, -7, np.int32),
                np.zeros((5, 2), np.float32)]
        outcome = xla.call(kessor.KnnLeaf2Leaf(), args, rets, attrs)
        assert outcome.ok, outcome.message
        return rets[1]

    rows = indices((5, 3))
    assert rows.tolist() == [[0, 1, 2], [1, 0, 2], [2, 0, 1], [3, 4, 1], [4, 3, 1]]
    wide = indices((5, 4))
    assert wide.reshape(-1)[:15].tolist() == rows.reshape(-1).tolist()
    assert wide.reshape(-1)[15:].tolist() == [-7] * 5
    assert wide[0].tolist() == [0, 1, 2, 1]  # the first point's row, then the second's


def leaf_search_call(xla, kessor, source_leaves, keys, query, k, boxsize=0.0):
    """KnnLeaf2Leaf for one query point, whose row lists every source leaf
    (arrays of 2D points, all of one type), in order, with the given keys;
    returns its indices and distances."""
    dtype = source_leaves[0].dtype
    src = np.concatenate(source_leaves)
    src_offsets = np.cumsum([0] + [len(leaf) for leaf in source_leaves]).astype(np.int32)
    leaves = len(source_leaves)
    args = [i32(0, leaves), np.arange(leaves, dtype=np.int32), np.array(keys, np.float32),
            src_offsets, src, i32(0, 1), np.array([query], dtype)]
    rets = [np.zeros((1, k), dtype), np.zeros((1, k), np.int32), np.zeros((1, 2), dtype)]
    outcome = xla.call(kessor.KnnLeaf2Leaf(), args, rets,
                       {"k": np.int32(k), "boxsize": np.float32(boxsize)})
    assert outcome.ok, outcome.message
    return rets[1][0].tolist(), rets[0][0]


COPIES = np.zeros((8, 2), np.float32)   # eight copies of the query point
FAR = np.array([[1e20, 0]], np.float32)  # its squared distance overflows float32


@cpu_only
@pytest.mark.parametrize("source_leaves, keys, k, expected", [
    # Eight copies of the query point, then a ninth: the last met takes slot K - 1.
    ([COPIES, COPIES[:1]], [0, 0], 8, [0, 1, 2, 3, 4, 5, 6, 8]),
    # The same with k = 5 (K = 8): slot K - 1 is not returned.
    ([COPIES, COPIES[:1]], [0, 0], 5, [0, 1, 2, 3, 4]),
    # Passes for k > 32 keep walk order.
    ([np.zeros((40, 2), np.float32), COPIES[:1]], [0, 0], 33, list(range(33))),
    # A squared distance that overflows ranks like an unfilled slot.
    ([FAR], [np.inf], 1, [-1]),
    ([FAR], [np.inf], 8, [-1] * 7 + [0]),
    ([FAR], [np.inf], 33, [0] + [-1] * 32),
    # The threshold is sqrt(FLT_MAX) = 1.8447e19: a point 1.8e19 away is found.
    ([np.array([[1.8e19, 0]], np.float32)], [0], 1, [0]),
    ([np.array([[1.85e19, 0]], np.float32)], [0], 1, [-1]),
], ids=["ninth_copy_k8", "ninth_copy_k5", "copies_k33", "overflow_k1", "overflow_k8",
        "overflow_k33", "below_overflow_k1", "just_overflowing_k1"])
def test_equal_and_overflowing_distances_take_slots_as_stated(xla, kessor, source_leaves, keys,
                                                              k, expected):
    indices, _ = leaf_search_call(xla, kessor, source_leaves, keys, [0, 0], k)
    assert indices == expected


@cpu_only
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_float32_wrap_can_reorder_close_pairs_across_it(xla, kessor, dtype):
    """A difference is rounded before it is wrapped: in float32, point 1,
    just across the wrap, comes out 6.8e-4 farther than it is, behind point
    2; float64 keeps the exact order."""
    points = np.array([[1e-5, 0.5], [1 - 1.00002e-5, 0.5], [1e-5 + 2.002e-5, 0.5]], dtype)
    indices, dist = leaf_search_call(xla, kessor, [points], [0.0], points[0], 3, boxsize=1.0)
    near, order = brute_nearest(points, 2, boxsize=1.0)
    assert order[0].tolist() == [0, 1, 2]
    if dtype == np.float32:
        assert indices == [0, 2, 1]
        assert dist[2] / near[0, 1] - 1 == pytest.approx(6.8e-4, rel=0.01)
    else:
        assert indices == [0, 1, 2]
        np.testing.assert_allclose(dist, near[0], rtol=1e-12)
