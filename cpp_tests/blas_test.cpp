// The single-precision product over strided views, against a double-precision sum with the error bound of
// a float accumulation, in every form and across the kernel's block edges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/blas.hpp"
#include "platform/rng.hpp"

using namespace varrow::platform;

namespace {

struct Shape {
    std::size_t m, n, k;
};

// Names the case in test output ("m7_n17_k50") instead of a dump of its bytes.
std::string shape_name(const Shape& s) {
    std::ostringstream name;
    name << 'm' << s.m << "_n" << s.n << "_k" << s.k;
    return name.str();
}
void PrintTo(const Shape& s, std::ostream* os) { *os << shape_name(s); }

std::vector<float> normals(std::size_t len, Rng& rng) {
    std::vector<float> v(len);
    for (float& x : v) x = static_cast<float>(rng.normal());
    return v;
}

// Reference entry of A·op(B) from row-major storage with leading dimensions, and the sum of |terms|.
struct Exact {
    double value, magnitude;
};
Exact exact_entry(const float* a, std::size_t lda, const float* b, std::size_t ldb, bool b_transposed,
                  bool a_transposed, std::size_t i, std::size_t j, std::size_t k) {
    Exact e{0, 0};
    for (std::size_t p = 0; p < k; ++p) {
        double x = a_transposed ? a[p * lda + i] : a[i * lda + p];
        double y = b_transposed ? b[j * ldb + p] : b[p * ldb + j];
        e.value += x * y;
        e.magnitude += std::fabs(x * y);
    }
    return e;
}

void expect_close(float got, double want, double magnitude, std::size_t k) {
    EXPECT_LE(std::fabs(got - want), 2.0 * static_cast<double>(k + 2) * 0x1p-24 * (magnitude + std::fabs(want)))
        << got << " vs " << want;
}

}  // namespace

// Shapes around the kernel's blocks (row and column tiles of a few values, depth blocks of some hundreds,
// row blocks of ~100 and column blocks of some thousands) and padded leading dimensions.
class GemmForms : public ::testing::TestWithParam<Shape> {};

TEST_P(GemmForms, MatchTheDoublePrecisionProduct) {
    const auto [m, n, k] = GetParam();
    Rng rng(m * 1000003 + n * 1009 + k);
    const std::size_t lda = k + 3, ldb_t = k + 1, ldb_n = n + 2, ldc = n + 5;
    const auto a = normals(m * lda, rng), bt = normals(n * ldb_t, rng), bn = normals(k * ldb_n, rng);
    const auto at = normals(k * (m + 4), rng);
    const float nan = std::numeric_limits<float>::quiet_NaN();

    std::vector<float> c(m * ldc, nan);  // beta = 0 clears whatever C held, NaN included
    gemm_abt({a.data(), m, k, lda}, {bt.data(), n, k, ldb_t}, {c.data(), m, n, ldc});
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            auto e = exact_entry(a.data(), lda, bt.data(), ldb_t, true, false, i, j, k);
            expect_close(c[i * ldc + j], e.value, e.magnitude, k);
        }

    std::vector<float> c0 = normals(m * ldc, rng), s = c0;  // C - A·B
    gemm_sub_ab({a.data(), m, k, lda}, {bn.data(), k, n, ldb_n}, {s.data(), m, n, ldc});
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            auto e = exact_entry(a.data(), lda, bn.data(), ldb_n, false, false, i, j, k);
            expect_close(s[i * ldc + j], c0[i * ldc + j] - e.value, e.magnitude + std::fabs(c0[i * ldc + j]), k);
        }

    std::vector<float> t = c0;  // 2·Aᵀ·B + 0.5·C, A stored k x m
    gemm_tn({at.data(), k, m, m + 4}, {bn.data(), k, n, ldb_n}, {t.data(), m, n, ldc}, 2.0f, 0.5f);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            auto e = exact_entry(at.data(), m + 4, bn.data(), ldb_n, false, true, i, j, k);
            expect_close(t[i * ldc + j], 2 * e.value + 0.5 * c0[i * ldc + j],
                         2 * e.magnitude + std::fabs(c0[i * ldc + j]), k);
        }
    // the untouched padding of C stays as it was
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = n; j < ldc; ++j) EXPECT_TRUE(std::isnan(c[i * ldc + j]));
}

INSTANTIATE_TEST_SUITE_P(Shapes, GemmForms,
                         ::testing::Values(Shape{1, 1, 1}, Shape{5, 3, 2}, Shape{7, 17, 50}, Shape{300, 40, 9},
                                           Shape{13, 4500, 3}, Shape{33, 29, 700}, Shape{257, 1024, 50}),
                         [](const ::testing::TestParamInfo<Shape>& info) { return shape_name(info.param); });

TEST(Gemm, RowsDoNotDependOnTheRowsFormedWithThem) {
    // The nearest-centroid labels and the batch-integration distances rely on this: a row's products are
    // the same bits whether it is formed alone, in a short product or in a long one, on the pool or not.
    Rng rng(5);
    const std::size_t m = 1000, n = 257, k = 300;
    const auto a = normals(m * k, rng), b = normals(n * k, rng);
    std::vector<float> whole(m * n), parallel(m * n), part(n);
    gemm_abt({a.data(), m, k, k}, {b.data(), n, k, k}, {whole.data(), m, n, n}, false);
    gemm_abt({a.data(), m, k, k}, {b.data(), n, k, k}, {parallel.data(), m, n, n}, true);
    EXPECT_EQ(whole, parallel);
    for (std::size_t lo : {0, 3, 517, 999})
        for (std::size_t rows : {1, 4, 7}) {
            if (lo + rows > m) continue;
            std::vector<float> g(rows * n);
            gemm_abt({a.data() + lo * k, rows, k, k}, {b.data(), n, k, k}, {g.data(), rows, n, n}, false);
            for (std::size_t i = 0; i < rows * n; ++i) ASSERT_EQ(g[i], whole[lo * n + i]) << lo << " " << rows;
        }
}
