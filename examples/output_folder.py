"""The output folder of the example analysis: checked before any work, and filled so that an interruption leaves
it holding one run's complete set of results or the earlier run's, never a mix (standard library only)."""
import contextlib
import os
import shutil
import tempfile
from pathlib import Path

import stops
from data import InputError, and_list

# Written in this order; summary.md, which describes the others, comes last.
OUTPUTS = ("markers.tsv", "de.tsv", "cells.tsv", "figure.png", "summary.md")


@contextlib.contextmanager
def prepared(out):
    """Creates the folder and its missing parents if need be, and makes sure the results can be written into it,
    all before any work; the folders it created are removed again unless the run has filled them."""
    out = Path(out)
    created = []
    try:
        with stops.held():  # so that no signal comes between creating a folder and noting it
            _create(out, created)
            _check(out)
        yield
    finally:
        with stops.held():
            for folder in reversed(created):
                try:
                    folder.rmdir()
                except OSError:  # filled: by this run's results, or by someone else meanwhile
                    break


def _create(out, created):
    try:
        missing = []
        for folder in (out, *out.parents):
            try:
                os.lstat(folder)
                break
            except FileNotFoundError:
                missing.append(folder)
        for folder in reversed(missing):
            folder.mkdir()
            created.append(folder)
        out.mkdir(exist_ok=True)  # raises for a file of that name, or a link to nothing
    except OSError as err:
        raise InputError(f"cannot create the output folder {out}: {err.strerror or err}") from None


def _check(out):
    """Writes a file of the longest output name into a staging folder, as the run will: permission bits do not
    stop root, a read-only or pseudo file system does, and so does a path too long for the staging folder's
    files. A folder where one of the results goes would stop the moves part way."""
    try:
        with staged(out) as stage:
            (stage / max(OUTPUTS, key=len)).touch()
    except OSError as err:
        raise InputError(f"cannot write into the output folder {out}: {err.strerror or err}") from None
    taken = [name for name in OUTPUTS if (out / name).is_dir() and not (out / name).is_symlink()]
    if taken:
        which = "folders of those names are" if len(taken) > 1 else "a folder of that name is"
        raise InputError(f"cannot write {and_list(taken)} into the output folder {out}: {which} in the way")


@contextlib.contextmanager
def staged(out):
    """A temporary folder inside `out`, on its file system, so each file moves in by one atomic rename; removed
    whatever happens."""
    stage = None
    try:
        with stops.held():  # so that no signal comes between creating the folder and noting it
            stage = Path(tempfile.mkdtemp(prefix=".writing-", dir=out))
        yield stage
    finally:
        with stops.held():
            if stage is not None:
                shutil.rmtree(stage, ignore_errors=True)


def move_in(stage, out, names=OUTPUTS):
    """Moves the staged files into `out`, summary.md last, first removing an earlier summary.md there, so a
    summary never stands beside files of another run. A signal during the moves takes effect once they are done;
    only a kill that cannot be caught (or a failed move) can leave them half done, and then without a
    summary.md. Other files in `out` are left as they are."""
    out = Path(out)
    with stops.held():
        with contextlib.suppress(FileNotFoundError):
            os.remove(out / "summary.md")
        for name in names:
            os.replace(stage / name, out / name)
