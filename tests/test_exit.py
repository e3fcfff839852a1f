"""Interpreter exit while daemon threads are inside calls: the process ends normally, whatever the calls were doing.

At exit the interpreter ends a daemon thread that tries to take the interpreter lock back (a forced unwind through
the call), and the libraries tear down their state (OpenBLAS unmaps its buffers, the thread library its
process-wide state) while the threads that were inside calls may still use it. Each case runs several fresh
interpreters at once, so that a fault that strikes only some exits is still seen.
"""
import os
import subprocess
import sys

import pytest

import varrow
from conftest import ASAN

# Every case starts a daemon thread looping over one call and leaves as soon as the thread is inside its first
# call (or a moment later), with the thread still working.
SCRIPT = r"""
import sys, threading, time
import numpy as np
import varrow

case = sys.argv[1]
rng = np.random.default_rng(0)
if case == "pool":
    z = np.zeros(1 << 22)
    call = lambda: varrow.normal_pvalues(z)
elif case == "eigensolver":
    a = rng.standard_normal((1010, 1000))
    gram, colsum = a.T @ a, a.sum(0)
    call = lambda: varrow.pca_from_gram(gram, colsum, 1010, 5)
elif case == "layout":
    n = 1000  # the smallest graph whose optimiser runs on threads of its own
    ring = np.arange(n, dtype=np.uint32)
    call = lambda: varrow.umap(n, ring, (ring + 1) % n, np.ones(n, np.float32), n_epochs=10, spectral_n_iter=5)
elif case == "lowess":
    x, y = np.sort(rng.random(3000)), rng.random(3000)
    call = lambda: varrow.lowess(x, y, 0.3)
elif case == "conversion":
    class SlowIndex:  # converting it runs Python code, where the interpreter may end the thread
        def __index__(self):
            sum(range(20000))
            return 5
    x = rng.standard_normal((50, 4)).astype(np.float32)
    call = lambda: varrow.knn_graph(x, SlowIndex())
elif case == "pool creation":
    z = np.zeros(3)
    call = lambda: varrow.normal_pvalues(z)

inside = threading.Event()


def loop():
    inside.set()
    while True:
        call()


threading.Thread(target=loop, daemon=True).start()
inside.wait()
time.sleep(float(sys.argv[2]))
"""


def module_environment(**env_vars):
    environ = {**os.environ, **env_vars}
    environ["PYTHONPATH"] = os.pathsep.join([os.path.dirname(varrow.__file__), environ.get("PYTHONPATH", "")])
    return environ


def exit_outcomes(case, delays, env, at_once=5):
    """(status, stderr) of one interpreter per delay, `at_once` of them running at a time."""
    environ = module_environment(**env)
    outcomes = []
    for first in range(0, len(delays), at_once):
        procs = [subprocess.Popen([sys.executable, "-c", SCRIPT, case, str(delay)], env=environ,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for delay in delays[first:first + at_once]]
        for proc in procs:
            try:
                _, stderr = proc.communicate(timeout=120)
            except subprocess.TimeoutExpired:  # a hang at exit
                proc.kill()
                _, stderr = proc.communicate()
            outcomes.append((proc.returncode, stderr))
    return outcomes


@pytest.mark.parametrize("case, delays, env", [
    ("pool", [0.2] * 3, {}),
    # OpenBLAS unmaps its buffer at exit; a solve still touched it before the process ended in about 40% of
    # these exits
    ("eigensolver", [0.2] * 8, {}),
    ("layout", [0.2] * 3, {}),   # the optimiser's own threads, and the spectral start's solve
    ("lowess", [0.2] * 2, {}),   # keeps the interpreter lock for the whole call
    ("conversion", [0.2] * 3, {}),
    # the thread's first call creates the pool as the interpreter exits, slowed by a large worker count (the
    # fault struck about a quarter of these exits, the more often the closer the timing)
    ("pool creation", [0.0, 0.005, 0.01, 0.015] * 3, {"VARROW_NUM_THREADS": "200"}),
])
def test_exit_with_a_daemon_thread_inside_a_call(case, delays, env):
    for status, stderr in exit_outcomes(case, delays, env):
        assert status == 0, (status, stderr)
        assert not any(word in stderr for word in ("FATAL", "Fatal", "terminate")), stderr


# A child forked while another thread of the parent creates the pool (and holds its locks) leaves through exit()
# like any interpreter; it prints how many of its children hung there.
FORK_SCRIPT = r"""
import os, sys, threading, time
import numpy as np
import varrow

inside = threading.Event()


def first_call():
    inside.set()
    varrow.normal_pvalues(np.zeros(3))


threading.Thread(target=first_call, daemon=True).start()
inside.wait()
children = []
for _ in range(10):  # through the creation, which takes some 30 ms
    time.sleep(0.003)
    pid = os.fork()
    if pid == 0:
        sys.exit(0)
    children.append(pid)
hung = 0
deadline = time.monotonic() + 10
for pid in children:
    while not os.waitpid(pid, os.WNOHANG)[0]:
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            hung += 1
            break
        time.sleep(0.005)
print(hung)
"""


@pytest.mark.skipif(ASAN, reason="AddressSanitizer's allocator is not fork-safe")
def test_forked_child_exits_while_the_parent_creates_its_pool():
    done = subprocess.run([sys.executable, "-c", FORK_SCRIPT], env=module_environment(VARROW_NUM_THREADS="200"),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0"], done.stderr
