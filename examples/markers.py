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
        pseudobulk_of_row, n_units = self.pseudobulk_groups()
        sums, sumsq, nnz = (np.zeros((n_clusters, n_vars)) for _ in range(3))
        self.pseudobulk = np.zeros((n_units * n_clusters, n_vars))
        z = np.zeros((n_clusters, n_vars))

        def add_sums(chunk):
            varrow.group_gene_sums(*self.view(chunk, True), labels, sums, sumsq, nnz, None)
            varrow.group_gene_totals(*self.view(chunk, False), pseudobulk_of_row, self.pseudobulk)

        if n_clusters == 1:  # no other cells to test the one cluster against: only the sums are needed
            for chunk in self.chunks("sums"):
                add_sums(chunk)
        for b, (lo, hi, bound) in enumerate(self.gene_blocks() if n_clusters > 1 else []):
            # NB: filled in place up to the QC count, which bounds the kept cells' entries, so the block is
            # never held twice as it would be by concatenating per-chunk pieces
            genes, values, groups = np.empty(bound, np.uint32), np.empty(bound, np.float32), np.empty(bound, np.uint32)
            filled = 0
            for chunk in self.chunks(f"gene block {b + 1}"):
                if b == 0:  # the sums need one pass; they ride along with the first block
                    add_sums(chunk)
                for whole, part in zip((genes, values, groups),
                                       varrow.collect_gene_block(*self.view(chunk, True), labels, lo, hi)):
                    whole[filled:filled + part.size] = part
                filled += part.size
            genes, values, groups = genes[:filled], values[:filled], groups[:filled]
            rank_sums, ties = varrow.wilcoxon_rank_sums(genes, values, groups, hi - lo, sizes.astype(np.uint64))
            z[:, lo:hi] = rank_sum_z(rank_sums, ties, sizes)
        self.z = z
        mean_in = sums / sizes[:, None]
        self.detected = nnz                           # cells of each cluster in which each gene is detected
        self.fraction = nnz / sizes[:, None]
        self.mean_expr = mean_in
        self.cluster_sizes = sizes
        self.top_markers = {c: [] for c in range(n_clusters)}
        self.marker_rows = []
        if n_clusters == 1:
            self.summary["markers"] = "not tested: there is one cluster, and no other cells to compare it with"
            return "one cluster: no markers"
        self.p_wilcoxon = varrow.normal_pvalues(z).reshape(z.shape)
        t, df = welch_t(sums, sumsq, sizes)
        self.p_welch = varrow.t_pvalues(t, df).reshape(t.shape)
        mean_out = (sums.sum(0) - sums) / np.maximum(self.n - sizes, 1)[:, None]
        self.log2fc = (mean_in - mean_out) / math.log(2.0)
        rows = self.marker_rows
        for c in range(n_clusters):
            padj = benjamini_hochberg(self.p_wilcoxon[c])
            order = [g for g in np.argsort(-z[c], kind="stable") if self.log2fc[c, g] > 0][:self.args.n_markers]
            self.top_markers[c] = order
            for g in order:
                rows.append((c, self.gene_names[g], z[c, g], padj[g], self.p_welch[c, g], self.log2fc[c, g],
                             self.fraction[c, g]))
        return f"{plural(n_clusters, 'cluster')} x {n_vars:,} genes tested"

    def choose_shown_gene(self):
        """The gene of the figure's expression panel, and what its caption and the summary say of it: the gene
        that marks its cluster best, or with one cluster, the gene of most variance above the mean-variance
        trend."""
        if self.n_clusters == 1:
            g, n = self.most_variable, self.n
            detected = int(self.detected[0, g])
            self.shown_gene, self.shown_cluster = g, 0
            self.shown_reason = f"the most variable gene: detected in {100 * detected / n:.0f}% of the {n:,} cells"
            self.summary["gene shown in the figure"] = (
                f"{self.gene_names[g]}, the gene of most variance above the mean-variance trend (one cluster, so "
                f"no markers): detected in {detected:,} of the {n:,} cells ({100 * detected / n:.0f}%)")
            return
        self.shown_gene, self.shown_cluster = g, c = self.marking_gene()
        inside, size = int(self.detected[c, g]), int(self.cluster_sizes[c])
        outside, others = int(self.detected[:, g].sum()) - inside, self.n - size
        self.shown_reason = (f"cluster {c}: detected in {100 * inside / size:.0f}% of its {size:,} cells, "
                             f"{100 * outside / others:.0f}% of the {others:,} others")
        self.summary["gene shown in the figure"] = (
            f"{self.gene_names[g]}, a marker of cluster {c}: detected in {inside:,} of its {size:,} cells "
            f"({100 * inside / size:.0f}%) and in {outside:,} of the {others:,} other cells "
            f"({100 * outside / others:.0f}%)")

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
