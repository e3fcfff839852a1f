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

// erfc at the rounded x/√2, corrected to first order for that rounding, which erfc magnifies about x²-fold in the
// tail (1.5e-13 at the least normal tail). The slope of log erfc, -2/(√π·erfcx(z)), is taken as -(z + √(z²+2)),
// a bound on it that is 0.7% off at z = 2 and 1/(4z⁴) far out. NB: below z = 2 the rounding moves erfc by at most
// 1.2e-15 and is left alone: corrected from z = 1 on, normal_pvalues of 10^7 standard normal values took 15%
// longer on one worker.
double normal_sf(double x) {
    constexpr double kRootHalfLow = -0x1.bdd3413b26456p-55;  // √½ - M_SQRT1_2
    double z = x * M_SQRT1_2;
    if (!(z > 2.0 && z < 27.0)) return 0.5 * std::erfc(z);  // past 27 the tail is below the least double
    double rounding = std::fma(x, M_SQRT1_2, -z) + x * kRootHalfLow;
    return 0.5 * std::erfc(z) * (1.0 - rounding * (z + std::sqrt(z * z + 2.0)));
}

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
    while (a < 10.0) {  // two steps at a time, their factors formed off the chain through num and den
        num *= a * (a + 1.0);
        den *= (a + 0.5) * (a + 1.5);
        a += 2.0;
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

// Continued fraction of I_h(a, ½) after its prefix, 1/(1 + d1/(1 + d2/(1 + ...))). It is used where it is well
// conditioned: for h ≤ ½ at any a, and for the small a below the uniform expansion. NB: near the mean of the
// beta distribution at large a every coefficient counts about equally (a relative change of 3e-16 in each moves
// the value by up to 1e-13 at a = 1000), so no stopping rule or number of terms can make it accurate there.
// The convergents come from the forward recurrence rather than Lentz's method: its coefficients do not depend
// on the convergents, so no division lies on the dependency chain. Returns NaN when it does not settle.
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

// A double-length value hi + lo, |lo| ≤ ulp(hi), for the few quantities whose rounding the far tail magnifies:
// a relative error δ in h moves h^a by a·δ, an absolute error δ in the exponent moves e^-u by δ.
struct Split {
    double hi, lo;
};

Split times(double x, double y) {
    double p = x * y;
    return {p, std::fma(x, y, -p)};
}

// n/d for n and d given to double length, to about 1e-32 relatively.
Split divide(Split n, Split d) {
    double q = n.hi / d.hi;
    double rest = std::fma(-q, d.hi, n.hi) + n.lo - q * d.lo;
    return {q, rest / d.hi};
}

Split sum(double x, Split y) {
    double s = x + y.hi, y_part = s - x;
    return {s, (x - (s - y_part)) + (y.hi - y_part) + y.lo};
}

// h^a with h = df/(df+x²): pow, which is correct to within an ulp for an exact argument, applied to h formed to
// double length. Past r = x/√df = 1e150, where x² may overflow, h is df/x² to double precision and
// h^a = df^a·x^-a·x^-a (each factor in range wherever h^a is above the least double).
double h_power(double a, double x, double df, double r) {
    if (r >= 1e150) {
        if (a * (std::log(df) - 2.0 * std::log(x)) < -800.0) return 0.0;
        double x_power = std::pow(x, -a);
        return std::pow(df, a) * x_power * x_power;
    }
    if (x > 0x1p500) x *= 0x1p-500, df *= 0x1p-1000;  // h is unchanged; df stays above 1e-300 as r < 1e150
    Split h = divide({df, 0.0}, sum(df, times(x, x)));
    return std::pow(h.hi, a) * (1.0 + a * (h.lo / h.hi));
}

// log(1+r2) to double length for 0 < r2 ≤ 1 given to double length: past r2 = ½ as log 2 + log(1+v) with
// v = (r2-1)/2, then 2·atanh(s), s = v/(2+v), |s| ≤ 0.2, whose first term 2s is carried to double length and
// the rest (below 1.4% of it, and within about 1e-18 of it after rounding) in double.
Split log1p_split(Split r2) {
    constexpr Split kLog2 = {0x1.62e42fefa39efp-1, 0x1.abc9e3b39803fp-56};
    Split v = r2, offset = {0.0, 0.0};
    if (r2.hi > 0.5) {
        v = {0.5 * (r2.hi - 1.0), 0.5 * r2.lo};  // exact: r2.hi - 1 has r2.hi's ulp
        offset = kLog2;
    }
    Split s = divide(v, sum(2.0, v));
    // rest = s²/3 + s⁴/5 + ...: s.lo moves s² by 2ε relatively, and s²/3 is its largest part (98%).
    double s2 = s.hi * s.hi + 2.0 * s.hi * s.lo, higher = 0.0;
    for (int k = 13; k >= 2; --k) higher = s2 * (1.0 / (2 * k + 1) + higher);  // s2^14 < 1e-19
    double rest = s2 / 3.0 + s2 * higher;
    Split t0 = sum(offset.hi, {2.0 * s.hi, 2.0 * s.lo});
    return sum(t0.hi, {t0.lo + offset.lo + 2.0 * s.hi * rest, 0.0});
}

// Taylor coefficients in t² of (sinh(t/2)/(t/2))^-½, the factor the uniform expansion integrates term by
// term; c_n·(2π)^2n stays near ±0.2, so the terms fall by about (t0/2π)² or (2n/(2π·T))² each.
constexpr double kSinhCoefficients[] = {
    -2.0833333333333333e-2, 3.90625e-4,              -7.8796709656084656e-6, 1.6967665791721781e-7,
    -3.8050641917219066e-9, 8.7483775963154073e-11,  -2.0445233594119738e-12, 4.8333517979677044e-14,
    -1.1524341017673859e-15, 2.76605204359937e-17,   -6.67428195089166e-19,  1.6174550771815799e-20,
    -3.93397792009138e-22,  9.5976340625860467e-24,  -2.3476902911626321e-25, 5.7558703875442666e-27,
    -1.414008810826549e-28, 3.4798693650590278e-30,  -8.5774661653403763e-32};

// Γ(T+¾)/(Γ(T+¼)·√T) as its asymptotic series in w = 1/T², below 2e-18 past its last term for T ≥ 9.75.
double quarter_gamma_ratio(double w) {
    double w2 = w * w, w4 = w2 * w2, w8 = w4 * w4;
    double low = (1.0 + 0.015625 * w) + w2 * (-0.0023193359375 + 0.0012035369873046875 * w);
    double mid = (-0.0012987628579139709 + 0.0023855575127527118 * w) +
                 w2 * (-0.0066709634620565339 + 0.026412154660064857 * w);
    double high = -0.14065807079546203 + 0.96982287572533649 * w;
    return low + w4 * mid + w8 * high;
}

// NB: from a = 10 on, the uniform expansion with the terms above is within 1e-17 for r² ≤ 1 after at most 12
// of them (measured against 50-digit values). Lower, it needs more (19 at a = 7, where t tails at df 14 to 19 took
// 12% longer than by the series and continued fraction), and below a = 6 its terms stop falling before double
// precision; the series and the continued fraction there stay within 8e-15 (their worst, at p 0.1 to 0.2, where
// the series cancels).
constexpr double kUniformFromA = 10.0;

// I_h(a, ½) for a ≥ 10 and r² = x²/df ≤ 1 by Temme's uniform expansion in incomplete gamma functions: with
// T = a - ¼, t0 = -log h and u = T·t0,
//   I_h(a, ½) = Γ(a+½)/(Γ(a)·√T) · Σ_n c_n·T^-2n·Γ(2n+½, u)/√π,
// Γ(½, u)/√π = erfc(√u) and Γ(s+2, u) = s(s+1)·Γ(s, u) + u^s·e^-u·(s+1+u). Its terms are positive but for the
// sign of c_n, so, unlike the continued fraction near the mean, it is as accurate as its inputs. Past u = 8 the
// rounding of u would count (u·ε relatively), so u is formed to double length there.
double uniform_expansion(double a, double x, double df) {
    double big_t = a - 0.25;
    Split u;
    double t0;
    if (a * x * x < 8.0 * df) {
        t0 = std::log1p(x * x / df);
        u = {big_t * t0, 0.0};
    } else {
        Split t0_split = log1p_split(divide(times(x, x), {df, 0.0}));
        t0 = t0_split.hi;
        u = times(a, t0);  // a·t0 - t0/4, as T itself is inexact past a = 2^51
        u = sum(u.hi, {u.lo + a * t0_split.lo - 0.25 * t0, 0.0});
    }
    double z = std::sqrt(u.hi);
    double decay = std::exp(-u.hi) * (1.0 - u.lo);
    double edge = z * decay * (1.0 / std::sqrt(M_PI));  // u^½·e^-u/√π
    // erfc(√u) from erfc at the rounded root z: √u - z = (u - z²)/(2z), and erfc's slope is -2·e^-u/√π.
    Split square = times(z, z);
    double gamma = std::erfc(z);
    if (z > 0) gamma -= (u.hi - square.hi - square.lo + u.lo) * edge / u.hi;
    double w = 1.0 / (big_t * big_t), t02 = t0 * t0;
    // gamma = Γ(s, u)/(√π·T^2n) and edge = u^s·e^-u/(√π·T^2n) for s = 2n+½.
    double total = gamma, s = 0.5;
    for (double c : kSinhCoefficients) {
        // The products off the chain through gamma: one multiplication and one addition per term on it.
        double grow = w * s * (s + 1.0), add = w * edge * (s + 1.0 + u.hi);
        gamma = grow * gamma + add;
        edge *= t02;
        s += 2.0;
        double term = c * gamma;
        total += term;
        if (std::fabs(term) <= 1e-17 * total) break;
    }
    return quarter_gamma_ratio(w) * total;
}

// Upper tail for x > 0 and finite df > 0, as ½·I_h(df/2, ½) with h = df/(df+x²) = 1/(1+r²), r = x/√df.
// The method is chosen by r, not x² alone, so that no finite input overflows.
double t_tail(double x, double df) {
    if (df == 1.0) return std::atan2(1.0, x) / M_PI;  // Cauchy
    if (df == 2.0) {
        double u = std::hypot(x, M_SQRT2);  // ½·(1 - x/u) without its cancellation
        return 1.0 / u / (u + x);
    }
    double a = 0.5 * df;
    if (a >= kUniformFromA && x * x <= df) return 0.5 * uniform_expansion(a, x, df);
    double r = x / std::sqrt(df), r2 = r * r;
    HalfGammaRatio ratio = half_gamma_ratio(a);
    // The prefix √y·h^a·Γ(a+½)/(Γ(a)·√π): I_y(½, a) = 2·prefix·series, I_h(a, ½) = prefix/a·fraction. The
    // exponent of h^a, -a·log1p(r²), is below a·r² in size; below 8 its rounding does not count.
    double front = ratio.scale * (1.0 / std::sqrt(M_PI));
    if ((a + 1.0) * r2 < 1.5) {
        double h = 1.0 / (1.0 + r2);
        double prefix = r * std::sqrt(h) * front * std::exp(ratio.log_part - a * std::log1p(r2));
        return 0.5 - prefix * small_b_series(a, r2 * h);
    }
    double power = a * r2 < 8.0 ? std::exp(ratio.log_part - a * std::log1p(r2))
                                : h_power(a, x, df, r) * std::exp(ratio.log_part);
    if (power == 0.0) return 0.0;
    double h = r < 1e150 ? 1.0 / (1.0 + r2) : 0.0;
    double sqrt_y = r < 1e150 ? r * std::sqrt(h) : 1.0;
    double fraction = large_a_fraction(a, h);
    if (!std::isnan(fraction)) return 0.5 * sqrt_y * front * power / a * fraction;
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
