"""Quality control: the totals of every cell, the rules that remove cells, and the summary lines that say what
each rule removed, which genes are taken as mitochondrial and what becomes of cells without labels."""
import math

import numpy as np

import varrow
from data import InputError
from stats import mad_bounds
from wording import agreeing, plural


def least_kept(low):
    """The fewest counts (or genes) a cell may have and stay, where a cell goes when log1p of its integer total
    is below `low`: the bound printed as it holds for integers (a threshold of 592.04 removes a cell of 592)."""
    if not math.isfinite(low):
        return 0
    least = max(math.ceil(math.expm1(low)), 0)
    # NB: expm1 and log1p may round apart by an ulp, so the bound is settled on the rule's own test
    while least > 0 and np.log1p(float(least - 1)) >= low:
        least -= 1
    while np.log1p(float(least)) < low:
        least += 1
    return least


def share_bound(threshold, shares, removed):
    """The threshold in percent, with as few decimals (from one) as keep every cell on its side of it."""
    for decimals in range(1, 10):
        shown = round(100 * threshold, decimals)
        if np.array_equal(100 * shares > shown, removed):
            break
    return f"{shown:.{decimals}f}"


class QualityControl:
    """The first stage of Analysis (analysis.py): the kept cells and genes, which every later stage's chunk
    views hold to."""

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
                 (f"fewer than {least_kept(low_total):,} counts (3 MADs below the median, log scale)",
                  log_total < low_total),
                 (f"fewer than {least_kept(low_genes):,} genes (3 MADs below the median, log scale)",
                  log_genes < low_genes)]
        if self.mito.any():
            most_mito = max(mad_bounds(mito_share)[1], 0.05)
            removed = mito_share > most_mito
            rules.append((f"a mitochondrial share above {share_bound(most_mito, mito_share, removed)}% (3 MADs "
                          "above the median, at least 5%)", removed))
        keep = ~np.logical_or.reduce([removes for _, removes in rules])
        self.kept = np.flatnonzero(keep)
        self.n = self.kept.size
        if self.n < 50:
            texts = [text for text, _ in rules]
            raise InputError(f"only {agreeing(self.n, 'cell', 'passes', 'pass')} quality control, which removes "
                             f"cells with {', '.join(texts[:-1])} or {texts[-1]}; nothing to analyse")
        self.cell_map = np.full(n, -1, np.int64)
        self.cell_map[self.kept] = np.arange(self.n)
        self.genes = np.flatnonzero(gene_cells >= 3)
        if self.genes.size < 2:
            raise InputError(f"only {agreeing(self.genes.size, 'gene', 'is', 'are')} seen in at least 3 cells; "
                             "nothing to analyse")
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
        renamed = getattr(self.src, "renamed_genes", None)
        if renamed:
            listed = ", ".join(f"{new} for a further {old}" for old, new in renamed[:5])
            s["duplicate gene names"] = (
                f"{plural(len(renamed), 'gene')} named as an earlier one, told apart as AnnData's "
                f"var_names_make_unique does: {listed}{f' and {len(renamed) - 5:,} more' if len(renamed) > 5 else ''}")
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
