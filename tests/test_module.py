"""The module's surface: registration, argument parsing, conversions and the array rules."""
import gc
import inspect
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import varrow

SIGNATURES = [
    "knn_graph(data, k, exact=None, seed=0)",
    "connectivities(indices, distances, n_neighbors)",
    "leiden(n, rows, cols, weights, resolution=1.0, n_iterations=2, seed=0)",
    "umap(n, rows, cols, weights, n_components=2, min_dist=0.5, spread=1.0, n_epochs=None, spectral_n_iter=100, seed=0)",
    "materialize(genes, values, cell_map, gene_map, target_sum, log1p, cells, indptr, first_cell)",
    "gene_stats(genes, values, cell_map, gene_map, target_sum, log1p, cells, indptr, first_cell, out)",
    "qc(genes, values, cell_map, gene_map, target_sum, log1p, cells, indptr, first_cell, flag, cell_total, cell_ngenes, cell_flag, gene_ncells, gene_total)",
    "collect_gene_block(genes, values, cell_map, gene_map, target_sum, log1p, cells, indptr, first_cell, group_of_row, lo, hi)",
    "gram_accumulate(genes, values, cell_map, gene_map, target_sum, log1p, cells, indptr, first_cell, sub_map, gram, colsum, scale, mean, std, max_value)",
    "pca_from_gram(gram, colsum, n, k)",
    "project(genes, values, cell_map, gene_map, target_sum, log1p, cells, indptr, first_cell, sub_map, loadings, out, scale, mean, std, max_value)",
    "group_gene_sums(genes, values, cell_map, gene_map, target_sum, log1p, cells, indptr, first_cell, group_of_row, sum, sumsq, nnz, clip)",
    "wilcoxon_rank_sums(genes, values, groups, n_genes, group_sizes)",
    "weighted_row_sums(genes, values, cell_map, gene_map, target_sum, log1p, cells, indptr, first_cell, w, out)",
    "t_pvalues(t, df)",
    "normal_pvalues(z)",
    "group_gene_totals(genes, values, cell_map, gene_map, target_sum, log1p, cells, indptr, first_cell, group_of_row, sum)",
    "deseq2_fit(counts, design, size_factors=None, sf_type='ratio', fit_type='parametric', min_replicates_for_replace=7.0, min_mu=0.5, reduced=None)",
    "lowess(x, y, f=Ellipsis, iter=3, delta=None)",
    "harmony(z, batch, levels, n_clusters, theta, lamb=None, sigma=0.1, alpha=0.2, block_size=0.05, max_iter_harmony=10, max_iter_kmeans=20, epsilon_cluster=0.001, epsilon_harmony=0.01, batch_prop_cutoff=1e-05, seed=0)",
    "leiden_sweep(n, rows, cols, weights, resolutions, seeds, n_iterations=2)",
    "knn_query(reference, query, k, exact=None, seed=0)",
]


def test_module_surface():
    names = [s.split("(")[0] for s in SIGNATURES]
    assert varrow.__all__ == names
    assert varrow.__doc__ == ""
    for text in SIGNATURES:
        name = text.split("(")[0]
        fn = getattr(varrow, name)
        assert name + str(inspect.signature(fn)) == text
        assert fn.__module__ == "varrow"
        assert fn.__doc__ and not fn.__doc__.startswith(name + "(")
    public = {n for n in dir(varrow) if not n.startswith("__")}
    assert public == set(names)


def test_reimport_yields_the_same_module():
    first = sys.modules.pop("varrow")
    try:
        import varrow as again

        assert again is first
    finally:
        sys.modules["varrow"] = first


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: varrow.knn_graph(1), "knn_graph() missing 1 required positional argument: 'k'"),
        (lambda: varrow.leiden(1), "leiden() missing 3 required positional arguments: 'rows', 'cols', and 'weights'"),
        (lambda: varrow.pca_from_gram(1, 2), "pca_from_gram() missing 2 required positional arguments: 'n' and 'k'"),
        (lambda: varrow.t_pvalues(1, 2, 3), "t_pvalues() takes 2 positional arguments but 3 were given"),
        (lambda: varrow.normal_pvalues(1, 2), "normal_pvalues() takes 1 positional arguments but 2 were given"),
        (lambda: varrow.leiden(*range(8)), "leiden() takes from 4 to 7 positional arguments but 8 were given"),
        (lambda: varrow.normal_pvalues(z=1, zz=2), "normal_pvalues() got an unexpected keyword argument 'zz'"),
        (lambda: varrow.normal_pvalues(1, z=1), "normal_pvalues() got multiple values for argument 'z'"),
    ],
)
def test_argument_parsing_messages(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_missing_arguments_are_reported_before_conversion():
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'df'"):
        varrow.t_pvalues("not an array")


F64 = np.zeros(4)


@pytest.mark.parametrize(
    "value, kind",
    [
        (np.zeros(4, np.float32), TypeError),  # no silent cast
        (np.zeros(4, np.dtype(">f8")), TypeError),  # byte order differs: not equivalent
        ([0.0, 1.0], TypeError),
        (None, TypeError),
        (np.zeros(4).view(np.matrix), None),  # subclasses are arrays
        (np.zeros((2, 2)), None),
        (np.float64(1.0), TypeError),  # a scalar is not an array
    ],
)
def test_array_conversion(value, kind):
    if kind is None:
        assert varrow.t_pvalues(value, value).shape == (np.asarray(value).size,)
        return
    with pytest.raises(kind) as err:
        varrow.t_pvalues(value, F64)
    assert str(err.value).startswith("argument 't': ")


def test_scalar_conversions():
    """Index, seed and flag conversions on the first functions that take them."""
    data = np.random.default_rng(0).random((6, 3), dtype=np.float32)
    with pytest.raises(OverflowError) as err:
        varrow.knn_graph(data, -1)
    assert not str(err.value).startswith("argument")
    with pytest.raises(TypeError, match=r"^argument 'k': "):
        varrow.knn_graph(data, 5.0)
    with pytest.raises(TypeError, match=r"^argument 'exact': "):
        varrow.knn_graph(data, 2, exact=1)
    with pytest.raises(TypeError, match=r"^argument 'seed': "):
        varrow.knn_graph(data, 2, seed=None)
    with pytest.raises(TypeError, match=r"^argument 'data': "):
        varrow.knn_graph(np.zeros((2, 2, 2), np.float32), 1)
    a = varrow.knn_graph(data, 2, exact=np.True_)
    b = varrow.knn_graph(data, 2, exact=True)
    assert all(np.array_equal(x, y) for x, y in zip(a, b))


def test_sequence_conversions():
    rows = np.array([0, 1, 2], np.uint32)
    cols = np.array([1, 2, 3], np.uint32)
    w = np.ones(3, np.float32)
    with pytest.raises(TypeError, match=r"^argument 'resolutions': "):
        varrow.leiden_sweep(4, rows, cols, w, "1.0", [0])
    with pytest.raises(TypeError, match=r"^argument 'resolutions': "):
        varrow.leiden_sweep(4, rows, cols, w, 1.0, [0])
    a = varrow.leiden_sweep(4, rows, cols, w, (1.0, 0.5), np.array([0, 1]))
    assert a.shape == (2, 4)


@pytest.mark.parametrize(
    "array, ok",
    [
        (np.zeros(8)[::2], False),
        (np.asfortranarray(np.zeros((3, 4))), False),
        (np.zeros((3, 4)), True),
        (np.asfortranarray(np.zeros((1, 5))), True),
        (np.asfortranarray(np.zeros((5, 1))), True),
        (np.zeros(0), True),
        (np.array(1.5), True),
    ],
)
def test_contiguity_rule(array, ok):
    if ok:
        assert varrow.normal_pvalues(array).shape == (array.size,)
    else:
        with pytest.raises(ValueError, match=r"^z must be C-contiguous$"):
            varrow.normal_pvalues(array)


def test_result_buffer_outlives_the_array_through_its_views():
    z = np.linspace(-3, 3, 1000)
    p = varrow.normal_pvalues(z)
    assert p.flags.c_contiguous and p.flags.writeable and p.base is not None
    view = p[::7]
    expected = view.copy()
    del p
    gc.collect()
    np.testing.assert_array_equal(view, expected)


def test_same_array_may_be_read_twice():
    t = np.array([0.0, 1.0, 2.0])
    # t = df = 2: p = 1 - 2/sqrt(6); t = df = 1: the Cauchy tail, p = 1/2.
    np.testing.assert_allclose(varrow.t_pvalues(t, t)[1:], [0.5, 1 - 2 / np.sqrt(6)], rtol=1e-12)


def test_sub_interpreter_import_is_refused():
    # The private module was renamed in 3.13, where run_string returns the failure instead of raising it, and a
    # new interpreter is isolated by default (the interpreter itself would then refuse a single-phase module
    # before ours is asked): a legacy one lets the module's own check answer.
    code = textwrap.dedent(
        """
        try:
            import _interpreters as interpreters
            interp = interpreters.create(interpreters.new_config("legacy"))
        except ImportError:
            import _xxsubinterpreters as interpreters
            interp = interpreters.create()
        import varrow
        try:
            failure = interpreters.run_string(interp, "import varrow")
        except Exception as e:
            failure = e
        print("refused:", failure)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ)
    assert "refused:" in out.stdout and "ImportError" in out.stdout, out.stdout + out.stderr
    assert "varrow does not support sub-interpreters" in out.stdout, out.stdout


def _gene_stats_args(out):
    return (np.zeros(1, np.uint32), np.ones(1, np.float32), np.zeros(1, np.int64), np.arange(3, dtype=np.int32),
            0.0, False, np.zeros(1, np.uint32), None, 0, out)


def _refused_borrow(call):
    """The internal-failure exception a refused borrow raises; it must not be an ordinary Exception."""
    try:
        call()
    except Exception as e:  # noqa: BLE001
        pytest.fail(f"refused borrow surfaced as {type(e).__name__}: {e}")
    except BaseException as e:
        assert type(e).__bases__ == (BaseException,) and type(e).__name__ == "InternalFailure"
        return e
    pytest.fail("the conflicting borrow was accepted")


def test_read_only_output_is_a_refused_borrow(capfd):
    out = np.zeros((3, 5))
    out.flags.writeable = False
    assert "writeable" in str(_refused_borrow(lambda: varrow.gene_stats(*_gene_stats_args(out))))
    # the report names the source file by its place in the repository, not the build machine's path
    report = capfd.readouterr().err
    assert re.search(r"failed at src/py/\w+\.cpp:\d+: array 'out' is not writeable", report), report


def test_output_sharing_memory_with_an_input_is_a_refused_borrow():
    buf = np.zeros(16)
    args = list(_gene_stats_args(buf[:15]))
    varrow.gene_stats(*args)  # disjoint arrays are fine
    # an output overlapping another argument's memory (here a float64 view of the same buffer) is refused
    w = buf[10:13]
    wrs = (np.zeros(1, np.uint32), np.ones(1, np.float32), np.zeros(1, np.int64), np.arange(3, dtype=np.int32),
           0.0, False, np.zeros(1, np.uint32), None, 0, w, buf[12:14])
    assert "borrowed" in str(_refused_borrow(lambda: varrow.weighted_row_sums(*wrs)))
    # after a refusal every borrow is released again: the same arrays work in a proper call
    varrow.weighted_row_sums(*wrs[:9], np.ones(3), buf[12:14])


def test_output_borrowed_by_a_concurrent_call_is_refused():
    """A call that writes an array another thread's call is still writing gets the internal failure, and no
    update is lost: the output ends as the sum of the calls that were let in."""
    import threading

    rng = np.random.default_rng(3)
    n_cells, n_genes, per_cell = 200_000, 50, 40
    genes = rng.integers(0, n_genes, n_cells * per_cell).astype(np.uint32)
    values = rng.random(genes.size, dtype=np.float32)
    indptr = np.arange(0, genes.size + 1, per_cell, dtype=np.int64)
    cell_map, gene_map = np.arange(n_cells, dtype=np.int64), np.arange(n_genes, dtype=np.int32)
    big = (genes, values, cell_map, gene_map, 0.0, False, None, indptr, 0)
    small = (genes[:per_cell], values[:per_cell], cell_map, gene_map, 0.0, False, None, indptr[:2], 0)

    out = np.zeros((n_genes, 5))
    started = threading.Event()

    def long_call():
        started.set()
        varrow.gene_stats(*big, out)

    thread = threading.Thread(target=long_call)
    thread.start()
    started.wait()
    admitted = refused = 0
    while thread.is_alive():
        try:
            varrow.gene_stats(*small, out)
            admitted += 1
        except Exception:
            raise
        except BaseException as e:
            assert type(e).__name__ == "InternalFailure" and "'out' is already borrowed" in str(e)
            refused += 1
    thread.join()
    assert refused > 0

    expected = np.zeros_like(out)
    varrow.gene_stats(*big, expected)
    once = np.zeros_like(out)
    varrow.gene_stats(*small, once)
    np.testing.assert_allclose(out, expected + admitted * once, rtol=1e-12)


# ---- misaligned arrays ---------------------------------------------------------------------------------

U32, I32, I64, F32 = np.uint32, np.int32, np.int64, np.float32


def _chunk(**own):
    """The nine chunk arguments (one entry, n_rows = 1, n_vars = 3) and the function's own."""
    return dict(genes=np.zeros(1, U32), values=np.ones(1, F32), cell_map=np.zeros(1, I64),
                gene_map=np.arange(3, dtype=I32), target_sum=0.0, log1p=False, cells=np.zeros(1, U32), indptr=None,
                first_cell=0, **own)


def _edges(**more):
    return dict(n=3, rows=np.array([0, 1], U32), cols=np.array([1, 2], U32), weights=np.ones(2, F32), **more)


_SCALE = dict(scale=True, mean=np.zeros(2), std=np.ones(2), max_value=0.0)
_Z = np.random.default_rng(0).normal(size=(20, 3)).astype(F32)
_SAMPLES = np.column_stack([np.ones(6), [0, 0, 0, 1, 1, 1]])

# Every function with a valid call, and the array argument to misalign in it.
ALIGNMENT_CASES = [
    ("knn_graph", lambda: dict(data=_Z.copy(), k=2), "data"),
    ("connectivities", lambda: dict(indices=np.array([[1], [0]], U32), distances=np.ones((2, 1), F32),
                                    n_neighbors=2), "distances"),
    ("leiden", lambda: _edges(), "rows"),
    ("umap", lambda: _edges(n_epochs=2), "weights"),
    ("materialize", lambda: _chunk(), "cell_map"),
    ("gene_stats", lambda: _chunk(out=np.zeros((3, 5))), "out"),
    ("qc", lambda: _chunk(flag=np.zeros(3, bool), cell_total=np.zeros(1), cell_ngenes=np.zeros(1, U32),
                          cell_flag=np.zeros(1), gene_ncells=np.zeros(3, U32), gene_total=np.zeros(3)),
     "cell_ngenes"),
    ("collect_gene_block", lambda: _chunk(group_of_row=np.zeros(1, U32), lo=0, hi=3), "group_of_row"),
    ("gram_accumulate", lambda: _chunk(sub_map=np.array([0, 1, -1], I32), gram=np.zeros((2, 2)),
                                       colsum=np.zeros(2), **_SCALE), "sub_map"),
    ("pca_from_gram", lambda: dict(gram=np.eye(2), colsum=np.zeros(2), n=4, k=1), "gram"),
    ("project", lambda: _chunk(sub_map=np.array([0, 1, -1], I32), loadings=np.ones((2, 2)),
                               out=np.zeros((1, 2), F32), **_SCALE), "std"),
    ("group_gene_sums", lambda: _chunk(group_of_row=np.zeros(1, U32), sum=np.zeros((1, 3)), sumsq=np.zeros((1, 3)),
                                       nnz=np.zeros((1, 3)), clip=None), "nnz"),
    ("wilcoxon_rank_sums", lambda: dict(genes=np.zeros(2, U32), values=np.ones(2, F32), groups=np.array([0, 1], U32),
                                        n_genes=1, group_sizes=np.array([1, 1], np.uint64)), "group_sizes"),
    ("weighted_row_sums", lambda: _chunk(w=np.ones(3), out=np.zeros(1)), "w"),
    ("t_pvalues", lambda: dict(t=np.ones(3), df=np.ones(3)), "df"),
    ("normal_pvalues", lambda: dict(z=np.ones(3)), "z"),
    ("group_gene_totals", lambda: _chunk(group_of_row=np.zeros(1, U32), sum=np.zeros((1, 3))), "sum"),
    ("deseq2_fit", lambda: dict(counts=np.arange(1.0, 13.0).reshape(2, 6), design=_SAMPLES.copy()), "counts"),
    ("lowess", lambda: dict(x=np.arange(4.0), y=np.ones(4)), "y"),
    ("harmony", lambda: dict(z=_Z.copy(), batch=np.repeat([[0, 1]], 10, axis=0).reshape(1, 20).astype(U32),
                             levels=[2], n_clusters=2, theta=[1.0, 1.0], max_iter_harmony=1), "batch"),
    ("leiden_sweep", lambda: _edges(resolutions=[1.0], seeds=[0]), "cols"),
    ("knn_query", lambda: dict(reference=_Z.copy(), query=_Z[:4].copy(), k=2), "query"),
]


def misaligned(a):
    """A writeable copy of `a` one byte past an aligned address."""
    buf = bytearray(a.nbytes + a.itemsize)
    m = np.ndarray(a.shape, a.dtype, buffer=buf, offset=1)
    m[...] = a
    assert m.flags.c_contiguous and not m.flags.aligned
    return m


def test_alignment_table_covers_every_function():
    assert sorted(name for name, _, _ in ALIGNMENT_CASES) == sorted(varrow.__all__)


@pytest.mark.parametrize("name, args, param", ALIGNMENT_CASES, ids=[c[0] for c in ALIGNMENT_CASES])
def test_misaligned_array_is_refused(name, args, param):
    fn = getattr(varrow, name)
    fn(**args())  # the call is valid as it stands
    kwargs = args()
    kwargs[param] = misaligned(kwargs[param])
    outputs = {k: v.copy() for k, v in kwargs.items() if isinstance(v, np.ndarray)}
    with pytest.raises(ValueError) as err:
        fn(**kwargs)
    assert str(err.value) == f"{param} must be aligned"
    for k, v in outputs.items():  # refused before any work: nothing written
        np.testing.assert_array_equal(kwargs[k], v)


def test_empty_misaligned_array_holds_nothing_to_misread():
    empty = np.ndarray((0,), np.float64, buffer=bytearray(9), offset=1)
    assert varrow.t_pvalues(empty, empty).shape == (0,)


# ---- impossible sizes ----------------------------------------------------------------------------------

_NO_EDGES = (np.zeros(0, U32), np.zeros(0, U32), np.zeros(0, F32))


@pytest.mark.parametrize("n, n_components", [(2**60, 2), (2**61, 2), (1, 2**64 - 1), (2**40, 2**30)])
def test_impossible_size_is_memory_error(n, n_components):
    # Mended: the containers' length_error came out as the internal failure.
    with pytest.raises(MemoryError, match=r"^memory allocation"):
        varrow.umap(n, *_NO_EDGES, n_components=n_components)


# ---- sequences whose len() lies -------------------------------------------------------------------------

class ClaimsLength:
    """A sequence of `items` whose len() claims `claimed` items."""

    def __init__(self, items, claimed):
        self.items, self.claimed = list(items), claimed

    def __len__(self):
        return self.claimed

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize("claimed", [2**40, 2**62, 2**63, 0])
def test_sequence_length_is_only_a_hint(claimed):
    # Mended: a claim of 2**40 or 2**62 items was reserved up front (MemoryError or internal failure).
    rows, cols, w = np.array([0, 1, 2], U32), np.array([1, 2, 3], U32), np.ones(3, F32)
    labels = varrow.leiden_sweep(4, rows, cols, w, ClaimsLength([1.0, 0.5], claimed), ClaimsLength([0, 1], claimed))
    np.testing.assert_array_equal(labels, varrow.leiden_sweep(4, rows, cols, w, [1.0, 0.5], [0, 1]))
    z = _Z.copy()
    batch = np.zeros((1, 20), U32)
    batch[0, 10:] = 1
    got = varrow.harmony(z, batch, ClaimsLength([2], claimed), 2, ClaimsLength([1.0, 2.0], claimed),
                         lamb=ClaimsLength([1.0, 1.0], claimed), max_iter_harmony=1)
    want = varrow.harmony(z, batch, [2], 2, [1.0, 2.0], lamb=[1.0, 1.0], max_iter_harmony=1)
    # (harmony's parallel sums may differ in the last bits between runs)
    np.testing.assert_allclose(got["Z_corr"], want["Z_corr"], rtol=1e-5, atol=1e-6)
