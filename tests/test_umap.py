"""Fuzzy simplicial set (`connectivities`) and UMAP layout (`umap`)."""
import hashlib
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp

import varrow

MISSING = np.uint32(0xFFFFFFFF)


def clustered_points(n_per_cluster=100, dim=10, centres=(0.0, 8.0, 16.0), seed=0):
    rng = np.random.default_rng(seed)
    return np.vstack([rng.normal(c, 1.0, (n_per_cluster, dim)) for c in centres]).astype(np.float32)


def knn(x, k):
    """Brute-force neighbours without self: (indices uint32, distances float32), ascending."""
    x = x.astype(np.float64)
    d2 = ((x[:, None, :] - x[None, :, :]) ** 2).sum(-1)
    np.fill_diagonal(d2, np.inf)
    order = np.argsort(d2, axis=1, kind="stable")[:, :k]
    dist = np.sqrt(np.take_along_axis(d2, order, axis=1))
    return order.astype(np.uint32), dist.astype(np.float32)


def slot_strengths(indices, distances, n_neighbors):
    """NumPy re-derivation of the membership strength of every slot (float32, n x k).

    Means are taken over finite distances only, the implicit self slot of each row counting as a zero."""
    n, k = indices.shape
    d = distances.astype(np.float64)
    finite = np.isfinite(d)
    mean_all = d[finite].sum() / (n * (k + 1) - (~finite).sum())
    positive = d > 0
    rho = np.where(positive.any(1), d[np.arange(n), positive.argmax(1)], 0.0)
    c = d - rho[:, None]
    target = np.log2(n_neighbors)
    lo, hi, mid = np.zeros(n), np.full(n, np.inf), np.ones(n)
    active = np.ones(n, bool)
    with np.errstate(over="ignore", invalid="ignore"):
        for _ in range(64):
            psum = np.where(c > 0, np.exp(-c / mid[:, None]), 1.0).sum(1)
            active &= ~(np.abs(psum - target) < 1e-5)
            above = active & (psum > target)
            below = active & ~(psum > target)
            hi = np.where(above, mid, hi)
            lo = np.where(below, mid, lo)
            mid = np.where(above, (lo + hi) * 0.5,
                           np.where(below, np.where(np.isinf(hi), mid * 2, (lo + hi) * 0.5), mid))
        row_mean = np.where(finite, d, 0).sum(1) / (k + 1 - (~finite).sum(1))
        sigma = np.maximum(mid, 1e-3 * np.where(rho > 0, row_mean, mean_all))
        return np.where(c <= 0, 1.0, np.exp(-c / sigma[:, None])).astype(np.float32)  # may underflow


def fuzzy_oracle(indices, distances, n_neighbors):
    """The membership strengths' fuzzy union, as {(i, j): w} with i < j."""
    n, k = indices.shape
    strength = slot_strengths(indices, distances, n_neighbors)
    rows = np.repeat(np.arange(n), k)
    cols = indices.ravel().astype(np.int64)
    keep = (cols != MISSING) & (cols != rows)
    p = sp.coo_matrix((strength.ravel()[keep], (rows[keep], cols[keep])), shape=(n, n)).tocsr()
    union = sp.triu(p + p.T - p.multiply(p.T), 1).tocoo()
    return {(i, j): w for i, j, w in zip(union.row, union.col, union.data) if w > 0}


def as_dict(rows, cols, weights):
    return {(int(i), int(j)): float(w) for i, j, w in zip(rows, cols, weights)}


def assert_same_edges(ours, expected, tol=1e-5):
    assert set(ours) == set(expected)
    assert max((abs(ours[e] - expected[e]) for e in expected), default=0.0) <= tol


@pytest.fixture(scope="module")
def points():
    return clustered_points()


@pytest.fixture(scope="module")
def neighbours(points):
    return knn(points, 14)


@pytest.fixture(scope="module")
def edges(neighbours):
    return varrow.connectivities(*neighbours, 15)


# ---------------------------------------------------------------------------------------------------------
# connectivities


def with_duplicates(indices, distances):
    """Rows 0-3 are copies of one point: their first neighbours sit at distance 0."""
    x = clustered_points(n_per_cluster=40, seed=3)
    x[1:4] = x[0]
    return knn(x, 9)


def with_missing(indices, distances):
    """The last slot of every fifth row is missing, as an approximate search leaves it."""
    indices, distances = indices.copy(), distances.copy()
    indices[::5, -1] = MISSING
    distances[::5, -1] = np.inf
    return indices, distances


def with_self(indices, distances):
    """Self listed first at distance 0 (k = n_neighbors)."""
    n = len(indices)
    return (np.hstack([np.arange(n, dtype=np.uint32)[:, None], indices]),
            np.hstack([np.zeros((n, 1), np.float32), distances]))


@pytest.mark.parametrize("variant", [None, with_duplicates, with_missing, with_self])
def test_connectivities_match_numpy_oracle(neighbours, variant):
    indices, distances = variant(*neighbours) if variant else neighbours
    n_neighbors = 15
    rows, cols, weights = varrow.connectivities(indices, distances, n_neighbors)
    assert (rows.dtype, cols.dtype, weights.dtype) == (np.uint32, np.uint32, np.float32)
    assert np.all(rows < cols)
    order = np.lexsort((cols, rows))
    assert np.array_equal(order, np.arange(len(rows)))
    assert np.all((weights > 0) & (weights <= 1))
    assert_same_edges(as_dict(rows, cols, weights), fuzzy_oracle(indices, distances, n_neighbors))


def test_connectivities_match_umap_learn(points, neighbours, edges):
    umap_ = pytest.importorskip("umap.umap_")
    indices, distances = with_self(*neighbours)
    graph, _, _ = umap_.fuzzy_simplicial_set(points, 15, 0, "euclidean", knn_indices=indices.astype(np.int64),
                                             knn_dists=distances)
    upper = sp.triu(graph, 1).tocoo()
    assert_same_edges(as_dict(*edges), as_dict(upper.row, upper.col, upper.data))


def test_missing_neighbour_keeps_finite_bandwidths():
    # One missing slot used to make the row's mean distance infinite, and with it sigma: every strength 1.
    # Row 0 holds two neighbours at its rho and one just beyond: the strengths sum above log2(3) whatever
    # sigma is, so the search collapses and sigma is the floor 1e-3 * (the row's mean distance), the mean
    # taken over the finite slots with the implicit self slot as a zero: 4 slots here, not 5.
    indices = np.array([[1, 2, 3, MISSING]] + [[MISSING] * 4] * 3, np.uint32)
    distances = np.array([[1.0, 1.0, 1.0005, np.inf]] + [[np.inf] * 4] * 3, np.float32)
    rows, cols, weights = varrow.connectivities(indices, distances, 3)
    d = distances[0, :3].astype(np.float64)
    sigma = 1e-3 * d.sum() / 4
    expected = {(0, 1): 1.0, (0, 2): 1.0, (0, 3): np.exp(-(d[2] - d[0]) / sigma)}
    assert expected[(0, 3)] == pytest.approx(0.5134, abs=1e-3)
    assert_same_edges(as_dict(rows, cols, weights), expected, tol=1e-6)


def test_connectivities_small_cases():
    # Row 0 lists 1 (strength s), row 1 lists 0 and 2; row 2 lists nothing; duplicates at distance 0.
    indices = np.array([[1, MISSING], [0, 2], [MISSING, MISSING]], np.uint32)
    distances = np.array([[0.0, np.inf], [0.0, 0.0], [np.inf, np.inf]], np.float32)
    rows, cols, weights = varrow.connectivities(indices, distances, 3)
    assert as_dict(rows, cols, weights) == {(0, 1): 1.0, (1, 2): 1.0}
    for shape in [(0, 5), (4, 0)]:
        out = varrow.connectivities(np.zeros(shape, np.uint32), np.zeros(shape, np.float32), 5)
        assert [len(a) for a in out] == [0, 0, 0]


def test_one_sided_pair_keeps_its_strength():
    # n_neighbors = 1: target 0, sigma falls to its floor; row 2's only neighbour is 0, which lists 1.
    indices = np.array([[1], [0], [0]], np.uint32)
    distances = np.array([[1.0], [1.0], [3.0]], np.float32)
    got = as_dict(*varrow.connectivities(indices, distances, 1))
    assert_same_edges(got, fuzzy_oracle(indices, distances, 1))
    assert got[(0, 1)] == 1.0 and got[(0, 2)] == 1.0


def test_nan_strengths_among_repeated_neighbours():
    # Rows list the same two neighbours a hundred times over; rows 3-5 have NaN distances (NaN strengths)
    # among them, which the sort of a row's strengths must still order. A NaN in a pair's union drops it.
    rng = np.random.default_rng(4)
    n, k = 6, 200
    indices = ((np.arange(n)[:, None] + rng.integers(1, 3, (n, k))) % n).astype(np.uint32)
    distances = np.sort(rng.uniform(0.1, 3.0, (n, k)), axis=1).astype(np.float32)
    distances[3:][rng.uniform(size=(3, k)) < 0.2] = np.nan
    strength = slot_strengths(indices, distances, 15).astype(np.float64)
    expected = {}
    for a in range(n):
        for b in range(a + 1, n):
            s = np.r_[strength[a][indices[a] == b], strength[b][indices[b] == a]]
            union = 1.0 - np.prod(1.0 - s)  # the fold (w + x) - w*x in any order
            if s.size and union > 0:
                expected[(a, b)] = union
    assert {(0, 1), (0, 2), (1, 2), (2, 3)} <= set(expected) and (3, 4) not in expected
    assert_same_edges(as_dict(*varrow.connectivities(indices, distances, 15)), expected)


# ---------------------------------------------------------------------------------------------------------
# umap: results


def layout(edges, n, **kw):
    return varrow.umap(n, *edges, **kw)


def test_layout_quality(points, edges):
    sklearn_manifold = pytest.importorskip("sklearn.manifold")
    y = layout(edges, len(points), seed=7)
    assert y.shape == (len(points), 2) and y.dtype == np.float32
    assert sklearn_manifold.trustworthiness(points, y, n_neighbors=15) >= 0.9


def test_seed_decides_the_layout(points, edges):
    n = len(points)
    a = layout(edges, n, n_epochs=50, seed=3)
    assert np.array_equal(a, layout(edges, n, n_epochs=50, seed=3))
    assert not np.array_equal(a, layout(edges, n, n_epochs=50, seed=4))


def test_no_epochs_gives_the_normalised_initial_layout(points, edges):
    n = len(points)
    y0 = layout(edges, n, n_components=3, n_epochs=0, seed=5)
    assert y0.shape == (n, 3)
    assert np.allclose(y0.min(0), 0) and np.allclose(y0.max(0), 10, rtol=1e-6)
    # Epoch 0 moves nothing: every edge is first due at epoch eps >= 1.
    assert np.array_equal(layout(edges, n, n_components=3, n_epochs=1, seed=5), y0)


def test_default_epochs(points, edges):
    n = len(points)
    assert np.array_equal(layout(edges, n, seed=2), layout(edges, n, n_epochs=500, seed=2))


def test_degenerate_graphs():
    empty = (np.zeros(0, np.uint32), np.zeros(0, np.uint32), np.zeros(0, np.float32))
    assert layout(empty, 0).shape == (0, 2)
    assert layout(empty, 0, n_components=10**12).shape == (0, 10**12)  # no rows: no per-column work
    assert np.array_equal(layout(empty, 1), np.zeros((1, 2), np.float32))  # constant column maps to 0
    y = layout(empty, 50, seed=1)  # no edges: normal coordinates, rescaled
    assert np.allclose(y.min(0), 0) and np.allclose(y.max(0), 10, rtol=1e-6)
    # n <= dim + 2: the start is the edgeless graph's normal draws; the edges then pull the path together
    tiny = (np.array([0, 1, 2], np.uint32), np.array([1, 2, 3], np.uint32), np.ones(3, np.float32))
    start = layout(tiny, 4, n_epochs=0, seed=2)
    assert np.array_equal(start, layout(empty, 4, n_epochs=0, seed=2))
    assert np.array_equal(layout(empty, 4, n_epochs=20, seed=2), start)  # no edge, no move
    moved = layout(tiny, 4, n_epochs=20, seed=2)
    assert np.isfinite(moved).all() and not np.array_equal(moved, start)


def test_zero_weights_never_move(points, edges):
    rows, cols, weights = edges
    zero = (rows, cols, np.zeros_like(weights))
    n = len(points)
    assert np.array_equal(layout(zero, n, n_epochs=30, seed=9), layout(zero, n, n_epochs=0, seed=9))


def test_non_positive_degree_stays_finite(points, edges):
    # Vertex n sees only a negative weight: its degree is negative, and its square root used to turn the
    # whole spectral block into NaN.
    rows, cols, weights = edges
    n = len(points)
    rows = np.append(rows, np.uint32(0))
    cols = np.append(cols, np.uint32(n))
    weights = np.append(weights, np.float32(-1.0))
    y = layout((rows, cols, weights), n + 1, n_epochs=0)
    assert np.isfinite(y).all()


def test_duplicate_edges_in_both_orientations(points, edges):
    # An undirected edge is the same edge in either orientation: listing every edge a second time reversed
    # lays out exactly as listing it a second time as it was, and differs from listing it once.
    rows, cols, weights = edges
    reversed_twice = (np.concatenate([rows, cols]), np.concatenate([cols, rows]), np.tile(weights, 2))
    same_twice = (np.tile(rows, 2), np.tile(cols, 2), np.tile(weights, 2))
    y = layout(reversed_twice, len(points), n_epochs=50, seed=1)
    assert np.isfinite(y).all()
    assert np.array_equal(y, layout(same_twice, len(points), n_epochs=50, seed=1))
    assert not np.array_equal(y, layout(edges, len(points), n_epochs=50, seed=1))


def test_caller_floating_point_mode_is_restored(points, edges):
    layout(edges, len(points), n_epochs=5)  # serial schedule on this thread (n <= 999)
    tiny = float(np.float64(5e-324))
    assert tiny * 1.0 > 0.0  # denormals-are-zero would read it as 0
    assert np.float32(1e-40) * np.float32(1.0) > 0  # flush-to-zero would write 0


# ---------------------------------------------------------------------------------------------------------
# umap: schedules across worker counts (each run in its own process, the pool being sized once)

def in_process(threads, code):
    """Output lines of `code` run in a fresh interpreter whose pool has `threads` workers."""
    code = f"import sys\nsys.path[:0] = {[os.path.dirname(__file__)] + sys.path!r}\n" + textwrap.dedent(code)
    env = dict(os.environ, VARROW_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout.split()


def run_layout(threads, per_cluster, epochs=60, quality=False):
    return in_process(threads, f"""
        import hashlib
        import varrow
        from test_umap import clustered_points, knn
        x = clustered_points(n_per_cluster={per_cluster})
        edges = varrow.connectivities(*knn(x, 14), 15)
        y = varrow.umap(len(x), *edges, n_epochs={epochs}, seed=11)
        print(hashlib.sha256(y.tobytes()).hexdigest())
        if {quality}:
            from sklearn.manifold import trustworthiness
            print(trustworthiness(x, y, n_neighbors=15))
    """)


def test_default_epochs_at_the_size_boundary():
    # One edge among many isolated vertices keeps the large layouts cheap; one worker keeps them serial.
    same = in_process(1, """
        import numpy as np
        import varrow
        one = (np.array([0], np.uint32), np.array([1], np.uint32), np.ones(1, np.float32))
        for n, epochs in [(10000, 500), (10001, 200)]:
            print(np.array_equal(varrow.umap(n, *one, seed=1), varrow.umap(n, *one, n_epochs=epochs, seed=1)))
    """)
    assert same == ["True", "True"]


def test_serial_schedule_ignores_the_worker_count():
    # n <= 999 always runs serially; the spectral start does not depend on the pool either.
    assert run_layout(1, 200) == run_layout(4, 200)


def test_threaded_schedule_is_repeatable_at_a_fixed_worker_count():
    first = run_layout(3, 400, quality=True)
    assert float(first[1]) >= 0.9
    assert run_layout(3, 400) == first[:1]
    assert run_layout(2, 400) != first[:1]  # the schedule is part of the result


# ---------------------------------------------------------------------------------------------------------
# errors


def f_order(a):
    return np.asfortranarray(np.broadcast_to(a, (3, 4)))


IDX = np.zeros((3, 4), np.uint32)
DST = np.ones((3, 4), np.float32)
SHAPE = "indices and distances must be (n, k) arrays of equal shape"


@pytest.mark.parametrize("indices, distances, message", [
    (np.zeros((5, 3), np.uint32), np.zeros((5, 4), np.float32), SHAPE),
    (np.zeros(3, np.uint32), np.zeros(3, np.float32), SHAPE),
    (np.zeros((1, 3, 1), np.uint32), np.zeros((1, 3, 1), np.float32), SHAPE),
    (f_order(IDX), DST, "indices must be C-contiguous"),
    (IDX, f_order(DST), "distances must be C-contiguous"),
    (np.full((3, 4), 3, np.uint32), DST, "indices index out of range"),
])
def test_connectivities_errors(indices, distances, message):
    with pytest.raises(ValueError, match=f"^{message}$".replace("(", r"\(").replace(")", r"\)")):
        varrow.connectivities(indices, distances, 5)


def test_connectivities_type_errors():
    with pytest.raises(TypeError):
        varrow.connectivities(IDX.astype(np.int64), DST, 5)
    with pytest.raises(TypeError):
        varrow.connectivities(IDX, DST.astype(np.float64), 5)


R = np.array([0, 1], np.uint32)
C = np.array([1, 2], np.uint32)
W = np.ones(2, np.float32)
STRIDED = np.arange(4, dtype=np.uint32)[::2]


@pytest.mark.parametrize("args, kw, message", [
    ((3, R, C, W), dict(min_dist=-0.1), "invalid UMAP parameters"),
    ((3, R, C, W), dict(min_dist=float("nan")), "invalid UMAP parameters"),
    ((3, R, C, W), dict(n_components=0), "invalid UMAP parameters"),
    ((3, R, C, W), dict(spread=0.0), "invalid UMAP parameters"),
    ((3, R, C, W), dict(spread=float("nan")), "invalid UMAP parameters"),
    ((3, STRIDED, C, W), dict(spread=0.0), "invalid UMAP parameters"),  # before any array is looked at
    ((3, STRIDED, C, W), {}, "rows must be C-contiguous"),
    ((3, R, STRIDED, W), {}, "cols must be C-contiguous"),
    ((3, R, C, np.ones(4, np.float32)[::2]), {}, "weights must be C-contiguous"),
    ((3, R, C[:1], W), {}, "rows, cols and weights must have equal length"),
    ((2, R, C, W), {}, "edge index out of range"),
    ((3, R, C, np.array([1, np.nan], np.float32)), {}, "weights must be finite"),
    ((3, R, C, np.array([np.inf, 1], np.float32)), {}, "weights must be finite"),
    ((3, R, C, np.array([1, -np.inf], np.float32)), {}, "weights must be finite"),
])
def test_umap_errors(args, kw, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        varrow.umap(*args, **kw)


def test_umap_accepts_zero_min_dist():
    assert varrow.umap(3, R, C, W, min_dist=0.0, n_epochs=5).shape == (3, 2)
