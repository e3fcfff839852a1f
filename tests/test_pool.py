"""The worker pool at the process's edges: fork() while calls run, and the thread stack size setting.

Every case runs in a fresh interpreter with a timeout, so that a hang fails the test instead of CI.
"""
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
# busy thread may be writing) and exiting 0 when it got the parent's results. A child that hangs is killed
# after CHILD_LIMIT seconds and counted.
FORK_SCRIPT = r"""
import os, sys, threading, time
import numpy as np
import varrow

mode = sys.argv[1]
CHILD_LIMIT = 30
rng = np.random.default_rng(0)
x = rng.standard_normal((3000, 16)).astype(np.float32)
n_cells, n_genes, nnz = 20000, 40, 300000
cells = np.sort(rng.integers(0, n_cells, nnz)).astype(np.uint32)
genes = rng.integers(0, n_genes, nnz).astype(np.uint32)
values = rng.random(nnz).astype(np.float32)
cell_map = np.arange(n_cells, dtype=np.int64)
gene_map = np.arange(n_genes, dtype=np.int32)
busy_out = np.zeros((n_genes, 5))


def gene_sums(out):
    varrow.gene_stats(genes, values, cell_map, gene_map, 1e4, True, cells, None, 0, out)


def work():
    stats = np.zeros((n_genes, 5))
    gene_sums(stats)
    return varrow.normal_pvalues(np.zeros(3)), varrow.knn_graph(x, 10, exact=True), stats


if mode != "fresh":
    expected = work()
stop = threading.Event()


def busy():
    while not stop.is_set():
        gene_sums(busy_out)
        varrow.knn_graph(x, 10)
        varrow.t_pvalues(np.ones(300000), np.ones(300000))


if mode == "busy":
    thread = threading.Thread(target=busy)
    thread.start()
    time.sleep(0.2)

outcomes = []
for _ in range(8 if mode == "busy" else 2):
    time.sleep(0.02)
    pid = os.fork()
    if pid == 0:
        try:
            p, (idx, dist), stats = work()
            gene_sums(busy_out)
            if mode == "fresh":
                os._exit(0 if list(p) == [1.0, 1.0, 1.0] else 1)
            same = (np.array_equal(p, expected[0]) and np.array_equal(idx, expected[1][0])
                    and np.array_equal(dist, expected[1][1]) and np.array_equal(stats, expected[2]))
            os._exit(0 if same else 1)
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
    thread.join()
print(" ".join(outcomes))
"""


@pytest.mark.parametrize("mode", [
    # another thread is inside calls (pool, BLAS, array borrows) when fork() is called; AddressSanitizer's own
    # allocator is not fork-safe (a child forked while another thread holds its lock waits for it forever)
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
