"""The comparison of conditions: which two condition levels are compared, the pseudobulk likelihood-ratio tests
per cluster between them, and a response signature score per cell from their differentially expressed genes."""
import numpy as np

import varrow
from data import InputError, and_list
from deseq_results import DE_ALPHA, departs_from_r, independent_filtering, results_pvalues
from markers import NO_GROUP
from wording import plural


class ConditionComparison:
    """The stages of Analysis (analysis.py) that compare conditions, from the pseudobulk sums of the marker
    stage."""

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
        n_clusters = self.n_clusters
        n_units = len(self.pseudobulk_units)
        cond_of_unit = self.pseudobulk_units[:, 1]
        counted = self.pseudobulk_of_row != NO_GROUP
        unit_of_cell = self.pseudobulk_of_row[counted] // n_clusters
        batches = np.zeros((n_units, len(self.batch_names)), np.int64)
        np.add.at(batches, (unit_of_cell, self.batch[counted]), 1)
        batch_of_unit = batches.argmax(axis=1)
        summary["conditions compared"] = self.levels_summary(condition, cond_names)
        both = self.samples_of_both_levels(names)
        if both:
            summary["samples of both conditions"] = both
        cells = np.bincount(self.pseudobulk_of_row[counted],
                            minlength=n_units * n_clusters).reshape(n_units, n_clusters)
        few, confounded = [], []
        for c in range(n_clusters):
            use = np.flatnonzero(cells[:, c] >= self.args.min_pseudobulk_cells)
            treated = cond_of_unit[use] == compared
            if min(treated.sum(), (~treated).sum()) < 2:
                few.append(c)
                continue
            counts = self.pseudobulk[use * n_clusters + c].T          # genes x samples
            tested = np.flatnonzero(counts.sum(axis=1) >= 10)
            counts = np.ascontiguousarray(counts[tested])
            columns = [np.ones(use.size)]
            present = np.unique(batch_of_unit[use])
            # NB: where every batch holds one condition only, the condition is a sum of batch columns: its
            # effect cannot be told apart from theirs, and the fit can only leave batch out
            if present.size > 1 and all(np.unique(treated[batch_of_unit[use] == b]).size == 1 for b in present):
                confounded.append((c, use))
            else:
                for b in present[1:]:
                    columns.append((batch_of_unit[use] == b).astype(float))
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
        # A gene may be called in several clusters (a type parted by its response shares its response genes), so
        # the tests called and the genes they are of are counted apart.
        called = [r["genes"][np.nan_to_num(r["padj"], nan=1.0) < 0.05] for r in self.de.values()]
        total, distinct = sum(hits.size for hits in called), np.unique(np.concatenate(called)).size
        calls = plural(total, "gene-cluster test") + " called at FDR 5%"
        if total:
            calls += f", of {plural(distinct, 'distinct gene')}"
        summary["differential expression"] = (
            f"{calls} ({names[0]} vs {names[1]}, likelihood-ratio test per cluster over "
            f"{plural(len(self.de), 'cluster')})")
        if few:
            summary["clusters not tested"] = f"{', '.join(map(str, few))}: a cluster is tested with {need}"
        if confounded:
            summary["batch and condition"] = self.confounding_summary(confounded, batch_of_unit, n_clusters - len(few))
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
            f"{rules}: {outliers:,} of {tests:,} tests {'has' if outliers == 1 else 'have'} no p-value because "
            f"{'its' if outliers == 1 else 'their'} maxCooks exceeds cooksCutoff; Benjamini-Hochberg after "
            f"independent filtering on the mean count (alpha {DE_ALPHA}), which set aside "
            f"{plural(filtered, 'test')} below their cluster's threshold")
        return f"{calls} ({plural(len(self.de), 'cluster')} tested)"

    def pseudobulk_groups(self):
        """The pseudobulk sum of every kept cell, as the row (sample and level pair) * n_clusters + cluster of
        the sums, NO_GROUP for a cell in none: of each sample, the cells of each condition level compared are
        summed apart, so a sample that holds cells of both levels gives a sum of each. Cells without a sample,
        and where conditions are compared, cells without a level or of a level not compared, are in no sum.
        Keeps the (sample, level) pairs of the rows; returns the rows and the number of pairs."""
        sample, self.sample_names = self.obs_of_kept("sample")
        if sample is None:
            sample, self.sample_names = np.zeros(self.n, np.int64), ["all cells"]
        self.sample = sample
        condition, names = self.obs_of_kept("condition")
        if condition is None:
            level, n_levels, counted = np.zeros(self.n, np.int64), 1, sample >= 0
        else:
            levels = [level for level in compared_levels(condition, names, self.args) if level is not None]
            level, n_levels, counted = condition, len(names), (sample >= 0) & np.isin(condition, levels)
        pairs, pair = np.unique((sample * n_levels + level)[counted], return_inverse=True)
        self.pseudobulk_units = np.column_stack([pairs // n_levels, pairs % n_levels])
        rows = np.full(self.n, NO_GROUP, np.uint32)
        rows[counted] = pair * self.n_clusters + self.labels[counted]
        self.pseudobulk_of_row = rows
        return rows, pairs.size

    def samples_of_both_levels(self, names, shown=10):
        """What is said of the samples that hold cells of both compared levels ("" when none does)."""
        both = np.flatnonzero(np.bincount(self.pseudobulk_units[:, 0]) > 1)
        if not both.size:
            return ""
        listed = [self.sample_names[s] for s in both[:shown]]
        if both.size > shown:
            listed.append(f"{both.size - shown:,} more")
        return (f"{and_list(listed)}: the cells of each of {names[0]} and {names[1]} in "
                f"{'such a sample' if both.size > 1 else 'it'} are summed apart, and each sum is taken as a "
                "sample of its condition")

    def confounding_summary(self, confounded, batch_of_unit, n_fitted):
        """What is said when every batch of the samples tested holds one condition only: the fits leave batch
        out of the design, and what that means for the comparison."""
        compared, reference = self.de_levels
        names = self.obs_of_kept("condition")[1]
        units = np.unique(np.concatenate([use for _, use in confounded]))
        of_level = {level: np.unique(batch_of_unit[units[self.pseudobulk_units[units, 1] == level]])
                    for level in (reference, compared)}
        where = "" if len(confounded) == n_fitted else (
            f" in cluster{'s' * (len(confounded) > 1)} {and_list([str(c) for c, _ in confounded])} (of the "
            "samples tested there)")
        grouped = "; ".join(f"{names[level]}: {and_list([self.batch_names[b] for b in batches])}"
                            for level, batches in of_level.items())
        text = (f"confounded{where}: every batch holds samples of one condition only ({grouped}), so the effect "
                "of the condition cannot be told apart from that of the batches; the fits leave batch out of the "
                "design and test the condition alone")
        single = [names[level] for level, batches in of_level.items() if batches.size == 1]
        if single:
            return text + (f", and as {and_list(single)} {'is' if len(single) == 1 else 'are'} each one batch, a "
                           "difference between the conditions may be one between the batches")
        return text + ", so differences between batches count among those between the samples of a condition"

    def levels_summary(self, condition, names):
        """Which two condition levels are compared, with their samples, and which levels are left out."""
        compared, reference = self.de_levels

        def samples(level):
            holding = (self.sample >= 0) & (condition == level)
            return plural(np.unique(self.sample[holding]).size, "sample")

        text = (f"{names[compared]} ({samples(compared)}) against the reference {names[reference]} "
                f"({samples(reference)})")
        others = [level for level in np.unique(condition[condition >= 0]) if level not in self.de_levels]
        if others:
            text += "; left out: " + and_list([
                f"{names[level]} ({samples(level)}, {plural(int((condition == level).sum()), 'cell')})"
                for level in others])
            text += " (--reference and --compare choose the two levels)"
        return text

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
        self.choose_shown_gene()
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
        text = f"cluster {self.focus}: {names[compared]} {means[0]:+.2f} vs {names[reference]} {means[1]:+.2f}"
        if all((~in_focus & (condition == k)).any() for k in self.de_levels):
            rest = [float(self.score[~in_focus & (condition == k)].mean()) for k in self.de_levels]
            text += f"; other clusters: {rest[0]:+.2f} vs {rest[1]:+.2f}"
        self.summary["response signature score"] = (
            f"{text} (per cell: "
            f"{score_measure(self.focus, names[compared], int((weights > 0).sum()), int((weights < 0).sum()))})")
        return f"scored on {plural(int((weights != 0).sum()), 'gene')} of cluster {self.focus}"


def score_measure(cluster, compared, n_up, n_down):
    """What the response signature score of a cell measures, from the genes of a cluster up and down in the
    compared condition."""
    of = f"the mean log1p(normalised count) of cluster {cluster}'s"
    if not n_down:
        return f"{of} {plural(n_up, 'gene')} up in {compared}"
    if not n_up:
        return f"minus {of} {plural(n_down, 'gene')} down in {compared}"
    return f"{of} {plural(n_up, 'gene')} up in {compared}, minus that of its {n_down:,} down"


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
