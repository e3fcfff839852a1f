"""From the DESeq2-method fits to the p-values and adjusted p-values as DESeq2's results() reports them: its
rules for Cook's outliers and replaced counts, and its independent filtering."""
import math

import numpy as np

import varrow
from stats import benjamini_hochberg


DE_ALPHA = 0.1  # the FDR at which independent filtering counts discoveries (DESeq2's default alpha)


def cooks_outliers(fit, counts, one_two_level_factor):
    """Genes that DESeq2's results() leaves without a p-value: their maxCooks exceeds cooksCutoff. Once any
    gene was refit after outlier replacement, maxCooks leaves out the Cook's distance of every replaceable
    sample (one in a cell of at least min_replicates_for_replace samples), in every gene, whether or not its
    count was replaced, as R's DESeq2 does. In a design of one two-level factor a gene is kept when three or
    more of its counts exceed the count of its largest Cook's distance: a low count stands out there, not a
    high one."""
    # NB: a NaN maxCooks (no sample in a cell of 3 or more) compares false: such genes keep their p-value
    outlier = np.asarray(fit["maxCooks"]) > fit["cooksCutoff"]
    if one_two_level_factor:
        cooks = np.asarray(fit["cooks"])
        for g in np.flatnonzero(outlier):
            if np.isnan(cooks[g]).all():
                continue
            flagged = counts[g, np.nanargmax(cooks[g])]
            if np.count_nonzero(counts[g] > flagged) >= 3:
                outlier[g] = False
    return outlier


def results_pvalues(fit, counts, one_two_level_factor):
    """The likelihood-ratio p-values and log2 fold changes (last coefficient) as DESeq2's results() reports
    them, its rules in its order: no p-value (NaN) for a gene with a Cook's outlier, then p-value 1 and fold
    change 0 for a gene whose counts outlier replacement turned to all zeros (so a gene that is both gets 1).
    Returns (p-values, log2 fold changes, flags of the genes left without a p-value)."""
    p = np.array(fit["LRTPvalue"], float)
    log2fc = np.array(fit["beta"][:, -1], float)
    outlier = cooks_outliers(fit, counts, one_two_level_factor)
    p[outlier] = np.nan
    now_zero = np.asarray(fit["replace"]) & (np.asarray(fit["baseMean"]) == 0)
    p[now_zero] = 1.0
    log2fc[now_zero] = 0.0
    return p, log2fc, outlier & ~now_zero


def departs_from_r(message):
    """Whether a fit's message tells of a step R's DESeq2 takes otherwise (it prints the replacement note too)."""
    return not message.startswith("replacing outliers and refitting")


def independent_filtering(pvalues, filter_stat, alpha=DE_ALPHA, n_theta=50):
    """Adjusted p-values after independent filtering on `filter_stat`, as DESeq2's results() chooses it.

    Benjamini-Hochberg is applied to the genes whose filter statistic reaches each of n_theta quantiles
    (from the share of zeros to 0.95); the number of adjusted p-values below alpha is smoothed over the
    quantiles by LOWESS (f = 1/5), and the lowest quantile whose count exceeds the smooth's peak minus the
    root mean square residual is taken. With at most 10 discoveries anywhere nothing is filtered.
    Returns (adjusted p-values, NaN for genes filtered out or without a p-value; the filter threshold;
    its quantile)."""
    p, stat = np.asarray(pvalues, float), np.asarray(filter_stat, float)
    lower = float(np.mean(stat == 0))
    theta = np.linspace(lower, 0.95 if lower < 0.95 else 1.0, n_theta)
    cutoffs = np.quantile(stat, theta)
    adjusted = np.full((n_theta, p.size), np.nan)
    for i, cutoff in enumerate(cutoffs):
        kept = stat >= cutoff
        adjusted[i, kept] = benjamini_hochberg(p[kept])
    discoveries = (np.nan_to_num(adjusted, nan=1.0) < alpha).sum(axis=1).astype(float)
    chosen = 0
    if discoveries.max() > 10:
        smooth = varrow.lowess(theta, discoveries, f=1 / 5)
        seen = discoveries > 0
        rms = math.sqrt(float(np.mean((discoveries[seen] - smooth[seen]) ** 2)))
        above = np.flatnonzero(discoveries > smooth.max() - rms)
        chosen = int(above[0]) if above.size else 0
    return adjusted[chosen], float(cutoffs[chosen]), float(theta[chosen])
