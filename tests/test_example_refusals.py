"""What the example analysis refuses, each in one line on standard error with exit status 2 and no traceback:
option values that mean nothing (before anything is read), data that leaves nothing to analyse, a resolution
too fine for the cells, and damaged input files of every layout it reads (before they are analysed as if
whole). Values that only the data bounds are lowered instead, and the summary says so."""
import gzip
import os
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

import varrow

h5py = pytest.importorskip("h5py")
scipy = pytest.importorskip("scipy")
import scipy.sparse  # noqa: E402
pytest.importorskip("matplotlib")
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
import analysis  # noqa: E402
import data  # noqa: E402
from test_example_inputs import (cellranger_h5, cells, current_h5ad, dense_of, matrix_market,  # noqa: E402, F401
                                 run_example)

SMALL = ["--cells", "200", "--genes", "300", "--types", "3", "--samples", "4", "--jobs", "1"]


def written(write, path, cells):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the writers' log-normalised and scaled copies of odd counts warn
        write(path, cells)


def refused(argv, capsys):
    """Run the example in this process, expecting a refusal; its standard error, which must be one line."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # NB: a NumPy warning before the refusal fails the test
        with pytest.raises(SystemExit) as stop:
            analysis.main(argv)
    err = capsys.readouterr().err
    assert stop.value.code == 2 and err.count("\n") == 1, err
    return err


@pytest.fixture
def nothing_read(monkeypatch):
    """Fail the test if a file is opened or a chunk of counts read or drawn."""
    def read(*args, **kwargs):
        raise AssertionError("read data before refusing")

    monkeypatch.setattr(analysis, "open_input", read)
    monkeypatch.setattr(analysis.Progress, "chunks", read)


# ---- option values that mean nothing ----------------------------------------------------------------------

NEIGHBORS = ("is not a whole number from 2 to 200: a neighbourhood holds the cell and at least one other, and a "
             "larger one blurs the clusters while the graph grows with it")
SAMPLES = "n_samples must be a positive multiple of 2 * n_batches (treated and control in each batch)"
IDS = "the synthetic data holds at most 4,294,967,296 cells and as many genes (their ids are unsigned 32-bit)"
MEMORY = f"{os.sysconf('SC_PAGE_SIZE') * os.sysconf('SC_PHYS_PAGES') / 2 ** 30:,.1f} GiB"


OPTIONS = [
    (["--chunk-size", "0"], "error: argument --chunk-size: 0 is not a whole number of at least 1"),
    (["--chunk-size", "-5"], "error: argument --chunk-size: -5 is not a whole number of at least 1"),
    (["--chunk-size", "1e3"], "error: argument --chunk-size: 1e3 is not a whole number of at least 1"),
    (["--n-hvg", "0"], "error: argument --n-hvg: 0 is not a whole number of at least 1"),
    (["--n-pcs", "0"], "error: argument --n-pcs: 0 is not a whole number of at least 1"),
    (["--neighbors", "1"], f"error: argument --neighbors: 1 {NEIGHBORS}"),
    (["--neighbors", "100000"], f"error: argument --neighbors: 100000 {NEIGHBORS}"),
    (["--jobs", "-1"], "error: argument --jobs: -1 is not a whole number of at least 0"),
    (["--n-markers", "0"], "error: argument --n-markers: 0 is not a whole number of at least 1"),
    (["--min-genes", "-1"], "error: argument --min-genes: -1 is not a whole number of at least 0"),
    (["--min-pseudobulk-cells", "0"], "error: argument --min-pseudobulk-cells: 0 is not a whole number of at least 1"),
    (["--umap-epochs", "-1"], "error: argument --umap-epochs: -1 is not a whole number from 0 to 10,000"),
    (["--umap-epochs", "1000000000000"],
     "error: argument --umap-epochs: 1000000000000 is not a whole number from 0 to 10,000"),
    (["--seed", "-1"], "error: argument --seed: -1 is not a whole number from 0 to 18,446,744,073,709,551,615"),
    (["--seed", str(2 ** 64)], "error: argument --seed: 18446744073709551616 is not a whole number from 0 to "
                               "18,446,744,073,709,551,615"),
    (["--resolution", "nan"], "error: argument --resolution: 'nan' is neither a number above 0 nor 'auto'"),
    (["--resolution", "-1"], "error: argument --resolution: '-1' is neither a number above 0 nor 'auto'"),
    (["--input", "a.h5ad", "--cells", "1000", "--large"],
     "error: --cells and --large apply to the synthetic data, not to --input"),
    (["--genome", "mm10"], "error: --genome applies to --input, not to the synthetic data"),
    (["--input", "a.h5ad", "--batch-key", ""], "error: argument --batch-key: an empty name"),
    (["--n-pcs", "30", "--bogus"], "error: unrecognized arguments: --bogus"),
    # the synthetic data's own bounds, refused before a count is drawn
    (["--cells", "50"], "the synthetic data needs at least 100 cells and 200 genes"),
    (["--batches", "0"], "the synthetic data needs at least 2 cell types and 1 batch"),
    (["--samples", "0"], SAMPLES),
    (["--samples", "6"], SAMPLES),
    (["--types", "40", "--genes", "200"], "200 genes are too few for 40 cell types, 5 marker genes each"),
    # sizes no machine holds: ids beyond 32 bits, or more memory than the machine has for the labels and profiles
    (["--cells", "1000000000000"], IDS),
    (["--cells", str(2 ** 32 + 1)], IDS),
    (["--genes", str(10 ** 12)], IDS),
    (["--samples", "2000000000", "--batches", "1"],
     # 200 cells x 65 bytes + 3 types x 2e9 samples x 300 genes x 20 bytes
     f"200 synthetic cells x 300 genes of 3 cell types and 2,000,000,000 samples need at least 33,527.6 GiB of "
     f"memory, more than this machine's {MEMORY}"),
    # bounded by the data, known before it is read
    (["--min-genes", "301"], "--min-genes 301 is more than the 300 genes of the data: it would remove every cell"),
]


@pytest.mark.parametrize("args, message", OPTIONS, ids=[" ".join(args) for args, _ in OPTIONS])
def test_meaningless_options_are_refused_before_anything_is_read(args, message, nothing_read, tmp_path, capsys):
    argv = (SMALL if "--input" not in args else []) + ["--out", str(tmp_path / "out"), "--quiet"]
    # NB: a later value of an option overrides SMALL's
    assert refused(argv + args, capsys) == f"analysis.py: {message}\n"


def test_the_largest_seed_is_taken(tmp_path, monkeypatch):
    """2^64 - 1, the largest unsigned 64-bit seed, runs through; the sweep's second seed wraps to 0."""
    seeds = []
    sweep = varrow.leiden_sweep
    monkeypatch.setattr(varrow, "leiden_sweep", lambda *a: (seeds.extend(a[5]), sweep(*a))[1])
    result, _ = analysis.main(SMALL + ["--seed", str(2 ** 64 - 1), "--umap-epochs", "10", "--out",
                                       str(tmp_path / "out"), "--quiet"])
    assert result.summary["dataset"].endswith("(seed 18446744073709551615)")
    assert set(seeds) == {2 ** 64 - 1, 0}


def test_a_refused_option_is_one_line_from_the_script_too(tmp_path):
    done = run_example("--chunk-size", "0", "--out", tmp_path / "out")
    assert done.returncode == 2
    assert done.stderr == "analysis.py: error: argument --chunk-size: 0 is not a whole number of at least 1\n"


# ---- data that leaves nothing to analyse ------------------------------------------------------------------

def no_cells(c):
    return dict(c, x=c["x"][:0], barcodes=[], obs={k: (codes[:0], names) for k, (codes, names) in c["obs"].items()})


@pytest.mark.parametrize("write, file_name, message", [
    (lambda p, c: current_h5ad(p, no_cells(c)), "a.h5ad", "{path} holds 0 cells x 200 genes: nothing to analyse"),
    (lambda p, c: current_h5ad(p, no_cells(c), fmt="dense"), "a.h5ad",
     "{path} holds 0 cells x 200 genes: nothing to analyse"),
    (lambda p, c: current_h5ad(p, dict(c, x=c["x"][:, :0], genes=[])), "a.h5ad",
     "{path} holds 600 cells x 0 genes: nothing to analyse"),
    (lambda p, c: cellranger_h5(p, no_cells(c)), "a.h5", "{path} holds 0 cells x 200 genes: nothing to analyse"),
    (lambda p, c: (matrix_market(p, no_cells(c)), (p / "barcodes.tsv").write_text("")), "mm",
     "{path}/matrix.mtx holds 0 cells x 200 genes: nothing to analyse"),
], ids=["h5ad", "dense h5ad", "h5ad without genes", "Cell Ranger", "Matrix Market"])
def test_inputs_without_cells_or_genes_are_refused(write, file_name, message, cells, tmp_path, capsys):
    path = tmp_path / file_name
    written(write, path, cells)
    err = refused(["--input", str(path), "--out", str(tmp_path / "out"), "--quiet"], capsys)
    assert err == f"analysis.py: {message.format(path=path)}\n"


@pytest.mark.parametrize("every_gene, said", [(0, "only 0 cells pass"), (1, "only 1 cell passes")])
def test_no_cell_left_after_quality_control_is_said_without_nan(every_gene, said, cells, tmp_path, capsys):
    """At most 160 of the 200 genes in a cell: --min-genes 200 keeps none, or the one cell given every gene."""
    x = cells["x"].copy()
    x[:every_gene] = np.maximum(x[:every_gene], 1)
    path = tmp_path / "a.h5ad"
    current_h5ad(path, dict(cells, x=x))
    err = refused(["--input", str(path), "--min-genes", "200", "--out", str(tmp_path / "out"), "--quiet"], capsys)
    assert err.startswith(f"analysis.py: {said} quality control, which removes cells with fewer than 200 genes "
                          "(--min-genes), ")
    assert "nan" not in err


# ---- values bounded by the data: lowered, and said -----------------------------------------------------------

@pytest.mark.parametrize("args, components, neighbourhood", [
    ([], "", "{k} cells per neighbourhood, the cell itself counted (--neighbors)"),
    (["--n-pcs", "100", "--neighbors", "150"], " (--n-pcs 100 lowered to the {n} kept cells but one, as no more "
     "components can be had)", "{k} cells per neighbourhood, the cell itself counted: --neighbors 150 lowered to "
     "all {n} kept cells, as a neighbourhood cannot hold more"),
    (["--n-hvg", "20", "--neighbors", "50"], " (--n-pcs 30 lowered to the 20 highly variable genes, as no more "
     "components can be had)", "{k} cells per neighbourhood, the cell itself counted (--neighbors), more than half "
     "of the {n} kept cells, so that any two neighbourhoods share cells"),
], ids=["as asked", "beyond the cells", "beyond the genes chosen, over half the cells"])
def test_components_and_neighbourhood_bounded_by_the_data(args, components, neighbourhood, cells, tmp_path,
                                                          monkeypatch):
    """80 cells: components are at most the highly variable genes and the kept cells but one, a neighbourhood at
    most the kept cells; the summary says what was used, and why it is fewer than asked."""
    path = tmp_path / "a.h5ad"
    current_h5ad(path, dict(cells, x=cells["x"][:80], barcodes=cells["barcodes"][:80], obs={}))
    asked = []
    knn_graph = varrow.knn_graph
    monkeypatch.setattr(varrow, "knn_graph", lambda data, k, **kw: (asked.append(k), knn_graph(data, k, **kw))[1])
    result, _ = analysis.main(["--input", str(path), "--umap-epochs", "10", "--out", str(tmp_path / "out"),
                               "--quiet", *args])
    n, s = result.n, result.summary
    given = {name: int(value) for name, value in zip(args[::2], args[1::2])}
    k = min(given.get("--neighbors", 15), n)
    assert result.hvg.size == given.get("--n-hvg", result.hvg.size)
    want = min(given.get("--n-pcs", 30), result.hvg.size, n - 1)
    assert asked == [k - 1] and result.scores.shape[1] == want
    assert s["principal components"].endswith(f"of the scaled variance{components.format(n=n)}")
    assert s["kNN graph"] == f"{neighbourhood.format(k=k, n=n)}; {result.edges[0].size:,} weighted edges"


def test_a_resolution_that_leaves_most_cells_in_tiny_clusters_is_refused(tmp_path, monkeypatch, capsys):
    """Every cell its own cluster: refused after the clustering, before the markers' stage would spend memory
    and time in proportion to the clusters."""
    def markers(self):
        raise AssertionError("the markers' stage ran")

    monkeypatch.setattr(analysis.Analysis, "markers", markers)
    err = refused(SMALL + ["--resolution", "1e9", "--out", str(tmp_path / "out"), "--quiet"], capsys)
    n = err.split("parts the ")[1].split(" ")[0]
    assert err.startswith(f"analysis.py: at resolution 1e+09 Leiden parts the {n} kept cells into {n} clusters, "
                          f"and {n} of the cells are in clusters of fewer than 10: too fine to describe or test; "
                          "choose a lower --resolution (the sweep's choice, --resolution auto, is ")


# ---- damaged files --------------------------------------------------------------------------------------

def rewrite(group, name, values):
    del group[name]
    group.create_dataset(name, data=values)


def falls(group, bound):
    indptr = group["indptr"][:]
    indptr[5] = indptr[6] + 1
    group["indptr"][:] = indptr
    return indptr[5], indptr[6]


# name: (damage of the group of entries, what the refusal says after "{path}: {group}/")
DAMAGES = {
    "index past the last": (lambda g, bound: g["indices"].__setitem__(-3, bound + 5),  # in the last chunk
                            "indices holds {noun} index {beyond:,} at entry {late:,}, beyond the {bound:,} {noun}s"),
    "negative index": (lambda g, bound: g["indices"].__setitem__(17, -1),
                       "indices holds {noun} index -1 at entry 17, below 0"),
    "index twice in a line": (lambda g, bound: g["indices"].__setitem__(1, g["indices"][0]),
                              "indices holds {noun} index {first} twice in {line} 0 (entry 1)"),
    "indptr falls": (falls, "indptr falls from {fall[0]:,} to {fall[1]:,} at offset 6"),
    "indptr short of the entries": (lambda g, bound: g["indptr"].__setitem__(-1, g["indptr"][-1] - 1),
                                    "indptr ends at {short:,}, but data holds {nnz:,} entries"),
    "lengths differ": (lambda g, bound: rewrite(g, "indices", g["indices"][:-1]),
                       "indices holds {short:,} entries, but data holds {nnz:,}"),
    "indptr not a list": (lambda g, bound: rewrite(g, "indptr", 5), "indptr is not a list of values"),
}
# name: (writer, file name, group of the entries, what its indices count, their number, what its lines are)
COMPRESSED = {
    "h5ad CSR": (lambda p, c: current_h5ad(p, c), "a.h5ad", "X", "gene", 200, "cell"),
    "h5ad CSC": (lambda p, c: current_h5ad(p, c, fmt="csc"), "a.h5ad", "X", "cell", 600, "gene"),
    "Cell Ranger 3 with antibodies": (lambda p, c: cellranger_h5(p, c, antibodies=3), "a.h5", "matrix", "feature",
                                      203, "cell"),
    "Cell Ranger 2": (lambda p, c: cellranger_h5(p, c, layout="2"), "a.h5", "hg19", "feature", 200, "cell"),
}


@pytest.mark.parametrize("reader", COMPRESSED)
@pytest.mark.parametrize("damage", DAMAGES)
def test_damaged_entries_are_refused_naming_file_and_fault(damage, reader, cells, tmp_path, capsys):
    write, file_name, group_name, noun, bound, line = COMPRESSED[reader]
    path = tmp_path / file_name
    write(path, cells)
    spoil, said = DAMAGES[damage]
    with h5py.File(path, "r+") as f:
        group = f[group_name]
        first, nnz = int(group["indices"][0]), group["data"].shape[0]
        fall = spoil(group, bound)
    err = refused(["--input", str(path), "--chunk-size", "256", "--out", str(tmp_path / "out"), "--quiet"], capsys)
    detail = said.format(noun=noun, bound=bound, beyond=bound + 5, first=first, line=line, fall=fall, nnz=nnz,
                         short=nnz - 1, late=nnz - 3)
    assert err == f"analysis.py: {path}: {group_name}/{detail}\n"


NEGATIVE, NAN = (-3, "negative values"), (np.nan, "NaN or infinite values")


# NB: a Cell Ranger file stores integer counts, and an integer Matrix Market file cannot say NaN
@pytest.mark.parametrize("reader, value, said", [
    (reader, *damage) for reader in ("h5ad CSR", "h5ad CSC", "h5ad dense") for damage in (NEGATIVE, NAN)
] + [("Cell Ranger 3 with antibodies", *NEGATIVE), ("Matrix Market", *NEGATIVE)])
def test_damaged_counts_are_refused(reader, value, said, cells, tmp_path, capsys):
    """A count turned negative or NaN in a file of raw counts."""
    x = cells["x"].copy()
    x[3, np.flatnonzero(x[3])[0]] = value
    spoilt = dict(cells, x=x)
    if reader == "Matrix Market":
        path = tmp_path / "mm"
        matrix_market(path, spoilt)
        label, path_said = "matrix.mtx", f"{path}/matrix.mtx"
    elif reader.startswith("Cell Ranger"):
        path = tmp_path / "a.h5"
        cellranger_h5(path, spoilt, antibodies=3)
        label, path_said = "matrix/data", path
    else:
        path = tmp_path / "a.h5ad"
        written(lambda p, c: current_h5ad(p, c, fmt=reader.split()[1].lower()), path, spoilt)
        label, path_said = "X", path
    err = refused(["--input", str(path), "--out", str(tmp_path / "out"), "--quiet"], capsys)
    assert err == f"analysis.py: no raw counts in {path_said}: {label} holds {said}\n"


def repeated(lines, at):
    """An entry line written once more, at `at`, and counted in the size line."""
    rows, columns, entries = lines[1].split()
    lines[1] = f"{rows} {columns} {int(entries) + 1}"
    lines.insert(at, lines[5])
    return lines


NOT_READ = "cannot read {path}/matrix.mtx as a Matrix Market file: "
REPEATED = "{path}/matrix.mtx lists gene {gene} of cell {cell} twice\n"
# SciPy reads the digits a value of an integer file starts with, and drops the rest
NOT_AS_WRITTEN = "{path}/{name} declares integer values, but lists {value} for gene {gene}, cell {cell} (line 6)\n"


@pytest.mark.parametrize("damage, said", [
    ("entry beyond the declared count", NOT_READ),
    ("gene beyond the features", NOT_READ),
    ("gene 0 of a file counting from 1", NOT_READ),
    ("entry line repeated", REPEATED),
    ("entry repeated among other cells' entries", REPEATED),
    ("count 5.5 in a file of integers", NOT_AS_WRITTEN),
    ("count 1e3 in a file of integers", NOT_AS_WRITTEN),
    ("count 5.5 in a gzip'd file of integers", NOT_AS_WRITTEN),
    ("count 5.5 in a file of integers read 7 bytes at a time", NOT_AS_WRITTEN),
])
def test_damaged_matrix_market_file_is_refused(damage, said, cells, tmp_path, capsys, monkeypatch):
    if "bytes at a time" in damage:  # so that lines, and the header, straddle the blocks checked
        monkeypatch.setattr(data.IntegerCheck, "BLOCK", 7)
    path = tmp_path / "mm"
    matrix_market(path, cells)
    lines = (path / "matrix.mtx").read_text().splitlines()
    gene, cell, value = lines[5].split()
    if damage == "entry beyond the declared count":
        lines = lines[:-1]
    elif damage == "entry line repeated":
        lines = repeated(lines, 6)
    elif damage == "entry repeated among other cells' entries":
        lines = repeated(lines, len(lines) - 40)
    elif damage.startswith("count"):
        value = damage.split()[1]
        lines[5] = f"{gene} {cell} {value}"
    else:
        lines[5] = f"{205 if damage == 'gene beyond the features' else 0} {cell} {value}"
    name = "matrix.mtx.gz" if "gzip'd" in damage else "matrix.mtx"
    text = ("\n".join(lines) + "\n").encode()
    (path / "matrix.mtx").unlink()
    (path / name).write_bytes(gzip.compress(text) if name.endswith(".gz") else text)
    err = refused(["--input", str(path), "--out", str(tmp_path / "out"), "--quiet"], capsys)
    assert err.startswith(f"analysis.py: {said.format(path=path, name=name, gene=gene, cell=cell, value=value)}")


def float_counts_h5(path, cells):
    """A Cell Ranger .h5 (layout 2) whose counts are stored as float64."""
    cellranger_h5(path, cells, layout="2")
    with h5py.File(path, "r+") as f:
        rewrite(f["hg19"], "data", scipy.sparse.csr_matrix(cells["x"]).data)


def matrix_market_of(field, text):
    """A Matrix Market folder of the given field whose count 1e+39 is written as `text`."""
    def write(path, cells):
        matrix_market(path, cells)
        body = (path / "matrix.mtx").read_text()
        (path / "matrix.mtx").write_text(body.replace(" integer ", f" {field} ", 1).replace(" 1e+39\n", f" {text}\n"))
    return write


BEYOND = ", beyond float32's largest value (3.4e+38)\n"
# reader: (writer, file name, the refusal after "analysis.py: " from the counts x whose cell 3 holds the count
# 1e39 in gene g)
COUNT_BEYOND_FLOAT32 = {
    "h5ad CSR X": (lambda p, c: current_h5ad(p, c), "a.h5ad",
                   lambda x, g: f"{{path}}: X/data holds the count 1e+39 at entry {np.count_nonzero(x[:3]):,}{BEYOND}"),
    "h5ad CSC X": (lambda p, c: current_h5ad(p, c, fmt="csc"), "a.h5ad",
                   lambda x, g: f"{{path}}: X/data holds the count 1e+39 at entry "
                                f"{np.count_nonzero(x[:, :g]) + np.count_nonzero(x[:3, g]):,}{BEYOND}"),
    "h5ad dense X": (lambda p, c: current_h5ad(p, c, fmt="dense"), "a.h5ad",
                     lambda x, g: f"{{path}}: X holds the count 1e+39 for cell 3, gene {g}{BEYOND}"),
    "h5ad layers['counts']": (lambda p, c: current_h5ad(p, c, x="log", layer="counts"), "a.h5ad",
                              lambda x, g: f"{{path}}: layers/counts/data holds the count 1e+39 at entry "
                                           f"{np.count_nonzero(x[:3]):,}{BEYOND}"),
    "h5ad raw.X": (lambda p, c: current_h5ad(p, c, x="log", raw="counts"), "a.h5ad",
                   lambda x, g: f"{{path}}: raw/X/data holds the count 1e+39 at entry {np.count_nonzero(x[:3]):,}"
                                f"{BEYOND}"),
    "Cell Ranger 2": (float_counts_h5, "a.h5",
                      lambda x, g: f"{{path}}: hg19/data holds the count 1e+39 at entry {np.count_nonzero(x[:3]):,}"
                                   f"{BEYOND}"),
    "Matrix Market, real": (matrix_market_of("real", "1e+39"), "mm",
                            lambda x, g: f"{{path}}/matrix.mtx holds the count 1e+39 for gene {g + 1}, cell 4{BEYOND}"),
    "Matrix Market, integer": (matrix_market_of("integer", str(10 ** 39)), "mm", lambda x, g: NOT_READ),
}


@pytest.mark.parametrize("reader", COUNT_BEYOND_FLOAT32)
def test_a_count_beyond_float32_is_refused_naming_its_entry(reader, cells, tmp_path, capsys):
    """A whole, finite count of 1e39 in a file of raw counts would be infinite as the float32 the module takes:
    refused, naming the entry, never analysed as inf."""
    write, file_name, said = COUNT_BEYOND_FLOAT32[reader]
    x = cells["x"].astype(np.float64)
    gene = int(np.flatnonzero(x[3])[0])
    x[3, gene] = 1e39
    path = tmp_path / file_name
    written(write, path, dict(cells, x=x))
    err = refused(["--input", str(path), "--out", str(tmp_path / "out"), "--quiet"], capsys)
    assert err.startswith("analysis.py: " + said(x, gene).format(path=path))


@pytest.mark.parametrize("where", ["superblock", "entries", "compressed entries"])
def test_random_byte_damage_to_an_h5ad_is_refused_in_one_line(where, cells, tmp_path):
    """Seeded random bytes written over the file's signature, over its stored gene indices, or into its
    compressed gene indices, where HDF5's decompression fails: each a refusal naming the file."""
    path = tmp_path / "a.h5ad"
    current_h5ad(path, cells)
    if where == "compressed entries":
        with h5py.File(path, "r+") as f:
            indices = f["X/indices"][:]
            del f["X/indices"]
            f["X"].create_dataset("indices", data=indices, compression="gzip", chunks=(4096,))
    with h5py.File(path, "r") as f:
        dataset = f["X/indices"]
        if where == "superblock":
            start, size = 0, 8
        elif where == "entries":
            start, size = dataset.id.get_offset(), dataset.id.get_storage_size()
        else:
            start, size = dataset.id.get_chunk_info(1).byte_offset, dataset.id.get_chunk_info(1).size
    rng = np.random.default_rng(31)
    data = bytearray(path.read_bytes())
    for position in start + rng.choice(size, 8, replace=False):
        data[position] = (data[position] + int(rng.integers(1, 256))) % 256
    path.write_bytes(bytes(data))
    done = run_example("--input", path, "--out", tmp_path / "out", "--quiet")
    assert done.returncode == 2 and done.stderr.count("\n") == 1, done.stderr
    assert done.stderr.startswith("analysis.py: ") and str(path) in done.stderr


@pytest.mark.parametrize("fmt", ["csr", "csc"])
def test_indices_out_of_order_within_a_line_are_read_as_written(fmt, cells, tmp_path):
    """Legal, though no writer here makes it: each line's indices in falling order. Read as the same counts,
    not taken for damage."""
    path = tmp_path / "a.h5ad"
    current_h5ad(path, cells, fmt=fmt)
    with h5py.File(path, "r+") as f:
        indptr, indices, values = (f[f"X/{part}"][:] for part in ("indptr", "indices", "data"))
        for lo, hi in zip(indptr[:-1], indptr[1:]):
            indices[lo:hi], values[lo:hi] = indices[lo:hi][::-1], values[lo:hi][::-1]
        f["X/indices"][:], f["X/data"][:] = indices, values
    source = data.open_input(path, 256, {})
    try:
        np.testing.assert_array_equal(dense_of(source), cells["x"])
    finally:
        source.close()
