"""Id arrays edited by another Python thread while a call runs without the interpreter lock.

The entries check ids with the lock held; the engines read them again later. Another thread flipping one id
between a valid and an out-of-range value must never make an engine read or write out of bounds: each call
returns what an undisturbed call returns (the value it saw was valid), raises the entry's ValueError (the
check saw the bad value) or raises the internal failure (the engine saw it). Under the ASan build any access
out of bounds aborts the run.
"""
import threading

import numpy as np
import pytest

import varrow

N_CELLS, N_GENES, N_GROUPS = 1_000_000, 1_000, 8
LATE = N_CELLS - 3  # a cell read near the end of the call, long after the entry's checks


@pytest.fixture(scope="module")
def chunk():
    rng = np.random.default_rng(0)
    per_cell = rng.binomial(N_GENES, 0.001, N_CELLS)
    indptr = np.concatenate([[0], np.cumsum(per_cell)]).astype(np.int64)
    genes = rng.integers(0, N_GENES, int(indptr[-1]), dtype=np.uint32)
    values = (rng.negative_binomial(2, 0.3, genes.size) + 1).astype(np.float32)
    cells = np.repeat(np.arange(N_CELLS, dtype=np.uint32), per_cell)
    return genes, values, indptr, cells


def chunk_case(chunk, layout, edit, log1p=False):
    """The nine chunk arguments with fresh maps and layout arrays, and the one array `edit` names."""
    genes, values, indptr, cells = chunk
    arrays = {"cell_map": np.arange(N_CELLS, dtype=np.int64), "gene_map": np.arange(N_GENES, dtype=np.int32),
              "indptr": indptr.copy(), "cells": cells.copy()}
    args = (genes, values, arrays["cell_map"], arrays["gene_map"], 1e4 if log1p else 0.0, log1p,
            arrays["cells"] if layout == "cells" else None, arrays["indptr"] if layout == "indptr" else None, 0)
    return args, arrays.get(edit)


def group_of_row():
    return (np.arange(N_CELLS) % N_GROUPS).astype(np.uint32)


def writing(call, *outputs):
    """`call` made repeatable: it zeroes the arrays it adds into first, and returns its result and theirs."""
    def run():
        for out in outputs:
            out[...] = 0
        return call(), [out.copy() for out in outputs]
    return run


# Each case returns the call, the array another thread edits, the index edited, a valid value and an
# out-of-range one (for `cells`, one out of order).
def gene_stats(chunk):
    args, gene_map = chunk_case(chunk, "indptr", "gene_map", log1p=True)
    out = np.zeros((N_GENES, 5))
    return writing(lambda: varrow.gene_stats(*args, out), out), gene_map, 7, 7, N_GENES


def gene_stats_indptr(chunk):
    args, indptr = chunk_case(chunk, "indptr", "indptr", log1p=True)
    out = np.zeros((N_GENES, 5))
    return writing(lambda: varrow.gene_stats(*args, out), out), indptr, LATE, indptr[LATE], indptr[-1] + 10**12


def qc(chunk):
    args, gene_map = chunk_case(chunk, "cells", "gene_map")
    flag = np.zeros(N_GENES, bool)
    outs = (np.zeros(N_CELLS), np.zeros(N_CELLS, np.uint32), np.zeros(N_CELLS), np.zeros(N_GENES, np.uint32),
            np.zeros(N_GENES))
    return writing(lambda: varrow.qc(*args, flag, *outs), *outs), gene_map, 3, 3, N_GENES


def qc_cells(chunk):
    args, cells = chunk_case(chunk, "cells", "cells")
    flag = np.zeros(N_GENES, bool)
    outs = (np.zeros(N_CELLS), np.zeros(N_CELLS, np.uint32), np.zeros(N_CELLS), np.zeros(N_GENES, np.uint32),
            np.zeros(N_GENES))
    at = cells.size - 3
    return writing(lambda: varrow.qc(*args, flag, *outs), *outs), cells, at, cells[at], 0


def weighted_row_sums(chunk):
    args, cell_map = chunk_case(chunk, "indptr", "cell_map")
    w, out = np.ones(N_GENES), np.zeros(N_CELLS)
    return writing(lambda: varrow.weighted_row_sums(*args, w, out), out), cell_map, LATE, LATE, N_CELLS


def materialize(chunk):
    args, gene_map = chunk_case(chunk, "indptr", "gene_map")
    return writing(lambda: varrow.materialize(*args)), gene_map, 11, 11, N_GENES


def group_gene_sums(chunk):
    args, _ = chunk_case(chunk, "cells", None, log1p=True)
    groups = group_of_row()
    outs = [np.zeros((N_GROUPS, N_GENES)) for _ in range(3)]
    return writing(lambda: varrow.group_gene_sums(*args, groups, *outs, None), *outs), groups, LATE, 1, N_GROUPS


def group_gene_totals(chunk):
    args, cell_map = chunk_case(chunk, "indptr", "cell_map")
    groups, out = group_of_row(), np.zeros((N_GROUPS, N_GENES))
    return writing(lambda: varrow.group_gene_totals(*args, groups, out), out), cell_map, LATE, LATE, N_CELLS


def gram_accumulate(chunk):
    args, _ = chunk_case(chunk, "indptr", None)
    d = 50
    sub_map = np.where(np.arange(N_GENES) < d, np.arange(N_GENES), -1).astype(np.int32)
    gram, colsum = np.zeros((d, d)), np.zeros(d)
    return (writing(lambda: varrow.gram_accumulate(*args, sub_map, gram, colsum, False, None, None, 10.0),
                    gram, colsum),
            sub_map, 4, 4, d)


def project(chunk):
    args, cell_map = chunk_case(chunk, "cells", "cell_map")
    sub_map = np.arange(N_GENES, dtype=np.int32)
    loadings, out = np.ones((N_GENES, 2)), np.zeros((N_CELLS, 2), np.float32)
    return (writing(lambda: varrow.project(*args, sub_map, loadings, out, False, None, None, 10.0), out),
            cell_map, LATE, LATE, N_CELLS)


def collect_gene_block(chunk):
    args, cell_map = chunk_case(chunk, "indptr", "cell_map")
    groups = group_of_row()
    return writing(lambda: varrow.collect_gene_block(*args, groups, 0, N_GENES)), cell_map, LATE, LATE, N_CELLS


def wilcoxon_genes(chunk):
    genes, values, _, cells = chunk
    genes, groups = genes.copy(), (cells % N_GROUPS).astype(np.uint32)
    sizes = np.full(N_GROUPS, N_CELLS, np.uint64)
    return (writing(lambda: varrow.wilcoxon_rank_sums(genes, values, groups, N_GENES, sizes)),
            genes, 100, genes[100], N_GENES)


def wilcoxon_groups(chunk):
    genes, values, _, cells = chunk
    groups = (cells % N_GROUPS).astype(np.uint32)
    sizes = np.full(N_GROUPS, N_CELLS, np.uint64)
    return (writing(lambda: varrow.wilcoxon_rank_sums(genes, values, groups, N_GENES, sizes)),
            groups, 100, groups[100], N_GROUPS)


def connectivities(chunk):
    rng = np.random.default_rng(1)
    n, k = 20_000, 15
    indices = rng.integers(0, n, (n, k), dtype=np.uint32)
    distances = np.sort(rng.random((n, k), dtype=np.float32), axis=1)
    return writing(lambda: varrow.connectivities(indices, distances, k + 1)), indices, (n // 2, 3), 17, n


def harmony(chunk):
    rng = np.random.default_rng(2)
    n = 3_000
    z = rng.normal(size=(n, 10)).astype(np.float32)
    batch = (np.arange(n) % 3).astype(np.uint32)[None, :].copy()
    call = lambda: varrow.harmony(z, batch, [3], 5, [2.0] * 3, max_iter_harmony=2, max_iter_kmeans=3)  # noqa: E731
    return writing(call), batch, (0, n // 2), 1, 3


def umap_edges(chunk):
    # The edge records are built without the lock, after the check (umap, leiden and leiden_sweep alike).
    rng = np.random.default_rng(3)
    n, m = 20_000, 100_000
    rows, cols = rng.integers(0, n, (2, m), dtype=np.uint32)
    weights = np.ones(m, np.float32)
    return (writing(lambda: varrow.umap(n, rows, cols, weights, n_epochs=0, spectral_n_iter=1)),
            rows, m - 3, rows[m - 3], n)


# An edit that keeps the id in range (a cell out of order) may be used as it is by a call that returns.
USABLE_EDITS = {qc_cells}

CASES = [gene_stats, gene_stats_indptr, qc, qc_cells, weighted_row_sums, materialize, group_gene_sums,
         group_gene_totals, gram_accumulate, project, collect_gene_block, wilcoxon_genes, wilcoxon_groups,
         connectivities, harmony, umap_edges]


def assert_same(ours, expected):
    if isinstance(expected, dict):
        assert ours.keys() == expected.keys()
        for key in expected:
            assert_same(ours[key], expected[key])
    elif isinstance(expected, (tuple, list)):
        assert len(ours) == len(expected)
        for a, b in zip(ours, expected):
            assert_same(a, b)
    else:
        np.testing.assert_array_equal(ours, expected)


@pytest.mark.parametrize("case", CASES, ids=lambda f: f.__name__)
def test_an_id_edited_during_the_call_is_never_used_out_of_bounds(chunk, case):
    call, array, at, good, bad = case(chunk)
    array[at] = good
    undisturbed = call()
    stop = threading.Event()

    def flip():
        while not stop.is_set():
            array[at] = bad
            array[at] = good

    flipper = threading.Thread(target=flip)
    flipper.start()
    try:
        for _ in range(20):
            try:
                result = call()
            except ValueError:
                continue
            except BaseException as exc:  # the internal failure derives from BaseException
                if type(exc).__name__ != "InternalFailure":
                    raise
                continue
            # A call that returns saw only the valid value: it computed what an undisturbed call computes.
            if case not in USABLE_EDITS:
                assert_same(result, undisturbed)
    finally:
        stop.set()
        flipper.join()
