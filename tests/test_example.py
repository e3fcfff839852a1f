"""Smoke test of the example analysis at a tiny size: it recovers the planted cell types, writes its outputs and
goes through every function of the module."""
import os
import sys
from pathlib import Path

import numpy as np
import pytest

import varrow

pytest.importorskip("matplotlib")
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
import analysis  # noqa: E402
from stats import adjusted_rand_index, benjamini_hochberg, rank_sum_z, welch_t  # noqa: E402


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    calls = {name: 0 for name in varrow.__all__}
    originals = {name: getattr(varrow, name) for name in varrow.__all__}

    def counted(name):
        def call(*args, **kwargs):
            calls[name] += 1
            return originals[name](*args, **kwargs)
        return call

    out = tmp_path_factory.mktemp("example")
    with pytest.MonkeyPatch.context() as mp:
        for name in varrow.__all__:
            mp.setattr(varrow, name, counted(name))
        result, paths = analysis.main(["--cells", "1200", "--genes", "300", "--types", "5", "--samples", "4",
                                       "--chunk-size", "500", "--jobs", "1", "--umap-epochs", "50",
                                       "--out", str(out), "--quiet"])
    return result, paths, calls


def test_keeps_planted_types_apart(run):
    """At the default resolution no cluster mixes two planted types (each at least 90% one type) and every type
    is the majority of some cluster; the summary says how the resolution was chosen."""
    result, _, _ = run
    planted = result.src.truth.cell_type[result.kept]
    majority = []
    for c in range(result.n_clusters):
        counts = np.bincount(planted[result.labels == c])
        assert counts.max() >= 0.9 * counts.sum()
        majority.append(counts.argmax())
    assert sorted(set(majority)) == sorted(set(planted))
    assert result.ari >= 0.8
    assert result.summary["clusters"] == (f"{result.n_clusters} (Leiden at resolution 1, the default; "
                                          f"--resolution auto would choose {result.auto_resolution:g} from the sweep)")
    # the sweep's row of the resolution used is the clustering's own
    used = next(row for row in result.sweep if row["resolution"] == 1.0)
    assert used["clusters"] == result.n_clusters
    assert used["ARI vs planted types"] == pytest.approx(result.ari, abs=1e-12)


@pytest.mark.parametrize("asked", ["auto", "0.3"])
def test_resolution_option(asked, tmp_path):
    result, _ = analysis.main(["--cells", "600", "--genes", "300", "--types", "3", "--samples", "4", "--jobs", "1",
                               "--umap-epochs", "10", "--resolution", asked, "--out", str(tmp_path), "--quiet"])
    if asked == "auto":
        chosen = next(row for row in result.sweep if row["resolution"] == result.resolution)
        assert chosen["stability"] >= 0.9 and result.resolution == result.auto_resolution
        assert "chosen from the sweep (--resolution auto)" in result.summary["clusters"]
    else:
        assert result.resolution == 0.3
        assert result.summary["clusters"].startswith(f"{result.n_clusters} (Leiden at resolution 0.3, as given by "
                                                     "--resolution; auto would choose")


def sweep_rows(*rows):
    return [dict(resolution=r, clusters=k, stability=ari, silhouette=sil) for r, k, ari, sil in rows]


AGREE = "two seeds agree (adjusted Rand index at least 0.9)"


@pytest.mark.parametrize("sweep, chosen, rule", [
    (sweep_rows((0.1, 1, 1.0, np.nan), (0.4, 4, 0.95, 0.30), (1.0, 9, 0.92, 0.35), (2.0, 14, 0.6, 0.5)), 1.0,
     f"the best separated (highest silhouette) of the resolutions at which {AGREE} on more than one cluster"),
    (sweep_rows((0.1, 3, 0.95, 0.4), (0.4, 5, 0.95, 0.4), (1.0, 2, 0.97, np.nan)), 0.1,
     f"the best separated (highest silhouette) of the resolutions at which {AGREE} on more than one cluster"),
    (sweep_rows((0.1, 1, 1.0, np.nan), (0.2, 1, 1.0, np.nan), (0.4, 5, 0.2, 0.01), (1.0, 12, 0.3, 0.02)), 0.2,
     f"{AGREE} only on one cluster, so the highest resolution that gives it"),
    (sweep_rows((0.1, 3, 0.5, 0.05), (0.4, 5, 0.2, 0.01), (1.0, 12, 0.3, 0.02)), 0.1,
     f"{AGREE} at no resolution, so the best separated (highest silhouette) of all"),
])
def test_sweep_choice_says_how_it_was_made(sweep, chosen, rule):
    """The usual rule, a tie of silhouettes (the lower resolution) beside clusters too small to have one, one
    cluster where the seeds agree on nothing more, and the best separated of all where they agree nowhere."""
    from clusters import sweep_choice

    resolution, how, remark = sweep_choice(sweep)
    assert (resolution, how) == (chosen, rule)
    assert (remark == "") == rule.startswith("the best separated (highest")


def test_expression_panel_says_where_its_gene_is_detected(run):
    """The summary and the caption count the cells in which the shown gene is detected, as the figure shows it
    cell by cell: most of its cluster's cells, a smaller share of the others (here, of 300 genes at 1,700
    counts per cell, every gene is detected in many cells)."""
    result, _, _ = run
    inside = result.labels == result.shown_cluster
    detected = result.shown_expr > 0
    n_in, n_out = int(detected[inside].sum()), int(detected[~inside].sum())
    assert n_in >= 0.5 * inside.sum() and n_out / (~inside).sum() < n_in / inside.sum()
    assert result.summary["gene shown in the figure"] == (
        f"{result.gene_names[result.shown_gene]}, a marker of cluster {result.shown_cluster}: detected in "
        f"{n_in:,} of its {inside.sum():,} cells ({100 * n_in / inside.sum():.0f}%) and in {n_out:,} of the "
        f"{(~inside).sum():,} other cells ({100 * n_out / (~inside).sum():.0f}%)")
    assert result.shown_reason.startswith(f"cluster {result.shown_cluster}: detected in ")


def test_marking_gene_passes_over_rare_and_shared_genes():
    """Cluster 0, the largest, has a gene detected in only 6 of its cells and nowhere else (most of its
    expression there) and a good marker it shares with cluster 1; cluster 1 has a gene detected in most of its
    cells and few of the others: that one is shown. Cluster 2, under 5% of the cells, is not looked at, though
    its gene is detected in all of its cells and none of the others."""
    from types import SimpleNamespace

    rare, shared, specific, of_small_cluster = 0, 1, 2, 3
    sizes = np.array([600, 380, 20])
    detected = np.array([[6, 480, 30, 0], [0, 266, 228, 0], [0, 0, 0, 20]])
    found = analysis.Analysis.marking_gene(SimpleNamespace(detected=detected, cluster_sizes=sizes, n=1000))
    assert found == (specific, 1)
    assert rare != found[0] != shared and of_small_cluster != found[0]


def test_cluster_colours_are_distinct():
    """Twenty colours, no two alike (CIELAB distance at least 20, where a paired palette's light and dark
    shades of neighbouring hues come closer)."""
    from report import CLUSTER_COLOURS, cluster_colours

    rgb = np.array([[int(h[i:i + 2], 16) / 255 for i in (1, 3, 5)] for h in CLUSTER_COLOURS])
    linear = np.where(rgb <= 0.04045, rgb / 12.92, ((rgb + 0.055) / 1.055) ** 2.4)
    xyz = linear @ np.array([[0.4124, 0.3576, 0.1805], [0.2126, 0.7152, 0.0722], [0.0193, 0.1192, 0.9505]]).T
    xyz /= [0.95047, 1.0, 1.08883]
    f = np.where(xyz > (6 / 29) ** 3, np.cbrt(xyz), xyz / (3 * (6 / 29) ** 2) + 4 / 29)
    lab = np.column_stack([116 * f[:, 1] - 16, 500 * (f[:, 0] - f[:, 1]), 200 * (f[:, 1] - f[:, 2])])
    distance = np.sqrt(((lab[:, None] - lab[None]) ** 2).sum(-1))
    assert len(CLUSTER_COLOURS) == 20 and distance[np.triu_indices(20, 1)].min() >= 20
    assert cluster_colours(22)[20:] == CLUSTER_COLOURS[:2]


def test_writes_figure_and_tables(run):
    _, paths, _ = run
    assert paths["figure"].read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    text = paths["summary"].read_text()
    assert "adjusted Rand index vs planted types" in text and "## Time per stage" in text
    # the resolution is written one way: as "resolution 1" in the heading, so "| 1 |" in the sweep's table
    sweep = text.split("## Leiden resolution sweep (used: 1, ")[1].split("\n## ")[0]
    assert "\n| 1 | " in sweep and "| 1.0 |" not in sweep
    assert len(paths["markers"].read_text().splitlines()) > 1


def test_writes_a_row_per_kept_cell(run):
    """cells.tsv: the cell's id first, then its cluster, UMAP position, labels and QC totals."""
    result, paths, _ = run
    lines = paths["cells"].read_text().splitlines()
    assert lines[0].split("\t") == ["cell", "cluster", "umap_1", "umap_2", "batch", "sample", "condition",
                                    "planted_type", "total_counts", "genes_detected"]
    rows = [line.split("\t") for line in lines[1:]]
    assert len(rows) == result.n
    assert [r[0] for r in rows] == [str(i) for i in result.kept]
    np.testing.assert_array_equal([int(r[1]) for r in rows], result.labels)
    np.testing.assert_allclose([[float(r[2]), float(r[3])] for r in rows], result.umap, atol=5e-5)
    batch, names = result.src.obs["batch"]
    assert [r[4] for r in rows] == [names[b] for b in batch[result.kept]]
    truth = result.src.truth
    assert [r[7] for r in rows] == [truth.type_names[t] for t in truth.cell_type[result.kept]]


def test_every_function_is_used(run):
    _, _, calls = run
    assert [name for name, n in calls.items() if n == 0] == []


def test_statistics_helpers_against_scipy():
    stats = pytest.importorskip("scipy.stats")
    sklearn_metrics = pytest.importorskip("sklearn.metrics")
    rng = np.random.default_rng(3)
    a, b = rng.integers(0, 4, 300), rng.integers(0, 5, 300)
    assert adjusted_rand_index(a, b) == pytest.approx(sklearn_metrics.adjusted_rand_score(a, b))
    assert adjusted_rand_index(a, (a + 1) % 4) == pytest.approx(1.0)
    p = np.array([0.01, np.nan, 0.04, 0.03, 0.5])
    expected = np.full(5, np.nan)
    expected[[0, 2, 3, 4]] = stats.false_discovery_control(p[[0, 2, 3, 4]])
    np.testing.assert_allclose(benjamini_hochberg(p), expected)

    # Rank-sum z and Welch t of two groups against scipy, from varrow's rank sums and group sums.
    x = np.concatenate([rng.poisson(2.0, 40), rng.poisson(3.0, 60)]).astype(np.float32)
    group = np.repeat([0, 1], [40, 60]).astype(np.uint32)
    nonzero = np.flatnonzero(x)
    rank_sums, ties = varrow.wilcoxon_rank_sums(np.zeros(nonzero.size, np.uint32), x[nonzero], group[nonzero], 1,
                                                np.array([40, 60], np.uint64))
    z = rank_sum_z(rank_sums, ties, np.array([40, 60]))
    x64 = x.astype(np.float64)
    oracle = stats.mannwhitneyu(x64[:40], x64[40:], use_continuity=False, method="asymptotic")
    assert varrow.normal_pvalues(np.ascontiguousarray(z[0]))[0] == pytest.approx(oracle.pvalue, rel=1e-9)
    sums = np.array([[x64[:40].sum()], [x64[40:].sum()]])
    sumsq = np.array([[(x64[:40] ** 2).sum()], [(x64[40:] ** 2).sum()]])
    t, df = welch_t(sums, sumsq, np.array([40, 60]))
    welch = stats.ttest_ind(x64[:40], x64[40:], equal_var=False)
    assert t[0, 0] == pytest.approx(welch.statistic, rel=1e-9)
    assert varrow.t_pvalues(t[0], df[0])[0] == pytest.approx(welch.pvalue, rel=1e-9)


def test_dataset_line_says_one_batch_in_the_singular():
    from synthetic import Synthetic

    source = Synthetic(200, 300, n_types=2, n_samples=2, n_batches=1, jobs=1)
    source.close()
    assert source.description.endswith(": 200 cells x 300 genes, 2 cell types, 2 samples in 1 batch (seed 0)")


def test_synthetic_counts_do_not_depend_on_chunk_size():
    from synthetic import Synthetic

    def dense(chunk_size):
        source = Synthetic(1300, 300, chunk_size=chunk_size, jobs=1)
        x = np.zeros((1300, 300), np.float32)
        for ch in source.chunks():
            rows = ch.first_cell + np.repeat(np.arange(len(ch.indptr) - 1), np.diff(ch.indptr))
            x[rows, np.asarray(ch.genes)] = ch.values
        source.close()
        return x

    whole = dense(1300)
    assert whole.sum() > 0
    np.testing.assert_array_equal(dense(333), whole)


@pytest.mark.parametrize("low", [np.log1p(592.044), np.log1p(592.0), np.log1p(0.3), np.log1p(1e6 - 0.5), -1.0,
                                 *np.log1p(np.random.default_rng(4).uniform(0, 5000, 40))])
def test_count_bound_is_the_fewest_counts_a_kept_cell_has(low):
    """"fewer than N counts" is true of integer counts: N is the least count the rule log1p(count) < low keeps
    (592.044 gives 593, so a cell of 592 counts is among those "fewer than" it)."""
    from quality import least_kept

    counts = np.arange(0, 1_000_001, dtype=np.float64)
    removed = np.log1p(counts) < low
    assert least_kept(low) == int(np.argmin(removed)) and not removed[least_kept(low):].any()


def test_share_bound_keeps_every_cell_on_its_side():
    from quality import share_bound

    rng = np.random.default_rng(5)
    shares = np.concatenate([rng.uniform(0, 0.2, 500), [0.12345, 0.1235, 0.05]])
    for threshold in (0.1234567, 0.12346, 0.05, 0.15):
        removed = shares > threshold
        printed = share_bound(threshold, shares, removed)
        np.testing.assert_array_equal(100 * shares > float(printed), removed)
    few = np.array([0.1, 0.12345, 0.1236, 0.2])  # 12.3% would be false of the second, 12.35% is true
    assert share_bound(0.12346, few, few > 0.12346) == "12.35"
    assert share_bound(0.05, few, few > 0.05) == "5.0"


def test_duplicate_names_are_told_apart_as_anndata_does():
    """The first bearer keeps the name; later ones get -1, -2, ... passing over names already in the list."""
    from data import unique_names

    assert unique_names(["val", "val", "val-1", "val-1"]) == (["val", "val-2", "val-1", "val-1-1"],
                                                              [("val", "val-2"), ("val-1", "val-1-1")])
    assert unique_names(["Rp1", "Actb", "Rp1", "Rp1"])[0] == ["Rp1", "Actb", "Rp1-1", "Rp1-2"]
    assert unique_names(["A", "B"]) == (["A", "B"], [])


# ---- the workers line: the module's own rules for VARROW_NUM_THREADS and OMP_NUM_THREADS ------------------

CPU = os.sysconf("SC_NPROCESSORS_ONLN")
BEYOND_64_BITS = "99999999999999999999"
WORKERS = [
    # VARROW_NUM_THREADS, OMP_NUM_THREADS, the workers, what set them ("lowered": the module warns)
    (None, None, CPU, "one per processor"),
    ("2", "3", 2, "VARROW_NUM_THREADS"),
    (" 2", None, 2, "VARROW_NUM_THREADS"),          # white space may lead
    ("+2", "3", 2, "VARROW_NUM_THREADS"),           # and a sign
    ("\t\v3", None, 3, "VARROW_NUM_THREADS"),
    ("2 ", "3", 3, "OMP_NUM_THREADS"),              # but nothing may follow: not a number
    ("-2", "3", 3, "OMP_NUM_THREADS"),
    ("abc", "3", 3, "OMP_NUM_THREADS"),
    ("\u00b2", "3", 3, "OMP_NUM_THREADS"),           # a digit, but not one C reads
    ("0x10", None, CPU, "one per processor"),
    ("0", "3", CPU, "one per processor"),           # 0 is the default, whatever OMP_NUM_THREADS holds
    ("", "0", CPU, "one per processor"),
    (str(CPU + 2), None, CPU + 2, "VARROW_NUM_THREADS"),
    ("100000000", None, CPU, "lowered"),           # beyond any system's process ids
    (" -2", "3", 3, "OMP_NUM_THREADS"),             # nor a sign of a negative count, after white space too
    (BEYOND_64_BITS, "3", CPU, "lowered"),
]
PROBE = """import os, numpy as np, varrow
before = len(os.listdir("/proc/self/task"))
varrow.knn_graph(np.random.default_rng(0).normal(size=(300, 4)).astype(np.float32), 5)
print(len(os.listdir("/proc/self/task")) - before + 1)
"""


@pytest.mark.parametrize("threads, omp, workers, source", WORKERS)
def test_workers_line_says_what_the_module_uses(threads, omp, workers, source):
    """The example's reading of the variables against the module's own: the threads its pool starts on a
    first call (the caller is one of its workers), and its warning when it lowers the count."""
    import subprocess

    env = {k: v for k, v in os.environ.items() if k not in ("VARROW_NUM_THREADS", "OMP_NUM_THREADS")}
    env.update({name: value for name, value in (("VARROW_NUM_THREADS", threads), ("OMP_NUM_THREADS", omp))
                if value is not None})
    count, why = analysis.varrow_workers(env)
    assert count == workers
    if source == "lowered":
        assert why.startswith("one per processor: VARROW_NUM_THREADS asks for ") and why.endswith(
            ", more threads than the system lets this process start")
    else:
        assert why == (source if source == "one per processor" else f"set by {source}")

    env["PYTHONPATH"] = os.pathsep.join([str(Path(varrow.__file__).resolve().parent), env.get("PYTHONPATH", "")])
    done = subprocess.run([sys.executable, "-c", PROBE], env=env, capture_output=True, text=True, timeout=60)
    seen = (int(done.stdout), "asks for more threads than the system lets this process start" in done.stderr)
    assert seen == (workers, source == "lowered")
