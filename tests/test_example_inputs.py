"""The example analysis on a user's own files: every .h5ad layout anndata has written and 10x Matrix Market
folders are read, the raw counts are found or the input is refused in one line (exit status 2, no traceback),
and differential expression follows DESeq2's results() rules. The files are small and written here with h5py
and plain text, from each layout's documented structure."""
import gzip
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import varrow

h5py = pytest.importorskip("h5py")
scipy_sparse = pytest.importorskip("scipy.sparse")
EXAMPLES = Path(__file__).resolve().parents[1] / "examples"
sys.path.insert(0, str(EXAMPLES))
import analysis  # noqa: E402
import data  # noqa: E402

STRING = h5py.string_dtype()


@pytest.fixture(scope="module")
def cells():
    """Synthetic counts of 600 cells x 200 genes with samples, batches and two conditions, held dense."""
    source = data.Synthetic(600, 200, n_types=3, n_samples=4, n_batches=1, chunk_size=600, jobs=1)
    x = np.zeros((600, 200), np.float32)
    for ch in source.chunks():
        rows = ch.first_cell + np.repeat(np.arange(len(ch.indptr) - 1), np.diff(ch.indptr))
        x[rows, np.asarray(ch.genes)] = ch.values
    source.close()
    obs = {key: source.obs[key] for key in ("sample", "condition")}
    return dict(x=x, genes=list(source.gene_names), barcodes=[f"CELL{i}-1" for i in range(600)], obs=obs)


def log_normalised(x):
    return np.log1p(x / np.maximum(x.sum(axis=1, keepdims=True), 1) * 1e4).astype(np.float32)


def scaled(x):
    y = log_normalised(x)
    return ((y - y.mean(axis=0)) / np.maximum(y.std(axis=0), 1e-6)).astype(np.float32)


# ---- writers of each layout -------------------------------------------------------------------------------

def encode(element, kind, version="0.2.0", **attrs):
    element.attrs["encoding-type"] = kind
    element.attrs["encoding-version"] = version
    for k, v in attrs.items():
        element.attrs[k] = v
    return element


def write_matrix(parent, name, x, fmt, tags="current"):
    """x as a dense dataset (fmt "dense") or a CSR/CSC group; tags: "current" (encoding-type, shape),
    "h5sparse" (h5sparse_format, h5sparse_shape) or "none" (no attributes at all)."""
    if fmt == "dense":
        ds = parent.create_dataset(name, data=x)
        return encode(ds, "array") if tags == "current" else ds
    m = scipy_sparse.csr_matrix(x) if fmt == "csr" else scipy_sparse.csc_matrix(x)
    group = parent.create_group(name)
    for part in ("data", "indices", "indptr"):
        group.create_dataset(part, data=getattr(m, part))
    if tags == "current":
        encode(group, f"{fmt}_matrix", "0.1.0", shape=np.array(x.shape))
    elif tags == "h5sparse":
        group.attrs["h5sparse_format"] = fmt
        group.attrs["h5sparse_shape"] = np.array(x.shape)
    return group


def write_frame(parent, name, index, columns, categories="groups"):
    """A dataframe group; categorical columns as codes/categories groups (current files) or as codes
    datasets whose `categories` attribute refers to __categories/<column> (the layout in between)."""
    frame = encode(parent.create_group(name), "dataframe", _index="_index")
    frame.attrs.create("column-order", np.array(list(columns), dtype=object), dtype=STRING)
    encode(frame.create_dataset("_index", data=np.array(index, dtype=object), dtype=STRING), "string-array")
    for key, (codes, names) in columns.items():
        if categories == "groups":
            group = encode(frame.create_group(key), "categorical", ordered=False)
            group.create_dataset("codes", data=np.asarray(codes, np.int8))
            group.create_dataset("categories", data=np.array(names, dtype=object), dtype=STRING)
        else:
            labels = frame.require_group("__categories").create_dataset(key, data=np.array(names, dtype=object),
                                                                        dtype=STRING)
            frame.create_dataset(key, data=np.asarray(codes, np.int8)).attrs["categories"] = labels.ref


def write_compound(file, name, index, columns, index_field):
    """The older dataframe: one compound dataset, categorical codes in their fields, the labels in uns."""
    fields = [(index_field, "S24")] + [(key, "i1") for key in columns]
    table = np.zeros(len(index), dtype=fields)
    table[index_field] = [s.encode() for s in index]
    for key, (codes, names) in columns.items():
        table[key] = codes
        file.require_group("uns").create_dataset(f"{key}_categories", data=np.array(names, dtype="S"))
    file.create_dataset(name, data=table)


def current_h5ad(path, cells, x="counts", fmt="csr", layer=None, raw=None, frames="groups"):
    """An .h5ad as anndata writes it now. x, layer, raw: "counts", "log" or "scaled" (None: absent)."""
    values = {"counts": cells["x"], "log": log_normalised(cells["x"]), "scaled": scaled(cells["x"])}
    with h5py.File(path, "w") as f:
        encode(f, "anndata", "0.1.0")
        write_matrix(f, "X", values[x], fmt)
        write_frame(f, "obs", cells["barcodes"], cells["obs"], frames)
        write_frame(f, "var", cells["genes"], {})
        if layer:
            write_matrix(encode(f.create_group("layers"), "dict", "0.1.0"), "counts", values[layer], "csr")
        if raw:
            group = encode(f.create_group("raw"), "raw", "0.1.0")
            write_matrix(group, "X", values[raw], "csr")
            write_frame(group, "var", cells["genes"], {})


def older_h5ad(path, cells, x="counts", fmt="dense", tags="h5sparse", raw=None, index_field="_index"):
    """An .h5ad of the older layout: compound obs and var, raw.X and raw.var at the top level."""
    values = {"counts": cells["x"], "log": log_normalised(cells["x"]), "scaled": scaled(cells["x"])}
    with h5py.File(path, "w") as f:
        write_matrix(f, "X", values[x], fmt, tags)
        write_compound(f, "obs", cells["barcodes"], cells["obs"], index_field)
        write_compound(f, "var", cells["genes"], {}, index_field)
        if raw:
            write_matrix(f, "raw.X", values[raw], "csr", tags)
            write_compound(f, "raw.var", cells["genes"], {}, index_field)


def matrix_market(folder, cells, values="counts", features="features.tsv", gz=False):
    """A 10x folder: genes x cells coordinate file, features (id, name, type) and barcodes."""
    folder.mkdir()
    x = cells["x"] if values == "counts" else log_normalised(cells["x"])
    m = scipy_sparse.coo_matrix(x.T)
    field = "integer" if values == "counts" else "real"
    lines = [f"%%MatrixMarket matrix coordinate {field} general", f"{m.shape[0]} {m.shape[1]} {m.nnz}"]
    lines += [f"{i + 1} {j + 1} {v:g}" for i, j, v in zip(m.row, m.col, m.data)]
    texts = {"matrix.mtx": lines,
             features: [f"ENSG{i:05d}\t{g}\tGene Expression" for i, g in enumerate(cells["genes"])],
             "barcodes.tsv": cells["barcodes"]}
    for name, text in texts.items():
        body = ("\n".join(text) + "\n").encode()
        if gz:
            (folder / f"{name}.gz").write_bytes(gzip.compress(body))
        else:
            (folder / name).write_bytes(body)


# ---- the table: each layout is read or refused ------------------------------------------------------------

NO_COUNTS = "no raw counts in {path}: "
CASES = {
    # name: (writer, file name, the matrix used or the refusal after "analysis.py: ")
    "current CSR X": (lambda p, c: current_h5ad(p, c), "a.h5ad", "X"),
    "current dense X": (lambda p, c: current_h5ad(p, c, fmt="dense"), "a.h5ad", "X"),
    "current CSC X": (lambda p, c: current_h5ad(p, c, fmt="csc"), "a.h5ad", "X"),
    "current, categories referenced from the codes": (lambda p, c: current_h5ad(p, c, frames="references"),
                                                      "a.h5ad", "X"),
    "log-normalised X, counts in layers": (lambda p, c: current_h5ad(p, c, x="log", layer="counts", raw="log"),
                                           "a.h5ad", "layers['counts']"),
    "log-normalised X, counts in raw/X": (lambda p, c: current_h5ad(p, c, x="log", raw="counts"), "a.h5ad",
                                          "raw.X"),
    "older: compound frames, dense X": (lambda p, c: older_h5ad(p, c), "a.h5ad", "X"),
    "older: CSR X tagged h5sparse": (lambda p, c: older_h5ad(p, c, fmt="csr"), "a.h5ad", "X"),
    "oldest: index field, untagged CSC X": (lambda p, c: older_h5ad(p, c, fmt="csc", tags="none",
                                                                    index_field="index"), "a.h5ad", "X"),
    "older: log-normalised X, counts in raw.X": (lambda p, c: older_h5ad(p, c, x="log", raw="counts"), "a.h5ad",
                                                 "raw.X"),
    "Matrix Market, features.tsv": (lambda p, c: matrix_market(p, c), "mm", "matrix.mtx"),
    "Matrix Market gzipped, genes.tsv": (lambda p, c: matrix_market(p, c, features="genes.tsv", gz=True), "mm",
                                         "matrix.mtx.gz"),
    # refused
    "no counts anywhere": (lambda p, c: current_h5ad(p, c, x="log", raw="scaled"), "a.h5ad", NO_COUNTS +
                           "X holds non-integer values (log-normalised?) and raw.X holds negative values"),
    "older, no counts anywhere": (lambda p, c: older_h5ad(p, c, x="scaled", raw="log"), "a.h5ad", NO_COUNTS +
                                  "X holds negative values and raw.X holds non-integer values (log-normalised?)"),
    "scaled X only": (lambda p, c: current_h5ad(p, c, x="scaled", fmt="dense"), "a.h5ad",
                      NO_COUNTS + "X holds negative values"),
    "Matrix Market of log-normalised values": (lambda p, c: matrix_market(p, c, values="log"), "mm",
                                               "no raw counts in {path}/matrix.mtx: matrix.mtx holds non-integer "
                                               "values (log-normalised?)"),
    "folder without matrix files": (lambda p, c: p.mkdir(), "empty", "{path} lacks matrix.mtx, features.tsv (or "
                                    "genes.tsv) and barcodes.tsv (plain or .gz)"),
    "folder without barcodes": (lambda p, c: (matrix_market(p, c), (p / "barcodes.tsv").unlink()), "mm",
                                "{path} lacks barcodes.tsv (plain or .gz)"),
    "missing file": (lambda p, c: None, "missing.h5ad", "{path}: no such file or folder"),
}


def dense_of(source):
    x = np.zeros((source.n_cells, source.n_genes), np.float32)
    for ch in source.chunks():
        rows = ch.first_cell + np.repeat(np.arange(len(ch.indptr) - 1), np.diff(ch.indptr))
        x[rows, np.asarray(ch.genes)] = ch.values
    return x


def run_example(*args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(Path(varrow.__file__).resolve().parent),
                                                        os.environ.get("PYTHONPATH", "")]))
    return subprocess.run([sys.executable, str(EXAMPLES / "analysis.py"), *map(str, args)], env=env,
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("name", CASES)
def test_reads_each_layout_or_refuses_in_one_line(name, cells, tmp_path):
    write, file_name, expected = CASES[name]
    path = tmp_path / file_name
    write(path, cells)
    if expected in ("X", "layers['counts']", "raw.X", "matrix.mtx", "matrix.mtx.gz"):
        keys = {"sample": "sample", "condition": "condition"} if path.suffix == ".h5ad" else {}
        source = data.open_input(path, 256, keys)
        try:
            assert source.counts_from.split(" (")[0] == expected
            np.testing.assert_array_equal(dense_of(source), cells["x"])
            assert source.gene_names == cells["genes"]
            for key in keys:
                codes, names = source.obs[key]
                want_codes, want_names = cells["obs"][key]
                assert [names[i] for i in codes] == [want_names[i] for i in want_codes]
        finally:
            source.close()
    else:
        done = run_example("--input", path, "--out", tmp_path / "out", "--quiet")
        assert done.returncode == 2
        assert done.stderr == f"analysis.py: {expected.format(path=path)}\n"


def test_layer_used_over_log_normalised_x_is_named(cells, tmp_path):
    path = tmp_path / "a.h5ad"
    current_h5ad(path, cells, x="log", layer="counts")
    source = data.open_input(path, 256, {})
    source.close()
    assert source.counts_from == "layers['counts'] (X holds non-integer values (log-normalised?))"


@pytest.mark.parametrize("damage, message", [
    ("not hdf5", "cannot read {path} as an .h5ad (HDF5) file: "),
    ("few cells", "only {n} cells pass quality control; nothing to analyse"),
    ("unknown key", "{path}: obs has no column 'donor'; it has condition, sample"),
])
def test_other_input_problems_exit_2_in_one_line(damage, message, cells, tmp_path):
    path = tmp_path / "a.h5ad"
    args = []
    if damage == "not hdf5":
        path.write_bytes(b"this is not an HDF5 file\n" * 10)
    elif damage == "few cells":
        current_h5ad(path, dict(cells, x=cells["x"][:20], barcodes=cells["barcodes"][:20],
                                obs={k: (c[:20], n) for k, (c, n) in cells["obs"].items()}))
    else:
        current_h5ad(path, cells)
        args = ["--sample-key", "donor"]
    done = run_example("--input", path, "--out", tmp_path / "out", "--quiet", *args)
    assert done.returncode == 2
    n = done.stderr.split("only ")[-1].split(" ")[0]  # QC may remove one or two of the few cells
    assert done.stderr.startswith(f"analysis.py: {message.format(path=path, n=n)}")
    assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr
