"""Results whose size the arguments fix are taken before any other sizeable allocation or work: one that no
memory can hold is MemoryError at once, naming the result's own byte count (a failure further in would name a
graph, a working array or a copy instead), while invalid arguments keep raising their ValueError first."""
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import varrow

U32, F32 = np.uint32, np.float32
NO_ENTRIES = (np.zeros(0, U32), np.zeros(0, F32), np.zeros(0, U32))  # genes, values, groups
RUNS = 100_000

# Each call is evaluated in a fresh interpreter (SCRIPT); the number is the byte count of the result it must be
# refused on.
BEYOND_ANY_MEMORY = {
    # 100,000 runs of 2^31 labels: 8.6e14 bytes, refused before the graph of 2^31 vertices is built
    "leiden_sweep": ("varrow.leiden_sweep(2**31, *NO_EDGES, [1.0] * RUNS, [0] * RUNS)", 4 * 2**31 * RUNS),
    "umap": ("varrow.umap(2**31, *ONE_EDGE, n_components=RUNS)", 4 * 2**31 * RUNS),
    "wilcoxon_rank_sums": ("varrow.wilcoxon_rank_sums(*NO_ENTRIES, 2**40, np.ones(100, np.uint64))",
                           8 * 100 * 2**40),
    # K = N = 2^23: the responsibilities R need 2^46 floats
    "harmony": ("varrow.harmony(np.ones((2**23, 1), F32), np.zeros((1, 2**23), U32), [1], 2**23, [1.0])", 4 * 2**46),
}

BEYOND_THE_LIMIT = {
    "leiden_sweep": BEYOND_ANY_MEMORY["leiden_sweep"],
    "leiden": ("varrow.leiden(2**31, *NO_EDGES)", 4 * 2**31),
    "umap, no edges": ("varrow.umap(2**31, *NO_EDGES, n_components=3)", 4 * 3 * 2**31),
    "umap, one edge": ("varrow.umap(2**31, *ONE_EDGE, n_components=3)", 4 * 3 * 2**31),
    "wilcoxon_rank_sums": ("varrow.wilcoxon_rank_sums(*NO_ENTRIES, 2**30, np.ones(4, np.uint64))",
                           8 * 4 * 2**30),
    # K = N = 2^17: the responsibilities R need 2^34 floats
    "harmony": ("varrow.harmony(np.ones((2**17, 1), F32), np.zeros((1, 2**17), U32), [1], 2**17, [1.0])", 4 * 2**34),
    # 100,000 genes × 40 coefficients: the coefficient covariances need 1.28 GB, 32 times the counts
    "deseq2_fit": ("varrow.deseq2_fit(np.zeros((100_000, 50)), np.random.default_rng(0).normal(size=(50, 40)))",
                   8 * 100_000 * 40 * 40),
}

SCRIPT = textwrap.dedent("""
    import resource, sys, time
    import numpy as np
    import varrow

    U32, F32, RUNS = np.uint32, np.float32, 100_000
    NO_EDGES = (np.zeros(0, U32), np.zeros(0, U32), np.zeros(0, F32))
    ONE_EDGE = (np.array([0], U32), np.array([1], U32), np.ones(1, F32))
    NO_ENTRIES = (np.zeros(0, U32), np.zeros(0, F32), np.zeros(0, U32))
    call, headroom = compile(sys.argv[1], "call", "eval"), int(sys.argv[2])
    varrow.normal_pvalues(np.zeros(1 << 16))  # the pool's threads have their stacks before the limit
    mapped = int(next(l for l in open("/proc/self/status") if l.startswith("VmSize")).split()[1]) << 10
    resource.setrlimit(resource.RLIMIT_AS, (mapped + headroom, mapped + headroom))
    start = time.perf_counter()
    try:
        eval(call)
        print("finished")
    except MemoryError as e:
        print(f"{time.perf_counter() - start:.3f} {e}")
""")


def half_the_available_memory():
    with open("/proc/meminfo") as info:
        return int(next(line for line in info if line.startswith("MemAvailable")).split()[1]) << 9


def refused_at_once(call, n_bytes, headroom):
    try:
        run = subprocess.run([sys.executable, "-c", SCRIPT, call, str(headroom)], capture_output=True, text=True,
                             timeout=120, env={**os.environ, "VARROW_NUM_THREADS": "4"})
    except subprocess.TimeoutExpired:
        pytest.fail(f"{call} did not return")
    assert run.returncode == 0, run.stderr[-2000:]
    seconds, _, message = run.stdout.strip().partition(" ")
    assert message == f"memory allocation of {n_bytes} bytes failed", run.stdout
    assert float(seconds) < 2.0


@pytest.mark.needs_memory_error
@pytest.mark.parametrize("call, n_bytes", BEYOND_ANY_MEMORY.values(), ids=BEYOND_ANY_MEMORY.keys())
def test_result_beyond_any_memory_is_refused_at_once(call, n_bytes):
    # Mended: leiden_sweep built its graph of 2^31 vertices first (17 GB, then minutes of work). The limit of
    # half the available memory constrains nothing these calls may take; it only keeps a build that builds its
    # graph first from exhausting the machine.
    refused_at_once(call, n_bytes, half_the_available_memory())


@pytest.mark.needs_memory_error
@pytest.mark.parametrize("call, n_bytes", BEYOND_THE_LIMIT.values(), ids=BEYOND_THE_LIMIT.keys())
def test_result_beyond_an_address_space_limit_is_refused_at_once(call, n_bytes):
    refused_at_once(call, n_bytes, 1 << 30)


@pytest.mark.parametrize("call, message", [
    ("varrow.leiden_sweep(2**31, np.array([2**31], U32), np.array([0], U32), np.ones(1, F32), [1.0] * RUNS, "
     "[0] * RUNS)", "edge index out of range"),
    ("varrow.leiden(2**32 - 1, np.array([0], U32), np.array([1], U32), np.array([np.nan], F32))",
     "weights must be finite"),
    ("varrow.umap(2**31, np.array([0], U32), np.array([1], U32), np.array([np.inf], F32), n_components=RUNS)",
     "weights must be finite"),
    ("varrow.wilcoxon_rank_sums(*NO_ENTRIES, 2**40, np.array([2**63, 2**63], np.uint64))",
     "group_sizes must sum below 2^64"),
    ("varrow.harmony(np.ones((10, 1), np.float32), np.zeros((1, 10), np.uint32), [1], 2**40, [1.0])",
     "n_clusters must be in [2, N]"),
])
def test_invalid_arguments_are_refused_before_the_result_is_taken(call, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        eval(call, {"np": np, "varrow": varrow, "U32": U32, "F32": F32, "NO_ENTRIES": NO_ENTRIES, "RUNS": RUNS})
