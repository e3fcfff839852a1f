"""Gram accumulation, PCA from the Gram matrix, projection, gene-block extraction and Wilcoxon rank sums,
checked against dense NumPy, scikit-learn and scipy.stats oracles."""
import os
import subprocess
import sys

import numpy as np
import pytest
from scipy import stats

import varrow
from chunk_fixtures import chunks, kept, random_matrix

sklearn_decomposition = pytest.importorskip("sklearn.decomposition")


LAYOUTS = ["cells", "indptr"]
NO_GROUP = 4294967295


@pytest.fixture(scope="module")
def matrix():
    return random_matrix(seed=5)


def kept_cells(m):
    """The cell of every kept entry, in the order of `kept`."""
    cell_ok = m.cells < m.cell_map.size
    cell_ok[cell_ok] = m.cell_map[m.cells[cell_ok]] >= 0
    gene_ok = m.genes < m.gene_map.size
    gene_ok[gene_ok] = m.gene_map[m.genes[gene_ok]] >= 0
    return m.cells[cell_ok & gene_ok].astype(np.int64)


def mapped_cells(m):
    """Ids of the cells the cell map keeps, with or without entries."""
    return np.flatnonzero(m.cell_map >= 0)


def scaled(values, cols, mean, std, max_value):
    """The standardisation of the kernels, by NumPy: clipped z-score minus the clipped z-score of 0."""
    v = values.astype(np.float64)
    z, z0 = (v - mean[cols]) / std[cols], (-mean[cols]) / std[cols]
    if max_value > 0:
        z, z0 = np.clip(z, -max_value, max_value), np.clip(z0, -max_value, max_value)
    return z - z0


def dense_submatrix(m, sub_map, d, target_sum=0.0, log1p=False, scale=None):
    """Cells x d matrix of the (scaled) submatrix values, entries of one cell and column summed."""
    k = kept(m, target_sum, log1p)
    cells = kept_cells(m)
    cols = sub_map[k.vars]
    sel = cols >= 0
    values = k.values[sel].astype(np.float64)
    if scale is not None:
        values = scaled(k.values[sel], cols[sel], *scale)
    z = np.zeros((m.n_cells, d))
    np.add.at(z, (cells[sel], cols[sel]), values)
    return z


def scale_for(m, sub_map, d, target_sum, log1p, max_value):
    """(mean, std, max_value) of the mapped cells' submatrix, or None for no scaling (max_value None)."""
    if max_value is None:
        return None
    raw = dense_submatrix(m, sub_map, d, target_sum, log1p)[mapped_cells(m)]
    return raw.mean(axis=0), raw.std(axis=0) + 0.1, max_value


def sub_map_for(m, d, seed, duplicate=True):
    """Leaves some variables out and maps the others to columns 0..d-1, one column twice if asked."""
    rng = np.random.default_rng(seed)
    sub_map = np.full(m.n_vars, -1, np.int32)
    chosen = rng.permutation(m.n_vars)[: d + duplicate]
    sub_map[chosen[:d]] = rng.permutation(d)
    if duplicate:
        sub_map[chosen[d]] = sub_map[chosen[0]]
    return sub_map


def chunk_call(fn, m, layout, target_sum, log1p, *rest):
    for ch in chunks(m, 3):
        fn(*ch.args(m, layout, target_sum, log1p), *rest)


# ---- Gram accumulation and projection ---------------------------------------------------------------

@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("target_sum, log1p, scaling", [
    (0.0, False, None),
    (1e4, True, None),
    (0.0, True, 0.0),   # standardised, no clipping
    (1e4, True, 1.5),   # standardised and clipped
])
def test_gram_matches_dense_product(matrix, layout, target_sum, log1p, scaling):
    d = 10
    sub_map = sub_map_for(matrix, d, seed=1)
    scale = scale_for(matrix, sub_map, d, target_sum, log1p, scaling)
    z = dense_submatrix(matrix, sub_map, d, target_sum, log1p, scale)
    lower = np.tril_indices(d, -1)
    gram = np.zeros((d, d))
    gram[lower] = 7.0                 # never touched
    colsum = np.full(d, 1.0)          # accumulated into
    mean, std, max_value = scale if scale else (None, None, 0.0)
    chunk_call(varrow.gram_accumulate, matrix, layout, target_sum, log1p,
               sub_map, gram, colsum, scale is not None, mean, std, max_value)
    want = z.T @ z
    rtol = 2e-6 if log1p else 1e-12  # NumPy's single-precision log1p may differ in the last bit
    np.testing.assert_allclose(np.triu(gram), np.triu(want), rtol=rtol, atol=1e-9)
    np.testing.assert_array_equal(gram[lower], 7.0)
    np.testing.assert_allclose(colsum, 1.0 + z.sum(axis=0), rtol=rtol, atol=1e-9)


def single_cell(genes, values, n_vars=8):
    """One cell's entries as the nine chunk arguments, every gene its own variable."""
    return (np.array(genes, np.uint32), np.array(values, np.float32), np.zeros(1, np.int64),
            np.arange(n_vars, dtype=np.int32), 0.0, False, np.zeros(len(genes), np.uint32), None, 0)


def test_gram_unsorted_cell_and_repeated_column():
    a, b, c = 2.0, 3.0, 5.0
    d = 8
    gram, colsum = np.zeros((d, d)), np.zeros(d)
    varrow.gram_accumulate(*single_cell([5, 2, 7], [a, b, c]), np.arange(8, dtype=np.int32),
                           gram, colsum, False, None, None, 0.0)
    want = np.zeros((d, d))
    for (i, x), (j, y) in [((2, b), (2, b)), ((2, b), (5, a)), ((2, b), (7, c)), ((5, a), (5, a)),
                           ((5, a), (7, c)), ((7, c), (7, c))]:
        want[i, j] = x * y
    np.testing.assert_array_equal(gram, want)
    np.testing.assert_array_equal(colsum, [0, 0, b, 0, 0, a, 0, c])

    # variables 1 and 3 share column 0: one entry holding their sum, so the diagonal is (x + y)²
    gram, colsum = np.zeros((2, 2)), np.zeros(2)
    sub_map = np.array([-1, 0, -1, 0, 1, -1, -1, -1], np.int32)
    varrow.gram_accumulate(*single_cell([3, 4, 1], [a, b, c]), sub_map, gram, colsum, False, None, None, 0.0)
    np.testing.assert_array_equal(gram, [[(a + c) ** 2, (a + c) * b], [0, b * b]])
    np.testing.assert_array_equal(colsum, [a + c, b])


@pytest.mark.parametrize("value, max_value, want", [
    (3.0, 0.0, 1.5),    # z = 1, z0 = -0.5
    (3.0, 0.8, 1.3),    # z clipped to 0.8
    (0.0, 0.0, 0.0),    # zeros stay zero
    (3.0, -1.0, 1.5),   # no clipping
])
def test_scaled_value(value, max_value, want):
    gram, colsum = np.zeros(1), np.zeros(1)
    varrow.gram_accumulate(*single_cell([0], [value], n_vars=1), np.zeros(1, np.int32), gram, colsum, True,
                           np.array([1.0]), np.array([2.0]), max_value)
    assert colsum[0] == pytest.approx(want, rel=1e-15)
    assert gram[0] == pytest.approx(want * want, rel=1e-15)


@pytest.mark.parametrize("max_value", [0.0, 0.4])
def test_zero_std_column_is_scaled_with_one(max_value):
    """A constant gene (std 0) is standardised with std 1, the usual convention, instead of giving ±inf/NaN."""
    mean, std = np.array([0.5, 0.0]), np.array([0.0, 1.0])
    values = np.array([1.0, 2.0])
    gram, colsum = np.zeros((2, 2)), np.zeros(2)
    varrow.gram_accumulate(*single_cell([0, 1], values, n_vars=2), np.arange(2, dtype=np.int32), gram, colsum,
                           True, mean, std, max_value)
    unit = np.where(std == 0, 1.0, std)
    z, z0 = (values - mean) / unit, -mean / unit
    if max_value > 0:
        z, z0 = np.clip(z, -max_value, max_value), np.clip(z0, -max_value, max_value)
    want = z - z0
    np.testing.assert_array_equal(colsum, want)
    np.testing.assert_array_equal(gram, np.triu(np.outer(want, want)))
    out = np.zeros((1, 1), np.float32)
    varrow.project(*single_cell([0, 1], values, n_vars=2), np.arange(2, dtype=np.int32), np.ones((2, 1)), out,
                   True, mean, std, max_value)
    assert out[0, 0] == np.float32(want.sum())


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("scaling", [None, 0.0, 1.5])
def test_project_matches_dense_product(matrix, layout, scaling):
    d, k, target_sum, log1p = 10, 4, 1e4, True
    sub_map = sub_map_for(matrix, d, seed=2)
    scale = scale_for(matrix, sub_map, d, target_sum, log1p, scaling)
    z = dense_submatrix(matrix, sub_map, d, target_sum, log1p, scale)
    loadings = np.random.default_rng(4).normal(size=(d, k))
    n_rows = matrix.n_rows
    out = np.zeros((n_rows + 2, k), np.float32)
    out[n_rows:] = 9.0                # rows beyond n_rows are never touched
    mean, std, max_value = scale if scale else (None, None, 0.0)
    chunk_call(varrow.project, matrix, layout, target_sum, log1p,
               sub_map, loadings, out, scale is not None, mean, std, max_value)
    cells = mapped_cells(matrix)
    want = np.zeros((n_rows, k))
    np.add.at(want, matrix.cell_map[cells], z[cells] @ loadings)  # two cells share a row
    np.testing.assert_allclose(out[:n_rows], want, rtol=0, atol=1e-5 * np.abs(want).max())
    np.testing.assert_array_equal(out[n_rows:], 9.0)


def test_chunked_pca_of_clipped_z_scores(matrix):
    """gram_accumulate -> pca_from_gram -> project, against scikit-learn on the dense clipped z-scores."""
    d, k, clip = 12, 5, 2.0
    one_row_per_cell = matrix.cell_map.copy()
    one_row_per_cell[one_row_per_cell >= 0] = np.arange(np.count_nonzero(one_row_per_cell >= 0))
    m = random_matrix(seed=5)
    m.cell_map = one_row_per_cell
    sub_map = sub_map_for(m, d, seed=3, duplicate=False)
    cells = mapped_cells(m)
    raw = dense_submatrix(m, sub_map, d)[cells]
    mean, std = raw.mean(axis=0), raw.std(axis=0)
    z_scores = np.clip((raw - mean) / std, -clip, clip)

    gram, colsum = np.zeros((d, d)), np.zeros(d)
    chunk_call(varrow.gram_accumulate, m, "indptr", 0.0, False, sub_map, gram, colsum, True, mean, std, clip)
    variance, loadings, total = varrow.pca_from_gram(gram, colsum, len(cells), k)
    sk = sklearn_decomposition.PCA(n_components=k, svd_solver="full").fit(z_scores)
    np.testing.assert_allclose(variance, sk.explained_variance_, rtol=0, atol=1e-9 * variance[0])
    np.testing.assert_allclose(loadings, sign_rule(sk.components_.T), rtol=0, atol=1e-7)
    assert total == pytest.approx(z_scores.var(axis=0, ddof=1).sum(), rel=1e-12)

    out = np.zeros((m.n_rows, k), np.float32)
    chunk_call(varrow.project, m, "cells", 0.0, False, sub_map, loadings, out, True, mean, std, clip)
    z0 = np.clip(-mean / std, -clip, clip)
    want = (z_scores - z0) @ loadings
    np.testing.assert_allclose(out, want, rtol=0, atol=1e-5 * np.abs(want).max())
    # the scores of the clipped z-scores, up to one vector shared by every cell
    shift = out - sk.transform(z_scores) * np.sign(sk.components_ @ loadings).diagonal()
    np.testing.assert_allclose(shift, np.broadcast_to(shift.mean(axis=0), shift.shape), atol=1e-4)


def small_chunk(**override):
    """A valid call of the chunk PCA functions (two cells, three variables, d = 2), with overrides."""
    args = dict(genes=np.array([0, 1, 2], np.uint32), values=np.array([1, 2, 3], np.float32),
                cell_map=np.array([0, 1], np.int64), gene_map=np.array([0, 1, 2], np.int32), target_sum=0.0,
                log1p=False, cells=np.array([0, 0, 1], np.uint32), indptr=None, first_cell=0,
                sub_map=np.array([0, 1, -1], np.int32), scale=False, mean=None, std=None, max_value=0.0)
    args.update(override)
    return args


def strided(a):
    return np.repeat(a, 2, axis=0)[::2]


D2 = np.zeros(2)
GRAM_AND_PROJECT_ERRORS = [
    (dict(cells=None), "pass exactly one of cells / indptr"),
    (dict(cells=None, sub_map=np.zeros(1, np.int32)), "pass exactly one of cells / indptr"),
    (dict(sub_map=np.array([0, 1], np.int32)), "sub_map must have length n_vars and values < d"),
    (dict(sub_map=np.array([0, 2, -1], np.int32)), "sub_map must have length n_vars and values < d"),
    (dict(sub_map=strided(np.array([0, 1, -1], np.int32))), "sub_map must be C-contiguous"),
    (dict(scale=True, std=D2), "scale=True needs mean and std"),
    (dict(scale=True, mean=D2), "scale=True needs mean and std"),
    (dict(scale=True, mean=D2, std=np.ones(3)), "mean/std must have length d"),
    (dict(scale=False, mean=strided(D2), std=D2), "mean must be C-contiguous"),
    (dict(scale=False, mean=D2, std=strided(D2)), "std must be C-contiguous"),
    (dict(scale=True, mean=np.array([0.0, np.nan]), std=np.ones(2)), "mean must hold only finite values"),
    (dict(scale=True, mean=np.array([-np.inf, 0.0]), std=np.ones(2)), "mean must hold only finite values"),
    (dict(scale=True, mean=D2, std=np.array([1.0, -1.0])), "std must hold only finite, non-negative values"),
    (dict(scale=True, mean=D2, std=np.array([np.inf, 1.0])), "std must hold only finite, non-negative values"),
    (dict(scale=True, mean=D2, std=np.array([1.0, np.nan])), "std must hold only finite, non-negative values"),
]


@pytest.mark.parametrize("override, message", GRAM_AND_PROJECT_ERRORS + [
    (dict(gram=np.ones(5)), "gram must be (d, d)"),
    (dict(gram=np.ones((3, 3))), "gram must be (d, d)"),
    (dict(gram=np.ones((1, 4))), "gram must be (d, d)"),  # d² elements, but not d per row
    (dict(gram=np.ones((2, 2, 1))), "gram must be (d, d)"),
    (dict(colsum=strided(np.ones(2))), "colsum must be C-contiguous"),
    (dict(gram=strided(np.ones((2, 2)))), "gram must be C-contiguous"),
])
def test_gram_errors_leave_outputs_untouched(override, message):
    args = small_chunk(gram=np.ones((2, 2)), colsum=np.ones(2))
    args.update(override)
    gram, colsum = args["gram"].copy(), args["colsum"].copy()
    with pytest.raises(ValueError) as info:
        varrow.gram_accumulate(**args)
    assert info.value.args == (message,)
    np.testing.assert_array_equal(args["gram"], gram)
    np.testing.assert_array_equal(args["colsum"], colsum)


@pytest.mark.parametrize("override, message", GRAM_AND_PROJECT_ERRORS + [
    (dict(loadings=np.ones(4), sub_map=np.zeros(1, np.int32)), "loadings must be (d, k)"),
    (dict(loadings=np.ones((2, 2, 1))), "loadings must be (d, k)"),
    (dict(loadings=strided(np.ones((2, 2)))), "loadings must be C-contiguous"),
    (dict(out=np.ones((1, 2), np.float32)), "out must be (n_rows, k)"),
    (dict(out=np.ones(3, np.float32)), "out must be (n_rows, k)"),
    # n_rows × k elements as (k, n_rows): the rows would be written across the wrong layout
    (dict(loadings=np.ones((2, 3)), out=np.ones((3, 2), np.float32)), "out must be (n_rows, k)"),
    (dict(out=np.ones((2, 2, 1), np.float32)), "out must be (n_rows, k)"),
    (dict(out=strided(np.ones((2, 2), np.float32))), "out must be C-contiguous"),
])
def test_project_errors_leave_outputs_untouched(override, message):
    args = small_chunk(loadings=np.ones((2, 2)), out=np.ones((2, 2), np.float32))
    args.update(override)
    out = args["out"].copy()
    with pytest.raises(ValueError) as info:
        varrow.project(**args)
    assert info.value.args == (message,)
    np.testing.assert_array_equal(args["out"], out)


def test_unscaled_calls_ignore_mean_and_std_and_accept_flat_or_longer_outputs():
    plain_gram, plain_colsum = np.zeros((2, 2)), np.zeros(2)
    varrow.gram_accumulate(**small_chunk(gram=plain_gram, colsum=plain_colsum))
    gram, colsum = np.zeros(4), np.zeros(2)  # a flat gram of d² elements
    varrow.gram_accumulate(**small_chunk(gram=gram, colsum=colsum, mean=np.ones(7), std=np.zeros(1)))
    np.testing.assert_array_equal(gram.reshape(2, 2), plain_gram)
    np.testing.assert_array_equal(colsum, plain_colsum)
    np.testing.assert_array_equal(plain_gram, [[1, 2], [0, 4]])

    out = np.zeros((5, 2), np.float32)  # covers more cells than this chunk's rows
    varrow.project(**small_chunk(loadings=np.array([[1.0, 0.0], [0.0, 10.0]]), out=out, mean=np.ones(3),
                                 std=np.ones(1)))
    np.testing.assert_array_equal(out, [[1, 20], [0, 0], [0, 0], [0, 0], [0, 0]])


def test_chunk_without_mapped_entries_adds_nothing():
    gram, colsum = np.full((2, 2), 3.0), np.full(2, 3.0)
    nothing = np.full(3, -1, np.int32)
    varrow.gram_accumulate(**small_chunk(sub_map=nothing, gram=gram, colsum=colsum))
    np.testing.assert_array_equal(gram, 3.0)
    np.testing.assert_array_equal(colsum, 3.0)
    out = np.full((3, 2), -0.0, np.float32)
    varrow.project(**small_chunk(sub_map=nothing, loadings=np.ones((2, 2)), out=out))
    assert not np.signbit(out[:2]).any()  # every kept cell adds a zero vector: -0.0 becomes +0.0
    assert np.signbit(out[2]).all()       # a row beyond n_rows is never touched
    out = np.ones((2, 0), np.float32)
    varrow.project(**small_chunk(loadings=np.ones((2, 0)), out=out))  # k = 0


def test_gram_and_project_add_on_every_call(matrix):
    sub_map = sub_map_for(matrix, 6, seed=8)
    loadings = np.random.default_rng(1).normal(size=(6, 3))
    gram, colsum, out = np.zeros((6, 6)), np.zeros(6), np.zeros((matrix.n_rows, 3), np.float32)
    for _ in range(2):
        chunk_call(varrow.gram_accumulate, matrix, "cells", 0.0, False, sub_map, gram, colsum, False, None, None, 0.0)
        chunk_call(varrow.project, matrix, "cells", 0.0, False, sub_map, loadings, out, False, None, None, 0.0)
    once_gram, once_colsum, once_out = np.zeros((6, 6)), np.zeros(6), np.zeros_like(out)
    chunk_call(varrow.gram_accumulate, matrix, "cells", 0.0, False, sub_map, once_gram, once_colsum, False, None,
               None, 0.0)
    chunk_call(varrow.project, matrix, "cells", 0.0, False, sub_map, loadings, once_out, False, None, None, 0.0)
    np.testing.assert_allclose(gram, 2 * once_gram, rtol=1e-15)
    np.testing.assert_allclose(colsum, 2 * once_colsum, rtol=1e-15)
    np.testing.assert_allclose(out, 2 * once_out, rtol=1e-6)


# ---- gene blocks ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("target_sum, log1p, lo, hi", [
    (0.0, False, 0, 40),
    (1e4, True, 5, 17),
    (0.0, False, 9, 9),    # empty block
    (0.0, False, 20, 3),   # lo > hi: nothing
])
def test_gene_block_lists_grouped_non_zero_entries(matrix, layout, target_sum, log1p, lo, hi):
    rng = np.random.default_rng(2)
    group_of_row = rng.integers(0, 3, size=matrix.n_rows + 3).astype(np.uint32)  # longer than n_rows
    group_of_row[::4] = NO_GROUP
    got = [varrow.collect_gene_block(*ch.args(matrix, layout, target_sum, log1p), group_of_row, lo, hi)
           for ch in chunks(matrix, 3)]
    block_vars, values, groups = (np.concatenate(parts) for parts in zip(*got))
    assert (block_vars.dtype, values.dtype, groups.dtype) == (np.uint32, np.float32, np.uint32)
    k = kept(matrix, target_sum, log1p)
    group = group_of_row[k.rows]
    sel = (group != NO_GROUP) & (k.vars >= lo) & (k.vars < hi) & (k.values != 0)
    np.testing.assert_array_equal(block_vars, k.vars[sel] - lo)
    np.testing.assert_array_equal(groups, group[sel])
    np.testing.assert_allclose(values, k.values[sel], rtol=2e-7)


def test_gene_block_keeps_nan_and_drops_signed_zero():
    args = single_cell([0, 1, 2, 3], [np.nan, -0.0, 0.0, 2.0], n_vars=4)
    block_vars, values, groups = varrow.collect_gene_block(*args, np.array([6], np.uint32), 0, 4)
    np.testing.assert_array_equal(block_vars, [0, 3])
    np.testing.assert_array_equal(values, [np.nan, 2.0])
    np.testing.assert_array_equal(groups, [6, 6])


def test_gene_block_errors():
    args = small_chunk()
    chunk_args = [args[name] for name in ("genes", "values", "cell_map", "gene_map", "target_sum", "log1p",
                                          "cells", "indptr", "first_cell")]
    with pytest.raises(ValueError, match="^group_of_row too short$"):
        varrow.collect_gene_block(*chunk_args, np.zeros(1, np.uint32), 0, 3)
    with pytest.raises(ValueError, match="^group_of_row must be C-contiguous$"):
        varrow.collect_gene_block(*chunk_args, strided(np.zeros(2, np.uint32)), 0, 3)
    with pytest.raises(OverflowError):
        varrow.collect_gene_block(*chunk_args, np.zeros(2, np.uint32), -1, 3)
    with pytest.raises(OverflowError):
        varrow.collect_gene_block(*chunk_args, np.zeros(2, np.uint32), 0, 2 ** 32)


def test_gene_blocks_feed_the_rank_sums(matrix):
    """collect_gene_block over all chunks -> wilcoxon_rank_sums, against ranking every grouped cell."""
    lo, hi, n_groups = 4, 20, 3
    group_of_row = np.random.default_rng(6).integers(0, n_groups, size=matrix.n_rows).astype(np.uint32)
    group_of_row[::5] = NO_GROUP
    parts = [varrow.collect_gene_block(*ch.args(matrix, "indptr"), group_of_row, lo, hi) for ch in chunks(matrix, 3)]
    block_vars, values, groups = (np.concatenate(p) for p in zip(*parts))

    cells = mapped_cells(matrix)
    group_of_cell = np.full(matrix.n_cells, -1)
    group = group_of_row[matrix.cell_map[cells]].astype(np.int64)
    group_of_cell[cells] = np.where(group == NO_GROUP, -1, group)
    sizes = np.bincount(group_of_cell[group_of_cell >= 0], minlength=n_groups).astype(np.uint64)
    sums, ties = varrow.wilcoxon_rank_sums(block_vars, values, groups, hi - lo, sizes)

    k = kept(matrix)
    dense = np.zeros((matrix.n_cells, hi - lo))
    sel = (k.vars >= lo) & (k.vars < hi)
    dense[kept_cells(matrix)[sel], k.vars[sel] - lo] = k.values[sel]
    want_sums, want_ties = dense_rank_sums(dense, group_of_cell, n_groups)
    np.testing.assert_array_equal(sums, want_sums)
    np.testing.assert_array_equal(ties, want_ties)


# ---- worker count ----------------------------------------------------------------------------------------

WORKER_SCRIPT = r"""
import hashlib
import numpy as np
import varrow
from chunk_fixtures import chunks, random_matrix

m = random_matrix(seed=9, n_cells=6000, n_genes=40, density=0.25)  # ~60k entries: several parts
d, k = 20, 6
sub_map = np.full(m.n_vars, -1, np.int32)
sub_map[: d + 1] = np.r_[np.arange(d)[::-1], 3]
gram, colsum = np.zeros((d, d)), np.zeros(d)
out = np.zeros((m.n_rows, k), np.float32)
loadings = np.random.default_rng(0).normal(size=(d, k))
group_of_row = (np.arange(m.n_rows) % 4).astype(np.uint32)
blocks = []
for ch in chunks(m, 2):
    args = ch.args(m, "cells", 1e4, True)
    varrow.gram_accumulate(*args, sub_map, gram, colsum, True, np.full(d, 0.5), np.full(d, 2.0), 3.0)
    varrow.project(*args, sub_map, loadings, out, True, np.full(d, 0.5), np.full(d, 2.0), 3.0)
    blocks.append(varrow.collect_gene_block(*args, group_of_row, 0, 30))
block = [np.concatenate(p) for p in zip(*blocks)]
ranks = varrow.wilcoxon_rank_sums(*block, 30, np.full(4, 2000, np.uint64))
digest = hashlib.sha256()
for a in [gram, colsum, out, *block, *ranks]:
    digest.update(np.ascontiguousarray(a).tobytes())
print(digest.hexdigest())
"""


def test_results_do_not_depend_on_the_worker_count():
    path = os.pathsep.join([os.path.dirname(varrow.__file__), os.path.dirname(__file__)])
    digests = set()
    for workers in ("1", "4"):
        env = dict(os.environ, VARROW_NUM_THREADS=workers, PYTHONPATH=path)
        run = subprocess.run([sys.executable, "-c", WORKER_SCRIPT], env=env, capture_output=True, text=True,
                             timeout=120, check=True)
        digests.add(run.stdout.strip())
    assert len(digests) == 1


# ---- PCA from the Gram matrix -------------------------------------------------------------------------

def sign_rule(vectors):
    """Make the first component of largest magnitude of every column positive."""
    out = vectors.copy()
    for j in range(out.shape[1]):
        i = np.argmax(np.abs(out[:, j]))
        if out[i, j] < 0:
            out[:, j] = -out[:, j]
    return out


def gram_of(x):
    return x.T @ x, x.sum(axis=0)


@pytest.fixture
def dense_cells():
    rng = np.random.default_rng(7)
    # well separated spectrum so that the loadings are comparable, not only the variances
    basis = np.linalg.qr(rng.normal(size=(12, 12)))[0]
    scores = rng.normal(size=(80, 12)) * np.linspace(6.0, 0.5, 12)
    return scores @ basis.T + rng.normal(size=12)


@pytest.mark.parametrize("k", [1, 5, 12, 40])
def test_pca_matches_eigh_and_sklearn(dense_cells, k):
    x = dense_cells
    n, d = x.shape
    gram, colsum = gram_of(x)
    variance, loadings, total = varrow.pca_from_gram(gram, colsum, n, k)
    kk = min(k, d)
    assert variance.shape == (kk,) and loadings.shape == (d, kk)

    lam, vec = np.linalg.eigh(np.cov(x, rowvar=False))
    lam, vec = lam[::-1][:kk], sign_rule(vec[:, ::-1][:, :kk])
    tol = 1e-9 * lam[0]
    np.testing.assert_allclose(variance, lam, rtol=0, atol=tol)
    sk = sklearn_decomposition.PCA(n_components=kk, svd_solver="full").fit(x)
    np.testing.assert_allclose(variance, sk.explained_variance_, rtol=0, atol=tol)
    np.testing.assert_allclose(loadings, vec, rtol=0, atol=1e-8)
    assert total == pytest.approx(np.trace(np.cov(x, rowvar=False)), rel=1e-12)


def test_pca_sign_rule_and_orthonormal_loadings():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(50, 9))
    variance, loadings, _ = varrow.pca_from_gram(*gram_of(x), 50, 9)
    np.testing.assert_allclose(loadings.T @ loadings, np.eye(9), atol=1e-12)
    assert np.all(np.diff(variance) <= 0)
    for j in range(9):
        assert loadings[np.argmax(np.abs(loadings[:, j])), j] > 0


def tied_gram(d, scale):
    """Gram matrix and column sums of 10 centred cells whose covariance is scale × (2I + J/1000): one eigenvalue
    of 2 + d/1000, then d - 1 equal ones."""
    return scale * 9 * (2 * np.eye(d) + 1e-3), np.zeros(d), 10


def one_hot_gram(groups):
    """Balanced one-hot cells, 5 per group: one eigenvalue 0, the other groups - 1 all equal."""
    x = np.repeat(np.eye(groups), 5, axis=0)
    return *gram_of(x), len(x)


@pytest.mark.parametrize("gram, colsum, n, k", [
    pytest.param(*tied_gram(59, 1.0), 5, id="2I+J/1000, d 59"),
    pytest.param(*tied_gram(100, 1e200), 5, id="2I+J/1000 x 1e200, d 100"),
    pytest.param(*one_hot_gram(200), 20, id="one-hot, 200 groups"),
])
def test_pca_of_equal_eigenvalues_straddling_the_kth(gram, colsum, n, k):
    """The top k of numpy's eigenvalues; within a group of equal ones any orthonormal eigenvectors will do."""
    variance, loadings, _ = varrow.pca_from_gram(gram, colsum, n, k)
    cov = (gram - np.outer(colsum, colsum) / n) / (n - 1)
    lam = np.linalg.eigh(cov)[0][::-1][:k]
    tol = 1e-12 * lam[0]
    np.testing.assert_allclose(variance, lam, rtol=0, atol=tol)
    np.testing.assert_allclose(loadings.T @ loadings, np.eye(k), rtol=0, atol=1e-12)
    np.testing.assert_allclose(cov @ loadings, loadings * variance, rtol=0, atol=tol)
    for j in range(k):
        assert loadings[np.argmax(np.abs(loadings[:, j])), j] > 0


@pytest.mark.parametrize("cells, k, variance, loadings, total", [
    # zero-mean cells: C = diag(4, 3)
    ([[2, 1], [-2, 1], [0, -2]], 2, [4, 3], [[1, 0], [0, 1]], 7.0),
    # second eigenvalue is 0 up to rounding, never negative
    ([[1, 0], [0, 1]], 2, [1, 0], None, 1.0),
    # a single column: the loading is +1 whatever sign the solver picks
    ([[1], [3], [-2]], 1, [19 / 3], [[1]], 19 / 3),
    # k = 0: nothing but the total variance
    ([[2, 1], [-2, 1], [0, -2]], 0, [], np.zeros((2, 0)), 7.0),
])
def test_pca_worked_examples(cells, k, variance, loadings, total):
    x = np.asarray(cells, dtype=float)
    var, load, tot = varrow.pca_from_gram(*gram_of(x), len(x), k)
    np.testing.assert_allclose(var, variance, atol=1e-12)
    assert np.all(var >= 0) and not np.any(np.signbit(var))
    if loadings is not None:
        np.testing.assert_allclose(load, loadings, atol=1e-12)
        assert load.shape == np.asarray(loadings).shape
    assert tot == pytest.approx(total, rel=1e-15)


def test_pca_reads_only_the_upper_triangle(dense_cells):
    gram, colsum = gram_of(dense_cells)
    upper = np.triu(gram)
    garbage = upper + np.tril(np.full_like(gram, np.nan), -1)
    a = varrow.pca_from_gram(upper, colsum, len(dense_cells), 4)
    b = varrow.pca_from_gram(garbage.ravel(), colsum, len(dense_cells), 4)  # 1-d gram is fine too
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)


@pytest.mark.parametrize("gram, colsum, n, k, error, message", [
    (np.eye(2), np.zeros(2), 1, 1, RuntimeError, "need at least 2 cells and 1 gene"),
    (np.zeros(0), np.zeros(0), 5, 1, RuntimeError, "need at least 2 cells and 1 gene"),
    (np.zeros(5), np.zeros(2), 5, 1, ValueError, "gram must be (d, d)"),
    (np.zeros((3, 3)), np.zeros(2), 5, 1, ValueError, "gram must be (d, d)"),
    (np.eye(4)[::2, ::2], np.zeros(2), 5, 1, ValueError, "gram must be C-contiguous"),
    (np.eye(2), np.zeros(4)[::2], 5, 1, ValueError, "colsum must be C-contiguous"),
    # a zero std with scaling leaves NaN or infinity in the Gram matrix: never handed to the solver
    (np.array([[np.nan, 0], [0, 1]]), np.zeros(2), 5, 1, RuntimeError, "NoConvergence"),
    (np.array([[1, np.inf], [0, 1]]), np.zeros(2), 5, 2, RuntimeError, "NoConvergence"),
    (np.array([[np.inf]]), np.zeros(1), 5, 0, RuntimeError, "NoConvergence"),
    (np.eye(2), np.array([np.nan, 0]), 5, 1, RuntimeError, "NoConvergence"),
])
def test_pca_errors(gram, colsum, n, k, error, message):
    with pytest.raises(error) as info:
        varrow.pca_from_gram(gram, colsum, n, k)
    assert info.value.args == (message,)


def test_pca_argument_conversion():
    with pytest.raises(OverflowError):
        varrow.pca_from_gram(np.eye(2), np.zeros(2), -1, 1)
    with pytest.raises(TypeError):
        varrow.pca_from_gram(np.eye(2, dtype=np.float32), np.zeros(2), 3, 1)


# ---- Wilcoxon rank sums -------------------------------------------------------------------------------

def sparse_entries(dense, group_of_cell):
    """The non-zero entries of the grouped cells, in cell order, as (genes, values, groups)."""
    cells, genes = np.nonzero(dense)
    keep = group_of_cell[cells] >= 0
    cells, genes = cells[keep], genes[keep]
    return (genes.astype(np.uint32), dense[cells, genes].astype(np.float32),
            group_of_cell[cells].astype(np.uint32))


def dense_rank_sums(dense, group_of_cell, n_groups):
    grouped = dense[group_of_cell >= 0]
    groups = group_of_cell[group_of_cell >= 0]
    sums = np.zeros((n_groups, dense.shape[1]))
    ties = np.zeros(dense.shape[1])
    for g in range(dense.shape[1]):
        ranks = stats.rankdata(grouped[:, g])
        np.add.at(sums[:, g], groups, ranks)
        t = np.unique(grouped[:, g], return_counts=True)[1].astype(float)
        ties[g] = np.sum(t ** 3 - t)
    return sums, ties


@pytest.fixture(params=["non-negative", "with negatives"])
def expression(request):
    rng = np.random.default_rng(11)
    n_cells, n_genes = 70, 9
    dense = rng.integers(0, 5, size=(n_cells, n_genes)).astype(np.float32)  # many ties
    dense[rng.random((n_cells, n_genes)) < 0.5] = 0
    dense[:, 3] = 0                              # a gene without entries
    dense[:, 5] += rng.random(n_cells).astype(np.float32) * (dense[:, 5] > 0)  # distinct values
    if request.param == "with negatives":
        dense[rng.random((n_cells, n_genes)) < 0.15] *= -1
    group_of_cell = rng.integers(-1, 4, size=n_cells)  # -1: no group
    return dense, group_of_cell, 4


def test_rank_sums_match_dense_ranking(expression):
    dense, group_of_cell, n_groups = expression
    genes, values, groups = sparse_entries(dense, group_of_cell)
    sizes = np.bincount(group_of_cell[group_of_cell >= 0], minlength=n_groups).astype(np.uint64)
    order = np.random.default_rng(0).permutation(len(genes))  # input order does not matter
    sums, ties = varrow.wilcoxon_rank_sums(genes[order], values[order], groups[order], dense.shape[1], sizes)
    want_sums, want_ties = dense_rank_sums(dense, group_of_cell, n_groups)
    np.testing.assert_array_equal(sums, want_sums)
    np.testing.assert_array_equal(ties, want_ties)


def test_rank_sums_give_mannwhitneyu(expression):
    dense, group_of_cell, _ = expression
    two = np.where(group_of_cell >= 0, group_of_cell % 2, -1)
    genes, values, groups = sparse_entries(dense, two)
    sizes = np.bincount(two[two >= 0], minlength=2).astype(np.uint64)
    sums, ties = varrow.wilcoxon_rank_sums(genes, values, groups, dense.shape[1], sizes)
    n1, n2 = sizes.astype(float)
    n = n1 + n2
    u = sums[0] - n1 * (n1 + 1) / 2
    sigma = np.sqrt(n1 * n2 / 12 * ((n + 1) - ties / (n * (n - 1))))
    with np.errstate(divide="ignore", invalid="ignore"):
        p = 2 * stats.norm.sf(np.abs(u - n1 * n2 / 2) / sigma)
    for g in range(dense.shape[1]):
        x, y = dense[two == 0, g].astype(float), dense[two == 1, g].astype(float)
        want = stats.mannwhitneyu(x, y, method="asymptotic", use_continuity=False)
        assert u[g] == want.statistic
        np.testing.assert_allclose(p[g], want.pvalue, rtol=1e-12)


@pytest.mark.parametrize("genes, values, groups, n_genes, sizes, sums, ties", [
    # zeros take ranks 1-3 (average 2), 2.0 rank 4, 5.0 rank 5
    ([0, 0], [5.0, 2.0], [0, 1], 1, [3, 2], [[9], [6]], [24]),
    # equal non-zero values and no zeros
    ([0, 0], [7.0, 7.0], [0, 1], 1, [1, 1], [[1.5], [1.5]], [6]),
    # a gene without entries, and explicit zeros (-0.0 too) that are ignored
    ([1, 1], [0.0, -0.0], [0, 1], 2, [3, 2], [[9, 9], [6, 6]], [120, 120]),
    # a negative value ranks below the zeros: -1 rank 1, zeros 2-4 (average 3), 4.0 rank 5
    ([0, 0], [-1.0, 4.0], [1, 0], 1, [3, 2], [[2 * 3 + 5], [3 + 1]], [24]),
    # no genes; no groups
    ([], [], [], 0, [2, 3], np.zeros((2, 0)), []),
    ([], [], [], 3, [], np.zeros((0, 3)), [0, 0, 0]),
    # a single cell has no ties
    ([], [], [], 1, [1], [[1]], [0]),
])
def test_rank_sums_worked_examples(genes, values, groups, n_genes, sizes, sums, ties):
    got_sums, got_ties = varrow.wilcoxon_rank_sums(
        np.array(genes, np.uint32), np.array(values, np.float32), np.array(groups, np.uint32), n_genes,
        np.array(sizes, np.uint64))
    assert got_sums.shape == np.shape(sums)
    np.testing.assert_array_equal(got_sums, sums)
    np.testing.assert_array_equal(got_ties, ties)


def test_rank_sums_nan_is_a_value_of_its_own():
    # NaN ranks above every number (total order) and never ties, not even with another NaN
    sums, ties = varrow.wilcoxon_rank_sums(
        np.zeros(3, np.uint32), np.array([np.nan, 1.0, np.nan], np.float32), np.array([0, 1, 0], np.uint32), 1,
        np.array([2, 2], np.uint64))
    np.testing.assert_array_equal(sums, [[3 + 4], [1 + 2]])  # the zero rank 1, 1.0 rank 2
    np.testing.assert_array_equal(ties, [0])


def test_rank_sums_group_sizes_read_flat():
    sums, _ = varrow.wilcoxon_rank_sums(np.zeros(1, np.uint32), np.ones(1, np.float32),
                                        np.array([5], np.uint32), 1, np.ones((2, 3), np.uint64))
    assert sums.shape == (6, 1)
    np.testing.assert_array_equal(sums[:, 0], [3, 3, 3, 3, 3, 6])


U32 = np.uint32


@pytest.mark.parametrize("genes, values, groups, n_genes, sizes, message", [
    ([0, 0, 0], [1.0, 2.0], [0, 0, 0], 1, [3], "genes, values, groups must have equal length"),
    ([0, 1], [1.0, 2.0], [0, 0], 1, [3], "gene index out of range"),
    ([0, 0], [1.0, 2.0], [0, 1], 1, [3], "group index out of range"),
    ([0, 1], [1.0, 2.0], [0, 1], 1, [3], "gene index out of range"),
    # more non-zero entries in a group than the group has cells
    ([0, 0, 1], [1.0, 2.0, 3.0], [0, 0, 1], 2, [1, 4], "group_sizes must be at least each group's non-zero "
                                                      "entries of every gene"),
    # zero entries do not count toward a group's entries
    ([0, 0], [1.0, 0.0], [0, 0], 1, [2 ** 64 - 1, 1], "group_sizes must sum below 2^64"),
])
def test_rank_sums_errors(genes, values, groups, n_genes, sizes, message):
    with pytest.raises(ValueError) as info:
        varrow.wilcoxon_rank_sums(np.array(genes, U32), np.array(values, np.float32), np.array(groups, U32),
                                  n_genes, np.array(sizes, np.uint64))
    assert info.value.args == (message,)


def test_rank_sums_zero_entries_do_not_count_against_group_sizes():
    sums, _ = varrow.wilcoxon_rank_sums(np.zeros(3, U32), np.array([0, 0, 2], np.float32), np.zeros(3, U32), 1,
                                        np.array([1], np.uint64))
    np.testing.assert_array_equal(sums, [[1]])


@pytest.mark.parametrize("name", ["genes", "values", "groups", "group_sizes"])
def test_rank_sums_refuse_non_contiguous(name):
    args = dict(genes=np.zeros(2, U32), values=np.ones(2, np.float32), groups=np.zeros(2, U32),
                group_sizes=np.array([4, 4], np.uint64))
    args[name] = np.repeat(args[name], 2)[::2]
    with pytest.raises(ValueError, match=f"^{name} must be C-contiguous$"):
        varrow.wilcoxon_rank_sums(args["genes"], args["values"], args["groups"], 1, args["group_sizes"])


@pytest.mark.needs_memory_error
def test_rank_sums_beyond_memory_is_memory_error():
    with pytest.raises(MemoryError):
        varrow.wilcoxon_rank_sums(np.zeros(0, U32), np.zeros(0, np.float32), np.zeros(0, U32), 2 ** 62,
                                  np.ones(3, np.uint64))
