"""Calls from a host process that runs its threads in another floating-point mode.

A host may have turned on flush-to-zero and denormals-are-zero (libraries built with fast-math do so as they
load), another rounding direction, or traps on floating-point exceptions, before its first call, which
creates the worker pool. Every call then computes what it computes in the default mode, and gives the caller
its own mode back. Each mode runs in a fresh interpreter that sets it after the import, before any call.
"""
import ctypes
import ctypes.util
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

import varrow

libm = ctypes.CDLL(ctypes.util.find_library("m"))
FE_UPWARD = 0x800
FE_INVALID, FE_DIVBYZERO, FE_OVERFLOW = 0x01, 0x04, 0x08
FTZ_DAZ = 0x8040
MXCSR_FLAGS = 0x3F


def fenv():
    """The calling thread's fenv_t (x86-64: the x87 environment, then MXCSR in its last word)."""
    env = (ctypes.c_uint32 * 8)()
    assert libm.fegetenv(env) == 0
    return env


def mode_now():
    """The control bits of MXCSR and the x87 control word (exception flags left out)."""
    env = fenv()
    return env[7] & ~MXCSR_FLAGS, env[0] & 0xFFFF


def set_mode(name):
    assert libm.fesetenv(ctypes.c_void_p(-1)) == 0  # FE_DFL_ENV
    if name == "flush-to-zero":
        env = fenv()
        env[7] |= FTZ_DAZ
        assert libm.fesetenv(env) == 0
    elif name == "round upward":
        assert libm.fesetround(FE_UPWARD) == 0
    elif name == "exceptions trap":
        assert libm.feenableexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW) != -1


def tiny_rows(n, d, rng):
    """n rows of N(0, 1e-19) and one row of ones: the small rows' squared distances, near 1e-38, reach
    float32's denormal range, and the far row keeps them from being scaled up."""
    return np.vstack([rng.normal(0, 1e-19, (n, d)), np.ones((1, d))]).astype(np.float32)


def layout(n):
    """The layout of a ring of n vertices: the optimiser runs on the calling thread up to 999 vertices and on
    its own threads above."""
    ring = np.arange(n, dtype=np.uint32)
    edges = (ring, (ring + 1) % n, np.ones(n, np.float32))
    return lambda: varrow.umap(n, *edges, n_epochs=20, spectral_n_iter=5)


def calls():
    """The calls whose results the mode must not change, by name, on data built here without varrow."""
    rng = np.random.default_rng(0)
    exact = tiny_rows(1500, 3, rng)
    ivf = tiny_rows(6000, 3, rng)
    # Heavy-tailed distances give strengths below float32's normal range.
    knn_ids = rng.integers(0, 2000, (2000, 15), dtype=np.uint32)
    knn_distances = np.sort(np.exp(rng.normal(0, 2, (2000, 15))).astype(np.float32), axis=1)
    cells = rng.standard_normal((400, 200))
    gram, colsum = cells.T @ cells, cells.sum(axis=0)
    too_large = exact * np.float32(1e30)
    t, df = np.array([1.0, 1e-310, 2.0, np.nan, 1.0]), np.array([5e-324, 3.0, 1e-310, 2.0, 0.0])
    return {
        "exact k-NN": lambda: varrow.knn_graph(exact, 5, exact=True),
        "exact query": lambda: varrow.knn_query(exact, exact[::7].copy(), 5, exact=True),
        "inverted-file k-NN": lambda: varrow.knn_graph(ivf, 10, exact=False),
        "connectivities": lambda: varrow.connectivities(knn_ids, knn_distances, 16),
        "layout of 300": layout(300),
        "layout of 1200": layout(1200),
        "principal components": lambda: varrow.pca_from_gram(gram, colsum, 400, 10),
        "t p-values": lambda: varrow.t_pvalues(t, df),
        "refused call": lambda: varrow.knn_graph(too_large, 5),
    }


def outcome(call):
    try:
        return call()
    except ValueError as e:
        return e


CHILD = r"""
import pickle, sys
sys.path.insert(0, sys.argv[2])
import test_host_fp_mode as t
todo = t.calls()
t.set_mode(sys.argv[1])
modes = {"set": t.mode_now()}
results = {}
for name, call in todo.items():
    results[name] = t.outcome(call)
    modes[name] = t.mode_now()
t.set_mode("default")
sys.stdout.buffer.write(pickle.dumps((results, modes)))
"""


def assert_same(ours, expected, what):
    if isinstance(expected, ValueError):
        assert type(ours) is ValueError and str(ours) == str(expected), what
    elif isinstance(expected, tuple):
        assert type(ours) is tuple and len(ours) == len(expected), what
        for a, b in zip(ours, expected):
            assert_same(a, b, what)
    else:
        assert type(ours) is type(expected), what
        ours, expected = np.asarray(ours), np.asarray(expected)
        assert ours.dtype == expected.dtype and np.array_equal(ours, expected, equal_nan=True), what


@pytest.fixture(scope="module")
def default_results():
    assert mode_now() == (0x1F80, 0x037F), "the test process must run in the default mode"
    return {name: outcome(call) for name, call in calls().items()}


@pytest.mark.parametrize("mode", ["flush-to-zero", "round upward", "exceptions trap"])
def test_a_hosts_mode_changes_no_result_and_is_restored(mode, default_results):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([os.path.dirname(varrow.__file__),
                                                        os.environ.get("PYTHONPATH", "")])}
    done = subprocess.run([sys.executable, "-c", CHILD, mode, os.path.dirname(__file__)], env=env,
                          capture_output=True, timeout=300)
    assert done.returncode == 0, done.stderr.decode()
    results, modes = pickle.loads(done.stdout)
    assert modes["set"] != (0x1F80, 0x037F)
    for name, expected in default_results.items():
        assert modes[name] == modes["set"], f"{name}: the caller's mode was not given back"
        assert_same(results[name], expected, name)

    # The exact search against a float64 brute force: no row misses a true neighbour.
    x = tiny_rows(1500, 3, np.random.default_rng(0)).astype(np.float64)  # the first draw of calls()
    d2 = ((x[:, None, :] - x[None, :, :]) ** 2).sum(axis=2)
    np.fill_diagonal(d2, np.inf)
    kth = np.sort(d2, axis=1)[:, 4]
    ids, _ = results["exact k-NN"]
    found = np.take_along_axis(d2, ids.astype(np.int64), axis=1)
    assert not (found > kth[:, None] * (1 + 1e-5)).any(axis=1).any()
