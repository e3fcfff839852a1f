"""deseq2_fit on a pseudobulk-sized problem against pydeseq2 and R's DESeq2.

20,000 genes x 12 samples in two groups, seeded negative-binomial counts with 200 injected outliers, the
full fit with an intercept-only reduced design (likelihood-ratio test) and outlier replacement (cells of 6,
so min_replicates_for_replace=6 makes them replaceable).

    VARROW_NUM_THREADS=8 PYTHONPATH=build-dev python3 benchmarks/bench_deseq.py [--skip-peers]

Prints the median wall time of varrow, a per-step split (differences between runs with steps switched off),
the scaling over worker counts (separate processes, since the pool size is fixed per process), the peak
resident memory of one fit, and the ratios against pydeseq2 (Wald fit at the same worker count; it has no
LRT) and R DESeq2 (DESeq(test = "LRT"), single process), each when installed.
"""
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
from _timing import median_time, report, workers  # noqa: E402

N_GENES, N_SAMPLES, MIN_REP = 20_000, 12, 6.0


def simulate(seed=1):
    rng = np.random.default_rng(seed)
    group = np.repeat([0.0, 1.0], N_SAMPLES // 2)
    base = np.exp(rng.normal(3.5, 2.0, N_GENES))
    lfc = np.where(rng.random(N_GENES) < 0.1, rng.normal(0, 1.5, N_GENES), 0.0)
    disp = (0.05 + 1.5 / base) * np.exp(rng.normal(0, 0.4, N_GENES))
    sf = np.exp(rng.normal(0, 0.3, N_SAMPLES))
    mu = base[:, None] * np.exp(lfc[:, None] * group) * sf
    size = 1 / disp[:, None]
    counts = rng.negative_binomial(size, size / (size + mu)).astype(np.float64)
    idx = rng.choice(N_GENES, 200, replace=False)
    counts[idx, rng.integers(0, N_SAMPLES, 200)] = counts[idx].max(axis=1) * 20 + 100
    return counts, np.column_stack([np.ones(N_SAMPLES), group])


def fit(varrow, counts, design, **kw):
    args = dict(reduced=np.ones((N_SAMPLES, 1)), min_replicates_for_replace=MIN_REP)
    args.update(kw)
    return varrow.deseq2_fit(counts, design, **args)


CHILD = """
import sys, time
sys.path.insert(0, {bench!r})
import numpy as np, varrow
from bench_deseq import simulate, fit
counts, design = simulate()
def hwm():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM"):
            return float(line.split()[1]) / 1024
fit(varrow, counts, design)
with open("/proc/self/clear_refs", "w") as fh:
    fh.write("5")  # NB: resets the peak resident size, so the peak below is that of the fits alone
before = hwm()
times = []
for _ in range(3):
    t = time.perf_counter(); fit(varrow, counts, design); times.append(time.perf_counter() - t)
print(sorted(times)[1], before, hwm())
"""


SPLIT = """
import sys, time
sys.path.insert(0, {bench!r})
import numpy as np, varrow
from bench_deseq import simulate, fit
counts, design = simulate()
sf = fit(varrow, counts, design)["size_factors"]
def fastest(**kw):
    best = float("inf")
    for _ in range(7):
        t = time.perf_counter(); fit(varrow, counts, design, **kw); best = min(best, time.perf_counter() - t)
    return best
full = fastest()
print(full, full - fastest(size_factors=sf), full - fastest(reduced=None), full - fastest(min_replicates_for_replace=np.inf))
"""


def child_split():
    # NB: the fastest of seven runs on one worker, so that other load on the machine barely enters the differences.
    env = dict(os.environ, VARROW_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", SPLIT.format(bench=str(Path(__file__).parent))], env=env,
                         check=True, capture_output=True, text=True).stdout.split()
    full, sf, lrt, refit = (float(v) * 1e3 for v in out)
    return {"full fit": full, "size factors": sf, "reduced fits + LRT": lrt, "replacement + refit": refit,
            "rest (dispersions, trend, MAP, fits, Cook's)": full - sf - lrt - refit}


def child_run(n_workers):
    env = dict(os.environ, VARROW_NUM_THREADS=str(n_workers))
    out = subprocess.run([sys.executable, "-c", CHILD.format(bench=str(Path(__file__).parent))], env=env,
                         check=True, capture_output=True, text=True).stdout.split()
    return float(out[0]), float(out[1]), float(out[2])


def pydeseq2_time(counts, design, n_cpus):
    try:
        import pandas as pd
        from pydeseq2.dds import DeseqDataSet
        from pydeseq2.default_inference import DefaultInference
    except ImportError:
        return None
    import warnings
    warnings.filterwarnings("ignore")
    meta = pd.DataFrame({"group": np.where(design[:, 1] == 1, "B", "A")},
                        index=[f"s{j}" for j in range(N_SAMPLES)])
    df = pd.DataFrame(counts.T.astype(np.int64), index=meta.index, columns=[f"g{i}" for i in range(N_GENES)])

    def run():
        dds = DeseqDataSet(counts=df, metadata=meta, design="~group", refit_cooks=True,
                           min_replicates=int(MIN_REP), inference=DefaultInference(n_cpus=n_cpus), quiet=True)
        dds.deseq2()
    return median_time(run, repeats=1, warmup=0)


R_SCRIPT = """
suppressMessages(library(DESeq2))
counts <- as.matrix(read.csv({path!r}, header = FALSE))
dimnames(counts) <- list(paste0("g", seq_len(nrow(counts))), paste0("s", seq_len(ncol(counts))))
cd <- data.frame(group = factor(rep(c("A", "B"), each = ncol(counts) / 2)), row.names = colnames(counts))
dds <- DESeqDataSetFromMatrix(counts, cd, design = ~group)
t <- system.time(dds <- DESeq(dds, test = "LRT", reduced = ~1, minReplicatesForReplace = {minrep},
                              parallel = FALSE, quiet = TRUE))[["elapsed"]]
cat(t, "\\n")
"""


def r_time(counts):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "counts.csv")
        np.savetxt(path, counts, fmt="%d", delimiter=",")
        try:
            out = subprocess.run(["Rscript", "-e", R_SCRIPT.format(path=path, minrep=int(MIN_REP))],
                                 capture_output=True, text=True, timeout=3600)
        except (FileNotFoundError, subprocess.TimeoutExpired):
            return None
        if out.returncode != 0:
            return None
        return float(out.stdout.split()[-1])


def main():
    import varrow
    counts, design = simulate()
    n = workers()
    print(f"deseq2_fit {N_GENES} genes x {N_SAMPLES} samples, {n} workers")
    full = fit(varrow, counts, design)
    print(f"  replaced genes: {int(full['replace'].sum())}; messages: {full['messages']}")

    t_full = median_time(lambda: fit(varrow, counts, design), repeats=5)
    print(f"  full fit (LRT, replacement), median   {t_full * 1e3:8.1f} ms")
    print("  split: one worker, fastest of 7 runs, differences of runs with one step switched off:")
    for label, ms in child_split().items():
        print(f"    {label:<34} {ms:8.1f} ms")

    counts_list = sorted({1, 2, 4, n})
    base = None
    for k in counts_list:
        t, before, peak = child_run(k)
        base = base or t
        print(f"  {k} workers: {t * 1e3:8.1f} ms  speed-up {base / t:5.2f}x  peak RSS during fits {peak:7.1f} MB "
              f"(resident before {before:7.1f} MB)")

    if "--skip-peers" in sys.argv:
        return
    t_py = pydeseq2_time(counts, design, n)
    if t_py is not None:
        report("pydeseq2 deseq2() (Wald), same workers", t_full, t_py, "pydeseq2")
    t_r = r_time(counts)
    if t_r is not None:
        t_one, _, _ = child_run(1)
        report("R DESeq2 DESeq(test='LRT') vs varrow 1 worker", t_one, t_r, "R")


if __name__ == "__main__":
    main()
