"""The example analysis stopped part way: Ctrl-C or SIGTERM at any stage ends it within seconds, in one line,
leaving no process, temporary folder or partial output behind; an interruption while the results are written
leaves the output folder with one run's complete set of files or the earlier run's; and a folder that cannot be
written is refused before any work."""
import builtins
import io
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import varrow

pytest.importorskip("matplotlib")
EXAMPLES = Path(__file__).resolve().parents[1] / "examples"
sys.path.insert(0, str(EXAMPLES))
import analysis  # noqa: E402
import output_folder  # noqa: E402
import report  # noqa: E402

OURS = output_folder.OUTPUTS
N_STAGES = 11


def example_command(out, *args):
    return [sys.executable, str(EXAMPLES / "analysis.py"), "--cells", "4000", "--genes", "500", "--chunk-size",
            "250", "--jobs", "3", "--umap-epochs", "30", "--out", str(out), *map(str, args)]


def example_env(tmp):
    return dict(os.environ, TMPDIR=str(tmp), PYTHONPATH=os.pathsep.join(
        [str(Path(varrow.__file__).resolve().parent), os.environ.get("PYTHONPATH", "")]))


def earlier_run(out):
    """An earlier run's five files, and a file of the user's beside them."""
    out.mkdir()
    for name in OURS + ("notes.txt",):
        (out / name).write_text(f"earlier {name}\n")


def holds_one_run(out):
    """'earlier' or 'new' when the folder holds exactly that run's five files (and the user's file, untouched),
    with no temporary folder of ours."""
    names = sorted(p.name for p in out.iterdir())
    assert names == sorted(OURS + ("notes.txt",))
    assert (out / "notes.txt").read_text() == "earlier notes.txt\n"
    earlier = {name for name in OURS if (out / name).read_bytes() == f"earlier {name}\n".encode()}
    assert earlier in (set(), set(OURS)), f"a mix of two runs: {sorted(earlier)} from the earlier one"
    return "earlier" if earlier else "new"


# ---- Ctrl-C and SIGTERM, in a child process of its own group ---------------------------------------------

def counter(stage):
    return f"[{stage}/{N_STAGES}]".rjust(7)


def wait_for(done, what):
    deadline = time.monotonic() + 60
    while not done():
        assert time.monotonic() < deadline, f"no {what} within a minute"
        time.sleep(0.005)


# (moment, signal, whether the folder holds an earlier run, the chunk drawn or the stages done when it comes)
MOMENTS = [
    ("drawing, first chunk", signal.SIGINT, False, ("chunk", 0)),
    ("drawing, fifth chunk", signal.SIGINT, True, ("chunk", 4)),
    ("drawing, ninth chunk", signal.SIGINT, True, ("chunk", 8)),
    ("drawing, SIGTERM", signal.SIGTERM, True, ("chunk", 2)),
    ("Leiden sweep", signal.SIGINT, True, ("stages", 5)),
    ("writing the results", signal.SIGINT, True, ("stages", 10)),
]


@pytest.mark.parametrize("moment, signum, earlier, after", MOMENTS, ids=[m[0] for m in MOMENTS])
def test_a_signal_ends_the_run_at_once_and_leaves_nothing(moment, signum, earlier, after, tmp_path):
    """Sent to the whole process group, as a terminal's Ctrl-C is."""
    tmp, out = tmp_path / "tmp", tmp_path / "out"
    tmp.mkdir()
    if earlier:
        earlier_run(out)
    log = tmp_path / "stderr"
    kind, count = after

    def moment_come():
        if kind == "chunk":  # the drawing processes have saved that chunk (of 16)
            return any(tmp.glob(f"varrow-example-*/{count}.indptr.npy"))
        return counter(count) in log.read_text()  # that stage's line is printed: the next is under way

    with open(log, "w") as stderr:
        child = subprocess.Popen(example_command(out), env=example_env(tmp), stdout=subprocess.DEVNULL,
                                 stderr=stderr, start_new_session=True)
    try:
        wait_for(moment_come, moment)
        os.killpg(child.pid, signum)
        sent = time.monotonic()
        child.wait(timeout=30)
        took = time.monotonic() - sent
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    assert child.returncode == 128 + signum and took < 5
    *progress, last = log.read_text().splitlines()
    stages_done = count if kind == "stages" else 0
    assert [line[:7] for line in progress] == [counter(i) for i in range(1, stages_done + 1)]
    assert last == ("analysis.py: interrupted" if signum == signal.SIGINT else "analysis.py: ended by SIGTERM")
    with pytest.raises(ProcessLookupError):  # no drawing process outlives the run
        os.killpg(child.pid, 0)
    assert os.listdir(tmp) == []
    if earlier:
        assert holds_one_run(out) == "earlier" or moment == "writing the results"
    else:
        assert not out.exists()


# ---- an interruption while the results are written --------------------------------------------------------

@pytest.fixture(scope="module")
def finished(tmp_path_factory):
    """A small run's analysis, and the five files it writes into a fresh folder (the figure drawn quickly)."""
    out = tmp_path_factory.mktemp("finished") / "out"
    result, _ = analysis.main(["--cells", "600", "--genes", "300", "--types", "3", "--samples", "4", "--jobs", "1",
                               "--umap-epochs", "10", "--out", str(out), "--quiet"])
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(report, "draw_figure", quick_figure)
        report.write_outputs(result, out, TIMES)
    return result, {name: (out / name).read_bytes() for name in OURS}


TIMES = {"quality control": 1.0}


def quick_figure(analysis, path):
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n new figure")


def interrupt_opening(name):
    """An open() that is interrupted when the file of that name is opened in the staging folder."""
    real_open = io.open

    def opening(file, mode="r", *args, **kwargs):
        path = Path(os.fsdecode(file)) if isinstance(file, (str, bytes, os.PathLike)) else None
        if path is not None and path.name == name and path.parent.name.startswith(".writing-"):
            raise KeyboardInterrupt
        return real_open(file, mode, *args, **kwargs)
    return opening


@pytest.mark.parametrize("name", OURS)
@pytest.mark.parametrize("when", ["written", "moved in, Ctrl-C", "moved in, failed"])
def test_an_interrupted_write_leaves_one_run(when, name, finished, tmp_path, monkeypatch):
    """Interrupted while a file is written into the staging folder, the folder keeps the earlier run; Ctrl-C
    while the files are moved in takes effect once all are; a move that fails (as a kill would stop it) leaves
    no summary.md, so no summary describes files of another run."""
    result, new = finished
    out = tmp_path / "out"
    earlier_run(out)
    monkeypatch.setattr(report, "draw_figure", quick_figure)
    failure = OSError if when == "moved in, failed" else KeyboardInterrupt
    if when == "written":
        monkeypatch.setattr(builtins, "open", interrupt_opening(name))
        monkeypatch.setattr(io, "open", interrupt_opening(name))
    else:
        replace = os.replace

        def moving(source, target):
            if Path(source).name == name:
                if failure is OSError:
                    raise OSError("no room")
                signal.raise_signal(signal.SIGINT)
            replace(source, target)
        monkeypatch.setattr(output_folder.os, "replace", moving)
    with pytest.raises(failure):
        report.write_outputs(result, out, TIMES)
    monkeypatch.undo()
    if when == "moved in, failed":
        moved = OURS[:OURS.index(name)]
        assert not (out / "summary.md").exists()
        assert {n: (out / n).read_bytes() for n in moved} == {n: new[n] for n in moved}
        assert [p.name for p in out.iterdir() if p.name.startswith(".")] == []
        return
    assert holds_one_run(out) == ("earlier" if when == "written" else "new")
    if when != "written":
        assert {n: (out / n).read_bytes() for n in OURS} == new


# ---- a folder that cannot be written -----------------------------------------------------------------------

def read_only_mount(folder):
    """The command prefix that runs a command with `folder` mounted read-only in a mount namespace of its own,
    or None where this cannot be done (not root, no unshare)."""
    script = 'mount --bind "$0" "$0" && mount -o remount,ro,bind "$0" "$0" && exec "$@"'
    prefix = ["unshare", "-m", "sh", "-c", script, str(folder)]
    if shutil.which("unshare") is None:
        return None
    try:
        probe = subprocess.run(prefix + ["sh", "-c", 'touch "$0"/x', str(folder)], capture_output=True, text=True,
                               timeout=30)
    except OSError:
        return None
    if "Read-only file system" not in probe.stderr:
        return None
    return prefix


@pytest.mark.parametrize("where, message", [
    ("read-only file system", "cannot write into the output folder {out}: Read-only file system"),
    ("pseudo file system", "cannot write into the output folder {out}: "),
    ("under a file", "cannot create the output folder {out}: Not a directory"),
])
def test_a_folder_that_cannot_be_written_is_refused_before_any_work(where, message, tmp_path):
    """Refused in one line before the first stage; permission bits alone would not stop root."""
    prefix = []
    if where == "read-only file system":
        out = tmp_path / "mounted"
        out.mkdir()
        prefix = read_only_mount(out)
        if prefix is None:
            pytest.skip("cannot mount a folder read-only here (needs root and unshare)")
    elif where == "pseudo file system":
        out = Path("/sys")
        if not out.is_dir():
            pytest.skip("no /sys here")
    else:
        (tmp_path / "a file").write_text("")
        out = tmp_path / "a file" / "out"
    done = subprocess.run(prefix + example_command(out), env=example_env(tmp_path), capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 2
    assert done.stderr.startswith("analysis.py: " + message.format(out=out)) and done.stderr.count("\n") == 1
