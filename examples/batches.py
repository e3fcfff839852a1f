"""The batches: which are corrected by Harmony and which left as they are, and how mixed they are among each
cell's nearest neighbours before and after."""
import numpy as np

import varrow
from data import and_list
from wording import plural


MIN_BATCH_CELLS_PER_CLUSTER = 4  # a batch with fewer kept cells per Harmony cluster is not corrected
MIXING_CELLS = 2000  # the cells drawn at random whose neighbourhoods the mixing score averages over


class BatchCorrection:
    """The Harmony stage of Analysis (analysis.py): the embedding the neighbour graph is built on."""

    def batch_mixing(self, embedding, batch, k=30):
        """How mixed the batches are among the k nearest neighbours of a subsample of cells: the inverse
        Simpson index of their batches, over the one random labels would give. With a neighbourhood's chance
        that two of its cells share a batch, this is (that chance for labels shuffled at random) / (its mean
        over the neighbourhoods): 1 is random mixing whatever the batch sizes, and every neighbourhood of a
        single batch gives the random chance itself (the floor, returned too). Two of a neighbourhood's cells
        share a batch least often when its k cells are spread over the batches as evenly as they can be, so the
        score never exceeds the floor over that least chance: with k = 30, 14/29 for two batches (15 cells each)
        and 196/870 for four (8, 8, 7 and 7), a ceiling of 2.07 or 4.44 times the floor (1.036 or 1.110 for
        batches of equal size); with k batches or more a neighbourhood may share none, and there is no
        ceiling."""
        queries = np.sort(self.rng.choice(self.n, min(MIXING_CELLS, self.n), replace=False))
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
            self.harmony_ran = False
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
        self.mixing, self.mixing_floor = (before,), floor
        scale = (f"inverse Simpson index of the batches among the 30 nearest neighbours of "
                 f"{min(MIXING_CELLS, self.n):,} cells drawn at random, over its value for random labels: 1 = "
                 f"mixed as at random, {floor:.2f} = every neighbourhood one batch")
        unmixed = f"{floor:.2f} = unmixed"
        self.harmony_ran = not (self.args.no_batch_correction or (~small).sum() < 2)
        if not self.harmony_ran:
            why = ("--no-batch-correction" if self.args.no_batch_correction else
                   f"{and_list(left)} {'are' if len(left) > 1 else 'is'} too small to correct ({rule}) and left "
                   f"as {'they are' if len(left) > 1 else 'it is'}, so fewer than two batches remain to correct: "
                   "Harmony did not run")
            s["batch correction"] = f"none: {why}"
            s["batch mixing"] = f"{before:.2f}, not corrected ({scale})"
            self.batch_title = f"batch (not corrected)\nmixing {before:.2f}\n(1 = random, {unmixed})"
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
        self.batch_title = (f"batch (after Harmony)\nmixing {before:.2f} before, {after:.2f} after\n(1 = random, "
                            f"{unmixed})")
        return f"mixing {before:.2f} -> {after:.2f}"
