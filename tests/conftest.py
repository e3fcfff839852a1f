"""Shared test configuration: tests marked `needs_memory_error` are skipped under AddressSanitizer, whose
allocator aborts (or hands back memory it cannot have) where ours would raise MemoryError."""
import pytest


def _asan_loaded():
    try:
        with open("/proc/self/maps") as maps:
            return any("libasan" in line for line in maps)
    except OSError:
        return False


ASAN = _asan_loaded()


def pytest_configure(config):
    config.addinivalue_line("markers", "needs_memory_error: needs an allocation failure to reach Python as "
                                       "MemoryError (skipped under AddressSanitizer)")


def pytest_collection_modifyitems(config, items):
    if not ASAN:
        return
    skip = pytest.mark.skip(reason="AddressSanitizer's allocator does not let an allocation failure reach us")
    for item in items:
        if "needs_memory_error" in item.keywords:
            item.add_marker(skip)
