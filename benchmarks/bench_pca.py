"""Chunked PCA and rank sums against scipy / NumPy peers.

    VARROW_NUM_THREADS=4 python3 benchmarks/bench_pca.py [--cells 200000] [--genes 2000] [--density 0.1]

gram_accumulate over all chunks vs scipy.sparse Xs.T @ Xs; pca_from_gram (k = 50) vs numpy.linalg.eigh of
the same covariance; project over all chunks vs scipy.sparse Xs @ L; wilcoxon_rank_sums vs scipy.stats.rankdata
of every gene's dense column. NumPy's and scipy's BLAS threads are limited to the same worker count.
"""
import argparse
import os
import sys

import numpy as np
import scipy.sparse as sp
from scipy import stats

sys.path.insert(0, os.path.dirname(__file__))
from _timing import median_time, report, workers  # noqa: E402

import varrow  # noqa: E402

try:
    from threadpoolctl import threadpool_limits
except ImportError:  # the peers then use their own thread count
    threadpool_limits = None


def random_csr(rng, n_cells, n_genes, density):
    """Counts in CSR layout, built in blocks of cells to keep the peak memory low."""
    blocks = []
    for lo in range(0, n_cells, 10000):
        rows = min(10000, n_cells - lo)
        mask = rng.random((rows, n_genes), dtype=np.float32) < density
        r, c = np.nonzero(mask)
        values = (rng.poisson(2.0, r.size) + 1).astype(np.float32)
        blocks.append(sp.csr_matrix((values, (r, c)), shape=(rows, n_genes)))
    return sp.vstack(blocks, format="csr")


def chunk_args(x, lo, hi, cell_map, gene_map):
    """The nine chunk arguments of cells [lo, hi) of x (indptr layout)."""
    start, end = x.indptr[lo], x.indptr[hi]
    return (x.indices[start:end].astype(np.uint32), x.data[start:end], cell_map, gene_map, 0.0, False, None,
            x.indptr[lo:hi + 1].astype(np.int64), lo)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cells", type=int, default=200_000)
    ap.add_argument("--genes", type=int, default=2000)
    ap.add_argument("--density", type=float, default=0.1)
    ap.add_argument("--chunk", type=int, default=20_000)
    ap.add_argument("--k", type=int, default=50)
    ap.add_argument("--rank-cells", type=int, default=20_000)
    ap.add_argument("--rank-genes", type=int, default=20_000)
    ap.add_argument("--groups", type=int, default=10)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    n_workers = workers()
    if threadpool_limits is not None:
        threadpool_limits(n_workers)
    print(f"workers {n_workers}; {args.cells} cells x {args.genes} genes at density {args.density}, "
          f"chunks of {args.chunk}")

    rng = np.random.default_rng(0)
    x = random_csr(rng, args.cells, args.genes, args.density)
    x64 = x.astype(np.float64)
    d, k = args.genes, args.k
    cell_map = np.arange(args.cells, dtype=np.int64)
    gene_map = sub_map = np.arange(d, dtype=np.int32)  # every gene its own variable and column
    bounds = list(range(0, args.cells, args.chunk)) + [args.cells]
    chunks = [chunk_args(x, lo, hi, cell_map, gene_map) for lo, hi in zip(bounds[:-1], bounds[1:])]

    def gram_pass():
        gram, colsum = np.zeros((d, d)), np.zeros(d)
        for ch in chunks:
            varrow.gram_accumulate(*ch, sub_map, gram, colsum, False, None, None, 0.0)
        return gram, colsum

    ours = median_time(gram_pass, repeats=args.repeats)
    theirs = median_time(lambda: x64.T @ x64, repeats=1, warmup=0)
    report(f"gram_accumulate ({len(chunks)} chunks)", ours, theirs, "scipy Xs.T@Xs")

    gram, colsum = gram_pass()
    cov = (np.triu(gram) + np.triu(gram, 1).T - np.outer(colsum, colsum) / args.cells) / (args.cells - 1)
    ours = median_time(lambda: varrow.pca_from_gram(gram, colsum, args.cells, k), repeats=args.repeats)
    theirs = median_time(lambda: np.linalg.eigh(cov), repeats=args.repeats)
    report(f"pca_from_gram (d={d}, k={k})", ours, theirs, "numpy eigh")

    _, loadings, _ = varrow.pca_from_gram(gram, colsum, args.cells, k)

    def project_pass():
        out = np.zeros((args.cells, k), np.float32)
        for ch in chunks:
            varrow.project(*ch, sub_map, loadings, out, False, None, None, 0.0)
        return out

    ours = median_time(project_pass, repeats=args.repeats)
    theirs = median_time(lambda: x64 @ loadings, repeats=args.repeats)
    report(f"project (k={k}, {len(chunks)} chunks)", ours, theirs, "scipy Xs@L")
    del x, x64, chunks

    # Rank sums: a cells x genes block, its non-zero entries listed by gene as the gene-block path gives them.
    y = random_csr(rng, args.rank_cells, args.rank_genes, args.density).tocsc()
    group_of_cell = rng.integers(0, args.groups, args.rank_cells)
    cells_of_entry = y.indices
    genes = np.repeat(np.arange(args.rank_genes, dtype=np.uint32), np.diff(y.indptr))
    groups = group_of_cell[cells_of_entry].astype(np.uint32)
    sizes = np.bincount(group_of_cell, minlength=args.groups).astype(np.uint64)
    ours = median_time(lambda: varrow.wilcoxon_rank_sums(genes, y.data, groups, args.rank_genes, sizes),
                       repeats=args.repeats)

    def scipy_ranks():
        sums = np.zeros((args.groups, args.rank_genes))
        for g in range(args.rank_genes):
            column = y[:, g].toarray().ravel()
            sums[:, g] = np.bincount(group_of_cell, weights=stats.rankdata(column), minlength=args.groups)
        return sums

    theirs = median_time(scipy_ranks, repeats=1, warmup=0)
    report(f"wilcoxon_rank_sums ({args.rank_genes} genes, {args.groups} groups)", ours, theirs, "scipy rankdata")


if __name__ == "__main__":
    main()
