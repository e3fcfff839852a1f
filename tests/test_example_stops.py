"""The example analysis stopped part way: Ctrl-C, SIGTERM or a closed terminal's SIGHUP at any stage, or in
the clean-up after the results are moved in, ends it within seconds, in one line, leaving no process, temporary
folder or partial output behind; an interruption while the results are written leaves the output folder with one
run's complete set of files or the earlier run's; a full disk ends it in one line, leaving the earlier set; a
closed standard stream stops none of it; and a folder that cannot be written is refused before any work."""
import builtins
import importlib
import io
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import varrow

pytest.importorskip("matplotlib")
EXAMPLES = Path(__file__).resolve().parents[1] / "examples"
sys.path.insert(0, str(EXAMPLES))
import analysis  # noqa: E402
import output_folder  # noqa: E402
import report  # noqa: E402
import stops  # noqa: E402
import synthetic  # noqa: E402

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
    out.mkdir(exist_ok=True)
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


# ---- signals, to a child process of its own group or to it alone ----------------------------------------

def counter(stage):
    return f"[{stage}/{N_STAGES}]".rjust(7)


def wait_for(done, what):
    deadline = time.monotonic() + 60
    while not done():
        assert time.monotonic() < deadline, f"no {what} within a minute"
        time.sleep(0.005)


INT, TERM, HUP = signal.SIGINT, signal.SIGTERM, signal.SIGHUP
ENDED = {INT: "analysis.py: interrupted", TERM: "analysis.py: ended by SIGTERM", HUP: "analysis.py: ended by SIGHUP"}

# (moment, signals 0.2 s apart, sent to the group or the parent alone, whether the folder holds an earlier run
# (else the run creates it and its parent), the chunk drawn or the stages done when the first comes, options)
MOMENTS = [
    ("drawing, first chunk", [INT], "group", False, ("chunk", 0), []),
    ("drawing, fifth chunk", [INT], "group", True, ("chunk", 4), []),
    ("drawing, ninth chunk", [INT], "group", True, ("chunk", 8), []),
    ("drawing, SIGTERM", [TERM], "group", True, ("chunk", 2), []),
    ("drawing, SIGHUP", [HUP], "group", False, ("chunk", 2), []),
    ("drawing, SIGHUP to the parent alone", [HUP], "parent", True, ("chunk", 2), []),
    ("Leiden sweep", [INT], "group", True, ("stages", 5), []),
    ("Leiden sweep, SIGHUP", [HUP], "group", False, ("stages", 5), []),
    # both come during one call into the module, whose signals are then handled in the order of their numbers
    ("UMAP layout, SIGTERM then SIGINT", [TERM, INT], "group", True, ("stages", 6), ["--umap-epochs", 600]),
    ("UMAP layout, SIGHUP then SIGTERM", [HUP, TERM], "parent", False, ("stages", 6), ["--umap-epochs", 600]),
    ("writing the results", [INT], "group", True, ("stages", 10), []),
    ("writing the results, SIGHUP", [HUP], "parent", True, ("stages", 10), []),
]


@pytest.mark.parametrize("moment, signums, to, earlier, after, options", MOMENTS, ids=[m[0] for m in MOMENTS])
def test_a_signal_ends_the_run_at_once_and_leaves_nothing(moment, signums, to, earlier, after, options, tmp_path):
    """Sent to the whole process group, as a terminal's Ctrl-C is, or to the parent alone, as a kill is; the
    first signal decides the line and the exit status."""
    tmp, out = tmp_path / "tmp", (tmp_path / "out" if earlier else tmp_path / "new" / "out")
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
        child = subprocess.Popen(example_command(out, *options), env=example_env(tmp), stdout=subprocess.DEVNULL,
                                 stderr=stderr, start_new_session=True)
    send = os.killpg if to == "group" else os.kill
    try:
        wait_for(moment_come, moment)
        if len(signums) > 1:
            time.sleep(0.1)  # well into the next stage's call
        for signum in signums:
            send(child.pid, signum)
            sent = time.monotonic()
            time.sleep(0.2 * (signum != signums[-1]))
        child.wait(timeout=30)
        took = time.monotonic() - sent
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    *progress, last = log.read_text().splitlines()
    assert child.returncode == 128 + signums[0] and took < 5, log.read_text()
    stages_done = count if kind == "stages" else 0
    assert [line[:7] for line in progress] == [counter(i) for i in range(1, stages_done + 1)]
    assert last == ENDED[signums[0]]
    with pytest.raises(ProcessLookupError):  # no drawing process outlives the run
        os.killpg(child.pid, 0)
    assert os.listdir(tmp) == []
    if earlier:
        assert holds_one_run(out) == "earlier" or moment.startswith("writing the results")
    else:
        assert not out.parent.exists()


def test_a_signal_ignored_from_the_start_stays_ignored(tmp_path):
    """Under nohup a closed terminal's SIGHUP leaves the run to finish."""
    tmp, out = tmp_path / "tmp", tmp_path / "out"
    tmp.mkdir()
    child = subprocess.Popen(["nohup", *example_command(out)], env=example_env(tmp), stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        wait_for(lambda: any(tmp.glob("varrow-example-*/2.indptr.npy")), "drawing")
        os.killpg(child.pid, HUP)
        assert child.wait(timeout=120) == 0
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    assert sorted(p.name for p in out.iterdir()) == sorted(OURS) and os.listdir(tmp) == []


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


@pytest.fixture
def signals_end_the_run():
    """The script's signal handlers, in this process for the test."""
    handlers = {signum: signal.getsignal(signum) for signum in stops.STOPPING}
    stops.end_run_on_signals()
    yield
    os.close(signal.set_wakeup_fd(-1))
    for signum, handler in handlers.items():
        signal.signal(signum, handler)
    importlib.reload(stops)  # no signal caught


@pytest.mark.parametrize("name", OURS)
@pytest.mark.parametrize("when", ["written", "moved in, Ctrl-C", "moved in, failed"])
def test_an_interrupted_write_leaves_one_run(when, name, finished, tmp_path, monkeypatch, signals_end_the_run):
    """Interrupted while a file is written into the staging folder, the folder keeps the earlier run; Ctrl-C
    while the files are moved in takes effect once all are; a move that fails (as a kill would stop it) leaves
    no summary.md, so no summary describes files of another run."""
    result, new = finished
    out = tmp_path / "out"
    earlier_run(out)
    monkeypatch.setattr(report, "draw_figure", quick_figure)
    failure = {"written": KeyboardInterrupt, "moved in, Ctrl-C": SystemExit, "moved in, failed": OSError}[when]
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
    with pytest.raises(failure) as stop:
        report.write_outputs(result, out, TIMES)
    monkeypatch.undo()
    assert failure is not SystemExit or stop.value.code == 128 + signal.SIGINT
    if when == "moved in, failed":
        moved = OURS[:OURS.index(name)]
        assert not (out / "summary.md").exists()
        assert {n: (out / n).read_bytes() for n in moved} == {n: new[n] for n in moved}
        assert [p.name for p in out.iterdir() if p.name.startswith(".")] == []
        return
    assert holds_one_run(out) == ("earlier" if when == "written" else "new")
    if when != "written":
        assert {n: (out / n).read_bytes() for n in OURS} == new


# The script, run with a signal sent to itself as the nth folder of a prefix starts being removed.
SIGNAL_AT_REMOVAL = """
import os, runpy, shutil, sys
prefix, nth, signum, sys.argv[0] = sys.argv.pop(1), int(sys.argv.pop(1)), int(sys.argv.pop(1)), sys.argv.pop(1)
rmtree = shutil.rmtree
def removing(path, *args, **kwargs):
    global nth
    if os.path.basename(path).startswith(prefix):
        nth -= 1
        if nth == 0:
            os.kill(os.getpid(), signum)
    rmtree(path, *args, **kwargs)
shutil.rmtree = removing
runpy.run_path(sys.argv[0], run_name="__main__")
"""


# (the folder, how many of its kind are removed up to the one meant, the signal): the first staging folder is
# the up-front check's
AFTER_THE_MOVES = [(".writing-", 2, TERM), (".writing-", 2, HUP), ("varrow-example-", 1, INT),
                   ("varrow-example-", 1, HUP)]


@pytest.mark.parametrize("prefix, nth, signum", AFTER_THE_MOVES, ids=[f"{p}*, {s.name}" for p, _, s in AFTER_THE_MOVES])
def test_a_signal_after_the_moves_waits_for_the_cleanup(prefix, nth, signum, tmp_path):
    """A signal while the staging folder, then the spill folder, is removed once the new files are in takes
    effect once they are gone."""
    tmp, out = tmp_path / "tmp", tmp_path / "out"
    tmp.mkdir()
    earlier_run(out)
    _, script, *args = example_command(out)
    command = [sys.executable, "-c", SIGNAL_AT_REMOVAL, prefix, str(nth), str(int(signum)), script, *args]
    done = subprocess.run(command, env=example_env(tmp), capture_output=True, text=True, timeout=120)
    assert done.returncode == 128 + signum and done.stderr.splitlines()[-1] == ENDED[signum], done.stderr
    assert "Traceback" not in done.stderr
    assert holds_one_run(out) == "new" and os.listdir(tmp) == []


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


def long_path(root, length):
    """A path of `length` characters below `root`, in names of up to 250 bytes."""
    path = str(root)
    while len(path) + 251 < length:
        path += "/" + "x" * 250
    path += "/" + "y" * (length - len(path) - 1)
    return Path(path)


# (where, options, the refusal): each before any work, the whole run created removed
FOLDER_FAULTS = [
    ("read-only file system", [], "cannot write into the output folder {out}: Read-only file system"),
    ("pseudo file system", [], "cannot write into the output folder {out}: "),
    ("under a file", [], "cannot create the output folder {out}: Not a directory"),
    ("a name over 255 bytes", [], "cannot create the output folder {out}: File name too long"),
    ("a path too long for the results", [], "cannot write into the output folder {out}: File name too long"),
    ("an empty name", [], "error: argument --out: an empty name"),
    ("a folder named summary.md", [],
     "cannot write summary.md into the output folder {out}: a folder of that name is in the way"),
    ("folders named figure.png and cells.tsv", [],
     "cannot write cells.tsv and figure.png into the output folder {out}: folders of those names are in the way"),
    ("new folders, a later refusal", ["--min-genes", 1_000_000],
     "--min-genes 1,000,000 is more than the 500 genes of the data: it would remove every cell"),
]


@pytest.mark.parametrize("where, options, message", FOLDER_FAULTS, ids=[f[0] for f in FOLDER_FAULTS])
def test_a_folder_that_cannot_be_written_is_refused_before_any_work(where, options, message, tmp_path):
    """Refused in one line before the first stage, leaving none of the folders the run created; permission bits
    alone would not stop root."""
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
    elif where == "under a file":
        (tmp_path / "a file").write_text("")
        out = tmp_path / "a file" / "out"
    elif where == "a name over 255 bytes":
        out = tmp_path / "new" / ("x" * 256) / "out"
    elif where == "a path too long for the results":
        out = long_path(tmp_path / "new", 4085)  # NB: the longest path the system takes is 4,095 bytes
    elif where == "an empty name":
        out = ""
    elif where.startswith("new folders"):
        out = tmp_path / "new" / "nested"
    else:
        out = tmp_path / "out"
        earlier_run(out)
        for name in OURS:
            if name in where:
                (out / name).unlink()
                (out / name).mkdir()
    before = sorted(tmp_path.rglob("*"))
    done = subprocess.run(prefix + example_command(out, *options), env=example_env(tmp_path), capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 2
    assert done.stderr.startswith("analysis.py: " + message.format(out=out)) and done.stderr.count("\n") == 1
    assert sorted(tmp_path.rglob("*")) == before


# ---- a full disk -----------------------------------------------------------------------------------------------

@pytest.fixture
def small_disk(tmp_path):
    """A folder of that name on a file system of that size (a tmpfs, mounted as root), unmounted after."""
    mounted = []

    def mount(name, size):
        folder = tmp_path / name
        folder.mkdir()
        if os.geteuid() != 0 or shutil.which("mount") is None:
            pytest.skip("cannot mount a small file system here (needs root)")
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(folder)],
                              capture_output=True, text=True)
        if done.returncode != 0:
            pytest.skip(f"cannot mount a small file system here: {done.stderr.strip()}")
        mounted.append(folder)
        return folder
    yield mount
    for folder in mounted:
        subprocess.run(["umount", "-l", str(folder)], check=True)


# (what fills, the processes drawing the counts): the outputs take 700 KB, the spilled counts 9 MB
@pytest.mark.parametrize("full, jobs", [("output folder", 3), ("temporary folder", 1), ("temporary folder", 2)])
def test_a_full_disk_ends_the_run_in_one_line_leaving_nothing(full, jobs, small_disk, tmp_path):
    if full == "output folder":
        tmp, out = tmp_path / "tmp", small_disk("out", "256k")
        tmp.mkdir()
        earlier_run(out)
        where = f"the output folder {out}"
    else:
        tmp, out = small_disk("tmp", "2m"), tmp_path / "new" / "out"
        where = f"the temporary folder {tmp} for the synthetic counts (TMPDIR names another)"
    done = subprocess.run(example_command(out, "--jobs", jobs), env=example_env(tmp), capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == f"analysis.py: no room left in {where}: No space left on device"
    assert "Traceback" not in done.stderr
    assert os.listdir(tmp) == []
    if full == "output folder":
        assert holds_one_run(out) == "earlier"
    else:
        assert not out.parent.exists()


# ---- memory run out ----------------------------------------------------------------------------------------

# Runs the example with an address-space limit set as the named function is called: so many MiB beyond what the
# process has mapped by then, its libraries loaded first (as a run under `ulimit -v` loads them before it fails);
# "killed": the process is killed there instead, as the system's out-of-memory killer does.
LIMITED = """
import importlib, os, resource, runpy, signal, sys
sys.path.insert(0, sys.argv[1])
import numpy.random
try:
    import scipy.io._fast_matrix_market._fmm_core
except ImportError:
    pass
module, *path = sys.argv[3].split(".")
owner = importlib.import_module(module)
for name in path[:-1]:
    owner = getattr(owner, name)
unlimited, room = getattr(owner, path[-1]), sys.argv[4]

def limited(*args, **kwargs):
    if room == "killed":
        os.kill(os.getpid(), signal.SIGKILL)
    with open("/proc/self/status") as status:
        mapped = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) << 10
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (int(room) << 20), resource.RLIM_INFINITY))
    return unlimited(*args, **kwargs)

setattr(owner, path[-1], limited)
sys.argv = [sys.argv[2], *sys.argv[5:]]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def counts_file(folder, kind):
    """Synthetic counts of 4,000 cells x 2,000 genes (2.6 M entries) in `folder`, as an .h5ad file's CSR X or a
    Matrix Market folder; the path to give as --input."""
    source = synthetic.Synthetic(4000, 2000, chunk_size=4000, jobs=1)
    chunk = next(source.chunks())
    source.close()
    cells = [f"cell{i}-1" for i in range(4000)]
    if kind == "mm":
        scipy_io = pytest.importorskip("scipy.io")
        scipy_sparse = pytest.importorskip("scipy.sparse")
        x = scipy_sparse.csr_matrix((chunk.values.astype(np.int64), chunk.genes, chunk.indptr), shape=(4000, 2000))
        (folder / "mm").mkdir()
        scipy_io.mmwrite(folder / "mm" / "matrix.mtx", x.T.tocoo())
        (folder / "mm" / "features.tsv").write_text("".join(f"G{i}\t{g}\n" for i, g in enumerate(source.gene_names)))
        (folder / "mm" / "barcodes.tsv").write_text("\n".join(cells) + "\n")
        return folder / "mm"
    h5py = pytest.importorskip("h5py")
    with h5py.File(folder / "a.h5ad", "w") as file:
        x = file.create_group("X")
        x.attrs.update({"encoding-type": "csr_matrix", "encoding-version": "0.1.0", "shape": (4000, 2000)})
        x["data"], x["indices"], x["indptr"] = chunk.values, chunk.genes, chunk.indptr
        for frame, names in (("obs", cells), ("var", source.gene_names)):
            file.create_group(frame).attrs["_index"] = "_index"
            file[frame]["_index"] = np.array(names, dtype=h5py.string_dtype())
    return folder / "a.h5ad"


LESS = "a smaller --chunk-size, fewer cells or fewer varrow workers (VARROW_NUM_THREADS) need less"
# (what runs out, the function at whose call the limit is set, MiB of room left then or "killed", VARROW_NUM_THREADS,
# options, whether an earlier run's files are in the folder, the line)
OUT_OF_MEMORY = [
    ("loading varrow", "runpy.run_path", 16, 1, [], False,
     "loading NumPy and varrow: OMP_NUM_THREADS=1 makes NumPy reserve less as it loads"),
    ("the module's pool", "quality.QualityControl.quality_control", 100, 8, ["--jobs", 3], False,
     f'in stage 1/11 "quality control": {LESS}'),
    ("a drawing process", "synthetic._draw_share", 8, 1, ["--jobs", 3], True,
     "drawing the synthetic counts: a smaller --chunk-size or fewer processes (--jobs) need less"),
    ("a drawing process, killed", "synthetic._draw_share", "killed", 1, ["--jobs", 3], False,
     "drawing the synthetic counts (a drawing process was killed, as the system kills one when memory runs out): "
     "a smaller --chunk-size or fewer processes (--jobs) need less"),
    ("NumPy, drawing in the run's process", "quality.QualityControl.quality_control", 8, 1, ["--jobs", 1], False,
     "drawing the synthetic counts: a smaller --chunk-size needs less"),
    ("the eigendecomposition", "pca.PrincipalComponents.pca", 64, 1, [], True,
     f'in stage 3/11 "PCA (Gram matrix, projection)": {LESS}'),
    ("the figure's libraries", "report.write_outputs", 16, 1, [], True, f'in stage 11/11 "summary and figure": {LESS}'),
    ("h5py, reading a chunk", "data.CsrOnDisk.chunk", 1, 1, ["--input", "h5ad"], False,
     f'in stage 1/11 "quality control": {LESS}'),
    ("SciPy, reading a Matrix Market file", "data.open_matrix_market", 48, 1, ["--input", "mm"], False,
     "reading {input}: " + analysis.READ_WHOLE),
]


@pytest.mark.needs_memory_error
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", "") or "ASAN_OPTIONS" in os.environ,
                    reason="AddressSanitizer reserves its shadow memory, far above any such limit")
@pytest.mark.parametrize("what, where, room, workers, options, earlier, line", OUT_OF_MEMORY,
                         ids=[case[0] for case in OUT_OF_MEMORY])
def test_memory_run_out_ends_the_run_in_one_line_leaving_nothing(what, where, room, workers, options, earlier, line,
                                                                 tmp_path):
    """An address-space limit (`ulimit -v`) met anywhere, in the module, NumPy, h5py, a library loaded on first use
    or a process drawing the counts, which the system may kill instead: one line naming what ran out and what
    needs less, exit status 1."""
    tmp, out = tmp_path / "tmp", (tmp_path / "out" if earlier else tmp_path / "new" / "out")
    tmp.mkdir()
    if earlier:
        earlier_run(out)
    given = None
    if options[:1] == ["--input"]:
        given = counts_file(tmp_path, options[1])
        args = ["--input", given, "--chunk-size", 4000, "--umap-epochs", 30, "--out", out]
    else:
        args = example_command(out, "--genes", 2000, *options)[2:]
    command = [sys.executable, "-c", LIMITED, EXAMPLES, EXAMPLES / "analysis.py", where, room, *args]
    done = subprocess.run(list(map(str, command)), env=dict(example_env(tmp), VARROW_NUM_THREADS=str(workers)),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 1, done.stderr
    assert done.stderr.splitlines()[-1] == f"analysis.py: out of memory {line}".format(input=given)
    assert "Traceback" not in done.stderr
    assert os.listdir(tmp) == []
    if earlier:
        assert holds_one_run(out) == "earlier"
    else:
        assert not out.parent.exists()


# ---- the terminal's streams ----------------------------------------------------------------------------------

@pytest.mark.parametrize("closed, status", [("standard output", 128 + signal.SIGPIPE),
                                            ("standard error", 128 + signal.SIGPIPE),
                                            ("standard error, from the start", 0),
                                            ("a terminal, as the counts are drawn", 128 + signal.SIGPIPE)])
def test_a_closed_stream_stops_neither_the_run_nor_its_outputs(closed, status, tmp_path):
    """A reader that goes (`| true`, `| head -1`, a terminal closed under a run in the background) ends printing
    quietly, and the run goes on to write its outputs; the exit status is then a closed pipe's, as for a tool the
    pipe ended. A descriptor closed from the start (`2>&-`) is as /dev/null."""
    tmp, out, log = tmp_path / "tmp", tmp_path / "out", tmp_path / "log"
    tmp.mkdir()
    command = example_command(out)
    if closed.endswith("from the start"):
        command = ["sh", "-c", 'exec "$@" 2>&-', "sh", *command]
    terminal = None
    if closed.startswith("a terminal"):
        terminal, streams = os.openpty()
        child = subprocess.Popen(command, env=example_env(tmp), stdout=streams, stderr=streams,
                                 start_new_session=True)
        os.close(streams)
    else:
        with open(log, "w") as kept:
            child = subprocess.Popen(command, env=example_env(tmp), text=True,
                                     stdout=subprocess.PIPE if closed == "standard output" else kept,
                                     stderr=subprocess.PIPE if closed == "standard error" else kept)
    try:
        for pipe in (child.stdout, child.stderr):
            if pipe is not None:
                pipe.close()  # the reader goes before the first line
        if terminal is not None:
            wait_for(lambda: any(tmp.glob("varrow-example-*/3.indptr.npy")), "drawing")
            os.close(terminal)  # no signal: the terminal does not control the run
        assert child.wait(timeout=120) == status
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert sorted(p.name for p in out.iterdir()) == sorted(OURS) and os.listdir(tmp) == []
    if terminal is None:
        assert "Traceback" not in log.read_text() and "Error" not in log.read_text()
    if closed.startswith("standard error"):
        assert log.read_text() == (out / "summary.md").read_text() + "\n"  # the summary, whole
