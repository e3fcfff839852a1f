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


@pytest.mark.parametrize("first_cell", [-1, 2**32])
def test_first_cell_out_of_range_is_overflow(first_cell):
    with pytest.raises(OverflowError):
        varrow.materialize(**{**base_args(), "first_cell": first_cell})


def test_conversion_errors_come_before_chunk_checks():
    args = {**base_args(), "cells": None, "genes": np.zeros(3, np.int32)}
    with pytest.raises(TypeError, match="genes"):
        varrow.materialize(**args)
