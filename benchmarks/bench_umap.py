"""UMAP side by side with umap-learn (classic pipeline: compatibility layout, spectral start).

    VARROW_NUM_THREADS=8 python benchmarks/bench_umap.py [--cells 100000] [--epochs 200] [--conn-cells 500000]

Both tools get the same graph: our `connectivities` output, handed to umap-learn's
`simplicial_set_embedding` with the same a, b, epoch count and spectral start. Reported:
- `connectivities` on conn-cells × 15 against umap-learn's `fuzzy_simplicial_set` (after warm-up);
- the layout with our pool's worker count against umap-learn in parallel (no random state, the same number
  of numba threads) and umap-learn serial (with a random state);
- our serial schedule (a child process with one worker) against umap-learn serial;
- trustworthiness (k = 15) of every layout on a fixed random subsample of the cells.
Times are medians of --repeats runs; a layout whose first run takes over 20 s (the serial ones) runs once.
With the defaults the script takes about 3 minutes on 8 cores.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from _timing import median_time, report, timed, workers  # noqa: E402

import varrow  # noqa: E402

CACHE = os.path.join(tempfile.gettempdir(), "varrow_bench_umap")
LONG = 20  # seconds


def clustered(n, dim=10, clusters=20, seed=0):
    rng = np.random.default_rng(seed)
    centres = rng.normal(0, 6, (clusters, dim))
    labels = rng.integers(0, clusters, n)
    return (centres[labels] + rng.normal(0, 1, (n, dim))).astype(np.float32)


def neighbours(x, k, tag):
    """k + 1 nearest rows including self (cached): int64 ids and float32 distances, ascending."""
    os.makedirs(CACHE, exist_ok=True)
    path = os.path.join(CACHE, f"{tag}_{len(x)}_{k}.npz")
    if os.path.exists(path):
        f = np.load(path)
        return f["i"], f["d"]
    from sklearn.neighbors import NearestNeighbors
    d, i = NearestNeighbors(n_neighbors=k + 1, n_jobs=workers()).fit(x).kneighbors(x)
    np.savez(path, i=i, d=d.astype(np.float32))
    return i, d.astype(np.float32)


def ours_inputs(i, d):
    return np.ascontiguousarray(i[:, 1:], dtype=np.uint32), np.ascontiguousarray(d[:, 1:])


def bench_connectivities(n_cells, repeats):
    from umap.umap_ import fuzzy_simplicial_set
    x = np.random.default_rng(1).uniform(0, 1, (n_cells, 3)).astype(np.float32)
    i, d = neighbours(x, 14, "uniform3d")
    idx, dist = ours_inputs(i, d)
    fuzzy_simplicial_set(x[:1000], 15, 0, "euclidean", knn_indices=i[:1000] % 1000, knn_dists=d[:1000])  # JIT
    ours = median_time(lambda: varrow.connectivities(idx, dist, 15), repeats)
    theirs = median_time(lambda: fuzzy_simplicial_set(x, 15, 0, "euclidean", knn_indices=i, knn_dists=d), repeats)
    report(f"connectivities {n_cells} x 15 ({workers()} workers)", ours, theirs, "umap-learn")


def layout_ours(n, edges, epochs):
    return varrow.umap(n, *edges, n_epochs=epochs, seed=0)


def layout_theirs(x, graph, epochs, a, b, parallel):
    import umap.umap_ as umap_
    from sklearn.utils import check_random_state
    y, _ = umap_.simplicial_set_embedding(
        x, graph, 2, 1.0, a, b, 1.0, 5, epochs, "spectral", check_random_state(None if parallel else 0),
        "euclidean", {}, False, {}, False, parallel=parallel, compatibility_layout=True)
    return y


def trust(x, y, sample):
    from sklearn.manifold import trustworthiness
    return trustworthiness(x[sample], y[sample], n_neighbors=15)


def ab_params(min_dist=0.5, spread=1.0):
    from umap.umap_ import find_ab_params
    return find_ab_params(spread, min_dist)


def serial_child(n_cells, epochs, out_path):
    """Runs in a child with one worker: our serial schedule, its median time and one layout saved."""
    x = clustered(n_cells)
    edges = varrow.connectivities(*ours_inputs(*neighbours(x, 14, "clustered")), 15)
    t, y = timed(lambda: layout_ours(n_cells, edges, epochs), most=args.repeats, long=LONG)
    np.save(out_path, y)
    print(t)


def symmetric(n, edges):
    """Our undirected edge list as the symmetric CSR matrix umap-learn takes."""
    import scipy.sparse as sp
    rows, cols, weights = edges
    return sp.coo_matrix((np.r_[weights, weights], (np.r_[rows, cols], np.r_[cols, rows])), shape=(n, n)).tocsr()


def bench_layout(n_cells, epochs, repeats):
    import numba
    numba.set_num_threads(min(workers(), numba.config.NUMBA_NUM_THREADS))
    x = clustered(n_cells)
    edges = varrow.connectivities(*ours_inputs(*neighbours(x, 14, "clustered")), 15)
    graph = symmetric(n_cells, edges)
    a, b = ab_params()
    sample = np.random.default_rng(5).choice(n_cells, min(n_cells, 5000), replace=False)

    # JIT warm-up of both umap-learn paths, on a graph of its own: a slice of the big graph falls apart into
    # hundreds of components, whose spectral start alone takes minutes
    small = clustered(2000, seed=9)
    small_graph = symmetric(2000, varrow.connectivities(*varrow.knn_graph(small, 14), 15))
    for parallel in (False, True):
        layout_theirs(small, small_graph, 5, a, b, parallel)

    t_ours, y_ours = timed(lambda: layout_ours(n_cells, edges, epochs), most=repeats, long=LONG)
    t_par, y_par = timed(lambda: layout_theirs(x, graph, epochs, a, b, True), most=repeats, long=LONG)
    t_ser, y_ser = timed(lambda: layout_theirs(x, graph, epochs, a, b, False), most=repeats, long=LONG)
    with tempfile.TemporaryDirectory() as tmp:
        out_path = os.path.join(tmp, "serial.npy")
        env = dict(os.environ, VARROW_NUM_THREADS="1")
        child = subprocess.run([sys.executable, __file__, "--serial-child", out_path, "--cells", str(n_cells),
                                "--epochs", str(epochs), "--repeats", str(repeats)],
                               env=env, capture_output=True, text=True, check=True)
        t_ours_serial = float(child.stdout.split()[-1])
        y_ours_serial = np.load(out_path)

    w = workers()
    report(f"umap {n_cells} cells, {epochs} epochs, {w} workers vs parallel", t_ours, t_par, "umap-learn")
    report(f"umap {n_cells} cells, {epochs} epochs, {w} workers vs serial", t_ours, t_ser, "umap-learn")
    report(f"umap {n_cells} cells, {epochs} epochs, serial vs serial", t_ours_serial, t_ser, "umap-learn")
    print(f"trustworthiness (k=15, {len(sample)}-cell subsample): varrow {w} workers {trust(x, y_ours, sample):.4f}"
          f"   varrow serial {trust(x, y_ours_serial, sample):.4f}"
          f"   umap-learn parallel {trust(x, y_par, sample):.4f}   umap-learn serial {trust(x, y_ser, sample):.4f}")


if __name__ == "__main__":
    warnings.filterwarnings("ignore")
    p = argparse.ArgumentParser()
    p.add_argument("--cells", type=int, default=100_000)
    p.add_argument("--epochs", type=int, default=200)
    p.add_argument("--conn-cells", type=int, default=500_000)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--only", choices=["connectivities", "layout"])
    p.add_argument("--serial-child", metavar="OUT")
    args = p.parse_args()
    if args.serial_child:
        serial_child(args.cells, args.epochs, args.serial_child)
        sys.exit(0)
    if args.only != "layout":
        bench_connectivities(args.conn_cells, args.repeats)
    if args.only != "connectivities":
        bench_layout(args.cells, args.epochs, args.repeats)
