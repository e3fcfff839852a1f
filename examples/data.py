"""Count-matrix sources for the example analysis, each read one chunk of cells at a time.

A source has `n_cells`, `n_genes`, `gene_names`, `cell_names` (barcodes or the obs index; None when the input
names no cells), `obs` (per-cell labels: name -> (codes, category names)), `truth` (planted structure, synthetic
data only: see synthetic.py) and `chunks()`, which yields `Chunk`s of consecutive cells in the row-pointer layout
that the varrow chunk kernels take.

- `open_matrix_market`: a 10x-style folder (matrix.mtx[.gz], features.tsv[.gz] or genes.tsv[.gz],
  barcodes.tsv[.gz]).
- `open_hdf5`: an .h5ad file of any layout anndata has written, whose first of X, layers['counts'] and raw.X
  that holds raw counts (non-negative integers) is read by row blocks; or a Cell Ranger .h5 matrix of either
  layout, read by blocks of cells, its Gene Expression features only.

A problem with a user's files raises `InputError`, whose text is the one line to show.
"""
import contextlib
import gzip
import re
import resource
import sys
import traceback
import zlib
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from wording import plural



@dataclass
class Chunk:
    genes: np.ndarray    # uint32 gene id of every entry
    values: np.ndarray   # float32 count of every entry
    indptr: np.ndarray   # int64 row offsets, one more than the chunk's cells
    first_cell: int      # id of the chunk's first cell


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


# ---- a user's own data ------------------------------------------------------------------------------------

class InputError(Exception):
    """A problem with the user's files, told in one line (exit status 2) rather than as a traceback."""


def hdf5_damage(err):
    """Whether `err` is how h5py reports a damaged or unreadable file: an OSError, or an error that h5py itself
    raised (a damaged object header gives a KeyError or RuntimeError, say), not one of this module's own code.
    A MemoryError is none: h5py raises it where the memory for a read lacks."""
    if isinstance(err, OSError):
        return True
    if isinstance(err, MemoryError):
        return False
    frame = err.__traceback__
    while frame is not None and frame.tb_next is not None:
        frame = frame.tb_next
    return frame is not None and "h5py" in Path(frame.tb_frame.f_code.co_filename).parts


def _reported(err):
    return err.args[0] if isinstance(err, KeyError) and err.args else err


CHECK_BLOCK = 1 << 22  # values looked at per step of the count check
# NB: the module takes counts as float32; no count of molecules comes near its largest value, and beyond it a
# count would become infinite
MOST_COUNT = float(np.finfo(np.float32).max)


def count_problem(blocks, where, entry_name=None):
    """None when every value of the blocks is a non-negative integer, else what the values are instead. Values
    that are counts but for one beyond float32's range are damage, refused naming the entry of `where` (the
    blocks' data in entry order, or a dense matrix's blocks of whole rows): "at entry 5" or what
    entry_name(5) says."""
    beyond, position = None, 0
    for values in blocks:
        values = np.asarray(values)
        kind = values.dtype.kind
        if kind in "bu":
            continue
        if kind not in "if":
            return f"holds values of type {values.dtype}"
        if kind == "f" and not np.isfinite(values).all():
            return "holds NaN or infinite values"
        if (values < 0).any():
            return "holds negative values"
        if kind == "f" and (values != np.floor(values)).any():
            return "holds non-integer values (log-normalised?)"
        if beyond is None and kind == "f" and values.dtype.itemsize > 4 and values.max(initial=0) > MOST_COUNT:
            flat = int(np.flatnonzero(values.ravel() > MOST_COUNT)[0])
            beyond = (values.ravel()[flat], position + flat, values.shape[1] if values.ndim == 2 else None)
        position += values.size
    if beyond is not None:
        value, entry, n_columns = beyond
        if n_columns is not None:
            at = "for cell {:,}, gene {:,}".format(*divmod(entry, n_columns))
        else:
            at = f"at entry {entry:,}" if entry_name is None else entry_name(entry)
        raise InputError(f"{where} holds the count {value:.3g} {at}, beyond float32's largest value "
                         f"({MOST_COUNT:.3g})")
    return None


def and_list(items):
    return items[0] if len(items) == 1 else ", ".join(items[:-1]) + " and " + items[-1]


class CsrInMemory:
    """A cells x genes CSR matrix held whole (a Matrix Market file is parsed whole, a CSC one converted)."""

    def __init__(self, indptr, indices, data, shape):
        self.indptr, self.indices, self.data, self.shape = indptr, indices, data, shape

    def chunk(self, lo, hi):
        return csr_chunk(self.indptr, self.indices, self.data, lo, hi)

    def value_blocks(self):
        for start in range(0, self.data.size, CHECK_BLOCK):
            yield self.data[start:start + CHECK_BLOCK]


def check_lists(group, where):
    """Refuse a compressed matrix whose data, indices or indptr is not a list of values (a damaged header)."""
    import h5py

    for part in ("data", "indices", "indptr"):
        element = group[part]
        if not isinstance(element, h5py.Dataset) or element.ndim != 1:
            raise InputError(f"{where}/{part} is not a list of values")


def check_offsets(group, offsets, n_lines, line, where):
    """Refuse a compressed matrix whose offsets (indptr) do not cut its entries into n_lines lines (cells, or the
    genes of a CSC matrix): one offset more than the lines, from 0, never falling, up to the entries, which
    indices and data hold alike. `where` names the group in a refusal ("a.h5ad: X")."""
    n_indices, n_values = group["indices"].shape[0], group["data"].shape[0]
    if offsets.dtype.kind not in "iu":
        problem = f"indptr holds values of type {offsets.dtype}"
    elif n_indices != n_values:
        problem = f"indices holds {n_indices:,} entries, but data holds {n_values:,}"
    elif offsets.size != n_lines + 1:
        problem = f"indptr holds {offsets.size:,} offsets, where {plural(n_lines, line)} need {n_lines + 1:,}"
    elif offsets[0] != 0:
        problem = f"indptr starts at {offsets[0]:,}, not 0"
    elif (falls := np.flatnonzero(offsets[1:] < offsets[:-1])).size:
        i = int(falls[0])
        problem = f"indptr falls from {offsets[i]:,} to {offsets[i + 1]:,} at offset {i + 1:,}"
    elif offsets[-1] != n_values:
        problem = f"indptr ends at {offsets[-1]:,}, but data holds {n_values:,} entries"
    else:
        return
    raise InputError(f"{where}/{problem}")


def check_indices(indices, first_entry, n_bound, noun, where):
    """Refuse indices outside [0, n_bound): the ids of `noun` (gene, feature or cell), from entry first_entry of
    the group `where` names. NB: the module drops a gene id beyond its map without a word, so a damaged file
    would be analysed as if whole; min and max keep this cheap, and only a refusal looks further."""
    if indices.dtype.kind not in "iu":
        raise InputError(f"{where}/indices holds values of type {indices.dtype}")
    if indices.size and (indices.min() < 0 or indices.max() >= n_bound):
        i = int(np.flatnonzero((indices < 0) | (indices >= n_bound))[0])
        value = int(indices[i])
        beyond = "below 0" if value < 0 else f"beyond the {plural(n_bound, noun)}"
        raise InputError(f"{where}/indices holds {noun} index {value:,} at entry {first_entry + i:,}, {beyond}")


def first_repeat(offsets, indices):
    """(line, first entry, second entry) of the first index that a line holds twice, the entries counted from
    offsets[0]; None when no line does. `offsets` are those of the lines, as stored, and the indices lie within
    their bounds. Lines whose indices rise, as files are written, cost a comparison (8 ms for 15 M entries);
    others a sort (0.7 s)."""
    if indices.size < 2:
        return None
    rises = indices[1:] > indices[:-1]
    starts = offsets[1:-1] - offsets[0]
    rises[starts[(starts > 0) & (starts < indices.size)] - 1] = True  # a line may start below the last one's end
    if rises.all():
        return None
    lines = np.repeat(np.arange(offsets.size - 1, dtype=np.int64), np.diff(offsets))
    keys = lines * (int(indices.max()) + 1) + indices
    ordered = np.sort(keys)
    repeated = np.flatnonzero(ordered[1:] == ordered[:-1])
    if not repeated.size:
        return None
    first, second = (int(j) for j in np.flatnonzero(keys == ordered[repeated[0]])[:2])
    return int(lines[second]), first, second


def check_repeats(offsets, indices, first_line, noun, line, where):
    """Refuse an index that a line (a cell, or a gene of a CSC matrix) holds twice: the module would count the
    entry twice, and damage to a file makes such pairs. `offsets` are those of the lines from first_line on."""
    repeat = first_repeat(offsets, indices)
    if repeat is not None:
        at, _, j = repeat
        raise InputError(f"{where}/indices holds {noun} index {int(indices[j]):,} twice in {line} "
                         f"{first_line + at:,} (entry {int(offsets[0]) + j:,})")


class CsrOnDisk:
    """A CSR group of an HDF5 file: only the row pointers are held, the entries are read chunk by chunk.

    `columns`, when given, maps every stored column to its place among the columns kept (-1: left out), as
    for the antibody or guide rows of a Cell Ranger file, whose columns are its features (`noun`)."""

    def __init__(self, group, shape, where, columns=None, noun="gene"):
        self.group, self.columns, self.where, self.noun = group, columns, where, noun
        self.values_where = f"{where}/data"
        self.n_stored, self.checked = shape[1], set()
        offsets = group["indptr"][:]
        check_offsets(group, offsets, shape[0], "cell", where)
        self.indptr = offsets.astype(np.int64)
        self.shape = shape if columns is None else (shape[0], int(np.count_nonzero(columns >= 0)))

    def chunk(self, lo, hi):
        start, end = int(self.indptr[lo]), int(self.indptr[hi])
        genes, values = self.group["indices"][start:end], self.group["data"][start:end]
        if lo not in self.checked:  # NB: the first pass checks each chunk; later passes read the same bytes
            check_indices(genes, start, self.n_stored, self.noun, self.where)
            check_repeats(self.indptr[lo:hi + 1], genes, lo, self.noun, "cell", self.where)
            self.checked.add(lo)
        indptr = self.indptr[lo:hi + 1] - start
        if self.columns is not None:
            genes = self.columns[genes]
            kept = genes >= 0
            before = np.zeros(kept.size + 1, np.int64)
            np.cumsum(kept, out=before[1:])
            genes, values, indptr = genes[kept], values[kept], before[indptr]
        return Chunk(genes.astype(np.uint32), values.astype(np.float32), indptr, lo)

    def value_blocks(self):
        data = self.group["data"]
        for start in range(0, data.shape[0], CHECK_BLOCK):
            yield data[start:start + CHECK_BLOCK]


class CscOnDisk:
    """A CSC group: cells are its columns, so it is read whole and turned into rows on first use."""

    def __init__(self, group, shape, where):
        self.group, self.shape, self.where, self._rows = group, shape, where, None
        self.values_where = f"{where}/data"
        self.offsets = group["indptr"][:]
        check_offsets(group, self.offsets, shape[1], "gene", where)

    def chunk(self, lo, hi):
        if self._rows is None:
            import scipy.sparse

            g = self.group
            indices = g["indices"][:]
            check_indices(indices, 0, self.shape[0], "cell", self.where)
            check_repeats(self.offsets, indices, 0, "cell", "gene", self.where)
            x = scipy.sparse.csc_matrix((g["data"][:], indices, self.offsets), shape=self.shape).tocsr()
            x.sort_indices()
            self._rows = CsrInMemory(x.indptr.astype(np.int64), x.indices.astype(np.uint32),
                                     x.data.astype(np.float32), self.shape)
        return self._rows.chunk(lo, hi)

    value_blocks = CsrOnDisk.value_blocks


class DenseOnDisk:
    """A dense cells x genes dataset, read by blocks of rows."""

    def __init__(self, dataset, where):
        self.dataset, self.shape, self.values_where = dataset, dataset.shape, where

    def chunk(self, lo, hi):
        block = self.dataset[lo:hi]
        rows, cols = np.nonzero(block)
        indptr = np.zeros(hi - lo + 1, np.int64)
        np.cumsum(np.bincount(rows, minlength=hi - lo), out=indptr[1:])
        return Chunk(cols.astype(np.uint32), block[rows, cols].astype(np.float32), indptr, lo)

    def value_blocks(self):
        step = max(1, CHECK_BLOCK // max(self.shape[1], 1))
        for lo in range(0, self.shape[0], step):
            yield self.dataset[lo:lo + step]


def unique_names(names):
    """The names told apart as AnnData's var_names_make_unique does: a name's first bearer keeps it, the later
    ones get '-1', '-2', ... in order, passing over any name the list already holds (Rp1, Rp1 and Rp1-1 become
    Rp1, Rp1-2 and Rp1-1). Returns the names and (old, new) of each renamed one."""
    taken, seen, suffix = set(names), set(), {}
    unique, renamed = [], []
    for name in names:
        if name in seen:
            new = name
            while new in taken:
                suffix[name] = suffix.get(name, 0) + 1
                new = f"{name}-{suffix[name]}"
            taken.add(new)
            renamed.append((name, new))
            name = new
        seen.add(name)
        unique.append(name)
    return unique, renamed


class MatrixSource:
    """A user's count matrix, chunk by chunk, with its gene names (made unique) and the per-cell labels asked
    for."""

    def __init__(self, matrix, gene_names, obs, description, chunk_size, counts_from, where, file=None,
                 cell_names=None):
        gene_names, self.renamed_genes = unique_names(gene_names)
        self.matrix, self.gene_names, self.obs, self.truth = matrix, gene_names, obs, None
        self.cell_names = cell_names
        self.n_cells, self.n_genes = (int(v) for v in matrix.shape)
        if not (self.n_cells and self.n_genes):
            raise InputError(f"{where} holds {self.n_cells:,} cells x {self.n_genes:,} genes: nothing to analyse")
        self.description, self.chunk_size, self.counts_from = description, chunk_size, counts_from
        self.where, self.file = where, file

    def chunks(self):
        for lo, hi in chunk_bounds(self.n_cells, self.chunk_size):
            try:
                chunk = self.matrix.chunk(lo, hi)
            except Exception as err:  # a damaged or truncated file may show only when its blocks are read
                if not hdf5_damage(err):
                    raise
                raise InputError(f"cannot read cells {lo:,} to {hi:,} of {self.where}: {_reported(err)}") from None
            yield chunk

    def close(self):
        if self.file is not None:
            self.file.close()


# -- 10x Matrix Market folders --

MATRIX_MARKET = (("matrix.mtx", "matrix.mtx"), ("features.tsv (or genes.tsv)", "features.tsv", "genes.tsv"),
                 ("barcodes.tsv", "barcodes.tsv"))


def _first(folder, names):
    for name in names:
        for candidate in (folder / name, folder / f"{name}.gz"):
            if candidate.is_file():
                return candidate
    return None


def _open_text(path):
    return gzip.open(path, "rt") if path.suffix == ".gz" else open(path)


def _read_lines(path):
    try:
        with _open_text(path) as f:
            return [line.rstrip("\r\n") for line in f]
    except (OSError, EOFError, UnicodeDecodeError, zlib.error) as err:
        raise InputError(f"cannot read {path}: {err}") from None


def batches_from_barcodes(barcodes):
    """Library labels from barcode suffixes ("AAAC...-2" is library 2), as aggregated 10x runs write them."""
    suffixes = [b.rsplit("-", 1)[1] if "-" in b else "1" for b in barcodes]
    names = sorted(set(suffixes), key=lambda s: (len(s), s))
    if len(names) < 2:
        return {}
    index = {name: i for i, name in enumerate(names)}
    codes = np.array([index[s] for s in suffixes])
    return {"batch": (codes, [f"library {n}" for n in names]), "sample": (codes, [f"library {n}" for n in names])}


INTEGER_BYTES = b"0123456789+- \t\r\n"  # all that the entry lines of a file of integer values hold
OTHER_LINE = re.compile(rb"[^\n]*[^0-9+\- \t\r\n][^\n]*")  # a line holding any other byte
DECIMAL = re.compile(rb"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")
LEADING_DIGITS = re.compile(rb"[+-]?\d+")


class IntegerCheck:
    """A Matrix Market file as SciPy reads it, its lines checked as they pass where the header declares integer
    values: SciPy reads the digits a value starts with and drops the rest without a word (5.5 as 5, 1e3 as 1), so
    a damaged file would be analysed as if whole. `wrong` is then (line number, its words) of the first value read
    otherwise than it is written ("5.0" reads as written).

    NB: SciPy asks for 1 KiB at a time; the file is read and checked a block of whole lines at a time, and only
    lines holding a byte that integers lack are looked at, found by translate(). On 5 M entries (62 MB) the
    reader took 0.27 s against 0.22 s unchecked, 0.53 s against 0.47 s gzip'd (decompressed once)."""

    BLOCK = 1 << 20

    def __init__(self, file):
        self.file, self.wrong = file, None
        self._lines, self._header, self._integer = 0, True, False
        self._block, self._at, self._rest = b"", 0, b""

    def __getattr__(self, name):
        return getattr(self.file, name)

    def read(self, size=-1):
        if size < 0:  # all that is left
            pieces = [self._block[self._at:]]
            while pieces[-1]:
                pieces.append(self._next_block())
            self._block, self._at = b"", 0
            return b"".join(pieces)
        if self._at == len(self._block):
            self._block, self._at = self._next_block(), 0
        piece = self._block[self._at:self._at + size]
        self._at += len(piece)
        return piece

    def _next_block(self):
        """The next lines read whole (at the end, what is left), checked; empty at the end."""
        while True:
            read = self.file.read(self.BLOCK)
            text = self._rest + read
            end = text.rfind(b"\n") + 1 if read else len(text)
            block, self._rest = text[:end], text[end:]
            if block or not read:  # else a line longer than a block
                break
        if block and self.wrong is None and (self._header or self._integer):
            self._check(block)
        return block

    def _check(self, lines):
        start = 0
        while self._header and start < len(lines):  # the banner, comments, then the line of sizes
            end = lines.find(b"\n", start) + 1 or len(lines)
            line = lines[start:end].strip()
            if self._lines == 0:
                self._integer = b"integer" in line.lower().split()
            self._header = not line or line.startswith(b"%")
            self._lines += 1
            start = end
        body = lines[start:]
        if self._integer and body.translate(None, INTEGER_BYTES):
            for found in OTHER_LINE.finditer(body):
                words = found.group().split()
                if words and not words[0].startswith(b"%") and not _reads_as_written(words[-1]):
                    self.wrong = (self._lines + body.count(b"\n", 0, found.start()) + 1, words)
                    break
        self._lines += body.count(b"\n")


def _reads_as_written(value):
    written, read = DECIMAL.fullmatch(value), LEADING_DIGITS.match(value)
    return written is not None and read is not None and float(value) == int(read.group())


@contextlib.contextmanager
def _one_thread_under_a_memory_limit():
    """SciPy's Matrix Market reader on one thread where an address-space or data limit may make an allocation
    fail: on several, a failed one left it waiting for ever. NB: one thread read 5 M entries (62 MB) in 0.39 s
    against 0.26 s; without a limit an allocation does not fail, the system's out-of-memory killer acts instead."""
    import scipy.io

    reader = sys.modules.get("scipy.io._fast_matrix_market")
    limited = any(resource.getrlimit(limit)[0] != resource.RLIM_INFINITY
                  for limit in (resource.RLIMIT_AS, resource.RLIMIT_DATA))
    if not (limited and isinstance(getattr(reader, "PARALLELISM", None), int)):
        yield
        return
    threads, reader.PARALLELISM = reader.PARALLELISM, 1
    try:
        yield
    finally:
        reader.PARALLELISM = threads


def _mmread(f, path):
    """(gene ids, cell ids, values) of a genes x cells Matrix Market file's entries, in the file's order, and its
    shape."""
    import inspect

    import scipy.io

    # NB: SciPy is changing what mmread gives by default (a sparse matrix, then a sparse array) and warns where a
    # caller leaves it to the default; both hold the same entries, so ours asks for an array where it can ask
    asked = {"spmatrix": False} if "spmatrix" in inspect.signature(scipy.io.mmread).parameters else {}
    checked = IntegerCheck(f)
    try:
        with _one_thread_under_a_memory_limit():
            matrix = scipy.io.mmread(checked, **asked)
    except BaseException as err:
        # NB: SciPy's reader, left in the failed call's frames, seeks the file back to what it has parsed as it
        # goes: it has to go while the file is open, else it aborts the process ("seek of closed file")
        traceback.clear_frames(err.__traceback__)
        raise
    if checked.wrong is not None:
        line, words = checked.wrong
        *place, value = (f"{int(w):,}" if w.isdigit() else w.decode(errors="replace") for w in words)
        at = " for gene {}, cell {}".format(*place) if len(place) == 2 else ""  # an array file lists values alone
        raise InputError(f"{path} declares integer values, but lists {value}{at} (line {line:,})")
    if isinstance(matrix, np.ndarray):  # a file of the dense (array) format
        genes, cells = np.nonzero(matrix)
        return genes, cells, matrix[genes, cells], matrix.shape
    return np.asarray(matrix.row), np.asarray(matrix.col), np.asarray(matrix.data), matrix.shape


def open_matrix_market(folder, chunk_size):
    import scipy.sparse

    folder = Path(folder)
    paths = [_first(folder, names) for _, *names in MATRIX_MARKET]
    missing = [label for (label, *_), path in zip(MATRIX_MARKET, paths) if path is None]
    if missing:
        raise InputError(f"{folder} lacks {and_list(missing)} (plain or .gz)")
    matrix_path, features_path, barcodes_path = paths
    features = [line.split("\t") for line in _read_lines(features_path)]
    barcodes = [line.strip() for line in _read_lines(barcodes_path)]
    try:
        with (gzip.open(matrix_path) if matrix_path.suffix == ".gz" else open(matrix_path, "rb")) as f:
            genes, cells, values, shape = _mmread(f, matrix_path)
    except (OSError, EOFError, ValueError, IndexError, OverflowError, zlib.error) as err:
        raise InputError(f"cannot read {matrix_path} as a Matrix Market file: {err}") from None
    if len(shape) != 2 or shape != (len(features), len(barcodes)):
        raise InputError(f"{matrix_path} is {' x '.join(map(str, shape))}, but there are "
                         f"{len(features)} features and {len(barcodes)} barcodes")
    # NB: the module would count an entry listed twice twice, and SciPy sums such pairs without a word
    order = np.argsort(cells, kind="stable")
    indptr = np.zeros(len(barcodes) + 1, np.int64)
    np.cumsum(np.bincount(cells, minlength=len(barcodes)), out=indptr[1:])
    indices, values = genes[order], values[order]
    repeat = first_repeat(indptr, indices)
    if repeat is not None:
        cell, _, j = repeat
        raise InputError(f"{matrix_path} lists gene {int(indices[j]) + 1:,} of cell {cell + 1:,} twice")

    def entry(j):  # as the file counts genes and cells, from 1
        return f"for gene {int(indices[j]) + 1:,}, cell {int(np.searchsorted(indptr, j, 'right')):,}"

    problem = count_problem([values], str(matrix_path), entry)
    if problem is not None:
        raise InputError(f"no raw counts in {matrix_path}: {matrix_path.name} {problem}")
    x = scipy.sparse.csr_matrix((values, indices, indptr), shape=(len(barcodes), len(features)))
    # NB: a multi-modal run lists antibody or guide counts beside the genes; only the genes are analysed
    kinds = [f[2] if len(f) > 2 else "Gene Expression" for f in features]
    note = ""
    if "Gene Expression" in kinds and len(set(kinds)) > 1:
        keep = np.flatnonzero(np.array(kinds) == "Gene Expression")
        note = f" ({keep.size:,} Gene Expression features of {len(features):,})"
        x, features = x[:, keep].tocsr(), [features[i] for i in keep]
    x.sort_indices()
    gene_names = [f[1] if len(f) > 1 else f[0] for f in features]
    matrix = CsrInMemory(x.indptr.astype(np.int64), x.indices.astype(np.uint32), x.data.astype(np.float32),
                         x.shape)
    return MatrixSource(matrix, gene_names, batches_from_barcodes(barcodes),
                        f"{folder}: {x.shape[0]:,} cells x {x.shape[1]:,} genes{note}", chunk_size,
                        matrix_path.name, matrix_path, cell_names=barcodes)


# -- .h5ad files, every layout written so far --
#
# Current files tag each element with an `encoding-type`: dataframes are groups naming their index column in
# the `_index` attribute, sparse matrices are groups (csr_matrix / csc_matrix) with a `shape` attribute, raw
# data is a group raw/ with X and var. Older files store obs and var as one compound dataset each (index
# field `_index`, or `index` in the oldest), sparse groups tagged `h5sparse_format` / `h5sparse_shape` or not
# at all, raw data as top-level raw.X and raw.var, and a categorical's labels as uns/<column>_categories
# (or, in between, as a dataset referenced from the codes' `categories` attribute).

def _text(v):
    if isinstance(v, bytes):
        return v.decode("utf-8", "replace")
    if isinstance(v, np.ndarray) and v.ndim == 1 and v.size == 1:
        return _text(v[0])
    return str(v)


def _frame_index(frame):
    """The row labels of an obs or var dataframe, in either layout; None when it has none."""
    import h5py

    if isinstance(frame, h5py.Dataset):
        fields = frame.dtype.names or ()
        field = next((f for f in ("_index", "index") if f in fields), None)
        return None if field is None else [_text(v) for v in frame[field]]
    key = _text(frame.attrs.get("_index", "_index"))
    return [_text(v) for v in frame[key][:]] if isinstance(frame.get(key), h5py.Dataset) else None


def _coded(codes, categories):
    """Codes and names of a categorical column; a missing value (code -1, or any code beyond the names) is
    code -1: the analysis counts such cells and says what it did with them."""
    codes, names = np.asarray(codes, np.int64), [_text(c) for c in categories]
    return np.where((codes < 0) | (codes >= len(names)), -1, codes), names


def _labelled(values, missing=None):
    """Codes and names of a column of labels, the names in sorted order; where `missing` is set, or a float
    column holds NaN (how pandas writes a missing value there), code -1."""
    labels = [_text(v) for v in values]
    missing = np.zeros(len(labels), bool) if missing is None else np.asarray(missing, bool)
    if np.asarray(values).dtype.kind == "f":
        missing = missing | np.isnan(values)
    names = sorted({v for v, m in zip(labels, missing) if not m})
    index = {n: i for i, n in enumerate(names)}
    return np.array([-1 if m else index[v] for v, m in zip(labels, missing)], np.int64), names


def _obs_column(file, obs, key, path):
    import h5py

    if isinstance(obs, h5py.Dataset):
        columns = [f for f in (obs.dtype.names or ()) if f not in ("_index", "index")]
    else:
        index = _text(obs.attrs.get("_index", "_index"))
        columns = [k for k in obs.keys() if k not in (index, "__categories")]
    if key not in columns:
        raise InputError(f"{path}: obs has no column {key!r}; it has {', '.join(sorted(columns)) or 'none'}")
    if isinstance(obs, h5py.Dataset):
        values = obs[key]
        labels = file.get(f"uns/{key}_categories")
        if isinstance(labels, h5py.Dataset) and values.dtype.kind in "iu":
            return _coded(values, labels[:])
        return _labelled(values)
    column = obs[key]
    if isinstance(column, h5py.Group):
        if "codes" in column and "categories" in column:
            return _coded(column["codes"][:], column["categories"][:])
        if "values" in column and "mask" in column:  # a nullable column
            return _labelled(column["values"][:], column["mask"][:])
        raise InputError(f"{path}: obs column {key!r} is a {_text(column.attrs.get('encoding-type', 'group'))}, "
                         "not a column of labels")
    reference = column.attrs.get("categories")
    if isinstance(reference, h5py.Reference):
        return _coded(column[:], file[reference][:])
    if "__categories" in obs and key in obs["__categories"]:
        return _coded(column[:], obs["__categories"][key][:])
    return _labelled(column[:])


def _sparse_kind(group, n_cells, n_genes, where):
    """(csr_matrix or csc_matrix, shape) of a sparse group, telling rows from columns by the pointer length
    when a file recorded neither."""
    attrs = group.attrs
    kind = _text(attrs.get("encoding-type", ""))
    if not kind:
        kind = {"csr": "csr_matrix", "csc": "csc_matrix"}.get(_text(attrs.get("h5sparse_format", "")), "")
    shape = attrs.get("shape", attrs.get("h5sparse_shape"))
    n_pointers = group["indptr"].shape[0] - 1
    if not kind:
        kind = "csr_matrix" if n_pointers == n_cells else "csc_matrix"
    if shape is None:
        shape = (n_pointers, n_genes) if kind == "csr_matrix" else (n_cells, n_pointers)
    shape = np.asarray(shape).ravel()
    if shape.size != 2 or shape.dtype.kind not in "iuf" or not ((shape >= 0) & (shape == np.floor(shape))).all():
        raise InputError(f"{where} declares the shape {' x '.join(map(str, shape))}, not two sizes")
    return kind, tuple(int(v) for v in shape)


def _h5_matrix(element, label, n_cells, n_genes, path):
    import h5py

    if isinstance(element, h5py.Dataset):
        if element.ndim != 2:
            raise InputError(f"{path}: {label} is not a two-dimensional matrix (shape {element.shape})")
        return DenseOnDisk(element, f"{path}: {element.name.lstrip('/')}")
    if not {"data", "indices", "indptr"} <= set(element.keys()):
        kind = _text(element.attrs.get("encoding-type", "group"))
        raise InputError(f"{path}: {label} is a {kind} without data, indices and indptr")
    where = f"{path}: {element.name.lstrip('/')}"
    check_lists(element, where)
    kind, shape = _sparse_kind(element, n_cells, n_genes, where)
    if kind == "csr_matrix":
        return CsrOnDisk(element, shape, where)
    if kind == "csc_matrix":
        return CscOnDisk(element, shape, where)
    raise InputError(f"{path}: {label} is stored as {kind}, which this example cannot read")


def _count_candidates(file):
    """(name, matrix element, its var dataframe, the var's name) of X, layers['counts'] and raw.X, as present."""
    import h5py

    found = []
    if "X" in file:
        found.append(("X", file["X"], file.get("var"), "var"))
    layers = file.get("layers")
    if isinstance(layers, h5py.Group) and "counts" in layers:
        found.append(("layers['counts']", layers["counts"], file.get("var"), "var"))
    raw = file.get("raw")
    if isinstance(raw, h5py.Group) and "X" in raw:
        found.append(("raw.X", raw["X"], raw.get("var"), "raw/var"))
    elif "raw.X" in file:
        found.append(("raw.X", file["raw.X"], file.get("raw.var"), "raw.var"))
    return found


def open_hdf5(path, chunk_size, obs_keys, genome=None):
    """An .h5ad file or a Cell Ranger .h5 matrix, told apart by what the file holds."""
    try:
        import h5py
    except ImportError:
        raise InputError("reading HDF5 files needs h5py: pip install h5py") from None
    kind = "an .h5ad" if path.suffix == ".h5ad" else "a Cell Ranger .h5"
    try:
        file = h5py.File(path, "r")
    except Exception as err:
        if not hdf5_damage(err):
            raise
        raise InputError(f"cannot read {path} as {kind} (HDF5) file: {_reported(err)}") from None
    try:
        if _tenx_layout(file) is not None:
            _refuse_obs_keys(obs_keys, "a Cell Ranger .h5 file")
            return _tenx_source(file, path, chunk_size, genome)
        if genome is not None:
            raise InputError(f"--genome applies to Cell Ranger .h5 files; {path} is not one")
        if path.suffix != ".h5ad" and "obs" not in file:
            raise InputError(f"{path} is neither a Cell Ranger matrix (a matrix/ group, or a group per genome with "
                             "genes and gene_names) nor an .h5ad file")
        return _h5ad_source(file, path, chunk_size, obs_keys)
    except BaseException as err:
        file.close()
        if isinstance(err, Exception) and hdf5_damage(err):
            raise InputError(f"cannot read {path}: {_reported(err)}") from None
        raise


def _h5ad_source(file, path, chunk_size, obs_keys):
    if "obs" not in file:
        raise InputError(f"{path} has no obs: not an .h5ad file?")
    obs = file["obs"]
    cells = _frame_index(obs)
    n_cells = None if cells is None else len(cells)
    candidates = _count_candidates(file)
    if not candidates:
        raise InputError(f"no raw counts in {path}: it holds no X, layers['counts'] or raw.X")
    found = []
    for label, element, var, var_label in candidates:
        genes = None if var is None else _frame_index(var)
        if genes is None:
            raise InputError(f"{path}: {label} has no gene names ({var_label} is missing or has no index)")
        matrix = _h5_matrix(element, label, n_cells, len(genes), path)
        if matrix.shape[1] != len(genes):
            raise InputError(f"{path}: {label} has {matrix.shape[1]:,} columns, but {var_label} lists "
                             f"{len(genes):,} genes")
        if n_cells is not None and matrix.shape[0] != n_cells:
            raise InputError(f"{path}: {label} has {matrix.shape[0]:,} rows, but obs lists {n_cells:,} cells")
        problem = count_problem(matrix.value_blocks(), matrix.values_where)
        if problem is None:
            break
        found.append(f"{label} {problem}")
    else:
        raise InputError(f"no raw counts in {path}: {and_list(found)}")
    counts_from = label + (f", as {and_list(found)}" if found else "")
    columns = {role: _obs_column(file, obs, key, path) for role, key in obs_keys.items() if key}
    if "sample" not in columns and "batch" in columns:
        columns["sample"] = columns["batch"]
    description = f"{path}: {matrix.shape[0]:,} cells x {matrix.shape[1]:,} genes"
    return MatrixSource(matrix, genes, columns, description, chunk_size, counts_from, path, file, cells)


# -- Cell Ranger's HDF5 matrices --
#
# Both layouts hold a genes x cells matrix compressed by cell (data, indices, indptr, shape), so a block of
# cells is a contiguous range of entries, read like the rows of a CSR matrix. Cell Ranger 3 and later write
# one group matrix/ whose features/ list every feature's id, name, feature_type and genome: antibody, guide
# or other non-gene rows are left out. Earlier versions write one group per genome with the gene ids in
# `genes` and their names in `gene_names`.

TENX_PARTS = ("barcodes", "data", "indices", "indptr", "shape")


def _tenx_layout(file):
    """("matrix", the group) for the layout from Cell Ranger 3 on, ("genomes", {name: group}) for the earlier
    one, None for a file of neither."""
    import h5py

    matrix = file.get("matrix")
    if isinstance(matrix, h5py.Group) and isinstance(matrix.get("features"), h5py.Group):
        return "matrix", matrix
    genomes = {name: group for name, group in file.items()
               if isinstance(group, h5py.Group) and {"genes", "gene_names"} <= set(group.keys())}
    return ("genomes", genomes) if genomes else None


def _strings(group, name, path):
    import h5py

    element = group.get(name)
    if not isinstance(element, h5py.Dataset) or element.ndim != 1:
        raise InputError(f"{path}: {group.name}/{name} is missing or not a list")
    return [_text(v) for v in element[:]]


def _tenx_source(file, path, chunk_size, genome):
    layout, found = _tenx_layout(file)
    if layout == "matrix":
        group, features = found, found["features"]
        names = _strings(features, "name", path)
        kinds = (_strings(features, "feature_type", path) if "feature_type" in features
                 else ["Gene Expression"] * len(names))
        keep = np.array([k == "Gene Expression" for k in kinds], bool)
        if genome is not None:
            genomes = _strings(features, "genome", path) if "genome" in features else []
            if genome not in genomes:
                raise InputError(f"{path} has no genome {genome!r}; its features are of "
                                 f"{and_list(sorted(set(genomes))) if genomes else 'no named genome'}")
            keep &= np.array([g == genome for g in genomes], bool)
        counts_from = "matrix/ (Cell Ranger's HDF5 layout from version 3 on)"
    else:
        if genome is None and len(found) > 1:
            raise InputError(f"{path} holds the genomes {and_list(sorted(found))}: choose one with --genome")
        if genome is not None and genome not in found:
            raise InputError(f"{path} has no genome {genome!r}; it has {and_list(sorted(found))}")
        name = genome if genome is not None else next(iter(found))
        group = found[name]
        names = _strings(group, "gene_names", path)
        keep = np.ones(len(names), bool)
        counts_from = f"{name}/ (Cell Ranger's HDF5 layout before version 3, one group per genome)"
    label = group.name.lstrip("/")
    missing = [part for part in TENX_PARTS if part not in group]
    if missing:
        raise InputError(f"{path}: {label}/ lacks {and_list(missing)}")
    check_lists(group, f"{path}: {label}")
    shape = group["shape"][:]
    if shape.shape != (2,) or int(shape[0]) != len(names):
        raise InputError(f"{path}: {label}/shape is {' x '.join(map(str, shape))}, but {len(names):,} features "
                         "are listed")
    n_cells = int(shape[1])
    barcodes = _strings(group, "barcodes", path)
    if len(barcodes) != n_cells:
        raise InputError(f"{path}: {label}/shape names {n_cells:,} cells, but {len(barcodes):,} barcodes are listed")
    if not keep.any():
        raise InputError(f"{path} lists no Gene Expression features")
    columns = None if keep.all() else np.where(keep, np.cumsum(keep) - 1, -1)
    matrix = CsrOnDisk(group, (n_cells, len(names)), f"{path}: {label}", columns, "feature")
    problem = count_problem(matrix.value_blocks(), matrix.values_where)
    if problem is not None:
        raise InputError(f"no raw counts in {path}: {label}/data {problem}")
    note = "" if columns is None else f" ({matrix.shape[1]:,} Gene Expression features of {len(names):,})"
    return MatrixSource(matrix, [names[i] for i in np.flatnonzero(keep)], batches_from_barcodes(barcodes),
                        f"{path}: {n_cells:,} cells x {matrix.shape[1]:,} genes{note}", chunk_size, counts_from,
                        path, file, barcodes)


def _refuse_obs_keys(obs_keys, what):
    named = [f"--{role}-key" for role, key in obs_keys.items() if key]
    if named:  # NB: refused rather than ignored, so no one takes an uncorrected run for a corrected one
        raise InputError(f"obs columns ({and_list(named)}) exist only in .h5ad files; {what} has none (its batches "
                         "come from the barcode suffixes)")


def open_input(path, chunk_size, obs_keys, genome=None):
    path = Path(path)
    if path.is_file() and path.name in ("matrix.mtx", "matrix.mtx.gz"):
        path = path.parent
    if path.is_dir():
        _refuse_obs_keys(obs_keys, "a Matrix Market folder")
        if genome is not None:
            raise InputError("--genome applies to Cell Ranger .h5 files; a Matrix Market folder holds one matrix")
        return open_matrix_market(path, chunk_size)
    if not path.exists():
        raise InputError(f"{path}: no such file or folder")
    if path.suffix in (".h5ad", ".h5", ".hdf5"):
        return open_hdf5(path, chunk_size, obs_keys, genome)
    raise InputError(f"{path}: give a 10x-style Matrix Market folder, a Cell Ranger .h5 file or an .h5ad file")
