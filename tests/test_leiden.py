"""Leiden clustering (`leiden`, `leiden_sweep`) and the shared edge-list conversion."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.sparse.csgraph import connected_components
from sklearn.metrics import adjusted_rand_score

import varrow

U32 = np.uint32
F32 = np.float32

# Two triangles (0-1-2, 3-4-5) joined by the edge 2-3.
TRI_ROWS = np.array([0, 1, 0, 3, 4, 3, 2], U32)
TRI_COLS = np.array([1, 2, 2, 4, 5, 5, 3], U32)
TRI_W = np.ones(7, F32)


def planted(n_blocks=10, block=200, degree=20, mixing=0.3, seed=0):
    """Planted-partition graph as (n, rows, cols, weights, truth), rows < cols."""
    rng = np.random.default_rng(seed)
    n = n_blocks * block
    truth = np.repeat(np.arange(n_blocks), block)
    p_in = degree * (1 - mixing) / (block - 1)
    p_out = degree * mixing / (n - block)
    iu, ju = np.triu_indices(n, 1)
    p = np.where(truth[iu] == truth[ju], p_in, p_out)
    keep = rng.random(iu.size) < p
    rows, cols = iu[keep].astype(U32), ju[keep].astype(U32)
    weights = rng.uniform(0.5, 1.0, rows.size).astype(F32)
    return n, rows, cols, weights, truth


@pytest.fixture(scope="module")
def planted_graph():
    return planted()


def adjacency(n, rows, cols, weights):
    a = sp.coo_matrix((weights.astype(np.float64), (rows, cols)), shape=(n, n)).tocsr()
    return (a + a.T).tocsr()


def modularity(a, labels, resolution=1.0):
    """RB-configuration quality: sum over communities of internal weight / 2m - resolution (K_c / 2m)^2."""
    total = a.sum()
    one_hot = sp.csr_matrix((np.ones(labels.size), (np.arange(labels.size), labels)))
    inside = (one_hot.T @ a @ one_hot).diagonal()
    k = one_hot.T @ np.asarray(a.sum(axis=1)).ravel()
    return float(inside.sum() / total - resolution * np.sum((k / total) ** 2))


# ---- edge-list conversion and argument checks --------------------------------------------------------

def _args(**over):
    args = dict(n=6, rows=TRI_ROWS, cols=TRI_COLS, weights=TRI_W)
    args.update(over)
    return args


BAD_EDGES = [
    (_args(cols=TRI_COLS[:6]), "rows, cols and weights must have equal length"),
    (_args(weights=TRI_W[:6]), "rows, cols and weights must have equal length"),
    (_args(n=5), "edge index out of range"),
    (_args(rows=np.array([0, 6], U32), cols=np.array([1, 0], U32), weights=np.ones(2, F32)),
     "edge index out of range"),
    (_args(rows=np.array([0, 1], U32), cols=np.array([1, 9], U32), weights=np.ones(2, F32)),
     "edge index out of range"),
    (_args(weights=np.array([1, 1, np.nan, 1, 1, 1, 1], F32)), "weights must be finite"),
    (_args(weights=np.array([1, 1, 1, 1, 1, 1, np.inf], F32)), "weights must be finite"),
    (_args(weights=np.array([-np.inf, 1, 1, 1, 1, 1, 1], F32)), "weights must be finite"),
    # NB: a NaN on a self-loop is refused too, though the loop itself is dropped.
    (_args(rows=np.array([1], U32), cols=np.array([1], U32), weights=np.array([np.nan], F32)),
     "weights must be finite"),
    (_args(rows=np.zeros((4, 2), U32)[:, 0]), "rows must be C-contiguous"),
    (_args(cols=np.zeros((14,), U32)[::2]), "cols must be C-contiguous"),
    (_args(weights=np.ones((14,), F32)[::2]), "weights must be C-contiguous"),
    (_args(n=2**32), "n must be below 2**32"),
]


@pytest.mark.parametrize("args, message", BAD_EDGES)
def test_bad_edge_lists_are_refused_by_both_entries(args, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        varrow.leiden(**args)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        varrow.leiden_sweep(**args, resolutions=[1.0], seeds=[0])


@pytest.mark.parametrize("resolution", [0.0, -1.0, np.nan, np.inf, -np.inf])
def test_resolution_checked_before_arrays(resolution):
    bad_rows = np.zeros(14, U32)[::2]  # also not contiguous: the resolution message comes first
    with pytest.raises(ValueError, match="^resolution must be positive and finite$"):
        varrow.leiden(6, bad_rows, TRI_COLS, TRI_W, resolution=resolution)
    with pytest.raises(ValueError, match="^resolutions must be positive and finite$"):
        varrow.leiden_sweep(6, bad_rows, TRI_COLS, TRI_W, [1.0, resolution], [0, 1])


@pytest.mark.parametrize("resolutions, seeds", [([], []), ([1.0, 0.0], [1, 2, 3]), ([0.0], [])])
def test_sweep_lengths_checked_first(resolutions, seeds):
    with pytest.raises(ValueError, match="^resolutions and seeds must be non-empty and of equal length$"):
        varrow.leiden_sweep(6, TRI_ROWS, TRI_COLS, TRI_W, resolutions, seeds)


@pytest.mark.parametrize("call, error", [
    (lambda: varrow.leiden(6, TRI_ROWS, TRI_COLS, TRI_W.astype(np.float64)), TypeError),
    (lambda: varrow.leiden(6, TRI_ROWS.astype(np.int32), TRI_COLS, TRI_W), TypeError),
    (lambda: varrow.leiden(-1, TRI_ROWS, TRI_COLS, TRI_W), (OverflowError, ValueError)),
    (lambda: varrow.leiden(6, TRI_ROWS, TRI_COLS, TRI_W, seed=None), TypeError),
    (lambda: varrow.leiden_sweep(6, TRI_ROWS, TRI_COLS, TRI_W, "1.0", [0]), TypeError),
])
def test_conversion_failures(call, error):
    with pytest.raises(error):
        call()


def test_positive_subnormal_resolution_accepted():
    labels = varrow.leiden(6, TRI_ROWS, TRI_COLS, TRI_W, resolution=5e-324)
    assert labels.tolist() == [0] * 6


def test_self_loops_dropped_and_orientation_ignored(planted_graph):
    n, rows, cols, weights, _ = planted_graph
    base = varrow.leiden(n, rows, cols, weights, seed=3)
    # Self-loops with large weights would dominate every strength if they were kept.
    loops = np.arange(0, n, 7, dtype=U32)
    with_loops = varrow.leiden(n, np.concatenate([rows, loops]), np.concatenate([cols, loops]),
                               np.concatenate([weights, np.full(loops.size, 1e6, F32)]), seed=3)
    swapped = varrow.leiden(n, cols, rows, weights, seed=3)
    np.testing.assert_array_equal(with_loops, base)
    np.testing.assert_array_equal(swapped, base)


def test_multidimensional_edge_arrays_read_flat():
    labels = varrow.leiden(8, np.array([[0, 1], [0, 2]], U32), np.array([[1, 2], [2, 3]], U32),
                           np.ones((2, 2), F32))
    assert labels.dtype == U32 and labels.shape == (8,)


# ---- results ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("seed", [0, 1, 2, 2**64 - 1])
def test_two_triangles(seed):
    labels = varrow.leiden(6, TRI_ROWS, TRI_COLS, TRI_W, seed=seed)
    assert labels.dtype == U32
    assert labels.tolist() == [0, 0, 0, 1, 1, 1]


@pytest.mark.parametrize("n, rows, cols, weights, expected", [
    (0, [], [], [], []),
    (4, [], [], [], [0, 1, 2, 3]),
    (4, [0, 1, 2], [1, 2, 3], [0, 0, 0], [0, 1, 2, 3]),
    (3, [0, 0], [1, 1], [1, -1], [0, 1, 2]),  # cancelling weights: total 0
])
def test_graphs_without_positive_weight_stay_singletons(n, rows, cols, weights, expected):
    args = (n, np.array(rows, U32), np.array(cols, U32), np.array(weights, F32))
    assert varrow.leiden(*args).tolist() == expected
    sweep = varrow.leiden_sweep(*args, [1.0, 2.0], [0, 1])
    assert sweep.shape == (2, n) and sweep.dtype == U32
    assert all(row.tolist() == expected for row in sweep)


@pytest.mark.parametrize("seed", [0, 1, 2, 3])
def test_planted_partition_recovered(planted_graph, seed):
    n, rows, cols, weights, truth = planted_graph
    labels = varrow.leiden(n, rows, cols, weights, seed=seed)
    assert adjusted_rand_score(truth, labels) >= 0.99


@pytest.mark.parametrize("resolution", [1.0, 4.0, 20.0])
def test_communities_are_connected_and_labelled_in_order(planted_graph, resolution):
    n, rows, cols, weights, _ = planted_graph
    a = adjacency(n, rows, cols, weights)
    labels = varrow.leiden(n, rows, cols, weights, resolution=resolution, seed=7).astype(np.int64)
    first = np.unique(labels, return_index=True)[1]
    assert np.all(np.diff(first) > 0) and labels[0] == 0 and labels.max() + 1 == first.size
    for c in range(labels.max() + 1):
        members = np.flatnonzero(labels == c)
        assert connected_components(a[members][:, members], directed=False)[0] == 1


def best_single_move_gain(a, labels, resolution):
    """Largest modularity increase from moving one vertex to another (or a new) community."""
    total = a.sum()
    scale = resolution / total
    one_hot = sp.csr_matrix((np.ones(labels.size), (np.arange(labels.size), labels))).toarray()
    w = np.asarray(a @ one_hot)                       # weight from each vertex to each community
    k = np.asarray(a.sum(axis=1)).ravel()
    K = one_hot.T @ k
    own = labels
    idx = np.arange(labels.size)
    w_own = w[idx, own]
    K_own_rest = K[own] - k
    to_other = w - w_own[:, None] - scale * k[:, None] * (K[None, :] - K_own_rest[:, None])
    to_other[idx, own] = -np.inf
    alone = np.bincount(labels)[own] == 1
    to_new = np.where(alone, -np.inf, -w_own + scale * k * K_own_rest)
    return 2 * max(to_other.max(), to_new.max()) / total


@pytest.mark.parametrize("resolution", [0.5, 1.0, 3.0])
def test_converged_partition_is_locally_optimal(planted_graph, resolution):
    n, rows, cols, weights, _ = planted_graph
    labels = varrow.leiden(n, rows, cols, weights, resolution=resolution, n_iterations=50, seed=1)
    assert best_single_move_gain(adjacency(n, rows, cols, weights), labels.astype(np.int64), resolution) <= 1e-9


def knn_like(n=1500, k=10, seed=0):
    """Symmetrised kNN graph of Gaussian clusters: fuzzier than the planted partition."""
    from sklearn.neighbors import NearestNeighbors
    rng = np.random.default_rng(seed)
    centres = rng.normal(scale=3.0, size=(12, 8))
    x = centres[rng.integers(0, 12, n)] + rng.normal(size=(n, 8))
    dist, ind = NearestNeighbors(n_neighbors=k + 1).fit(x).kneighbors(x)
    rows = np.repeat(np.arange(n), k)
    cols = ind[:, 1:].ravel()
    w = np.exp(-dist[:, 1:].ravel() / dist[:, 1:].mean())
    a = sp.coo_matrix((w, (rows, cols)), shape=(n, n)).tocsr()
    a = sp.triu(a.maximum(a.T), 1).tocoo()
    return n, a.row.astype(U32), a.col.astype(U32), a.data.astype(F32)


@pytest.mark.parametrize("graph", ["planted", "knn"])
@pytest.mark.parametrize("resolution", [0.5, 1.0, 2.0])
def test_quality_matches_leidenalg(planted_graph, graph, resolution):
    ig = pytest.importorskip("igraph")
    la = pytest.importorskip("leidenalg")
    n, rows, cols, weights = planted_graph[:4] if graph == "planted" else knn_like()
    a = adjacency(n, rows, cols, weights)
    g = ig.Graph(n=n, edges=np.column_stack([rows, cols]).tolist(), edge_attrs={"weight": weights.tolist()})
    theirs = [modularity(a, np.array(la.find_partition(
        g, la.RBConfigurationVertexPartition, weights="weight", resolution_parameter=resolution,
        n_iterations=2, seed=s).membership), resolution) for s in range(3)]
    ours = [modularity(a, varrow.leiden(n, rows, cols, weights, resolution=resolution, seed=s).astype(np.int64),
                       resolution) for s in range(3)]
    assert np.median(ours) >= np.median(theirs) - 0.005


def test_iterations_zero_is_one_and_results_repeat(planted_graph):
    n, rows, cols, weights, _ = planted_graph
    one = varrow.leiden(n, rows, cols, weights, resolution=3.0, n_iterations=1, seed=5)
    np.testing.assert_array_equal(varrow.leiden(n, rows, cols, weights, resolution=3.0, n_iterations=0, seed=5), one)
    np.testing.assert_array_equal(varrow.leiden(n, rows, cols, weights, resolution=3.0, n_iterations=1, seed=5), one)


def test_sweep_rows_equal_single_runs(planted_graph):
    n, rows, cols, weights, _ = planted_graph
    resolutions, seeds = [1.0, 20.0, 20.0, 0.7, 20.0], [0, 1, 2, 2**64 - 1, 1]
    sweep = varrow.leiden_sweep(n, rows, cols, weights, resolutions, seeds, n_iterations=3)
    assert sweep.shape == (5, n) and sweep.dtype == U32
    for row, r, s in zip(sweep, resolutions, seeds):
        np.testing.assert_array_equal(row, varrow.leiden(n, rows, cols, weights, resolution=r, n_iterations=3, seed=s))
    assert not np.array_equal(sweep[1], sweep[2])  # the seed matters at a fine resolution


WORKER_SCRIPT = """
import sys, numpy as np, varrow
sys.path.insert(0, {tests!r})
from test_leiden import planted
n, rows, cols, weights, _ = planted(n_blocks=6, block=150, seed=4)
single = [varrow.leiden(n, rows, cols, weights, resolution=r, seed=s) for r, s in [(1.0, 0), (5.0, 9)]]
sweep = varrow.leiden_sweep(n, rows, cols, weights, [1.0, 5.0, 2.0], [0, 9, 3])
sys.stdout.write(np.concatenate(single + [sweep.ravel()]).tobytes().hex())
"""


def test_labels_do_not_depend_on_worker_count():
    outputs = []
    for workers in ("1", "3", "8"):
        env = dict(os.environ, VARROW_NUM_THREADS=workers)
        script = WORKER_SCRIPT.format(tests=os.path.dirname(os.path.abspath(__file__)))
        outputs.append(subprocess.run([sys.executable, "-c", script], env=env, check=True,
                                      capture_output=True, text=True).stdout)
    assert outputs[0] and outputs[0] == outputs[1] == outputs[2]
