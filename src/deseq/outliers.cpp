#include "deseq/outliers.hpp"

#include <cmath>
#include <limits>

#include "deseq/likelihood.hpp"
#include "deseq/order_stats.hpp"
#include "platform/special.hpp"

namespace varrow::deseq {

namespace {

// Scale × trimmed mean of squared deviations from the trimmed mean.
double trimmed_variance(std::span<const double> u, double trim, double scale) {
    const double t = trimmed_mean(u, trim);
    std::vector<double> sq(u.size());
    for (std::size_t i = 0; i < u.size(); ++i) sq[i] = (u[i] - t) * (u[i] - t);
    return scale * trimmed_mean(sq, trim);
}

}  // namespace

double robust_mom_disp(std::span<const double> v, const Design& design) {
    const std::size_t m = design.n_samples;
    double var = -inf_v;
    bool any_cell3 = false;
    for (std::size_t j = 0; j < m; ++j) any_cell3 = any_cell3 || design.cell_size[j] >= 3;
    if (any_cell3) {
        std::vector<double> members;
        for (std::size_t c = 0; c < design.n_cells; ++c) {
            members.clear();
            for (std::size_t j = 0; j < m; ++j)
                if (design.cell_id[j] == c) members.push_back(v[j]);
            const std::size_t k = members.size();
            if (k < 3) continue;
            const double cv = k == 3    ? trimmed_variance(members, 1.0 / 3, 2.04)
                              : k <= 23 ? trimmed_variance(members, 1.0 / 4, 1.86)
                                        : trimmed_variance(members, 1.0 / 8, 1.51);
            if (cv > var) var = cv;  // NB: a NaN cell variance never wins
        }
    } else {
        var = trimmed_variance(v.first(m), 1.0 / 8, 1.51);
    }
    double s = -0.0;
    for (std::size_t j = 0; j < m; ++j) s += v[j];
    const double mean = s / static_cast<double>(m);
    const double a = (var - mean) / (mean * mean);
    return a > 0.04 ? a : 0.04;
}

std::vector<double> cooks_distances(std::span<const double> y, std::span<const double> sf, const Design& design,
                                    const BetaFit& fit) {
    const std::size_t m = design.n_samples;
    const double p = static_cast<double>(design.n_coefs);
    std::vector<double> v(m);
    for (std::size_t j = 0; j < m; ++j) v[j] = y[j] / sf[j];
    const double alpha = robust_mom_disp(v, design);
    std::vector<double> out(m);
    for (std::size_t j = 0; j < m; ++j) {
        const double mu = fit.mu[j], h = fit.hat_diag[j];
        out[j] = (y[j] - mu) * (y[j] - mu) / (alpha * mu * mu + mu) / p * h / ((1 - h) * (1 - h));
    }
    return out;
}

double gene_max_cooks(std::span<const double> row, const std::vector<bool>& cell3, std::size_t m, std::size_t p) {
    bool any = false;
    for (std::size_t j = 0; j < m; ++j) any = any || cell3[j];
    if (!(p < m) || !any) return nan_v;
    double best = -inf_v;
    for (std::size_t j = 0; j < m; ++j)
        if (cell3[j] && row[j] > best) best = row[j];
    return best;
}

double cooks_cutoff(std::size_t n_samples, std::size_t n_coefs) {
    if (n_coefs == 0 || n_samples <= n_coefs) return nan_v;
    return platform::f_quantile(0.99, static_cast<double>(n_coefs), static_cast<double>(n_samples - n_coefs));
}

std::optional<Replacement> replace_outliers(std::span<const double> counts, std::span<const double> sf,
                                            const Design& design, std::span<const double> cooks,
                                            std::span<const std::size_t> fitted, const FitOptions& options) {
    const std::size_t m = design.n_samples;
    const std::vector<bool> replaceable = design.n_or_more(options.min_replicates_for_replace);
    bool any = false;
    for (std::size_t j = 0; j < m; ++j) any = any || replaceable[j];
    if (!any) return std::nullopt;

    const double cutoff = cooks_cutoff(m, design.n_coefs);
    Replacement out;
    out.counts.assign(counts.begin(), counts.end());
    out.replace.assign(m == 0 ? 0 : counts.size() / m, false);
    std::vector<double> q(m);
    for (std::size_t g : fitted) {
        const double* c = cooks.data() + g * m;
        bool flagged = false;
        for (std::size_t j = 0; j < m; ++j) flagged = flagged || c[j] > cutoff;
        if (!flagged) continue;
        out.replace[g] = true;
        ++out.n_flagged;
        const double* y = counts.data() + g * m;
        for (std::size_t j = 0; j < m; ++j) q[j] = y[j] / sf[j];
        const double t = trimmed_mean(q, 0.2);
        for (std::size_t j = 0; j < m; ++j)
            if (replaceable[j] && c[j] > cutoff) out.counts[g * m + j] = std::trunc(sf[j] * t);
    }
    return out;
}

ReducedFit reduced_fit(std::span<const double> y, std::span<const double> sf, const Design& reduced, double alpha,
                       const FitOptions& options) {
    bool intercept_only = reduced.n_coefs == 1;
    for (double x : reduced.x) intercept_only = intercept_only && x == 1.0;
    if (!intercept_only) {
        const BetaFit fit = fit_beta(y, sf, reduced, alpha, options);
        return {fit.deviance, fit.converged};
    }
    const std::size_t m = reduced.n_samples;
    double s = -0.0;
    for (std::size_t j = 0; j < m; ++j) s += y[j] / sf[j];
    const double mean = s / static_cast<double>(m);
    const double r = 1.0 / alpha;
    double ll = -0.0;
    for (std::size_t j = 0; j < m; ++j) ll += nb_log_likelihood(y[j], sf[j] * mean, r);
    return {-2.0 * ll, true};
}

void lrt(std::span<const double> deviance_reduced, std::span<const double> deviance, std::size_t df,
         std::vector<double>& statistic, std::vector<double>& pvalue) {
    const std::size_t n = deviance.size();
    statistic.resize(n);
    pvalue.resize(n);
    for (std::size_t g = 0; g < n; ++g) {
        const double s = deviance_reduced[g] - deviance[g];
        statistic[g] = s;
        pvalue[g] = std::isfinite(s) ? platform::chisq_sf(s > 0 ? s : 0.0, static_cast<double>(df)) : nan_v;
    }
}

}  // namespace varrow::deseq
