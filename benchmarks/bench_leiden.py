"""Leiden side by side with leidenalg (RBConfigurationVertexPartition) and igraph's community_leiden
(objective "modularity") on kNN graphs (k = 15) of clustered points.

    VARROW_NUM_THREADS=8 PYTHONPATH=build-dev python3 benchmarks/bench_leiden.py [n ...]

Reports median times over 5 seeds (3 for a method whose first three runs take over a minute; graph construction
excluded), median modularity over the same seeds, cluster counts, the time of an 8-run `leiden_sweep` against
one run, and the peak extra memory of one run of each method (each measured in a fresh child process). The
default size, 100000 cells, takes about 3 minutes (leidenalg's seeded runs are most of it); name larger sizes,
such as 500000, on the command line.
"""
import os
import random
import statistics
import subprocess
import sys
import time

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _timing import median_time, report, workers  # noqa: E402

import varrow  # noqa: E402

K = 15
SEEDS = range(5)
LONG = 60  # seconds: a method whose first three seeded runs take longer stops there
CACHE = os.environ.get("BENCH_CACHE", "/tmp")


def points(n, dim=10, n_centres=40, spread=1.5, seed=0):
    rng = np.random.default_rng(seed)
    centres = rng.normal(scale=spread, size=(n_centres, dim))
    return (centres[rng.integers(0, n_centres, n)] + rng.normal(size=(n, dim))).astype(np.float32)


def knn_graph(n):
    path = os.path.join(CACHE, f"varrow_bench_leiden_{n}.npz")
    if os.path.exists(path):
        z = np.load(path)
        return z["rows"], z["cols"], z["weights"]
    x = points(n)
    indices, distances = varrow.knn_graph(x, K - 1)  # self excluded: K - 1 neighbours per row
    rows, cols, weights = varrow.connectivities(indices, distances, K)
    np.savez(path, rows=rows, cols=cols, weights=weights)
    return rows, cols, weights


def modularity(n, rows, cols, weights, labels, resolution=1.0):
    a = sp.coo_matrix((weights.astype(np.float64), (rows, cols)), shape=(n, n)).tocsr()
    a = a + a.T
    total = a.sum()
    labels = np.asarray(labels, dtype=np.int64)
    coo = a.tocoo()
    same = labels[coo.row] == labels[coo.col]
    inside = coo.data[same].sum()
    k = np.bincount(labels, weights=np.asarray(a.sum(axis=1)).ravel())
    return float(inside / total - resolution * np.sum((k / total) ** 2))


def methods(n, rows, cols, weights):
    import igraph as ig
    import leidenalg as la

    g = ig.Graph(n=n, edges=np.column_stack([rows, cols]), edge_attrs={"weight": weights.astype(np.float64)})
    return {
        "varrow": lambda seed: varrow.leiden(n, rows, cols, weights, resolution=1.0, n_iterations=2, seed=seed),
        "leidenalg": lambda seed: la.find_partition(g, la.RBConfigurationVertexPartition, weights="weight",
                                                    resolution_parameter=1.0, n_iterations=2,
                                                    seed=seed).membership,
        "igraph": lambda seed: (random.seed(seed), g.community_leiden(
            objective_function="modularity", weights="weight", resolution=1.0, n_iterations=2).membership)[1],
    }


def peak_memory(n, method):
    """Peak resident memory (MiB) that one run adds over the memory in use before it, in a fresh process
    (the kernel's peak mark is reset just before the run)."""
    code = (
        "import sys; sys.path.insert(0, %r); import bench_leiden as b;"
        "rows, cols, weights = b.knn_graph(%d); m = b.methods(%d, rows, cols, weights)[%r];"
        "status = lambda key: int(next(l for l in open('/proc/self/status') if l.startswith(key)).split()[1]);"
        "open('/proc/self/clear_refs', 'w').write('5'); before = status('VmRSS:'); m(0);"
        "print((status('VmHWM:') - before) / 1024)"
    ) % (os.path.dirname(os.path.abspath(__file__)), n, n, method)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return float(out.stdout.strip())


def bench(n):
    rows, cols, weights = knn_graph(n)
    print(f"\nkNN graph: n = {n}, k = {K}, {rows.size} undirected edges, {workers()} workers")
    runs = methods(n, rows, cols, weights)
    times, quality, counts, used = {}, {}, {}, {}
    for name, run in runs.items():
        if name != "leidenalg":
            run(0)  # warm-up (pool start-up); a leidenalg run is long enough to need none
        labels, seconds = [], []
        for seed in SEEDS:  # NB: the timed runs are the seeded runs whose quality is reported
            start = time.perf_counter()
            labels.append(np.asarray(run(seed)))
            seconds.append(time.perf_counter() - start)
            if len(seconds) >= 3 and sum(seconds) > LONG:
                break
        used[name] = len(seconds)
        times[name] = statistics.median(seconds)
        quality[name] = statistics.median(modularity(n, rows, cols, weights, lab) for lab in labels)
        counts[name] = statistics.median(int(lab.max()) + 1 for lab in labels)
    for peer in ("leidenalg", "igraph"):
        report(f"leiden n={n}", times["varrow"], times[peer], peer)
    for name in runs:
        print(f"  {name:<10} modularity {quality[name]:.4f}   clusters {counts[name]:6.0f}   "
              f"peak +{peak_memory(n, name):7.1f} MiB   ({used[name]} seeds)")

    # Sweeps of 8 runs against single runs of the same pairs: 8 seeds at one resolution, and 8 resolutions
    # (whose single runs differ in cost; the sweep is set against the slowest of them).
    for label, resolutions in (("8 seeds, resolution 1", [1.0] * 8),
                               ("8 resolutions 0.5-5", [0.5, 0.8, 1.0, 1.2, 1.5, 2.0, 3.0, 5.0])):
        seeds = list(range(8))
        sweep = median_time(lambda: varrow.leiden_sweep(n, rows, cols, weights, resolutions, seeds), repeats=3)
        singles = [median_time(lambda: varrow.leiden(n, rows, cols, weights, resolution=r, seed=s), repeats=3)
                   for r, s in sorted(set(zip(resolutions, seeds)))[: 8 if len(set(resolutions)) > 1 else 1]]
        print(f"  leiden_sweep, {label:<22} {sweep * 1e3:9.2f} ms = {sweep / max(singles):.2f} x the slowest "
              f"single run ({max(singles) * 1e3:.2f} ms)")

if __name__ == "__main__":
    sizes = [int(a) for a in sys.argv[1:]] or [100_000]
    for size in sizes:
        bench(size)
