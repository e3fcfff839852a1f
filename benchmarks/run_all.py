"""Runs every side-by-side benchmark (benchmarks/bench_*.py) and collects their results into one Markdown table
and one plot: our median time against the peer library's, and the quality lines the scripts print.

    pip install ".[bench]"
    python3 benchmarks/run_all.py --workers 4                  # every script, 4 varrow (and peer) threads
    python3 benchmarks/run_all.py --only pca,pvalues --args "pca=--cells 50000"

Each script runs in its own process with VARROW_NUM_THREADS and OMP_NUM_THREADS set to the worker count.
A script whose peer library is missing (or that fails, or overruns --timeout) keeps its row, with the reason in
place of the numbers. Writes benchmarks.md and benchmarks.png into --out (default out/bench).
"""
import argparse
import datetime
import os
import platform
import re
import shlex
import signal
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
# The line that _timing.report prints.
REPORT = re.compile(r"^(?P<name>\S.*?)\s+varrow\s+(?P<ours>[\d.]+) ms\s+(?P<peer>.+?)\s+(?P<theirs>[\d.]+) ms"
                    r"\s+ratio\s+(?P<ratio>[\d.]+|inf|nan)x\s*$")
MISSING = re.compile(r"No module named '([^']+)'")


def run_script(path, workers, extra, timeout):
    """Runs one benchmark script; returns (rows, notes, status)."""
    env = dict(os.environ, VARROW_NUM_THREADS=str(workers), OMP_NUM_THREADS=str(workers))
    start = time.perf_counter()
    # NB: a session of its own, so that a timeout also ends the child processes the script starts
    child = subprocess.Popen([sys.executable, str(path), *extra], cwd=HERE, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        stdout, stderr = child.communicate(timeout=timeout)
        code = child.returncode
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        stdout, stderr = child.communicate()
        code = None
    rows, notes = parse(stdout)
    elapsed = time.perf_counter() - start
    if code is None:
        status = f"stopped after the {timeout:.0f} s time limit"
    elif code != 0:
        missing = MISSING.search(stderr)
        if missing:
            status = f"skipped: {missing.group(1)} is not installed (pip install \".[bench]\")"
        else:
            last = [line for line in stderr.strip().splitlines() if line.strip()]
            status = f"failed (exit {code}): {last[-1].strip() if last else 'no message'}"
    elif rows:
        status = f"ran in {elapsed:.0f} s"
    else:
        status = f"ran in {elapsed:.0f} s; no line in the report format, its own lines are in the notes"
    return rows, notes, status


def parse(stdout):
    """Report lines become rows; an indented line that follows a row is that row's quality note; other lines
    (set-up, sizes, free-standing quality lines) become the script's notes."""
    rows, notes = [], []
    for line in stdout.splitlines():
        if not line.strip():
            continue
        match = REPORT.match(line.rstrip())
        if match:
            row = match.groupdict()
            for key in ("ours", "theirs", "ratio"):
                row[key] = float(row[key])
            row["name"], row["peer"], row["quality"] = row["name"].strip(), row["peer"].strip(), []
            rows.append(row)
        elif line[:1].isspace() and rows:
            rows[-1]["quality"].append(" ".join(line.split()))
        else:
            notes.append(" ".join(line.split()))
    return rows, notes


def markdown(results, workers):
    lines = ["# varrow benchmarks", "",
             f"{datetime.date.today()}, {platform.machine()} with {os.cpu_count()} cores "
             f"(machine), {workers} worker threads for varrow and the peers; Python {platform.python_version()}. "
             "Times are medians; the ratio is peer time / varrow time (above 1: varrow is faster).", "",
             "| script | case | varrow ms | peer | peer ms | peer / varrow | quality |",
             "|---|---|---:|---|---:|---:|---|"]
    for script, (rows, notes, status) in results.items():
        for row in rows:
            lines.append(f"| {script} | {row['name']} | {row['ours']:.2f} | {row['peer']} | {row['theirs']:.2f} | "
                         f"{row['ratio']:.2f}x | {'; '.join(row['quality'])} |")
        if not rows or not status.startswith("ran"):
            lines.append(f"| {script} | {status} | | | | | |")
    lines += ["", "## Notes printed by the scripts", ""]
    for script, (rows, notes, status) in results.items():
        lines.append(f"- **{script}** ({status})" + (": " + " / ".join(notes) if notes else ""))
    return "\n".join(lines) + "\n"


def plot(results, workers, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels, ratios, colours, quality = [], [], [], []
    cmap = plt.get_cmap("tab10")
    for i, (script, (rows, _, _)) in enumerate(results.items()):
        for row in rows:
            labels.append(f"{row['name']}  [{row['peer']}]")
            ratios.append(row["ratio"])
            colours.append(cmap(i % 10))
            quality.append("; ".join(row["quality"]))
    skipped = [f"{s}: {status}" for s, (rows, _, status) in results.items() if not rows]
    height = 1.2 + 0.32 * max(len(labels), 1) + 0.25 * len(skipped)
    fig, ax = plt.subplots(figsize=(12, height))
    if labels:
        y = range(len(labels))[::-1]
        ax.barh(list(y), ratios, color=colours)
        ax.set_xscale("log")
        ax.set_xlim(min(0.5, min(ratios) / 1.5), max(2.0, max(ratios)) * 6)  # room for the bar labels
        ax.axvline(1.0, color="k", lw=0.8)
        ax.set_yticks(list(y))
        ax.set_yticklabels(labels, fontsize=8)
        for yi, r, q in zip(y, ratios, quality):
            ax.text(r, yi, f" {r:.2f}x" + (f"  {q[:70]}" if q else ""), va="center", fontsize=7)
        ax.set_xlabel("peer time / varrow time (log scale; right of the line: varrow is faster)")
    else:
        ax.set_axis_off()
    ax.set_title(f"varrow vs peer libraries, {workers} worker threads, {os.cpu_count()}-core machine")
    if skipped:
        fig.text(0.01, 0.01, "\n".join(skipped), fontsize=7, va="bottom")
    fig.tight_layout(rect=(0, 0.02 + 0.02 * len(skipped), 1, 1))
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--workers", type=int, default=os.cpu_count(), help="threads for varrow and the peers")
    ap.add_argument("--only", default="", help="comma-separated script topics, e.g. pca,umap")
    ap.add_argument("--args", action="append", default=[], metavar="TOPIC=ARGS",
                    help="extra arguments of one script, e.g. \"umap=--cells 20000\" (repeatable)")
    ap.add_argument("--timeout", type=float, default=1800, help="seconds one script may run")
    ap.add_argument("--out", default="out/bench")
    args = ap.parse_args(argv)
    extra = {}
    for item in args.args:
        topic, _, text = item.partition("=")
        extra[topic] = shlex.split(text)
    wanted = {t for t in args.only.split(",") if t}
    scripts = [p for p in sorted(HERE.glob("bench_*.py")) if not wanted or p.stem[len("bench_"):] in wanted]
    results = {}
    for path in scripts:
        topic = path.stem[len("bench_"):]
        print(f"{path.name} ...", end=" ", flush=True)
        results[path.name] = run_script(path, args.workers, extra.get(topic, []), args.timeout)
        print(results[path.name][2])
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    text = markdown(results, args.workers)
    (out / "benchmarks.md").write_text(text)
    try:
        plot(results, args.workers, out / "benchmarks.png")
    except ImportError:
        print("matplotlib is not installed: no plot (pip install matplotlib)")
    print(text)
    print(f"written: {out / 'benchmarks.md'}, {out / 'benchmarks.png'}")


if __name__ == "__main__":
    main()
