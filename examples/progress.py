"""Progress display and stage timing for the example analysis, and its standard streams (standard library
only)."""
import errno
import os
import sys
import time


class Progress:
    """One line per finished stage; on a terminal, a bar that follows the chunk passes of the running stage."""

    def __init__(self, n_stages, stream=None, quiet=False):
        stream = sys.stderr if stream is None else stream
        self.n_stages, self.stream, self.quiet = n_stages, stream, quiet
        self.live = not quiet and stream.isatty()
        self.done = 0
        self.times = {}
        self._stage = None

    def stage(self, name):
        return _Stage(self, name)

    def _counter(self, i):
        return f"[{i}/{self.n_stages}]".rjust(2 * len(str(self.n_stages)) + 3)

    def _show(self, text):
        if self.live:
            self.stream.write(f"\r\033[K{self._counter(self.done + 1)} {self._stage}{text}")
            self.stream.flush()

    def bar(self, label, count, total):
        width = 28
        filled = width * count // max(total, 1)
        self._show(f": {label} |{'#' * filled}{'.' * (width - filled)}| {count}/{total}")

    def chunks(self, source, label, n_chunks):
        """Iterate over a source's chunks, moving the bar after each one."""
        self.bar(label, 0, n_chunks)
        for i, chunk in enumerate(source.chunks(), 1):
            yield chunk
            self.bar(label, i, n_chunks)

    def _finish(self, name, seconds, note):
        self.done += 1
        self.times[name] = self.times.get(name, 0.0) + seconds
        if self.quiet:
            return
        prefix = "\r\033[K" if self.live else ""
        text = f"{prefix}{self._counter(self.done)} {name:<34} {seconds:7.1f} s"
        self.stream.write(text + (f"   {note}" if note else "") + "\n")
        self.stream.flush()


class _Stage:
    def __init__(self, progress, name):
        self.progress, self.name, self.note = progress, name, ""

    def __enter__(self):
        self.progress._stage = self.name
        self.progress._show(" ...")
        self.start = time.perf_counter()
        return self

    def __exit__(self, kind, *rest):
        if kind is None:
            self.progress._finish(self.name, time.perf_counter() - self.start, self.note)
        return False


class _ReaderMayGo:
    """A standard stream whose reader's going (a closed pipe, `... | head`; a terminal closed under a run in the
    background, which writes then meet as EIO) no longer stops the run: the first write that meets it points the
    stream at /dev/null, so printing ends quietly and the run goes on."""
    gone = False  # whether the reader of either stream has gone

    def __init__(self, stream):
        self._stream = stream

    def __getattr__(self, name):
        return getattr(self._stream, name)

    def write(self, text):
        try:
            return self._stream.write(text)
        except OSError as err:
            self._drop(err)
            return len(text)

    def flush(self):
        try:
            self._stream.flush()
        except OSError as err:
            self._drop(err)

    def _drop(self, err):
        if err.errno not in (errno.EPIPE, errno.EIO):
            raise err
        _ReaderMayGo.gone = True
        nowhere = os.open(os.devnull, os.O_WRONLY)
        os.dup2(nowhere, self._stream.fileno())
        os.close(nowhere)


def guard_standard_streams():
    """Keeps the standard streams from stopping a run: a descriptor closed from the start (`2>&-`) is given
    /dev/null before a file can take its number, and a pipe whose reader goes ends printing quietly."""
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            os.open(os.devnull, os.O_RDWR)  # NB: takes the lowest free number, this one
    sys.stdout = _ReaderMayGo(sys.stdout or open(1, "w", closefd=False))
    sys.stderr = _ReaderMayGo(sys.stderr or open(2, "w", closefd=False))


def reader_gone():
    """Whether the reader of standard output or error has gone during the run."""
    return _ReaderMayGo.gone
