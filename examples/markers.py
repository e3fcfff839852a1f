"""Marker genes of the clusters, Wilcoxon and Welch-t tests of each cluster against the other cells, with the
pseudobulk sums per (sample, cluster) summed in the same pass; and the gene that marks its cluster for the
figure."""
import math

import numpy as np

import varrow
from stats import benjamini_hochberg, rank_sum_z, welch_t
from wording import plural


NO_GROUP = np.iinfo(np.uint32).max  # a cell that belongs to no pseudobulk sum


class Markers:
    """The marker stage of Analysis (analysis.py); the same pass sums the pseudobulk counts that the comparison
    of conditions tests, and its detection counts pick the gene of the figure."""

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
