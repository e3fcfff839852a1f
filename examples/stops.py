"""How a run of the example analysis stops short: a signal (Ctrl-C, SIGTERM, a closed terminal's SIGHUP), a
full disk or memory that runs out ends it in one line, once the clean-ups on the way out have run (standard
library only, so the handlers can be in place before anything else loads)."""
import contextlib
import errno
import os
import signal
import sys
import traceback

# Ctrl-C; a kill or a job's time limit; a closed terminal or a dropped SSH session.
STOPPING = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# What a write meets on a full disk, a spent quota, or a file past the file system's largest.
FULL = {errno.ENOSPC, errno.EDQUOT, errno.EFBIG}


class NoRoom(Exception):
    """A disk filled during the run: told in one line, with exit status 1."""


@contextlib.contextmanager
def room_needed(where):
    """A full disk met in the block ends the run in one line that names `where` filled."""
    try:
        yield
    except OSError as err:
        if err.errno not in FULL:
            raise
        raise NoRoom(f"no room left in {where}: {err.strerror}") from None


class NoMemory(Exception):
    """Memory ran out during the run (the machine's, or an address-space limit's): told in one line, with exit
    status 1."""


@contextlib.contextmanager
def memory_needed(doing, less):
    """A MemoryError met in the block ends the run in one line: out of memory `doing` (what ran), then `less`
    (what needs less). An inner block's line stands."""
    try:
        yield
    except (MemoryError, ImportError) as err:
        # NB: a library loaded on first use (numpy.random, matplotlib's parts) fails to load as an ImportError where
        # the room to map it is lacking
        if isinstance(err, ImportError) and "failed to map segment" not in str(err):
            raise
        # NB: the failed calls' frames let go of their arrays now, so the clean-ups on the way out have room
        traceback.clear_frames(err.__traceback__)
        raise NoMemory(f"out of memory {doing}: {less}") from None


_arrivals = None  # the read end of the pipe the interpreter writes each caught signal's number to, as it comes
_first = None  # the signal that ends the run, once one has come
_ended = False  # whether it has been acted on
_holding = 0  # how many blocks hold the signals back


def end_run_on_signals():
    """From now on the first signal of STOPPING ends the run: one line at once (or at the end of a block that
    holds signals back), then SystemExit with exit status 128 + the signal's number. Further signals are
    ignored, so that none cuts a clean-up short; so is a signal ignored from the start (SIGHUP under nohup,
    SIGINT in a shell's background job). Main thread only."""
    global _arrivals
    _arrivals, write = os.pipe()
    os.set_blocking(_arrivals, False)
    os.set_blocking(write, False)
    signal.set_wakeup_fd(write, warn_on_full_buffer=False)
    # NB: one handler throughout, never swapped: a signal that comes while handlers are set again is otherwise
    # raised as "OSError: Signal 15 ignored due to race condition"
    for signum in STOPPING:
        if signal.getsignal(signum) != signal.SIG_IGN:
            signal.signal(signum, _caught)


def _caught(signum, frame):
    global _first
    if _first is not None:
        return
    _first = _first_come(signum)
    if not _holding:
        _end()


def _first_come(signum):
    """NB: signals that come during one call into the module are handled after it in the order of their
    numbers, SIGINT before SIGTERM whichever came first; the wakeup pipe holds them in the order they came."""
    with contextlib.suppress(OSError):  # nothing there: the pipe was full, or set up elsewhere
        for number in os.read(_arrivals, 4096):
            if number in STOPPING:
                return signal.Signals(number)
    return signal.Signals(signum)


def _end():
    global _ended
    _ended = True
    erase = "\r\033[K" if os.isatty(2) else ""  # a progress bar on a terminal has no line end
    what = "interrupted" if _first == signal.SIGINT else f"ended by {_first.name}"
    # NB: straight to the file descriptor, as the handler may run in the middle of another write to stderr
    with contextlib.suppress(OSError):  # a closed standard error
        os.write(2, f"{erase}analysis.py: {what}\n".encode())
    raise SystemExit(128 + _first)


def exit_now(status):
    """Ends the process with `status` once the standard streams are flushed.

    NB: the interpreter's shutdown, skipped here, sets the handlers back to the default first: a second signal in
    its tens of milliseconds would kill the process, with another exit status than the line told."""
    for stream in (sys.stdout, sys.stderr):
        with contextlib.suppress(OSError, ValueError, AttributeError):  # closed or missing
            stream.flush()
    os._exit(status)


@contextlib.contextmanager
def held():
    """Holds the signals back for the block (the moves that fill the output folder, a clean-up): the first
    caught meanwhile takes effect once the block, and any it is nested in, has run whole."""
    global _holding
    _holding += 1
    try:
        yield
    finally:
        _holding -= 1
        if not _holding and _first is not None and not _ended:
            _end()
