"""Shared timing helper for the side-by-side benchmarks: the median of repeated runs."""
import os
import statistics
import time


def workers():
    """Worker count the run uses (the module reads the same variables)."""
    for name in ("VARROW_NUM_THREADS", "OMP_NUM_THREADS"):
        value = os.environ.get(name, "")
        if value.isdigit() and int(value) > 0:
            return int(value)
        if name == "VARROW_NUM_THREADS" and value.isdigit():
            break
    return os.cpu_count() or 1


def median_time(fn, repeats=5, warmup=1):
    """Median wall time of fn() in seconds over `repeats` runs after `warmup` untimed runs."""
    for _ in range(warmup):
        fn()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def report(name, ours, theirs, peer):
    """One line: both medians and the ratio peer/ours (above 1: we are faster)."""
    print(f"{name:<48} varrow {ours * 1e3:9.2f} ms   {peer} {theirs * 1e3:9.2f} ms   ratio {theirs / ours:6.2f}x")


def timed(fn, most=5, enough=10.0, long=20.0):
    """Median wall time of fn() in seconds and its last result: up to `most` runs, stopping after three once
    they took `enough` seconds in all, and after the first when it took over `long` (a long run's spread is
    small next to its length)."""
    times = []
    while len(times) < most:
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
        if times[0] > long or (len(times) >= 3 and sum(times) > enough):
            break
    return statistics.median(times), result
