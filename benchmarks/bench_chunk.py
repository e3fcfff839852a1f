"""Chunk reductions against the best scipy.sparse / NumPy formulation of the same results.

A synthetic negative-binomial count matrix (cells × genes, CSR) is passed through varrow one chunk of cells
per call, as the toolkit does; the peer works on the whole matrix at once. Without VARROW_NUM_THREADS set,
the script runs itself once per worker count of --workers and reports the scaling.

    python3 benchmarks/bench_chunk.py                        # 200k × 2k at 5%, workers 1 and all
    python3 benchmarks/bench_chunk.py --cells 60000 --genes 20000 --density 0.07 --workers 1,8
                                                             # chunks of 2.8e7 entries; a few GB for the peer
    python3 benchmarks/bench_chunk.py --layout cells --only qc,weighted
"""
import argparse
import json
import os
import subprocess
import sys

# NB: the peers here use no BLAS; idle BLAS threads would only compete with our workers for the cores.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _timing import median_time, report, workers  # noqa: E402

import varrow  # noqa: E402


def make_matrix(n_cells, n_genes, density, seed=0):
    rng = np.random.default_rng(seed)
    per_cell = rng.binomial(n_genes, density, n_cells)
    indptr = np.concatenate([[0], np.cumsum(per_cell)]).astype(np.int64)
    genes = rng.integers(0, n_genes, indptr[-1], dtype=np.uint32)
    values = (rng.negative_binomial(2, 0.3, indptr[-1]) + 1).astype(np.float32)
    return indptr, genes, values


def chunk_calls(indptr, genes, values, n_cells, n_genes, chunk_cells, target_sum=0.0, log1p=False,
                layout="indptr"):
    cell_map = np.arange(n_cells, dtype=np.int64)
    gene_map = np.arange(n_genes, dtype=np.int32)
    calls = []
    for lo in range(0, n_cells, chunk_cells):
        hi = min(lo + chunk_cells, n_cells)
        a, b = indptr[lo], indptr[hi]
        if layout == "cells":
            cells = np.repeat(np.arange(lo, hi, dtype=np.uint32), np.diff(indptr[lo:hi + 1]))
            calls.append((genes[a:b], values[a:b], cell_map, gene_map, target_sum, log1p, cells, None, 0))
        else:
            calls.append((genes[a:b], values[a:b], cell_map, gene_map, target_sum, log1p, None,
                          indptr[lo:hi + 1], lo))
    return calls


def normalised_log1p(X, target_sum):
    library = np.asarray(X.sum(axis=1, dtype=np.float64)).ravel()
    scale = np.where(library > 0, target_sum / np.where(library > 0, library, 1), 1.0)
    data = (X.data * np.repeat(scale, np.diff(X.indptr))).astype(np.float32)
    return np.log1p(data)


def run(args):
    n_cells, n_genes = args.cells, args.genes
    indptr, genes, values = make_matrix(n_cells, n_genes, args.density)
    n_entries = int(indptr[-1])
    X = sp.csr_matrix((values, genes, indptr), shape=(n_cells, n_genes))
    raw = chunk_calls(indptr, genes, values, n_cells, n_genes, args.chunk, layout=args.layout)
    logged = chunk_calls(indptr, genes, values, n_cells, n_genes, args.chunk, 1e4, True, layout=args.layout)
    n_workers = workers()
    rng = np.random.default_rng(1)
    flag = rng.random(n_genes) < 0.05
    w = rng.normal(size=n_genes)
    n_groups = 32
    group_of_row = rng.integers(0, n_groups, n_cells).astype(np.uint32)
    G = sp.csr_matrix((np.ones(n_cells), (group_of_row, np.arange(n_cells))), shape=(n_groups, n_cells))
    print(f"{n_cells} cells x {n_genes} genes, {n_entries} entries, chunks of {args.chunk} cells, "
          f"{n_workers} workers, {args.layout} layout")

    def ours_qc():
        out = (np.zeros(n_cells), np.zeros(n_cells, np.uint32), np.zeros(n_cells), np.zeros(n_genes, np.uint32),
               np.zeros(n_genes))
        for c in raw:
            varrow.qc(*c, flag, *out)

    def peer_qc():
        cell_total = np.asarray(X.sum(axis=1, dtype=np.float64)).ravel()
        cell_ngenes = np.diff(X.indptr)  # NB: no explicit zeros in this matrix
        cell_flag = X @ flag.astype(np.float64)
        gene_ncells = np.bincount(X.indices, minlength=n_genes)
        gene_total = np.bincount(X.indices, weights=X.data, minlength=n_genes)
        return cell_total, cell_ngenes, cell_flag, gene_ncells, gene_total

    def ours_stats():
        out = np.zeros((n_genes, 5))
        for c in logged:
            varrow.gene_stats(*c, out)

    def peer_stats():
        x = normalised_log1p(X, 1e4).astype(np.float64)
        e = np.expm1(x)
        return [np.bincount(X.indices, weights=v, minlength=n_genes) for v in (x, x * x, e, e * e)] + [
            np.bincount(X.indices, minlength=n_genes)]

    def ours_wrs():
        out = np.zeros(n_cells)
        for c in raw:
            varrow.weighted_row_sums(*c, w, out)

    def peer_wrs():
        return X @ w

    def ours_groups():
        out = [np.zeros((n_groups, n_genes)) for _ in range(3)]
        for c in raw:
            varrow.group_gene_sums(*c, group_of_row, *out, None)

    def peer_groups():
        ones = X.copy()
        ones.data[:] = 1
        return G @ X, G @ X.multiply(X), G @ ones

    def ours_totals():
        out = np.zeros((n_groups, n_genes))
        for c in raw:
            varrow.group_gene_totals(*c, group_of_row, out)

    def peer_totals():
        return G @ X

    results = {}
    for name, ours, peer, formulation in [
        ("qc", ours_qc, peer_qc, "sum/diff/@/bincount"),
        ("gene_stats (1e4, log1p)", ours_stats, peer_stats, "numpy+bincount"),
        ("weighted_row_sums", ours_wrs, peer_wrs, "X @ w"),
        ("group_gene_sums", ours_groups, peer_groups, "G @ X"),
        ("group_gene_totals", ours_totals, peer_totals, "G @ X"),
    ]:
        if args.only and not any(name.startswith(o) for o in args.only.split(",")):
            continue
        t_ours = median_time(ours, repeats=args.repeats)
        t_peer = median_time(peer, repeats=args.repeats)
        report(f"{name} [{n_workers}w]", t_ours, t_peer, formulation)
        rate = n_entries / t_ours / n_workers
        print(f"    {rate / 1e6:8.1f} M entries/s per core")
        results[name] = t_ours
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cells", type=int, default=200_000)
    parser.add_argument("--genes", type=int, default=2_000)
    parser.add_argument("--density", type=float, default=0.05)
    parser.add_argument("--chunk", type=int, default=20_000)
    parser.add_argument("--layout", choices=["indptr", "cells"], default="indptr")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--only", default="", help="comma-separated name prefixes, e.g. qc,group")
    parser.add_argument("--workers", default=f"1,{os.cpu_count()}")
    args = parser.parse_args()
    if os.environ.get("VARROW_NUM_THREADS"):
        print("RESULT " + json.dumps(run(args)), flush=True)
        return
    counts = [int(n) for n in args.workers.split(",")]
    times = {}
    for n in counts:
        done = subprocess.run([sys.executable, *sys.argv], env={**os.environ, "VARROW_NUM_THREADS": str(n)},
                              check=True, capture_output=True, text=True)
        for line in done.stdout.splitlines():
            if line.startswith("RESULT "):
                times[n] = json.loads(line[len("RESULT "):])
            else:
                print(line)
    if len(counts) > 1:
        one, most = counts[0], counts[-1]
        print(f"scaling from {one} to {most} workers (parallel efficiency = t{one} * {one} / (t{most} * {most})):")
        for name, t_one in times[one].items():
            t_most = times[most][name]
            print(f"    {name:<32} speed-up {t_one / t_most:5.2f}x   efficiency {t_one * one / (t_most * most):6.1%}")


if __name__ == "__main__":
    main()
