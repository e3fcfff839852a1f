"""varrow.lowess: the classic LOWESS smoother against R's stats::lowess and statsmodels, its edge cases and
its argument errors."""
import csv
from pathlib import Path

import numpy as np
import pytest

import varrow

DATA = Path(__file__).parent / "data"


def _r_cases():
    with open(DATA / "lowess_cases.csv", newline="") as fh:
        return {row["case"]: row for row in csv.DictReader(fh)}


R_CASES = _r_cases()


def r_fixture(name):
    """x, y and R's fit of one committed case (made by data/make_lowess_fixtures.R)."""
    table = np.loadtxt(DATA / f"lowess_{name}.csv", delimiter=",", skiprows=1)
    x, y, fit = (np.ascontiguousarray(col) for col in table.T)
    return x, y, fit


# ---- agreement with independent implementations -------------------------------------------------------

@pytest.mark.parametrize("name", sorted(R_CASES))
def test_matches_r(name):
    case = R_CASES[name]
    x, y, fit = r_fixture(name)
    ours = varrow.lowess(x, y, float(case["f"]), int(case["iter"]), float(case["delta"]))
    # NB: R rounds the local spread in another order, which leaves ~1e-13 after the robustness passes.
    np.testing.assert_allclose(ours, fit, rtol=1e-10, atol=0)


@pytest.fixture(scope="module")
def integer_grid():
    # Integer x below 1000 keeps every distance ratio away from the 0.001 and 0.999 weight cut-offs, where
    # statsmodels' tricube weights differ from the classic ones by design; gaps of 0 give ties.
    rng = np.random.default_rng(7)
    x = np.cumsum(rng.integers(0, 4, 300)).astype(np.float64)
    y = np.sin(x / 40) + rng.normal(0, 0.3, x.size)
    return x, y


# NB: delta = 5.5 leaves the last scan ending on a point beyond the cut; when it instead runs off the end of
# the data, statsmodels fits the second-to-last point where the classic rule interpolates it.
@pytest.mark.parametrize("f", [2 / 3, 0.2])
@pytest.mark.parametrize("delta", [0.0, 5.5])
def test_matches_statsmodels_without_robustness(integer_grid, f, delta):
    smoothers = pytest.importorskip("statsmodels.nonparametric.smoothers_lowess")
    x, y = integer_grid
    expected = smoothers.lowess(y, x, frac=f, it=0, delta=delta, is_sorted=True, missing="none",
                                return_sorted=False)
    ours = varrow.lowess(x, y, f, 0, delta)
    np.testing.assert_allclose(ours, expected, rtol=1e-10, atol=0)
    if delta:
        assert np.any(ours != varrow.lowess(x, y, f, 0, 0.0))  # the case does interpolate


# ---- edge cases ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("n", [0, 1])
def test_fewer_than_two_points_return_y(n):
    x = np.arange(n, dtype=np.float64)
    y = np.full(n, 4.25)
    out = varrow.lowess(x, y)
    assert out.dtype == np.float64 and out.shape == (n,)
    np.testing.assert_array_equal(out, y)


@pytest.mark.parametrize("f", [0.0, -1.0, float("nan"), 1e-300])
def test_short_span_uses_two_points(f):
    x, y, fit = r_fixture("tiny")  # R's fit with f = 0.1, that is a span of 2 points
    np.testing.assert_allclose(varrow.lowess(x, y, f, 3, 0.0), fit, rtol=1e-10, atol=0)


@pytest.mark.parametrize("f", [1.0, 1.5, 1e300, float("inf")])
def test_long_span_uses_every_point(f):
    x, y, fit = r_fixture("wide")  # R's fit with f = 1.5
    np.testing.assert_allclose(varrow.lowess(x, y, f, 0, 0.0), fit, rtol=1e-10, atol=0)


def test_all_x_equal_fit_the_mean():
    x = np.full(9, 2.5)
    y = np.array([1.0, 4.0, -2.0, 8.0, 0.5, 3.0, 3.0, 7.0, -1.0])
    plain = varrow.lowess(x, y, 0.5, 0, 0.0)
    np.testing.assert_allclose(plain, np.full(9, y.mean()), rtol=1e-14)
    robust = varrow.lowess(x, y, 0.5, 3, 0.0)
    assert np.all(robust == robust[0])  # ties all take the first point's fit


def test_ties_share_the_first_fit():
    x, y, _ = r_fixture("ties")
    out = varrow.lowess(x, y, 0.25, 2, 0.0)
    first = {}
    for xi, fi in zip(x, out):
        assert fi == first.setdefault(xi, fi)


def test_delta_beyond_range_fits_only_the_ends():
    x, y, _ = r_fixture("sine")
    full = varrow.lowess(x, y, 2 / 3, 0, 0.0)
    ends = varrow.lowess(x, y, 2 / 3, 0, 2 * (x[-1] - x[0]))
    assert ends[0] == full[0] and ends[-1] == full[-1]
    np.testing.assert_allclose(ends, np.interp(x, [x[0], x[-1]], [full[0], full[-1]]), rtol=1e-13)


def test_default_delta_is_one_percent_of_the_range():
    x, y, _ = r_fixture("sine_delta")
    np.testing.assert_array_equal(varrow.lowess(x, y), varrow.lowess(x, y, 2 / 3, 3, 0.01 * (x[-1] - x[0])))
    np.testing.assert_array_equal(varrow.lowess(x, y, delta=None), varrow.lowess(x, y))


def test_negative_delta_fits_every_point():
    x, y, _ = r_fixture("sine")  # no ties, so a negative delta behaves like zero
    np.testing.assert_array_equal(varrow.lowess(x, y, 0.4, 2, -1.0), varrow.lowess(x, y, 0.4, 2, 0.0))


def test_mostly_zero_residuals_stop_the_robustness_passes():
    # With a span of 3 points, a point whose two neighbours sit at the same distance fits itself exactly;
    # only the three points around the shifted one get a nonzero residual, so the median residual is 0.
    x = np.array([0, 1, 2, 3, 4, 5.3, 6, 7, 8, 9])
    y = np.array([2.0, -1.0, 3.0, 0.5, 4.0, -2.0, 1.0, 6.0, 2.0, 0.0])
    one_pass = varrow.lowess(x, y, 0.3, 0, 0.0)
    assert 0 < np.count_nonzero(one_pass != y) < x.size / 2
    np.testing.assert_array_equal(varrow.lowess(x, y, 0.3, 3, 0.0), one_pass)


def test_all_zero_residuals_keep_unit_weights():
    # A two-point span interpolates y exactly: every residual is 0, so the median residual is not below the
    # stopping bound and the passes go on with every weight 1, which changes nothing.
    x = np.linspace(0, 1, 50)
    y = np.cos(7 * x)
    np.testing.assert_array_equal(varrow.lowess(x, y, 0.0, 100_000, 0.0), y)


def test_reads_any_shape_and_read_only_arrays():
    x, y, fit = r_fixture("sine")
    x2, y2 = x.reshape(10, 15), y.reshape(15, 10)
    x2.setflags(write=False)
    out = varrow.lowess(x2, y2, f=2 / 3, iter=3, delta=0.0)
    assert out.shape == (150,) and out.dtype == np.float64
    np.testing.assert_allclose(out, fit, rtol=1e-10, atol=0)


# ---- errors -------------------------------------------------------------------------------------------

GOOD = np.array([0.0, 1.0, 2.0, 3.0])


@pytest.mark.parametrize(
    "x, y, kwargs, error, message",
    [
        (GOOD[:2], GOOD[::2], {}, ValueError, "y must be C-contiguous"),
        (GOOD[::2], GOOD[::2], {}, ValueError, "x must be C-contiguous"),
        (GOOD, GOOD[:3], {}, ValueError, "x, y must have equal length"),
        (GOOD[::-1].copy(), GOOD[:3], {}, ValueError, "x, y must have equal length"),
        (GOOD[::-1].copy(), GOOD, {}, ValueError, "x must be sorted"),
        (np.array([0.0, 2.0, 1.0, 3.0]), GOOD[::-1].copy(), {"delta": 0.5}, ValueError, "x must be sorted"),
        # NaN compares false both ways, so it would pass a plain order check and corrupt every fit.
        (np.array([0.0, np.nan, 1.0, 2.0]), GOOD, {}, ValueError, "x must be sorted"),
        (np.array([np.nan, 0.0, 1.0, 2.0]), GOOD, {}, ValueError, "x must be sorted"),
        (np.array([0.0, 1.0, 2.0, np.nan]), GOOD, {}, ValueError, "x must be sorted"),
        (np.array([np.nan]), np.array([1.0]), {}, ValueError, "x must be sorted"),
        # Mended: an infinite x, or a non-finite y, came back as a success with unsmoothed or NaN points.
        (np.array([0.0, 1.0, 2.0, np.inf]), GOOD, {}, ValueError, "x must hold only finite values"),
        (np.array([-np.inf, 1.0, 2.0, 3.0]), GOOD, {}, ValueError, "x must hold only finite values"),
        (GOOD, np.array([0.0, np.nan, 2.0, 3.0]), {}, ValueError, "y must hold only finite values"),
        (GOOD, np.array([0.0, 1.0, np.inf, 3.0]), {}, ValueError, "y must hold only finite values"),
        (GOOD, np.array([0.0, 1.0, 2.0, -np.inf]), {}, ValueError, "y must hold only finite values"),
        (GOOD[::-1].copy(), np.full(4, np.nan), {}, ValueError, "x must be sorted"),
        (GOOD.astype(np.float32), GOOD, {}, TypeError, "argument 'x'"),
        (GOOD, GOOD.astype(np.int64), {}, TypeError, "argument 'y'"),
        (GOOD, GOOD, {"f": "wide"}, TypeError, "argument 'f'"),
        (GOOD, GOOD, {"iter": 1.5}, TypeError, "argument 'iter'"),
        (GOOD, GOOD, {"iter": -1}, OverflowError, None),
        (GOOD, GOOD, {"delta": "x"}, TypeError, "argument 'delta'"),
        (GOOD, GOOD[:3], {"iter": -1}, OverflowError, None),  # conversions come before array checks
    ],
)
def test_errors(x, y, kwargs, error, message):
    with pytest.raises(error) as info:
        varrow.lowess(x, y, **kwargs)
    if message is not None:
        assert str(info.value).startswith(message) if error is TypeError else str(info.value) == message
