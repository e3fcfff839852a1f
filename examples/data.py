"""Count-matrix sources for the example analysis, each read one chunk of cells at a time.

A source has `n_cells`, `n_genes`, `gene_names`, `obs` (per-cell labels: name -> (codes, category names)),
`truth` (planted structure, synthetic data only) and `chunks()`, which yields `Chunk`s of consecutive cells in
the row-pointer layout that the varrow chunk kernels take.

- `Synthetic`: seeded negative-binomial counts with planted cell types, samples, batches, damaged cells and a
  treatment response, generated on worker processes the first time the chunks are walked and spilled to a
  temporary folder, so later passes read them back instead of drawing them again.
- `open_matrix_market`: a 10x-style folder (matrix.mtx[.gz], features.tsv[.gz] or genes.tsv[.gz],
  barcodes.tsv[.gz]).
- `open_h5ad`: an .h5ad file whose X is a CSR matrix or a dense array, read by row blocks.
"""
import gzip
import multiprocessing
import os
import shutil
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

TYPE_NAMES = ["T-cell", "B-cell", "NK", "Monocyte", "Dendritic", "Platelet", "Erythroid", "Stromal"]


@dataclass
class Chunk:
    genes: np.ndarray    # uint32 gene id of every entry
    values: np.ndarray   # float32 count of every entry
    indptr: np.ndarray   # int64 row offsets, one more than the chunk's cells
    first_cell: int      # id of the chunk's first cell


@dataclass
class Truth:
    cell_type: np.ndarray                 # planted type of every cell
    type_names: list
    damaged: np.ndarray                   # planted low-quality cells
    markers: dict                         # type -> gene ids raised in that type
    response: dict                        # type -> gene ids changed by the treatment in that type
    notes: list = field(default_factory=list)


def chunk_bounds(n_cells, chunk_size):
    """[lo, hi) cell ranges of the chunks."""
    starts = list(range(0, n_cells, chunk_size))
    return [(lo, min(lo + chunk_size, n_cells)) for lo in starts]


def csr_chunk(indptr, indices, data, lo, hi):
    """Cells [lo, hi) of a CSR matrix as a Chunk (the arrays are sliced, not copied, when already typed)."""
    start, end = int(indptr[lo]), int(indptr[hi])
    return Chunk(np.ascontiguousarray(indices[start:end], dtype=np.uint32),
                 np.ascontiguousarray(data[start:end], dtype=np.float32),
                 np.ascontiguousarray(indptr[lo:hi + 1], dtype=np.int64), lo)


# ---- synthetic counts -------------------------------------------------------------------------------------

@dataclass
class Model:
    """Everything a worker needs to draw a chunk: per-cell labels and the (type, sample) expression profiles."""
    seed: int
    profile: np.ndarray      # (n_types, n_samples, n_genes) float32, rows sum to 1
    size: np.ndarray         # (n_genes,) float32 negative-binomial size 1/dispersion
    cell_type: np.ndarray
    sample: np.ndarray
    library: np.ndarray      # expected total count of every cell
    damaged: np.ndarray
    mito: np.ndarray         # gene ids of the mitochondrial genes


def negative_binomial_entries(rng, mean, size):
    """Non-zero draws of independent negative-binomial counts with the given means (n, g) and sizes (g,).

    Drawn by inversion of one uniform per entry: an entry is zero when its uniform falls below P(X = 0),
    which is cheap to test densely; only the non-zero entries (a small fraction) walk up the cumulative
    distribution. Returns (flat positions, counts)."""
    p_zero = np.divide(mean, size)  # NB: in place from here on: these dense temporaries dominate the cost
    np.log1p(p_zero, out=p_zero)
    p_zero *= -size
    np.exp(p_zero, out=p_zero)
    u = rng.random(mean.shape, dtype=np.float32)
    flat = np.flatnonzero(u > p_zero)
    m = mean.ravel()[flat].astype(np.float64)
    r = size[flat % mean.shape[1]].astype(np.float64)
    target = u.ravel()[flat].astype(np.float64)
    q = m / (m + r)
    # NB: P(X = 0) in single precision may leave the running CDF a little short of a uniform near 1; the
    # tail test below ends such walks.
    pmf = p_zero.ravel()[flat].astype(np.float64)
    tiny = np.flatnonzero(pmf < 1e-30)  # single precision underflows for large means
    pmf[tiny] = np.exp(-r[tiny] * np.log1p(m[tiny] / r[tiny]))
    cdf = pmf.copy()
    shape_less_one = r - 1.0
    counts = np.zeros(flat.size, np.float32)
    todo = np.arange(flat.size)
    k = 0
    while todo.size:
        k += 1
        pmf *= (shape_less_one + k) * q / k
        cdf += pmf
        # NB: the second test ends a walk whose remaining tail is below double precision.
        more = (cdf < target) & ((pmf > 1e-18) | (k < 2 * m + 10))
        if not more.all():
            counts[todo[~more]] = k
            todo, pmf, cdf, target = todo[more], pmf[more], cdf[more], target[more]
            shape_less_one, q, m = shape_less_one[more], q[more], m[more]
    return flat, counts


_MODEL = None


def _set_model(model):
    global _MODEL
    _MODEL = model


DRAW_BLOCK = 500  # cells per generator; chunk sizes that are multiples of it draw every cell once


def _draw_block(block, lo, hi):
    """The cells [lo, hi) of one draw block: (row within the block, gene, count) of the non-zero counts."""
    m = _MODEL
    rng = np.random.default_rng([m.seed, 1, block])
    mean = m.profile[m.cell_type[lo:hi], m.sample[lo:hi]]
    damaged = np.flatnonzero(m.damaged[lo:hi])
    if damaged.size:  # broken cells leak cytoplasmic RNA: their mitochondrial share rises
        rows = mean[damaged]
        rows[:, m.mito] *= 8.0
        mean[damaged] = rows / rows.sum(axis=1, keepdims=True)
    mean *= m.library[lo:hi, None]
    flat, counts = negative_binomial_entries(rng, mean, m.size)
    n_genes = mean.shape[1]
    return flat // n_genes, (flat % n_genes).astype(np.uint32), counts


def _draw_chunk(job):
    """Worker: the counts of cells [lo, hi) as a Chunk. The generators are keyed by fixed blocks of cells,
    not by chunk, so the counts do not depend on the chunk size."""
    lo, hi = job
    pieces = []
    for block in range(lo // DRAW_BLOCK, (hi - 1) // DRAW_BLOCK + 1):
        start = block * DRAW_BLOCK
        rows, genes, counts = _draw_block(block, start, min(start + DRAW_BLOCK, len(_MODEL.library)))
        inside = (rows >= lo - start) & (rows < hi - start)
        pieces.append((rows[inside] + (start - lo), genes[inside], counts[inside]))
    rows, genes, counts = (np.concatenate(p) for p in zip(*pieces))
    indptr = np.zeros(hi - lo + 1, np.int64)
    np.cumsum(np.bincount(rows, minlength=hi - lo), out=indptr[1:])
    return Chunk(genes, counts, indptr, lo)


class Synthetic:
    """Seeded negative-binomial counts of `n_cells` cells x `n_genes` genes.

    Planted structure: cell types with marker genes, samples (half of them treated) in batches that scale
    every gene by a batch-specific factor, a treatment response in two cell types, and a few damaged cells
    with a high mitochondrial share and few counts."""

    def __init__(self, n_cells=50_000, n_genes=5_000, n_types=8, n_samples=8, n_batches=2, seed=0,
                 chunk_size=5_000, jobs=None, spill_dir=None):
        if n_genes < 200 or n_cells < 100:
            raise ValueError("the synthetic data needs at least 100 cells and 200 genes")
        if n_types < 2 or n_batches < 1:
            raise ValueError("the synthetic data needs at least 2 cell types and 1 batch")
        if n_samples % (2 * n_batches):
            raise ValueError("n_samples must be a multiple of 2 * n_batches (treated and control in each batch)")
        self.n_cells, self.n_genes, self.chunk_size = n_cells, n_genes, chunk_size
        self.jobs = jobs or len(os.sched_getaffinity(0))
        self.description = (f"synthetic negative-binomial counts: {n_cells:,} cells x {n_genes:,} genes, "
                            f"{n_types} cell types, {n_samples} samples in {n_batches} batches (seed {seed})")
        rng = np.random.default_rng([seed, 0])
        self.model, self.truth, self.gene_names, self.obs = self._plant(rng, seed, n_types, n_samples, n_batches)
        where = f"on {self.jobs} processes" if self.jobs > 1 else "in this process"
        self.timing_note = f"the quality-control pass also draws the synthetic counts, {where}"
        self._spill_root = spill_dir
        self._spill = None

    def _plant(self, rng, seed, n_types, n_samples, n_batches):
        n_cells, n_genes = self.n_cells, self.n_genes
        type_names = TYPE_NAMES[:n_types] + [f"type {t}" for t in range(len(TYPE_NAMES), n_types)]
        n_mito = 13
        n_markers = max(5, min(30, (n_genes - n_mito) // (4 * n_types)))
        n_response = (max(5, min(60, n_genes // 80)), max(3, min(25, n_genes // 200)))

        base = rng.gamma(0.35, 1.0, n_genes) + 0.02
        base[:n_mito] = 8.0  # mitochondrial transcripts: about 5% of a healthy cell's counts
        free = rng.permutation(np.arange(n_mito, n_genes))
        markers, response, names = {}, {}, [f"MT-{i + 1}" for i in range(n_mito)]
        names += [""] * (n_genes - n_mito)
        taken = 0
        for t in range(n_types):
            markers[t] = np.sort(free[taken:taken + n_markers])
            taken += n_markers
        responders = [0, min(3, n_types - 1)]
        for t, n in zip(responders, n_response):
            response[t] = np.sort(free[taken:taken + n])
            taken += n
        for t, ids in markers.items():
            for i, g in enumerate(ids):
                names[g] = f"{type_names[t]}-mk{i + 1}"
        for t, ids in response.items():
            for i, g in enumerate(ids):
                names[g] = f"{type_names[t]}-resp{i + 1}"
        for g in range(n_mito, n_genes):
            names[g] = names[g] or f"G{g:05d}"

        log_type = rng.normal(0.0, 0.1, (n_types, n_genes))
        for t, ids in markers.items():
            log_type[t, ids] += rng.normal(2.2, 0.4, ids.size)
            base[ids] = np.maximum(base[ids], 0.3)  # markers are expressed well enough to be seen
        log_batch = rng.normal(0.0, 0.2, (n_batches, n_genes))
        log_batch[:, :n_mito] = 0.0
        log_sample = rng.normal(0.0, 0.08, (n_samples, n_genes))
        batch_of_sample = np.arange(n_samples) // (n_samples // n_batches)
        treated = np.arange(n_samples) % 2 == 1
        log_response = np.zeros((n_types, n_genes))
        for t, ids in response.items():
            base[ids] = np.maximum(base[ids], 0.5)
            log_response[t, ids] = rng.choice([-1.0, 1.0], ids.size) * rng.normal(1.0, 0.15, ids.size)

        log_profile = (np.log(base)[None, None, :] + log_type[:, None, :] + log_batch[batch_of_sample][None]
                       + log_sample[None] + log_response[:, None, :] * treated[None, :, None])
        profile = np.exp(log_profile)
        profile /= profile.sum(axis=2, keepdims=True)
        size = (1.0 / (0.15 * np.exp(rng.normal(0.0, 0.3, n_genes)))).astype(np.float32)

        proportions = np.array([0.24, 0.18, 0.14, 0.12, 0.10, 0.09, 0.07, 0.06][:n_types] + [0.06] * (n_types - 8))
        proportions /= proportions.sum()
        cell_type = rng.choice(n_types, n_cells, p=proportions)
        sample = rng.integers(0, n_samples, n_cells)
        damaged = rng.random(n_cells) < 0.02
        library = rng.lognormal(np.log(1500.0), 0.35, n_cells) * np.exp(0.25 * batch_of_sample[sample])
        library[damaged] *= 0.3

        model = Model(seed, profile.astype(np.float32), size, cell_type, sample, library.astype(np.float32),
                      damaged, np.arange(n_mito))
        truth = Truth(cell_type, type_names, damaged, markers, response)
        obs = {"sample": (sample, [f"sample{s + 1}" for s in range(n_samples)]),
               "batch": (batch_of_sample[sample], [f"batch{b + 1}" for b in range(n_batches)]),
               "condition": (treated[sample].astype(np.int64), ["control", "treated"]),
               "type": (cell_type, type_names)}
        return model, truth, names, obs

    def chunks(self):
        bounds = chunk_bounds(self.n_cells, self.chunk_size)
        if self._spill is not None:
            for i, (lo, _) in enumerate(bounds):
                yield Chunk(*(np.load(self._spill / f"{i}.{part}.npy", mmap_mode="r")
                              for part in ("genes", "values", "indptr")), lo)
            return
        spill = Path(tempfile.mkdtemp(prefix="varrow-example-", dir=self._spill_root))
        try:
            with _pool(self.jobs, self.model) as pool:
                for i, chunk in enumerate(pool.imap(_draw_chunk, bounds)):
                    for part in ("genes", "values", "indptr"):
                        np.save(spill / f"{i}.{part}.npy", getattr(chunk, part))
                    yield chunk
        except BaseException:
            shutil.rmtree(spill, ignore_errors=True)
            raise
        self._spill = spill

    def close(self):
        if self._spill is not None:
            shutil.rmtree(self._spill, ignore_errors=True)
            self._spill = None


class _InlinePool:
    """A stand-in for a process pool of one: draws in this process (small data, or no fork available)."""

    def __init__(self, model):
        _set_model(model)

    def imap(self, fn, jobs):
        return map(fn, jobs)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def _pool(jobs, model):
    if jobs <= 1 or "fork" not in multiprocessing.get_all_start_methods():
        return _InlinePool(model)
    # NB: fork, so the workers inherit the model instead of unpickling it once per process.
    return multiprocessing.get_context("fork").Pool(jobs, initializer=_set_model, initargs=(model,))


# ---- a user's own data ------------------------------------------------------------------------------------

class InMemoryCsr:
    """A cells x genes CSR matrix already in memory (a Matrix Market file has to be read whole)."""

    def __init__(self, indptr, indices, data, gene_names, obs, description, chunk_size):
        self.indptr, self.indices, self.data = indptr, indices, data
        self.n_cells, self.n_genes = len(indptr) - 1, len(gene_names)
        self.gene_names, self.obs, self.truth = gene_names, obs, None
        self.description, self.chunk_size = description, chunk_size

    def chunks(self):
        for lo, hi in chunk_bounds(self.n_cells, self.chunk_size):
            yield csr_chunk(self.indptr, self.indices, self.data, lo, hi)

    def close(self):
        pass


def _open_text(path):
    return gzip.open(path, "rt") if path.suffix == ".gz" else open(path)


def _first(folder, names):
    for name in names:
        for candidate in (folder / name, folder / f"{name}.gz"):
            if candidate.exists():
                return candidate
    raise FileNotFoundError(f"{folder} holds none of {', '.join(names)} (nor their .gz)")


def batches_from_barcodes(barcodes):
    """Library labels from barcode suffixes ("AAAC...-2" is library 2), as aggregated 10x runs write them."""
    suffixes = [b.rsplit("-", 1)[1] if "-" in b else "1" for b in barcodes]
    names = sorted(set(suffixes), key=lambda s: (len(s), s))
    if len(names) < 2:
        return {}
    index = {name: i for i, name in enumerate(names)}
    codes = np.array([index[s] for s in suffixes])
    return {"batch": (codes, [f"library {n}" for n in names]), "sample": (codes, [f"library {n}" for n in names])}


def open_matrix_market(folder, chunk_size):
    import scipy.io
    import scipy.sparse

    folder = Path(folder)
    with _open_text(_first(folder, ["features.tsv", "genes.tsv"])) as f:
        rows = [line.rstrip("\n").split("\t") for line in f]
    gene_names = [r[1] if len(r) > 1 else r[0] for r in rows]
    with _open_text(_first(folder, ["barcodes.tsv"])) as f:
        barcodes = [line.strip() for line in f]
    matrix_path = _first(folder, ["matrix.mtx"])
    with (gzip.open(matrix_path) if matrix_path.suffix == ".gz" else open(matrix_path, "rb")) as f:
        genes_by_cells = scipy.io.mmread(f)
    if genes_by_cells.shape != (len(gene_names), len(barcodes)):
        raise ValueError(f"matrix.mtx is {genes_by_cells.shape}, but there are {len(gene_names)} features and "
                         f"{len(barcodes)} barcodes")
    x = scipy.sparse.csr_matrix(genes_by_cells.T)
    x.sum_duplicates()
    x.sort_indices()
    return InMemoryCsr(x.indptr.astype(np.int64), x.indices.astype(np.uint32), x.data.astype(np.float32),
                       gene_names, batches_from_barcodes(barcodes),
                       f"{folder}: {x.shape[0]:,} cells x {x.shape[1]:,} genes", chunk_size)


class H5ad:
    """An .h5ad file read by row blocks; nothing but the current chunk is held in memory."""

    def __init__(self, path, chunk_size, obs_keys):
        try:
            import h5py
        except ImportError as err:  # pragma: no cover - the example extra installs it
            raise SystemExit("reading .h5ad files needs h5py: pip install h5py") from err
        self.file = h5py.File(path, "r")
        x = self.file["X"]
        if isinstance(x, h5py.Group):
            kind = x.attrs.get("encoding-type", "csr_matrix")
            if isinstance(kind, bytes):
                kind = kind.decode()
            if kind != "csr_matrix":
                raise SystemExit(f"{path}: X is stored as {kind}; only CSR (cells by rows) or dense X can be "
                                 "streamed by cells")
            self.n_cells, self.n_genes = (int(v) for v in x.attrs["shape"])
            self.indptr = x["indptr"][:].astype(np.int64)
        else:
            self.n_cells, self.n_genes = x.shape
            self.indptr = None
        self.x, self.chunk_size, self.truth = x, chunk_size, None
        self.gene_names = [_text(v) for v in _index(self.file["var"])]
        self.obs = {}
        for role, key in obs_keys.items():
            if key:
                self.obs[role] = _obs_column(self.file["obs"], key)
        if "sample" not in self.obs and "batch" in self.obs:
            self.obs["sample"] = self.obs["batch"]
        self.description = f"{path}: {self.n_cells:,} cells x {self.n_genes:,} genes"

    def chunks(self):
        for lo, hi in chunk_bounds(self.n_cells, self.chunk_size):
            if self.indptr is not None:
                start, end = int(self.indptr[lo]), int(self.indptr[hi])
                yield Chunk(self.x["indices"][start:end].astype(np.uint32),
                            self.x["data"][start:end].astype(np.float32),
                            self.indptr[lo:hi + 1].copy(), lo)
            else:
                block = np.asarray(self.x[lo:hi], dtype=np.float32)
                rows, cols = np.nonzero(block)
                indptr = np.zeros(hi - lo + 1, np.int64)
                np.cumsum(np.bincount(rows, minlength=hi - lo), out=indptr[1:])
                yield Chunk(cols.astype(np.uint32), block[rows, cols], indptr, lo)

    def close(self):
        self.file.close()


def _text(v):
    return v.decode() if isinstance(v, bytes) else str(v)


def _index(group):
    name = group.attrs.get("_index", "_index")
    return group[_text(name)][:]


def _obs_column(obs, key):
    if key not in obs:
        columns = sorted(k for k in obs.keys() if not k.startswith("_"))
        raise SystemExit(f"obs has no column {key!r}; it has {', '.join(columns)}")
    column = obs[key]
    if hasattr(column, "keys") and "codes" in column:  # a categorical column
        return column["codes"][:].astype(np.int64), [_text(v) for v in column["categories"][:]]
    values = [_text(v) for v in column[:]]
    names = sorted(set(values))
    index = {n: i for i, n in enumerate(names)}
    return np.array([index[v] for v in values]), names


def open_input(path, chunk_size, obs_keys):
    path = Path(path)
    if path.is_dir():
        return open_matrix_market(path, chunk_size)
    if path.suffix == ".h5ad":
        return H5ad(path, chunk_size, obs_keys)
    raise SystemExit(f"{path}: give a 10x-style Matrix Market folder or an .h5ad file")
