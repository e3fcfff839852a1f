"""Highly variable genes, by their variance over the LOWESS mean-variance trend, and the principal components
over them, from a Gram matrix built chunk by chunk."""
import numpy as np

import varrow
from data import InputError, and_list
from wording import agreeing, plural


CLIP = 10.0  # z-scores are clipped at +-10 before the PCA


class PrincipalComponents:
    """The stages of Analysis (analysis.py) from the kept genes to the principal components of the highly
    variable ones."""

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
            raise InputError(f"only {agreeing(candidates.size, 'gene', 'varies', 'vary')} between the cells kept; "
                             "nothing to analyse")
        x, y = np.log10(mean[candidates]), np.log10(var[candidates])
        order = np.argsort(x, kind="stable")
        trend = np.empty_like(y)
        trend[order] = varrow.lowess(x[order], y[order], f=0.3)
        excess = y - trend
        n_hvg = min(self.args.n_hvg, candidates.size)
        self.hvg = np.sort(candidates[np.argsort(-excess, kind="stable")[:n_hvg]])
        self.most_variable = int(candidates[np.argmax(excess)])
        self.mean_variance = dict(x=x, y=y, trend=trend, chosen=np.isin(candidates, self.hvg))
        self.summary["highly variable genes"] = self.hvg_summary(candidates.size)
        return f"{self.hvg.size:,} highly variable genes"

    def hvg_summary(self, n_candidates):
        """The highly variable genes chosen, and of which candidates: the kept genes but the mitochondrial ones
        and those that do not vary between the kept cells."""
        n_kept, n_hvg = self.genes.size, self.args.n_hvg
        mito = int(self.mito[self.genes].sum())
        flat = n_kept - mito - n_candidates
        left_out = ([plural(mito, "mitochondrial gene")] if mito else []) + \
                   ([plural(flat, "gene that does not vary", "genes that do not vary")] if flat else [])
        pool = "candidate" if left_out else "kept"
        said = f"; the candidates are the {n_kept:,} kept genes except {and_list(left_out)}" if left_out else ""
        if n_candidates > n_hvg:
            return (f"{self.hvg.size:,} of {n_candidates:,} {pool} genes: those of most variance above the LOWESS "
                    f"mean-variance trend (--n-hvg {n_hvg:,}){said}")
        fewer = "fewer than" if n_candidates < n_hvg else "exactly"
        return f"{self.hvg.size:,}: every {pool} gene, as there are {fewer} --n-hvg {n_hvg:,}{said}"

    def pca(self):
        d = self.hvg.size
        sub_map = np.full(self.genes.size, -1, np.int32)
        sub_map[self.hvg] = np.arange(d, dtype=np.int32)
        mean, std = self.mean_log[self.hvg], np.sqrt(self.var_log[self.hvg])
        gram, colsum = np.zeros((d, d)), np.zeros(d)
        for chunk in self.chunks("Gram matrix"):
            varrow.gram_accumulate(*self.view(chunk, True), sub_map, gram, colsum, True, mean, std, CLIP)
        # NB: centred, n cells span at most n - 1 dimensions
        n_pcs = min(self.args.n_pcs, d, self.n - 1)
        variance, loadings, total = varrow.pca_from_gram(gram, colsum, self.n, n_pcs)
        scores = np.zeros((self.n, loadings.shape[1]), np.float32)
        for chunk in self.chunks("projection"):
            varrow.project(*self.view(chunk, True), sub_map, loadings, scores, True, mean, std, CLIP)
        # NB: the kernels score values shifted by the clipped z-score of a zero, the same vector for every
        # cell; centring removes it, so Harmony's cosine normalisation sees the true principal components.
        scores -= scores.mean(axis=0)
        self.scores, self.pc_variance = scores, variance / total
        share = self.pc_variance.sum()
        said = f"{variance.size} explaining {100 * share:.1f}% of the scaled variance"
        if n_pcs < self.args.n_pcs:
            bound = plural(d, "highly variable gene") if n_pcs == d else f"{self.n:,} kept cells but one"
            said += f" (--n-pcs {self.args.n_pcs:,} lowered to the {bound}, as no more components can be had)"
        self.summary["principal components"] = said
        return f"{plural(variance.size, 'component')}, {100 * share:.1f}% of the variance"
