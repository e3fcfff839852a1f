"""Summary table, result tables and the figure of the example analysis."""
from pathlib import Path

import numpy as np

from output_folder import move_in, staged
from wording import plural


# Twenty colours of distinct hue for the clusters: the ten of matplotlib's tab10, then ten picked one by one as
# the farthest (CIELAB) from all before them among saturated colours of middle lightness, so that no two
# clusters share a hue in light and dark shades. Clusters past the twentieth reuse them in order.
CLUSTER_COLOURS = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f",
                   "#bcbd22", "#17becf", "#4b00ff", "#ff00f0", "#4b5a0f", "#004be1", "#ff0078", "#96c387",
                   "#e1a55a", "#ff8787", "#9600a5", "#00785a"]


def cluster_colours(n_clusters):
    return [CLUSTER_COLOURS[c % len(CLUSTER_COLOURS)] for c in range(n_clusters)]


def _table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(str(v) for v in row) + " |" for row in rows]
    return "\n".join(lines)


def majority(labels, reference):
    """For every label: the most frequent reference value among its members and that value's share."""
    out = {}
    for lab in np.unique(labels):
        values, counts = np.unique(reference[labels == lab], return_counts=True)
        out[int(lab)] = (int(values[counts.argmax()]), counts.max() / counts.sum())
    return out


def _planted(analysis):
    """Cluster -> (planted type name, its share of the cluster), synthetic data only."""
    truth = analysis.src.truth
    if truth is None:
        return {}
    found = majority(analysis.labels, truth.cell_type[analysis.kept])
    return {c: (truth.type_names[t], share) for c, (t, share) in found.items()}


def _condition_shares(analysis):
    """Per cluster, the share of its cells of the two compared conditions that are of the compared one (a
    cluster of one condition shows a state that parts a type), and that level's name; (None, None) when no two
    conditions are compared."""
    if analysis.de_levels is None:
        return None, None
    condition, names = analysis.obs_of_kept("condition")
    compared, reference = analysis.de_levels
    labelled = (condition == compared) | (condition == reference)
    second = np.bincount(analysis.labels[labelled], weights=condition[labelled] == compared,
                         minlength=analysis.n_clusters)
    total = np.bincount(analysis.labels[labelled], minlength=analysis.n_clusters)
    with np.errstate(invalid="ignore", divide="ignore"):
        return second / total, names[compared]


def _de_hits(analysis, c):
    r = analysis.de.get(c)
    if r is None:
        return None
    return r["genes"][np.nan_to_num(r["padj"], nan=1.0) < 0.05]


def stage_name(analysis, name):
    """A stage's name in the time table; Harmony's says when it did not run and its time went to measuring the
    batches' mixing alone."""
    if name != "Harmony" or analysis.harmony_ran:
        return name
    return "Harmony: did not run (batch mixing measured)" if len(analysis.batch_names) > 1 else \
        "Harmony: did not run"


def summary_text(analysis, times):
    s = analysis.summary
    parts = ["# varrow example analysis", "", _table(["", ""], [(k, v) for k, v in s.items()])]

    sweep = analysis.sweep
    header = list(sweep[0].keys())
    # The resolution written as the heading and the clusters line write it: 1, not 1.0; a silhouette of one
    # cluster is undefined.
    rows = [[f"{row[h]:g}" if h == "resolution" else "-" if isinstance(row[h], float) and np.isnan(row[h])
             else f"{row[h]:.3f}" if isinstance(row[h], float) else row[h] for h in header] for row in sweep]
    parts += ["", f"## Leiden resolution sweep (used: {analysis.resolution:g}, {analysis.resolution_rule})", "",
              _table([h.replace("stability", "stability (ARI of two seeds)") for h in header], rows)]

    planted = _planted(analysis)
    truth = analysis.src.truth
    shares, compared_name = _condition_shares(analysis)
    rows = []
    for c in range(analysis.n_clusters):
        markers = ", ".join(f"{analysis.gene_names[g]} ({analysis.z[c, g]:.0f})" for g in analysis.top_markers[c])
        if analysis.n_clusters == 1:
            markers = "not tested (one cluster)"
        hits = _de_hits(analysis, c)
        de = "not tested" if hits is None else f"{hits.size:,}"
        if hits is not None and truth is not None and c in planted:
            t = truth.type_names.index(planted[c][0])
            planted_de = np.flatnonzero(np.isin(analysis.genes, truth.response.get(t, [])))
            if planted_de.size:
                found = np.isin(planted_de, hits).sum()
                de += f" ({found} of the {planted_de.size} planted response genes)"
        row = [c, f"{analysis.cluster_sizes[c]:,}"]
        if planted:
            row.append(f"{planted[c][0]} ({100 * planted[c][1]:.0f}%)")
        if shares is not None:
            row.append("-" if np.isnan(shares[c]) else f"{100 * shares[c]:.0f}%")
        rows.append(row + [de, markers])
    header = ["cluster", "cells"] + (["planted type (share)"] if planted else []) + \
             ([f"{compared_name} share"] if shares is not None else []) + \
             ["DE genes (FDR 5%)", "top markers (Wilcoxon z)"]
    parts += ["", "## Clusters", "", _table(header, rows)]
    fits = [(c, r["samples"], m) for c, r in sorted(analysis.de.items()) for m in r["messages"]]
    if fits:
        parts += ["", "## Messages of the DESeq2 fits", ""] + \
                 [f"- cluster {c} ({n} samples): {m}" for c, n, m in fits]

    total = sum(times.values())
    rows = [(stage_name(analysis, name), f"{t:.1f}") for name, t in times.items()] + [("total", f"{total:.1f}")]
    workers, why = analysis.workers
    parts += ["", f"## Time per stage ({plural(workers, 'varrow worker')}, {why})", "",
              _table(["stage", "seconds"], rows)]
    if getattr(analysis.src, "timing_note", None):
        parts += ["", f"The first stage's time: {analysis.src.timing_note}."]
    if analysis.notes:
        parts += ["", "Notes:", ""] + [f"- {n}" for n in analysis.notes]
    return "\n".join(parts) + "\n"


def write_cells(analysis, path):
    """One row per kept cell: its barcode (or obs name; its row in the input when the input names no cells),
    cluster, UMAP position, the labels of the input and its QC totals."""
    src, kept = analysis.src, analysis.kept
    names = src.cell_names
    columns = {"cell": (np.asarray(names, dtype=object)[kept] if names is not None else kept.astype(str)),
               "cluster": analysis.labels.astype(str),
               "umap_1": np.char.mod("%.4f", analysis.umap[:, 0]),
               "umap_2": np.char.mod("%.4f", analysis.umap[:, 1])}
    for role in ("batch", "sample", "condition"):
        codes, labels = analysis.obs_of_kept(role)
        if codes is not None:  # NB: a cell without a label has an empty field
            columns[role] = np.append(np.asarray(labels, dtype=object), "")[codes]
    if src.truth is not None:
        columns["planted_type"] = np.asarray(src.truth.type_names, dtype=object)[src.truth.cell_type[kept]]
    # NB: every digit of the float64 sum, which a cast to int64 would wrap beyond 2^63
    columns["total_counts"] = np.char.mod("%.0f", analysis.qc["total"][kept])
    columns["genes_detected"] = analysis.qc["n_expressed"][kept].astype(str)
    with open(path, "w") as f:
        f.write("\t".join(columns) + "\n")
        for row in zip(*columns.values()):
            f.write("\t".join(row) + "\n")


def write_tables(analysis, out):
    with open(out / "markers.tsv", "w") as f:
        f.write("cluster\tgene\twilcoxon_z\twilcoxon_padj\twelch_t_p\tlog2fc\tfraction_expressing\n")
        for c, gene, z, padj, p_t, lfc, frac in analysis.marker_rows:
            f.write(f"{c}\t{gene}\t{z:.3f}\t{padj:.3g}\t{p_t:.3g}\t{lfc:.3f}\t{frac:.3f}\n")
    with open(out / "de.tsv", "w") as f:
        f.write("cluster\tgene\tbase_mean\tlog2fc\tpadj\n")
        for c, r in sorted(analysis.de.items()):
            order = np.argsort(np.nan_to_num(r["padj"], nan=2.0), kind="stable")
            for i in order:
                if not r["padj"][i] < 0.05:
                    break
                f.write(f"{c}\t{analysis.gene_names[r['genes'][i]]}\t{r['base_mean'][i]:.2f}\t"
                        f"{r['log2fc'][i]:.3f}\t{r['padj'][i]:.3g}\n")


def _scatter(ax, xy, colour, order, **kw):
    kw.setdefault("linewidths", 0)
    ax.scatter(xy[order, 0], xy[order, 1], c=colour[order] if np.ndim(colour) else colour, s=kw.pop("s", 1.5),
               rasterized=True, **kw)
    ax.set_xticks([])
    ax.set_yticks([])
    ax.set_xlabel("UMAP 1")
    ax.set_ylabel("UMAP 2")


def _marker_dots(fig, ax, analysis):
    """The top two markers of every cluster: fraction of cells expressing them, and their mean expression."""
    genes = []
    for c in range(analysis.n_clusters):
        for g in analysis.top_markers[c][:2]:
            if g not in genes:
                genes.append(g)
    gx, cy = np.meshgrid(np.arange(len(genes)), np.arange(analysis.n_clusters))
    frac = analysis.fraction[:, genes]
    mean = analysis.mean_expr[:, genes]
    scaled = mean / np.maximum(mean.max(axis=0, keepdims=True), 1e-12)
    dots = ax.scatter(gx.ravel(), cy.ravel(), s=(frac.ravel() * 120) + 1, c=scaled.ravel(), cmap="Reds",
                      edgecolors="0.4", linewidths=0.3)
    ax.set_xticks(range(len(genes)))
    ax.set_xticklabels([analysis.gene_names[g] for g in genes], rotation=90, fontsize=7)
    ax.set_yticks(range(analysis.n_clusters))
    ax.set_ylabel("cluster")
    ax.invert_yaxis()
    fig.colorbar(dots, ax=ax, shrink=0.7, label="mean expression (scaled per gene)")
    ax.set_title("top two markers per cluster (dot size: fraction expressing)")


def draw_figure(analysis, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.colors import to_rgba
    from matplotlib.lines import Line2D

    xy = analysis.umap
    n = xy.shape[0]
    order = np.random.default_rng(0).permutation(n)  # NB: random draw order, so no group hides the others
    size = 6.0 if n < 5_000 else 1.5 if n < 100_000 else 0.5
    fig, axes = plt.subplots(2, 3, figsize=(17, 10.5))
    fig.suptitle(analysis.summary["dataset"], fontsize=12)

    ax = axes[0, 0]
    colours = np.array([to_rgba(c) for c in cluster_colours(analysis.n_clusters)])
    _scatter(ax, xy, colours[analysis.labels], order, s=size)
    for c in range(analysis.n_clusters):
        cx, cy = np.median(xy[analysis.labels == c], axis=0)
        ax.text(cx, cy, str(c), fontsize=11, weight="bold", ha="center", va="center",
                bbox=dict(boxstyle="round,pad=0.15", fc="white", ec="none", alpha=0.7))
    title = f"Leiden clusters (resolution {analysis.resolution:g})"
    if hasattr(analysis, "ari"):
        title += f"\nadjusted Rand index vs planted types {analysis.ari:.3f}"
    ax.set_title(title)

    ax = axes[0, 1]
    bcmap = plt.get_cmap("Set1")
    batch_colours = np.array([bcmap(b % 9) for b in range(len(analysis.batch_names))])[analysis.batch]
    # NB: a batch of under 2% of the cells is drawn last and larger, so a library of a few dozen cells is seen
    rare = (np.bincount(analysis.batch) < 0.02 * n)[analysis.batch[order]]
    _scatter(ax, xy, batch_colours, order[~rare], s=size)
    if rare.any():
        _scatter(ax, xy, batch_colours, order[rare], s=max(4 * size, 8.0), edgecolors="k", linewidths=0.3)
    ax.legend(handles=[Line2D([], [], marker="o", ls="", color=bcmap(b % 9), label=name)
                       for b, name in enumerate(analysis.batch_names)], loc="best", fontsize=9, markerscale=1.2)
    ax.set_title(analysis.batch_title)

    ax = axes[0, 2]
    expr = analysis.shown_expr
    lit = np.argsort(expr, kind="stable")  # expressing cells on top
    _scatter(ax, xy, expr, lit, s=size, cmap="viridis")
    fig.colorbar(ax.collections[0], ax=ax, shrink=0.7, label="log1p(normalised count)")
    ax.set_title(f"{analysis.gene_names[analysis.shown_gene]} expression\n({analysis.shown_reason})")

    ax = axes[1, 0]
    mv = analysis.mean_variance
    ax.scatter(mv["x"][~mv["chosen"]], mv["y"][~mv["chosen"]], s=3, c="0.6", linewidths=0, rasterized=True,
               label="other candidate genes" if not mv["chosen"].all() else None)
    ax.scatter(mv["x"][mv["chosen"]], mv["y"][mv["chosen"]], s=3, c="tab:red", linewidths=0, rasterized=True,
               label=f"{analysis.hvg.size:,} highly variable")
    line = np.argsort(mv["x"])
    ax.plot(mv["x"][line], mv["trend"][line], c="k", lw=1.5, label="LOWESS trend")
    ax.set_xlabel("log10 mean (normalised counts)")
    ax.set_ylabel("log10 variance")
    ax.legend(fontsize=9, markerscale=3)
    ax.set_title("mean-variance trend")

    ax = axes[1, 1]
    if analysis.n_clusters == 1:
        ax.text(0.5, 0.5, "one cluster: no markers", ha="center", va="center")
        ax.set_axis_off()
    else:
        _marker_dots(fig, ax, analysis)

    ax = axes[1, 2]
    focus = analysis.focus
    if focus is not None:
        r = analysis.de[focus]
        padj = np.nan_to_num(r["padj"], nan=1.0)
        hit = padj < 0.05
        y = -np.log10(np.maximum(padj, 1e-300))
        ax.scatter(r["log2fc"][~hit], y[~hit], s=4, c="0.6", linewidths=0, rasterized=True)
        ax.scatter(r["log2fc"][hit], y[hit], s=6, c="tab:red", linewidths=0, rasterized=True,
                   label=f"{plural(int(hit.sum()), 'gene')} at FDR 5%")
        ax.axhline(-np.log10(0.05), c="k", lw=0.6, ls="--")
        compared, reference = analysis.de_levels
        names = analysis.obs_of_kept("condition")[1]
        ax.set_xlabel(f"log2 fold change ({names[compared]} / {names[reference]})")
        ax.set_ylabel("-log10 adjusted p (likelihood-ratio test)")
        ax.legend(fontsize=9, loc="upper left")
        ax.set_title(f"pseudobulk DE in cluster {focus} ({r['samples']} samples)")
    else:
        ax.text(0.5, 0.5, "no differential expression tested", ha="center", va="center")
        ax.set_axis_off()

    fig.tight_layout(rect=(0, 0, 1, 0.97))
    fig.savefig(path, dpi=110)
    plt.close(fig)


def write_outputs(analysis, out, times):
    """Writes the outputs into a folder of their own inside `out`, then moves them in (output_folder.py)."""
    out = Path(out)
    text = summary_text(analysis, times)
    with staged(out) as stage:
        write_tables(analysis, stage)
        write_cells(analysis, stage / "cells.tsv")
        draw_figure(analysis, stage / "figure.png")
        (stage / "summary.md").write_text(text)
        move_in(stage, out)
    figure = out / "figure.png"
    return {"summary": out / "summary.md", "summary_text": text, "figure": figure,
            "markers": out / "markers.tsv", "de": out / "de.tsv", "cells": out / "cells.tsv"}
