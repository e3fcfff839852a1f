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
from batches import BatchCorrection  # noqa: E402
from clusters import DEFAULT_RESOLUTION, Clustering  # noqa: E402
from data import InputError, Synthetic, and_list, open_input  # noqa: E402
from deseq_results import DE_ALPHA, departs_from_r, independent_filtering, results_pvalues  # noqa: E402
from markers import NO_GROUP, Markers  # noqa: E402
from pca import PrincipalComponents  # noqa: E402
from progress import Progress  # noqa: E402
from quality import QualityControl  # noqa: E402
from wording import plural  # noqa: E402

TARGET_SUM = 1e4  # counts per cell after normalisation, before log1p


# ---- the analysis -----------------------------------------------------------------------------------------

class Analysis(QualityControl, PrincipalComponents, BatchCorrection, Clustering, Markers):
    """One input's analysis. Its stages live each in the module of its concept, and keep what they find on this
    one object, where the later stages and the report read it; run() calls them in order."""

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
