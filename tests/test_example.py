"""Smoke test of the example analysis at a tiny size: it recovers the planted cell types, writes its outputs and
goes through every function of the module."""
import sys
from pathlib import Path

import numpy as np
import pytest

import varrow

pytest.importorskip("matplotlib")
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
import analysis  # noqa: E402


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


def test_expression_panel_shows_a_gene_that_marks_its_cluster(run):
    """Of the shown gene's expression, as the figure shows it cell by cell, more than half lies in its cluster,
    whose cells express it at least twice as much on average as the others."""
    result, _, _ = run
    inside = result.labels == result.shown_cluster
    assert result.shown_expr[inside].sum() > 0.5 * result.shown_expr.sum()
    assert result.shown_expr[inside].mean() >= 2 * result.shown_expr[~inside].mean()


def test_marking_gene_passes_over_genes_expressed_everywhere():
    """Cluster 0's best-ranked gene is expressed in every cell, a little more in cluster 0, the largest; the
    gene shown is its next, expressed mostly there. Cluster 1 is not looked at."""
    from types import SimpleNamespace

    ubiquitous, specific, of_cluster_1 = 0, 1, 2
    mean_expr = np.array([[2.4, 1.5, 0.0], [2.0, 0.02, 3.0]])
    found = analysis.Analysis.marking_gene(SimpleNamespace(
        mean_expr=mean_expr, cluster_sizes=np.array([600, 400]), n=1000, n_clusters=2,
        z=np.array([[40.0, 30.0, -20.0], [-40.0, -30.0, 50.0]])))
    assert found[:2] == (specific, 0)
    assert found[2] == pytest.approx(600 * 1.5 / (600 * 1.5 + 400 * 0.02))
    assert ubiquitous != found[0] != of_cluster_1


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
    assert len(paths["markers"].read_text().splitlines()) > 1


def test_every_function_is_used(run):
    _, _, calls = run
    assert [name for name, n in calls.items() if n == 0] == []


def test_statistics_helpers_against_scipy():
    stats = pytest.importorskip("scipy.stats")
    sklearn_metrics = pytest.importorskip("sklearn.metrics")
    rng = np.random.default_rng(3)
    a, b = rng.integers(0, 4, 300), rng.integers(0, 5, 300)
    assert analysis.adjusted_rand_index(a, b) == pytest.approx(sklearn_metrics.adjusted_rand_score(a, b))
    assert analysis.adjusted_rand_index(a, (a + 1) % 4) == pytest.approx(1.0)
    p = np.array([0.01, np.nan, 0.04, 0.03, 0.5])
    expected = np.full(5, np.nan)
    expected[[0, 2, 3, 4]] = stats.false_discovery_control(p[[0, 2, 3, 4]])
    np.testing.assert_allclose(analysis.benjamini_hochberg(p), expected)

    # Rank-sum z and Welch t of two groups against scipy, from varrow's rank sums and group sums.
    x = np.concatenate([rng.poisson(2.0, 40), rng.poisson(3.0, 60)]).astype(np.float32)
    group = np.repeat([0, 1], [40, 60]).astype(np.uint32)
    nonzero = np.flatnonzero(x)
    rank_sums, ties = varrow.wilcoxon_rank_sums(np.zeros(nonzero.size, np.uint32), x[nonzero], group[nonzero], 1,
                                                np.array([40, 60], np.uint64))
    z = analysis.rank_sum_z(rank_sums, ties, np.array([40, 60]))
    x64 = x.astype(np.float64)
    oracle = stats.mannwhitneyu(x64[:40], x64[40:], use_continuity=False, method="asymptotic")
    assert varrow.normal_pvalues(np.ascontiguousarray(z[0]))[0] == pytest.approx(oracle.pvalue, rel=1e-9)
    sums = np.array([[x64[:40].sum()], [x64[40:].sum()]])
    sumsq = np.array([[(x64[:40] ** 2).sum()], [(x64[40:] ** 2).sum()]])
    t, df = analysis.welch_t(sums, sumsq, np.array([40, 60]))
    welch = stats.ttest_ind(x64[:40], x64[40:], equal_var=False)
    assert t[0, 0] == pytest.approx(welch.statistic, rel=1e-9)
    assert varrow.t_pvalues(t[0], df[0])[0] == pytest.approx(welch.pvalue, rel=1e-9)


def test_synthetic_counts_do_not_depend_on_chunk_size():
    from data import Synthetic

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
