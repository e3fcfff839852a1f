#include "platform/special.hpp"

#include <cmath>
#include <limits>

#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/fisher_f.hpp>
#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/digamma.hpp>
#include <boost/math/special_functions/trigamma.hpp>

namespace varrow::platform {

namespace {

namespace bm = boost::math;
using quiet = bm::policies::policy<bm::policies::domain_error<bm::policies::ignore_error>,
                                   bm::policies::pole_error<bm::policies::ignore_error>,
                                   bm::policies::overflow_error<bm::policies::ignore_error>,
                                   bm::policies::underflow_error<bm::policies::ignore_error>,
                                   bm::policies::evaluation_error<bm::policies::ignore_error>,
                                   bm::policies::rounding_error<bm::policies::ignore_error>,
                                   bm::policies::indeterminate_result_error<bm::policies::ignore_error>,
                                   bm::policies::promote_double<false>>;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

}  // namespace

double lgamma(double x) {
    int sign = 0;
    return ::lgamma_r(x, &sign);
}

double digamma(double x) { return bm::digamma(x, quiet()); }

double trigamma(double x) { return bm::trigamma(x, quiet()); }

double chisq_cdf(double x, double df) {
    if (std::isnan(x) || !(df > 0)) return nan;
    if (x <= 0) return 0.0;
    if (std::isinf(x)) return 1.0;
    return bm::cdf(bm::chi_squared_distribution<double, quiet>(df), x);
}

double chisq_sf(double x, double df) {
    if (std::isnan(x) || !(df > 0)) return nan;
    if (x <= 0) return 1.0;
    if (std::isinf(x)) return 0.0;
    return bm::cdf(bm::complement(bm::chi_squared_distribution<double, quiet>(df), x));
}

double normal_cdf(double x) { return 0.5 * std::erfc(-x * M_SQRT1_2); }

double normal_sf(double x) { return 0.5 * std::erfc(x * M_SQRT1_2); }

namespace {

// Γ(a+½)/Γ(a) = scale·exp(log_part). The asymptotic series of the logarithm, ½·log a + Σ c_n/a^(n-1), is
// below 1e-17 past its last term for a ≥ 10; smaller a are carried up by Γ(a+½)/Γ(a) = a/(a+½)·Γ(a+3/2)/Γ(a+1).
// The caller folds log_part into its own exponential.
struct HalfGammaRatio {
    double scale;
    double log_part;
};

HalfGammaRatio half_gamma_ratio(double a) {
    double num = 1.0, den = 1.0;
    while (a < 10.0) {
        num *= a;
        den *= a + 0.5;
        a += 1.0;
    }
    // The polynomial in 1/a² by Estrin's scheme: three levels of dependent operations instead of eight.
    double w = 1.0 / a, w2 = w * w, w4 = w2 * w2, w8 = w4 * w4;
    double low = (-0.125 + 0.0052083333333333333 * w2) + w4 * (-0.0015625 + 0.0011858258928571429 * w2);
    double high = (-0.0016818576388888889 + 0.0038341175426136364 * w2) +
                  w4 * (-0.012819730318509615 + 0.059100405375162760 * w2);
    double series = w * (low + w8 * high);
    return {std::sqrt(a) * num / den, series};
}

// Σ_n Π_{j<n} (a+½+j)/(3/2+j)·y^n, the hypergeometric factor of I_y(½, a) after Euler's transformation: its
// terms fall from the first on wherever (a+1)·y/(1-y) < 3/2, where this side is chosen, so the sum stops
// where the term does not count (the rest is below 1.5 terms, as y < 0.6). Two terms share one division,
// and the divisions do not depend on the running term, so they overlap instead of forming one chain.
double small_b_series(double a, double y) {
    double sum = 1.0, term = 1.0;
    for (double n = 0; n < 2000; n += 2) {
        double scale = y / ((1.5 + n) * (2.5 + n));
        double first = term * ((a + 0.5 + n) * (2.5 + n) * scale);
        term = first * ((a + 1.5 + n) * (1.5 + n) * scale);
        sum += first + term;
        if (term <= sum * 2e-17) break;
    }
    return sum;
}

// Continued fraction of I_h(a, ½) after its prefix, 1/(1 + d1/(1 + d2/(1 + ...))); below the mean of the beta
// distribution, where it is used, it settles in a few dozen steps for moderate a. The convergents come from the
// forward recurrence rather than Lentz's method: its coefficients do not depend on the convergents, so no
// division lies on the dependency chain. Returns NaN when it does not settle.
double large_a_fraction(double a, double h) {
    double num_prev = 0.0, den_prev = 1.0, num = 1.0, den = 1.0;
    auto step = [&](double d) {
        double num_next = num + d * num_prev, den_next = den + d * den_prev;
        num_prev = num, den_prev = den, num = num_next, den = den_next;
    };
    step(-(a + 0.5) * h / (a + 1.0));
    for (int m = 1; m < 2000; ++m) {
        double m2 = 2.0 * m;
        double even_den = (a + m2 - 1.0) * (a + m2), odd_den = (a + m2) * (a + m2 + 1.0);
        double common = h / (even_den * odd_den);  // one division for both coefficients
        double num_old = num, den_old = den;
        step(m * (0.5 - m) * odd_den * common);
        step(-(a + m) * (a + 0.5 + m) * even_den * common);
        // Settled when num/den and num_old/den_old agree, compared without a division (so above the
        // rounding of the two products).
        double cross = num * den_old;
        if (std::fabs(cross - num_old * den) <= 1e-15 * std::fabs(cross)) return num / den;
        if (!(std::fabs(den) < 1e100 && std::fabs(den) > 1e-100)) {  // keep the convergents in range
            if (den == 0 || !std::isfinite(den)) return nan;
            double scale = 1.0 / den;
            num_prev *= scale, den_prev *= scale, num *= scale, den = 1.0;
        }
    }
    return nan;
}

// Upper tail for x > 0 and finite df > 0, as ½·I_h(df/2, ½) with h = df/(df+x²) = 1/(1+r²), r = x/√df.
// r, not x², is formed so that no finite input overflows: past r = 1e150, h is below 1e-300 and the tail
// is its prefix alone, with log h from the logarithms of df and x.
double t_tail(double x, double df) {
    if (df == 1.0) return std::atan2(1.0, x) / M_PI;  // Cauchy
    if (df == 2.0) {
        double u = std::hypot(x, M_SQRT2);  // ½·(1 - x/u) without its cancellation
        return 1.0 / u / (u + x);
    }
    double a = 0.5 * df;
    double r = x / std::sqrt(df);
    double log_h, h, sqrt_y, r2 = r * r;
    if (r < 1e150) {
        log_h = -std::log1p(r2);
        h = 1.0 / (1.0 + r2);
        sqrt_y = r / std::sqrt(1.0 + r2);
    } else {
        log_h = std::log(df) - 2.0 * std::log(x);
        h = std::exp(log_h);
        sqrt_y = 1.0;
    }
    HalfGammaRatio ratio = half_gamma_ratio(a);
    double exponent = a * log_h + ratio.log_part;
    // h^a·√y·Γ(a+½)/(Γ(a)·√π), shared by both sides: I_y(½, a) = 2·prefix·series, I_h(a, ½) = prefix/a·fraction.
    auto prefix = [&] { return sqrt_y * ratio.scale * std::exp(exponent) * (1.0 / std::sqrt(M_PI)); };
    if ((a + 1.0) * r2 < 1.5) return 0.5 - prefix() * small_b_series(a, r2 * h);
    // With scale below 1e155 and the fraction below a, the tail is then far below the least double.
    if (exponent < -1200.0) return 0.0;
    if (a <= 1000.0) {
        double fraction = large_a_fraction(a, h);
        if (!std::isnan(fraction)) return 0.5 * prefix() / a * fraction;
    }
    return h < 0.5 ? 0.5 * bm::ibeta(a, 0.5, h, quiet()) : 0.5 * bm::ibetac(0.5, a, r2 * h, quiet());
}

}  // namespace

double t_sf(double t, double df) {
    if (std::isnan(t) || !(df > 0)) return nan;
    double x = std::fabs(t);
    // Past df = (x²+1)²·2.5e16 the t tail and the normal tail differ by less than 1e-17 relatively (the first
    // term of their difference is φ(x)·(x³+x)/(4·df)); below df = 1e-20 it is ½ to double precision.
    if (std::isinf(df) || (x < 1e70 && (x * x + 1.0) * (x * x + 1.0) < 4e-17 * df)) return normal_sf(t);
    if (t == 0 || df < 1e-20) return 0.5;
    double tail = std::isinf(x) ? 0.0 : t_tail(x, df);
    return t > 0 ? tail : 1.0 - tail;
}

double f_quantile(double p, double df1, double df2) {
    if (!(p >= 0 && p <= 1) || !(df1 > 0) || !(df2 > 0)) return nan;
    return bm::quantile(bm::fisher_f_distribution<double, quiet>(df1, df2), p);
}

}  // namespace varrow::platform
