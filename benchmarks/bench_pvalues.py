"""t_pvalues / normal_pvalues against scipy.stats on 10^7 elements.

    python3 benchmarks/bench_pvalues.py            # all workers
    VARROW_NUM_THREADS=1 python3 benchmarks/bench_pvalues.py
"""
import sys
from pathlib import Path

import numpy as np
from scipy import stats

sys.path.insert(0, str(Path(__file__).parent))
import varrow  # noqa: E402
from _timing import median_time, report, workers  # noqa: E402


def main(n=10_000_000):
    rng = np.random.default_rng(0)
    t = rng.standard_t(5, n)
    df = rng.uniform(1, 50, n)
    z = rng.standard_normal(n)
    print(f"n = {n}, varrow workers = {workers()}")
    ours = median_time(lambda: varrow.t_pvalues(t, df), repeats=5)
    theirs = median_time(lambda: 2 * stats.t.sf(np.abs(t), df), repeats=3)
    report("t_pvalues", ours, theirs, "scipy")
    ours = median_time(lambda: varrow.normal_pvalues(z), repeats=5)
    theirs = median_time(lambda: 2 * stats.norm.sf(np.abs(z)), repeats=3)
    report("normal_pvalues", ours, theirs, "scipy")


if __name__ == "__main__":
    main()
