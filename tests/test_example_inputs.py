"""The example analysis on a user's own files: every .h5ad layout anndata has written, both layouts of Cell
Ranger's .h5 matrices and 10x Matrix Market folders are read, the raw counts are found or the input is refused in
one line (exit status 2, no traceback), cells without a label are counted and kept out of the pseudobulk sums,
and differential expression follows DESeq2's results() rules. The files are small and written here with h5py and
plain text, from each layout's documented structure."""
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
import synthetic  # noqa: E402
from deseq_results import independent_filtering, results_pvalues  # noqa: E402
from stats import benjamini_hochberg  # noqa: E402

STRING = h5py.string_dtype()


@pytest.fixture(scope="module")
def cells():
    """Synthetic counts of 600 cells x 200 genes with samples, batches and two conditions, held dense."""
    source = synthetic.Synthetic(600, 200, n_types=3, n_samples=4, n_batches=1, chunk_size=600, jobs=1)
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


def matrix_market(folder, cells, values="counts", features="features.tsv", gz=False, antibodies=0):
    """A 10x folder: genes x cells coordinate file, features (id, name, type) and barcodes; antibody
    counts of a multi-modal run, when asked for, follow the genes."""
    folder.mkdir()
    x = cells["x"] if values == "counts" else log_normalised(cells["x"])
    x = np.hstack([x, np.full((x.shape[0], antibodies), 7, x.dtype)])
    m = scipy_sparse.coo_matrix(x.T)
    field = "integer" if values == "counts" else "real"
    lines = [f"%%MatrixMarket matrix coordinate {field} general", f"{m.shape[0]} {m.shape[1]} {m.nnz}"]
    lines += [f"{i + 1} {j + 1} {v:g}" for i, j, v in zip(m.row, m.col, m.data)]
    texts = {"matrix.mtx": lines,
             features: [f"ENSG{i:05d}\t{g}\tGene Expression" for i, g in enumerate(cells["genes"])]
                       + [f"AB{i}\tCD{i}\tAntibody Capture" for i in range(antibodies)],
             "barcodes.tsv": cells["barcodes"]}
    for name, text in texts.items():
        body = ("\n".join(text) + "\n").encode()
        if gz:
            (folder / f"{name}.gz").write_bytes(gzip.compress(body))
        else:
            (folder / name).write_bytes(body)


def whole_counts_as_decimals(folder, cells):
    """A Matrix Market folder whose integer file writes its counts as 7.0 and 7., alternately."""
    matrix_market(folder, cells)
    lines = (folder / "matrix.mtx").read_text().splitlines(keepends=True)
    lines[2:] = [line.replace("\n", ".0\n" if i % 2 else ".\n") for i, line in enumerate(lines[2:])]
    (folder / "matrix.mtx").write_text("".join(lines))


def cellranger_h5(path, cells, layout="3", values="counts", antibodies=0, other_genome=None):
    """A Cell Ranger .h5: layout "3" (one group matrix/ whose features/ list every feature; antibody rows, when
    asked for, first and among the genes, as a multi-modal run may list them) or "2" (a group per genome with
    genes and gene_names). Both hold the genes x cells matrix compressed by cell. `other_genome`: the counts
    of a second genome's genes (hg19 being the first), in a group of its own (layout 2) or as further features
    (layout 3)."""
    x = cells["x"] if values == "counts" else log_normalised(cells["x"])
    names = list(cells["genes"])
    genomes = ["hg19"] * len(names)
    if other_genome is not None and layout == "3":
        x = np.hstack([x, other_genome])
        names += [f"MM{i}" for i in range(other_genome.shape[1])]
        genomes += ["mm10"] * other_genome.shape[1]
    kinds = ["Gene Expression"] * len(names)
    if antibodies:  # antibody columns (constant counts of 7) before the first gene and after the 50th
        at = np.sort(np.r_[np.zeros(antibodies // 2, int), np.full(antibodies - antibodies // 2, 50)])
        x = np.insert(x, at, 7, axis=1)
        for i, position in enumerate(at):
            names.insert(position + i, f"CD{i}")
            kinds.insert(position + i, "Antibody Capture")
            genomes.insert(position + i, "")
    barcodes = np.array(cells["barcodes"], dtype="S")

    def write(group, matrix):
        m = scipy_sparse.csr_matrix(matrix)  # cells x genes by rows is genes x cells by columns
        group.create_dataset("data", data=m.data.astype(np.int32 if values == "counts" else np.float32))
        group.create_dataset("indices", data=m.indices.astype(np.int64))
        group.create_dataset("indptr", data=m.indptr.astype(np.int64))
        group.create_dataset("shape", data=np.array(matrix.shape[::-1], np.int32))
        group.create_dataset("barcodes", data=barcodes)

    with h5py.File(path, "w") as f:
        if layout == "3":
            group = f.create_group("matrix")
            write(group, x)
            features = group.create_group("features")
            features.create_dataset("id", data=np.array([f"ENSG{i:05d}" for i in range(len(names))], dtype="S"))
            for key, column in (("name", names), ("feature_type", kinds), ("genome", genomes)):
                features.create_dataset(key, data=np.array(column, dtype="S"))
            features.create_dataset("_all_tag_keys", data=np.array(["genome"], dtype="S"))
        else:
            for genome, matrix, genes in [("hg19", x, names)] + (
                    [] if other_genome is None else [("mm10", other_genome,
                                                      [f"MM{i}" for i in range(other_genome.shape[1])])]):
                group = f.create_group(genome)
                write(group, matrix)
                group.create_dataset("genes", data=np.array([f"ID{i}" for i in range(len(genes))], dtype="S"))
                group.create_dataset("gene_names", data=np.array(genes, dtype="S"))


def other_genome_counts(cells):
    return np.random.default_rng(1).poisson(0.5, (len(cells["barcodes"]), 40)).astype(np.float32)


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
    "Matrix Market with antibody counts": (lambda p, c: matrix_market(p, c, antibodies=3), "mm", "matrix.mtx"),
    "Matrix Market gzipped, genes.tsv": (lambda p, c: matrix_market(p, c, features="genes.tsv", gz=True), "mm",
                                         "matrix.mtx.gz"),
    "Matrix Market of integers written as 7.0 or 7.": (whole_counts_as_decimals, "mm", "matrix.mtx"),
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
    "Cell Ranger 3 .h5 with antibody rows": (lambda p, c: cellranger_h5(p, c, antibodies=5), "a.h5", "matrix/"),
    "Cell Ranger 2 .h5, one genome": (lambda p, c: cellranger_h5(p, c, layout="2"), "a.h5", "hg19/"),
    "Cell Ranger .h5 of log-normalised values": (lambda p, c: cellranger_h5(p, c, values="log"), "a.h5",
                                                 NO_COUNTS + "matrix/data holds non-integer values (log-normalised?)"),
    "Cell Ranger 2 .h5, two genomes": (lambda p, c: cellranger_h5(p, c, layout="2",
                                                                  other_genome=other_genome_counts(c)),
                                       "a.h5", "{path} holds the genomes hg19 and mm10: choose one with --genome"),
    ".h5 of neither kind": (lambda p, c: h5py.File(p, "w").close(), "a.h5",
                            "{path} is neither a Cell Ranger matrix (a matrix/ group, or a group per genome with genes "
                            "and gene_names) nor an .h5ad file"),
}
READ = ("X", "layers['counts']", "raw.X", "matrix.mtx", "matrix.mtx.gz", "matrix/", "hg19/")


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
    if expected in READ:
        keys = {"sample": "sample", "condition": "condition"} if path.suffix == ".h5ad" else {}
        source = data.open_input(path, 256, keys)
        try:
            assert source.counts_from.split(" (")[0].split(", as ")[0] == expected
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
    assert source.counts_from == "layers['counts'], as X holds non-integer values (log-normalised?)"


def test_totals_beyond_64_bits_are_written_whole(tmp_path):
    """Counts up to float32's largest value are analysed, so a cell's total may pass int64's range: cells.tsv
    writes it as the whole number it is, never wrapped."""
    from types import SimpleNamespace

    import report

    totals = np.array([1234.0, 2.0 ** 63, 1e19, 5000 * 3.4e38])
    analysed = SimpleNamespace(src=SimpleNamespace(cell_names=None, truth=None), kept=np.arange(4),
                               labels=np.zeros(4, np.uint32), umap=np.zeros((4, 2)),
                               obs_of_kept=lambda role: (None, None),
                               qc=dict(total=totals, n_expressed=np.ones(4, np.uint32)))
    report.write_cells(analysed, tmp_path / "cells.tsv")
    rows = (tmp_path / "cells.tsv").read_text().splitlines()
    assert rows[0].split("\t")[-2] == "total_counts"
    assert [row.split("\t")[-2] for row in rows[1:]] == [str(int(v)) for v in totals]


@pytest.mark.parametrize("damage, message", [
    ("not hdf5", "cannot read {path} as an .h5ad (HDF5) file: "),
    ("few cells", "only {n} cells pass quality control, which removes cells with fewer than 50 genes "
                  "(--min-genes), fewer than "),
    ("unknown key", "{path}: obs has no column 'donor'; it has condition, sample"),
    ("keys on a folder", "obs columns (--condition-key) exist only in .h5ad files; a Matrix Market folder has "
                         "none (its batches come from the barcode suffixes)"),
    ("not hdf5 .h5", "cannot read {path} as a Cell Ranger .h5 (HDF5) file: "),
    ("keys on a Cell Ranger file", "obs columns (--condition-key) exist only in .h5ad files; a Cell Ranger .h5 "
                                   "file has none (its batches come from the barcode suffixes)"),
    ("resolution", "argument --resolution: '0' is neither a number above 0 nor 'auto'"),
])
def test_other_input_problems_exit_2_in_one_line(damage, message, cells, tmp_path):
    path = tmp_path / "a.h5ad"
    args = []
    if damage == "not hdf5":
        path.write_bytes(b"this is not an HDF5 file\n" * 10)
    elif damage == "few cells":
        current_h5ad(path, dict(cells, x=cells["x"][:20], barcodes=cells["barcodes"][:20],
                                obs={k: (c[:20], n) for k, (c, n) in cells["obs"].items()}))
    elif damage == "unknown key":
        current_h5ad(path, cells)
        args = ["--sample-key", "donor"]
    elif damage == "not hdf5 .h5":
        path = tmp_path / "a.h5"
        path.write_bytes(b"this is not an HDF5 file\n" * 10)
    elif damage == "keys on a Cell Ranger file":
        path = tmp_path / "a.h5"
        cellranger_h5(path, cells)
        args = ["--condition-key", "condition"]
    elif damage == "resolution":
        current_h5ad(path, cells)
        args = ["--resolution", "0"]
    else:
        path = tmp_path / "mm"
        matrix_market(path, cells)
        args = ["--condition-key", "condition"]
    done = run_example("--input", path, "--out", tmp_path / "out", "--quiet", *args)
    assert done.returncode == 2
    if damage == "resolution":  # the command line's own refusal, after its usage line
        assert done.stderr.endswith(f"analysis.py: error: {message}\n") and "Traceback" not in done.stderr
        return
    n = done.stderr.split("only ")[-1].split(" ")[0]  # QC may remove one or two of the few cells
    assert done.stderr.startswith(f"analysis.py: {message.format(path=path, n=n)}")
    assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr
    if damage == "few cells":  # every rule that removes cells is named
        assert " counts (3 MADs below the median, log scale), fewer than " in done.stderr
        assert (" genes (3 MADs below the median, log scale) or a mitochondrial share above " in done.stderr
                and done.stderr.endswith("; nothing to analyse\n"))


@pytest.mark.parametrize("layout", ["2", "3"])
def test_genome_of_a_cellranger_file(layout, cells, tmp_path):
    """--genome picks one genome's group (layout 2) or features (layout 3); without it a layout-3 file keeps
    the genes of every genome, as Cell Ranger counted them together."""
    path = tmp_path / "a.h5"
    other = other_genome_counts(cells)
    cellranger_h5(path, cells, layout=layout, other_genome=other)
    for genome, want, genes in [("mm10", other, [f"MM{i}" for i in range(other.shape[1])]),
                                ("hg19", cells["x"], cells["genes"]),
                                (None, np.hstack([cells["x"], other]), cells["genes"] + [f"MM{i}" for i in range(40)])]:
        if genome is None and layout == "2":
            continue  # refused: see the table above
        source = data.open_input(path, 256, {}, genome)
        try:
            np.testing.assert_array_equal(dense_of(source), want)
            assert source.gene_names == genes
        finally:
            source.close()
    with pytest.raises(data.InputError, match="has no genome 'GRCh38'"):
        data.open_input(path, 256, {}, "GRCh38")


def test_cellranger_file_gives_the_results_of_its_h5ad(cells, tmp_path):
    """The same counts as a Cell Ranger .h5 (with antibody rows) and as an .h5ad: the same cells kept, clusters,
    markers and layout."""
    cellranger_h5(tmp_path / "a.h5", cells, antibodies=4)
    current_h5ad(tmp_path / "a.h5ad", cells)
    results = [analysis.main(["--input", str(tmp_path / name), "--umap-epochs", "30", "--chunk-size", "256",
                              "--out", str(tmp_path / name.replace(".", "-")), "--quiet"])[0]
               for name in ("a.h5", "a.h5ad")]
    tenx, h5ad = results
    assert tenx.summary["raw counts"].startswith("matrix/ (Cell Ranger's HDF5 layout")
    np.testing.assert_array_equal(tenx.kept, h5ad.kept)
    np.testing.assert_array_equal(tenx.genes, h5ad.genes)
    np.testing.assert_array_equal(tenx.labels, h5ad.labels)
    np.testing.assert_array_equal(tenx.z, h5ad.z)
    np.testing.assert_array_equal(tenx.umap, h5ad.umap)
    assert tenx.marker_rows == h5ad.marker_rows


def test_older_layout_runs_end_to_end(cells, tmp_path, monkeypatch):
    """Log-normalised X with the counts in raw.X, read through to differential expression; --neighbors counts
    the cell itself, as connectivities' n_neighbors does, so the graph lists one fewer. Every candidate gene is
    chosen, so the mean-variance panel's legend lists no others."""
    from matplotlib.figure import Figure

    path = tmp_path / "old.h5ad"
    older_h5ad(path, cells, x="log", fmt="csr", raw="counts")
    asked, legends = [], []
    connectivities, savefig = varrow.connectivities, Figure.savefig

    def record(indices, distances, n_neighbors):
        asked.append((indices.shape[1], n_neighbors))
        return connectivities(indices, distances, n_neighbors)

    def save(figure, *args, **kwargs):
        legends.extend(t.get_text() for ax in figure.axes if ax.get_legend() for t in ax.get_legend().get_texts())
        return savefig(figure, *args, **kwargs)

    monkeypatch.setattr(varrow, "connectivities", record)
    monkeypatch.setattr(Figure, "savefig", save)
    result, paths = analysis.main(["--input", str(path), "--sample-key", "sample", "--condition-key", "condition",
                                   "--neighbors", "10", "--umap-epochs", "30", "--chunk-size", "256",
                                   "--out", str(tmp_path / "out"), "--quiet"])
    assert asked == [(9, 10)]
    s = result.summary
    assert s["raw counts"] == "raw.X, as X holds non-integer values (log-normalised?)"
    assert s["highly variable genes"].startswith(f"{result.hvg.size:,}: every candidate gene, as there are fewer "
                                                 "than --n-hvg 2,000; ")
    assert result.de and s["differential expression p-values"].startswith("as DESeq2's results(): ")
    assert paths["figure"].exists()
    assert f"{result.hvg.size:,} highly variable" in legends and "other candidate genes" not in legends


# ---- DESeq2 results() rules -------------------------------------------------------------------------------

def filtering_oracle(p, mean, alpha=0.1):
    """Independent filtering written out plainly: BH (scipy) per quantile of the mean, rejections smoothed
    with statsmodels' LOWESS, the first quantile within one residual RMS of the smooth's peak."""
    stats = pytest.importorskip("scipy.stats")
    smoother = pytest.importorskip("statsmodels.nonparametric.smoothers_lowess")
    lower = np.mean(mean == 0)
    theta = np.linspace(lower, 0.95 if lower < 0.95 else 1.0, 50)
    cutoffs = np.quantile(mean, theta)
    columns, rejections = [], []
    for cutoff in cutoffs:
        padj = np.full(p.size, np.nan)
        use = np.flatnonzero((mean >= cutoff) & ~np.isnan(p))
        if use.size:
            padj[use] = stats.false_discovery_control(p[use])
        columns.append(padj)
        rejections.append(int(np.sum(padj[use] < alpha)))
    rejections = np.array(rejections, float)
    j = 0
    if rejections.max() > 10:
        fit = smoother.lowess(rejections, theta, frac=0.2, it=3, delta=0.01 * (theta[-1] - theta[0]),
                              return_sorted=False)
        residual = (rejections - fit)[rejections > 0]
        above = np.flatnonzero(rejections > fit.max() - np.sqrt(np.mean(residual ** 2)))
        j = above[0] if above.size else 0
    return columns[j], cutoffs[j]


@pytest.mark.parametrize("n_signal", [0, 5, 60, 300])
def test_independent_filtering_against_a_plain_computation(n_signal):
    rng = np.random.default_rng(n_signal)
    n = 2000
    mean = np.concatenate([np.zeros(100), rng.lognormal(2.0, 1.5, n - 100)])
    p = rng.uniform(size=n)
    strong = np.argsort(-mean)[:n_signal]            # signal among the well-expressed genes
    p[strong] = rng.uniform(0, 1e-3, n_signal)
    p[rng.choice(n, 50, replace=False)] = np.nan     # genes without a p-value (Cook's outliers)
    p[mean == 0] = np.nan                            # and genes without counts, which are not tested
    padj, threshold, _ = independent_filtering(p, mean)
    want, want_threshold = filtering_oracle(p, mean)
    np.testing.assert_allclose(padj, want, rtol=1e-12)
    assert threshold == pytest.approx(want_threshold, rel=1e-12)
    plain = benjamini_hochberg(p)
    if n_signal <= 5:  # at most 10 discoveries anywhere: nothing is filtered, plain BH over all p-values
        assert threshold <= mean[mean > 0].min()
        np.testing.assert_allclose(padj, plain)
    else:  # filtering drops weak genes and finds at least as many as plain BH
        assert threshold > 0.0
        assert np.sum(padj < 0.1) >= np.sum(plain < 0.1)


def test_cooks_rule_against_the_f_quantile():
    """4 + 4 samples of 60 genes, one count of gene 0 far above its others: the genes whose largest Cook's
    distance (every sample is in a cell of 4) exceeds the 0.99 quantile of F(2, 6) lose their p-value."""
    stats = pytest.importorskip("scipy.stats")
    rng = np.random.default_rng(5)
    counts = rng.negative_binomial(20, 20 / (20 + rng.uniform(50, 500, (60, 1))), (60, 8)).astype(float)
    counts[0, 2] = 20_000
    design = np.column_stack([np.ones(8), np.repeat([0.0, 1.0], 4)])
    fit = varrow.deseq2_fit(np.ascontiguousarray(counts), design, reduced=np.ones((8, 1)))
    assert fit["cooksCutoff"] == pytest.approx(stats.f.ppf(0.99, 2, 6), rel=1e-9)
    expected = np.array([np.nanmax(row) > stats.f.ppf(0.99, 2, 6) for row in fit["cooks"]])
    assert expected[0]
    for one_factor in (False, True):  # the high count is the outlier: the low-count exception does not apply
        p, _, outliers = results_pvalues(fit, counts, one_two_level_factor=one_factor)
        np.testing.assert_array_equal(outliers, expected)
        assert np.isnan(p[expected]).all()
        np.testing.assert_array_equal(p[~expected], fit["LRTPvalue"][~expected])


def test_cooks_rule_edges():
    """A distance equal to the cutoff and a NaN maxCooks (no cell of 3) keep the p-value; a gene whose counts
    became all zero by replacement gets p-value 1 and fold change 0, also when it has a Cook's outlier (the
    outlier rule comes first); a gene whose largest distance falls on a count below three or more of its others
    keeps its p-value in a one-factor two-group design only."""
    counts = np.array([[5, 6, 5, 7, 6, 5], [5, 6, 5, 7, 6, 5], [0, 0, 0, 0, 0, 0], [0, 9, 8, 7, 9, 8],
                       [50, 9, 8, 7, 9, 8], [90, 0, 0, 0, 1, 0]], float)
    cooks = np.zeros((6, 6))
    cooks[3, 0] = cooks[4, 0] = cooks[5, 0] = 7.0
    fit = {"LRTPvalue": np.array([0.01, 0.02, np.nan, 0.3, 0.4, np.nan]),
           "maxCooks": np.array([5.0, np.nan, 1.0, 7, 7, 7]), "cooksCutoff": 5.0,
           "replace": np.array([False, False, True, False, False, True]),
           "baseMean": np.array([10.0, 10.0, 0.0, 10.0, 10.0, 0.0]), "cooks": cooks,
           "beta": np.column_stack([np.zeros(6), [0.5, 0.6, np.nan, 0.7, 0.8, np.nan]])}
    p, log2fc, outliers = results_pvalues(fit, counts, one_two_level_factor=False)
    np.testing.assert_array_equal(outliers, [False, False, False, True, True, False])
    np.testing.assert_array_equal(p, [0.01, 0.02, 1.0, np.nan, np.nan, 1.0])
    np.testing.assert_array_equal(log2fc, [0.5, 0.6, 0.0, 0.7, 0.8, 0.0])
    p, _, outliers = results_pvalues(fit, counts, one_two_level_factor=True)
    np.testing.assert_array_equal(outliers, [False, False, False, False, True, False])
    np.testing.assert_array_equal(p, [0.01, 0.02, 1.0, 0.3, np.nan, 1.0])


# ---- cells without a label, and the DESeq2 fits' messages -------------------------------------------------

FALLBACK = ("the parametric dispersion trend (a + b/mean) did not fit; using fit_type=\"mean\" (DESeq2 would "
            "substitute a local regression)")


@pytest.fixture(scope="module")
def unlabelled(cells, tmp_path_factory):
    """An .h5ad whose batch, sample and condition columns each lack the label of 40 other cells, run through
    the example; every DESeq2 fit reports a note R's DESeq2 prints too and the first fit, besides, the trend
    fallback, where R's would go another way."""
    path = tmp_path_factory.mktemp("unlabelled") / "a.h5ad"
    sample, sample_names = (np.array(v) if i == 0 else v for i, v in enumerate(cells["obs"]["sample"]))
    condition, condition_names = cells["obs"]["condition"]
    batch = sample // 2
    missing = {"batch": np.arange(0, 40), "sample": np.arange(40, 80), "condition": np.arange(80, 120)}
    columns = {"batch": (batch, ["b1", "b2"]), "sample": (sample, sample_names),
               "condition": (np.array(condition), condition_names)}
    for role, cells_without in missing.items():
        codes = columns[role][0].copy()
        codes[cells_without] = -1
        columns[role] = (codes, columns[role][1])
    current_h5ad(path, dict(cells, obs=columns))
    fit = varrow.deseq2_fit

    def with_messages(counts, design, **kw):
        result = fit(counts, design, **kw)
        result["messages"] = result["messages"] + [
            f"replacing outliers and refitting for {counts.shape[0]} genes (min_replicates_for_replace = 7)"]
        if len(with_messages.calls) == 0:
            result["messages"].append(FALLBACK)
        with_messages.calls.append(counts.shape[0])
        return result

    with_messages.calls = []
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(varrow, "deseq2_fit", with_messages)
        result, paths = analysis.main(["--input", str(path), "--batch-key", "batch", "--sample-key", "sample",
                                       "--condition-key", "condition", "--umap-epochs", "30", "--chunk-size",
                                       "256", "--out", str(path.parent / "out"), "--quiet"])
    return result, paths, missing, columns


def test_nan_in_a_float_column_is_a_missing_label(cells, tmp_path):
    """pandas writes a float column's missing values as NaN: such a cell has no label, as one whose categorical
    code is -1, not a level "nan"."""
    doses = np.where(np.arange(600) % 7 == 0, np.nan, np.arange(600) % 3 + 0.5)
    path = tmp_path / "a.h5ad"
    current_h5ad(path, cells)
    with h5py.File(path, "r+") as f:
        encode(f["obs"].create_dataset("dose", data=doses), "array")
    source = data.open_input(path, 256, {"batch": "dose"})
    source.close()
    codes, names = source.obs["batch"]
    assert [names[c] if c >= 0 else None for c in codes] == [None if np.isnan(d) else str(d) for d in doses]


def test_cells_without_a_label_are_counted_and_said(unlabelled):
    result, paths, missing, _ = unlabelled
    kept = {role: int(np.isin(result.kept, cells_without).sum()) for role, cells_without in missing.items()}
    s, of = result.summary, f"of {result.n:,} kept cells"
    assert s["cells without a batch label"] == f"{kept['batch']:,} {of}: taken as one more batch, \"(no batch label)\""
    assert s["batch correction"].endswith(f"too small to correct (fewer than 76 kept cells, 4 for each of Harmony's "
                                          f"19 clusters): (no batch label) ({kept['batch']:,} cells)")
    assert s["cells without a sample label"] == (f"{kept['sample']:,} {of}: left out of the pseudobulk sums and "
                                                 "so of the comparison between conditions")
    assert s["cells without a condition label"] == (f"{kept['condition']:,} {of}: left out of the pseudobulk "
                                                    "sums compared between conditions")
    assert "(no batch label)" in result.batch_names
    text = paths["summary"].read_text()
    assert all(f"| cells without a {role} label | " in text for role in missing)


def test_pseudobulk_sums_leave_out_cells_without_sample_or_condition(unlabelled, cells):
    result, _, missing, columns = unlabelled
    x = cells["x"][result.kept][:, result.genes].astype(np.float64)
    sample = columns["sample"][0][result.kept]
    labelled = ~np.isin(result.kept, np.r_[missing["sample"], missing["condition"]])
    n_clusters = result.n_clusters
    expected = np.zeros_like(result.pseudobulk)
    for s in range(len(result.sample_names)):
        for c in range(n_clusters):
            expected[s * n_clusters + c] = x[labelled & (sample == s) & (result.labels == c)].sum(axis=0)
    np.testing.assert_array_equal(result.pseudobulk, expected)


def test_every_fit_message_is_shown(unlabelled):
    """Each message of each fit the summary reports is listed under its cluster, and the p-value line no
    longer claims DESeq2's results() without saying which fits went another way."""
    result, paths, _, _ = unlabelled
    assert result.de
    text = paths["summary"].read_text()
    listed = text.split("## Messages of the DESeq2 fits\n\n")[1].split("\n\n")[0].splitlines()
    expected = [f"- cluster {c} ({r['samples']} samples): {m}" for c, r in sorted(result.de.items())
                for m in r["messages"]]
    assert listed == expected and len(listed) == len(result.de) + 1
    first = next(c for c, r in result.de.items() if FALLBACK in r["messages"])
    outliers, tests = sum(r["outliers"] for r in result.de.values()), sum(r["genes"].size for r in result.de.values())
    assert result.summary["differential expression p-values"].startswith(
        f"as DESeq2's results() would from these fits, but the fit of cluster {first} went where R's DESeq2 does "
        f"not (see the messages of the DESeq2 fits): {outliers:,} of {tests:,} tests ")
