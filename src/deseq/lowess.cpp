// The classic LOWESS sweep. Every sum runs sequentially in index order so that results are reproducible
// to the bit; loops that share an order are fused, which keeps the arithmetic unchanged.
#include "deseq/lowess.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace varrow::deseq::lowess {

namespace {

// Number of points in each local window: trunc(f·n + 1e-7) clamped to [2, n].
std::size_t span_points(double f, std::size_t n) {
    const double t = f * static_cast<double>(n) + 1e-7;
    std::size_t points = 0;
    // NB: negative and NaN spans give 0; spans past the 64-bit range saturate instead of overflowing.
    if (t >= 18446744073709551616.0) points = std::numeric_limits<std::size_t>::max();
    else if (t > 0) points = static_cast<std::size_t>(t);
    return std::max<std::size_t>(2, std::min(n, points));
}

struct Inputs {
    std::span<const double> x;
    std::span<const double> y;
    double range;  // x[n - 1] − x[0]
};

// Weighted straight-line fit at x[i] over the window [nleft, nright] (extended by ties within reach).
// rw holds the robustness weights, or is empty in the first pass. Returns false (the fit is refused and
// `fit` untouched) when the weights sum to zero.
bool fit_at(const Inputs& in, std::size_t i, std::size_t nleft, std::size_t nright, std::span<double> w,
            std::span<const double> rw, double& fit) {
    const auto x = in.x;
    const std::size_t n = x.size();
    const double xi = x[i];
    // NB: fmax ignores a NaN operand, so one NaN distance does not poison the bandwidth.
    const double h = std::fmax(xi - x[nleft], x[nright] - xi);
    const double h9 = 0.999 * h;
    const double h1 = 0.001 * h;

    double total = 0;
    std::size_t end = nleft;  // one past the last point considered
    for (; end < n; ++end) {
        const double r = std::fabs(x[end] - xi);
        if (r <= h9) {
            double wj = 1;
            if (!(r <= h1)) {
                const double q = r / h;
                const double u = 1 - (q * q) * q;
                wj = (u * u) * u;
            }
            if (!rw.empty()) wj *= rw[end];
            w[end] = wj;
            total += wj;
        } else {
            w[end] = 0;
            if (x[end] > xi) break;
        }
    }
    // NB: a NaN total is not "≤ 0", so it goes on and the NaN reaches the fit.
    if (total <= 0) return false;

    double mean = 0;
    for (std::size_t j = nleft; j < end; ++j) {
        w[j] /= total;
        mean += w[j] * x[j];
    }
    double sum = 0;
    if (h > 0) {
        double spread = 0;
        for (std::size_t j = nleft; j < end; ++j) {
            const double d = x[j] - mean;
            spread += w[j] * d * d;
        }
        if (std::sqrt(spread) > 0.001 * in.range) {
            const double b = (xi - mean) / spread;
            for (std::size_t j = nleft; j < end; ++j) {
                w[j] = (b * (x[j] - mean) + 1) * w[j];
                sum += w[j] * in.y[j];
            }
            fit = sum;
            return true;
        }
    }
    for (std::size_t j = nleft; j < end; ++j) sum += w[j] * in.y[j];
    fit = sum;
    return true;
}

// One pass over all points: fits the points that delta does not skip and interpolates the rest.
void sweep(const Inputs& in, std::size_t span, double delta, std::span<const double> rw, std::span<double> w,
           std::span<double> ys) {
    const auto x = in.x;
    const std::size_t n = x.size();
    std::size_t nleft = 0;
    std::size_t nright = span - 1;
    std::size_t i = 0;
    std::size_t last = 0;
    bool fitted_any = false;
    for (;;) {
        while (nright < n - 1 && x[i] - x[nleft] > x[nright + 1] - x[i]) {
            ++nleft;
            ++nright;
        }
        if (!fit_at(in, i, nleft, nright, w, rw, ys[i])) ys[i] = in.y[i];

        if (fitted_any && last + 1 < i) {
            const double d = x[i] - x[last];
            for (std::size_t j = last + 1; j < i; ++j) {
                const double alpha = (x[j] - x[last]) / d;
                ys[j] = (1 - alpha) * ys[last] + alpha * ys[i];
            }
        }
        fitted_any = true;
        last = i;

        // Points within delta are skipped; exact ties of the last fitted point take its value.
        // NB: the scan uses "not greater than", so a NaN x (or cut) does not end it and never ties.
        const double cut = x[last] + delta;
        std::size_t next = last + 1;
        for (std::size_t j = last + 1; j < n && !(x[j] > cut); ++j) {
            if (x[j] == x[last]) {
                ys[j] = ys[last];
                last = j;
            }
            next = j;
        }
        if (last >= n - 1) return;
        i = std::max(last + 1, next);
    }
}

// Six times the median absolute residual (|r| holds no negative values, so the IEEE total order of the
// doubles is the unsigned order of their bits, NaN last).
double six_mad(std::span<const double> res, std::vector<std::uint64_t>& bits) {
    const std::size_t n = res.size();
    for (std::size_t j = 0; j < n; ++j) bits[j] = std::bit_cast<std::uint64_t>(std::fabs(res[j]));
    const std::size_t m1 = n / 2;
    std::nth_element(bits.begin(), bits.begin() + m1, bits.end());
    const double upper = std::bit_cast<double>(bits[m1]);
    if (n % 2 == 1) return 6 * upper;
    const double lower = std::bit_cast<double>(*std::max_element(bits.begin(), bits.begin() + m1));
    return 3 * (upper + lower);
}

// Bisquare robustness weights from the residuals; returns whether any weight changed.
bool robustness_weights(std::span<const double> res, double cmad, std::span<double> rw) {
    const double c9 = 0.999 * cmad;
    const double c1 = 0.001 * cmad;
    bool changed = false;
    for (std::size_t j = 0; j < res.size(); ++j) {
        const double u = std::fabs(res[j]);
        double weight = 0;
        if (u <= c1) {
            weight = 1;
        } else if (u <= c9) {
            const double r = u / cmad;
            const double s = 1 - r * r;
            weight = s * s;
        }
        changed |= std::bit_cast<std::uint64_t>(weight) != std::bit_cast<std::uint64_t>(rw[j]);
        rw[j] = weight;
    }
    return changed;
}

}  // namespace

std::vector<double> lowess(std::span<const double> x, std::span<const double> y, double f, std::size_t iter,
                           double delta) {
    const std::size_t n = x.size();
    if (n < 2) return {y.begin(), y.end()};

    const Inputs in{x, y, x[n - 1] - x[0]};
    const std::size_t span = span_points(f, n);
    std::vector<double> ys(n), w(n), res(n);
    // NB: the first pass is unweighted; all-ones weights stand for it in the fixed-point test below.
    std::vector<double> rw(n, 1.0);
    std::vector<std::uint64_t> bits;

    for (std::size_t pass = 0;; ++pass) {
        sweep(in, span, delta, pass == 0 ? std::span<const double>{} : std::span<const double>{rw}, w, ys);
        double sc = 0;
        for (std::size_t j = 0; j < n; ++j) {
            res[j] = y[j] - ys[j];
            sc += std::fabs(res[j]);
        }
        if (pass == iter) break;
        bits.resize(n);
        const double cmad = six_mad(res, bits);
        if (cmad < (sc / static_cast<double>(n)) * 1e-7) break;
        // NB: with unchanged weights every further pass repeats this one bit for bit, so the fit is final
        // (a weight of 1 multiplies exactly, so the first pass counts as all-ones weights).
        if (!robustness_weights(res, cmad, rw)) break;
    }
    return ys;
}

}  // namespace varrow::deseq::lowess
