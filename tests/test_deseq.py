"""deseq2_fit: argument checks, size factors, the coefficient fit against statsmodels, outlier replacement,
trend fallbacks, worker-count invariance and an end-to-end comparison with R's DESeq2."""
import csv
import gzip
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from scipy import stats

import varrow

FIXTURE = Path(__file__).parent / "deseq_fixture"


def two_groups(m):
    return np.column_stack([np.ones(m), np.repeat([0.0, 1.0], [m // 2, m - m // 2])])


def simulate(n_genes=200, m=8, seed=0, lfc_sd=1.0):
    rng = np.random.default_rng(seed)
    design = two_groups(m)
    base = np.exp(rng.normal(4.0, 1.2, n_genes))
    lfc = np.where(rng.random(n_genes) < 0.3, rng.normal(0, lfc_sd, n_genes), 0.0)
    disp = 0.05 + 1.0 / base
    sf = np.exp(rng.normal(0, 0.25, m))
    mu = base[:, None] * np.exp(np.outer(lfc, design[:, 1])) * sf
    size = 1 / disp[:, None]
    counts = rng.negative_binomial(size, size / (size + mu)).astype(np.float64)
    return counts, design


@pytest.fixture(scope="module")
def small():
    counts, design = simulate()
    return counts, design, varrow.deseq2_fit(counts, design, reduced=np.ones((design.shape[0], 1)))


# ---------------------------------------------------------------------------------------------- arguments

def _call(**kw):
    counts, design = simulate(20, 6)
    args = dict(counts=counts, design=design)
    args.update(kw)
    return varrow.deseq2_fit(**args)


@pytest.mark.parametrize("kw, message", [
    (dict(design=two_groups(5)), "design must have one row per sample (column of counts)"),
    (dict(counts=np.asfortranarray(simulate(20, 6)[0])), "counts must be C-contiguous"),
    (dict(design=np.asfortranarray(two_groups(6))), "design must be C-contiguous"),
    (dict(size_factors=np.ones(12)[::2]), "size_factors must be C-contiguous"),
    (dict(sf_type="Ratio"), 'sf_type must be "ratio" or "poscounts"'),
    (dict(fit_type="local"), 'fit_type must be "parametric" or "mean"'),
    (dict(design=np.ones((6, 0))), "model matrix must be (n_samples, n_coefs)"),
    (dict(design=np.column_stack([np.ones(6), np.ones(6)])),
     "the model matrix is not full rank, so the model cannot be fit as specified"),
    (dict(design=np.column_stack([np.ones(6), np.zeros(6)])),
     "the model matrix is not full rank, so the model cannot be fit as specified"),
    # A NaN gave NaN betas and p-values reported as success, an infinity "not full rank".
    *[(dict(design=np.where(np.arange(12).reshape(6, 2) == 7, bad, two_groups(6))),
       "design must hold only finite values") for bad in (np.nan, np.inf, -np.inf)],
    *[(dict(reduced=np.where(np.arange(6)[:, None] == 4, bad, np.ones((6, 1)))),
       "reduced must hold only finite values") for bad in (np.nan, np.inf, -np.inf)],
    (dict(design=np.column_stack([np.ones(6), [0, 0, 0, 1, 1, np.nan]]), sf_type="Ratio"),
     'sf_type must be "ratio" or "poscounts"'),  # the method strings are checked first
    (dict(reduced=np.ones((5, 1))), "reduced design must have one row per sample"),
    (dict(reduced=np.asfortranarray(two_groups(6)[:, ::-1] * [1, 2])), "reduced must be C-contiguous"),
    (dict(reduced=two_groups(6)),
     "the reduced design must have the same samples and fewer coefficients than the full design"),
    (dict(counts=np.full((3, 6), 2.5)), "counts must be non-negative integers"),
    (dict(counts=np.full((3, 6), -1.0)), "counts must be non-negative integers"),
    (dict(counts=np.full((3, 6), np.nan)), "counts must be non-negative integers"),
    (dict(counts=np.full((3, 6), np.inf)), "counts must be non-negative integers"),
    (dict(counts=np.ones((3, 4)), design=np.eye(4)),
     "the number of samples and the number of model coefficients are equal, i.e., there are no replicates to "
     "estimate the dispersion"),
    (dict(size_factors=np.ones(7)), "size_factors must have one value per sample"),
    (dict(counts=np.zeros((3, 6))),
     'every gene contains at least one zero, cannot compute log geometric means; use sf_type="poscounts"'),
    (dict(counts=np.zeros((0, 6))),
     'every gene contains at least one zero, cannot compute log geometric means; use sf_type="poscounts"'),
    (dict(counts=np.zeros((3, 6)), size_factors=np.ones(6)), "all genes have zero counts"),
    (dict(counts=np.tile([0.0, 1, 1, 1, 1, 1], (3, 1))),
     'every gene contains at least one zero, cannot compute log geometric means; use sf_type="poscounts"'),
    (dict(counts=np.tile([0.0, 1, 1, 1, 1, 1], (3, 1)), sf_type="poscounts"),
     "a sample has no positive counts in genes usable for size factors"),
    # Mended: unusable caller factors and min_mu used to give NaN fits and negative replaced counts.
    (dict(size_factors=np.array([1, 1, 0.0, 1, 1, 1])), "size_factors must be finite and positive"),
    (dict(size_factors=np.array([1, 1, -2.0, 1, 1, 1])), "size_factors must be finite and positive"),
    (dict(size_factors=np.array([1, 1, np.nan, 1, 1, 1])), "size_factors must be finite and positive"),
    (dict(size_factors=np.array([1, 1, np.inf, 1, 1, 1])), "size_factors must be finite and positive"),
    (dict(min_mu=0.0), "min_mu must be positive and finite"),
    (dict(min_mu=np.nan), "min_mu must be positive and finite"),
])
def test_refused_input(kw, message):
    with pytest.raises(ValueError) as e:
        _call(**kw)
    assert str(e.value) == message


@pytest.mark.parametrize("change, name", [
    (lambda c, d: dict(counts=c.astype(np.float32)), "counts"),
    (lambda c, d: dict(counts=c[:, 0].copy()), "counts"),
    (lambda c, d: dict(design=d.astype(np.float32)), "design"),
    (lambda c, d: dict(size_factors=[1.0] * 6), "size_factors"),
    (lambda c, d: dict(sf_type=1), "sf_type"),
    (lambda c, d: dict(fit_type=None), "fit_type"),
    (lambda c, d: dict(min_mu="0.5"), "min_mu"),
    (lambda c, d: dict(reduced=np.ones(6)), "reduced"),
])
def test_conversion_errors(change, name):
    counts, design = simulate(20, 6)
    args = dict(counts=counts, design=design)
    args.update(change(counts, design))
    with pytest.raises(TypeError) as e:
        varrow.deseq2_fit(**args)
    assert str(e.value).startswith(f"argument '{name}': "), str(e.value)


# ------------------------------------------------------------------------------------------ size factors

def ratio_factors(counts):
    with np.errstate(divide="ignore"):
        lgm = np.log(counts).mean(axis=1)
    ok = np.isfinite(lgm)
    return np.array([np.exp(np.median((np.log(c[ok & (c > 0)]) - lgm[ok & (c > 0)]))) for c in counts.T])


def poscounts_factors(counts):
    with np.errstate(divide="ignore"):
        logs = np.where(counts > 0, np.log(np.where(counts > 0, counts, 1)), 0.0)
    lgm = np.where((counts > 0).any(axis=1), logs.sum(axis=1) / counts.shape[1], -np.inf)
    ok = np.isfinite(lgm)
    sf = np.array([np.exp(np.median(np.log(c[ok & (c > 0)]) - lgm[ok & (c > 0)])) for c in counts.T])
    return sf / np.exp(np.mean(np.log(sf)))


def test_size_factors_against_numpy():
    counts, design = simulate(150, 8, seed=3)
    counts[:10, 2] = 0  # genes with a zero drop out of the ratios, not out of poscounts
    r = varrow.deseq2_fit(counts, design)
    np.testing.assert_allclose(r["size_factors"], ratio_factors(counts), rtol=1e-12)
    p = varrow.deseq2_fit(counts, design, sf_type="poscounts")
    np.testing.assert_allclose(p["size_factors"], poscounts_factors(counts), rtol=1e-12)
    np.testing.assert_allclose(np.exp(np.mean(np.log(p["size_factors"]))), 1.0, rtol=1e-12)
    q = counts / r["size_factors"]
    np.testing.assert_allclose(r["baseMean"], q.mean(axis=1), rtol=1e-12)
    np.testing.assert_allclose(r["baseVar"], q.var(axis=1, ddof=1), rtol=1e-10)


def test_given_size_factors_any_shape_and_doubling():
    counts, design = simulate(100, 6, seed=4)
    sf = np.linspace(0.5, 2.0, 6)
    r = varrow.deseq2_fit(counts, design, size_factors=sf.reshape(1, 6), sf_type="poscounts")
    assert r["size_factors"].tolist() == sf.tolist()
    # Doubling one sample's counts doubles its ratio factor relative to the others.
    doubled = counts.copy()
    doubled[:, 1] *= 2
    a = varrow.deseq2_fit(counts, design)["size_factors"]
    b = varrow.deseq2_fit(doubled, design)["size_factors"]
    np.testing.assert_allclose(b / a, 2.0 ** (np.where(np.arange(6) == 1, 1, 0) - 1 / 6), rtol=1e-12)


# ------------------------------------------------------------------------------------------ result record

def test_result_keys(small):
    counts, design, res = small
    keys = list(res)
    assert keys[:18] == ["size_factors", "baseMean", "baseVar", "allZero", "dispGeneEst", "dispGeneIter", "dispFit",
                         "dispMAP", "dispersion", "dispOutlier", "beta", "beta_cov", "betaConv", "betaIter",
                         "deviance", "cooks", "maxCooks", "replace"]
    assert keys[18:] == ["fitType", "trend", "dispPriorVar", "varLogDispEsts", "messages", "devianceReduced",
                         "LRTStatistic", "LRTPvalue", "betaConvReduced", "cooksCutoff"]
    g, m = counts.shape
    assert res["beta"].shape == (g, 2) and res["beta_cov"].shape == (g, 2, 2) and res["cooks"].shape == (g, m)
    assert res["allZero"].dtype == bool and res["replace"].dtype == bool
    without = varrow.deseq2_fit(counts, design)
    assert list(without)[-3:] == ["varLogDispEsts", "messages", "cooksCutoff"]
    assert "replaceCounts" not in without  # four samples per cell: none replaceable


def test_all_zero_gene_keeps_defaults():
    counts, design = simulate(60, 6, seed=5)
    counts[7] = 0
    r = varrow.deseq2_fit(counts, design, reduced=np.ones((6, 1)))
    assert r["allZero"][7] and r["baseMean"][7] == 0 and r["baseVar"][7] == 0
    for key in ("dispGeneEst", "dispGeneIter", "dispFit", "dispMAP", "dispersion", "betaIter", "deviance",
                "maxCooks", "devianceReduced", "LRTStatistic", "LRTPvalue"):
        assert np.isnan(r[key][7]), key
    assert np.isnan(r["beta"][7]).all() and np.isnan(r["beta_cov"][7]).all() and np.isnan(r["cooks"][7]).all()
    assert not (r["betaConv"][7] or r["replace"][7] or r["dispOutlier"][7] or r["betaConvReduced"][7])


@pytest.mark.parametrize("m, p, expected", [(6, 2, 18.0), (7, 1, stats.f.ppf(0.99, 1, 6)),
                                            (12, 3, stats.f.ppf(0.99, 3, 9))])
def test_cooks_cutoff(m, p, expected):
    counts, _ = simulate(30, m, seed=6)
    design = np.column_stack([np.ones(m)] + [np.arange(m) % (k + 2) == 0 for k in range(p - 1)]).astype(float)
    r = varrow.deseq2_fit(counts, design)
    assert r["cooksCutoff"] == pytest.approx(expected, rel=1e-12)


# ---------------------------------------------------------------------------------- coefficient fit / LRT

def nb_loglik(y, mu, alpha):
    r = 1 / alpha
    return stats.nbinom.logpmf(y, r, r / (r + mu)).sum()


def test_coefficients_and_lrt_against_statsmodels(small):
    sm = pytest.importorskip("statsmodels.api")
    counts, design, res = small
    sf = res["size_factors"]
    m = len(sf)
    # A reduced design other than a column of ones goes through the coefficient fit itself.
    twos = varrow.deseq2_fit(counts, design, reduced=np.full((m, 1), 2.0))
    for g in range(0, counts.shape[0], 23):
        alpha = res["dispersion"][g]
        fam = sm.families.NegativeBinomial(alpha=alpha)
        full = sm.GLM(counts[g], design, family=fam, offset=np.log(sf)).fit(tol=1e-13, maxiter=200)
        red = sm.GLM(counts[g], np.ones((m, 1)), family=fam, offset=np.log(sf)).fit(tol=1e-13, maxiter=200)
        # NB: IRLS stops on a relative deviance change of 1e-8, which leaves the coefficients ~1e-5 from the
        # optimum on genes with few counts; the ridge of 1e-6 adds far less.
        np.testing.assert_allclose(res["beta"][g], full.params / np.log(2), atol=1e-4)
        np.testing.assert_allclose(res["deviance"][g], -2 * full.llf, rtol=1e-9)
        se = np.sqrt(np.diag(full.cov_params())) / np.log(2)
        np.testing.assert_allclose(np.sqrt(np.diagonal(res["beta_cov"][g])), se, rtol=1e-4)
        np.testing.assert_allclose(twos["LRTStatistic"][g], 2 * (full.llf - red.llf), rtol=1e-7, atol=1e-7)
        # An intercept-only reduced design takes the mean of the normalised counts in closed form.
        closed = -2 * nb_loglik(counts[g], sf * np.mean(counts[g] / sf), alpha)
        np.testing.assert_allclose(res["devianceReduced"][g], closed, rtol=1e-10)
    np.testing.assert_allclose(res["LRTPvalue"], stats.chi2.sf(np.maximum(res["LRTStatistic"], 0), 1), rtol=1e-10)


def test_doubled_group_mean_gives_unit_log2_fold_change():
    m = 10
    design = two_groups(m)
    rng = np.random.default_rng(8)
    counts = np.round(rng.uniform(50, 5000, (80, 1)) * np.where(design[:, 1] == 1, 2.0, 1.0)
                      * rng.uniform(0.9, 1.1, (80, m)))
    counts[0] = np.where(design[:, 1] == 1, 2000, 1000)
    r = varrow.deseq2_fit(counts, design, size_factors=np.ones(m))
    assert r["beta"][0, 1] == pytest.approx(1.0, abs=1e-4)
    assert r["betaConv"].all() and (r["betaIter"] >= 2).all()


# -------------------------------------------------------------------------------- trend and MAP stage

def small_df_prior_var(residuals, df):
    """The small-sample prior variance re-derived with scipy: the variance v on a grid for which
    ln(chi2_df / df) + N(0, v) matches the residuals' histogram best (KL divergence), smoothed by a local
    quadratic fit over 40 of the 200 grid points and read off a fine grid."""
    breaks = np.arange(-20, 21) / 2.0
    r = residuals[np.abs(residuals) < 10]
    obs = np.histogram(r, bins=breaks)[0] / (r.size * 0.5)
    lo, hi = np.arange(4000) * 44.0 / 4000 - 40, np.arange(1, 4001) * 44.0 / 4000 - 40
    mid, p = (lo + hi) / 2, stats.chi2.cdf(np.exp(hi) * df, df) - stats.chi2.cdf(np.exp(lo) * df, df)
    grid = np.arange(200) * 8.0 / 199
    kl = []
    for v in grid:
        if v == 0:
            mass = np.histogram(mid, bins=breaks, weights=p)[0]
        else:
            mass = (np.diff(stats.norm.cdf((breaks[None, :] - mid[:, None]) / np.sqrt(v)), axis=1)
                    * p[:, None]).sum(axis=0)
        dens = mass / (mass.sum() * 0.5)
        small = min(dens[dens > 0].min(), obs[obs > 0].min())
        kl.append(np.sum(obs * (np.log(obs + small) - np.log(dens + small))))
    kl = np.array(kl)
    fine = np.arange(1000) * 8.0 / 999
    smooth = []
    for x0 in fine:
        d = np.abs(grid - x0)
        u = d / max(np.sort(d)[39], 1e-12)
        w = np.where(u < 1, (1 - u ** 3) ** 3, 0.0)
        basis = np.vander(grid - x0, 3, increasing=True)
        beta = np.linalg.solve(basis.T @ (w[:, None] * basis), basis.T @ (w * kl))
        smooth.append(beta[0])
    return fine[int(np.argmin(smooth))]


@pytest.mark.parametrize("m", [3, 4, 5])  # two coefficients: 1, 2 and 3 residual degrees of freedom
def test_small_sample_prior_variance_against_scipy(m):
    rng = np.random.default_rng(m)
    n_genes = 600
    design = two_groups(m)
    mean = np.exp(rng.normal(5.0, 1.0, n_genes))
    disp = np.exp(rng.normal(np.log(0.1), 1.5, n_genes))  # a wide spread: a prior variance above its floor
    size = 1 / disp[:, None]
    counts = rng.negative_binomial(size, size / (size + mean[:, None] * np.ones(m))).astype(np.float64)
    fit = varrow.deseq2_fit(counts, design)
    keep = fit["dispGeneEst"] >= 100 * 1e-8
    residuals = np.log(fit["dispGeneEst"][keep]) - np.log(fit["dispFit"][keep])
    expected = max(small_df_prior_var(residuals, m - 2), 0.25)
    assert expected > 0.25
    assert fit["dispPriorVar"] == pytest.approx(expected, rel=1e-9, abs=1e-12)


def test_fit_type_mean_and_parametric_fallback():
    counts, design = simulate(150, 8, seed=9)
    r = varrow.deseq2_fit(counts, design, fit_type="mean")
    assert r["fitType"] == "mean" and r["trend"].shape == (1,) and r["messages"] == []
    np.testing.assert_array_equal(r["dispFit"], r["trend"][0])
    assert r["dispPriorVar"] >= 0.25
    # Dispersions that grow with the mean cannot follow a + b/mean with positive a, b.
    rng = np.random.default_rng(10)
    base = np.exp(rng.uniform(1, 7, 300))
    disp = 0.002 * base ** 0.8
    mu = np.repeat(base[:, None], 8, axis=1)
    counts = rng.negative_binomial(1 / disp[:, None], 1 / (1 + disp[:, None] * mu)).astype(float)
    f = varrow.deseq2_fit(counts, design)
    assert f["fitType"] == "mean" and f["trend"].shape == (1,)
    assert f["messages"] == ['the parametric dispersion trend (a + b/mean) did not fit; using fit_type="mean" '
                             '(DESeq2 would substitute a local regression)']


def test_underdispersed_counts_skip_map():
    # Constant normalised counts: every gene-wise estimate sits at the floor, so no trend, no MAP search.
    m = 6
    counts = np.tile(np.arange(10, 310, 10, dtype=float)[:, None], (1, m))
    r = varrow.deseq2_fit(counts, two_groups(m))
    assert r["messages"] == ["all gene-wise dispersion estimates are within 2 orders of magnitude from the minimum "
                             "value; using their mean as the trend"]
    np.testing.assert_array_equal(r["dispGeneEst"], 1e-8)
    np.testing.assert_array_equal(r["trend"], [1e-7])
    np.testing.assert_array_equal(r["dispMAP"], 1e-7)
    np.testing.assert_array_equal(r["dispersion"], 1e-7)
    assert r["dispPriorVar"] == 0.25 and np.isnan(r["varLogDispEsts"]) and not r["dispOutlier"].any()


@pytest.mark.parametrize("m, p", [(5, 2), (6, 2), (12, 2)])  # df 3 uses the histogram fit, df 4+ trigamma
def test_dispersions_stay_in_range(m, p):
    counts, design = simulate(120, m, seed=11)
    r = varrow.deseq2_fit(counts, design)
    hi = max(m, 10)
    for key in ("dispGeneEst", "dispMAP"):
        assert ((r[key] >= 1e-8) & (r[key] <= hi)).all(), key
    assert r["dispPriorVar"] >= 0.25
    outl = r["dispOutlier"]
    np.testing.assert_array_equal(r["dispersion"][outl], r["dispGeneEst"][outl])
    np.testing.assert_array_equal(r["dispersion"][~outl], r["dispMAP"][~outl])


# --------------------------------------------------------------------------- Cook's distances, replacement

def outlier_fixture(m=7, n_genes=120, seed=12):
    counts, _ = simulate(n_genes, m, seed=seed)
    design = np.ones((m, 1))
    counts[0] = [10, 12, 11, 9, 500, 10, 11]
    return counts, design


def test_seven_sample_replacement():
    counts, design = outlier_fixture()
    r = varrow.deseq2_fit(counts, design, size_factors=np.ones(7), reduced=None)
    assert r["replace"][0]
    assert r["cooks"][0, 4] > r["cooksCutoff"] and (np.delete(r["cooks"][0], 4) <= r["cooksCutoff"]).all()
    np.testing.assert_array_equal(r["replaceCounts"][0], [10, 12, 11, 9, 10, 10, 11])
    flagged = r["replace"]
    np.testing.assert_array_equal(r["replaceCounts"][~flagged], counts[~flagged])
    assert r["messages"][-1] == f"replacing outliers and refitting for {flagged.sum()} genes " \
                                "(min_replicates_for_replace = 7)"
    # The reported distances are those of the first fit; maxCooks leaves out the replaceable samples.
    assert r["maxCooks"][0] == 0.0
    np.testing.assert_allclose(r["baseMean"][0], np.mean([10, 12, 11, 9, 10, 10, 11]), rtol=1e-15)
    # Below the replicate threshold nothing is replaced; 3.5 is printed as it reads.
    none = varrow.deseq2_fit(counts, design, size_factors=np.ones(7), min_replicates_for_replace=8)
    assert "replaceCounts" not in none and not none["replace"].any()
    half = varrow.deseq2_fit(counts, design, size_factors=np.ones(7), min_replicates_for_replace=3.5)
    assert half["messages"][-1].endswith("(min_replicates_for_replace = 3.5)")


def test_gene_zeroed_by_replacement_is_not_refit():
    # A single non-zero count is replaced by the trimmed mean 0: the gene becomes all zero, so nothing is
    # refit, no note is added and the first fit stays (max Cook's included), but the counts are reported.
    m = 14
    counts, design = simulate(200, m, seed=20)
    counts[0] = 0
    counts[0, 3] = 1000
    first = varrow.deseq2_fit(counts, design, min_replicates_for_replace=np.inf)
    r = varrow.deseq2_fit(counts, design)
    assert r["replace"].tolist() == [True] + [False] * 199
    assert r["messages"] == [] and not r["allZero"][0]
    assert r["replaceCounts"][0].tolist() == [0.0] * m and r["baseMean"][0] == 0
    for key in ("beta", "deviance", "dispersion", "maxCooks", "cooks"):
        np.testing.assert_array_equal(r[key], first[key], err_msg=key)


def test_gene_zeroed_alongside_a_refit_loses_its_fit():
    m = 14
    counts, design = simulate(200, m, seed=20)
    counts[0] = 0
    counts[0, 3] = 1000
    counts[1, 9] = counts[1].max() * 30 + 100  # an ordinary gene with one outlier: refit
    first = varrow.deseq2_fit(counts, design, min_replicates_for_replace=np.inf)
    r = varrow.deseq2_fit(counts, design, reduced=np.ones((m, 1)))
    assert r["replace"][:2].all() and r["messages"][-1].startswith("replacing outliers and refitting for ")
    assert np.isnan(r["beta"][0]).all()
    for key in ("deviance", "devianceReduced", "LRTStatistic", "LRTPvalue"):
        assert np.isnan(r[key][0]), key
    assert r["dispersion"][0] == first["dispersion"][0] and r["maxCooks"][0] == 0.0
    assert not np.isnan(r["beta"][1]).any() and r["beta"][1, 0] != first["beta"][1, 0]


def test_max_cooks_needs_cells_of_three():
    counts, design = simulate(50, 4, seed=13)  # two cells of two
    r = varrow.deseq2_fit(counts, design)
    assert np.isnan(r["maxCooks"]).all() and not np.isnan(r["cooks"]).all()


def test_refit_stage_keeps_map_shrinkage():
    # Mended: a refit stage whose genes all become underdispersed used to skip MAP and fall to 1e-7.
    m = 14
    counts, _ = simulate(200, m, seed=14)
    design = two_groups(m)
    counts[0] = 100
    counts[0, 3] = 5000
    r = varrow.deseq2_fit(counts, design, size_factors=np.ones(m))
    assert r["replace"][0] and r["replaceCounts"][0].tolist() == [100.0] * m
    assert r["dispGeneEst"][0] == 1e-8
    assert r["dispMAP"][0] > 1e-6
    assert r["dispFit"][0] == pytest.approx(r["trend"][0] + r["trend"][1] / 100.0, rel=1e-12)


# --------------------------------------------------------------------------------- worker-count invariance

def test_bit_identical_across_worker_counts(tmp_path):
    script = (
        "import numpy as np, sys, varrow\n"
        f"c = np.loadtxt({str(FIXTURE / 'counts.csv.gz')!r}, delimiter=',')\n"
        "m = c.shape[1]; d = np.column_stack([np.ones(m), np.repeat([0., 1.], m // 2)])\n"
        "r = varrow.deseq2_fit(c, d, reduced=np.ones((m, 1)))\n"
        "np.savez(sys.argv[1], **{k: np.asarray(v) for k, v in r.items() if k != 'messages'})\n")
    outs = []
    for n in ("1", "3"):
        env = dict(os.environ, VARROW_NUM_THREADS=n)
        path = tmp_path / f"r{n}.npz"
        subprocess.run([sys.executable, "-c", script, str(path)], check=True, env=env)
        outs.append(np.load(path))
    for key in outs[0].files:
        assert outs[0][key].tobytes() == outs[1][key].tobytes(), key


# ------------------------------------------------------------------------------------ R DESeq2 reference

def load_reference():
    with gzip.open(FIXTURE / "reference.csv.gz", "rt") as fh:
        rows = list(csv.reader(fh))
    ref = {h: np.array([np.nan if r[i] == "NA" else float(r[i]) for r in rows[1:]]) for i, h in enumerate(rows[0])}
    with open(FIXTURE / "reference_meta.csv") as fh:
        meta = {r[0]: float(r[1]) for r in list(csv.reader(fh))[1:]}
    return ref, meta


def test_against_r_deseq2():
    counts = np.loadtxt(FIXTURE / "counts.csv.gz", delimiter=",")
    ref, meta = load_reference()
    m = counts.shape[1]
    design = np.column_stack([np.ones(m), np.repeat([0.0, 1.0], m // 2)])
    r = varrow.deseq2_fit(counts, design, reduced=np.ones((m, 1)))

    np.testing.assert_allclose(r["size_factors"], [meta[f"sf{i + 1}"] for i in range(m)], rtol=1e-10)
    np.testing.assert_allclose(r["baseMean"], ref["baseMean"], rtol=1e-10)
    np.testing.assert_array_equal(r["allZero"], ref["allZero"] == 1)
    np.testing.assert_array_equal(r["replace"], ref["replace"] == 1)
    assert r["replace"].sum() >= 5 and "replaceCounts" in r
    np.testing.assert_allclose(r["trend"], [meta["trend_a"], meta["trend_b"]], rtol=1e-8)
    np.testing.assert_allclose(r["dispPriorVar"], meta["dispPriorVar"], rtol=1e-8)

    fitted = ref["allZero"] == 0
    # NB: genes whose gene-wise estimate crawls to the lower bound stop at slightly different points of an
    # almost flat likelihood; the MAP and final dispersions below cover every gene.
    floor = (r["dispGeneEst"] < 1e-6) & (ref["dispGeneEst"] < 1e-6)
    np.testing.assert_allclose(r["dispGeneEst"][fitted & ~floor], ref["dispGeneEst"][fitted & ~floor], rtol=1e-4)
    np.testing.assert_allclose(r["dispFit"][fitted], ref["dispFit"][fitted], rtol=1e-8)
    np.testing.assert_allclose(r["dispMAP"][fitted], ref["dispMAP"][fitted], rtol=1e-4)
    np.testing.assert_allclose(r["dispersion"][fitted], ref["dispersion"][fitted], rtol=1e-4)
    np.testing.assert_array_equal(r["dispOutlier"], ref["dispOutlier"] == 1)
    conv = fitted & (ref["betaConv"] == 1)
    np.testing.assert_allclose(r["beta"][conv, 1], ref["group"][conv], atol=1e-4)
    np.testing.assert_allclose(r["beta"][conv, 0], ref["Intercept"][conv], atol=1e-4)
    stat, rstat = r["LRTStatistic"][fitted], ref["LRTStatistic"][fitted]
    assert (np.abs(stat - rstat) <= 1e-4 * np.maximum(1, np.abs(rstat))).all()
    np.testing.assert_allclose(-np.log10(r["LRTPvalue"][fitted]), -np.log10(ref["LRTPvalue"][fitted]), atol=1e-3)


def _overcommit_refuses_huge():
    try:
        return Path("/proc/sys/vm/overcommit_memory").read_text().strip() in ("0", "2")
    except OSError:
        return False


@pytest.mark.needs_memory_error
@pytest.mark.skipif(not _overcommit_refuses_huge(), reason="needs an allocator that refuses impossible sizes")
def test_hat_matrix_allocation_failure_is_memory_error():
    # Mended: the samples × samples hat matrix of a design with 200,000 rows needs 320 GB.
    m = 200_000
    with pytest.raises(MemoryError, match="memory allocation of 320000000000 bytes failed"):
        varrow.deseq2_fit(np.zeros((0, m)), np.ones((m, 1)))
