"""Simulates the committed count fixture: 500 genes x 14 samples in two groups of 7, seeded negative
binomial counts with a trend-shaped dispersion, 15% differentially expressed genes, a few all-zero and
low-count genes, and single-count outliers in 12 genes so that outlier replacement and refitting happen.

Run once: python3 simulate.py  (writes counts.csv.gz); then Rscript deseq2_reference.R."""
import numpy as np

rng = np.random.default_rng(20261212)
n_genes, n_samples = 500, 14
group = np.repeat([0, 1], n_samples // 2)
base = np.exp(rng.normal(4.0, 1.8, n_genes))
lfc = np.where(rng.random(n_genes) < 0.15, rng.normal(0, 1.5, n_genes), 0.0)
disp = (0.04 + 1.5 / base) * np.exp(rng.normal(0, 0.4, n_genes))
sf = np.exp(rng.normal(0, 0.3, n_samples))
mu = base[:, None] * np.exp(lfc[:, None] * group[None, :]) * sf[None, :]
size = 1.0 / disp[:, None]
counts = rng.negative_binomial(size, size / (size + mu))
counts[:3] = 0  # genes without counts are never fitted
outliers = rng.choice(np.arange(3, n_genes), 12, replace=False)
for g in outliers:
    j = rng.integers(n_samples)
    counts[g, j] = int(counts[g].max() * 20 + 100)
np.savetxt("counts.csv.gz", counts, fmt="%d", delimiter=",")
