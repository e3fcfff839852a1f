"""The example's outputs as a user reads them, on small files written here: which batches were corrected and how
mixed they are, why cells were removed, the figure's gene, the per-cell table and which conditions were compared
(or why none could be)."""
import sys
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest

import varrow

pytest.importorskip("h5py")
pytest.importorskip("matplotlib")
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
import analysis  # noqa: E402
import data  # noqa: E402
from test_example_inputs import cellranger_h5, cells, current_h5ad, matrix_market, run_example  # noqa: E402, F401


def run(path, out, *args):
    return analysis.main(["--input", str(path), "--umap-epochs", "30", "--chunk-size", "256", "--out", str(out),
                          "--quiet", *map(str, args)])


def harmony_calls(monkeypatch):
    """Record the cells and batch levels of every Harmony run."""
    calls = []
    harmony = varrow.harmony

    def record(z, batch, levels, *args, **kwargs):
        calls.append((z.shape[0], list(levels)))
        return harmony(z, batch, levels, *args, **kwargs)

    monkeypatch.setattr(varrow, "harmony", record)
    return calls


# ---- batches: the ones too small to correct, and the mixing score -----------------------------------------

def harmony_clusters(n):
    return min(50, max(2, n // 30))


@pytest.mark.parametrize("layout", ["3", "2"])
def test_a_tiny_second_library_is_left_as_it_is(layout, cells, tmp_path, monkeypatch):
    """A Cell Ranger file whose last 20 barcodes carry the suffix -2: no Harmony run, the summary gives the
    libraries' sizes and says why library 2 is not corrected, and cells.tsv lists each kept cell's barcode,
    cluster, position and library."""
    barcodes = [b[:-2] + "-2" if i >= 580 else b for i, b in enumerate(cells["barcodes"])]
    path = tmp_path / "a.h5"
    cellranger_h5(path, dict(cells, barcodes=barcodes), layout=layout)
    calls = harmony_calls(monkeypatch)
    result, paths = run(path, tmp_path / "out")
    small = int((result.kept >= 580).sum())
    fewest = 4 * harmony_clusters(result.n)
    s = result.summary
    assert calls == [] and result.embedding is result.scores
    assert s["batches"] == f"2: library 1 ({result.n - small:,} cells), library 2 ({small:,} cells)"
    assert s["batch correction"] == (
        f"none: library 2 ({small} cells) is too small to correct (fewer than {fewest} kept cells, 4 for each of "
        f"Harmony's {harmony_clusters(result.n)} clusters) and left as it is, so fewer than two batches remain to "
        "correct: Harmony did not run")
    assert s["batch mixing"].split(", not corrected (inverse Simpson index")[0] == f"{result.mixing[0]:.2f}"
    sizes = np.bincount(result.batch)
    assert result.mixing_floor == pytest.approx(((sizes / result.n) ** 2).sum(), abs=0.01)
    assert result.batch_title == (f"batch (not corrected)\nmixing {result.mixing[0]:.2f}\n(1 = random, "
                                  f"{result.mixing_floor:.2f} = unmixed)")
    assert "\n| Harmony: did not run (batch mixing measured) | " in paths["summary"].read_text()
    rows = [line.split("\t") for line in paths["cells"].read_text().splitlines()]
    assert rows[0] == ["cell", "cluster", "umap_1", "umap_2", "batch", "sample", "total_counts", "genes_detected"]
    assert [r[0] for r in rows[1:]] == [barcodes[i] for i in result.kept]
    assert [r[1] for r in rows[1:]] == [str(c) for c in result.labels]
    assert [r[4] for r in rows[1:]] == [f"library {b[-1]}" for b in np.array(barcodes)[result.kept]]
    np.testing.assert_array_equal([int(r[6]) for r in rows[1:]], cells["x"][result.kept].sum(axis=1))


def test_harmony_corrects_only_the_batches_large_enough(cells, tmp_path, monkeypatch):
    """Two batches of 290 cells and one of 20: Harmony runs over the two, the 20 cells keep their principal
    components, and the summary names the batch left as it is."""
    batch = np.where(np.arange(600) >= 580, 2, np.arange(600) % 2)
    path = tmp_path / "a.h5ad"
    current_h5ad(path, dict(cells, obs={"batch": (batch, ["A", "B", "C"])}))
    calls = harmony_calls(monkeypatch)
    result, _ = run(path, tmp_path / "out", "--batch-key", "batch")
    tiny = batch[result.kept] == 2
    assert calls == [(int((~tiny).sum()), [2])]
    np.testing.assert_array_equal(result.embedding[tiny], result.scores[tiny])
    assert not np.array_equal(result.embedding[~tiny], result.scores[~tiny])
    correction = result.summary["batch correction"]
    assert correction.startswith("Harmony over 2 batches, ")
    assert correction.endswith(f"; left as it is, too small to correct (fewer than {4 * harmony_clusters(result.n)} "
                               f"kept cells, 4 for each of Harmony's {harmony_clusters(result.n)} clusters): C "
                               f"({int(tiny.sum())} cells)")


def test_correction_can_be_turned_off_for_a_cellranger_file(cells, tmp_path, monkeypatch):
    barcodes = [b[:-2] + f"-{1 + i % 2}" for i, b in enumerate(cells["barcodes"])]
    path = tmp_path / "a.h5"
    cellranger_h5(path, dict(cells, barcodes=barcodes))
    calls = harmony_calls(monkeypatch)
    result, _ = run(path, tmp_path / "out", "--no-batch-correction")
    assert calls == [] and result.summary["batch correction"] == "none: --no-batch-correction"
    assert result.summary["batches"].startswith("2: library 1 (")


def mixing(points, batch):
    return analysis.Analysis.batch_mixing(SimpleNamespace(rng=np.random.default_rng(0), n=batch.size),
                                          np.ascontiguousarray(points, np.float32), batch)


def least_shared(n_batches, k=30):
    """The least chance that two of k neighbours share a batch, over every way of drawing them from the
    batches: a brute force over the compositions."""
    def compositions(total, parts):
        if parts == 1:
            yield (total,)
            return
        for first in range(total + 1):
            for rest in compositions(total - first, parts - 1):
                yield (first,) + rest

    return min(sum(c * (c - 1) for c in counts) for counts in compositions(k, n_batches)) / (k * (k - 1))


def test_mixing_score_stays_below_its_ceiling_where_batches_alternate():
    """Cells on a line, the batches alternating: every neighbourhood holds 16 cells of the other batch and 14
    of its own, more evenly spread than random labels would, so the score passes (number of batches) x floor,
    but not the floor over the least chance that two neighbours share a batch."""
    points = np.column_stack([np.arange(6000.0), np.zeros(6000)])
    batch = np.arange(6000) % 2
    score, floor = mixing(points, batch)
    assert 2 * floor < score <= floor / least_shared(2)
    assert score == pytest.approx(floor * 870 / (14 * 13 + 16 * 15), rel=2e-3)
    assert least_shared(2) == 14 / 29 and least_shared(4) == 196 / 870


@pytest.mark.parametrize("shares", [(0.5, 0.5), (0.997, 0.003), (0.7, 0.2, 0.1), (0.98, 0.01, 0.01)])
def test_mixing_score_is_one_for_random_labels_and_its_floor_for_separated_batches(shares):
    rng = np.random.default_rng(len(shares))
    points = rng.normal(size=(6000, 8))
    batch = rng.choice(len(shares), 6000, p=shares)
    score, floor = mixing(points, batch)
    assert score == pytest.approx(1.0, abs=0.03) and score <= floor / least_shared(len(shares))
    sizes = np.bincount(batch)
    assert floor == pytest.approx(((sizes / batch.size) ** 2).sum(), abs=0.01)
    separated, floor_again = mixing(points + 100.0 * batch[:, None], batch)
    # NB: a batch of fewer than 31 cells cannot fill a neighbourhood of 30 by itself
    assert separated == pytest.approx(floor_again, rel=1e-12 if sizes.min() > 30 else 2e-3)


def test_mixing_score_keeps_its_scale_when_a_tiny_batch_becomes_hubs():
    """30 groups of 100 cells with one cell of a second batch at each group's centre, among the neighbours of
    most of the group. The mean of per-cell ratios of observed to expected other-batch share would be about 3
    here; the inverse Simpson score stays within its bounds, near 1."""
    rng = np.random.default_rng(1)
    centres = rng.normal(size=(30, 8)) * 50.0
    points = np.vstack([centres[np.repeat(np.arange(30), 100)] + rng.normal(size=(3000, 8)), centres])
    batch = np.repeat([0, 1], [3000, 30])
    score, floor = mixing(points, batch)
    assert floor <= score <= floor / least_shared(2) and score < 1.1


# ---- quality control: the cells each rule removed, the mitochondrial genes --------------------------------

def mad_low(x):
    return np.median(x) - 3 * 1.4826 * np.median(np.abs(x - np.median(x)))


@pytest.mark.parametrize("mito", ["none", "mouse"])
def test_summary_counts_the_cells_each_rule_removed(mito, cells, tmp_path):
    """25 cells express only 30 genes: --min-genes removes them. Without genes named MT- (any case) no
    mitochondrial filter applies and the summary says so; mouse names (mt-) are found and listed. One gene is
    seen in those 25 cells alone: it is kept, but does not vary between the kept cells, so neither it nor a
    mitochondrial gene is a candidate highly variable gene, and the summary says so."""
    x = cells["x"].copy()
    x[:25, 30:] = 0
    x[:25, 20], x[25:, 20] = 1, 0
    genes = list(cells["genes"])
    mito_genes = [i for i, g in enumerate(genes) if g.startswith("MT-")]
    for i in mito_genes:
        genes[i] = f"Mito{i}" if mito == "none" else f"mt-Co{i + 1}"
    path = tmp_path / "a.h5"
    cellranger_h5(path, dict(cells, x=x, genes=genes))
    result, _ = run(path, tmp_path / "out")
    s = result.summary
    n_genes, total = (x > 0).sum(axis=1), x.sum(axis=1)
    few = n_genes < 50
    low_total, low_genes = np.log1p(total) < mad_low(np.log1p(total)), np.log1p(n_genes) < mad_low(np.log1p(n_genes))
    share = x[:, mito_genes].sum(axis=1) / total
    high_mito = share > max(np.median(share) + 3 * 1.4826 * np.median(np.abs(share - np.median(share))), 0.05)
    rules = [few, low_total, low_genes] + ([high_mito] if mito == "mouse" else [])
    failed = np.sum(rules, axis=0)
    np.testing.assert_array_equal(result.kept, np.flatnonzero(failed == 0))
    assert s["cells removed"].startswith(f"{int((failed > 0).sum())} of 600; fewer than 50 genes (--min-genes): "
                                         f"{int(few.sum())} ({int((few & (failed == 1)).sum())} by this rule alone); ")
    counted = [int(part.split(": ")[-1].split(" (")[0]) for part in s["cells removed"].split("; ")[1:]]
    assert counted == [int(r.sum()) for r in rules]
    # the bounds as printed are true of every cell: the rule removes exactly the cells below or above them
    bounds = [part.split(": ")[0].split(" ")[2 if i < 2 else 4] for i, part in
              enumerate(s["cells removed"].split("; ")[2:])]
    np.testing.assert_array_equal(total < int(bounds[0]), low_total)
    np.testing.assert_array_equal(n_genes < int(bounds[1]), low_genes)
    if mito == "mouse":
        np.testing.assert_array_equal(100 * share > float(bounds[2].rstrip("%")), high_mito)
    if mito == "none":
        assert s["mitochondrial genes"] == ("none found (no gene name starts with MT-, in any case): no "
                                            "mitochondrial share filter")
    else:
        assert s["mitochondrial genes"] == (f"13 (gene names starting with MT-, in any case): "
                                            f"{', '.join(genes[i] for i in mito_genes)}")
    left_out = "1 gene that does not vary" if mito == "none" else "13 mitochondrial genes and 1 gene that does not vary"
    candidates = 200 - 1 - 13 * (mito == "mouse")
    assert result.genes.size == 200 and result.hvg.size == candidates and 20 not in result.hvg
    assert s["highly variable genes"] == (f"{candidates}: every candidate gene, as there are fewer than --n-hvg "
                                          f"2,000; the candidates are the 200 kept genes except {left_out}")


# ---- the figure's gene --------------------------------------------------------------------------------------

def test_figure_shows_the_gene_detected_most_more_often_in_its_cluster(cells, tmp_path):
    """Against a plain count on the kept cells' counts: of the clusters of at least 5% of the cells, the (gene,
    cluster) whose share of the cluster's cells detecting the gene most exceeds that of the other cells."""
    path = tmp_path / "a.h5ad"
    current_h5ad(path, cells)
    result, _ = run(path, tmp_path / "out")
    x = cells["x"][result.kept][:, result.genes] > 0
    best = (-np.inf, None, None)
    for c in range(result.n_clusters):
        inside = result.labels == c
        if inside.sum() < 0.05 * result.n:
            continue
        contrast = x[inside].mean(axis=0) - x[~inside].mean(axis=0)
        if contrast.max() > best[0]:
            best = (contrast.max(), int(np.argmax(contrast)), c)
    assert (result.shown_gene, result.shown_cluster) == best[1:]
    inside = result.labels == best[2]
    n_in, n_out = int(x[inside, best[1]].sum()), int(x[~inside, best[1]].sum())
    assert f"detected in {n_in:,} of its {inside.sum():,} cells" in result.summary["gene shown in the figure"]
    assert result.shown_reason == (f"cluster {best[2]}: detected in {100 * n_in / inside.sum():.0f}% of its "
                                   f"{inside.sum():,} cells, {100 * n_out / (~inside).sum():.0f}% of the "
                                   f"{(~inside).sum():,} others")


# ---- conditions ---------------------------------------------------------------------------------------------

def test_conditions_without_samples_say_what_is_needed(cells, tmp_path):
    path = tmp_path / "a.h5ad"
    current_h5ad(path, dict(cells, obs={"condition": cells["obs"]["condition"]}))
    result, paths = run(path, tmp_path / "out", "--condition-key", "condition")
    assert result.de == {}
    assert result.summary["differential expression"] == (
        "not tested (treated vs control): conditions are compared between samples (pseudobulk sums per sample and "
        "cluster), and this input names no samples: give --sample-key (or --batch-key, whose batches then serve "
        "as the samples); a cluster is tested with at least 2 samples of each of treated and control with at "
        "least 10 cells in the cluster (--min-pseudobulk-cells)")
    assert result.summary["batches"] == "one: nothing to correct"
    assert result.batch_title == "batch (one: nothing to correct)"
    assert "\n| Harmony: did not run | " in paths["summary"].read_text()


@pytest.fixture(scope="module")
def three_levels(cells, tmp_path_factory):
    """8 samples: 4 of ctrl, 2 of stimA, 2 of stimB."""
    path = tmp_path_factory.mktemp("levels") / "a.h5ad"
    sample = np.asarray(cells["obs"]["sample"][0]) * 2 + np.arange(600) % 2
    treated = np.asarray(cells["obs"]["condition"][0]) == 1
    condition = np.where(treated, 1 + np.arange(600) % 2, 0)
    current_h5ad(path, dict(cells, obs={"sample": (sample, [f"s{i}" for i in range(8)]),
                                        "condition": (condition, ["ctrl", "stimA", "stimB"])}))
    return path, condition


@pytest.mark.parametrize("chosen, compared, reference, left_out", [
    ((), "stimA", "ctrl", "stimB"),
    (("--reference", "stimB", "--compare", "ctrl"), "ctrl", "stimB", "stimA"),
])
def test_the_levels_compared_and_left_out_are_said(chosen, compared, reference, left_out, three_levels, tmp_path,
                                                   monkeypatch):
    path, condition = three_levels
    import matplotlib.axes

    labels = []
    set_xlabel = matplotlib.axes.Axes.set_xlabel
    monkeypatch.setattr(matplotlib.axes.Axes, "set_xlabel",
                        lambda ax, text, *a, **k: (labels.append(text), set_xlabel(ax, text, *a, **k))[1])
    result, _ = run(path, tmp_path / "out", "--sample-key", "sample", "--condition-key", "condition", *chosen)
    n = {"ctrl": 4, "stimA": 2, "stimB": 2}
    cells_left = int((condition[result.kept] == ["ctrl", "stimA", "stimB"].index(left_out)).sum())
    assert result.summary["conditions compared"] == (
        f"{compared} ({n[compared]} samples) against the reference {reference} ({n[reference]} samples); left "
        f"out: {left_out} ({n[left_out]} samples, {cells_left} cells) (--reference and --compare choose the two "
        "levels)")
    assert result.de and all(r["samples"] == n[compared] + n[reference] for r in result.de.values())
    assert result.summary["differential expression"].split(" (")[1].startswith(f"{compared} vs {reference}, ")
    assert f"log2 fold change ({compared} / {reference})" in labels


@pytest.mark.parametrize("args, message", [
    (("--reference", "stimC"), "--reference 'stimC' is not a condition level; the levels are ctrl, stimA and stimB"),
    (("--compare", "ctrl", "--reference", "ctrl"), "--compare and --reference both name 'ctrl'"),
])
def test_levels_that_cannot_be_compared_are_refused_in_one_line(args, message, three_levels, tmp_path):
    path, _ = three_levels
    done = run_example("--input", path, "--sample-key", "sample", "--condition-key", "condition", *args,
                       "--out", tmp_path / "out", "--quiet")
    assert done.returncode == 2 and done.stderr == f"analysis.py: {message}\n"


# ---- the clusters' stability --------------------------------------------------------------------------------

def test_an_unstable_resolution_is_said(tmp_path):
    """Counts without structure: at resolution 1 the two seeds' clusterings differ, and the summary says so
    with their adjusted Rand index as the sweep shows it."""
    rng = np.random.default_rng(2)
    noise = dict(x=rng.poisson(2.0, (600, 200)).astype(np.float32), genes=[f"G{i}" for i in range(200)],
                 barcodes=[f"CELL{i}-1" for i in range(600)], obs={})
    path = tmp_path / "a.h5ad"
    current_h5ad(path, noise)
    result, _ = run(path, tmp_path / "out")
    agreement = next(row["stability"] for row in result.sweep if row["resolution"] == 1.0)
    assert agreement < 0.9
    assert result.summary["clusters"].endswith(
        f"; at this resolution two seeds agree poorly (adjusted Rand index {agreement:.3f}, below 0.9), so "
        "another --seed may give other clusters)")


@pytest.fixture(scope="module")
def noise(tmp_path_factory):
    """Counts without structure, in 8 samples of two conditions: an .h5ad and the counts."""
    rng = np.random.default_rng(2)
    sample = np.arange(600) % 8
    counts = dict(x=rng.poisson(2.0, (600, 200)).astype(np.float32), genes=[f"G{i}" for i in range(200)],
                  barcodes=[f"CELL{i}-1" for i in range(600)],
                  obs={"sample": (sample, [f"s{i}" for i in range(8)]), "condition": (sample // 4, ["ctrl", "trt"])})
    path = tmp_path_factory.mktemp("noise") / "a.h5ad"
    current_h5ad(path, counts)
    return path, counts


def test_auto_resolution_takes_one_cluster_where_seeds_agree_on_no_more(noise, tmp_path):
    path, _ = noise
    result, _ = run(path, tmp_path / "out", "--resolution", "auto")
    assert result.n_clusters == 1
    stable = [row for row in result.sweep if row["stability"] >= 0.9]
    assert stable and all(row["clusters"] == 1 for row in stable) and result.resolution == stable[-1]["resolution"]
    assert result.summary["clusters"] == (
        f"1 (Leiden at resolution {result.resolution:g}, chosen from the sweep (--resolution auto): two seeds agree "
        "(adjusted Rand index at least 0.9) only on one cluster, so the highest resolution that gives it)")


# ---- one cluster ------------------------------------------------------------------------------------------

@pytest.mark.filterwarnings("error::RuntimeWarning")
def test_one_cluster_has_no_markers_and_shows_its_most_variable_gene(noise, tmp_path):
    """At a resolution near 0 every cell is in one cluster: no marker is tested (markers.tsv holds its header
    only), the summary says so, and the figure shows the gene of most variance above the trend with the cells
    that detect it, not a contrast with no other cells; differential expression still runs in the cluster."""
    path, counts = noise
    result, paths = run(path, tmp_path / "out", "--resolution", "1e-9", "--sample-key", "sample",
                        "--condition-key", "condition")
    assert result.n_clusters == 1 and result.marker_rows == []
    assert paths["markers"].read_text() == ("cluster\tgene\twilcoxon_z\twilcoxon_padj\twelch_t_p\tlog2fc\t"
                                            "fraction_expressing\n")
    s = result.summary
    assert s["markers"] == "not tested: there is one cluster, and no other cells to compare it with"
    g = result.shown_gene
    detected = int((counts["x"][result.kept][:, result.genes[g]] > 0).sum())
    assert g in result.hvg
    assert s["gene shown in the figure"] == (
        f"{result.gene_names[g]}, the gene of most variance above the mean-variance trend (one cluster, so no "
        f"markers): detected in {detected:,} of the {result.n:,} cells ({100 * detected / result.n:.0f}%)")
    assert result.shown_reason == (f"the most variable gene: detected in {100 * detected / result.n:.0f}% of the "
                                   f"{result.n:,} cells")
    text = paths["summary"].read_text()
    assert f"\n| 0 | {result.n:,} | " in text and text.count(" | not tested (one cluster) |") == 1
    assert "nan" not in text and 0 in result.de
    assert paths["figure"].read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


# ---- conditions: levels left out, samples of both levels, batches confounded with the condition -----------

@pytest.fixture(scope="module")
def mixed_levels(cells, tmp_path_factory):
    """8 samples (s0, s1, s4, s5 of ctrl; s2, s3, s6, s7 of trt) with every fifth cell of a third level,
    "other", and a quarter of s0's cells of trt."""
    i = np.arange(600)
    orig = np.asarray(cells["obs"]["sample"][0])
    sample = orig * 2 + i % 2
    condition = np.asarray(cells["obs"]["condition"][0]).copy()
    condition[(sample == 0) & (i % 4 == 2)] = 1
    condition[i % 5 == 0] = 2
    path = tmp_path_factory.mktemp("mixed") / "a.h5ad"
    current_h5ad(path, dict(cells, obs={"sample": (sample, [f"s{k}" for k in range(8)]),
                                        "condition": (condition, ["ctrl", "trt", "other"])}))
    return path, sample, condition


def test_sums_hold_the_compared_levels_only_each_apart(mixed_levels, cells, tmp_path):
    """The cells of "other" are in no sum, though they sit in samples of ctrl and trt; s0's ctrl and trt cells
    are summed apart and taken as a sample of each, and the summary says so."""
    path, sample, condition = mixed_levels
    result, _ = run(path, tmp_path / "out", "--sample-key", "sample", "--condition-key", "condition")
    kept_sample, kept_level = sample[result.kept], condition[result.kept]
    x = cells["x"][result.kept][:, result.genes].astype(np.float64)
    pairs = sorted({(s, level) for s, level in zip(kept_sample, kept_level) if level < 2})
    np.testing.assert_array_equal(result.pseudobulk_units, pairs)
    k = result.n_clusters
    for u, (s, level) in enumerate(pairs):
        for c in range(k):
            cells_in = (kept_sample == s) & (kept_level == level) & (result.labels == c)
            np.testing.assert_array_equal(result.pseudobulk[u * k + c], x[cells_in].sum(axis=0))
    summary = result.summary
    n_other = int((kept_level == 2).sum())
    assert summary["conditions compared"] == (
        f"trt (5 samples) against the reference ctrl (4 samples); left out: other (8 samples, {n_other} cells) "
        "(--reference and --compare choose the two levels)")
    assert summary["samples of both conditions"] == ("s0: the cells of each of trt and ctrl in it are summed apart, "
                                                     "and each sum is taken as a sample of its condition")
    assert result.de and all(r["samples"] <= 9 for r in result.de.values())


@pytest.mark.parametrize("batches, design, said", [
    ("one per sample", 2, "confounded: every batch holds samples of one condition only (ctrl: b0, b1, b4 and b5; "
                          "trt: b2, b3, b6 and b7), so the effect of the condition cannot be told apart from that "
                          "of the batches; the fits leave batch out of the design and test the condition alone, so "
                          "differences between batches count among those between the samples of a condition"),
    ("one per condition", 2, "confounded: every batch holds samples of one condition only (ctrl: b0; trt: b1), so "
                             "the effect of the condition cannot be told apart from that of the batches; the fits "
                             "leave batch out of the design and test the condition alone, and as ctrl and trt are "
                             "each one batch, a difference between the conditions may be one between the batches"),
    ("crossed", 3, None),
])
def test_batches_confounded_with_the_condition_are_said_once(batches, design, said, cells, tmp_path, monkeypatch):
    """Batches that each hold samples of one condition only leave the condition's effect inseparable from
    theirs: the fits drop batch from the design (no fit fails for a rank-deficient one) and the summary says so
    once; batches that hold both conditions stay in the design."""
    i = np.arange(600)
    sample = np.asarray(cells["obs"]["sample"][0]) * 2 + i % 2
    condition = np.asarray(cells["obs"]["condition"][0])
    batch = {"one per sample": sample, "one per condition": condition, "crossed": sample % 2}[batches]
    path = tmp_path / "a.h5ad"
    current_h5ad(path, dict(cells, obs={"sample": (sample, [f"s{k}" for k in range(8)]),
                                        "condition": (condition, ["ctrl", "trt"]),
                                        "batch": (batch, [f"b{k}" for k in range(batch.max() + 1)])}))
    columns = []
    fit = varrow.deseq2_fit

    def record(counts, full, **kw):
        columns.append((full.shape[1], kw["reduced"].shape[1]))
        return fit(counts, full, **kw)

    monkeypatch.setattr(varrow, "deseq2_fit", record)
    result, _ = run(path, tmp_path / "out", "--sample-key", "sample", "--condition-key", "condition",
                    "--batch-key", "batch")
    assert result.de and set(columns) == {(design, design - 1)} and len(columns) == len(result.de)
    assert not [note for note in result.notes if "not full rank" in note]
    assert result.summary.get("batch and condition") == said


# ---- gene names ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("write, name", [(current_h5ad, "a.h5ad"), (cellranger_h5, "a.h5"),
                                         (matrix_market, "mm")])
def test_duplicate_gene_names_are_told_apart_by_every_reader(write, name, cells, tmp_path):
    """Three genes named as a fourth and the next name taken by a fifth: each reader tells them apart as AnnData
    does, the first keeping the name."""
    genes = list(cells["genes"])
    first = genes[40]
    for i in (50, 60):
        genes[i] = first
    genes[70] = f"{first}-1"
    path = tmp_path / name
    write(path, dict(cells, genes=genes))
    source = data.open_input(path, 256, {})
    source.close()
    want = list(genes)
    want[50], want[60] = f"{first}-2", f"{first}-3"
    assert source.gene_names == want
    assert source.renamed_genes == [(first, f"{first}-2"), (first, f"{first}-3")]


def test_duplicate_marker_names_are_told_apart_in_the_outputs(cells, tmp_path):
    """Every marker of the B cells named Rp1: markers.tsv lists them as Rp1, Rp1-1, ... and the summary says how
    they were told apart."""
    genes = ["Rp1" if g.startswith("B-cell-mk") else g for g in cells["genes"]]
    path = tmp_path / "a.h5ad"
    current_h5ad(path, dict(cells, genes=genes))
    result, paths = run(path, tmp_path / "out")
    rows = [line.split("\t") for line in paths["markers"].read_text().splitlines()[1:]]
    named = [gene for _, gene, *_ in rows if gene.startswith("Rp1")]
    assert len(named) >= 5 and len(set(named)) == len(named)
    assert len(set(result.gene_names)) == len(result.gene_names)
    n = genes.count("Rp1") - 1
    assert result.summary["duplicate gene names"] == (
        f"{n} genes named as an earlier one, told apart as AnnData's var_names_make_unique does: Rp1-1 for a "
        f"further Rp1, Rp1-2 for a further Rp1, Rp1-3 for a further Rp1, Rp1-4 for a further Rp1, Rp1-5 for a "
        f"further Rp1 and {n - 5} more")
