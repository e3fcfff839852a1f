"""LOWESS: varrow.lowess against statsmodels' lowess and R's stats::lowess.

    VARROW_NUM_THREADS=1 python benchmarks/bench_lowess.py [--sizes 10000 100000] [--exact-up-to N] [--repeats N]

lowess runs on the calling thread (the worker count does not matter; it is printed for the record). Every
case uses f = 2/3 and iter = 3, with delta = 0 and delta = 1% of the range of x. R is timed inside one
Rscript process with system.time over batches of calls, so its start-up is not counted; it is skipped when
Rscript is not installed. Ratios are peer time / varrow time (above 1: varrow is faster).

Without delta every method does n local regressions over f*n points each, so a call grows as n^2 (about 2 minutes
for n = 100000 here): the delta = 0 cases run only up to --exact-up-to points (default 20000), so that the
default run takes a few minutes; raise it for the large exact cases.
"""
import argparse
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import varrow

sys.path.insert(0, str(Path(__file__).parent))
from _timing import median_time, report, workers  # noqa: E402

R_SCRIPT = r"""
args <- commandArgs(trailingOnly = TRUE)
n <- as.integer(args[2]); delta <- as.numeric(args[3]); repeats <- as.integer(args[4])
con <- file(args[1], "rb"); x <- readBin(con, "double", n); y <- readBin(con, "double", n); close(con)
run <- function() lowess(x, y, f = 2 / 3, iter = 3, delta = delta)
start <- proc.time()[["elapsed"]]; fit <- run(); once <- proc.time()[["elapsed"]] - start
batch <- max(1L, as.integer(ceiling(0.2 / max(once, 1e-4))))  # system.time counts whole milliseconds
times <- numeric(repeats)
for (r in seq_len(repeats)) {
  times[r] <- system.time(for (k in seq_len(batch)) fit <- run())[["elapsed"]] / batch
}
con <- file(args[5], "wb"); writeBin(fit$y, con); close(con)
cat(sprintf("%.9f\n", median(times)))
"""


def data(n, seed=0):
    rng = np.random.default_rng(seed)
    x = np.sort(rng.uniform(0, 10, n))
    y = np.sin(x) + rng.normal(0, 0.3, n)
    return x, y


def time_r(x, y, delta, repeats):
    """Median seconds per call of R's lowess and its fit, or None without Rscript."""
    rscript = shutil.which("Rscript")
    if rscript is None:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        inputs, fit_file, script = Path(tmp, "xy.bin"), Path(tmp, "fit.bin"), Path(tmp, "bench.R")
        np.concatenate([x, y]).astype("<f8").tofile(inputs)
        script.write_text(R_SCRIPT)
        out = subprocess.run([rscript, str(script), str(inputs), str(x.size), repr(float(delta)), str(repeats),
                              str(fit_file)], check=True, capture_output=True, text=True).stdout
        return float(out.split()[-1]), np.fromfile(fit_file, dtype="<f8")


def repeats_for(seconds, requested):
    """Timed runs per case: as asked, else 5 for quick cases and 3 for slow ones."""
    if requested:
        return requested
    return 5 if seconds < 10 else 3


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000])
    parser.add_argument("--exact-up-to", type=int, default=20_000, help="largest n timed with delta = 0")
    parser.add_argument("--repeats", type=int, default=0, help="timed runs per case (default: 5, or 3 if slow)")
    args = parser.parse_args()
    try:
        from statsmodels.nonparametric.smoothers_lowess import lowess as sm_lowess
    except ImportError:
        sm_lowess = None

    print(f"workers={workers()} (lowess uses only the calling thread)")
    for n in args.sizes:
        x, y = data(n)
        for label, delta in (("delta=0", 0.0), ("delta=1%", 0.01 * (x[-1] - x[0]))):
            if delta == 0.0 and n > args.exact_up_to:
                continue
            name = f"lowess n={n} f=2/3 iter=3 {label}"
            start = time.perf_counter()
            ours_fit = varrow.lowess(x, y, 2 / 3, 3, delta)
            repeats = repeats_for(time.perf_counter() - start, args.repeats)
            ours = median_time(lambda: varrow.lowess(x, y, 2 / 3, 3, delta), repeats=repeats, warmup=0)
            if sm_lowess is not None:
                theirs = median_time(
                    lambda: sm_lowess(y, x, frac=2 / 3, it=3, delta=delta, is_sorted=True, missing="none",
                                      return_sorted=False),
                    repeats=repeats, warmup=1 if repeats == 5 else 0)
                report(name, ours, theirs, "statsmodels")
            timed = time_r(x, y, delta, repeats)
            if timed is not None:
                r_time, r_fit = timed
                report(name, ours, r_time, "R")
                gap = np.max(np.abs(ours_fit - r_fit) / np.maximum(np.abs(r_fit), 1e-300))
                print(f"{'':<48} largest relative difference from R's fit: {gap:.1e}")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
