"""Under an address-space limit (RLIMIT_AS a little above what the process has mapped) every function that
runs matrix products or the eigensolver either finishes or raises MemoryError: it never waits for memory
forever inside the linear-algebra library, and never ends the process; the process then exits."""
import os
import platform
import resource
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent("""
    import resource, sys
    import numpy as np
    import varrow

    call, headroom, pool = sys.argv[1], int(sys.argv[2]) << 20, sys.argv[3]
    rng = np.random.default_rng(0)
    x = rng.normal(size=(30000, 50)).astype(np.float32)
    batch = (np.arange(20000) % 3).astype(np.uint32)[None, :]
    a = rng.normal(size=(3000, 1500))
    gram, colsum = a.T @ a, a.sum(0)
    ring = np.arange(900, dtype=np.uint32)
    edges = (np.concatenate([ring, ring]), np.concatenate([(ring + 1) % 900, (ring + 7) % 900]),
             np.ones(1800, np.float32))
    calls = {
        "knn_graph exact": lambda: varrow.knn_graph(x[:20000], 15, exact=True),
        "knn_graph inverted file": lambda: varrow.knn_graph(x, 15, exact=False),
        "knn_query exact": lambda: varrow.knn_query(x[:20000], x[20000:], 15, exact=True),
        "knn_query inverted file": lambda: varrow.knn_query(x[:25000], x[25000:], 15, exact=False),
        "harmony": lambda: varrow.harmony(x[:20000], batch, [3], 50, [2.0, 2.0, 2.0], max_iter_harmony=3),
        "pca_from_gram": lambda: varrow.pca_from_gram(gram, colsum, 3000, 50),
        "umap": lambda: varrow.umap(900, *edges, n_epochs=20),
        "umap on layout threads": lambda: varrow.umap(1200, ring, (ring + 1) % 900, np.ones(900, np.float32),
                                                      n_epochs=20),
        "normal_pvalues": lambda: varrow.normal_pvalues(np.zeros(1 << 22)),
    }
    if pool == "started":
        varrow.normal_pvalues(np.zeros(1 << 22))
    mapped = int(next(l for l in open("/proc/self/status") if l.startswith("VmSize")).split()[1]) << 10
    resource.setrlimit(resource.RLIMIT_AS, (mapped + headroom, mapped + headroom))
    try:
        calls[call]()
        print("finished")
    except MemoryError:
        print("MemoryError")
""")

CALLS = ["knn_graph exact", "knn_graph inverted file", "knn_query exact", "knn_query inverted file", "harmony",
         "pca_from_gram", "umap"]


ASAN = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                          reason="AddressSanitizer reserves its shadow memory, far above any such limit")


def finishes_or_raises_memory_error(call, headroom_mb, pool):
    try:
        run = subprocess.run([sys.executable, "-c", SCRIPT, call, str(headroom_mb), pool], capture_output=True,
                             text=True, timeout=300)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{call} with {headroom_mb} MB of headroom did not return")
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.strip() in ("finished", "MemoryError"), run.stdout + run.stderr[-2000:]


@ASAN
@pytest.mark.parametrize("headroom_mb", [20, 50, 150])
@pytest.mark.parametrize("call", CALLS)
def test_finishes_or_raises_memory_error(call, headroom_mb):
    finishes_or_raises_memory_error(call, headroom_mb, "started")


@ASAN
@pytest.mark.parametrize("headroom_mb", [5, 20])
@pytest.mark.parametrize("call", ["normal_pvalues", "umap on layout threads"])
def test_threads_that_cannot_start_are_memory_error(call, headroom_mb):
    # The pool's workers and the layout's threads need stacks: under the limit before the first call, their
    # start must be refused as MemoryError, never end the process.
    finishes_or_raises_memory_error(call, headroom_mb, "cold")



SMALL_FIRST_STEP = textwrap.dedent("""
    import resource, sys
    import numpy as np
    import varrow

    x = np.random.default_rng(0).normal(size=(30000, 50)).astype(np.float32)
    varrow.normal_pvalues(np.zeros(10))  # makes the pool; too small a step to need its workers
    mapped = int(next(l for l in open("/proc/self/status") if l.startswith("VmSize")).split()[1]) << 10
    headroom = int(sys.argv[1]) << 20
    resource.setrlimit(resource.RLIMIT_AS, (mapped + headroom, mapped + headroom))
    try:
        varrow.knn_graph(x, 15, exact=False)
        print("finished")
    except MemoryError:
        print("MemoryError")
""")


@ASAN
@pytest.mark.parametrize("headroom_mb", [20, 128])
def test_pool_made_by_a_small_step_survives_the_limit(headroom_mb):
    # Workers started (or making their first thread-local data) only once memory has run out ended the
    # process, at the failed call or at exit.
    for _ in range(4):
        run = subprocess.run([sys.executable, "-c", SMALL_FIRST_STEP, str(headroom_mb)], capture_output=True,
                             text=True, timeout=300)
        assert run.returncode == 0, run.stderr[-2000:]
        assert run.stdout.strip() in ("finished", "MemoryError"), run.stdout + run.stderr[-2000:]



# Children forked from one process each make the first call of their pool under a limit a few MiB above what they
# have mapped, over the headrooms where a few MiB decide between the two outcomes. glibc gives a library loaded at
# run time its thread-local data on a thread's first touch and ends the process when it cannot (exit 127): a
# fresh worker's first exception did so, and so did the thread library when a worker could not start or set
# itself up. Each worker's malloc heap takes 64 MiB of address space (128 for a moment): a worker started early
# took, by its heap, the room of a later one's stack, in windows of a few MiB that recur every 64 MiB of headroom,
# so the sweep covers every MiB up to some heaps past the pool's own need. NumPy's threads are started (their
# ended copies leave their heaps free in a forked child), and a child that raised MemoryError makes its pool at a
# second call once the limit is lifted.
FIRST_CALL_UNDER_A_LIMIT = textwrap.dedent("""
    import os, resource, signal, sys
    import numpy as np
    import varrow

    workers, call = int(sys.argv[1]), sys.argv[2]
    x = np.random.default_rng(0).normal(size=(3000, 20)).astype(np.float32)
    z = np.zeros(1 << 16)
    first_call = {"knn_graph": lambda: varrow.knn_graph(x, 15, exact=True),
                  "normal_pvalues": lambda: varrow.normal_pvalues(z)}[call]
    statuses = {}
    for headroom in range((workers + 2) * 64):
        pid = os.fork()
        if pid == 0:
            code = 2
            try:
                signal.alarm(60)
                os.environ["VARROW_NUM_THREADS"] = str(workers)
                mapped = int(next(l for l in open("/proc/self/status") if l.startswith("VmSize")).split()[1])
                limit = (mapped << 10) + (headroom << 20)
                resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
                try:
                    first_call()
                    code = 0
                except MemoryError:
                    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
                    varrow.normal_pvalues(z)
                    code = 1
            finally:
                os._exit(code)
        statuses[headroom] = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    print("ended:", {k: v for k, v in statuses.items() if v not in (0, 1)})
    print("outcomes:", sorted(set(statuses.values())))
""")


@pytest.mark.needs_memory_error
@pytest.mark.skipif(platform.libc_ver()[0] != "glibc", reason="the heaps swept over are glibc malloc's")
def test_first_call_under_a_limit_never_ends_the_process():
    env = {k: v for k, v in os.environ.items() if k not in ("OMP_NUM_THREADS", "VARROW_NUM_THREADS")}
    sweeps = {(workers, call): subprocess.Popen([sys.executable, "-c", FIRST_CALL_UNDER_A_LIMIT, str(workers), call],
                                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
              for workers in (8, 16) for call in ("knn_graph", "normal_pvalues")}
    for (workers, call), sweep in sweeps.items():
        out, err = sweep.communicate(timeout=600)
        assert sweep.returncode == 0, err[-2000:]
        # no child ended otherwise than finished (0) or MemoryError then finished at the next call (1), and the
        # headrooms gave both
        assert out.splitlines() == ["ended: {}", "outcomes: [0, 1]"], (workers, call, out, err[-2000:])


# A call that runs short of memory gives back what it freed: glibc's malloc otherwise keeps it at the top of its
# heap, and the next call, however small, may then find no room to map its own blocks.
GIVES_BACK = textwrap.dedent("""
    import resource
    import numpy as np
    import varrow

    def mapped():
        return int(next(l for l in open("/proc/self/status") if l.startswith("VmSize")).split()[1]) << 10

    rng = np.random.default_rng(0)
    n = 1_000_000
    rows, cols, weights = np.arange(n, dtype=np.uint32), rng.integers(0, n, n).astype(np.uint32), np.ones(n, np.float32)
    varrow.leiden(20000, rows[:20000], cols[:20000] % 20000, weights[:20000])
    for headroom in (8, 24, 48, 72):
        before = mapped()
        resource.setrlimit(resource.RLIMIT_AS, (before + (headroom << 20), resource.RLIM_INFINITY))
        try:
            varrow.leiden(n, rows, cols, weights)
            print("finished")
        except MemoryError:
            print("kept", mapped() - before)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
""")


@pytest.mark.needs_memory_error
def test_a_call_that_runs_short_keeps_no_address_space():
    run = subprocess.run([sys.executable, "-c", GIVES_BACK], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    kept = [int(line.split()[1]) for line in run.stdout.splitlines() if line.startswith("kept")]
    assert kept and max(kept) < 1 << 20, run.stdout


# The limit holds from the interpreter's start, as `ulimit -v` sets it: a library that starts threads at load
# whose memory the limit refuses must not keep the process from exiting. One GiB runs NumPy and the import.
LIMIT_FROM_START = textwrap.dedent("""
    import numpy as np
    import varrow

    a = np.random.default_rng(0).normal(size=(300, 200))
    calls = {
        "first call": lambda: varrow.normal_pvalues(np.zeros(3)),
        "eigensolver": lambda: varrow.pca_from_gram(a.T @ a, a.sum(0), 300, 5),
        "too large a result": lambda: varrow.knn_graph(np.zeros((200000, 2), np.float32), 1000),
    }
    for name, call in calls.items():
        try:
            call()
            print(name, "finished")
        except MemoryError:
            print(name, "MemoryError")
""")


@ASAN
def test_process_exits_under_a_limit_set_before_it_starts():
    limit = 1 << 30
    try:
        run = subprocess.run([sys.executable, "-c", LIMIT_FROM_START], capture_output=True, text=True, timeout=60,
                             preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the process did not end: {e.stdout!r}")
    assert run.returncode == 0, run.stderr[-2000:]
    lines = run.stdout.splitlines()
    assert [line.rsplit(" ", 1)[0] for line in lines] == ["first call", "eigensolver", "too large a result"]
    assert all(line.endswith((" finished", " MemoryError")) for line in lines), lines
    assert lines[-1].endswith(" MemoryError")


IMPORT_FOOTPRINT = textwrap.dedent("""
    import os
    import numpy

    def footprint():
        vm_kb = int(next(l for l in open("/proc/self/status") if l.startswith("VmSize")).split()[1])
        return len(os.listdir("/proc/self/task")), vm_kb << 10

    before = footprint()
    import varrow
    after = footprint()
    print(after[0] - before[0], after[1] - before[1])
""")


@ASAN
def test_import_starts_no_threads_and_reserves_little():
    run = subprocess.run([sys.executable, "-c", IMPORT_FOOTPRINT], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr[-2000:]
    threads, reserved = map(int, run.stdout.split())
    assert threads == 0
    # the libraries' code and data; a threaded BLAS would take 128 MiB for each of its threads
    assert reserved < 128 << 20, reserved
