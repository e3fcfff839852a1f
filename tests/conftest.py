"""Shared test configuration: tests marked `needs_memory_error` are skipped under AddressSanitizer, whose
allocator aborts (or hands back memory it cannot have) where ours would raise MemoryError; and the stopping
signals are caught as in a terminal, whatever the runner was started with."""
import signal

import pytest


def _asan_loaded():
    try:
        with open("/proc/self/maps") as maps:
            return any("libasan" in line for line in maps)
    except OSError:
        return False


ASAN = _asan_loaded()


def pytest_configure(config):
    # NB: a runner started in the background of a shell (`cmd &`, nohup) ignores SIGINT (and nohup SIGHUP), and
    # its children inherit that: the example keeps an ignored signal ignored, as a run under nohup must, so the
    # tests that stop it by a signal would see it run on
    for signum, default in ((signal.SIGINT, signal.default_int_handler), (signal.SIGTERM, signal.SIG_DFL),
                            (signal.SIGHUP, signal.SIG_DFL)):
        if signal.getsignal(signum) == signal.SIG_IGN:
            signal.signal(signum, default)
    config.addinivalue_line("markers", "needs_memory_error: needs an allocation failure to reach Python as "
                                       "MemoryError (skipped under AddressSanitizer)")


def pytest_collection_modifyitems(config, items):
    if not ASAN:
        return
    skip = pytest.mark.skip(reason="AddressSanitizer's allocator does not let an allocation failure reach us")
    for item in items:
        if "needs_memory_error" in item.keywords:
            item.add_marker(skip)
