"""Two-sided p-values against scipy.stats."""
import numpy as np
import pytest
from scipy import stats

import varrow

mpmath = pytest.importorskip("mpmath")

# Statistics and degrees of freedom over the whole finite range: t² overflows past 1.34e154, df/2 and 1 - h
# leave double precision at either end, and df = 1 and 2 have their own closed forms.
T_ABS = [1e-300, 1e-100, 1e-8, 1e-3, 0.1, 0.5, 1.0, 1.3, 2.0, 3.0, 5.0, 10.0, 30.0, 38.0, 100.0, 1e3, 1e8, 1e50,
         1.3e154, 1.4e154, 1e200, 1.7e308]
DF_GRID = [1e-300, 1e-20, 1e-5, 0.01, 0.3, 1.0, 1.5, 2.0, 2.5, 3.0, 7.3, 25.3, 49.9, 100.0, 999.5, 1e4, 1e6, 1e10,
           1e17, 1e22, 1e305, 1.7e308, np.inf]
SMALLEST_NORMAL = np.finfo(np.float64).tiny


def _two_sided_reference(x, df):
    """I_h(df/2, 1/2), h = df/(df+x²), in 40 digits: the regularised incomplete beta on the side where it is
    the smaller value, or for large df the integral of the density (whose constant needs as many extra digits
    as df has), or erfc for df = ∞."""
    mp = mpmath.mp
    with mp.workdps(40):
        x = mp.mpf(x)
        if np.isinf(df):
            return mp.erfc(x / mp.sqrt(2)) if x < 40 else mp.mpf(0)
        nu = mp.mpf(df)
        a, r2 = nu / 2, x * x / nu
        # I_h(a, 1/2) <= h^a / (a·B(a, 1/2)·sqrt(1-h)), and a·B(a, 1/2) >= 1/(a+1): far below the least double
        if -a * mp.log1p(r2) + mp.log(a + 1) + mp.log1p(1 / r2) / 2 < -800:
            return mp.mpf(0)
        if nu <= 1e6:
            if (a + 1) * r2 < 1.5:
                return 1 - mp.betainc(0.5, a, 0, r2 / (1 + r2), regularized=True)
            return mp.betainc(a, 0.5, 0, 1 / (1 + r2), regularized=True)
        with mp.workdps(40 + int(np.log10(df))):
            log_c = mp.loggamma((nu + 1) / 2) - mp.loggamma(nu / 2)
        log_c = +log_c - mp.log(nu * mp.pi) / 2

        def log_density(u):
            return log_c - (nu + 1) / 2 * mp.log1p(u * u / nu)

        if x < 2:
            return 1 - 2 * mp.quad(lambda u: mp.exp(log_density(u)), [0, x])
        # Relative to the density at x, as quad's tolerance is absolute.
        scale = (nu + x * x) / ((nu + 1) * x)  # of the density's decay at x
        at_x = log_density(x)
        points = [x + scale * k for k in (0, 1, 2, 4, 8, 16, 32, 64, 128, 256)] + [mp.inf]
        return 2 * mp.exp(at_x) * mp.quad(lambda u: mp.exp(log_density(u) - at_x), points)


@pytest.fixture(scope="module")
def t_reference():
    x, df = (a.ravel() for a in np.meshgrid(T_ABS, DF_GRID))
    return x, df, np.array([float(_two_sided_reference(xi, di)) for xi, di in zip(x, df)])


def _assert_close_to_reference(ours, ref, x, df, rtol=2e-14):
    normal = ref >= SMALLEST_NORMAL
    rel = np.abs(ours - ref) / np.where(normal, ref, 1.0)
    bad = normal & ~(rel <= rtol)
    assert not bad.any(), list(zip(x[bad], df[bad], rel[bad]))
    # Where the true value is below the normal range, ours is too (or zero).
    assert np.all(ours[~normal] < 2 * SMALLEST_NORMAL)


def test_t_pvalues_match_the_incomplete_beta_everywhere(t_reference):
    x, df, ref = t_reference
    for sign in (1.0, -1.0):
        _assert_close_to_reference(varrow.t_pvalues(sign * x, df), ref, x, df)


# Two ranges of p at each df. Where most p-values fall: p from 1e-4 to 0.5 at df 3 to 2000, on both sides of
# each change of method (the series and continued fraction below df = 20, the uniform expansion from df = 20
# within |t| ≤ √df, so √df itself is always tried). Near the mean of the beta distribution a continued fraction
# there was off by up to 1.3e-13. The far tail: down to the least normal p-value, where rounding of the
# exponent is magnified up to 700-fold.
BULK, FAR_TAIL = (1e-4, 0.5, 24), (1e-300, 1e-4, 12)


@pytest.mark.parametrize("p_range, df", [
    *[pytest.param(BULK, df, id=f"bulk-{df}")
      for df in (3.0, 4.7, 9.9, 13.5, 19.9, 20.0, 37.3, 100.0, 301.7, 999.0, 1500.5, 2000.0)],
    *[pytest.param(FAR_TAIL, df, id=f"far-tail-{df}")
      for df in (0.01, 0.7, 1.0, 2.0, 2.5, 7.0, 30.0, 1000.0, 2100.0, 5e4, 1e6)],
])
def test_t_pvalues_to_double_precision(p_range, df):
    x = stats.t.isf(np.geomspace(*p_range) / 2, df)
    x = np.concatenate([x[np.isfinite(x)], [np.sqrt(df) * (1 - 1e-12), np.sqrt(df) * (1 + 1e-12)]])
    dfs = np.full(x.size, df)
    ref = np.array([float(_two_sided_reference(xi, df)) for xi in x])
    _assert_close_to_reference(varrow.t_pvalues(x, dfs), ref, x, dfs)


def test_normal_tail_to_double_precision():
    z = np.linspace(0.0, 37.5, 76)
    with mpmath.mp.workdps(40):
        ref = np.array([float(mpmath.erfc(mpmath.mpf(zi) / mpmath.sqrt(2))) for zi in z])
    # At df = 1e25 the t tail is the normal one to 1e-19 relatively.
    for df in (np.inf, 1e25):
        dfs = np.full(z.size, df)
        _assert_close_to_reference(varrow.t_pvalues(z, dfs), ref, z, dfs)
    _assert_close_to_reference(varrow.normal_pvalues(z), ref, z, np.full(z.size, np.inf))


@pytest.mark.parametrize("t, df, expected", [
    (1e200, 0.01, 0.009705265715117),    # t² overflows
    (1e200, 1.0, 2 / (np.pi * 1e200)),
    (1e-8, 1e306, 0.999999992021154),    # 1 - h is below the least double
])
def test_t_pvalues_at_the_ends_of_the_range(t, df, expected):
    np.testing.assert_allclose(varrow.t_pvalues(np.array([t]), np.array([df])), expected, rtol=1e-12)


def test_normal_pvalues_match_scipy():
    z = np.concatenate([-np.logspace(-8, 2.5, 30), [0.0], np.logspace(-8, 2.5, 30)])
    np.testing.assert_allclose(varrow.normal_pvalues(z), np.minimum(2 * stats.norm.sf(np.abs(z)), 1.0),
                               rtol=1e-12, atol=0)
    assert varrow.normal_pvalues(np.array([-1.96]))[0] == varrow.normal_pvalues(np.array([1.96]))[0]


@pytest.mark.parametrize(
    "t, df, expected",
    [
        (0.0, 5.0, 1.0),
        (np.nan, 5.0, np.nan),
        (np.inf, 5.0, np.nan),
        (-np.inf, 5.0, np.nan),
        (1.0, 0.0, np.nan),
        (1.0, -1.0, np.nan),
        (1.0, np.nan, np.nan),
        (1.0, 5e-324, None),  # any value, as long as the call completes
    ],
)
def test_t_pvalues_special_cases(t, df, expected):
    p = varrow.t_pvalues(np.array([t]), np.array([df]))[0]
    if expected is None:
        return
    if np.isnan(expected):
        assert np.isnan(p)
    else:
        assert p == expected


@pytest.mark.parametrize("z, expected", [(0.0, 1.0), (np.nan, np.nan), (np.inf, np.nan), (-np.inf, np.nan)])
def test_normal_pvalues_special_cases(z, expected):
    p = varrow.normal_pvalues(np.array([z]))[0]
    assert (np.isnan(p) and np.isnan(expected)) or p == expected


def test_shapes_and_lengths():
    assert varrow.t_pvalues(np.zeros((2, 3)), np.ones(6)).shape == (6,)
    assert varrow.normal_pvalues(np.zeros((2, 3))).shape == (6,)
    empty = varrow.normal_pvalues(np.zeros(0))
    assert empty.shape == (0,) and empty.dtype == np.float64
    with pytest.raises(ValueError, match=r"^t, df must have equal length$"):
        varrow.t_pvalues(np.zeros(3), np.zeros(4))
    with pytest.raises(ValueError, match=r"^df must be C-contiguous$"):
        varrow.t_pvalues(np.zeros(3), np.zeros(6)[::2])


def test_large_input_is_computed_in_parallel_without_reordering():
    rng = np.random.default_rng(1)
    t = rng.standard_t(4, 200_000)
    df = rng.uniform(1, 30, t.size)
    np.testing.assert_allclose(varrow.t_pvalues(t, df), np.minimum(2 * stats.t.sf(np.abs(t), df), 1), rtol=1e-12)
