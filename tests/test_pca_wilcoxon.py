"""Gram accumulation, PCA from the Gram matrix, projection, gene-block extraction and Wilcoxon rank sums,
checked against dense NumPy, scikit-learn and scipy.stats oracles."""
import numpy as np
import pytest
from scipy import stats

import varrow

sklearn_decomposition = pytest.importorskip("sklearn.decomposition")


# ---- PCA from the Gram matrix -------------------------------------------------------------------------

def sign_rule(vectors):
    """Make the first component of largest magnitude of every column positive."""
    out = vectors.copy()
    for j in range(out.shape[1]):
        i = np.argmax(np.abs(out[:, j]))
        if out[i, j] < 0:
            out[:, j] = -out[:, j]
    return out


def gram_of(x):
    return x.T @ x, x.sum(axis=0)


@pytest.fixture
def dense_cells():
    rng = np.random.default_rng(7)
    # well separated spectrum so that the loadings are comparable, not only the variances
    basis = np.linalg.qr(rng.normal(size=(12, 12)))[0]
    scores = rng.normal(size=(80, 12)) * np.linspace(6.0, 0.5, 12)
    return scores @ basis.T + rng.normal(size=12)


@pytest.mark.parametrize("k", [1, 5, 12, 40])
def test_pca_matches_eigh_and_sklearn(dense_cells, k):
    x = dense_cells
    n, d = x.shape
    gram, colsum = gram_of(x)
    variance, loadings, total = varrow.pca_from_gram(gram, colsum, n, k)
    kk = min(k, d)
    assert variance.shape == (kk,) and loadings.shape == (d, kk)

    lam, vec = np.linalg.eigh(np.cov(x, rowvar=False))
    lam, vec = lam[::-1][:kk], sign_rule(vec[:, ::-1][:, :kk])
    tol = 1e-9 * lam[0]
    np.testing.assert_allclose(variance, lam, rtol=0, atol=tol)
    sk = sklearn_decomposition.PCA(n_components=kk, svd_solver="full").fit(x)
    np.testing.assert_allclose(variance, sk.explained_variance_, rtol=0, atol=tol)
    np.testing.assert_allclose(loadings, vec, rtol=0, atol=1e-8)
    assert total == pytest.approx(np.trace(np.cov(x, rowvar=False)), rel=1e-12)


def test_pca_sign_rule_and_orthonormal_loadings():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(50, 9))
    variance, loadings, _ = varrow.pca_from_gram(*gram_of(x), 50, 9)
    np.testing.assert_allclose(loadings.T @ loadings, np.eye(9), atol=1e-12)
    assert np.all(np.diff(variance) <= 0)
    for j in range(9):
        assert loadings[np.argmax(np.abs(loadings[:, j])), j] > 0


@pytest.mark.parametrize("cells, k, variance, loadings, total", [
    # zero-mean cells: C = diag(4, 3)
    ([[2, 1], [-2, 1], [0, -2]], 2, [4, 3], [[1, 0], [0, 1]], 7.0),
    # second eigenvalue is 0 up to rounding, never negative
    ([[1, 0], [0, 1]], 2, [1, 0], None, 1.0),
    # a single column: the loading is +1 whatever sign the solver picks
    ([[1], [3], [-2]], 1, [19 / 3], [[1]], 19 / 3),
    # k = 0: nothing but the total variance
    ([[2, 1], [-2, 1], [0, -2]], 0, [], np.zeros((2, 0)), 7.0),
])
def test_pca_worked_examples(cells, k, variance, loadings, total):
    x = np.asarray(cells, dtype=float)
    var, load, tot = varrow.pca_from_gram(*gram_of(x), len(x), k)
    np.testing.assert_allclose(var, variance, atol=1e-12)
    assert np.all(var >= 0) and not np.any(np.signbit(var))
    if loadings is not None:
        np.testing.assert_allclose(load, loadings, atol=1e-12)
        assert load.shape == np.asarray(loadings).shape
    assert tot == pytest.approx(total, rel=1e-15)


def test_pca_reads_only_the_upper_triangle(dense_cells):
    gram, colsum = gram_of(dense_cells)
    upper = np.triu(gram)
    garbage = upper + np.tril(np.full_like(gram, np.nan), -1)
    a = varrow.pca_from_gram(upper, colsum, len(dense_cells), 4)
    b = varrow.pca_from_gram(garbage.ravel(), colsum, len(dense_cells), 4)  # 1-d gram is fine too
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)


@pytest.mark.parametrize("gram, colsum, n, k, error, message", [
    (np.eye(2), np.zeros(2), 1, 1, RuntimeError, "need at least 2 cells and 1 gene"),
    (np.zeros(0), np.zeros(0), 5, 1, RuntimeError, "need at least 2 cells and 1 gene"),
    (np.zeros(5), np.zeros(2), 5, 1, ValueError, "gram must be (d, d)"),
    (np.zeros((3, 3)), np.zeros(2), 5, 1, ValueError, "gram must be (d, d)"),
    (np.eye(4)[::2, ::2], np.zeros(2), 5, 1, ValueError, "gram must be C-contiguous"),
    (np.eye(2), np.zeros(4)[::2], 5, 1, ValueError, "colsum must be C-contiguous"),
    # a zero std with scaling leaves NaN or infinity in the Gram matrix: never handed to the solver
    (np.array([[np.nan, 0], [0, 1]]), np.zeros(2), 5, 1, RuntimeError, "NoConvergence"),
    (np.array([[1, np.inf], [0, 1]]), np.zeros(2), 5, 2, RuntimeError, "NoConvergence"),
    (np.array([[np.inf]]), np.zeros(1), 5, 0, RuntimeError, "NoConvergence"),
    (np.eye(2), np.array([np.nan, 0]), 5, 1, RuntimeError, "NoConvergence"),
])
def test_pca_errors(gram, colsum, n, k, error, message):
    with pytest.raises(error) as info:
        varrow.pca_from_gram(gram, colsum, n, k)
    assert info.value.args == (message,)


def test_pca_argument_conversion():
    with pytest.raises(OverflowError):
        varrow.pca_from_gram(np.eye(2), np.zeros(2), -1, 1)
    with pytest.raises(TypeError):
        varrow.pca_from_gram(np.eye(2, dtype=np.float32), np.zeros(2), 3, 1)


# ---- Wilcoxon rank sums -------------------------------------------------------------------------------

def sparse_entries(dense, group_of_cell):
    """The non-zero entries of the grouped cells, in cell order, as (genes, values, groups)."""
    cells, genes = np.nonzero(dense)
    keep = group_of_cell[cells] >= 0
    cells, genes = cells[keep], genes[keep]
    return (genes.astype(np.uint32), dense[cells, genes].astype(np.float32),
            group_of_cell[cells].astype(np.uint32))


def dense_rank_sums(dense, group_of_cell, n_groups):
    grouped = dense[group_of_cell >= 0]
    groups = group_of_cell[group_of_cell >= 0]
    sums = np.zeros((n_groups, dense.shape[1]))
    ties = np.zeros(dense.shape[1])
    for g in range(dense.shape[1]):
        ranks = stats.rankdata(grouped[:, g])
        np.add.at(sums[:, g], groups, ranks)
        t = np.unique(grouped[:, g], return_counts=True)[1].astype(float)
        ties[g] = np.sum(t ** 3 - t)
    return sums, ties


@pytest.fixture(params=["non-negative", "with negatives"])
def expression(request):
    rng = np.random.default_rng(11)
    n_cells, n_genes = 70, 9
    dense = rng.integers(0, 5, size=(n_cells, n_genes)).astype(np.float32)  # many ties
    dense[rng.random((n_cells, n_genes)) < 0.5] = 0
    dense[:, 3] = 0                              # a gene without entries
    dense[:, 5] += rng.random(n_cells).astype(np.float32) * (dense[:, 5] > 0)  # distinct values
    if request.param == "with negatives":
        dense[rng.random((n_cells, n_genes)) < 0.15] *= -1
    group_of_cell = rng.integers(-1, 4, size=n_cells)  # -1: no group
    return dense, group_of_cell, 4


def test_rank_sums_match_dense_ranking(expression):
    dense, group_of_cell, n_groups = expression
    genes, values, groups = sparse_entries(dense, group_of_cell)
    sizes = np.bincount(group_of_cell[group_of_cell >= 0], minlength=n_groups).astype(np.uint64)
    order = np.random.default_rng(0).permutation(len(genes))  # input order does not matter
    sums, ties = varrow.wilcoxon_rank_sums(genes[order], values[order], groups[order], dense.shape[1], sizes)
    want_sums, want_ties = dense_rank_sums(dense, group_of_cell, n_groups)
    np.testing.assert_array_equal(sums, want_sums)
    np.testing.assert_array_equal(ties, want_ties)


def test_rank_sums_give_mannwhitneyu(expression):
    dense, group_of_cell, _ = expression
    two = np.where(group_of_cell >= 0, group_of_cell % 2, -1)
    genes, values, groups = sparse_entries(dense, two)
    sizes = np.bincount(two[two >= 0], minlength=2).astype(np.uint64)
    sums, ties = varrow.wilcoxon_rank_sums(genes, values, groups, dense.shape[1], sizes)
    n1, n2 = sizes.astype(float)
    n = n1 + n2
    u = sums[0] - n1 * (n1 + 1) / 2
    sigma = np.sqrt(n1 * n2 / 12 * ((n + 1) - ties / (n * (n - 1))))
    with np.errstate(divide="ignore", invalid="ignore"):
        p = 2 * stats.norm.sf(np.abs(u - n1 * n2 / 2) / sigma)
    for g in range(dense.shape[1]):
        x, y = dense[two == 0, g].astype(float), dense[two == 1, g].astype(float)
        want = stats.mannwhitneyu(x, y, method="asymptotic", use_continuity=False)
        assert u[g] == want.statistic
        np.testing.assert_allclose(p[g], want.pvalue, rtol=1e-12)


@pytest.mark.parametrize("genes, values, groups, n_genes, sizes, sums, ties", [
    # zeros take ranks 1-3 (average 2), 2.0 rank 4, 5.0 rank 5
    ([0, 0], [5.0, 2.0], [0, 1], 1, [3, 2], [[9], [6]], [24]),
    # equal non-zero values and no zeros
    ([0, 0], [7.0, 7.0], [0, 1], 1, [1, 1], [[1.5], [1.5]], [6]),
    # a gene without entries, and explicit zeros (-0.0 too) that are ignored
    ([1, 1], [0.0, -0.0], [0, 1], 2, [3, 2], [[9, 9], [6, 6]], [120, 120]),
    # a negative value ranks below the zeros: -1 rank 1, zeros 2-4 (average 3), 4.0 rank 5
    ([0, 0], [-1.0, 4.0], [1, 0], 1, [3, 2], [[2 * 3 + 5], [3 + 1]], [24]),
    # no genes; no groups
    ([], [], [], 0, [2, 3], np.zeros((2, 0)), []),
    ([], [], [], 3, [], np.zeros((0, 3)), [0, 0, 0]),
    # a single cell has no ties
    ([], [], [], 1, [1], [[1]], [0]),
])
def test_rank_sums_worked_examples(genes, values, groups, n_genes, sizes, sums, ties):
    got_sums, got_ties = varrow.wilcoxon_rank_sums(
        np.array(genes, np.uint32), np.array(values, np.float32), np.array(groups, np.uint32), n_genes,
        np.array(sizes, np.uint64))
    assert got_sums.shape == np.shape(sums)
    np.testing.assert_array_equal(got_sums, sums)
    np.testing.assert_array_equal(got_ties, ties)


def test_rank_sums_nan_is_a_value_of_its_own():
    # NaN ranks above every number (total order) and never ties, not even with another NaN
    sums, ties = varrow.wilcoxon_rank_sums(
        np.zeros(3, np.uint32), np.array([np.nan, 1.0, np.nan], np.float32), np.array([0, 1, 0], np.uint32), 1,
        np.array([2, 2], np.uint64))
    np.testing.assert_array_equal(sums, [[3 + 4], [1 + 2]])  # the zero rank 1, 1.0 rank 2
    np.testing.assert_array_equal(ties, [0])


def test_rank_sums_group_sizes_read_flat():
    sums, _ = varrow.wilcoxon_rank_sums(np.zeros(1, np.uint32), np.ones(1, np.float32),
                                        np.array([5], np.uint32), 1, np.ones((2, 3), np.uint64))
    assert sums.shape == (6, 1)
    np.testing.assert_array_equal(sums[:, 0], [3, 3, 3, 3, 3, 6])


U32 = np.uint32


@pytest.mark.parametrize("genes, values, groups, n_genes, sizes, message", [
    ([0, 0, 0], [1.0, 2.0], [0, 0, 0], 1, [3], "genes, values, groups must have equal length"),
    ([0, 1], [1.0, 2.0], [0, 0], 1, [3], "gene index out of range"),
    ([0, 0], [1.0, 2.0], [0, 1], 1, [3], "group index out of range"),
    ([0, 1], [1.0, 2.0], [0, 1], 1, [3], "gene index out of range"),
    # more non-zero entries in a group than the group has cells
    ([0, 0, 1], [1.0, 2.0, 3.0], [0, 0, 1], 2, [1, 4], "group_sizes must be at least each group's non-zero "
                                                      "entries of every gene"),
    # zero entries do not count toward a group's entries
    ([0, 0], [1.0, 0.0], [0, 0], 1, [2 ** 64 - 1, 1], "group_sizes must sum below 2^64"),
])
def test_rank_sums_errors(genes, values, groups, n_genes, sizes, message):
    with pytest.raises(ValueError) as info:
        varrow.wilcoxon_rank_sums(np.array(genes, U32), np.array(values, np.float32), np.array(groups, U32),
                                  n_genes, np.array(sizes, np.uint64))
    assert info.value.args == (message,)


def test_rank_sums_zero_entries_do_not_count_against_group_sizes():
    sums, _ = varrow.wilcoxon_rank_sums(np.zeros(3, U32), np.array([0, 0, 2], np.float32), np.zeros(3, U32), 1,
                                        np.array([1], np.uint64))
    np.testing.assert_array_equal(sums, [[1]])


@pytest.mark.parametrize("name", ["genes", "values", "groups", "group_sizes"])
def test_rank_sums_refuse_non_contiguous(name):
    args = dict(genes=np.zeros(2, U32), values=np.ones(2, np.float32), groups=np.zeros(2, U32),
                group_sizes=np.array([4, 4], np.uint64))
    args[name] = np.repeat(args[name], 2)[::2]
    with pytest.raises(ValueError, match=f"^{name} must be C-contiguous$"):
        varrow.wilcoxon_rank_sums(args["genes"], args["values"], args["groups"], 1, args["group_sizes"])
