// The LU solver is reached from Python only through whole fits, so its pivoting, singularity and
// summation-order rules are pinned here directly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "linalg/linalg.hpp"
#include "platform/failure.hpp"

namespace la = varrow::linalg;

namespace {
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();

bool factorizes(std::vector<double> a, std::size_t n) { return la::Lu::factorize(std::move(a), n).has_value(); }
}  // namespace

TEST(Lu, SingularReports) {
    EXPECT_FALSE(factorizes({}, 0));
    EXPECT_FALSE(factorizes({0, 0, 0, 0}, 2));
    EXPECT_FALSE(factorizes({1, inf, 1, 1}, 2));
    EXPECT_FALSE(factorizes({1, 2, 3, -inf}, 2));
    EXPECT_FALSE(factorizes({1, 2, 2, 4}, 2));
    // The second pivot equal to the threshold is singular; twice the threshold is not.
    EXPECT_FALSE(factorizes({1, 0, 0, 1e-14}, 2));
    EXPECT_TRUE(factorizes({1, 0, 0, 2e-14}, 2));
}

TEST(Lu, ThresholdIsScaleInvariant) {
    for (int e : {-600, -40, 0, 40, 600}) {
        const double s = std::ldexp(1.0, e);
        EXPECT_FALSE(factorizes({1 * s, 0, 0, 1e-14 * s}, 2)) << e;
        EXPECT_TRUE(factorizes({1 * s, 0, 0, 2e-14 * s}, 2)) << e;
    }
}

TEST(Lu, NanDiagonalStaysPivot) {
    auto lu = la::Lu::factorize({nan_, 1, 1, 1}, 2);
    ASSERT_TRUE(lu);
    EXPECT_EQ(lu->perm, (std::vector<std::size_t>{0, 1}));
    EXPECT_TRUE(std::isnan(lu->lu[2]));
    EXPECT_TRUE(std::isnan(lu->lu[3]));
}

TEST(Lu, PivotingCases) {
    auto swap = la::Lu::factorize({0, 1, 1, 0}, 2);
    ASSERT_TRUE(swap);
    EXPECT_EQ(swap->perm, (std::vector<std::size_t>{1, 0}));
    EXPECT_EQ(swap->lu, (std::vector<double>{1, 0, 0, 1}));

    auto tie = la::Lu::factorize({1, 2, -1, 3}, 2);
    ASSERT_TRUE(tie);
    EXPECT_EQ(tie->perm, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(tie->lu, (std::vector<double>{1, 2, -1, 5}));
}

TEST(Lu, SolveInverseDeterminant) {
    auto id = la::Lu::factorize({1, 0, 0, 0, 1, 0, 0, 0, 1}, 3);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->inverse(), (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));

    auto d = la::Lu::factorize({2, 0, 0, 0, 0.5, 0, 0, 0, -4}, 3);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->log_abs_det(), std::log(2.0) + std::log(0.5) + std::log(4.0));

    // A general 3 × 3 system that needs a pivot swap: residuals and A·A⁻¹ against the identity.
    const std::vector<double> a = {0.5, 2, -1, 4, 1, 3, -2, 0.25, 1};
    auto lu = la::Lu::factorize(a, 3);
    ASSERT_TRUE(lu);
    const std::vector<double> b = {1, -2, 3, 99};  // the excess entry is ignored
    const auto x = lu->solve(b);
    ASSERT_EQ(x.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        double r = 0;
        for (int j = 0; j < 3; ++j) r += a[i * 3 + j] * x[j];
        EXPECT_NEAR(r, b[i], 1e-13);
    }
    const auto prod = la::matmul(a, lu->inverse(), 3);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(prod[i * 3 + j], i == j ? 1.0 : 0.0, 1e-13);
    const double det = 0.5 * (1 * 1 - 3 * 0.25) - 2 * (4 * 1 - 3 * -2) + -1 * (4 * 0.25 - 1 * -2);
    EXPECT_NEAR(lu->log_abs_det(), std::log(std::fabs(det)), 1e-13);
}

TEST(Products, XtwxXtwzMatvec) {
    EXPECT_EQ(la::xtwx({}, 0, 2, {}), (std::vector<double>(4, 0.0)));
    const std::vector<double> x = {1, 2, 3, 4, 5, 6};  // 3 × 2
    const std::vector<double> w = {0.5, 2, 1};
    const std::vector<double> z = {1, -1, 2};
    EXPECT_EQ(la::xtwx(x, 3, 2, w), (std::vector<double>{0.5 + 18 + 25, 1 + 24 + 30, 1 + 24 + 30, 2 + 32 + 36}));
    EXPECT_EQ(la::xtwz(x, 3, 2, w, z), (std::vector<double>{0.5 - 6 + 10, 1 - 8 + 12}));

    std::vector<double> out = {7, 7, 7, 7};
    la::matvec(x, 3, 2, std::vector<double>{1, -1}, out);
    EXPECT_EQ(out, (std::vector<double>{-1, -1, -1, 7}));
    la::matvec({}, 3, 0, {}, out);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(out[i] == 0.0 && std::signbit(out[i]));
    EXPECT_EQ(out[3], 7);
}

TEST(Products, PreconditionsThrow) {
    EXPECT_THROW(la::Lu::factorize({1, 2, 3}, 2), varrow::InternalFailure);
    auto lu = la::Lu::factorize({1, 0, 0, 1}, 2);
    EXPECT_THROW(lu->solve(std::vector<double>{1}), varrow::InternalFailure);
    EXPECT_THROW(la::xtwx(std::vector<double>{1, 2}, 2, 2, std::vector<double>{1, 1}), varrow::InternalFailure);
}
