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
    ("few cells", "only {n} cells pass quality control (--min-genes 50, library size and mitochondrial share "
                  "within 3 MADs); nothing to analyse"),
    ("unknown key", "{path}: obs has no column 'donor'; it has condition, sample"),
    ("keys on a folder", "obs columns (--condition-key) exist only in .h5ad files; a Matrix Market folder has "
                         "none (its batches come from the barcode suffixes)"),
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
    else:
        path = tmp_path / "mm"
        matrix_market(path, cells)
        args = ["--condition-key", "condition"]
    done = run_example("--input", path, "--out", tmp_path / "out", "--quiet", *args)
    assert done.returncode == 2
    n = done.stderr.split("only ")[-1].split(" ")[0]  # QC may remove one or two of the few cells
    assert done.stderr.startswith(f"analysis.py: {message.format(path=path, n=n)}")
    assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr


def test_older_layout_runs_end_to_end(cells, tmp_path, monkeypatch):
    """Log-normalised X with the counts in raw.X, read through to differential expression; the neighbour
    count handed to connectivities includes the cell itself."""
    path = tmp_path / "old.h5ad"
    older_h5ad(path, cells, x="log", fmt="csr", raw="counts")
    asked = []
    connectivities = varrow.connectivities

    def record(indices, distances, n_neighbors):
        asked.append((indices.shape[1], n_neighbors))
        return connectivities(indices, distances, n_neighbors)

    monkeypatch.setattr(varrow, "connectivities", record)
    result, paths = analysis.main(["--input", str(path), "--sample-key", "sample", "--condition-key", "condition",
                                   "--neighbors", "10", "--umap-epochs", "30", "--chunk-size", "256",
                                   "--out", str(tmp_path / "out"), "--quiet"])
    assert asked == [(10, 11)]
    s = result.summary
    assert s["raw counts"] == "raw.X (X holds non-integer values (log-normalised?))"
    assert s["highly variable genes"] == f"{result.hvg.size:,} (every gene kept; fewer than --n-hvg 2000)"
    assert result.de and s["differential expression p-values"].startswith("as DESeq2's results(): ")
    assert paths["figure"].exists()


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
    padj, threshold, _ = analysis.independent_filtering(p, mean)
    want, want_threshold = filtering_oracle(p, mean)
    np.testing.assert_allclose(padj, want, rtol=1e-12)
    assert threshold == pytest.approx(want_threshold, rel=1e-12)
    plain = analysis.benjamini_hochberg(p)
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
        p, outliers = analysis.results_pvalues(fit, counts, one_two_level_factor=one_factor)
        np.testing.assert_array_equal(outliers, expected)
        assert np.isnan(p[expected]).all()
        np.testing.assert_array_equal(p[~expected], fit["LRTPvalue"][~expected])


def test_cooks_rule_edges():
    """A distance equal to the cutoff and a NaN maxCooks (no cell of 3) keep the p-value; a gene whose counts
    became all zero by replacement gets p-value 1; a gene whose largest distance falls on a count below
    three or more of its others keeps its p-value in a one-factor two-group design only."""
    counts = np.array([[5, 6, 5, 7, 6, 5], [5, 6, 5, 7, 6, 5], [0, 0, 0, 0, 0, 0], [0, 9, 8, 7, 9, 8],
                       [50, 9, 8, 7, 9, 8]], float)
    cooks = np.zeros((5, 6))
    cooks[3, 0] = cooks[4, 0] = 7.0
    fit = {"LRTPvalue": np.array([0.01, 0.02, np.nan, 0.3, 0.4]), "maxCooks": np.array([5.0, np.nan, 1.0, 7, 7]),
           "cooksCutoff": 5.0, "replace": np.array([False, False, True, False, False]),
           "baseMean": np.array([10.0, 10.0, 0.0, 10.0, 10.0]), "cooks": cooks}
    p, outliers = analysis.results_pvalues(fit, counts, one_two_level_factor=False)
    np.testing.assert_array_equal(outliers, [False, False, False, True, True])
    np.testing.assert_array_equal(p, [0.01, 0.02, 1.0, np.nan, np.nan])
    p, outliers = analysis.results_pvalues(fit, counts, one_two_level_factor=True)
    np.testing.assert_array_equal(outliers, [False, False, False, False, True])
    np.testing.assert_array_equal(p, [0.01, 0.02, 1.0, 0.3, np.nan])
