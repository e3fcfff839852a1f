"""The kNN graph of the corrected components and what is built on it: the Leiden resolution sweep, the clusters
and the UMAP layout."""
import numpy as np

import varrow
from data import InputError
from stats import adjusted_rand_index, silhouette
from wording import plural


SWEEP = [0.1, 0.2, 0.4, 0.7, 1.0, 1.5, 2.0]  # Leiden resolutions tried with two seeds each
STABLE_ARI = 0.9  # two seeds' clusterings that agree less than this are called unstable
# NB: the sweep runs as many Leiden iterations as the clustering, so that its row of the resolution used is the
# clustering itself (2 iterations gave 3 clusters where the clustering's 10 gave 4); on the synthetic default
# (50,000 cells) the sweep takes 2.5 s instead of 1.3 s.
LEIDEN_ITERATIONS = 10
# NB: resolution 1 is the field's usual default. The sweep's choice, the best separated (highest silhouette) of
# the resolutions two seeds agree on, resolved real cells too coarsely: on a real 10,000-cell 10x mouse subset
# it chose 0.1 and 4 clusters, where resolution 1 on the same counts and components finds 9-11 (ARI 0.21
# between the two). On the synthetic default, resolution 1 keeps every planted type apart and splits the T
# cells by their treatment response.
DEFAULT_RESOLUTION = 1.0
# A resolution that leaves most kept cells in clusters of fewer cells than this is refused: such clusters are too
# small to describe or test, and the later stages cost time and memory in proportion to their number.
# NB: 8,000 synthetic cells, each its own cluster, took 17 s in the markers' stage and 235 s in the summary and
# figure; refused, the run ends after 9 s.
TINY_CLUSTER = 10


def sweep_choice(sweep):
    """The sweep's choice of resolution, how it was made, and a remark for when it was not made the usual way.
    Usually: of the resolutions at which two seeds agree (adjusted Rand index at least STABLE_ARI) on more than
    one cluster, the one whose clusters are best separated (highest silhouette). Where they agree only on one
    cluster, one cluster (the highest resolution that gives it); where they agree nowhere, the best separated
    of all."""
    agree = f"two seeds agree (adjusted Rand index at least {STABLE_ARI:g})"
    stable = [row for row in sweep if row["stability"] >= STABLE_ARI]
    several = [row for row in stable if row["clusters"] > 1]

    def separation(row):  # NB: clusters too small to be among the cells sampled may leave no silhouette
        return np.nan_to_num(row["silhouette"], nan=-1.0), -row["resolution"]

    if several:
        best = max(several, key=separation)
        return (best["resolution"], f"the best separated (highest silhouette) of the resolutions at which {agree} "
                                    "on more than one cluster", "")
    if stable:
        return (stable[-1]["resolution"], f"{agree} only on one cluster, so the highest resolution that gives it",
                f" (one cluster: {agree} on no more)")
    best = max(sweep, key=separation)  # NB: one cluster always agrees with itself: none is left here
    return (best["resolution"], f"{agree} at no resolution, so the best separated (highest silhouette) of all",
            f" (the best separated of all: {agree} at no resolution)")


class Clustering:
    """The stages of Analysis (analysis.py) on the neighbour graph of its embedding."""

    def graph(self):
        asked = self.args.neighbors
        k = min(asked, self.n)
        # NB: --neighbors counts the cell itself, as connectivities' n_neighbors does, so the graph lists the
        # k - 1 nearest others
        indices, distances = varrow.knn_graph(self.embedding, k - 1, seed=self.args.seed)
        self.edges = varrow.connectivities(indices, distances, k)
        said = f"{k:,} cells per neighbourhood, the cell itself counted (--neighbors)"
        if k < asked:
            said = (f"{k:,} cells per neighbourhood, the cell itself counted: --neighbors {asked:,} lowered to all "
                    f"{self.n:,} kept cells, as a neighbourhood cannot hold more")
        elif 2 * k > self.n:
            said += f", more than half of the {self.n:,} kept cells, so that any two neighbourhoods share cells"
        self.summary["kNN graph"] = f"{said}; {self.edges[0].size:,} weighted edges"
        return f"{k:,} neighbours, {self.edges[0].size:,} weighted edges"

    def cluster(self):
        seeds = [self.args.seed, (self.args.seed + 1) % 2 ** 64]  # the second wraps, as unsigned 64-bit seeds do
        runs = varrow.leiden_sweep(self.n, *self.edges, SWEEP * 2,
                                   [seeds[0]] * len(SWEEP) + [seeds[1]] * len(SWEEP), LEIDEN_ITERATIONS)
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
        auto, rule, fallback = sweep_choice(sweep)
        asked = self.args.resolution
        if asked == "auto":
            resolution = auto
            how = f"chosen from the sweep (--resolution auto): {rule}"
        elif asked is None:
            resolution = DEFAULT_RESOLUTION
            how = f"the default; --resolution auto would choose {auto:g} from the sweep{fallback}"
        else:
            resolution = asked
            how = f"as given by --resolution; auto would choose {auto:g} from the sweep{fallback}"
        labels = varrow.leiden(self.n, *self.edges, resolution=resolution, n_iterations=LEIDEN_ITERATIONS,
                               seed=self.args.seed)
        self.refuse_tiny_clusters(labels, resolution, auto)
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
            note += f", ARI {self.ari:.3f} vs planted types"
        return note

    def refuse_tiny_clusters(self, labels, resolution, auto):
        """Refuse a resolution at which most kept cells are in clusters of fewer than TINY_CLUSTER cells, before
        the marker stage spends memory and time on them."""
        sizes = np.bincount(labels)
        in_tiny = int(sizes[sizes < TINY_CLUSTER].sum())
        if 2 * in_tiny > self.n:
            raise InputError(
                f"at resolution {resolution:g} Leiden parts the {self.n:,} kept cells into "
                f"{plural(int((sizes > 0).sum()), 'cluster')}, and {in_tiny:,} of the cells are in clusters of fewer "
                f"than {TINY_CLUSTER}: too fine to describe or test; choose a lower --resolution"
                + (f" (the sweep's choice, --resolution auto, is {auto:g})" if auto < resolution else ""))

    def seed_agreement(self, resolution, runs, seeds):
        """The adjusted Rand index between the two seeds' clusterings at a resolution, as the sweep shows it."""
        if resolution in SWEEP:
            i = SWEEP.index(resolution)
            a, b = runs[i], runs[len(SWEEP) + i]
        else:
            a, b = varrow.leiden_sweep(self.n, *self.edges, [resolution] * 2, seeds, LEIDEN_ITERATIONS)
        return adjusted_rand_index(a, b)

    def true_types(self):
        truth = self.src.truth
        return None if truth is None else truth.cell_type[self.kept]

    def layout(self):
        self.umap = varrow.umap(self.n, *self.edges, n_epochs=self.args.umap_epochs, seed=self.args.seed)
        return f"{self.n:,} cells placed"
