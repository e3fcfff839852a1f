"""Two-sided p-values against scipy.stats."""
import numpy as np
import pytest
from scipy import stats

import varrow

T_GRID = np.concatenate([-np.logspace(-8, 3, 23), [0.0], np.logspace(-8, 3, 23)])
DF_GRID = [0.05, 0.5, 1.0, 2.5, 10.0, 1e3, 1e6, 1e12, 1e20, np.inf]


@pytest.mark.parametrize("df", DF_GRID)
def test_t_pvalues_match_scipy(df):
    dfs = np.full_like(T_GRID, df)
    ours = varrow.t_pvalues(T_GRID, dfs)
    ref = np.minimum(2 * stats.t.sf(np.abs(T_GRID), dfs), 1.0)
    np.testing.assert_allclose(ours, ref, rtol=1e-12, atol=0)


def test_t_tail_keeps_precision_for_huge_df():
    # With df = 1e20 the t distribution is the normal one to double precision.
    np.testing.assert_allclose(varrow.t_pvalues(np.array([2.0]), np.array([1e20])),
                               2 * stats.norm.sf(2.0), rtol=1e-12)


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
