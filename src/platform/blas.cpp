#include "platform/blas.hpp"

#include <cblas.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <mutex>

#include "platform/failure.hpp"
#include "platform/parallel.hpp"

extern "C" {
void openblas_set_num_threads(int);
void dsyevr_(const char* jobz, const char* range, const char* uplo, const int* n, double* a, const int* lda,
             const double* vl, const double* vu, const int* il, const int* iu, const double* abstol, int* m,
             double* w, double* z, const int* ldz, int* isuppz, double* work, const int* lwork, int* iwork,
             const int* liwork, int* info);
}

namespace varrow::platform {

namespace {

// OpenBLAS must not start threads of its own: our pool decides the parallelism.
void single_threaded_blas() {
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

int as_int(std::size_t v) {
    VARROW_CHECK(v <= static_cast<std::size_t>(INT_MAX), "matrix dimension exceeds the BLAS index range");
    return static_cast<int>(v);
}

// C <- beta * C, with beta = 0 clearing C (also of NaN), as BLAS does.
void apply_beta(MatMut c, float beta) {
    for (std::size_t i = 0; i < c.rows; ++i)
        for (std::size_t j = 0; j < c.cols; ++j) {
            float& v = c.data[i * c.ld + j];
            v = beta == 0.0f ? 0.0f : beta * v;
        }
}

void gemm_serial(MatView a, Op op_b, MatView b, MatMut c, float alpha, float beta) {
    if (c.rows == 0 || c.cols == 0) return;
    std::size_t k = a.cols;
    if (k == 0) {  // BLAS refuses k = 0 with some strides; the product is empty, only beta applies
        apply_beta(c, beta);
        return;
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, op_b == Op::T ? CblasTrans : CblasNoTrans, as_int(c.rows),
                as_int(c.cols), as_int(k), alpha, a.data, as_int(std::max<std::size_t>(a.ld, 1)), b.data,
                as_int(std::max<std::size_t>(b.ld, 1)), beta, c.data, as_int(std::max<std::size_t>(c.ld, 1)));
}

}  // namespace

void gemm(MatView a, Op op_b, MatView b, MatMut c, float alpha, float beta, bool parallel) {
    single_threaded_blas();
    VARROW_CHECK(a.rows == c.rows, "gemm: row count of A and C differ");
    VARROW_CHECK((op_b == Op::T ? b.cols : b.rows) == a.cols, "gemm: inner dimensions differ");
    VARROW_CHECK((op_b == Op::T ? b.rows : b.cols) == c.cols, "gemm: column count of op(B) and C differ");
    constexpr std::size_t block_rows = 256;
    if (!parallel || c.rows <= block_rows) {
        gemm_serial(a, op_b, b, c, alpha, beta);
        return;
    }
    std::size_t n_blocks = (c.rows + block_rows - 1) / block_rows;
    for_each_index(n_blocks, [&](std::size_t blk) {
        std::size_t lo = blk * block_rows, hi = std::min(c.rows, lo + block_rows);
        MatView a_blk{a.data + lo * a.ld, hi - lo, a.cols, a.ld};
        MatMut c_blk{c.data + lo * c.ld, hi - lo, c.cols, c.ld};
        gemm_serial(a_blk, op_b, b, c_blk, alpha, beta);
    });
}

void gemm_tn(MatView a, MatView b, MatMut c, float alpha, float beta) {
    single_threaded_blas();
    VARROW_CHECK(a.cols == c.rows && b.cols == c.cols && a.rows == b.rows, "gemm_tn: dimensions differ");
    if (c.rows == 0 || c.cols == 0) return;
    if (a.rows == 0) {  // an empty sum: only beta applies
        apply_beta(c, beta);
        return;
    }
    cblas_sgemm(CblasRowMajor, CblasTrans, CblasNoTrans, as_int(c.rows), as_int(c.cols), as_int(a.rows), alpha,
                a.data, as_int(std::max<std::size_t>(a.ld, 1)), b.data, as_int(std::max<std::size_t>(b.ld, 1)),
                beta, c.data, as_int(std::max<std::size_t>(c.ld, 1)));
}

std::optional<SymEigen> sym_eigen(std::size_t n_sz, std::vector<double> a, std::size_t top) {
    single_threaded_blas();
    VARROW_CHECK(a.size() == checked_mul(n_sz, n_sz), "sym_eigen: matrix size differs from n * n");
    if (n_sz == 0) return SymEigen{};
    for (std::size_t j = 0; j < n_sz; ++j)
        for (std::size_t i = j; i < n_sz; ++i)
            if (!std::isfinite(a[j * n_sz + i])) return std::nullopt;
    int n = as_int(n_sz);
    bool all = top >= n_sz;
    int il = all ? 1 : n - static_cast<int>(top) + 1, iu = n;
    int m_wanted = all ? n : static_cast<int>(top);
    double vl = 0, vu = 0, abstol = 0;
    int m = 0, info = 0;
    std::vector<double> w(n_sz), z(checked_mul(n_sz, static_cast<std::size_t>(std::max(m_wanted, 1))));
    std::vector<int> isuppz(2 * static_cast<std::size_t>(std::max(m_wanted, 1)));
    int lwork = -1, liwork = -1, iwork_query = 0;
    double work_query = 0;
    const char* range = all ? "A" : "I";
    dsyevr_("V", range, "L", &n, a.data(), &n, &vl, &vu, &il, &iu, &abstol, &m, w.data(), z.data(), &n,
            isuppz.data(), &work_query, &lwork, &iwork_query, &liwork, &info);
    if (info != 0) return std::nullopt;
    lwork = static_cast<int>(work_query);
    liwork = iwork_query;
    std::vector<double> work(static_cast<std::size_t>(std::max(lwork, 1)));
    std::vector<int> iwork(static_cast<std::size_t>(std::max(liwork, 1)));
    dsyevr_("V", range, "L", &n, a.data(), &n, &vl, &vu, &il, &iu, &abstol, &m, w.data(), z.data(), &n,
            isuppz.data(), work.data(), &lwork, iwork.data(), &liwork, &info);
    if (info != 0 || m != m_wanted) return std::nullopt;
    w.resize(static_cast<std::size_t>(m));
    z.resize(n_sz * static_cast<std::size_t>(m));
    return SymEigen{std::move(w), std::move(z)};
}

}  // namespace varrow::platform
