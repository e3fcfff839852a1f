"""Chunk view checks, QC, gene statistics, weighted row sums, materialisation and group sums, against NumPy
oracles on small random count matrices cut into chunks."""
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

import varrow
from chunk_fixtures import chunks, kept, random_matrix

LAYOUTS = ["cells", "indptr"]
TRANSFORMS = [(0.0, False), (1e4, False), (0.0, True), (1e4, True), (-1.0, True), (float("nan"), False)]


@pytest.fixture(scope="module")
def matrix():
    return random_matrix()


def assert_ulp(actual, expected, ulps=1):
    actual = np.asarray(actual, dtype=np.float32)
    expected = np.asarray(expected, dtype=np.float32)
    assert actual.shape == expected.shape
    gap = np.abs(actual.view(np.int32).astype(np.int64) - expected.view(np.int32).astype(np.int64))
    assert gap.max(initial=0) <= ulps


# ---- the chunk view ------------------------------------------------------------------------------------

@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("target_sum, log1p", TRANSFORMS)
def test_materialize_lists_kept_entries_in_chunk_order(matrix, layout, target_sum, log1p):
    want = kept(matrix, target_sum, log1p)
    got = [varrow.materialize(*ch.args(matrix, layout, target_sum, log1p)) for ch in chunks(matrix, 3)]
    rows, vars_, values = (np.concatenate(parts) for parts in zip(*got))
    assert rows.dtype == np.uint32 and vars_.dtype == np.uint32 and values.dtype == np.float32
    np.testing.assert_array_equal(rows, want.rows)
    np.testing.assert_array_equal(vars_, want.vars)
    assert_ulp(values, want.values)


def test_view_normalises_kept_entries_only():
    # cell 0: genes 0 (kept, 1), 1 (kept, 3), 2 (dropped, 100), 9 (beyond the map, 50); cell 1 all zeros
    genes = np.array([0, 1, 2, 9, 0], np.uint32)
    values = np.array([1, 3, 100, 50, 0], np.float32)
    gene_map = np.array([0, 1, -1], np.int32)
    cell_map = np.array([0, 1], np.int64)
    cells = np.array([0, 0, 0, 0, 1], np.uint32)
    _, _, plain = varrow.materialize(genes, values, cell_map, gene_map, 1e4, False, cells, None, 0)
    np.testing.assert_array_equal(plain, [2500, 7500, 0])
    _, _, logged = varrow.materialize(genes, values, cell_map, gene_map, 1e4, True, cells, None, 0)
    np.testing.assert_array_equal(logged, np.log1p(np.array([2500, 7500, 0], np.float32)))


def test_indptr_rows_wrap_around_first_cell():
    cell_map = np.array([5, -1, -1, 9], np.int64)
    genes = np.array([0, 0, 0], np.uint32)
    values = np.array([1, 2, 3], np.float32)
    indptr = np.array([7, 8, 9, 10], np.int64)  # rows are cells 4294967295, 0 and 1
    rows, _, vals = varrow.materialize(genes, values, cell_map, np.array([0], np.int32), 0.0, False, None,
                                       indptr, 4294967295)
    np.testing.assert_array_equal(rows, [5])
    np.testing.assert_array_equal(vals, [2])


@pytest.mark.parametrize("changes, rows, kept_values", [
    # output rows of 2^31 and above come back unsigned, never sign-extended
    (dict(cell_map=np.array([2**31, 2**32 - 1], np.int64)), [2**31, 2**31, 2**32 - 1], [1, 2, 3]),
    # cell ids of 2^31 and above lie beyond this cell_map: those cells are dropped, not read at a negative index
    (dict(cells=np.array([0, 2**31, 2**32 - 1], np.uint32)), [1], [1]),
    (dict(cells=None, indptr=np.array([0, 1, 2, 3], np.int64), first_cell=2**31), [], []),
    # the rows of an Indptr chunk that starts below 2^32 and wraps are cells 4294967294, 4294967295, 0
    (dict(cells=None, indptr=np.array([0, 1, 2, 3], np.int64), first_cell=2**32 - 2), [1], [3]),
])
def test_cell_ids_and_rows_above_2_31(changes, rows, kept_values):
    args = {**base_args(), "cell_map": np.array([1, 0], np.int64), **changes}
    got_rows, _, values = varrow.materialize(**args)
    assert got_rows.dtype == np.uint32
    np.testing.assert_array_equal(got_rows.astype(np.int64), rows)
    np.testing.assert_array_equal(values, kept_values)


def test_chunk_without_kept_cells_materialises_empty():
    m = random_matrix(seed=3)
    ch = chunks(m, 2)[0]
    m.cell_map[:] = -1
    for layout in LAYOUTS:
        rows, vars_, values = varrow.materialize(*ch.args(m, layout))
        assert rows.size == vars_.size == values.size == 0


def base_args():
    """A valid three-entry chunk, as a dict of the nine arguments."""
    return dict(genes=np.array([0, 1, 0], np.uint32), values=np.array([1, 2, 3], np.float32),
                cell_map=np.array([0, 1], np.int64), gene_map=np.array([0, 1], np.int32), target_sum=0.0,
                log1p=False, cells=np.array([0, 0, 1], np.uint32), indptr=None, first_cell=0)


def strided(a):
    """A non-contiguous array with a's values."""
    b = np.repeat(a, 2)[::2]
    assert not b.flags.c_contiguous or b.size <= 1
    return b


CHUNK_ERRORS = [
    # (changes to base_args, message); several faults at once pin the order of the checks
    (dict(genes=strided(np.array([0, 1, 0], np.uint32)), values=np.ones(2, np.float32), cells=None),
     "genes must be C-contiguous"),
    (dict(values=strided(np.array([1, 2, 3], np.float32)), cells=None), "values must be C-contiguous"),
    (dict(values=np.ones(2, np.float32), cells=None), "genes, values must have equal length"),
    (dict(cell_map=strided(np.array([0, 1], np.int64)), cells=None), "cell_map must be C-contiguous"),
    (dict(gene_map=strided(np.array([0, 1], np.int32)), cells=None), "gene_map must be C-contiguous"),
    (dict(cells=None), "pass exactly one of cells / indptr"),
    (dict(indptr=np.array([0, 3], np.int64)), "pass exactly one of cells / indptr"),
    (dict(cells=strided(np.array([0, 0, 1], np.uint32))), "cells must be C-contiguous"),
    (dict(cells=np.array([3, 2], np.uint32)), "cells, genes must have equal length"),
    (dict(cells=np.array([3, 2, 7], np.uint32)), "chunk must be sorted by cell"),
    (dict(cells=None, indptr=strided(np.array([0, 3], np.int64))), "indptr must be C-contiguous"),
    (dict(cells=None, indptr=np.array([], np.int64)), "indptr must be non-decreasing and span the chunk"),
    (dict(cells=None, indptr=np.array([0, 2], np.int64)), "indptr must be non-decreasing and span the chunk"),
    (dict(cells=None, indptr=np.array([0, 4, 2, 3], np.int64)),
     "indptr must be non-decreasing and span the chunk"),
    # NB: last - first overflows int64 here; an unsigned difference must not mistake it for 3
    (dict(cells=None, indptr=np.array([-(2**63), 2**63 - 1], np.int64)),
     "indptr must be non-decreasing and span the chunk"),
    (dict(cell_map=np.array([0, 2**32], np.int64)), "cell_map values must be below 4294967296"),
    (dict(cell_map=np.array([0, 2**32], np.int64), cells=None), "pass exactly one of cells / indptr"),
]


@pytest.mark.parametrize("changes, message", CHUNK_ERRORS)
def test_chunk_checks_in_order(changes, message):
    args = {**base_args(), **changes}
    with pytest.raises(ValueError, match="^" + message.replace("(", r"\(").replace(")", r"\)") + "$"):
        varrow.materialize(**args)


@pytest.mark.parametrize("changes", [
    dict(cells=np.array([3, 3, 7], np.uint32), cell_map=np.array([2, -1, 7], np.int64)),
    dict(cells=None, indptr=np.array([5, 8], np.int64)),
    dict(cells=None, indptr=np.array([-(2**62), -(2**62) + 3], np.int64)),
    dict(genes=np.zeros(0, np.uint32), values=np.zeros(0, np.float32), cells=None,
         indptr=np.array([5, 5], np.int64)),
    dict(genes=np.array([[0, 1, 0]], np.uint32), values=np.array([[1], [2], [3]], np.float32)),
    dict(cell_map=np.array([2**32 - 1], np.int64), gene_map=np.array([2**31 - 1], np.int32)),
    dict(cell_map=np.array([], np.int64), gene_map=np.array([], np.int32)),
])
def test_chunk_checks_accept(changes):
    varrow.materialize(**{**base_args(), **changes})


@pytest.mark.parametrize("descent", [None, 4095, 4096, 4097])
def test_long_cell_runs(descent):
    # runs of 1, 4100 and 1000 entries (the scans work in blocks of 4096); optionally one descending pair
    cells = np.repeat(np.array([5, 6, 9], np.uint32), [1, 4100, 1000])
    if descent is not None:
        cells[descent + 1:] = 7 if descent + 1 < 4101 else 6
        cells[descent] = 8
    n = cells.size
    args = (np.zeros(n, np.uint32), np.arange(n, dtype=np.float32), np.arange(10, dtype=np.int64),
            np.array([0], np.int32), 0.0, False, cells, None, 0)
    if descent is not None:
        with pytest.raises(ValueError, match="^chunk must be sorted by cell$"):
            varrow.materialize(*args)
        return
    rows, _, values = varrow.materialize(*args)
    np.testing.assert_array_equal(rows, cells)
    out = np.zeros(10)
    varrow.weighted_row_sums(*args, np.ones(1), out)
    np.testing.assert_array_equal(out, np.bincount(cells, weights=np.arange(n), minlength=10))


@pytest.mark.parametrize("first_cell", [-1, 2**32])
def test_first_cell_out_of_range_is_overflow(first_cell):
    with pytest.raises(OverflowError):
        varrow.materialize(**{**base_args(), "first_cell": first_cell})


def test_conversion_errors_come_before_chunk_checks():
    args = {**base_args(), "cells": None, "genes": np.zeros(3, np.int32)}
    with pytest.raises(TypeError, match="genes"):
        varrow.materialize(**args)


# ---- per-cell reductions -------------------------------------------------------------------------------

def kept_as_ours(m, layout, target_sum, log1p):
    """The oracle's kept entries with the values our transform gives (within 1 ulp of NumPy's, which may
    round log1p differently), so that the sums below test the reductions and not libm."""
    want = kept(m, target_sum, log1p)
    ours = np.concatenate([varrow.materialize(*ch.args(m, layout, target_sum, log1p))[2] for ch in chunks(m)])
    assert_ulp(ours, want.values)
    want.values = ours
    return want


def run_chunks(m, layout, target_sum, log1p, fn, *own, n_chunks=3):
    for ch in chunks(m, n_chunks):
        fn(*ch.args(m, layout, target_sum, log1p), *own)


def bincount(idx, weights, n):
    return np.bincount(idx, weights=weights, minlength=n)[:n] if idx.size else np.zeros(n)


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("target_sum, log1p", TRANSFORMS[:4])
def test_gene_stats_matches_numpy(matrix, layout, target_sum, log1p):
    want = kept_as_ours(matrix, layout, target_sum, log1p)
    x = want.values.astype(np.float64)
    with np.errstate(over="ignore", invalid="ignore"):
        e = np.expm1(x)
        e2 = e * e
    n = matrix.n_vars
    oracle = np.stack([bincount(want.vars, w, n) for w in (x, x * x, e, e2, np.ones_like(x))], axis=1)
    out = np.zeros((n, 5))
    run_chunks(matrix, layout, target_sum, log1p, varrow.gene_stats, out)
    np.testing.assert_allclose(out[:, :4], oracle[:, :4], rtol=1e-12)
    np.testing.assert_array_equal(out[:, 4], oracle[:, 4])
    flat = np.zeros(5 * n)
    run_chunks(matrix, layout, target_sum, log1p, varrow.gene_stats, flat)
    np.testing.assert_array_equal(flat, out.ravel())


@pytest.fixture(scope="module")
def qc_flag(matrix):
    return np.random.default_rng(5).random(matrix.n_vars) < 0.3


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("target_sum, log1p", [(0.0, False), (1e4, True)])
def test_qc_matches_numpy(matrix, qc_flag, layout, target_sum, log1p):
    want = kept_as_ours(matrix, layout, target_sum, log1p)
    nz = want.values != 0
    x, rows, vars_ = want.values[nz].astype(np.float64), want.rows[nz], want.vars[nz]
    n_rows, n_vars = matrix.n_rows, matrix.n_vars
    extra = 3
    # outputs start non-zero: the kernel only adds, and never touches rows beyond n_rows
    start = 7.0
    cell_total, cell_flag = np.full(n_rows + extra, start), np.full(n_rows + extra, start)
    cell_ngenes = np.full(n_rows + extra, 7, np.uint32)
    gene_ncells, gene_total = np.full(n_vars, 7, np.uint32), np.full(n_vars, start)
    run_chunks(matrix, layout, target_sum, log1p, varrow.qc, qc_flag, cell_total, cell_ngenes, cell_flag,
               gene_ncells, gene_total)
    exact = np.testing.assert_array_equal if target_sum == 0 else (
        lambda a, b: np.testing.assert_allclose(a, b, rtol=1e-12))
    exact(cell_total[:n_rows], start + bincount(rows, x, n_rows))
    exact(cell_flag[:n_rows], start + bincount(rows, x * qc_flag[vars_], n_rows))
    exact(gene_total, start + bincount(vars_, x, n_vars))
    np.testing.assert_array_equal(cell_ngenes[:n_rows], 7 + np.bincount(rows, minlength=n_rows))
    np.testing.assert_array_equal(gene_ncells, 7 + np.bincount(vars_, minlength=n_vars))
    for tail in (cell_total, cell_flag, cell_ngenes):
        np.testing.assert_array_equal(tail[n_rows:], 7)


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("target_sum, log1p", [(0.0, False), (1e4, True)])
def test_weighted_row_sums_match_scipy(matrix, layout, target_sum, log1p):
    sparse = pytest.importorskip("scipy.sparse")
    want = kept_as_ours(matrix, layout, target_sum, log1p)
    w = np.random.default_rng(2).normal(size=matrix.n_vars)
    X = sparse.coo_matrix((want.values.astype(np.float64), (want.rows, want.vars)),
                          shape=(matrix.n_rows, matrix.n_vars)).tocsr()
    out = np.zeros(matrix.n_rows + 2)
    run_chunks(matrix, layout, target_sum, log1p, varrow.weighted_row_sums, w, out)
    np.testing.assert_allclose(out[:-2], X @ w, rtol=1e-12, atol=1e-300)
    np.testing.assert_array_equal(out[-2:], 0)


def test_zero_nan_and_one_entries():
    # cell 0: an explicit zero on var 0, NaN on var 1 (flagged), 1 on var 2; cell 1: no kept entries
    genes = np.array([0, 1, 2, 5], np.uint32)
    values = np.array([0, np.nan, 1, 4], np.float32)
    args = (genes, values, np.array([0, 1], np.int64), np.array([0, 1, 2], np.int32), 0.0, False,
            None, np.array([0, 3, 4], np.int64), 0)
    out = np.zeros((3, 5))
    varrow.gene_stats(*args, out)
    np.testing.assert_array_equal(out[0], [0, 0, 0, 0, 1])
    assert np.isnan(out[1, :4]).all() and out[1, 4] == 1
    np.testing.assert_allclose(out[2], [1, 1, np.e - 1, (np.e - 1) ** 2, 1], rtol=1e-15)

    cell_total, cell_flag = np.zeros(2), np.zeros(2)
    cell_ngenes, gene_ncells, gene_total = np.zeros(2, np.uint32), np.zeros(3, np.uint32), np.zeros(3)
    varrow.qc(*args, np.array([False, True, False]), cell_total, cell_ngenes, cell_flag, gene_ncells, gene_total)
    assert np.isnan(cell_total[0]) and np.isnan(cell_flag[0]) and cell_ngenes[0] == 2
    np.testing.assert_array_equal(cell_total[1:], 0)
    np.testing.assert_array_equal(gene_ncells, [0, 1, 1])
    assert gene_total[0] == 0 and np.isnan(gene_total[1]) and gene_total[2] == 1

    out = np.array([0.0, -0.0])
    varrow.weighted_row_sums(*args, np.array([2.0, 3.0, 5.0]), out)
    assert np.isnan(out[0])
    assert out[1] == 0 and np.signbit(out[1])  # an empty cell adds -0.0, leaving -0.0 as it was


@pytest.mark.parametrize("cells, indptr", [(np.zeros(0, np.uint32), None), (None, np.array([3, 3, 3], np.int64))])
def test_chunk_without_entries_adds_nothing(cells, indptr):
    args = (np.zeros(0, np.uint32), np.zeros(0, np.float32), np.array([0, 1], np.int64), np.array([0], np.int32),
            1e4, True, cells, indptr, 0)
    stats = np.full((1, 5), 2.0)
    varrow.gene_stats(*args, stats)
    np.testing.assert_array_equal(stats, 2.0)
    outs = (np.zeros(2), np.zeros(2, np.uint32), np.zeros(2), np.zeros(1, np.uint32), np.zeros(1))
    varrow.qc(*args, np.ones(1, bool), *outs)
    for o in outs:
        np.testing.assert_array_equal(o, 0)


def test_qc_counts_wrap_modulo_2_32():
    args = (np.array([0], np.uint32), np.array([3], np.float32), np.array([0], np.int64),
            np.array([0], np.int32), 0.0, False, np.array([0], np.uint32), None, 0)
    ngenes, ncells = np.full(1, 2**32 - 1, np.uint32), np.full(1, 2**32 - 1, np.uint32)
    varrow.qc(*args, np.zeros(1, bool), np.zeros(1), ngenes, np.zeros(1), ncells, np.zeros(1))
    assert ngenes[0] == 0 and ncells[0] == 0


# ---- group sums ----------------------------------------------------------------------------------------

NO_GROUP = 2**32 - 1


@pytest.fixture(scope="module")
def grouping(matrix):
    rng = np.random.default_rng(9)
    n_groups = 4
    group_of_row = rng.integers(0, n_groups, matrix.n_rows + 2).astype(np.uint32)
    group_of_row[rng.random(group_of_row.size) < 0.2] = NO_GROUP
    clip = rng.integers(1, 6, (n_groups, matrix.n_vars)) + 0.5
    clip[0, ::3] = np.nan
    return group_of_row, n_groups, clip


def group_oracle(want, group_of_row, n_groups, n_vars, clip=None):
    g = group_of_row[want.rows]
    sel = g != NO_GROUP
    g, j, x = g[sel].astype(np.int64), want.vars[sel], want.values[sel].astype(np.float64)
    if clip is not None:
        x = np.fmin(x, clip[g, j])
    out = [np.zeros((n_groups, n_vars)) for _ in range(3)]
    for o, w in zip(out, (x, x * x, np.ones_like(x))):
        np.add.at(o, (g, j), w)
    return out


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("use_clip", [False, True])
def test_group_gene_sums_match_numpy(matrix, grouping, layout, use_clip):
    group_of_row, n_groups, clip = grouping
    want = kept(matrix)
    oracle = group_oracle(want, group_of_row, n_groups, matrix.n_vars, clip if use_clip else None)
    got = [np.zeros((n_groups, matrix.n_vars)) for _ in range(3)]
    run_chunks(matrix, layout, 0.0, False, varrow.group_gene_sums, group_of_row, *got,
               clip if use_clip else None)
    for a, b in zip(got, oracle):
        np.testing.assert_array_equal(a, b)
    if not use_clip:
        totals = np.zeros((n_groups, matrix.n_vars))
        run_chunks(matrix, layout, 0.0, False, varrow.group_gene_totals, group_of_row, totals)
        np.testing.assert_array_equal(totals, got[0])


def test_group_clip_nan_rules():
    # values 4, NaN, 4 under clips 2.5, 3, NaN
    args = (np.array([0, 1, 2], np.uint32), np.array([4, np.nan, 4], np.float32), np.array([0], np.int64),
            np.array([0, 1, 2], np.int32), 0.0, False, np.zeros(3, np.uint32), None, 0)
    s, sq, nnz = np.zeros((1, 3)), np.zeros((1, 3)), np.zeros((1, 3))
    varrow.group_gene_sums(*args, np.zeros(1, np.uint32), s, sq, nnz, np.array([2.5, 3, np.nan]))
    np.testing.assert_array_equal(s, [[2.5, 3, 4]])
    np.testing.assert_array_equal(sq, [[6.25, 9, 16]])
    np.testing.assert_array_equal(nnz, [[1, 1, 1]])


# ---- own checks of each function, in order -------------------------------------------------------------

def own_args(fn):
    """Valid own arguments for base_args() (n_rows = 2, n_vars = 2)."""
    if fn == "gene_stats":
        return dict(out=np.zeros((2, 5)))
    if fn == "qc":
        return dict(flag=np.zeros(2, bool), cell_total=np.zeros(2), cell_ngenes=np.zeros(2, np.uint32),
                    cell_flag=np.zeros(2), gene_ncells=np.zeros(2, np.uint32), gene_total=np.zeros(2))
    if fn == "weighted_row_sums":
        return dict(w=np.ones(2), out=np.zeros(2))
    if fn == "group_gene_sums":
        return dict(group_of_row=np.zeros(2, np.uint32), sum=np.zeros((1, 2)), sumsq=np.zeros((1, 2)),
                    nnz=np.zeros((1, 2)), clip=None)
    return dict(group_of_row=np.zeros(2, np.uint32), sum=np.zeros((1, 2)))


def noncontig(shape, dtype=np.float64):
    return np.zeros((*shape[:-1], 2 * shape[-1]), dtype)[..., ::2]


SUMS_SHAPE = "sum, sumsq, nnz must be (n_groups, n_vars); group_of_row (n_rows,)"
TOTALS_SHAPE = "sum must be (n_groups, n_vars); group_of_row (n_rows,)"
OWN_ERRORS = [
    # (function, chunk changes, own changes, exception, message)
    ("gene_stats", {}, dict(out=noncontig((2, 5))), ValueError, "out must be C-contiguous"),
    ("gene_stats", {}, dict(out=np.zeros(9)), ValueError, "out must be (n_vars, 5)"),
    # 5 × n_vars elements in the transposed shape: rows of five sums would be written across its columns
    ("gene_stats", {}, dict(out=np.zeros((5, 2))), ValueError, "out must be (n_vars, 5)"),
    ("gene_stats", {}, dict(out=np.zeros((2, 5, 1))), ValueError, "out must be (n_vars, 5)"),
    ("gene_stats", dict(cells=None), dict(out=np.zeros(9)), ValueError, "pass exactly one of cells / indptr"),
    ("gene_stats", dict(cells=None), dict(out=np.zeros((2, 5), np.float32)), TypeError, "argument 'out'"),
    ("gene_stats", dict(gene_map=np.array([0, 2**31 - 1], np.int32)), dict(out=noncontig((2, 5))), ValueError,
     "gene_map values must be below 2147483647"),
    ("gene_stats", dict(gene_map=np.array([-1, -4], np.int32)), {}, ValueError, "out must be (n_vars, 5)"),
    ("qc", {}, dict(flag=np.zeros(2, np.uint8)), TypeError, "argument 'flag'"),
    ("qc", {}, dict(flag=noncontig((2,), bool)), ValueError, "flag must be C-contiguous"),
    ("qc", {}, dict(cell_total=noncontig((2,)), flag=np.zeros(3, bool)), ValueError,
     "cell_total must be C-contiguous"),
    ("qc", {}, dict(cell_ngenes=noncontig((2,), np.uint32)), ValueError, "cell_ngenes must be C-contiguous"),
    ("qc", {}, dict(cell_flag=noncontig((2,))), ValueError, "cell_flag must be C-contiguous"),
    ("qc", {}, dict(gene_ncells=noncontig((2,), np.uint32)), ValueError, "gene_ncells must be C-contiguous"),
    ("qc", {}, dict(gene_total=noncontig((2,))), ValueError, "gene_total must be C-contiguous"),
    ("qc", {}, dict(flag=np.zeros(3, bool)), ValueError, "output sizes do not match the maps"),
    ("qc", {}, dict(cell_total=np.zeros(1)), ValueError, "output sizes do not match the maps"),
    ("qc", {}, dict(cell_ngenes=np.zeros(1, np.uint32)), ValueError, "output sizes do not match the maps"),
    ("qc", {}, dict(cell_flag=np.zeros(1)), ValueError, "output sizes do not match the maps"),
    ("qc", {}, dict(gene_ncells=np.zeros(3, np.uint32)), ValueError, "output sizes do not match the maps"),
    ("qc", {}, dict(gene_total=np.zeros(1)), ValueError, "output sizes do not match the maps"),
    ("weighted_row_sums", {}, dict(w=noncontig((2,)), out=np.zeros(1)), ValueError, "w must be C-contiguous"),
    ("weighted_row_sums", {}, dict(out=noncontig((2,)), w=np.ones(3)), ValueError, "out must be C-contiguous"),
    ("weighted_row_sums", {}, dict(w=np.ones(3)), ValueError, "w must be (n_vars,), out (n_rows,)"),
    ("weighted_row_sums", {}, dict(out=np.zeros(1)), ValueError, "w must be (n_vars,), out (n_rows,)"),
    ("group_gene_sums", {}, dict(group_of_row=noncontig((2,), np.uint32), sum=np.zeros(2)), ValueError,
     "group_of_row must be C-contiguous"),
    ("group_gene_sums", {}, dict(sum=np.zeros(2)), ValueError, SUMS_SHAPE),
    ("group_gene_sums", {}, dict(sum=np.zeros((1, 3))), ValueError, SUMS_SHAPE),
    ("group_gene_sums", {}, dict(sum=np.zeros((3, 4)), sumsq=np.zeros((4, 3)), nnz=np.zeros((3, 4)),
                                 group_of_row=np.zeros(2, np.uint32)), ValueError, SUMS_SHAPE),
    ("group_gene_sums", {}, dict(nnz=np.zeros(2)), ValueError, SUMS_SHAPE),
    ("group_gene_sums", {}, dict(nnz=np.zeros((2, 2))), ValueError, SUMS_SHAPE),
    ("group_gene_sums", {}, dict(group_of_row=np.zeros(1, np.uint32)), ValueError, SUMS_SHAPE),
    ("group_gene_sums", {}, dict(group_of_row=np.array([0, 0, 7], np.uint32), clip=np.zeros(5)), ValueError,
     "group id out of range"),
    ("group_gene_sums", {}, dict(group_of_row=np.array([0, 1], np.uint32)), ValueError, "group id out of range"),
    ("group_gene_sums", {}, dict(clip=noncontig((2,))), ValueError, "clip must be C-contiguous"),
    ("group_gene_sums", {}, dict(clip=np.zeros(3), sumsq=noncontig((1, 2))), ValueError,
     "clip must be (n_groups, n_vars)"),
    ("group_gene_sums", {}, dict(sum=noncontig((1, 2)), sumsq=np.zeros((1, 2))), ValueError,
     "sum must be C-contiguous"),
    ("group_gene_sums", {}, dict(sumsq=noncontig((1, 2))), ValueError, "sumsq must be C-contiguous"),
    ("group_gene_sums", {}, dict(nnz=noncontig((1, 2))), ValueError, "nnz must be C-contiguous"),
    ("group_gene_totals", {}, dict(group_of_row=noncontig((2,), np.uint32)), ValueError,
     "group_of_row must be C-contiguous"),
    ("group_gene_totals", {}, dict(sum=np.zeros(2)), ValueError, TOTALS_SHAPE),
    ("group_gene_totals", {}, dict(group_of_row=np.zeros(1, np.uint32)), ValueError, TOTALS_SHAPE),
    ("group_gene_totals", {}, dict(sum=np.zeros((1, 3))), ValueError, TOTALS_SHAPE),
    ("group_gene_totals", {}, dict(group_of_row=np.array([0, 0, 1], np.uint32)), ValueError,
     "group id out of range"),
    ("group_gene_totals", {}, dict(sum=noncontig((1, 2))), ValueError, "sum must be C-contiguous"),
]


@pytest.mark.parametrize("fn, chunk, own, exc, message", OWN_ERRORS)
def test_own_checks_in_order(fn, chunk, own, exc, message):
    own = {**own_args(fn), **own}
    before = {k: v.copy() for k, v in own.items() if isinstance(v, np.ndarray)}
    with pytest.raises(exc) as err:
        getattr(varrow, fn)(**{**base_args(), **chunk}, **own)
    assert str(err.value).startswith(message)
    for k, v in before.items():
        np.testing.assert_array_equal(own[k], v)


@pytest.mark.parametrize("fn, chunk, own", [
    ("gene_stats", dict(gene_map=np.array([], np.int32)), dict(out=np.zeros((0, 5)))),
    ("gene_stats", {}, dict(out=np.zeros(10))),  # flat, the right length
    ("qc", dict(gene_map=np.array([-1, -4], np.int32)),
     dict(flag=np.zeros(0, bool), gene_ncells=np.zeros(0, np.uint32), gene_total=np.zeros(0))),
    ("group_gene_sums", {}, dict(group_of_row=np.full(2, NO_GROUP, np.uint32), sum=np.zeros((0, 2)),
                                 sumsq=np.zeros((0, 2)), nnz=np.zeros((0, 2)))),
    ("group_gene_sums", dict(gene_map=np.array([0, 1, 2], np.int32)),
     dict(sum=np.zeros((2, 3)), sumsq=np.zeros((2, 3)), nnz=np.zeros((2, 3)), clip=np.zeros((3, 2)),
          group_of_row=np.array([0, 1, NO_GROUP], np.uint32))),
    ("group_gene_totals", {}, dict(sum=np.zeros((0, 2)), group_of_row=np.full(5, NO_GROUP, np.uint32))),
])
def test_own_checks_accept(fn, chunk, own):
    getattr(varrow, fn)(**{**base_args(), **chunk}, **{**own_args(fn), **own})


# ---- worker count --------------------------------------------------------------------------------------

WORKER_SCRIPT = """
import pickle, sys
import numpy as np
import varrow
from chunk_fixtures import chunks, random_matrix

m = random_matrix(seed=11, n_cells=3000, n_genes=120, density=0.25)  # about 90k entries: several parts
n_rows, n_vars = m.n_rows, m.n_vars
groups = (np.arange(n_rows) % 5).astype(np.uint32)
one_group = np.where(np.arange(n_rows) % 4 == 0, 4294967295, 0).astype(np.uint32)
flag = (np.arange(n_vars) % 3 == 0)
w = np.linspace(-1, 1, n_vars)
results = {}
for layout in ("cells", "indptr"):
    out = {name: np.zeros(shape) for name, shape in
           [("stats", (n_vars, 5)), ("cell_total", n_rows), ("cell_flag", n_rows), ("gene_total", n_vars),
            ("wrs", n_rows), ("sum", (5, n_vars)), ("sumsq", (5, n_vars)), ("nnz", (5, n_vars)),
            ("one_group", (1, n_vars))]}
    out["cell_ngenes"] = np.zeros(n_rows, np.uint32)
    out["gene_ncells"] = np.zeros(n_vars, np.uint32)
    mat = []
    for ch in chunks(m, 2):
        args = ch.args(m, layout, 1e4, True)
        varrow.gene_stats(*args, out["stats"])
        varrow.qc(*args, flag, out["cell_total"], out["cell_ngenes"], out["cell_flag"], out["gene_ncells"],
                  out["gene_total"])
        varrow.weighted_row_sums(*args, w, out["wrs"])
        varrow.group_gene_sums(*args, groups, out["sum"], out["sumsq"], out["nnz"], None)
        varrow.group_gene_totals(*args, one_group, out["one_group"])  # fewer groups than workers
        mat.append(varrow.materialize(*args))
    out["materialize"] = [np.concatenate(p) for p in zip(*mat)]
    results[layout] = out
sys.stdout.buffer.write(pickle.dumps(results))
"""


def run_with_workers(n):
    env = {**os.environ, "VARROW_NUM_THREADS": str(n)}
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(os.path.abspath(__file__)), os.path.dirname(varrow.__file__), env.get("PYTHONPATH", "")])
    done = subprocess.run([sys.executable, "-c", WORKER_SCRIPT], env=env, capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr.decode()
    return pickle.loads(done.stdout)


def test_results_across_worker_counts():
    one, several = run_with_workers(1), run_with_workers(3)
    for layout in LAYOUTS:
        a, b = one[layout], several[layout]
        # NB: only the per-variable sums of gene_stats and qc's gene_total depend on the part boundaries
        np.testing.assert_allclose(a["stats"][:, :4], b["stats"][:, :4], rtol=1e-12)
        np.testing.assert_allclose(a["gene_total"], b["gene_total"], rtol=1e-12)
        np.testing.assert_array_equal(a["stats"][:, 4], b["stats"][:, 4])
        for key in ("cell_total", "cell_ngenes", "cell_flag", "gene_ncells", "wrs", "sum", "sumsq", "nnz",
                    "one_group"):
            assert a[key].tobytes() == b[key].tobytes(), key
        for x, y in zip(a["materialize"], b["materialize"]):
            assert x.tobytes() == y.tobytes()
