"""Nearest-neighbour search side by side: varrow against faiss-cpu and pynndescent, same worker count.

    VARROW_NUM_THREADS=4 python3 benchmarks/bench_knn.py            # the full sizes
    VARROW_NUM_THREADS=4 python3 benchmarks/bench_knn.py --scale 0.2 # smaller, quicker
    VARROW_NUM_THREADS=4 python3 benchmarks/bench_knn.py --cases centred,identical,half,far,tight --rows 50000 --d 30
    VARROW_NUM_THREADS=8 python3 benchmarks/bench_knn.py --copies                # query counts against copies

Every tool runs in a fresh subprocess (so that peak memory is its own): the median wall time of three or
more runs (one run when a single run takes longer than 20 s), recall against exact float64-checked neighbours
on a sample of rows, and the peak resident memory above the data (sampled while the tool runs).
Cases: exact (a clustered embedding), far (the same kind of rows in two groups 2000 apart), ivf (an
inverted-file graph) and query (an inverted-file search of new rows); and, searched exactly like the first
two, centred (Gaussian rows), identical (every row the same), half (half of the rows the same, the others
Gaussian), zeros (a fifth of the rows all zero, as empty droplets, the others Gaussian) and tight (20 tight
clusters far apart). `--rows` and `--d` set the size of the exact cases (the exact search is asked for by
name, so any number of rows takes it). Recall counts a neighbour found when its distance is at most the true
k-th one, so ties count whichever of them a tool lists.
`--copies` times instead varrow's exact knn_query alone against references of the identical, zeros and half
kinds (200,000 rows of 50 columns, or `--rows` and `--d`), each beside Gaussian rows of the same shape, for
1 to 1000 Gaussian queries (`--queries`): the median times and each one's ratio to the Gaussian rows'.
Peers (`pip install faiss-cpu pynndescent`): faiss-flat for the exact cases; faiss IVF with nlist = n / 512
as varrow, nprobe 20 for the graph and 32 for queries; pynndescent with k + 1 neighbours and, as
pynndescent-45, with 45 for a recall near varrow's.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _timing import report, timed, workers  # noqa: E402

D = 50
K = 15
SAMPLE = 2000
EXACT_CASES = ("exact", "far", "centred", "identical", "half", "zeros", "tight")


def clustered(n, d, seed, n_clusters=60):
    """Gaussian mixture of unequal clusters, like a cell embedding."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(scale=3.0, size=(n_clusters, d))
    weights = rng.dirichlet(np.full(n_clusters, 2.0))
    labels = rng.choice(n_clusters, n, p=weights)
    spread = rng.uniform(0.6, 1.4, n_clusters)
    return (centres[labels] + rng.normal(size=(n, d)) * spread[labels, None]).astype(np.float32)


def case_data(case, scale, rows=None, d=D):
    n = rows or max(int(20000 * scale), 1000)
    if case == "exact":
        return clustered(n, d, seed=1), None
    if case == "far":
        # the exact case's kind of rows in two groups 2000 apart: far from the origin against their spread,
        # where float32 distances by the norm trick lose the nearest neighbours
        data = clustered(n, d, seed=4)
        half = data.shape[0] // 2
        data[:half] += 1000.0
        data[half:] -= 1000.0
        return data, None
    if case in ("centred", "identical", "half", "zeros"):
        data = np.random.default_rng(5).normal(size=(n, d)).astype(np.float32)
        if case == "zeros":
            data[np.random.default_rng(6).random(n) < 0.2] = 0
        elif case != "centred":
            data[: n if case == "identical" else n // 2] = data[0]
        return data, None
    if case == "tight":
        rng = np.random.default_rng(6)
        centres = rng.normal(scale=1000.0, size=(20, d))
        return (centres[rng.integers(0, 20, n)] + rng.normal(scale=0.01, size=(n, d))).astype(np.float32), None
    if case == "ivf":
        return clustered(max(int(300000 * scale), 25000), D, seed=2), None
    both = clustered(max(int(250000 * scale), 30000), D, seed=3)
    n_ref = both.shape[0] * 4 // 5
    return both[:n_ref], both[n_ref:]


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


class PeakRss:
    """Highest resident set size seen while the block runs, sampled every 2 ms, above its start."""

    def __enter__(self):
        self.base = self.peak = rss_mb()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._poll, daemon=True)
        self.thread.start()
        return self

    def _poll(self):
        while not self.done.wait(0.002):
            self.peak = max(self.peak, rss_mb())

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()
        self.peak = max(self.peak, rss_mb())
        self.extra = self.peak - self.base


def data_path(folder, case, name):
    return os.path.join(folder, f"{case}-{name}.npy")


def run_tool(tool, case, folder):
    """Runs in the subprocess on the saved arrays: returns the measurement as a dict."""
    w = workers()
    data = np.load(data_path(folder, case, "data"))
    d = data.shape[1]
    query = np.load(data_path(folder, case, "query")) if os.path.exists(data_path(folder, case, "query")) else None
    ref = data
    queries = data if query is None else query
    graph = query is None

    if tool == "varrow":
        import varrow
        if graph:
            exact = True if case in EXACT_CASES else None
            fn = lambda: varrow.knn_graph(data, K, exact=exact)[0]
        else:
            fn = lambda: varrow.knn_query(ref, queries, K)[0]
        varrow.knn_graph(data[:2000], K)  # pool start-up outside the timing
    elif tool.startswith("faiss"):
        import faiss
        faiss.omp_set_num_threads(w)
        extra = 1 if graph else 0

        def fn():
            if tool == "faiss-flat":
                index = faiss.IndexFlatL2(d)
            else:
                nlist = max(ref.shape[0] >> 9, 8)
                index = faiss.IndexIVFFlat(faiss.IndexFlatL2(d), d, nlist)
                index.train(ref)
                index.nprobe = 20 if graph else 32
            index.add(ref)
            _, ids = index.search(queries, K + extra)
            return drop_self(ids, K) if graph else ids
    elif tool.startswith("pynndescent"):
        from pynndescent import NNDescent
        # defaults with k + 1 neighbours, or (pynndescent-45) a wider search for recall near ours
        width = int(tool.partition("-")[2] or K + 1)
        NNDescent(data[:3000], n_neighbors=width, n_jobs=w, random_state=0).neighbor_graph  # JIT warm-up

        def fn():
            ids, _ = NNDescent(data, n_neighbors=width, n_jobs=w, random_state=0).neighbor_graph
            return drop_self(ids, K)
    with PeakRss() as memory:
        seconds, ids = timed(fn)
    return {"tool": tool, "case": case, "rows": int(queries.shape[0]), "seconds": seconds,
            "recall": recall(ids, folder, case, ref, queries), "peak_mb": memory.extra}


def drop_self(ids, k):
    """The k neighbours after removing the row itself (or the last one when the row is not listed)."""
    out = np.empty((ids.shape[0], k), ids.dtype)
    for i, row in enumerate(ids):
        row = row[row != i]
        out[i] = row[:k]
    return out


def true_sq(ref, queries, rows, ids):
    diff = queries[rows].astype(np.float64)[:, None, :] - ref[ids.astype(np.int64)].astype(np.float64)
    return (diff * diff).sum(-1)


def exact_sample(ref, queries, graph):
    """The exact K nearest neighbours (float64 brute force) of a fixed sample of query rows: (rows, their
    squared K-th distances)."""
    sample = np.random.default_rng(0).choice(queries.shape[0], min(SAMPLE, queries.shape[0]), replace=False)
    r = ref.astype(np.float64)
    r2 = (r * r).sum(1)[None, :]
    truth = np.empty((sample.size, K), np.int64)
    for lo in range(0, sample.size, 100):
        rows = sample[lo:lo + 100]
        q = queries[rows].astype(np.float64)
        d2 = (q * q).sum(1)[:, None] + r2 - 2.0 * q @ r.T
        if graph:
            d2[np.arange(rows.size), rows] = np.inf
        truth[lo:lo + rows.size] = np.argpartition(d2, K, axis=1)[:, :K]
    return sample, true_sq(ref, queries, sample, truth).max(1)


def recall(ids, folder, case, ref, queries):
    """Recall@K on the sample the parent solved exactly: the share of listed neighbours no farther than the
    true K-th (by float64 distances, to float32 rounding)."""
    sample, kth = np.load(data_path(folder, case, "sample")), np.load(data_path(folder, case, "truth"))
    found = ids[sample]
    listed = found < ref.shape[0]
    near = np.zeros(found.shape, bool)
    near[listed.all(1)] = (true_sq(ref, queries, sample[listed.all(1)], found[listed.all(1)])
                           <= kth[listed.all(1), None] * (1 + 2.0 ** -20) + 1e-30)
    return near.sum() / (sample.size * K)


def copies_sweep(rows, d, query_counts):
    """varrow's exact knn_query against references full of copies, each beside Gaussian rows of the same
    shape, at every number of queries: median times and their ratios."""
    import varrow
    refs = {case: case_data(case, 1.0, rows, d)[0] for case in ("centred", "identical", "zeros", "half")}
    varrow.knn_graph(refs["centred"][:2000], K)  # pool start-up outside the timing
    print(f"exact knn_query against {rows} rows of {d} columns, k = {K}: median ms (ratio to the Gaussian rows)")
    for n_q in query_counts:
        queries = np.random.default_rng(7).normal(size=(n_q, d)).astype(np.float32)
        ms = {case: 1e3 * timed(lambda: varrow.knn_query(ref, queries, K, exact=True))[0]
              for case, ref in refs.items()}
        print(f"{n_q:>5} queries   Gaussian {ms['centred']:8.2f}" +
              "".join(f"   {case} {ms[case]:8.2f} ({ms[case] / ms['centred']:.2f}x)"
                      for case in ("identical", "zeros", "half")), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=float, default=1.0, help="fraction of the default sizes")
    parser.add_argument("--cases", default="exact,far,ivf,query")
    parser.add_argument("--rows", type=int, help="rows of the exact cases (default: 20000 times --scale)")
    parser.add_argument("--d", type=int, default=D, help="columns of the exact cases")
    parser.add_argument("--copies", action="store_true", help="knn_query against references full of copies")
    parser.add_argument("--queries", default="1,10,100,255,256,1000", help="query counts of --copies")
    parser.add_argument("--one", nargs=3, metavar=("TOOL", "CASE", "FOLDER"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        print(json.dumps(run_tool(*args.one)))
        return
    if args.copies:
        print(f"workers {workers()}")
        copies_sweep(args.rows or 200000, args.d, [int(q) for q in args.queries.split(",")])
        return

    w = workers()
    env = dict(os.environ, VARROW_NUM_THREADS=str(w), OMP_NUM_THREADS=str(w), NUMBA_NUM_THREADS=str(w))
    peers = {"ivf": ["faiss-ivf", "pynndescent", "pynndescent-45"], "query": ["faiss-ivf"]}
    print(f"workers {w}, scale {args.scale}, d = {D} ({args.d} in the exact cases), k = {K}")
    folder = tempfile.mkdtemp(prefix="bench_knn_")
    for case in args.cases.split(","):
        # saved once, loaded by every tool: the data's own making leaves no temporaries in the peak
        exact = case in EXACT_CASES
        data, query = case_data(case, args.scale, args.rows if exact else None, args.d if exact else D)
        np.save(data_path(folder, case, "data"), data)
        if query is not None:
            np.save(data_path(folder, case, "query"), query)
        # solved once here, not in every tool's process: the brute force costs more than most tools' runs
        sample, truth = exact_sample(data, data if query is None else query, query is None)
        np.save(data_path(folder, case, "sample"), sample)
        np.save(data_path(folder, case, "truth"), truth)
        del data, query
        results = []
        for tool in ["varrow"] + (["faiss-flat"] if exact else peers[case]):
            proc = subprocess.run([sys.executable, __file__, "--one", tool, case, folder],
                                  env=env, capture_output=True, text=True)
            if proc.returncode != 0:
                print(f"{case:<6} {tool:<12} failed: {proc.stderr.strip().splitlines()[-1:]}")
                continue
            results.append(json.loads(proc.stdout.strip().splitlines()[-1]))
        ours = next((r for r in results if r["tool"] == "varrow"), None)
        if ours is None:
            continue
        for r in results:
            if r is ours:
                continue
            report(f"knn {case} {r['rows']} rows", ours["seconds"], r["seconds"], r["tool"])
            print(f"  recall varrow {ours['recall']:.4f}, {r['tool']} {r['recall']:.4f}; peak memory varrow "
                  f"+{ours['peak_mb']:.1f} MB, {r['tool']} +{r['peak_mb']:.1f} MB", flush=True)
    shutil.rmtree(folder)


if __name__ == "__main__":
    main()
