"""Seeded synthetic counts for the example analysis: negative-binomial counts with planted cell types, samples,
batches, damaged cells and a treatment response, generated on worker processes the first time the chunks are
walked and spilled to a temporary folder, so later passes read them back instead of drawing them again.
`Synthetic` is a source as data.py describes one."""
import multiprocessing
import os
import shutil
import signal
import tempfile
import traceback
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

import stops
from data import Chunk, chunk_bounds
from wording import plural

TYPE_NAMES = ["T-cell", "B-cell", "NK", "Monocyte", "Dendritic", "Platelet", "Erythroid", "Stromal"]


@dataclass
class Truth:
    cell_type: np.ndarray                 # planted type of every cell
    type_names: list
    damaged: np.ndarray                   # planted low-quality cells
    markers: dict                         # type -> gene ids raised in that type
    response: dict                        # type -> gene ids changed by the treatment in that type
    notes: list = field(default_factory=list)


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


N_MITO = 13  # mitochondrial genes of the synthetic data
MOST_IDS = 2 ** 32  # cells and genes cross the module's boundary as unsigned 32-bit ids
# NB: what the synthetic data and the run's first totals hold at once, at the least, so that a size no machine
# holds is refused before any work: per cell, the model's type, sample, library size and damage flag and the
# batch and condition labels (37 bytes) and the quality-control totals (28); per (type, sample, gene), the
# planted profile the workers draw from (float32) and the two float64 arrays it is made from.
BYTES_PER_CELL, BYTES_PER_PROFILE_ENTRY = 65, 20


def machine_memory():
    return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")


def size_problem(n_cells, n_genes, n_types, n_samples):
    """Why the synthetic data of these sizes cannot be held, or None."""
    if n_cells > MOST_IDS or n_genes > MOST_IDS:
        return (f"the synthetic data holds at most {MOST_IDS:,} cells and as many genes (their ids are unsigned "
                "32-bit)")
    need = n_cells * BYTES_PER_CELL + n_types * n_samples * n_genes * BYTES_PER_PROFILE_ENTRY
    if need > machine_memory():
        return (f"{n_cells:,} synthetic cells x {n_genes:,} genes of {plural(n_types, 'cell type')} and "
                f"{plural(n_samples, 'sample')} need at least {need / 2 ** 30:,.1f} GiB of memory, more than this "
                f"machine's {machine_memory() / 2 ** 30:,.1f} GiB")
    return None


def planted_gene_counts(n_genes, n_types):
    """Marker genes per cell type, and response genes of the two responding types, of the synthetic data."""
    return (max(5, min(30, (n_genes - N_MITO) // (4 * n_types))),
            (max(5, min(60, n_genes // 80)), max(3, min(25, n_genes // 200))))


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
        if n_samples < 2 * n_batches or n_samples % (2 * n_batches):
            raise ValueError("n_samples must be a positive multiple of 2 * n_batches (treated and control in each "
                             "batch)")
        n_markers, n_response = planted_gene_counts(n_genes, n_types)
        if n_types * n_markers + sum(n_response) > n_genes - N_MITO:
            raise ValueError(f"{n_genes:,} genes are too few for {n_types:,} cell types, {n_markers} marker genes "
                             "each")
        problem = size_problem(n_cells, n_genes, n_types, n_samples)
        if problem is not None:
            raise ValueError(problem)
        self.n_cells, self.n_genes, self.chunk_size = n_cells, n_genes, chunk_size
        # NB: a process more than there are chunks would only wait
        self.jobs = min(jobs or len(os.sched_getaffinity(0)), len(chunk_bounds(n_cells, chunk_size)))
        self.cell_names = None
        self.description = (f"synthetic negative-binomial counts: {n_cells:,} cells x {n_genes:,} genes, "
                            f"{plural(n_types, 'cell type')}, {plural(n_samples, 'sample')} in "
                            f"{plural(n_batches, 'batch', 'batches')} (seed {seed})")
        rng = np.random.default_rng([seed, 0])
        self.model, self.truth, self.gene_names, self.obs = self._plant(rng, seed, n_types, n_samples, n_batches)
        where = f"on {self.jobs} processes" if self.jobs > 1 else "in this process"
        self.timing_note = f"the quality-control pass also draws the synthetic counts, {where}"
        self._spill_root = spill_dir
        self._spill, self._drawn, self._workers = None, False, None

    def _plant(self, rng, seed, n_types, n_samples, n_batches):
        n_cells, n_genes = self.n_cells, self.n_genes
        type_names = TYPE_NAMES[:n_types] + [f"type {t}" for t in range(len(TYPE_NAMES), n_types)]
        n_mito = N_MITO
        n_markers, n_response = planted_gene_counts(n_genes, n_types)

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
        spill_root = self._spill_root or tempfile.gettempdir()
        with stops.room_needed(f"the temporary folder {spill_root} for the synthetic counts (TMPDIR names another)"), \
                stops.memory_needed("drawing the synthetic counts", needs_less(self.jobs)):
            if self._drawn:
                ready = range(len(bounds))
            else:
                self.close()  # the spill of a first pass left unfinished
                with stops.held():  # so that no signal comes between creating the folder and noting it for close()
                    self._spill = Path(tempfile.mkdtemp(prefix="varrow-example-", dir=spill_root))
                ready = self._draw(bounds)
            for i in ready:
                yield _load_chunk(self._spill, i, bounds[i][0])
        self._drawn = True

    def _draw(self, bounds):
        """Draws the chunks into the spill folder, yielding the id of each once it is there, in order."""
        jobs = min(self.jobs, len(bounds))
        if jobs <= 1 or "fork" not in multiprocessing.get_all_start_methods():
            _set_model(self.model)
            for i, job in enumerate(bounds):
                _save_chunk(self._spill, i, _draw_chunk(job))
                yield i
            return
        workers = self._workers = _Workers()  # close() stops them too, should this pass be left unfinished
        try:
            workers.start(jobs, self.model, self._spill, bounds)
            yield from workers.saved(len(bounds))
        finally:
            with stops.held():
                workers.stop()

    def close(self):
        """Ends the drawing processes, if any still run, and removes the spill folder."""
        with stops.held():
            if self._workers is not None:
                self._workers.stop()
                self._workers = None
            if self._spill is not None:
                shutil.rmtree(self._spill, ignore_errors=True)
                self._spill = None
            self._drawn = False


def needs_less(jobs):
    """What to do when drawing on `jobs` processes runs out of memory.

    NB: what a drawing process holds grows with the chunk: at 5,000 genes its peak was 110 MiB for chunks of 500
    cells, 240 MiB for 5,000, 720 MiB for 20,000."""
    return f"a smaller --chunk-size {'or fewer processes (--jobs) need' if jobs > 1 else 'needs'} less"


CHUNK_PARTS = ("genes", "values", "indptr")


def _save_chunk(spill, i, chunk):
    for part in CHUNK_PARTS:
        array = np.ascontiguousarray(getattr(chunk, part))
        # NB: written through Python's file rather than by np.save, whose short write on a full disk raises an
        # OSError without the errno that tells a full disk
        with open(spill / f"{i}.{part}.npy", "wb") as file:
            np.lib.format.write_array_header_1_0(file, np.lib.format.header_data_from_array_1_0(array))
            file.write(memoryview(array).cast("B"))


def _load_chunk(spill, i, first_cell):
    return Chunk(*(np.load(spill / f"{i}.{part}.npy", mmap_mode="r") for part in CHUNK_PARTS), first_cell)


def _draw_share(model, spill, share, pipe):
    """Worker: draws its share of the chunks, saves each and sends its id; a full disk's error, a MemoryError, or a
    failure's traceback, instead."""
    for signum in stops.STOPPING:  # the parent ends the workers; a kill aimed at one ends it alone
        signal.signal(signum, signal.SIG_DFL if signum == signal.SIGTERM else signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, stops.STOPPING)
    _set_model(model)
    try:
        for i, job in share:
            _save_chunk(spill, i, _draw_chunk(job))
            pipe.send(i)
    except BrokenPipeError:  # the parent is gone
        pass
    except MemoryError:
        pipe.send(MemoryError())  # NB: no traceback to format, with memory run out
    except Exception as err:
        full = isinstance(err, OSError) and err.errno in stops.FULL
        pipe.send(OSError(err.errno, err.strerror) if full else traceback.format_exc())


class _Workers:
    """Forked processes that draw every jobs-th chunk each into the spill folder and tell the parent, each over
    a pipe of its own, which chunk is saved.

    NB: they share no lock or queue with the parent or with one another, and send it a few bytes, never a chunk,
    so a worker ended at any moment leaves nothing half-sent or held for the parent to wait on. Ctrl-C and a
    closed terminal's SIGHUP reach the terminal's whole process group: the workers ignore them (they start with
    them blocked, so none is caught between fork and ignoring it), and the parent, which answers them, kills
    them, as it does when a signal reaches it alone."""

    def __init__(self):
        self.processes, self.pipes = [], []

    def start(self, jobs, model, spill, bounds):
        # NB: fork, so the workers inherit the model instead of unpickling it once per process.
        context = multiprocessing.get_context("fork")
        try:
            signal.pthread_sigmask(signal.SIG_BLOCK, stops.STOPPING)  # inside: a signal caught before raises here
            for w in range(jobs):
                share = [(i, bounds[i]) for i in range(w, len(bounds), jobs)]
                receive, send = context.Pipe(duplex=False)
                self.pipes.append(receive)
                worker = context.Process(target=_draw_share, args=(model, spill, share, send), daemon=True)
                self.processes.append(worker)
                worker.start()
                send.close()  # so the pipe reports the end of a worker that died before sending
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, stops.STOPPING)

    def saved(self, n_chunks):
        """The chunk ids in order, each once its worker has saved it."""
        for i in range(n_chunks):
            w = i % len(self.processes)
            try:
                message = self.pipes[w].recv()
            except EOFError:
                self.processes[w].join()
                status = self.processes[w].exitcode
                if status == -signal.SIGKILL:  # what the system's out-of-memory killer sends
                    raise stops.NoMemory("out of memory drawing the synthetic counts (a drawing process was killed, "
                                         "as the system kills one when memory runs out): "
                                         f"{needs_less(len(self.processes))}") from None
                raise RuntimeError(f"a process drawing the synthetic counts ended with exit status {status} before "
                                   f"saving chunk {i}") from None
            if isinstance(message, (OSError, MemoryError)):
                raise message
            if message != i:
                raise RuntimeError(f"a process drawing the synthetic counts failed:\n{message}")
            yield i

    def stop(self):
        for worker in self.processes:
            if worker.is_alive():
                worker.kill()
        for worker in self.processes:
            if worker.pid is not None:
                worker.join()
        for pipe in self.pipes:
            pipe.close()
        self.processes, self.pipes = [], []
