#include "umap/spectral.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "platform/blas.hpp"
#include "platform/failure.hpp"
#include "platform/parallel.hpp"
#include "platform/rng.hpp"
#include "simd/state.hpp"

namespace varrow::umap::spectral {

namespace {

// The graph's rows as CSR with the symmetric normalisation folded into the values.
struct Operator {
    std::size_t n = 0;
    std::vector<std::size_t> indptr;
    std::vector<std::size_t> col_idx;
    std::vector<double> val;
    std::vector<double> deg;
};

Operator normalised_operator(const graph::UmapGraph& g) {
    Operator op;
    const std::size_t n = g.n;
    op.n = n;
    op.deg.assign(n, 0.0);
    op.indptr.assign(n + 1, 0);
    for (const auto& e : g.edges) {
        VARROW_CHECK(e.row < n && e.col < n, "graph edge outside the vertex range");
        op.deg[e.row] += static_cast<double>(e.weight);
        ++op.indptr[e.row + 1];
    }
    for (std::size_t i = 0; i < n; ++i) op.indptr[i + 1] += op.indptr[i];
    std::vector<double> dinv(n);
    for (std::size_t i = 0; i < n; ++i) dinv[i] = op.deg[i] > 0 ? 1.0 / std::sqrt(op.deg[i]) : 0.0;
    op.col_idx.resize(g.edges.size());
    op.val.resize(g.edges.size());
    std::vector<std::size_t> pos(op.indptr.begin(), op.indptr.end() - 1);
    for (const auto& e : g.edges) {
        std::size_t p = pos[e.row]++;
        op.col_idx[p] = e.col;
        op.val[p] = (static_cast<double>(e.weight) * dinv[e.row]) * dinv[e.col];
    }
    return op;
}

// out = M x for every column of the column-major n × k block. Each entry starts from x[i] and adds the
// row's terms in CSR order, whatever the split, so the result does not depend on the worker count. The
// block is read through a row-major copy so that one pass over a row's entries serves all k columns.
void apply(const Operator& op, std::size_t k, const std::vector<double>& x, std::vector<double>& out,
           std::vector<double>& x_rows) {
    const std::size_t n = op.n;
    platform::parallel_for(n, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i)
            for (std::size_t j = 0; j < k; ++j) x_rows[i * k + j] = x[j * n + i];
    }, 4096);
    platform::parallel_for(n, [&](std::size_t lo, std::size_t hi) {
        std::vector<double> s(k);
        for (std::size_t i = lo; i < hi; ++i) {
            for (std::size_t j = 0; j < k; ++j) s[j] = x_rows[i * k + j];
            for (std::size_t e = op.indptr[i]; e < op.indptr[i + 1]; ++e) {
                // NB: the gathers are random; asking early for one a few entries ahead hides their latency.
                if (e + 16 < op.col_idx.size()) __builtin_prefetch(x_rows.data() + op.col_idx[e + 16] * k);
                const double v = op.val[e];
                const double* xc = x_rows.data() + op.col_idx[e] * k;
                for (std::size_t j = 0; j < k; ++j) s[j] += v * xc[j];
            }
            for (std::size_t j = 0; j < k; ++j) out[j * n + i] = 0.5 * s[j];
        }
    }, 512);
}

double dot(const double* a, const double* b, std::size_t n) {
    double t = -0.0;
    for (std::size_t i = 0; i < n; ++i) t += a[i] * b[i];
    return t;
}

// Gram–Schmidt against `top` and the earlier columns, then unit length, column by column.
void orthonormalise(std::vector<double>& x, std::size_t n, std::size_t k, const std::vector<double>& top) {
    for (std::size_t j = 0; j < k; ++j) {
        double* xj = x.data() + j * n;
        double t = dot(xj, top.data(), n);
        for (std::size_t i = 0; i < n; ++i) xj[i] = xj[i] - top[i] * t;
        for (std::size_t p = 0; p < j; ++p) {
            const double* xp = x.data() + p * n;
            double tp = dot(xj, xp, n);
            for (std::size_t i = 0; i < n; ++i) xj[i] = xj[i] - xp[i] * tp;
        }
        double r = std::sqrt(dot(xj, xj, n));
        if (r > 1e-300)
            for (std::size_t i = 0; i < n; ++i) xj[i] /= r;
    }
}

void normal_layout(platform::Rng& rng, std::span<float> out) {
    for (auto& v : out) v = static_cast<float>(rng.normal());
}

}  // namespace

void spectral_layout(const graph::UmapGraph& graph, std::size_t dim, std::size_t n_iter, std::uint64_t seed,
                     std::span<float> out) {
    platform::Rng rng(seed);
    const std::size_t n = graph.n, k = dim + 2;
    VARROW_CHECK(out.size() == platform::checked_mul(n, dim), "spectral layout: n * dim coordinates");
    if (n <= k || graph.edges.empty()) return normal_layout(rng, out);

    // NB: the three n × (dim + 2) blocks are the largest working state, taken before anything is built.
    const std::size_t block = platform::checked_mul(n, k);
    std::vector<double> x(block), mx(block), x_rows(block);
    const Operator op = normalised_operator(graph);
    // NB: a vertex of non-positive (or NaN) degree gets 0 here; its square root would poison the whole
    // block through the deflation below.
    std::vector<double> top(n);
    for (std::size_t i = 0; i < n; ++i) top[i] = op.deg[i] > 0 ? std::sqrt(op.deg[i]) : 0.0;
    double norm = std::sqrt(dot(top.data(), top.data(), n));
    if (!(norm >= 1e-300)) norm = 1e-300;
    for (auto& t : top) t /= norm;

    for (auto& v : x) v = rng.normal();
    orthonormalise(x, n, k, top);
    for (std::size_t it = 0; it < std::max<std::size_t>(n_iter, 1); ++it) {
        apply(op, k, x, mx, x_rows);
        x.swap(mx);
        orthonormalise(x, n, k, top);
    }

    apply(op, k, x, mx, x_rows);
    std::vector<double> h(k * k), s(k * k);
    for (std::size_t a = 0; a < k; ++a)
        for (std::size_t b = 0; b < k; ++b) h[a * k + b] = dot(x.data() + a * n, mx.data() + b * n, n);
    for (std::size_t a = 0; a < k; ++a)
        for (std::size_t b = 0; b < k; ++b) s[a + b * k] = (h[a * k + b] + h[b * k + a]) * 0.5;
    auto eig = platform::sym_eigen(k, std::move(s), k);
    simd::clean_simd_state();

    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < dim; ++c) {
            if (eig) {
                const double* v = eig->vectors.data() + (k - 1 - c) * k;
                double acc = 0.0;
                for (std::size_t j = 0; j < k; ++j) acc += x[j * n + r] * v[j];
                out[r * dim + c] = static_cast<float>(acc);
            } else {
                out[r * dim + c] = static_cast<float>(x[c * n + r]);
            }
        }
}

}  // namespace varrow::umap::spectral
