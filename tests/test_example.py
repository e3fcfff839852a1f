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


def test_recovers_planted_types(run):
    result, _, _ = run
    assert result.ari >= 0.9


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
