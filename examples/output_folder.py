"""The output folder of the example analysis: checked before any work, and filled so that an interruption leaves
it holding one run's complete set of results or the earlier run's, never a mix (standard library only)."""
import contextlib
import os
import shutil
import signal
import tempfile
import threading
from pathlib import Path

from data import InputError

# Written in this order; summary.md, which describes the others, comes last.
OUTPUTS = ("markers.tsv", "de.tsv", "cells.tsv", "figure.png", "summary.md")


def prepare(out):
    """Creates the folder if need be, and makes sure a file can be created in it: permission bits do not stop
    root, a read-only or pseudo file system does. Returns whether the folder was created."""
    out = Path(out)
    created = not out.exists()
    try:
        out.mkdir(parents=True, exist_ok=True)
    except OSError as err:
        raise InputError(f"cannot create the output folder {out}: {err.strerror or err}") from None
    try:
        with tempfile.TemporaryFile(dir=out):  # NB: unnamed where the system allows, so no interruption leaves it
            pass
    except OSError as err:
        if created:
            remove_if_empty(out)
        raise InputError(f"cannot write into the output folder {out}: {err.strerror or err}") from None
    return created


def remove_if_empty(folder):
    with contextlib.suppress(OSError):
        Path(folder).rmdir()


@contextlib.contextmanager
def staged(out):
    """A temporary folder inside `out`, on its file system, so each file moves in by one atomic rename; removed
    whatever happens."""
    stage = Path(tempfile.mkdtemp(prefix=".writing-", dir=out))
    try:
        yield stage
    finally:
        shutil.rmtree(stage, ignore_errors=True)


def move_in(stage, out, names=OUTPUTS):
    """Moves the staged files into `out`, summary.md last, first removing an earlier summary.md there, so a
    summary never stands beside files of another run. Ctrl-C or SIGTERM during the moves takes effect once they
    are done; only a kill that cannot be caught (or a failed move) can leave them half done, and then without a
    summary.md. Other files in `out` are left as they are."""
    out = Path(out)
    with signals_deferred():
        with contextlib.suppress(FileNotFoundError):
            os.remove(out / "summary.md")
        for name in names:
            os.replace(stage / name, out / name)


@contextlib.contextmanager
def signals_deferred(signums=(signal.SIGINT, signal.SIGTERM)):
    """Holds the signals' handlers back for the block, then lets the first signal caught meanwhile take effect.

    NB: the handlers are swapped, not the signals blocked: the signal mask is per thread, and the module's
    worker threads would still take the signal and have the main thread's handler raise. A signal already
    caught before the block is raised by signal.signal() itself, before the block starts."""
    if threading.current_thread() is not threading.main_thread():  # only the main thread can swap handlers
        yield
        return
    caught = []
    previous = {}
    try:
        for signum in signums:
            previous[signum] = signal.signal(signum, lambda signum, frame: caught.append(signum))
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, signal.SIG_DFL if handler is None else handler)
        if caught:
            signal.raise_signal(caught[0])
