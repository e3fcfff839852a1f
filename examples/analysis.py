"""A single-cell analysis run through varrow chunk by chunk, from raw counts to clusters, markers and
differential expression between conditions.

    python3 examples/analysis.py                     # synthetic 50,000 cells x 5,000 genes
    python3 examples/analysis.py --large             # ten times as many cells
    python3 examples/analysis.py --input filtered_feature_bc_matrix/
    python3 examples/analysis.py --input filtered_feature_bc_matrix.h5 --resolution 0.5
    python3 examples/analysis.py --input data.h5ad --batch-key batch --sample-key donor --condition-key group

The count matrix is only ever held one chunk of cells at a time (a Matrix Market file and a CSC matrix excepted,
which have to be read whole). Of a Cell Ranger .h5 file the Gene Expression features are analysed; of an .h5ad
file, the first of X, layers['counts'] and raw.X that holds raw counts (non-negative integers). Input that cannot
be used is refused in one line, with exit status 2. Stages: QC totals -> per-gene statistics and highly
variable genes (LOWESS mean-variance trend) -> Gram matrix, PCA and projection -> Harmony over the batches ->
kNN graph -> UMAP connectivities -> Leiden resolution sweep and clustering (at resolution 1 unless --resolution
says otherwise), UMAP layout -> Wilcoxon and Welch-t marker genes -> pseudobulk sums per (sample, cluster) ->
DESeq2-method likelihood-ratio tests between two condition levels -> a response signature score per cell. Cells
without a batch label are taken as one batch of their own; a batch with fewer than 4 kept cells per Harmony
cluster is left as it is, and --no-batch-correction leaves them all; cells without a sample or condition label
are left out of the pseudobulk sums; the summary counts all of these. Writes summary.md, markers.tsv, de.tsv,
cells.tsv (a row per kept cell) and figure.png into the output folder.
"""
import argparse
import math
import os
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import varrow  # noqa: E402
from data import InputError, Synthetic, and_list, open_input  # noqa: E402
from progress import Progress  # noqa: E402

TARGET_SUM = 1e4      # counts per cell after normalisation, before log1p
CLIP = 10.0           # z-scores are clipped at +-10 before the PCA
DE_ALPHA = 0.1        # the FDR at which independent filtering counts discoveries (DESeq2's default alpha)
SWEEP = [0.1, 0.2, 0.4, 0.7, 1.0, 1.5, 2.0]  # Leiden resolutions tried with two seeds each
# NB: resolution 1 is the field's usual default. The sweep's choice, the coarsest stable resolution, resolved
# real cells too coarsely: on a real 10,000-cell 10x mouse subset it chose 0.1 and 4 clusters, where
# resolution 1 on the same counts and components finds 9-11 (ARI 0.21 between the two). On the synthetic
# default, resolution 1 keeps every planted type apart and splits the T cells by their treatment response.
DEFAULT_RESOLUTION = 1.0
NO_GROUP = np.iinfo(np.uint32).max  # a cell that belongs to no pseudobulk sum
MIN_BATCH_CELLS_PER_CLUSTER = 4  # a batch with fewer kept cells per Harmony cluster is not corrected
STABLE_ARI = 0.9  # two seeds' clusterings that agree less than this are called unstable


def plural(n, word, words=None):
    return f"{n:,} {word if n == 1 else words or word + 's'}"


# ---- small statistics helpers -----------------------------------------------------------------------------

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


# ---- the analysis -----------------------------------------------------------------------------------------

class Analysis:
    def __init__(self, source, args, progress):
        self.src, self.args, self.progress = source, args, progress
        self.n_chunks = math.ceil(source.n_cells / source.chunk_size)
        self.rng = np.random.default_rng(args.seed)
        self.summary = {"dataset": source.description, "workers": varrow_workers(),
                        "chunks": f"{self.n_chunks} chunk{'s' * (self.n_chunks != 1)} of up to "
                                  f"{source.chunk_size:,} cells"}
        self.notes = []

    def view(self, chunk, normalise, cell_map=None, gene_map=None):
        """The nine chunk arguments: kept cells and genes, raw counts or log1p of counts per TARGET_SUM."""
        cell_map = self.cell_map if cell_map is None else cell_map
        gene_map = self.gene_map if gene_map is None else gene_map
        return (chunk.genes, chunk.values, cell_map, gene_map, TARGET_SUM if normalise else 0.0, normalise,
                None, chunk.indptr, chunk.first_cell)

    def chunks(self, label):
        return self.progress.chunks(self.src, label, self.n_chunks)

    def obs_of_kept(self, key):
        if key not in self.src.obs:
            return None, None
        codes, names = self.src.obs[key]
        return np.asarray(codes)[self.kept], names

    # -- 1. quality control --
    def quality_control(self):
        n, n_genes = self.src.n_cells, self.src.n_genes
        every_cell, every_gene = np.arange(n, dtype=np.int64), np.arange(n_genes, dtype=np.int32)
        self.mito = np.array([g.upper().startswith("MT-") for g in self.src.gene_names])
        total, n_expressed, mito_total = np.zeros(n), np.zeros(n, np.uint32), np.zeros(n)
        gene_cells, gene_total = np.zeros(n_genes, np.uint32), np.zeros(n_genes)
        for chunk in self.chunks("QC totals"):
            varrow.qc(*self.view(chunk, False, every_cell, every_gene), self.mito, total, n_expressed,
                      mito_total, gene_cells, gene_total)
        log_total, log_genes = np.log1p(total), np.log1p(n_expressed)
        mito_share = mito_total / np.maximum(total, 1.0)
        low_total, low_genes = mad_bounds(log_total)[0], mad_bounds(log_genes)[0]
        # (what the rule says, the cells it removes)
        rules = [(f"fewer than {self.args.min_genes:,} genes (--min-genes)", n_expressed < self.args.min_genes),
                 (f"fewer than {max(math.expm1(low_total), 0):,.0f} counts (3 MADs below the median, log scale)",
                  log_total < low_total),
                 (f"fewer than {max(math.expm1(low_genes), 0):,.0f} genes (3 MADs below the median, log scale)",
                  log_genes < low_genes)]
        if self.mito.any():
            most_mito = max(mad_bounds(mito_share)[1], 0.05)
            rules.append((f"a mitochondrial share above {100 * most_mito:.1f}% (3 MADs above the median, at "
                           "least 5%)", mito_share > most_mito))
        keep = ~np.logical_or.reduce([removes for _, removes in rules])
        self.kept = np.flatnonzero(keep)
        self.n = self.kept.size
        if self.n < 50:
            raise InputError(f"only {self.n} cells pass quality control (--min-genes {self.args.min_genes}, "
                             "library size and mitochondrial share within 3 MADs); nothing to analyse")
        self.cell_map = np.full(n, -1, np.int64)
        self.cell_map[self.kept] = np.arange(self.n)
        self.genes = np.flatnonzero(gene_cells >= 3)
        if self.genes.size < 2:
            raise InputError(f"only {self.genes.size} genes are seen in at least 3 cells; nothing to analyse")
        self.gene_map = np.full(n_genes, -1, np.int32)
        self.gene_map[self.genes] = np.arange(self.genes.size)
        self.gene_names = [self.src.gene_names[g] for g in self.genes]
        self.gene_cells = gene_cells[self.genes]
        self.qc = dict(total=total, n_expressed=n_expressed, mito_share=mito_share)
        s = self.summary
        if getattr(self.src, "counts_from", None):
            s["raw counts"] = self.src.counts_from
        s["cells kept"] = f"{self.n:,} of {n:,} (median {np.median(total[self.kept]):,.0f} counts, " \
                          f"{np.median(n_expressed[self.kept]):,.0f} genes per cell)"
        s["genes kept"] = f"{self.genes.size:,} of {n_genes:,} (seen in at least 3 cells)"
        s["cells removed"] = self.removal_summary(rules)
        s["mitochondrial genes"] = self.mito_summary()
        self.unlabelled_summary()
        truth = self.src.truth
        if truth is not None:
            removed = ~keep
            s["damaged cells removed"] = (f"{int((removed & truth.damaged).sum()):,} of {int(truth.damaged.sum()):,}"
                                          f" planted; {int((removed & ~truth.damaged).sum()):,} other cells removed")
        note = f"{self.n:,} cells, {self.genes.size:,} genes kept"
        if getattr(self.src, "counts_from", None):
            note += f"; raw counts from {self.src.counts_from.split(' (')[0]}"
        return note

    def removal_summary(self, rules):
        """How many cells each QC rule removed, and how many of them no other rule would have."""
        removes = np.array([r for _, r in rules])
        failed = removes.sum(axis=0)
        parts = [f"{text}: {int(r.sum()):,} ({int((r & (failed == 1)).sum()):,} by this rule alone)"
                 for text, r in rules]
        return f"{int((failed > 0).sum()):,} of {failed.size:,}; " + "; ".join(parts)

    def mito_summary(self, shown=13):
        names = [self.src.gene_names[g] for g in np.flatnonzero(self.mito)]
        if not names:
            return "none found (no gene name starts with MT-, in any case): no mitochondrial share filter"
        listed = ", ".join(names[:shown]) + (f" and {len(names) - shown:,} more" if len(names) > shown else "")
        return f"{len(names):,} (gene names starting with MT-, in any case): {listed}"

    def unlabelled_summary(self):
        """Say how many kept cells lack a batch, sample or condition label and what is done with them."""
        of = f"of {self.n:,} kept cells"
        batch, names = self.obs_of_kept("batch")
        if batch is not None and (batch < 0).any():
            others = np.unique(batch[batch >= 0]).size
            fate = ("taken as one more batch, \"(no batch label)\"" if others else
                    "no other batch, so nothing is corrected")
            self.summary["cells without a batch label"] = f"{int((batch < 0).sum()):,} {of}: {fate}"
        sample, _ = self.obs_of_kept("sample")
        condition, _ = self.obs_of_kept("condition")
        if sample is not None and (sample < 0).any():
            fate = ("left out of the pseudobulk sums and so of the comparison between conditions"
                    if condition is not None else "not in any pseudobulk sum (no conditions to compare)")
            if self.src.obs["sample"] is self.src.obs.get("batch"):
                fate += "; the batches serve as the samples"
            self.summary["cells without a sample label"] = f"{int((sample < 0).sum()):,} {of}: {fate}"
        if condition is not None and (condition < 0).any():
            self.summary["cells without a condition label"] = (
                f"{int((condition < 0).sum()):,} {of}: left out of the pseudobulk sums compared between conditions")

    # -- 2. per-gene statistics and highly variable genes --
    def variable_genes(self):
        stats = np.zeros((self.genes.size, 5))
        for chunk in self.chunks("gene statistics"):
            varrow.gene_stats(*self.view(chunk, True), stats)
        n = self.n
        self.mean_log = stats[:, 0] / n
        self.var_log = np.maximum((stats[:, 1] - n * self.mean_log ** 2) / (n - 1), 0.0)
        mean = stats[:, 2] / n                        # mean and variance of the normalised counts
        var = (stats[:, 3] - n * mean ** 2) / (n - 1)
        candidates = np.flatnonzero((mean > 0) & (var > 0) & ~self.mito[self.genes] & (self.var_log > 0))
        if candidates.size < 2:
            raise InputError(f"only {candidates.size} genes vary between the cells kept; nothing to analyse")
        x, y = np.log10(mean[candidates]), np.log10(var[candidates])
        order = np.argsort(x, kind="stable")
        trend = np.empty_like(y)
        trend[order] = varrow.lowess(x[order], y[order], f=0.3)
        excess = y - trend
        n_hvg = min(self.args.n_hvg, candidates.size)
        self.hvg = np.sort(candidates[np.argsort(-excess, kind="stable")[:n_hvg]])
        self.mean_variance = dict(x=x, y=y, trend=trend, chosen=np.isin(candidates, self.hvg))
        if candidates.size <= self.args.n_hvg:
            fewer = "fewer than" if candidates.size < self.args.n_hvg else "as many as"
            rule = f"every gene kept; {fewer} --n-hvg {self.args.n_hvg}"
        else:
            rule = "variance above the LOWESS mean-variance trend"
        self.summary["highly variable genes"] = f"{self.hvg.size:,} ({rule})"
        return f"{self.hvg.size:,} highly variable genes"

    # -- 3. PCA in two passes --
    def pca(self):
        d = self.hvg.size
        sub_map = np.full(self.genes.size, -1, np.int32)
        sub_map[self.hvg] = np.arange(d, dtype=np.int32)
        mean, std = self.mean_log[self.hvg], np.sqrt(self.var_log[self.hvg])
        gram, colsum = np.zeros((d, d)), np.zeros(d)
        for chunk in self.chunks("Gram matrix"):
            varrow.gram_accumulate(*self.view(chunk, True), sub_map, gram, colsum, True, mean, std, CLIP)
        variance, loadings, total = varrow.pca_from_gram(gram, colsum, self.n, self.args.n_pcs)
        scores = np.zeros((self.n, loadings.shape[1]), np.float32)
        for chunk in self.chunks("projection"):
            varrow.project(*self.view(chunk, True), sub_map, loadings, scores, True, mean, std, CLIP)
        # NB: the kernels score values shifted by the clipped z-score of a zero, the same vector for every
        # cell; centring removes it, so Harmony's cosine normalisation sees the true principal components.
        scores -= scores.mean(axis=0)
        self.scores, self.pc_variance = scores, variance / total
        share = self.pc_variance.sum()
        self.summary["principal components"] = f"{variance.size} explaining {100 * share:.1f}% of the scaled variance"
        return f"{plural(variance.size, 'component')}, {100 * share:.1f}% of the variance"

    # -- 4. Harmony and batch mixing --
    def batch_mixing(self, embedding, batch, k=30):
        """How mixed the batches are among the k nearest neighbours of a subsample of cells: the inverse
        Simpson index of their batches, over the one random labels would give. With a neighbourhood's chance
        that two of its cells share a batch, this is (that chance for labels shuffled at random) / (its mean
        over the neighbourhoods): 1 is random mixing whatever the batch sizes, and every neighbourhood of a
        single batch gives the random chance itself (the floor, returned too). The index of a neighbourhood is
        at most the number of batches, so the score never exceeds (number of batches) x floor."""
        queries = np.sort(self.rng.choice(self.n, min(2000, self.n), replace=False))
        idx, _ = varrow.knn_query(embedding, np.ascontiguousarray(embedding[queries]), k + 1)
        # NB: a query row is also a reference row; move it (if found) behind the others and drop it
        order = np.argsort(idx == queries[:, None], axis=1, kind="stable")
        idx = np.take_along_axis(idx, order, axis=1)[:, :k]
        n_batches = int(batch.max()) + 1
        counts = np.zeros((queries.size, n_batches))
        np.add.at(counts, (np.repeat(np.arange(queries.size), k), batch[idx].ravel()), 1.0)
        same = (counts * (counts - 1)).sum(axis=1) / (k * (k - 1))
        # NB: exact for a random permutation of the labels: the neighbours are k other cells than the query
        n, sizes = batch.size, np.bincount(batch, minlength=n_batches).astype(float)
        by_chance = ((sizes * (sizes - 1)).sum() - 2 * (sizes[batch[queries]] - 1)) / ((n - 1) * (n - 2))
        return float(by_chance.mean() / same.mean()), float(by_chance.mean())

    def integrate(self):
        batch, names = self.obs_of_kept("batch")
        self.embedding = self.scores
        if batch is None or np.unique(batch).size < 2:
            self.batch, self.batch_names = np.zeros(self.n, np.int64), ["all cells"]
            self.batch_title = "batch (one: nothing to correct)"
            self.summary["batches"] = "one: nothing to correct"
            return "one batch, nothing to correct"
        present, batch = np.unique(batch, return_inverse=True)
        self.batch, self.batch_names = batch, [names[i] if i >= 0 else "(no batch label)" for i in present]
        sizes = np.bincount(batch)
        s = self.summary
        s["batches"] = f"{present.size}: " + ", ".join(f"{name} ({plural(int(size), 'cell')})"
                                                       for name, size in zip(self.batch_names, sizes))
        n_clusters = int(min(50, max(2, self.n // 30)))
        # NB: Harmony spreads a batch with few cells per cluster over the clusters, and its cells become hubs
        # of the kNN graph: of 10,000 cells, a second library's median in-degree was 8x the others' at 30
        # cells, 2.4x at 100, 1.4x at 200 and 1.2x at 300 or more (50 clusters; 1.8x at 4 per cluster of 20)
        fewest = MIN_BATCH_CELLS_PER_CLUSTER * n_clusters
        small = sizes < fewest
        rule = (f"fewer than {fewest:,} kept cells, {MIN_BATCH_CELLS_PER_CLUSTER} for each of Harmony's "
                f"{n_clusters} clusters")
        left = [f"{self.batch_names[b]} ({plural(int(sizes[b]), 'cell')})" for b in np.flatnonzero(small)]
        before, floor = self.batch_mixing(self.scores, batch)
        self.mixing = (before,)
        scale = (f"inverse Simpson index of the batches among each cell's 30 nearest, over its value for "
                 f"random labels: 1 = mixed as at random, {floor:.2f} = every neighbourhood one batch")
        if self.args.no_batch_correction or (~small).sum() < 2:
            why = ("--no-batch-correction" if self.args.no_batch_correction else
                   f"{and_list(left)} {'are' if len(left) > 1 else 'is'} too small to correct ({rule}) and left "
                   f"as {'they are' if len(left) > 1 else 'it is'}, so fewer than two batches remain to correct: "
                   "Harmony did not run")
            s["batch correction"] = f"none: {why}"
            s["batch mixing"] = f"{before:.2f}, not corrected ({scale})"
            self.batch_title = f"batch (not corrected)\nmixing {before:.2f} (1 = random)"
            return f"not corrected, mixing {before:.2f}"
        corrected = np.flatnonzero(~small[batch])
        codes = np.cumsum(~small) - 1
        out = varrow.harmony(np.ascontiguousarray(self.scores[corrected]),
                             codes[batch[corrected]].astype(np.uint32)[None, :], [int((~small).sum())],
                             n_clusters, [2.0] * int((~small).sum()), seed=self.args.seed)
        self.embedding = self.scores.copy()
        self.embedding[corrected] = out["Z_corr"]
        after, _ = self.batch_mixing(self.embedding, batch)
        self.mixing = (before, after)
        rounds = len(out["kmeans_rounds"])
        how = (f"Harmony over {plural(int((~small).sum()), 'batch', 'batches')}, {plural(rounds, 'iteration')}, "
               f"{'converged' if out['converged'] else 'not converged'}")
        if left:
            how += (f"; left as {'they are' if len(left) > 1 else 'it is'}, too small to correct ({rule}): "
                    f"{and_list(left)}")
        s["batch correction"] = how
        s["batch mixing"] = f"{before:.2f} before Harmony, {after:.2f} after ({scale})"
        self.batch_title = f"batch (after Harmony)\nmixing {before:.2f} before, {after:.2f} after (1 = random)"
        return f"mixing {before:.2f} -> {after:.2f}"

    # -- 5. neighbour graph --
    def graph(self):
        k = self.args.neighbors
        # NB: --neighbors counts the cell itself, as connectivities' n_neighbors does, so the graph lists the
        # k - 1 nearest others
        indices, distances = varrow.knn_graph(self.embedding, k - 1, seed=self.args.seed)
        self.edges = varrow.connectivities(indices, distances, k)
        return f"{self.edges[0].size:,} weighted edges"

    # -- 6. Leiden sweep and clustering --
    def cluster(self):
        seeds = [self.args.seed, self.args.seed + 1]
        runs = varrow.leiden_sweep(self.n, *self.edges, SWEEP * 2,
                                   [seeds[0]] * len(SWEEP) + [seeds[1]] * len(SWEEP))
        sample = np.sort(self.rng.choice(self.n, min(2000, self.n), replace=False))
        points = self.embedding[sample].astype(np.float64)
        truth = self.true_types()
        sweep = []
        for i, r in enumerate(SWEEP):
            a, b = runs[i], runs[len(SWEEP) + i]
            row = dict(resolution=r, clusters=int(np.unique(a).size), stability=adjusted_rand_index(a, b),
                       silhouette=silhouette(points, a[sample]))
            if truth is not None:
                row["ARI vs planted types"] = adjusted_rand_index(a, truth)
            sweep.append(row)
        # The sweep's choice: the resolution whose clusters are best separated among those two seeds agree on.
        stable = [row for row in sweep if row["stability"] >= STABLE_ARI and row["clusters"] > 1] or sweep
        auto = max(stable, key=lambda row: (np.nan_to_num(row["silhouette"], nan=-1.0), -row["resolution"]))
        auto = auto["resolution"]
        asked = self.args.resolution
        if asked == "auto":
            resolution = auto
            how = ("chosen from the sweep (--resolution auto): the best separated of the resolutions two seeds "
                   "agree on")
        elif asked is None:
            resolution = DEFAULT_RESOLUTION
            how = f"the default; --resolution auto would choose {auto:g} from the sweep"
        else:
            resolution = asked
            how = f"as given by --resolution; auto would choose {auto:g} from the sweep"
        labels = varrow.leiden(self.n, *self.edges, resolution=resolution, n_iterations=10, seed=self.args.seed)
        # Number the clusters by size, largest first.
        ids, sizes = np.unique(labels, return_counts=True)
        rank = np.empty(ids.max() + 1, np.int64)
        rank[ids[np.argsort(-sizes, kind="stable")]] = np.arange(ids.size)
        self.labels = rank[labels].astype(np.uint32)
        self.n_clusters = ids.size
        self.sweep, self.resolution, self.auto_resolution = sweep, resolution, auto
        self.resolution_rule = how
        agreement = self.seed_agreement(resolution, runs, seeds)
        if agreement < STABLE_ARI:
            how += (f"; at this resolution two seeds agree poorly (adjusted Rand index {agreement:.3f}, below "
                    f"{STABLE_ARI:g}), so another --seed may give other clusters")
        s = self.summary
        s["clusters"] = f"{self.n_clusters} (Leiden at resolution {resolution:g}, {how})"
        note = f"{plural(self.n_clusters, 'cluster')} at resolution {resolution:g}"
        if truth is not None:
            self.ari = adjusted_rand_index(self.labels, truth)
            s["adjusted Rand index vs planted types"] = f"{self.ari:.3f}"
            note += f", ARI {self.ari:.3f}"
        return note

    def seed_agreement(self, resolution, runs, seeds):
        """The adjusted Rand index between the two seeds' clusterings at a resolution, as the sweep shows it."""
        if resolution in SWEEP:
            i = SWEEP.index(resolution)
            a, b = runs[i], runs[len(SWEEP) + i]
        else:
            a, b = varrow.leiden_sweep(self.n, *self.edges, [resolution] * 2, seeds)
        return adjusted_rand_index(a, b)

    def true_types(self):
        truth = self.src.truth
        return None if truth is None else truth.cell_type[self.kept]

    # -- 7. UMAP --
    def layout(self):
        self.umap = varrow.umap(self.n, *self.edges, n_epochs=self.args.umap_epochs, seed=self.args.seed)
        return f"{self.n:,} cells placed"

    # -- 8. marker genes, pseudobulk sums --
    def gene_blocks(self, budget=25_000_000):
        """Ranges of kept genes whose non-zero entries (counted over all cells by QC) stay within the budget:
        a block's entries are held at once, about 20 bytes each with the rank-sum kernel's copy."""
        blocks, lo, filled = [], 0, 0
        for g, count in enumerate(self.gene_cells):
            if filled and filled + count > budget:
                blocks.append((lo, g, filled))
                lo, filled = g, 0
            filled += int(count)
        blocks.append((lo, self.gene_cells.size, filled))
        return blocks

    def markers(self):
        n_vars, n_clusters = self.genes.size, self.n_clusters
        labels = self.labels
        sizes = np.bincount(labels, minlength=n_clusters)
        sample, self.sample_names = self.obs_of_kept("sample")
        if sample is None:
            sample, self.sample_names = np.zeros(self.n, np.int64), ["all cells"]
        self.sample = sample
        n_samples = len(self.sample_names)
        # NB: a cell without its sample, or without its condition where conditions are compared, is in no sum
        counted = sample >= 0
        condition, _ = self.obs_of_kept("condition")
        if condition is not None:
            counted &= condition >= 0
        pseudobulk_of_row = np.where(counted, sample * n_clusters + labels, NO_GROUP).astype(np.uint32)
        self.pseudobulk_of_row = pseudobulk_of_row
        sums, sumsq, nnz = (np.zeros((n_clusters, n_vars)) for _ in range(3))
        self.pseudobulk = np.zeros((n_samples * n_clusters, n_vars))
        z = np.zeros((n_clusters, n_vars))
        for b, (lo, hi, bound) in enumerate(self.gene_blocks()):
            # NB: filled in place up to the QC count, which bounds the kept cells' entries, so the block is
            # never held twice as it would be by concatenating per-chunk pieces
            genes, values, groups = np.empty(bound, np.uint32), np.empty(bound, np.float32), np.empty(bound, np.uint32)
            filled = 0
            for chunk in self.chunks(f"gene block {b + 1}"):
                if b == 0:  # the sums need one pass; they ride along with the first block
                    varrow.group_gene_sums(*self.view(chunk, True), labels, sums, sumsq, nnz, None)
                    varrow.group_gene_totals(*self.view(chunk, False), pseudobulk_of_row, self.pseudobulk)
                for whole, part in zip((genes, values, groups),
                                       varrow.collect_gene_block(*self.view(chunk, True), labels, lo, hi)):
                    whole[filled:filled + part.size] = part
                filled += part.size
            genes, values, groups = genes[:filled], values[:filled], groups[:filled]
            rank_sums, ties = varrow.wilcoxon_rank_sums(genes, values, groups, hi - lo, sizes.astype(np.uint64))
            z[:, lo:hi] = rank_sum_z(rank_sums, ties, sizes)
        self.z = z
        self.p_wilcoxon = varrow.normal_pvalues(z).reshape(z.shape)
        t, df = welch_t(sums, sumsq, sizes)
        self.p_welch = varrow.t_pvalues(t, df).reshape(t.shape)
        mean_in = sums / sizes[:, None]
        mean_out = (sums.sum(0) - sums) / np.maximum(self.n - sizes, 1)[:, None]
        self.log2fc = (mean_in - mean_out) / math.log(2.0)
        self.detected = nnz                           # cells of each cluster in which each gene is detected
        self.fraction = nnz / sizes[:, None]
        self.mean_expr = mean_in
        self.cluster_sizes = sizes
        self.top_markers = {}
        rows = []
        for c in range(n_clusters):
            padj = benjamini_hochberg(self.p_wilcoxon[c])
            order = [g for g in np.argsort(-z[c], kind="stable") if self.log2fc[c, g] > 0][:self.args.n_markers]
            self.top_markers[c] = order
            for g in order:
                rows.append((c, self.gene_names[g], z[c, g], padj[g], self.p_welch[c, g], self.log2fc[c, g],
                             self.fraction[c, g]))
        self.marker_rows = rows
        return f"{plural(n_clusters, 'cluster')} x {n_vars:,} genes tested"

    # -- 9. differential expression between conditions, per cluster --
    def differential_expression(self):
        condition, cond_names = self.obs_of_kept("condition")
        self.de, self.de_levels = {}, None
        summary = self.summary
        if condition is None:
            summary["differential expression"] = "no condition labels: skipped"
            return "skipped (no condition labels)"
        reference, compared = compared_levels(condition, cond_names, self.args)
        if compared is None:
            summary["differential expression"] = (f"not tested: every labelled kept cell is of one condition, "
                                                  f"{cond_names[reference]}")
            return "not tested (one condition)"
        self.de_levels = (compared, reference)
        names = (cond_names[compared], cond_names[reference])
        n_samples, n_clusters = len(self.sample_names), self.n_clusters
        counted = self.pseudobulk_of_row != NO_GROUP
        cond_of_sample = np.full(n_samples, -1)
        batch_of_sample = np.zeros(n_samples, np.int64)
        for s in range(n_samples):
            members = counted & (self.sample == s)
            if members.any():
                cond_of_sample[s] = np.bincount(condition[members]).argmax()
                batch_of_sample[s] = np.bincount(self.batch[members]).argmax()
        summary["conditions compared"] = self.levels_summary(condition, cond_names, cond_of_sample)
        cells = np.bincount(self.pseudobulk_of_row[counted],
                            minlength=n_samples * n_clusters).reshape(n_samples, n_clusters)
        few = []
        for c in range(n_clusters):
            use = np.flatnonzero((cells[:, c] >= self.args.min_pseudobulk_cells)
                                 & np.isin(cond_of_sample, (reference, compared)))
            treated = cond_of_sample[use] == compared
            if min(treated.sum(), (~treated).sum()) < 2:
                few.append(c)
                continue
            counts = self.pseudobulk[use * n_clusters + c].T          # genes x samples
            tested = np.flatnonzero(counts.sum(axis=1) >= 10)
            counts = np.ascontiguousarray(counts[tested])
            columns = [np.ones(use.size)]
            for b in np.unique(batch_of_sample[use])[1:]:
                columns.append((batch_of_sample[use] == b).astype(float))
            reduced = np.column_stack(columns)
            design = np.column_stack(columns + [treated.astype(float)])
            try:
                fit = varrow.deseq2_fit(counts, design, reduced=reduced)
            except ValueError as err:  # e.g. batches that coincide with conditions
                self.notes.append(f"cluster {c}: differential expression not fitted ({err})")
                continue
            pvalues, log2fc, outliers = results_pvalues(fit, counts, one_two_level_factor=len(columns) == 1)
            padj, threshold, _ = independent_filtering(pvalues, fit["baseMean"])
            filtered = np.isfinite(pvalues) & (fit["baseMean"] < threshold)
            self.de[c] = dict(genes=tested, padj=padj, log2fc=log2fc, samples=use.size,
                              base_mean=fit["baseMean"], outliers=int(outliers.sum()),
                              filtered=int(filtered.sum()), threshold=threshold, messages=list(fit["messages"]))
        need = (f"at least 2 samples of each of {names[0]} and {names[1]} with at least "
                f"{self.args.min_pseudobulk_cells:,} cells in the cluster (--min-pseudobulk-cells)")
        if not self.de:
            if self.obs_of_kept("sample")[0] is None:
                why = ("conditions are compared between samples (pseudobulk sums per sample and cluster), and this "
                       "input names no samples: give --sample-key (or --batch-key, whose batches then serve as "
                       f"the samples); a cluster is tested with {need}")
            else:
                why = f"no cluster has {need}" if few else "no cluster's fit could be made (see the notes)"
            summary["differential expression"] = f"not tested ({names[0]} vs {names[1]}): {why}"
            return "not tested"
        total = sum(int((np.nan_to_num(r["padj"], nan=1.0) < 0.05).sum()) for r in self.de.values())
        summary["differential expression"] = (
            f"{plural(total, 'gene')} at FDR 5% ({names[0]} vs {names[1]}, likelihood-ratio test per cluster "
            f"over {plural(len(self.de), 'cluster')})")
        if few:
            summary["clusters not tested"] = f"{', '.join(map(str, few))}: a cluster is tested with {need}"
        tests = sum(r["genes"].size for r in self.de.values())
        outliers = sum(r["outliers"] for r in self.de.values())
        filtered = sum(r["filtered"] for r in self.de.values())
        departed = [c for c, r in self.de.items() if any(map(departs_from_r, r["messages"]))]
        rules = "as DESeq2's results()"
        if departed:
            rules += (f" would from these fits, but the fit{'s' * (len(departed) > 1)} of cluster"
                      f"{'s' * (len(departed) > 1)} {', '.join(map(str, departed))} went where R's DESeq2 "
                      "does not (see the messages of the DESeq2 fits)")
        summary["differential expression p-values"] = (
            f"{rules}: no p-value for {outliers:,} of {tests:,} tests whose maxCooks exceeds "
            f"cooksCutoff; Benjamini-Hochberg after independent filtering on the mean count (alpha "
            f"{DE_ALPHA}), which set aside {plural(filtered, 'test')} below their cluster's threshold")
        return f"{plural(total, 'differentially expressed gene')} in {plural(len(self.de), 'cluster')}"

    def levels_summary(self, condition, names, cond_of_sample):
        """Which two condition levels are compared, with their samples, and which levels are left out."""
        compared, reference = self.de_levels

        def samples(level):
            return plural(int((cond_of_sample == level).sum()), "sample")

        text = (f"{names[compared]} ({samples(compared)}) against the reference {names[reference]} "
                f"({samples(reference)})")
        others = [level for level in np.unique(condition[condition >= 0]) if level not in self.de_levels]
        if others:
            text += "; left out: " + and_list([
                f"{names[level]} ({samples(level)}, {plural(int((condition == level).sum()), 'cell')})"
                for level in others])
            text += " (--reference and --compare choose the two levels)"
        return text

    # -- 10. response signature and a gene for the figure --
    def signature(self):
        significant = {c: np.flatnonzero(np.nan_to_num(r["padj"], nan=1.0) < 0.05) for c, r in self.de.items()}
        self.focus = max(significant, key=lambda c: significant[c].size, default=None)
        n_vars = self.genes.size
        weights = np.zeros(n_vars)
        if self.focus is not None and significant[self.focus].size:
            r = self.de[self.focus]
            hits = significant[self.focus]
            hits = hits[np.argsort(r["padj"][hits], kind="stable")][:100]
            up, down = r["genes"][hits[r["log2fc"][hits] > 0]], r["genes"][hits[r["log2fc"][hits] < 0]]
            if up.size:
                weights[up] = 1.0 / up.size
            if down.size:
                weights[down] = -1.0 / down.size
        self.shown_gene, self.shown_cluster = self.marking_gene()
        g, c = self.shown_gene, self.shown_cluster
        inside, size = int(self.detected[c, g]), int(self.cluster_sizes[c])
        outside, others = int(self.detected[:, g].sum()) - inside, self.n - size
        self.shown_reason = (f"cluster {c}: detected in {100 * inside / size:.0f}% of its {size:,} cells, "
                             f"{100 * outside / max(others, 1):.0f}% of the {others:,} others")
        self.summary["gene shown in the figure"] = (
            f"{self.gene_names[g]}, a marker of cluster {c}: detected in {inside:,} of its {size:,} cells "
            f"({100 * inside / size:.0f}%) and in {outside:,} of the {others:,} other cells "
            f"({100 * outside / max(others, 1):.0f}%)")
        self.score, self.shown_expr = np.zeros(self.n), np.zeros(self.n, np.float32)
        for chunk in self.chunks("signature score"):
            varrow.weighted_row_sums(*self.view(chunk, True), weights, self.score)
            # NB: the chunk keeps all kept genes, since normalisation divides by the sum over kept genes
            rows, genes, values = varrow.materialize(*self.view(chunk, True))
            shown = genes == self.shown_gene
            self.shown_expr[rows[shown]] = values[shown]
        if self.focus is None or not weights.any():
            return "no response genes to score"
        condition, names = self.obs_of_kept("condition")
        in_focus = self.labels == self.focus
        compared, reference = self.de_levels
        means = [float(self.score[in_focus & (condition == k)].mean()) for k in self.de_levels]
        rest = [float(self.score[~in_focus & (condition == k)].mean()) for k in self.de_levels]
        self.summary["response signature score"] = (
            f"cluster {self.focus}: {names[compared]} {means[0]:+.2f} vs {names[reference]} {means[1]:+.2f}; "
            f"other clusters: {rest[0]:+.2f} vs {rest[1]:+.2f} ({plural(int((weights > 0).sum()), 'gene')} up, "
            f"{int((weights < 0).sum()):,} down)")
        return f"scored on {plural(int((weights != 0).sum()), 'gene')} of cluster {self.focus}"

    def marking_gene(self, least_share=0.05):
        """A gene that marks its cluster, for the figure: of the clusters that hold at least least_share of the
        kept cells (all clusters when none does), the gene and cluster whose share of cells in which the gene is
        detected most exceeds its share among the other cells. Returns (gene, cluster)."""
        sizes = self.cluster_sizes.astype(float)
        inside = self.detected / sizes[:, None]
        outside = (self.detected.sum(axis=0) - self.detected) / np.maximum(self.n - sizes, 1.0)[:, None]
        contrast = inside - outside
        large = sizes >= least_share * self.n
        contrast[~large if large.any() else np.zeros_like(large)] = -np.inf
        c, g = np.unravel_index(np.argmax(contrast), contrast.shape)
        return int(g), int(c)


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


def compared_levels(condition, names, args):
    """Codes of the reference condition level and of the level compared with it: those --reference and
    --compare name, else the first level of the kept cells and the first other one (None when there is none)."""
    present = [int(level) for level in np.unique(condition[condition >= 0])]
    if not present:
        raise InputError("no kept cell has a condition label")
    chosen = []
    for option, name in (("--reference", args.reference), ("--compare", args.compare)):
        if name is None:
            chosen.append(None)
        elif name in names and names.index(name) in present:
            chosen.append(names.index(name))
        else:
            raise InputError(f"{option} {name!r} is not a condition level of the kept cells; they have "
                             f"{and_list([names[level] for level in present])}")
    reference, compared = chosen
    if reference is not None and reference == compared:
        raise InputError(f"--compare and --reference both name {names[reference]!r}")
    if reference is None:
        reference = next((level for level in present if level != compared), present[0])
    if compared is None or compared == reference:
        compared = next((level for level in present if level != reference), None)
    return reference, compared


def check_levels(source, args):
    """Refuse --reference and --compare at once when the input has no such condition level."""
    named = [(option, name) for option, name in (("--reference", args.reference), ("--compare", args.compare))
             if name is not None]
    if not named:
        return
    if "condition" not in source.obs:
        raise InputError(f"{named[0][0]} names a condition level, but there are no condition labels "
                         "(--condition-key names their obs column)")
    names = source.obs["condition"][1]
    for option, name in named:
        if name not in names:
            raise InputError(f"{option} {name!r} is not a condition level; the levels are {and_list(names)}")


def varrow_workers():
    """The worker count as the environment sets it (the module reads the same variables)."""
    for name in ("VARROW_NUM_THREADS", "OMP_NUM_THREADS"):
        value = os.environ.get(name, "")
        if value.isdigit():
            return f"{value} ({name})" if int(value) else f"{os.cpu_count()} (one per processor)"
    return f"{os.cpu_count()} (one per processor)"


# ---- command line -----------------------------------------------------------------------------------------

def resolution_arg(text):
    if text == "auto":
        return text
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"{text!r} is neither a number above 0 nor 'auto'")
    return value


def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--input", help="a 10x-style Matrix Market folder, a Cell Ranger .h5 file or an .h5ad file "
                                    "(default: synthetic)")
    ap.add_argument("--genome", help="the genome to analyse of a Cell Ranger .h5 file that holds several")
    ap.add_argument("--batch-key", help="obs column of the batches (.h5ad)")
    ap.add_argument("--sample-key", help="obs column of the samples (.h5ad; default: the batches)")
    ap.add_argument("--condition-key", help="obs column of the conditions to compare (.h5ad)")
    ap.add_argument("--reference", metavar="LEVEL",
                    help="the condition level the other is compared against (default: the first level)")
    ap.add_argument("--compare", metavar="LEVEL",
                    help="the condition level compared against the reference (default: the first other level); "
                         "cells of any further level are left out of the comparison")
    ap.add_argument("--no-batch-correction", action="store_true",
                    help="leave the batches as they are (no Harmony), whatever the input")
    ap.add_argument("--cells", type=int, default=50_000, help="synthetic cells (default 50,000)")
    ap.add_argument("--genes", type=int, default=5_000, help="synthetic genes (default 5,000)")
    ap.add_argument("--large", action="store_true", help="ten times as many synthetic cells")
    ap.add_argument("--types", type=int, default=8, help="synthetic cell types")
    ap.add_argument("--samples", type=int, default=8, help="synthetic samples (half treated)")
    ap.add_argument("--batches", type=int, default=2, help="synthetic batches")
    ap.add_argument("--chunk-size", type=int, default=5_000, help="cells per chunk")
    ap.add_argument("--jobs", type=int, default=0, help="processes drawing synthetic counts (default: one per core)")
    ap.add_argument("--n-hvg", type=int, default=2_000)
    ap.add_argument("--n-pcs", type=int, default=30)
    ap.add_argument("--neighbors", type=int, default=15,
                    help="size of each cell's neighbourhood in the kNN graph, the cell itself counted as the field "
                         "counts it (default 15: the cell and its 14 nearest)")
    ap.add_argument("--resolution", type=resolution_arg, default=None,
                    help=f"Leiden resolution: a number, or 'auto' for the sweep's choice "
                         f"(default {DEFAULT_RESOLUTION:g})")
    ap.add_argument("--n-markers", type=int, default=5, help="markers listed per cluster")
    ap.add_argument("--min-genes", type=int, default=50, help="fewest genes a kept cell expresses")
    ap.add_argument("--min-pseudobulk-cells", type=int, default=10, help="fewest cells of a (sample, cluster)")
    ap.add_argument("--umap-epochs", type=int, default=None)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--out", default="out/example", help="output folder (default out/example)")
    ap.add_argument("--quiet", action="store_true", help="print nothing; just write the outputs")
    args = ap.parse_args(argv)
    if args.neighbors < 2:
        ap.error(f"argument --neighbors: {args.neighbors} is below 2 (the cell and at least one other)")
    return args


def main(argv=None):
    args = parse_args(argv)
    try:
        return run(args)
    except InputError as err:
        # NB: a problem with the user's files or settings is told in one line; anything else is a bug and
        # keeps its traceback
        print(f"analysis.py: {err}", file=sys.stderr)
        raise SystemExit(2) from None


def run(args):
    out = Path(args.out)
    if args.input:
        keys = {"batch": args.batch_key, "sample": args.sample_key, "condition": args.condition_key}
        source = open_input(args.input, args.chunk_size, keys, args.genome)
    else:
        cells = args.cells * (10 if args.large else 1)
        try:
            source = Synthetic(cells, args.genes, args.types, args.samples, args.batches, args.seed,
                               args.chunk_size, args.jobs or None)
        except ValueError as err:
            raise InputError(err) from None
    progress = Progress(0, quiet=args.quiet)
    analysis = Analysis(source, args, progress)
    steps = [("quality control", analysis.quality_control),
             ("gene statistics, variable genes", analysis.variable_genes),
             ("PCA (Gram matrix, projection)", analysis.pca),
             ("Harmony", analysis.integrate),
             ("kNN graph, connectivities", analysis.graph),
             ("Leiden sweep and clustering", analysis.cluster),
             ("UMAP layout", analysis.layout),
             ("markers and pseudobulk sums", analysis.markers),
             ("DESeq2-method fits", analysis.differential_expression),
             ("signature score", analysis.signature)]
    progress.n_stages = len(steps) + 1
    try:
        check_levels(source, args)
        try:
            out.mkdir(parents=True, exist_ok=True)
        except OSError as err:
            raise InputError(f"cannot create the output folder {out}: {err}") from None
        for name, step in steps:
            with progress.stage(name) as stage:
                stage.note = step()
        from report import write_outputs  # matplotlib is only needed from here on

        with progress.stage("summary and figure") as stage:
            paths = write_outputs(analysis, out, progress.times)
            stage.note = f"written to {out}/"
    finally:
        source.close()
    if not args.quiet:
        print(paths["summary_text"])
    return analysis, paths


if __name__ == "__main__":
    main()
