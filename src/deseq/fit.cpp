#include "deseq/fit.hpp"

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "deseq/order_stats.hpp"
#include "deseq/outliers.hpp"
#include "deseq/stage.hpp"
#include "platform/failure.hpp"
#include "platform/parallel.hpp"

namespace varrow::deseq {

namespace {

constexpr double ln2 = 0.6931471805599453;
constexpr double ln2_sq = 0.4804530139182014;

std::optional<std::string> check_inputs(std::span<const double> counts, std::size_t n_genes, const Design& design,
                                        const std::optional<std::vector<double>>& sf, const FitOptions& options,
                                        const Design* reduced) {
    const std::size_t m = design.n_samples, p = design.n_coefs;
    if (reduced && (reduced->n_samples != m || reduced->n_coefs >= p))
        return "the reduced design must have the same samples and fewer coefficients than the full design";
    if (m == 0 ? counts.size() != 0 : (counts.size() / m != n_genes || counts.size() % m != 0))
        return "counts must be (n_genes, n_samples)";
    for (double c : counts)
        if (!std::isfinite(c) || c < 0 || c - std::trunc(c) != 0) return "counts must be non-negative integers";
    if (m <= p)
        return "the number of samples and the number of model coefficients are equal, i.e., there are no replicates "
               "to estimate the dispersion";
    if (sf && sf->size() != m) return "size_factors must have one value per sample";
    // NB: a zero, negative or non-finite factor would make every normalised count and fit NaN, and the
    // replaced counts negative; refuse it instead of returning such a fit.
    if (sf)
        for (double f : *sf)
            if (!(std::isfinite(f) && f > 0)) return "size_factors must be finite and positive";
    if (!(std::isfinite(options.min_mu) && options.min_mu > 0)) return "min_mu must be positive and finite";
    return std::nullopt;
}

// The shortest decimal text that reads back as v, never with an exponent ("7" for 7.0, "3.5").
std::string plain_decimal(double v) {
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

void store_base_stats(Fit& fit, const std::vector<BaseStats>& stats) {
    for (std::size_t g = 0; g < stats.size(); ++g) {
        fit.base_mean[g] = stats[g].base_mean;
        fit.base_var[g] = stats[g].base_var;
    }
}

std::vector<BaseStats> all_base_stats(std::span<const double> counts, std::size_t n_genes, std::span<const double> sf) {
    const std::size_t m = sf.size();
    return platform::ordered_map<BaseStats>(n_genes,
                                            [&](std::size_t g) { return base_stats(counts.subspan(g * m, m), sf); });
}

void store_stage(Fit& fit, std::span<const std::size_t> genes, const Stage& st, std::size_t p) {
    for (std::size_t k = 0; k < genes.size(); ++k) {
        const std::size_t g = genes[k];
        fit.disp_gene_est[g] = st.disp_gene_est[k];
        fit.disp_gene_iter[g] = st.disp_gene_iter[k];
        fit.disp_fit[g] = st.disp.disp_fit[k];
        fit.disp_map[g] = st.disp.disp_map[k];
        fit.dispersion[g] = st.disp.dispersion[k];
        fit.disp_outlier[g] = st.disp.disp_outlier[k];
        const BetaFit& b = st.betas[k];
        for (std::size_t c = 0; c < p; ++c) fit.beta[g * p + c] = b.beta[c] / ln2;
        for (std::size_t c = 0; c < p * p; ++c) fit.beta_cov[g * p * p + c] = b.beta_cov[c] / ln2_sq;
        fit.beta_conv[g] = b.converged;
        fit.beta_iter[g] = static_cast<double>(b.iterations);
        fit.deviance[g] = b.deviance;
    }
}

void fit_reduced(Fit& fit, std::span<const double> counts, std::span<const std::size_t> genes,
                 std::span<const double> sf, const Design& reduced, const FitOptions& options) {
    const std::size_t m = sf.size();
    const auto res = platform::ordered_map<ReducedFit>(genes.size(), [&](std::size_t k) {
        const std::size_t g = genes[k];
        return reduced_fit(counts.subspan(g * m, m), sf, reduced, fit.dispersion[g], options);
    });
    for (std::size_t k = 0; k < genes.size(); ++k) {
        (*fit.deviance_reduced)[genes[k]] = res[k].deviance;
        (*fit.beta_conv_reduced)[genes[k]] = res[k].converged;
    }
}

// Takes every result whose length the arguments fix, so that sizes no memory can hold are refused before
// any work; the fit then fills these same buffers (every later assign and resize stays within them).
void reserve_results(Fit& fit, std::size_t g_n, std::size_t m, std::size_t p, bool reduced) {
    fit.beta_cov.reserve(platform::checked_mul(g_n, platform::checked_mul(p, p)));
    fit.cooks.reserve(platform::checked_mul(g_n, m));
    fit.beta.reserve(platform::checked_mul(g_n, p));
    for (std::vector<double>* v : {&fit.base_mean, &fit.base_var, &fit.disp_gene_est, &fit.disp_gene_iter,
                                   &fit.disp_fit, &fit.disp_map, &fit.dispersion, &fit.beta_iter, &fit.deviance,
                                   &fit.max_cooks})
        v->reserve(g_n);
    for (std::vector<std::uint8_t>* v : {&fit.all_zero, &fit.disp_outlier, &fit.beta_conv, &fit.replace})
        v->reserve(g_n);
    if (reduced) {
        fit.deviance_reduced.emplace().reserve(g_n);
        fit.beta_conv_reduced.emplace().reserve(g_n);
        fit.lrt_statistic.emplace().reserve(g_n);
        fit.lrt_pvalue.emplace().reserve(g_n);
    }
}

}  // namespace

BaseStats base_stats(std::span<const double> y, std::span<const double> sf) {
    const std::size_t m = sf.size();
    double s = -0.0;
    bool all_zero = true;
    for (std::size_t j = 0; j < m; ++j) {
        s += y[j] / sf[j];
        all_zero = all_zero && y[j] == 0;
    }
    const double mean = s / static_cast<double>(m);
    double ss = -0.0;
    for (std::size_t j = 0; j < m; ++j) {
        const double d = y[j] / sf[j] - mean;
        ss += d * d;
    }
    return {mean, ss / static_cast<double>(m - 1), all_zero};
}

Outcome<Fit> deseq(std::span<const double> counts, std::size_t n_genes, const Design& design,
                   std::optional<std::vector<double>> size_factors, bool poscounts, const FitOptions& options,
                   const Design* reduced) {
    if (auto msg = check_inputs(counts, n_genes, design, size_factors, options, reduced))
        return Outcome<Fit>::fail(std::move(*msg));
    const std::size_t g_n = n_genes, m = design.n_samples, p = design.n_coefs;
    Fit fit;
    reserve_results(fit, g_n, m, p, reduced != nullptr);

    std::vector<double> sf;
    if (size_factors) {
        sf = std::move(*size_factors);
    } else {
        auto computed = deseq::size_factors(counts, g_n, m, poscounts);
        if (!computed) return Outcome<Fit>::fail(std::move(computed.message));
        sf = std::move(*computed.value);
    }
    const double xim = mean_inverse(sf);

    const auto stats = all_base_stats(counts, g_n, sf);
    std::vector<std::size_t> fitted;
    for (std::size_t g = 0; g < g_n; ++g)
        if (!stats[g].all_zero) fitted.push_back(g);
    if (fitted.empty()) return Outcome<Fit>::fail("all genes have zero counts");

    fit.base_mean.resize(g_n);
    fit.base_var.resize(g_n);
    fit.all_zero.resize(g_n);
    store_base_stats(fit, stats);
    for (std::size_t g = 0; g < g_n; ++g) fit.all_zero[g] = stats[g].all_zero;

    MessageList messages;
    TrendContext trend_ctx{{}, std::nullopt, options.fit_type, messages, m, p};
    const Stage first = fit_genes(counts, fitted, sf, xim, design, options, trend_ctx, fit.base_mean);
    {
        std::lock_guard lock(messages.mutex);
        fit.messages = std::move(messages.texts);
        messages.texts.clear();
    }
    {
        std::lock_guard lock(trend_ctx.record_mutex);
        VARROW_CHECK(trend_ctx.record.has_value(), "deseq: the first stage left the trend record empty");
        fit.trend = trend_ctx.record->coefs;
        fit.fit_type = trend_ctx.record->fit_type;
    }

    fit.disp_gene_est.assign(g_n, nan_v);
    fit.disp_gene_iter.assign(g_n, nan_v);
    fit.disp_fit.assign(g_n, nan_v);
    fit.disp_map.assign(g_n, nan_v);
    fit.dispersion.assign(g_n, nan_v);
    fit.disp_outlier.assign(g_n, 0);
    fit.beta.assign(platform::checked_mul(g_n, p), nan_v);
    fit.beta_cov.assign(platform::checked_mul(g_n, platform::checked_mul(p, p)), nan_v);
    fit.beta_conv.assign(g_n, 0);
    fit.beta_iter.assign(g_n, nan_v);
    fit.deviance.assign(g_n, nan_v);
    fit.cooks.assign(platform::checked_mul(g_n, m), nan_v);
    fit.max_cooks.assign(g_n, nan_v);
    fit.replace.assign(g_n, 0);
    fit.disp_prior_var = first.disp_prior_var;
    fit.var_log_disp_ests = first.var_log_disp_ests;
    if (reduced) {
        fit.deviance_reduced->assign(g_n, nan_v);
        fit.beta_conv_reduced->assign(g_n, 0);
    }
    store_stage(fit, fitted, first, p);

    if (reduced) fit_reduced(fit, counts, fitted, sf, *reduced, options);

    const auto cooks = platform::ordered_map<std::vector<double>>(fitted.size(), [&](std::size_t k) {
        return cooks_distances(counts.subspan(fitted[k] * m, m), sf, design, first.betas[k]);
    });
    for (std::size_t k = 0; k < fitted.size(); ++k)
        std::copy(cooks[k].begin(), cooks[k].end(), fit.cooks.begin() + fitted[k] * m);
    const std::vector<bool> cell3 = design.n_or_more(3.0);
    for (std::size_t g : fitted)
        fit.max_cooks[g] = gene_max_cooks(std::span<const double>(fit.cooks).subspan(g * m, m), cell3, m, p);

    auto replaced = replace_outliers(counts, sf, design, fit.cooks, fitted, options);
    if (replaced) {
        for (std::size_t g = 0; g < g_n; ++g) fit.replace[g] = replaced->replace[g];
    }
    if (replaced && replaced->n_flagged > 0) {
        const std::vector<double>& new_counts = replaced->counts;
        const auto new_stats = all_base_stats(new_counts, g_n, sf);
        store_base_stats(fit, new_stats);
        std::vector<std::size_t> refit, newly_zero;
        for (std::size_t g = 0; g < g_n; ++g) {
            if (!replaced->replace[g]) continue;
            (new_stats[g].all_zero ? newly_zero : refit).push_back(g);
        }
        if (!refit.empty()) {
            fit.messages.push_back("replacing outliers and refitting for " + std::to_string(replaced->n_flagged) +
                                   " genes (min_replicates_for_replace = " +
                                   plain_decimal(options.min_replicates_for_replace) + ")");
            const Stage second = fit_genes(new_counts, refit, sf, xim, design, options, trend_ctx, fit.base_mean);
            store_stage(fit, refit, second, p);
            if (reduced) fit_reduced(fit, new_counts, refit, sf, *reduced, options);
            for (std::size_t g : newly_zero) {
                for (std::size_t c = 0; c < p; ++c) fit.beta[g * p + c] = nan_v;
                fit.deviance[g] = nan_v;
                if (reduced) (*fit.deviance_reduced)[g] = nan_v;
            }
            const std::vector<bool> replaceable = design.n_or_more(options.min_replicates_for_replace);
            std::vector<double> masked(m);
            for (std::size_t g = 0; g < g_n; ++g) {
                if (fit.all_zero[g]) {
                    fit.max_cooks[g] = nan_v;
                    continue;
                }
                for (std::size_t j = 0; j < m; ++j) masked[j] = replaceable[j] ? 0.0 : fit.cooks[g * m + j];
                fit.max_cooks[g] = gene_max_cooks(masked, cell3, m, p);
            }
        }
        fit.replace_counts = std::move(replaced->counts);
    }

    if (reduced) {
        lrt(*fit.deviance_reduced, fit.deviance, p - reduced->n_coefs, *fit.lrt_statistic, *fit.lrt_pvalue);
    }
    fit.size_factors = std::move(sf);
    return Outcome<Fit>::ok(std::move(fit));
}

}  // namespace varrow::deseq
