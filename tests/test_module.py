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
