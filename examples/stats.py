"""Statistics helpers of the example analysis, NumPy only and blind to its stages, so that each can be checked
against an independent implementation."""
import numpy as np


def adjusted_rand_index(a, b):
    """Adjusted Rand index of two labelings (1: identical partitions, about 0: unrelated)."""
    _, a = np.unique(a, return_inverse=True)
    _, b = np.unique(b, return_inverse=True)
    table = np.zeros((a.max() + 1, b.max() + 1))
    np.add.at(table, (a, b), 1)

    def pairs(x):
        return float((x * (x - 1) / 2).sum())

    n_pairs = pairs(np.array([a.size]))
    both, rows, cols = pairs(table), pairs(table.sum(1)), pairs(table.sum(0))
    expected = rows * cols / n_pairs if n_pairs else 0.0
    top = (rows + cols) / 2
    return 1.0 if top == expected else (both - expected) / (top - expected)


def benjamini_hochberg(p):
    """Adjusted p-values of one family; NaN stays NaN and is not counted."""
    p = np.asarray(p, float)
    out = np.full(p.shape, np.nan)
    ok = np.flatnonzero(np.isfinite(p))
    if ok.size:
        order = ok[np.argsort(p[ok])]
        ranked = p[order] * ok.size / np.arange(1, ok.size + 1)
        out[order] = np.minimum(np.minimum.accumulate(ranked[::-1])[::-1], 1.0)
    return out


def mad_bounds(x, n_mads=3.0):
    """Median -/+ n_mads scaled median absolute deviations."""
    median = np.median(x)
    mad = 1.4826 * np.median(np.abs(x - median))
    return median - n_mads * mad, median + n_mads * mad


def silhouette(points, labels):
    """Mean silhouette width of a labeling of a (small) point set, Euclidean."""
    _, labels = np.unique(labels, return_inverse=True)
    n_labels = labels.max() + 1
    if n_labels < 2:
        return float("nan")
    sq = (points * points).sum(1)
    dist = np.sqrt(np.maximum(sq[:, None] + sq[None, :] - 2.0 * points @ points.T, 0.0))
    onehot = np.zeros((labels.size, n_labels))
    onehot[np.arange(labels.size), labels] = 1.0
    sizes = onehot.sum(0)
    mean_to = dist @ onehot
    own_size = sizes[labels]
    a = mean_to[np.arange(labels.size), labels] / np.maximum(own_size - 1, 1)
    mean_to /= sizes
    mean_to[np.arange(labels.size), labels] = np.inf
    b = mean_to.min(1)
    s = np.where(own_size > 1, (b - a) / np.maximum(np.maximum(a, b), 1e-12), 0.0)
    return float(s.mean())


def rank_sum_z(rank_sums, ties, sizes):
    """z statistics of each group against the rest from its Wilcoxon rank sums, tie-corrected."""
    n = float(sizes.sum())
    n1 = sizes.astype(float)[:, None]
    n2 = n - n1
    u = rank_sums - n1 * (n1 + 1) / 2
    var = n1 * n2 / 12.0 * ((n + 1) - ties[None, :] / (n * (n - 1)))
    with np.errstate(divide="ignore", invalid="ignore"):
        z = (u - n1 * n2 / 2) / np.sqrt(var)
    return np.where(var > 0, z, 0.0)


def welch_t(sums, sumsq, sizes):
    """Welch t statistics and degrees of freedom of each group against the rest, from sums and squares."""
    n1 = sizes.astype(float)[:, None]
    n2 = sizes.sum() - n1
    m1, m2 = sums / n1, (sums.sum(0) - sums) / np.maximum(n2, 1)
    v1 = (sumsq - n1 * m1 ** 2) / np.maximum(n1 - 1, 1)
    v2 = (sumsq.sum(0) - sumsq - n2 * m2 ** 2) / np.maximum(n2 - 1, 1)
    a, b = np.maximum(v1, 0) / n1, np.maximum(v2, 0) / np.maximum(n2, 1)
    with np.errstate(divide="ignore", invalid="ignore"):
        t = (m1 - m2) / np.sqrt(a + b)
        df = (a + b) ** 2 / (a ** 2 / np.maximum(n1 - 1, 1) + b ** 2 / np.maximum(n2 - 1, 1))
    return np.ascontiguousarray(t), np.ascontiguousarray(df)
