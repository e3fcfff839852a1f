#include "linalg/linalg.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/failure.hpp"

namespace varrow::linalg {

std::optional<Lu> Lu::factorize(std::vector<double> a, std::size_t n) {
    VARROW_CHECK(n == 0 || a.size() / n >= n, "Lu::factorize: fewer than n*n values");
    if (n == 0) return std::nullopt;
    // NB: NaN entries are skipped in the scale so that a NaN matrix is factorised (into NaN) rather than
    // reported singular; an infinite entry makes every pivot test meaningless, so it reports singular.
    double scale = 0.0;
    for (std::size_t i = 0; i < n * n; ++i) {
        const double m = std::fabs(a[i]);
        if (m > scale) scale = m;
    }
    if (scale == 0.0 || std::isinf(scale)) return std::nullopt;
    const double threshold = scale * 1e-14;

    std::vector<std::size_t> perm(n);
    for (std::size_t i = 0; i < n; ++i) perm[i] = i;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t r = i;
        double m = std::fabs(a[i * n + i]);
        for (std::size_t j = i + 1; j < n; ++j) {
            const double c = std::fabs(a[j * n + i]);
            if (c > m) {  // NB: strict, so ties keep the earlier row and NaN never wins
                r = j;
                m = c;
            }
        }
        if (m <= threshold) return std::nullopt;  // NB: a NaN pivot passes and propagates
        if (r != i) {
            for (std::size_t l = 0; l < n; ++l) std::swap(a[i * n + l], a[r * n + l]);
            std::swap(perm[i], perm[r]);
        }
        const double pivot = a[i * n + i];
        for (std::size_t k = i + 1; k < n; ++k) {
            const double f = a[k * n + i] / pivot;
            a[k * n + i] = f;
            for (std::size_t l = i + 1; l < n; ++l) a[k * n + l] = a[k * n + l] - a[i * n + l] * f;
        }
    }
    return Lu{std::move(a), std::move(perm), n};
}

std::vector<double> Lu::solve(std::span<const double> b) const {
    VARROW_CHECK(b.size() >= n, "Lu::solve: right-hand side shorter than n");
    std::vector<double> y(n);
    for (std::size_t i = 0; i < n; ++i) y[i] = b[perm[i]];
    for (std::size_t i = 1; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j) y[i] = y[i] - lu[i * n + j] * y[j];
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t j = i + 1; j < n; ++j) y[i] = y[i] - lu[i * n + j] * y[j];
        y[i] = y[i] / lu[i * n + i];
    }
    return y;
}

std::vector<double> Lu::inverse() const {
    std::vector<double> inv(n * n, 0.0);
    std::vector<double> e(n, 0.0);
    for (std::size_t c = 0; c < n; ++c) {
        std::fill(e.begin(), e.end(), 0.0);
        e[c] = 1.0;
        const std::vector<double> x = solve(e);
        for (std::size_t j = 0; j < n; ++j) inv[j * n + c] = x[j];
    }
    return inv;
}

double Lu::log_abs_det() const {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += std::log(std::fabs(lu[i * n + i]));
    return s;
}

std::vector<double> xtwx(std::span<const double> x, std::size_t n, std::size_t p, std::span<const double> w) {
    VARROW_CHECK(p == 0 || x.size() / p >= n, "xtwx: x shorter than n*p");
    VARROW_CHECK(w.size() >= n, "xtwx: w shorter than n");
    std::vector<double> out(p * p, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double* row = x.data() + i * p;
        for (std::size_t j = 0; j < p; ++j) {
            const double t = row[j] * w[i];
            for (std::size_t l = j; l < p; ++l) out[j * p + l] = out[j * p + l] + row[l] * t;
        }
    }
    for (std::size_t i = 1; i < p; ++i)
        for (std::size_t j = 0; j < i; ++j) out[i * p + j] = out[j * p + i];
    return out;
}

std::vector<double> xtwz(std::span<const double> x, std::size_t n, std::size_t p, std::span<const double> w,
                         std::span<const double> z) {
    VARROW_CHECK(p == 0 || x.size() / p >= n, "xtwz: x shorter than n*p");
    VARROW_CHECK(w.size() >= n && z.size() >= n, "xtwz: w or z shorter than n");
    std::vector<double> out(p, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double s = w[i] * z[i];
        for (std::size_t j = 0; j < p; ++j) out[j] = out[j] + x[i * p + j] * s;
    }
    return out;
}

void matvec(std::span<const double> x, std::size_t n, std::size_t p, std::span<const double> v,
            std::span<double> out) {
    VARROW_CHECK(p == 0 || x.size() / p >= n, "matvec: x shorter than n*p");
    VARROW_CHECK(out.size() >= n, "matvec: out shorter than n");
    const std::size_t m = std::min(p, v.size());
    for (std::size_t i = 0; i < n; ++i) {
        double s = -0.0;  // NB: −0.0 is the additive identity, so an empty sum keeps the sign rules of IEEE
        for (std::size_t k = 0; k < m; ++k) s = s + x[i * p + k] * v[k];
        out[i] = s;
    }
}

std::vector<double> matmul(std::span<const double> a, std::span<const double> b, std::size_t n) {
    VARROW_CHECK(n == 0 || (a.size() / n >= n && b.size() / n >= n), "matmul: operand shorter than n*n");
    std::vector<double> out(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            const double t = a[i * n + j];
            for (std::size_t k = 0; k < n; ++k) out[i * n + k] = out[i * n + k] + b[j * n + k] * t;
        }
    return out;
}

}  // namespace varrow::linalg
