"""harmony against harmonypy at matched parameters on a synthetic embedding: wall time, time per
clustering round, batch mixing (median iLISI), cell-type ARI and peak memory.

    VARROW_NUM_THREADS=4 python3 benchmarks/bench_harmony.py                 # 100k cells × 50, K = 100
    VARROW_NUM_THREADS=4 python3 benchmarks/bench_harmony.py 50000 30 50      # N d K

harmonypy (benchmark only: pip install harmonypy) runs with `ncores` and its BLAS set to the same worker
count.
Each method runs in a child process so that its peak resident memory can be read on its own.
"""
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
from _timing import report, workers  # noqa: E402

PARAMS = dict(theta=2.0, sigma=0.1, block_size=0.05, max_iter_harmony=10, max_iter_kmeans=20,
              epsilon_cluster=1e-3, epsilon_harmony=1e-2, alpha=0.2, batch_prop_cutoff=1e-5)
N_TYPES, N_BATCHES = 10, 3


def synthetic(n, d, seed=0):
    """Cell types on a sphere, each batch shifted by 2-3 within-type standard deviations along its own
    direction, with unequal type compositions per batch."""
    rng = np.random.default_rng(seed)
    centers = rng.normal(size=(N_TYPES, d))
    centers *= 12 / np.linalg.norm(centers, axis=1, keepdims=True)
    dirs = rng.normal(size=(N_BATCHES, d))
    shifts = dirs / np.linalg.norm(dirs, axis=1, keepdims=True) * rng.uniform(2, 3, (N_BATCHES, 1))
    batch = rng.integers(0, N_BATCHES, n)
    weights = rng.uniform(0.5, 1.5, (N_BATCHES, N_TYPES))
    weights /= weights.sum(1, keepdims=True)
    types = np.array([rng.choice(N_TYPES, p=weights[b]) for b in batch])
    z = centers[types] + shifts[batch] + rng.normal(size=(n, d))
    return z.astype(np.float32), types, batch.astype(np.uint32)


def ilisi(x, labels, k=30, sample=20000, seed=0):
    """Median and mean inverse Simpson index of the batch labels among the k nearest neighbours of
    sampled cells (the median moves in coarse steps, the mean shows smaller differences)."""
    from sklearn.neighbors import NearestNeighbors
    idx = np.random.default_rng(seed).choice(len(x), min(sample, len(x)), replace=False)
    near = labels[NearestNeighbors(n_neighbors=k).fit(x).kneighbors(x[idx], return_distance=False)]
    p = np.stack([(near == v).mean(1) for v in np.unique(labels)], 1)
    simpson = 1 / (p**2).sum(1)
    return float(np.median(simpson)), float(simpson.mean())


def type_ari(x, types):
    from sklearn.cluster import KMeans
    from sklearn.metrics import adjusted_rand_score
    return float(adjusted_rand_score(types, KMeans(N_TYPES, n_init=4, random_state=0).fit_predict(x)))


def run_varrow(z, batch, k):
    import varrow
    p = PARAMS
    out = varrow.harmony(z, batch[None, :], [N_BATCHES], k, [p["theta"]] * N_BATCHES, sigma=p["sigma"],
                         alpha=p["alpha"], block_size=p["block_size"], max_iter_harmony=p["max_iter_harmony"],
                         max_iter_kmeans=p["max_iter_kmeans"], epsilon_cluster=p["epsilon_cluster"],
                         epsilon_harmony=p["epsilon_harmony"], batch_prop_cutoff=p["batch_prop_cutoff"], seed=0)
    return out["Z_corr"], sum(out["kmeans_rounds"]), len(out["kmeans_rounds"])


def run_harmonypy(z, batch, k):
    import harmonypy
    import pandas as pd
    meta = pd.DataFrame({"batch": pd.Categorical(batch.astype(str))})
    p = PARAMS
    ho = harmonypy.run_harmony(z.astype(np.float64), meta, ["batch"], theta=p["theta"], sigma=p["sigma"],
                               nclust=k, block_size=p["block_size"], max_iter_harmony=p["max_iter_harmony"],
                               max_iter_kmeans=p["max_iter_kmeans"], epsilon_cluster=p["epsilon_cluster"],
                               epsilon_harmony=p["epsilon_harmony"], alpha=p["alpha"],
                               batch_prop_cutoff=p["batch_prop_cutoff"], verbose=False, random_state=0,
                               ncores=workers())
    zc = np.asarray(ho.Z_corr)
    if zc.shape[0] != z.shape[0]:
        zc = zc.T
    rounds = sum(getattr(ho, "kmeans_rounds", []) or [0])
    return zc, rounds, len(getattr(ho, "objective_harmony", [])) - 1


def memory_kb(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))


def child(method, n, d, k, repeats):
    """Runs one method `repeats` times on the seeded data; prints one JSON line. The peak is the resident
    high-water mark during the runs (reset first) over the resident size before them."""
    z, types, batch = synthetic(n, d)
    run = run_varrow if method == "varrow" else run_harmonypy
    run(z[:1000], batch[:1000], 10)  # imports and one-time set-up outside the measurement
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    base = memory_kb("VmRSS")
    times = []
    zc = None
    for _ in range(repeats):
        zc = None  # the previous run's output is not part of this run's memory
        start = time.perf_counter()
        zc, rounds, iters = run(z, batch, k)
        times.append(time.perf_counter() - start)
    peak = memory_kb("VmHWM")
    print(json.dumps({"time": statistics.median(times), "rounds": rounds, "iters": iters,
                      "peak_extra_mb": (peak - base) / 1024, "ilisi": ilisi(zc, batch),
                      "ari": type_ari(zc, types), "ilisi_before": ilisi(z, batch)}))


def main(n=100_000, d=50, k=100):
    w = workers()
    env = {**os.environ, "VARROW_NUM_THREADS": str(w), "OMP_NUM_THREADS": str(w),
           "OPENBLAS_NUM_THREADS": str(w), "MKL_NUM_THREADS": str(w)}
    print(f"N = {n}, d = {d}, K = {k}, {N_BATCHES} batches, {N_TYPES} cell types, workers = {w}")
    res = {}
    for method, repeats in (("varrow", 3), ("harmonypy", 3)):
        out = subprocess.run([sys.executable, __file__, "--child", method, str(n), str(d), str(k), str(repeats)],
                             env=env, capture_output=True, text=True)
        if out.returncode != 0:
            # the child's own message, so that the report can say which library is missing
            sys.stderr.write(out.stderr[-2000:])
            sys.exit(f"{method} failed")
        res[method] = json.loads(out.stdout.strip().splitlines()[-1])
    ours, theirs = res["varrow"], res["harmonypy"]
    print(f"iLISI before integration: median {ours['ilisi_before'][0]:.3f}, mean {ours['ilisi_before'][1]:.3f}")
    report(f"harmony N={n} d={d} K={k}", ours["time"], theirs["time"], "harmonypy")
    for name, r in res.items():
        per_round = r["time"] / max(r["rounds"], 1)
        print(f"  {name}: {r['iters']} iterations, {r['rounds']} rounds ({per_round * 1e3:.1f} ms/round incl. "
              f"correction), iLISI median {r['ilisi'][0]:.3f} mean {r['ilisi'][1]:.3f}, ARI {r['ari']:.3f}, "
              f"peak +{r['peak_extra_mb']:.0f} MB")
    emb_mb, r_mb = n * d * 4 / 2**20, n * k * 4 / 2**20
    print(f"median iLISI difference {ours['ilisi'][0] - theirs['ilisi'][0]:+.3f} (mean "
          f"{ours['ilisi'][1] - theirs['ilisi'][1]:+.3f}); ARI difference {ours['ari'] - theirs['ari']:+.3f}; "
          f"embedding {emb_mb:.0f} MB, R {r_mb:.0f} MB")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], *map(int, sys.argv[3:7]))
    else:
        main(*map(int, sys.argv[1:4]))
