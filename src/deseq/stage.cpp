#include "deseq/stage.hpp"

#include <algorithm>
#include <cmath>

#include "deseq/likelihood.hpp"
#include "linalg/linalg.hpp"
#include "platform/parallel.hpp"

namespace varrow::deseq {

namespace {

inline double max_disp_of(const Design& d) { return std::max(static_cast<double>(d.n_samples), 10.0); }

}  // namespace

GeneEst gene_est(std::span<const double> y, std::span<const double> sf, double xim, const Design& design,
                 const FitOptions& options) {
    const std::size_t m = design.n_samples, p = design.n_coefs;
    const double md = static_cast<double>(m);
    const double max_disp = max_disp_of(design);

    std::vector<double> q(m), mu0(m);
    double sum = -0.0;
    for (std::size_t j = 0; j < m; ++j) {
        q[j] = y[j] / sf[j];
        sum += q[j];
    }
    const double mean = sum / md;
    double ss = -0.0;
    for (std::size_t j = 0; j < m; ++j) ss += (q[j] - mean) * (q[j] - mean);
    const double var = ss / (md - 1.0);

    linalg::matvec(design.hat, m, m, q, mu0);
    double rs = -0.0;
    for (std::size_t j = 0; j < m; ++j) {
        const double mj = mu0[j] > 1.0 ? mu0[j] : 1.0;
        rs += ((q[j] - mj) * (q[j] - mj) - mj) / (mj * mj);
    }
    const double rough_raw = rs / static_cast<double>(m - p);
    const double rough = rough_raw > 0 ? rough_raw : 0.0;  // NB: NaN gives 0 as well
    const double moments = (var - xim * mean) / (mean * mean);
    const double start = std::isnan(moments) ? rough : std::min(moments, rough);
    const double init = std::min(std::max(start, options.min_disp), max_disp);

    GeneEst est;
    if (design.n_cells == p) {
        est.mu.resize(m);
        for (std::size_t j = 0; j < m; ++j) {
            const double v = sf[j] * mu0[j];
            est.mu[j] = v > options.min_mu ? v : options.min_mu;
        }
    } else {
        est.mu = fit_beta(y, sf, design, init, options).mu;
        for (double& v : est.mu) v = v > options.min_mu ? v : options.min_mu;
    }

    const DispSearch r =
        fit_disp(y, est.mu, design, std::log(init), std::log(options.min_disp / 10), std::nullopt, options);
    double alpha = std::min(std::exp(r.log_alpha), max_disp);
    if (r.last_lp < r.initial_lp + std::fabs(r.initial_lp) / 1e6) alpha = init;
    if ((r.iterations >= options.disp_maxit || r.iterations == 1) && alpha > 10 * options.min_disp)
        alpha = fit_disp_grid(y, est.mu, design, std::nullopt);
    est.disp_gene_est = std::min(floored(alpha, options.min_disp), max_disp);
    est.disp_gene_iter = static_cast<double>(r.iterations);
    return est;
}

MapEst disp_map(std::span<const double> y, const GeneEst& est, double disp_fit, double disp_prior_var,
                double var_log_disp_ests, const Design& design, const FitOptions& options) {
    const double e = est.disp_gene_est;
    const double init = e > 0.1 * disp_fit ? e : disp_fit;
    const LogPrior prior{std::log(disp_fit), disp_prior_var};
    const DispSearch r = fit_disp(y, est.mu, design, std::log(init), std::log(options.min_disp / 10), prior, options);
    const double alpha =
        r.iterations < options.disp_maxit ? std::exp(r.log_alpha) : fit_disp_grid(y, est.mu, design, prior);
    MapEst out;
    out.disp_map = std::min(floored(alpha, options.min_disp), max_disp_of(design));
    out.disp_outlier = std::log(e) > std::log(disp_fit) + std::sqrt(var_log_disp_ests) * options.outlier_sd;
    out.dispersion = out.disp_outlier ? e : out.disp_map;
    return out;
}

Stage fit_genes(std::span<const double> counts, std::span<const std::size_t> genes, std::span<const double> sf,
                double xim, const Design& design, const FitOptions& options, TrendContext& trend_ctx,
                std::span<const double> base_mean) {
    const std::size_t m = design.n_samples, n = genes.size();
    auto row = [&](std::size_t k) { return counts.subspan(genes[k] * m, m); };

    const auto ests = platform::ordered_map<GeneEst>(
        n, [&](std::size_t k) { return gene_est(row(k), sf, xim, design, options); });

    Stage st;
    st.disp_gene_est.resize(n);
    st.disp_gene_iter.resize(n);
    std::vector<double> means(n);
    for (std::size_t k = 0; k < n; ++k) {
        st.disp_gene_est[k] = ests[k].disp_gene_est;
        st.disp_gene_iter[k] = ests[k].disp_gene_iter;
        means[k] = base_mean[genes[k]];
    }

    TrendRecord trend;
    {
        std::lock_guard lock(trend_ctx.record_mutex);
        if (!trend_ctx.record) {
            TrendRecord rec = fit_trend(st.disp_gene_est, means, options, trend_ctx.requested, trend_ctx.n_samples,
                                        trend_ctx.n_coefs, trend_ctx.messages);
            rec.run_map = std::any_of(st.disp_gene_est.begin(), st.disp_gene_est.end(),
                                      [&](double e) { return e >= 100 * options.min_disp; });
            trend_ctx.record = std::move(rec);
        }
        trend = *trend_ctx.record;
        st.disp.disp_fit.resize(n);
        for (std::size_t k = 0; k < n; ++k) st.disp.disp_fit[k] = trend.value_at(means[k]);
    }
    st.disp_prior_var = trend.disp_prior_var;
    st.var_log_disp_ests = trend.var_log_disp_ests;

    // MAP dispersion and the final coefficient fit depend only on the gene itself: one task per gene.
    struct Final {
        MapEst map;
        BetaFit beta;
    };
    auto finals = platform::ordered_map<Final>(n, [&](std::size_t k) {
        MapEst map{10 * options.min_disp, 10 * options.min_disp, false};
        if (trend.run_map)
            map = disp_map(row(k), ests[k], st.disp.disp_fit[k], trend.disp_prior_var, trend.var_log_disp_ests, design,
                           options);
        return Final{map, fit_beta(row(k), sf, design, map.dispersion, options)};
    });
    st.disp.disp_map.resize(n);
    st.disp.dispersion.resize(n);
    st.disp.disp_outlier.resize(n);
    st.betas.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        st.disp.disp_map[k] = finals[k].map.disp_map;
        st.disp.dispersion[k] = finals[k].map.dispersion;
        st.disp.disp_outlier[k] = finals[k].map.disp_outlier;
        st.betas.push_back(std::move(finals[k].beta));
    }
    return st;
}

}  // namespace varrow::deseq
