"""Small random count matrices cut into chunks, and a NumPy oracle of the chunk transform.

A matrix is held as its stored entries in cell order (cell, gene, value), explicit zeros included. The maps
drop some cells and genes (negative entries, and ids beyond the map's length) and remap the rest, two cells
sharing one output row. `chunks` cuts the matrix by cell into pieces in either layout; `kept` is the oracle
of what every chunk kernel sees: the kept entries in chunk order with their rows, variables and transformed
values.
"""
from dataclasses import dataclass

import numpy as np


@dataclass
class Matrix:
    cells: np.ndarray  # uint32, non-decreasing
    genes: np.ndarray  # uint32
    values: np.ndarray  # float32
    n_cells: int
    n_genes: int
    cell_map: np.ndarray  # int64
    gene_map: np.ndarray  # int32

    @property
    def n_rows(self):
        return max(int(self.cell_map.max(initial=-1)) + 1, 0)

    @property
    def n_vars(self):
        return max(int(self.gene_map.max(initial=-1)) + 1, 0)


def random_matrix(seed=0, n_cells=300, n_genes=40, density=0.25):
    rng = np.random.default_rng(seed)
    present = rng.random((n_cells, n_genes)) < density
    counts = rng.negative_binomial(2, 0.3, size=(n_cells, n_genes)).astype(np.float32)
    # NB: some stored entries are explicit zeros
    counts[rng.random((n_cells, n_genes)) < 0.1] = 0
    cells, genes = np.nonzero(present)
    values = counts[cells, genes]
    # The cell map stops short of the last cells and drops some; two cells share row 0.
    cell_map = rng.permutation(n_cells - 7).astype(np.int64)
    cell_map[rng.random(cell_map.size) < 0.1] = -1
    cell_map[np.flatnonzero(cell_map >= 0)[:2]] = cell_map.max()
    gene_map = np.full(n_genes - 3, -1, dtype=np.int32)
    kept_genes = rng.permutation(n_genes - 3)[: n_genes - 9]
    gene_map[kept_genes] = rng.permutation(kept_genes.size)
    return Matrix(cells.astype(np.uint32), genes.astype(np.uint32), values, n_cells, n_genes, cell_map, gene_map)


@dataclass
class Chunk:
    genes: np.ndarray
    values: np.ndarray
    cells: np.ndarray
    indptr: np.ndarray
    first_cell: int

    def args(self, m, layout, target_sum=0.0, log1p=False):
        """The nine common chunk arguments in `layout` ("cells" or "indptr")."""
        cells = self.cells if layout == "cells" else None
        indptr = self.indptr if layout == "indptr" else None
        return (self.genes, self.values, m.cell_map, m.gene_map, target_sum, log1p, cells, indptr, self.first_cell)


def chunks(m, n_chunks=3, seed=1):
    """m cut by cell into n_chunks pieces; each has both layouts (indptr starting at an arbitrary offset)."""
    rng = np.random.default_rng(seed)
    cuts = np.sort(rng.choice(np.arange(1, m.n_cells), n_chunks - 1, replace=False))
    bounds = [0, *cuts.tolist(), m.n_cells]
    out = []
    for lo, hi in zip(bounds[:-1], bounds[1:]):
        sel = (m.cells >= lo) & (m.cells < hi)
        cells = m.cells[sel]
        counts = np.bincount(cells - lo, minlength=hi - lo)
        offset = int(rng.integers(-1000, 1000))
        indptr = (offset + np.concatenate([[0], np.cumsum(counts)])).astype(np.int64)
        out.append(Chunk(m.genes[sel].copy(), m.values[sel].copy(), cells.copy(), indptr, lo))
    return out


@dataclass
class Kept:
    rows: np.ndarray  # int64
    vars: np.ndarray  # int64
    values: np.ndarray  # float32, transformed
    cell_rows: np.ndarray  # row of every kept cell that has entries in the matrix (for per-cell checks)


def kept(m, target_sum=0.0, log1p=False):
    """The kept entries of m in chunk order, transformed as the chunk view does, by NumPy."""
    cell_ok = m.cells < m.cell_map.size
    cell_ok[cell_ok] = m.cell_map[m.cells[cell_ok]] >= 0
    gene_ok = m.genes < m.gene_map.size
    gene_ok[gene_ok] = m.gene_map[m.genes[gene_ok]] >= 0
    sel = cell_ok & gene_ok
    cells = m.cells[sel].astype(np.int64)
    values = m.values[sel]
    if target_sum > 0:
        library = np.bincount(cells, weights=values.astype(np.float64), minlength=m.n_cells)[cells]
        scale = np.where(library > 0, target_sum / np.where(library > 0, library, 1), 1.0)
        values = (values.astype(np.float64) * scale).astype(np.float32)
    if log1p:
        values = np.log1p(values)
    return Kept(m.cell_map[cells], m.gene_map[m.genes[sel]].astype(np.int64), values,
                m.cell_map[np.unique(m.cells[cell_ok])])
