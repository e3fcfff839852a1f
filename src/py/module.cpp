// The importable module: its function table, the call path every call takes, and PyInit_varrow.
#include <cxxabi.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/blas.hpp"
#include "platform/failure.hpp"
#include "platform/fp_mode.hpp"
#include "py/entries.hpp"

namespace varrow::py {

namespace {

struct Entry {
    const char* text_signature;
    const char* description;
    Ref (*routine)(Call&);
};

// Registration order is part of the module's surface (it is the order of __all__).
const Entry entries[] = {
    {"knn_graph(data, k, exact=None, seed=0)",
     "k nearest neighbours of each row of a float32 (n, d) array, self excluded.\n"
     "Returns (indices uint32 (n, k), distances float32 (n, k)).\n"
     "k >= n gives n - 1 columns and k = 0 gives 1 (no columns for n < 2).",
     knn_graph},
    {"connectivities(indices, distances, n_neighbors)",
     "UMAP fuzzy simplicial set (connectivities) of a kNN graph whose rows\n"
     "hold `n_neighbors - 1` neighbours. Returns undirected edges (rows < cols, weights).",
     connectivities},
    {"leiden(n, rows, cols, weights, resolution=1.0, n_iterations=2, seed=0)",
     "Leiden community detection (modularity, RB configuration) on an undirected weighted graph.", leiden},
    {"umap(n, rows, cols, weights, n_components=2, min_dist=0.5, spread=1.0, n_epochs=None, "
     "spectral_n_iter=100, seed=0)",
     "UMAP layout of an undirected weighted graph, with the semantics of the reference UMAP implementation "
     "and parallel SGD.",
     umap},
    {"materialize(genes, values, cell_map, gene_map, target_sum, log1p, cells, indptr, first_cell)",
     "Materialise the filtered/transformed chunk as (row, var index, value).", materialize},
    {"gene_stats(genes, values, cell_map, gene_map, target_sum, log1p, cells, indptr, first_cell, out)",
     "Accumulate per-gene [\xce\xa3x, \xce\xa3x\xc2\xb2, \xce\xa3" "expm1 x, \xce\xa3" "expm1(x)\xc2\xb2, nnz] into out (n_vars, 5).",
     gene_stats},
    {"qc(genes, values, cell_map, gene_map, target_sum, log1p, cells, indptr, first_cell, flag, cell_total, "
     "cell_ngenes, cell_flag, gene_ncells, gene_total)",
     "QC accumulation on raw counts (pass target_sum=0, log1p=False).", qc},
    {"collect_gene_block(genes, values, cell_map, gene_map, target_sum, log1p, cells, indptr, first_cell, "
     "group_of_row, lo, hi)",
     "Non-zero entries of vars in [lo, hi) as (var - lo, value, group) for cells with a group.",
     collect_gene_block},
    {"gram_accumulate(genes, values, cell_map, gene_map, target_sum, log1p, cells, indptr, first_cell, "
     "sub_map, gram, colsum, scale, mean, std, max_value)",
     "Accumulate the Gram matrix (upper triangle) and column sums of the (optionally scaled) submatrix.",
     gram_accumulate},
    {"pca_from_gram(gram, colsum, n, k)",
     "Top-k eigenpairs of the covariance implied by (gram, colsum, n).\n"
     "Returns (variance (k,), loadings (d, k), total_variance).",
     pca_from_gram},
    {"project(genes, values, cell_map, gene_map, target_sum, log1p, cells, indptr, first_cell, sub_map, "
     "loadings, out, scale, mean, std, max_value)",
     "out[row] += (scaled) row \xc2\xb7 loadings for one chunk (out: (n_rows, k) float32).", project},
    {"group_gene_sums(genes, values, cell_map, gene_map, target_sum, log1p, cells, indptr, first_cell, "
     "group_of_row, sum, sumsq, nnz, clip)",
     "Accumulate per (group, var) sums, sums of squares and nnz (each (n_groups, n_vars)).", group_gene_sums},
    {"wilcoxon_rank_sums(genes, values, groups, n_genes, group_sizes)",
     "Wilcoxon rank sums per (group, gene) and tie terms per gene (see kernels::wilcoxon_rank_sums).",
     wilcoxon_rank_sums},
    {"weighted_row_sums(genes, values, cell_map, gene_map, target_sum, log1p, cells, indptr, first_cell, w, "
     "out)",
     "out[row] += \xce\xa3_var w[var] * value.", weighted_row_sums},
    {"t_pvalues(t, df)",
     "Two-sided Student t p-values, 2 * t.sf(|t|, df) with df degrees of freedom; NaN for a NaN or invalid df, "
     "and for an infinite t (where SciPy gives 0).",
     t_pvalues},
    {"normal_pvalues(z)", "Two-sided normal p-values, 2 * norm.sf(|z|); NaN for an infinite z (where SciPy gives 0).",
     normal_pvalues},
    {"group_gene_totals(genes, values, cell_map, gene_map, target_sum, log1p, cells, indptr, first_cell, "
     "group_of_row, sum)",
     "Accumulate per (group, var) sums only, (n_groups, n_vars) \xe2\x80\x94 pseudobulk aggregation.",
     group_gene_totals},
    {"deseq2_fit(counts, design, size_factors=None, sf_type=\"ratio\", fit_type=\"parametric\", "
     "min_replicates_for_replace=7.0, min_mu=0.5, reduced=None)",
     "DESeq2 method on a (genes, samples) integer count matrix with a (samples, coefs) model matrix;\n"
     "returns a dict of NumPy arrays (see the toolkit's differential-expression function for the keys).",
     deseq2_fit},
    {"lowess(x, y, f=..., iter=3, delta=None)",
     "Classic LOWESS smoother (x, y, f, iter, delta); `x` must be sorted ascending.", lowess},
    {"harmony(z, batch, levels, n_clusters, theta, lamb=None, sigma=0.1, alpha=0.2, block_size=0.05, "
     "max_iter_harmony=10, max_iter_kmeans=20, epsilon_cluster=1e-3, epsilon_harmony=1e-2, "
     "batch_prop_cutoff=1e-5, seed=0)",
     "Harmony batch integration of an (N, d) float32 embedding. `batch` is (n_cov, N)\n"
     "uint32 global level ids; `levels` the number of levels per covariate.",
     harmony},
    {"leiden_sweep(n, rows, cols, weights, resolutions, seeds, n_iterations=2)",
     "Leiden for many (resolution, seed) pairs on one graph, the runs in parallel.\n"
     "Returns an (n_runs, n) uint32 array of labels.",
     leiden_sweep},
    {"knn_query(reference, query, k, exact=None, seed=0)",
     "k nearest rows of `reference` for each row of `query` (float32, same width).\n"
     "Returns (indices uint32 (n_query, k), distances float32 (n_query, k)).\n"
     "They have min(k, n_reference) columns, none when k = 0 or there are no queries.",
     knn_query},
};
constexpr std::size_t n_entries = sizeof(entries) / sizeof(entries[0]);
static_assert(n_entries == 22);

const Signature& signature_of(std::size_t i) {
    static const auto* sigs = [] {
        auto* s = new Signature[n_entries];
        for (std::size_t k = 0; k < n_entries; ++k) s[k] = Signature::parse(entries[k].text_signature);
        return s;
    }();
    return sigs[i];
}

constexpr const char* internal_failure_doc =
    "Raised when varrow's native code fails an internal check. Like SystemExit, it derives from\n"
    "BaseException, so that it propagates to the top instead of being caught as an ordinary Exception.";

PyObject* internal_failure_type() {
    static PyObject* type = nullptr;  // kept for the life of the process
    if (type == nullptr)
        type = PyErr_NewExceptionWithDoc("varrow.InternalFailure", internal_failure_doc, PyExc_BaseException,
                                         nullptr);
    return type;
}

void raise_internal_failure(const std::string& text) {
    PyObject* type = internal_failure_type();
    if (type == nullptr) return;  // the class could not be made: that error stays set
    PyErr_SetString(type, text.c_str());
}

constexpr const char* beyond_address_space = "memory allocation failed: the size exceeds the address space";
constexpr const char* no_message = "varrow: internal failure without a message";

// NB: once a block it had mapped is freed, glibc's malloc serves blocks up to that size (32 MiB at most) from its
// heap and keeps up to twice that free at the heap's top. Under an address-space limit that is room the next
// call cannot map its own blocks in (a leiden that ran short left 4 MiB there, enough to fail a small
// knn_graph that had just succeeded), so what a call that ran short has freed is given back.
void give_back_freed_memory() { malloc_trim(0); }

// NB: no_sanitize("null"): the unwinder binds a handler of the forced unwind (below) to no object, which UBSan
// reports as a null reference; the handler only rethrows.
[[gnu::no_sanitize("null")]] PyObject* dispatch(std::size_t i, PyObject* args, PyObject* kwargs) {
    // NB: made before anything can throw, so that a call that runs out of memory later still raises
    // MemoryError on this thread; a thread that cannot have them is told so without an exception.
    if (!platform::make_exception_records()) return PyErr_NoMemory();
    // NB: the whole call, checks included, computes in the default mode whatever the host's threads use.
    const platform::DefaultFpMode default_mode;
    try {
        Call call(signature_of(i), args, kwargs);
        return entries[i].routine(call).release();
    } catch (abi::__forced_unwind&) {
        // The interpreter's finalisation ends this thread (see without_gil): the unwind must go on.
        throw;
    } catch (Raised&) {
    } catch (InternalFailure& e) {
        raise_internal_failure(e.text);
    } catch (AllocationFailure& e) {
        give_back_freed_memory();
        if (e.bytes == static_cast<std::size_t>(-1)) PyErr_SetString(PyExc_MemoryError, beyond_address_space);
        else PyErr_Format(PyExc_MemoryError, "memory allocation of %zu bytes failed", e.bytes);
    } catch (std::bad_alloc&) {
        give_back_freed_memory();
        PyErr_SetString(PyExc_MemoryError, "memory allocation failed");
    } catch (std::length_error&) {
        // NB: what the standard containers throw for a size beyond max_size(), before allocating anything.
        PyErr_SetString(PyExc_MemoryError, beyond_address_space);
    } catch (std::exception& e) {
        platform::report_failure(e.what());
        raise_internal_failure(e.what());
    } catch (...) {
        platform::report_failure(no_message);
        raise_internal_failure(no_message);
    }
    if (PyErr_Occurred() == nullptr)
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    return nullptr;
}

template <std::size_t I>
PyObject* trampoline(PyObject*, PyObject* args, PyObject* kwargs) {
    return dispatch(I, args, kwargs);
}

template <std::size_t... I>
PyMethodDef* make_methods(std::index_sequence<I...>) {
    static std::string docs[n_entries];
    static PyMethodDef defs[n_entries + 1];
    ((docs[I] = std::string(entries[I].text_signature) + "\n--\n\n" + entries[I].description), ...);
    ((defs[I] = PyMethodDef{signature_of(I).function.c_str(),
                            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&trampoline<I>)),
                            METH_VARARGS | METH_KEYWORDS, docs[I].c_str()}),
     ...);
    defs[n_entries] = PyMethodDef{nullptr, nullptr, 0, nullptr};
    return defs;
}

PyMethodDef* methods() {
    static PyMethodDef* defs = make_methods(std::make_index_sequence<n_entries>{});
    return defs;
}

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "varrow", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

std::atomic<std::int64_t> first_interpreter{-1};
PyObject* the_module = nullptr;

// Creates the module and registers the functions in table order; nullptr with an error set on failure.
PyObject* create_module() {
    Ref module(PyModule_Create2(&module_def, PYTHON_ABI_VERSION));
    if (!module) return nullptr;
    Ref module_name(PyUnicode_FromString("varrow"));
    if (!module_name) return nullptr;
    for (PyMethodDef* def = methods(); def->ml_name != nullptr; ++def) {
        Ref fn(PyCFunction_NewEx(def, module.get(), module_name.get()));
        if (!fn) return nullptr;
        Ref name(PyObject_GetAttrString(fn.get(), "__name__"));
        if (!name) return nullptr;
        Ref all(PyObject_GetAttrString(module.get(), "__all__"));
        if (!all) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
            PyErr_Clear();
            all = Ref(PyList_New(0));
            if (!all || PyObject_SetAttrString(module.get(), "__all__", all.get()) != 0) return nullptr;
        } else if (!PyList_Check(all.get())) {
            PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
            return nullptr;
        }
        if (PyList_Append(all.get(), name.get()) != 0) return nullptr;
        if (PyObject_SetAttr(module.get(), name.get(), fn.get()) != 0) return nullptr;
    }
    return module.release();
}

}  // namespace

}  // namespace varrow::py

extern "C" PyMODINIT_FUNC PyInit_varrow() {
    using namespace varrow::py;
    PyInterpreterState* interp = PyInterpreterState_Get();
    std::int64_t id = interp != nullptr ? PyInterpreterState_GetID(interp) : -1;
    if (id < 0) {
        if (PyErr_Occurred() == nullptr)
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        return nullptr;
    }
    std::int64_t expected = -1;
    if (!first_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "varrow does not support sub-interpreters: it can only be imported in the interpreter "
                        "that imported it first");
        return nullptr;
    }
    if (the_module != nullptr) {
        Py_INCREF(the_module);
        return the_module;
    }
    if (const char* why = varrow::platform::kernel_refusal()) {
        PyErr_SetString(PyExc_ImportError, why);
        return nullptr;
    }
    try {
        PyObject* module = create_module();
        if (module == nullptr) return nullptr;
        the_module = module;
        Py_INCREF(the_module);
        return the_module;
    } catch (abi::__forced_unwind&) {
        throw;  // see dispatch
    } catch (...) {
        PyErr_SetString(PyExc_MemoryError, "memory allocation failed");
        return nullptr;
    }
}
