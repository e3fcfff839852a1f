"""The process's edges: fork() while calls run, and the environment settings of the threads and of BLIS.

Every case runs in a fresh interpreter with a timeout, so that a hang fails the test instead of CI.
"""
import ctypes
import os
import re
import subprocess
import sys

import pytest

import varrow
from conftest import ASAN


def run_script(script, *args, timeout=300, **env_vars):
    env = {**os.environ, **env_vars}
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(varrow.__file__), env.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, "-c", script, *args], env=env, capture_output=True, text=True,
                          timeout=timeout)


# ---------------------------------------------------------------------------------------------------------
# fork

# The parent computes the reference results first (as it starts, or not, its pool), then forks several
# times, each child repeating the work on the same arrays (the gene sums into the very `out` array that a
# busy thread may be writing) and exiting 0 when it got the parent's results. In "busy" mode two threads are
# inside calls at every fork: one in the pool (gene sums, k-NN, p-values, a DESeq2 fit with its per-call
# locks, batch integration), one in the eigensolver for most of its time (a principal-component solve of 900
# genes, and UMAP layouts, whose spectral start solves too and whose 1200 vertices run the optimiser on its
# own threads). A child that hangs is killed after CHILD_LIMIT seconds and counted.
FORK_SCRIPT = r"""
import os, sys, threading, time
import numpy as np
import varrow

mode = sys.argv[1]
CHILD_LIMIT = 20
rng = np.random.default_rng(0)
x = rng.standard_normal((3000, 16)).astype(np.float32)
n_cells, n_genes, nnz = 20000, 40, 300000
cells = np.sort(rng.integers(0, n_cells, nnz)).astype(np.uint32)
genes = rng.integers(0, n_genes, nnz).astype(np.uint32)
values = rng.random(nnz).astype(np.float32)
cell_map = np.arange(n_cells, dtype=np.int64)
gene_map = np.arange(n_genes, dtype=np.int32)
busy_out = np.zeros((n_genes, 5))
a = rng.standard_normal((950, 900))
gram, colsum = a.T @ a, a.sum(0)
small_gram, small_colsum = gram[:30, :30].copy(), colsum[:30].copy()
counts = rng.negative_binomial(5, 0.3, size=(300, 6)).astype(np.float64)
design = np.column_stack([np.ones(6), [0, 0, 0, 1, 1, 1]])
z = rng.standard_normal((2000, 10)).astype(np.float32)
batch = (np.arange(2000) % 2).astype(np.uint32)[None, :]
n_vertices = 1200
ring = np.arange(n_vertices, dtype=np.uint32)
graph = (n_vertices, ring, (ring + 1) % n_vertices, np.ones(n_vertices, np.float32))


def gene_sums(out):
    varrow.gene_stats(genes, values, cell_map, gene_map, 1e4, True, cells, None, 0, out)


def layout():
    return varrow.umap(*graph, n_epochs=10, spectral_n_iter=5)


def fit():
    return varrow.deseq2_fit(counts, design, reduced=np.ones((6, 1)))


def integrate():
    return varrow.harmony(z, batch, [2], 5, [2.0, 2.0], max_iter_harmony=2)["Z_corr"]


def work():
    stats = np.zeros((n_genes, 5))
    gene_sums(stats)
    variance, loadings, total = varrow.pca_from_gram(small_gram, small_colsum, 950, 3)
    de = fit()
    return (varrow.normal_pvalues(np.zeros(3)), *varrow.knn_graph(x, 10, exact=True), stats, variance, loadings,
            np.array([total]), layout(), de["dispersion"], de["LRTPvalue"]), integrate()


def same(got, expected):
    # The pool splits batch integration's sums at run time: its result is only close to the parent's.
    return (all(np.array_equal(g, e, equal_nan=True) for g, e in zip(got[0], expected[0]))
            and np.allclose(got[1], expected[1], rtol=1e-4, atol=1e-5))


if mode != "fresh":
    expected = work()
stop = threading.Event()


def busy_pool():
    while not stop.is_set():
        gene_sums(busy_out)
        varrow.knn_graph(x, 10)
        varrow.t_pvalues(np.ones(300000), np.ones(300000))
        fit()
        integrate()


def busy_eigensolver():
    while not stop.is_set():
        varrow.pca_from_gram(gram, colsum, 950, 5)
        layout()


threads = [threading.Thread(target=busy_pool), threading.Thread(target=busy_eigensolver)]
if mode == "busy":
    for thread in threads:
        thread.start()
    time.sleep(0.2)

outcomes = []
for _ in range(8 if mode == "busy" else 2):
    time.sleep(0.02)
    pid = os.fork()
    if pid == 0:
        try:
            got = work()
            gene_sums(busy_out)
            if mode == "fresh":
                os._exit(0 if list(got[0][0]) == [1.0, 1.0, 1.0] else 1)
            os._exit(0 if same(got, expected) else 1)
        except BaseException as e:
            os.write(2, f"child: {type(e).__name__}: {e}\n".encode())
            os._exit(2)
    start = time.monotonic()
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            outcomes.append("ok" if status == 0 else f"status-{status}")
            break
        if time.monotonic() - start > CHILD_LIMIT:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            outcomes.append("hung")
            break
        time.sleep(0.01)

stop.set()
if mode == "busy":
    for thread in threads:
        thread.join()
print(" ".join(outcomes))
"""


@pytest.mark.parametrize("mode", [
    # other threads are inside calls (pool, eigensolver, layout threads, array borrows) when fork() is called;
    # AddressSanitizer's own allocator is not fork-safe (a child forked while another thread holds its lock
    # waits for it forever)
    pytest.param("busy", marks=pytest.mark.skipif(ASAN, reason="AddressSanitizer's allocator is not fork-safe")),
    "idle",   # the pool exists but nothing runs
    "fresh",  # fork() before any call: the child starts its own pool
])
def test_forked_child_works(mode):
    done = run_script(FORK_SCRIPT, mode, timeout=600, VARROW_NUM_THREADS="4")
    assert done.returncode == 0, done.stderr
    outcomes = done.stdout.split()
    assert outcomes and set(outcomes) == {"ok"}, (outcomes, done.stderr)


# ---------------------------------------------------------------------------------------------------------
# VARROW_STACK_SIZE

# Both kinds of thread: the pool's (p-values) and the layout optimiser's own (a graph of 1200 vertices
# with 4 workers takes the threaded schedule).
STACK_SCRIPT = r"""
import numpy as np
import varrow
p = varrow.normal_pvalues(np.zeros(100000))
assert (p == 1.0).all()
n = 1200
rows = np.arange(n - 1, dtype=np.uint32)
cols = rows + 1
y = varrow.umap(n, rows, cols, np.ones(n - 1, np.float32), n_epochs=5, spectral_n_iter=5)
assert y.shape == (n, 2) and np.isfinite(y).all()
print("done")
"""


@pytest.mark.parametrize("value, warning", [
    ("", None),
    ("0", None),                     # the system's default, as when unset
    (str(1 << 20), None),
    ("1", r"is below the system's minimum thread stack; using \d+ bytes"),
    ("abc", r"is not a byte count; ignored"),
    ("-5", r"is not a byte count; ignored"),
    ("1e6", r"is not a byte count; ignored"),
    (str(1 << 62), r"is refused by the system for 4 threads \(.+\); ignored"),
    (str(1 << 40), "refused or accepted"),  # a terabyte of address space per thread: up to the system
])
def test_stack_size_setting(value, warning):
    done = run_script(STACK_SCRIPT, VARROW_NUM_THREADS="4", VARROW_STACK_SIZE=value)
    assert done.returncode == 0 and done.stdout.split() == ["done"], done.stderr
    lines = [line for line in done.stderr.splitlines() if "VARROW_STACK_SIZE" in line]
    if warning is None:
        assert lines == []
    elif warning == "refused or accepted":
        assert len(lines) <= 1
    else:
        assert len(lines) == 1 and re.search(re.escape(f"VARROW_STACK_SIZE={value} ") + warning, lines[0]), \
            done.stderr


# ---------------------------------------------------------------------------------------------------------
# Worker counts the system cannot run

# Results that use every kind of thread (the pool's sums and k-NN, the layout optimiser's threads, whose
# partition and so whose layout depend on the worker count) and a digest of them; run once with the
# count under test and once with the count that should have been used instead.
COUNT_SCRIPT = r"""
import hashlib
import numpy as np
import varrow
assert (varrow.normal_pvalues(np.zeros(3)) == 1.0).all()
x = np.random.default_rng(0).standard_normal((2000, 8)).astype(np.float32)
n = 1200
ring = np.arange(n, dtype=np.uint32)
layout = varrow.umap(n, ring, (ring + 1) % n, np.ones(n, np.float32), n_epochs=10, spectral_n_iter=5)
digest = hashlib.sha256()
for a in (*varrow.knn_graph(x, 10, exact=True), varrow.t_pvalues(np.linspace(-5, 5, 1000), np.full(1000, 3.0)),
          layout):
    digest.update(np.ascontiguousarray(a).tobytes())
print(digest.hexdigest())
"""


@pytest.mark.parametrize("variable, value", [
    ("VARROW_NUM_THREADS", "100000"),   # beyond the system's task limits: not even tried
    ("OMP_NUM_THREADS", "100000000"),  # the fallback variable is named when it gave the count
])
def test_worker_count_the_system_cannot_start_falls_back_to_one_per_processor(variable, value):
    online = os.cpu_count()
    unset = {"VARROW_NUM_THREADS": "", "OMP_NUM_THREADS": ""}
    done = run_script(COUNT_SCRIPT, **{**unset, variable: value})
    assert done.returncode == 0, done.stderr
    warnings = [line for line in done.stderr.splitlines() if line.startswith("varrow:")]
    assert warnings == [f"varrow: {variable}={value} asks for more threads than the system lets this process "
                        f"start; using {online} workers (one per online processor)"], done.stderr
    reference = run_script(COUNT_SCRIPT, **{**unset, "VARROW_NUM_THREADS": str(online)})
    assert reference.returncode == 0, reference.stderr
    assert done.stdout == reference.stdout


# The worker count as the variables give it: the threads a first call starts, the caller's counted.
THREADS_SCRIPT = r"""
import os
import numpy as np
import varrow
before = len(os.listdir("/proc/self/task"))
varrow.normal_pvalues(np.zeros(3))
print(len(os.listdir("/proc/self/task")) - before + 1)
"""


@pytest.mark.parametrize("value, workers, lowered", [
    (" +3", 3, False),                               # blanks and a plus sign first, as C's strtoull takes them
    ("3 ", 2, False),                                # anything after the digits: no number; OMP_NUM_THREADS counts
    (" -3", 2, False),                               # nor is a negative count, blanks before it or not
    ("99999999999999999999", os.cpu_count(), True),  # beyond 64 bits: a count too large to start
])
def test_worker_count_as_the_variable_gives_it(value, workers, lowered):
    done = run_script(THREADS_SCRIPT, VARROW_NUM_THREADS=value, OMP_NUM_THREADS="2")
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) == workers
    warnings = [line for line in done.stderr.splitlines() if line.startswith("varrow:")]
    assert warnings == [f"varrow: VARROW_NUM_THREADS={value} asks for more threads than the system lets this process "
                        f"start; using {workers} workers (one per online processor)"] * lowered, done.stderr


def test_worker_count_above_the_processors_is_kept_when_it_can_start():
    done = run_script(COUNT_SCRIPT, VARROW_NUM_THREADS=str(2 * os.cpu_count() + 1))
    assert done.returncode == 0, done.stderr
    assert "varrow:" not in done.stderr


# ---------------------------------------------------------------------------------------------------------
# BLIS_ARCH_TYPE (read by BLIS when the module loads)

# Imports the module under the environment's BLIS_ARCH_TYPE and, when that works, checks an exact k-NN graph
# (whose distances come from the BLIS kernel) against a float64 brute force. Prints the ImportError, or "ok",
# then the process's own value of the variable (which nothing may change).
ARCH_SCRIPT = r"""
import ctypes
import numpy as np
try:
    import varrow
except ImportError as e:
    print("ImportError:", e)
else:
    x = np.random.default_rng(0).standard_normal((400, 16)).astype(np.float32)
    idx, dist = varrow.knn_graph(x, 5, exact=True)
    x64 = x.astype(np.float64)
    d2 = ((x64[:, None, :] - x64[None, :, :]) ** 2).sum(-1)
    np.fill_diagonal(d2, np.inf)
    want = np.argsort(d2, axis=1)[:, :5]
    assert (np.sort(idx, axis=1) == np.sort(want, axis=1)).all()
    assert np.allclose(dist, np.sqrt(np.take_along_axis(d2, want, 1)), rtol=1e-5)
    print("ok")
libc = ctypes.CDLL(None)
libc.getenv.restype = ctypes.c_char_p
print("env:", libc.getenv(b"BLIS_ARCH_TYPE"))
"""


@pytest.fixture(scope="module")
def kernel_sets():
    """BLIS's kernel-set names by id (generic is always the last), and the processor's instruction sets."""
    blis = ctypes.CDLL("libblis.so.4")
    blis.bli_arch_string.restype = ctypes.c_char_p
    names = []
    while not names or names[-1] != "generic":
        names.append(blis.bli_arch_string(len(names)).decode())
    with open("/proc/cpuinfo") as cpuinfo:
        flags = set(next(line for line in cpuinfo if line.startswith("flags")).split(":")[1].split())
    return names, flags


def arch_outcome(value):
    done = run_script(ARCH_SCRIPT, BLIS_ARCH_TYPE=value)
    assert done.returncode == 0, done.stderr  # never "libblis: Aborting", never SIGILL
    outcome, env = done.stdout.splitlines()
    assert env == f"env: {value.encode()!r}", "the import changed the process environment"
    return outcome


@pytest.mark.parametrize("value", ["-1", "generic", "haswell", "sandybridge"])
def test_blis_arch_type_forces_a_kernel_set_the_processor_runs(kernel_sets, value):
    names, flags = kernel_sets
    needs = {"haswell": {"avx", "avx2", "fma"}, "sandybridge": {"avx"}}.get(value, set())
    if not needs <= flags:
        pytest.skip(f"this processor cannot run BLIS's {value} kernels")
    assert arch_outcome(str(names.index(value)) if value in names else value) == "ok"


@pytest.mark.parametrize("value", ["abc", "", "3x", "out of range", "cortexa57", "skx"])
def test_blis_arch_type_that_cannot_be_honoured_refuses_the_import(kernel_sets, value):
    names, flags = kernel_sets
    if value == "skx" and {"avx512f", "avx512dq", "avx512bw", "avx512vl"} <= flags:
        pytest.skip("this processor runs BLIS's skx kernels")
    value = {"out of range": str(len(names)), "cortexa57": str(names.index("cortexa57")),
             "skx": str(names.index("skx"))}.get(value, value)
    outcome = arch_outcome(value)
    assert outcome.startswith(f"ImportError: BLIS_ARCH_TYPE={value} "), outcome
    assert f"({names[-1]})" in outcome  # the ids that would work are named
