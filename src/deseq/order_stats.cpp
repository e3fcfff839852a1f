#include "deseq/order_stats.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/parallel.hpp"
#include "platform/order.hpp"

namespace varrow::deseq {

namespace {

using platform::total_order_key;

inline double from_key(std::int64_t k) { return platform::from_total_order_key(k); }

std::vector<double> sorted_copy(std::span<const double> values) {
    std::vector<std::int64_t> keys(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) keys[i] = total_order_key(values[i]);
    std::sort(keys.begin(), keys.end());
    std::vector<double> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = from_key(keys[i]);
    return out;
}

}  // namespace

double median(std::span<const double> values) {
    const std::size_t n = values.size();
    if (n == 0) return nan_v;
    const std::vector<double> v = sorted_copy(values);
    if (n % 2 == 1) return v[n / 2];
    return (v[n / 2 - 1] + v[n / 2]) * 0.5;
}

double trimmed_mean(std::span<const double> values, double trim) {
    const std::size_t n = values.size();
    if (n == 0) return nan_v;
    if (trim <= 0) {
        double s = -0.0;
        for (double v : values) s += v;
        return s / static_cast<double>(n);
    }
    if (trim >= 0.5) return median(values);
    const double kf = std::floor(trim * static_cast<double>(n));
    const std::size_t k = kf > 0 ? static_cast<std::size_t>(kf) : 0;  // NB: also maps NaN to 0
    const std::vector<double> v = sorted_copy(values);
    double s = -0.0;
    for (std::size_t i = k; i < n - k; ++i) s += v[i];
    return s / static_cast<double>(n - 2 * k);
}

Outcome<std::vector<double>> size_factors(std::span<const double> counts, std::size_t n_genes, std::size_t n_samples,
                                          bool poscounts) {
    const std::size_t m = n_samples;
    const double md = static_cast<double>(m);
    const auto lgm = platform::ordered_map<double>(n_genes, [&](std::size_t i) {
        const double* y = counts.data() + i * m;
        double s = -0.0;
        if (poscounts) {
            bool any = false;
            for (std::size_t j = 0; j < m; ++j)
                if (y[j] > 0) {
                    s += std::log(y[j]);
                    any = true;
                }
            if (!any) return -std::numeric_limits<double>::infinity();
        } else {
            for (std::size_t j = 0; j < m; ++j) s += std::log(y[j]);
        }
        return s / md;
    });
    if (std::none_of(lgm.begin(), lgm.end(), [](double v) { return std::isfinite(v); }))
        return Outcome<std::vector<double>>::fail(
            "every gene contains at least one zero, cannot compute log geometric means; use sf_type=\"poscounts\"");

    auto sf = platform::ordered_map<double>(m, [&](std::size_t j) {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < n_genes; ++i) {
            const double y = counts[i * m + j];
            if (std::isfinite(lgm[i]) && y > 0) ratios.push_back(std::log(y) - lgm[i]);
        }
        return std::exp(median(ratios));
    });
    if (poscounts) {
        double s = -0.0;
        for (double f : sf) s += std::log(f);
        const double g = std::exp(s / md);
        for (double& f : sf) f = f / g;
    }
    if (std::any_of(sf.begin(), sf.end(), [](double f) { return !(std::isfinite(f) && f > 0); }))
        return Outcome<std::vector<double>>::fail("a sample has no positive counts in genes usable for size factors");
    return Outcome<std::vector<double>>::ok(std::move(sf));
}

double mean_inverse(std::span<const double> sf) {
    double s = -0.0;
    for (double f : sf) s += 1.0 / f;
    return s / static_cast<double>(sf.size());
}

}  // namespace varrow::deseq
