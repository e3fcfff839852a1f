"""Progress display and stage timing for the example analysis (standard library only)."""
import sys
import time


class Progress:
    """One line per finished stage; on a terminal, a bar that follows the chunk passes of the running stage."""

    def __init__(self, n_stages, stream=sys.stderr, quiet=False):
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
