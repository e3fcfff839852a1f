"""A single-cell analysis run through varrow chunk by chunk, from raw counts to clusters, markers and
differential expression between conditions.

    python3 examples/analysis.py                     # synthetic 50,000 cells x 5,000 genes
    python3 examples/analysis.py --large             # ten times as many cells
    python3 examples/analysis.py --input filtered_feature_bc_matrix/
    python3 examples/analysis.py --input filtered_feature_bc_matrix.h5 --resolution 0.5
    python3 examples/analysis.py --input data.h5ad --batch-key batch --sample-key donor --condition-key group

The count matrix is only ever held one chunk of cells at a time (a Matrix Market file and a CSC matrix excepted,
which have to be read whole). Of a Cell Ranger .h5 file the Gene Expression features are analysed; of an .h5ad file,
the first of X, layers['counts'] and raw.X that holds raw counts (non-negative integers). Input that cannot be used,
a damaged file (gene indices beyond the genes, offsets that do not fit the entries, a count beyond float32's range,
5.5 in a Matrix Market file of integers, ...) and option values that mean nothing are refused in one line, with exit
status 2; so are synthetic sizes no machine holds (see --cells). Stages: QC totals -> per-gene statistics and highly
variable genes (LOWESS mean-variance trend) -> Gram matrix, PCA and projection -> Harmony over the batches -> kNN
graph -> UMAP connectivities -> Leiden resolution sweep and clustering (at resolution 1 unless --resolution says
otherwise), UMAP layout -> Wilcoxon and Welch-t marker genes -> pseudobulk sums per (sample, cluster) ->
DESeq2-method likelihood-ratio tests between two condition levels -> a response signature score per cell. Cells
without a batch label are taken as one batch of their own; a batch with fewer than 4 kept cells per Harmony cluster
is left as it is, and --no-batch-correction leaves them all; cells without a sample or condition label, or of a
condition level not compared, are left out of the pseudobulk sums, and a sample's cells of each compared level are
summed apart; the summary counts all of these. Writes summary.md, markers.tsv, de.tsv, cells.tsv (a row per kept
cell) and figure.png into the output folder, which is checked before any work: they are written into a hidden folder
inside it and moved in together, summary.md last, so that an interruption leaves the folder with the earlier run's
files or the new run's complete set. Ctrl-C, SIGTERM or a closed terminal's SIGHUP at any moment ends the run in one
line (exit status 130, 143 or 129), and so does a full disk or memory that runs out (exit status 1; the line names
the stage and what needs less: a smaller --chunk-size, fewer cells, fewer varrow workers by VARROW_NUM_THREADS, or
fewer --jobs), leaving no temporary files and no folder the run created. A closed standard output or error ends
printing quietly: the outputs are still written, and the exit status is then 141, a closed pipe's.
"""
import argparse
import math
import os
import resource
import signal
import sys
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import stops  # noqa: E402
from progress import Progress, guard_standard_streams, reader_gone  # noqa: E402

if __name__ == "__main__":  # from the first moment, while numpy and varrow load too
    guard_standard_streams()  # first, before a file can take the number of a closed one
    stops.end_run_on_signals()

try:
    # NB: under an address-space limit a library may lack the room to load; NumPy's OpenBLAS reserves room for
    # each of its threads as it loads
    with stops.memory_needed("loading NumPy and varrow", "OMP_NUM_THREADS=1 makes NumPy reserve less as it loads"):
        import numpy as np

        from batches import BatchCorrection
        from clusters import DEFAULT_RESOLUTION, TINY_CLUSTER, Clustering
        from conditions import ConditionComparison, check_levels
        from data import InputError, and_list, open_input
        from markers import Markers
        import output_folder
        from pca import PrincipalComponents
        from quality import QualityControl
        from synthetic import Synthetic
except stops.NoMemory as err:
    if __name__ != "__main__":
        raise
    print(f"analysis.py: {err}", file=sys.stderr)
    stops.exit_now(1)

TARGET_SUM = 1e4  # counts per cell after normalisation, before log1p
# What to do when memory runs out: the chunk passes hold a chunk's entries and their per-cell results, the whole-
# data stages memory per cell, and each of the module's workers its own heap and stack.
NEEDS_LESS = "a smaller --chunk-size, fewer cells or fewer varrow workers (VARROW_NUM_THREADS) need less"
READ_WHOLE = ("a Matrix Market file, or an .h5ad's CSC matrix, is held whole; an .h5ad's CSR matrix or a Cell "
              "Ranger .h5 file is read a chunk at a time")


# ---- the analysis -----------------------------------------------------------------------------------------

class Analysis(QualityControl, PrincipalComponents, BatchCorrection, Clustering, Markers, ConditionComparison):
    """One input's analysis. Its stages live each in the module of its concept, and keep what they find on this
    one object, where the later stages and the report read it; run() calls them in order."""

    def __init__(self, source, args, progress):
        self.src, self.args, self.progress = source, args, progress
        self.n_chunks = math.ceil(source.n_cells / source.chunk_size)
        self.rng = np.random.default_rng(args.seed)
        self.workers = varrow_workers()
        self.summary = {"dataset": source.description, "varrow workers": "{} ({})".format(*self.workers),
                        "chunks": f"{self.n_chunks} chunk{'s' * (self.n_chunks != 1)} of up to "
                                  f"{source.chunk_size:,} cells"}
        self.notes = []

    def view(self, chunk, normalise, cell_map=None, gene_map=None):
        """The nine chunk arguments: kept cells and genes, raw counts or log1p of counts per TARGET_SUM."""
        cell_map = self.cell_map if cell_map is None else cell_map
        gene_map = self.gene_map if gene_map is None else gene_map
        return (chunk.genes, chunk.values, cell_map, gene_map, TARGET_SUM if normalise else 0.0, normalise,
                None, chunk.indptr, chunk.first_cell)

    def chunks(self, label):
        return self.progress.chunks(self.src, label, self.n_chunks)

    def obs_of_kept(self, key):
        if key not in self.src.obs:
            return None, None
        codes, names = self.src.obs[key]
        return np.asarray(codes)[self.kept], names


def env_count(value):
    """A count as the module reads one: white space and a '+' may lead, decimal digits must run to the end;
    None when unset, empty, negative or not a number. A count past 64 bits is kept as the too-large count it is."""
    body = (value or "").lstrip(" \t\n\v\f\r")
    digits = body[1:] if body[:1] == "+" else body
    if not (digits.isascii() and digits.isdigit()):
        return None
    return int(digits)


def task_limit():
    """The most threads the system lets this process have, as the module reads it: the kernel's limits on
    threads and process ids, and the user's process limit unless root."""
    limits = []
    for path in ("/proc/sys/kernel/threads-max", "/proc/sys/kernel/pid_max"):
        try:
            limits.append(int(Path(path).read_text().split()[0]) or math.inf)
        except (OSError, ValueError, IndexError):
            pass
    if os.geteuid() != 0:
        soft = resource.getrlimit(resource.RLIMIT_NPROC)[0]
        if soft != resource.RLIM_INFINITY:
            limits.append(soft)
    return min(limits, default=math.inf)


def threads_start(n):
    """Whether n threads can exist at once, with the smallest stacks."""
    before = threading.stack_size(0)  # NB: set back at once; the least Python allows is 32 KiB
    threading.stack_size(32_768)
    go, started = threading.Event(), []
    try:
        for _ in range(n):
            thread = threading.Thread(target=go.wait)
            thread.start()
            started.append(thread)
        return True
    except (RuntimeError, MemoryError):  # "can't start new thread"
        return False
    finally:
        threading.stack_size(before)
        go.set()
        for thread in started:
            thread.join()


def varrow_workers(environ=os.environ):
    """The module's worker count and what set it, by the module's rules: the first of VARROW_NUM_THREADS and
    OMP_NUM_THREADS that holds a count (0 in the first, or neither: one per online processor); a count above
    the online processors stands when the system lets the process start that many threads and as many again
    less one (a layout's), else the module warns and uses one per online processor."""
    online = max(os.sysconf("SC_NPROCESSORS_ONLN"), 1)
    asked = env_count(environ.get("VARROW_NUM_THREADS"))
    name = "VARROW_NUM_THREADS"
    if asked is None:
        asked, name = env_count(environ.get("OMP_NUM_THREADS")), "OMP_NUM_THREADS"
    if not asked:
        return online, "one per processor"
    if asked <= online or (2 * asked - 1 <= task_limit() and threads_start(2 * asked - 1)):
        return asked, f"set by {name}"
    return online, (f"one per processor: {name} asks for {asked:,}, more threads than the system lets this process "
                    "start")


# ---- command line -----------------------------------------------------------------------------------------

MAX_NEIGHBORS = 200  # NB: the field's tools advise 2 to 100; the graph's edges, its time and memory grow with it
MAX_UMAP_EPOCHS = 10_000  # twenty times the module's own choice for small graphs: beyond it a run barely ends
MAX_SEED = 2 ** 64 - 1  # seeds are unsigned 64-bit
# Options that only the synthetic data takes, with their defaults, and those that only an input file takes.
SYNTHETIC = {"cells": 50_000, "genes": 5_000, "types": 8, "samples": 8, "batches": 2, "jobs": 0, "large": False}
INPUT_ONLY = ("genome", "batch_key", "sample_key", "condition_key")


class Parser(argparse.ArgumentParser):
    def error(self, message):
        # NB: a refusal is one line, as every other refusal of the run is; --help gives the usage
        self.exit(2, f"{self.prog}: error: {message}\n")


def whole(least, most=None, why=""):
    """An option's type: a whole number from least (to most); `why` follows the range in a refusal."""
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            value = None
        if value is None or value < least or (most is not None and value > most):
            span = f"from {least:,} to {most:,}" if most is not None else f"of at least {least:,}"
            raise argparse.ArgumentTypeError(f"{text} is not a whole number {span}{why}")
        return value
    return parse


def name_arg(text):
    if not text:
        raise argparse.ArgumentTypeError("an empty name")
    return text


def resolution_arg(text):
    if text == "auto":
        return text
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"{text!r} is neither a number above 0 nor 'auto'")
    return value


def parse_args(argv):
    ap = Parser(prog="analysis.py", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--input", type=name_arg,
                    help="a 10x-style Matrix Market folder, a Cell Ranger .h5 file or an .h5ad file "
                         "(default: synthetic)")
    ap.add_argument("--genome", type=name_arg,
                    help="the genome to analyse of a Cell Ranger .h5 file that holds several")
    ap.add_argument("--batch-key", type=name_arg, help="obs column of the batches (.h5ad)")
    ap.add_argument("--sample-key", type=name_arg, help="obs column of the samples (.h5ad; default: the batches)")
    ap.add_argument("--condition-key", type=name_arg, help="obs column of the conditions to compare (.h5ad)")
    ap.add_argument("--reference", metavar="LEVEL",
                    help="the condition level the other is compared against (default: the first level)")
    ap.add_argument("--compare", metavar="LEVEL",
                    help="the condition level compared against the reference (default: the first other level); "
                         "cells of any further level are left out of the comparison")
    ap.add_argument("--no-batch-correction", action="store_true",
                    help="leave the batches as they are (no Harmony), whatever the input")
    ap.add_argument("--cells", type=int,
                    help="synthetic cells (default 50,000); at most 2^32, as are the genes (the module's ids are "
                         "unsigned 32-bit), and sizes whose labels and planted profiles alone (65 bytes per cell, "
                         "20 per cell type, sample and gene) need more than the machine's memory are refused")
    ap.add_argument("--genes", type=int, help="synthetic genes (default 5,000; see --cells)")
    ap.add_argument("--large", action="store_true", default=None, help="ten times as many synthetic cells")
    ap.add_argument("--types", type=int, help="synthetic cell types (default 8)")
    ap.add_argument("--samples", type=int,
                    help="synthetic samples, half treated, a multiple of twice the batches (default 8)")
    ap.add_argument("--batches", type=int, help="synthetic batches (default 2)")
    ap.add_argument("--jobs", type=whole(0), help="processes drawing synthetic counts (default 0: one per core)")
    ap.add_argument("--chunk-size", type=whole(1), default=5_000, help="cells per chunk (default 5,000)")
    ap.add_argument("--n-hvg", type=whole(1), default=2_000,
                    help="highly variable genes (default 2,000; all candidates when there are fewer)")
    ap.add_argument("--n-pcs", type=whole(1), default=30,
                    help="principal components (default 30; lowered, and said, where the highly variable genes, "
                         "or the kept cells but one, are fewer)")
    ap.add_argument("--neighbors", type=whole(2, MAX_NEIGHBORS, ": a neighbourhood holds the cell and at least one "
                                                                "other, and a larger one blurs the clusters while "
                                                                "the graph grows with it"), default=15,
                    help="size of each cell's neighbourhood in the kNN graph, the cell itself counted as the field "
                         f"counts it (default 15: the cell and its 14 nearest; at most {MAX_NEIGHBORS}; lowered, and "
                         "said, when fewer cells are kept)")
    ap.add_argument("--resolution", type=resolution_arg, default=None,
                    help=f"Leiden resolution: a number, or 'auto' for the sweep's choice "
                         f"(default {DEFAULT_RESOLUTION:g}); one that parts most cells into clusters of fewer than "
                         f"{TINY_CLUSTER} is refused")
    ap.add_argument("--n-markers", type=whole(1), default=5, help="markers listed per cluster (default 5)")
    ap.add_argument("--min-genes", type=whole(0), default=50, help="fewest genes a kept cell expresses (default 50)")
    ap.add_argument("--min-pseudobulk-cells", type=whole(1), default=10,
                    help="fewest cells of a (sample, cluster) (default 10)")
    ap.add_argument("--umap-epochs", type=whole(0, MAX_UMAP_EPOCHS), default=None,
                    help="UMAP optimisation epochs (default: 500 up to 10,000 cells, else 200; 0: the spectral "
                         "layout alone)")
    ap.add_argument("--seed", type=whole(0, MAX_SEED), default=0, help="seed of every random choice (default 0)")
    ap.add_argument("--out", type=name_arg, default="out/example",
                    help="output folder (default out/example); its files other than the five outputs are left alone")
    ap.add_argument("--quiet", action="store_true", help="print nothing; just write the outputs")
    args = ap.parse_args(argv)
    # NB: an option that does not apply is refused rather than ignored, so no one reads a run for another
    if args.input:
        given = [name for name in SYNTHETIC if getattr(args, name) is not None]
        if given:
            ap.error(f"{_options(given)} {'apply' if len(given) > 1 else 'applies'} to the synthetic data, not to "
                     "--input")
    else:
        given = [name for name in INPUT_ONLY if getattr(args, name) is not None]
        if given:
            ap.error(f"{_options(given)} {'apply' if len(given) > 1 else 'applies'} to --input, not to the "
                     "synthetic data")
        for name, default in SYNTHETIC.items():
            if getattr(args, name) is None:
                setattr(args, name, default)
    return args


def _options(names):
    return and_list([f"--{name.replace('_', '-')}" for name in names])


def main(argv=None):
    args = parse_args(argv)
    try:
        return run(args)
    except (InputError, stops.NoRoom, stops.NoMemory, MemoryError) as err:
        # NB: a problem with the user's files or settings, a full disk, or memory run out, is told in one line;
        # anything else is a bug and keeps its traceback
        text = f"out of memory: {NEEDS_LESS}" if isinstance(err, MemoryError) else str(err)
        print(f"analysis.py: {' '.join(text.splitlines())}", file=sys.stderr)
        raise SystemExit(2 if isinstance(err, InputError) else 1) from None


def run(args):
    out = Path(args.out)
    with output_folder.prepared(out):  # before any work, so a folder that cannot be written costs none
        return analyse(args, out)


def analyse(args, out):
    if args.input:
        keys = {"batch": args.batch_key, "sample": args.sample_key, "condition": args.condition_key}
        with stops.memory_needed(f"reading {args.input}", READ_WHOLE):
            source = open_input(args.input, args.chunk_size, keys, args.genome)
    else:
        cells = args.cells * (10 if args.large else 1)
        try:
            with stops.memory_needed("making the synthetic data", "fewer cells or genes need less"):
                source = Synthetic(cells, args.genes, args.types, args.samples, args.batches, args.seed,
                                   args.chunk_size, args.jobs or None)
        except ValueError as err:
            raise InputError(err) from None
    progress = Progress(0, quiet=args.quiet)
    analysis = Analysis(source, args, progress)
    steps = [("quality control", analysis.quality_control),
             ("gene statistics, variable genes", analysis.variable_genes),
             ("PCA (Gram matrix, projection)", analysis.pca),
             ("Harmony", analysis.integrate),
             ("kNN graph, connectivities", analysis.graph),
             ("Leiden sweep and clustering", analysis.cluster),
             ("UMAP layout", analysis.layout),
             ("markers and pseudobulk sums", analysis.markers),
             ("DESeq2-method fits", analysis.differential_expression),
             ("signature score", analysis.signature),
             ("summary and figure", lambda: write_results(analysis, out, progress.times))]
    progress.n_stages = len(steps)
    try:
        check_levels(source, args)
        if args.min_genes > source.n_genes:
            raise InputError(f"--min-genes {args.min_genes:,} is more than the {source.n_genes:,} genes of the data: "
                             "it would remove every cell")
        for i, (name, step) in enumerate(steps, 1):
            with progress.stage(name) as stage, stops.memory_needed(f'in stage {i}/{len(steps)} "{name}"',
                                                                    NEEDS_LESS):
                stage.note = step()
    finally:
        source.close()
    if not args.quiet:
        print(analysis.paths["summary_text"])
    return analysis, analysis.paths


def write_results(analysis, out, times):
    from report import write_outputs  # matplotlib is only needed from here on

    with stops.room_needed(f"the output folder {out}"):
        analysis.paths = write_outputs(analysis, out, times)
    return f"written to {out}/"


if __name__ == "__main__":
    try:
        main()
        sys.stdout.flush()  # NB: a closed pipe shows on the last write, which a pipe's buffer holds until here
        # the outputs are written; a closed pipe gives the status of a tool it ended
        status = 128 + signal.SIGPIPE if reader_gone() else 0
    except SystemExit as stop:
        status = stop.code if isinstance(stop.code, int) else 0 if stop.code is None else 1
    stops.exit_now(status)
