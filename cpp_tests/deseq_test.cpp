// Engine internals of the differential-expression fit that Python reaches only through whole fits: order
// statistics, the likelihood and its derivative, the coefficient fit's optimality, the trend helpers and
// the design record.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "deseq/beta.hpp"
#include "deseq/design.hpp"
#include "deseq/likelihood.hpp"
#include "deseq/order_stats.hpp"
#include "deseq/outliers.hpp"
#include "deseq/trend.hpp"
#include "platform/rng.hpp"
#include "platform/special.hpp"

namespace ds = varrow::deseq;

namespace {
constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();

ds::Design two_groups(std::size_t m) {
    std::vector<double> x;
    for (std::size_t j = 0; j < m; ++j) x.insert(x.end(), {1.0, j % 2 == 1 ? 1.0 : 0.0});
    return std::move(*ds::Design::make(x, m, 2).value);
}

// Penalised score Xᵀ(y − μ)/(1 + αμ) − λβ at a fit.
std::vector<double> penalised_score(const ds::Design& d, const std::vector<double>& y, double alpha,
                                    const ds::BetaFit& fit) {
    std::vector<double> g(d.n_coefs, 0.0);
    for (std::size_t j = 0; j < d.n_samples; ++j)
        for (std::size_t k = 0; k < d.n_coefs; ++k)
            g[k] += d.x[j * d.n_coefs + k] * (y[j] - fit.mu[j]) / (1 + alpha * fit.mu[j]);
    for (std::size_t k = 0; k < d.n_coefs; ++k) g[k] -= ds::ridge_lambda * fit.beta[k];
    return g;
}
}  // namespace

TEST(OrderStats, MedianAndTrimmedMean) {
    using V = std::vector<double>;
    EXPECT_EQ(ds::median(V{3, 1, 2}), 2);
    EXPECT_EQ(ds::median(V{4, 1, 3, 2}), 2.5);
    EXPECT_TRUE(std::isnan(ds::median(V{})));
    EXPECT_EQ(ds::median(V{1, nan_, 2}), 2);
    const double z = ds::median(V{-0.0, 0.0});
    EXPECT_EQ(z, 0.0);
    EXPECT_FALSE(std::signbit(z));
    const V v{1, 2, 3, 4, 100};
    EXPECT_EQ(ds::trimmed_mean(v, 0), 22);
    EXPECT_EQ(ds::trimmed_mean(v, 0.2), 3);
    EXPECT_EQ(ds::trimmed_mean(v, 0.5), 3);
    EXPECT_EQ(ds::trimmed_mean(V{4, 1, 3, 2}, 0.2), 2.5);
    for (double t : {0.0, 0.2, 0.5}) EXPECT_TRUE(std::isnan(ds::trimmed_mean(V{}, t)));
    EXPECT_EQ(ds::mean_inverse(V{0.5, 1, 2}), 3.5 / 3);
}

TEST(Design, CellsHatAndRank) {
    EXPECT_EQ(ds::Design::make({}, 0, 0).message, "model matrix must be (n_samples, n_coefs)");
    EXPECT_EQ(ds::Design::make({1, 1, 1, 1, 1, 1}, 3, 2).message,
              "the model matrix is not full rank, so the model cannot be fit as specified");
    const auto ones = ds::Design::make({1, 1, 1, 1}, 4, 1);
    ASSERT_TRUE(ones);
    EXPECT_EQ(ones.value->n_cells, 1u);
    for (double h : ones.value->hat) EXPECT_DOUBLE_EQ(h, 0.25);
    for (double h : ones.value->xtx_inv_xt) EXPECT_DOUBLE_EQ(h, 0.25);
    const auto d = ds::Design::make({1, 0, 1, 1, 1, -0.0, 1, 1}, 4, 2);
    ASSERT_TRUE(d);
    EXPECT_EQ(d.value->cell_id, (std::vector<std::size_t>{0, 1, 0, 1}));
    EXPECT_EQ(d.value->cell_size, (std::vector<std::size_t>{2, 2, 2, 2}));
    const auto n = ds::Design::make({1, nan_, 1, nan_, 1, 0, 1, 1}, 4, 2);
    ASSERT_TRUE(n);  // NaN is not a pivot failure; its rows form cells of their own
    EXPECT_EQ(n.value->n_cells, 4u);
    const auto three = ds::Design::make({1, 1, 1, 1, 1, 1}, 6, 1);
    EXPECT_EQ(three.value->n_or_more(2.5), std::vector<bool>(6, true));
    EXPECT_EQ(three.value->n_or_more(6.5), std::vector<bool>(6, false));
}

TEST(Likelihood, SeriesBranchMatchesLogGamma) {
    for (double y : {0.0, 3.0, 250.0})
        for (double mu : {0.5, 20.0, 400.0}) {
            const double r = 15.0;
            const double exact = varrow::platform::lgamma(y + r) - varrow::platform::lgamma(r) -
                                 y * std::log(mu + r) - r * std::log1p(mu / r);
            EXPECT_NEAR(ds::nb_core(y, mu, r), exact, 1e-12 * std::fabs(exact) + 1e-13) << y << " " << mu;
        }
}

TEST(Likelihood, DerivativeMatchesFiniteDifference) {
    const auto d = two_groups(8);
    const std::vector<double> y = {3, 17, 0, 40, 9, 22, 5, 61};
    const std::vector<double> mu = {6, 25, 5, 38, 6, 27, 5, 45};
    for (auto prior : {std::optional<ds::LogPrior>{}, std::optional<ds::LogPrior>{ds::LogPrior{-2.0, 0.5}}})
        for (double la : {-6.0, -2.5, -0.7, 1.2}) {
            const double h = 1e-5;
            const double fd = (ds::log_posterior(y, mu, d, prior, la + h) - ds::log_posterior(y, mu, d, prior, la - h)) /
                              (2 * h);
            EXPECT_NEAR(ds::dlog_posterior(y, mu, d, prior, la), fd, 1e-6 * (1 + std::fabs(fd))) << la;
        }
    // α negligible for every sample: each contributes ((y − μ)² − y)/2 before the factor α. The Cox–Reid
    // part depends on μ only, so it cancels in the difference of two count vectors.
    const double la = -40;
    const std::vector<double> y2 = {0, 0, 0, 0, 0, 0, 0, 0};
    double g = 0;
    for (int j = 0; j < 8; ++j) g += ((y[j] - mu[j]) * (y[j] - mu[j]) - y[j]) * 0.5 - mu[j] * mu[j] * 0.5;
    const double diff = ds::dlog_posterior(y, mu, d, std::nullopt, la) - ds::dlog_posterior(y2, mu, d, std::nullopt, la);
    EXPECT_NEAR(diff, std::exp(la) * g, 1e-9 * std::exp(la) * std::fabs(g));
    // Zero means: XᵀWX singular, so the Cox–Reid term is +∞.
    EXPECT_EQ(ds::log_posterior(y, std::vector<double>(8, 0.0), d, std::nullopt, -1.0),
              std::numeric_limits<double>::infinity());
}

TEST(Likelihood, LineSearchWithoutIterationsAndGrid) {
    const auto d = two_groups(4);
    const std::vector<double> y = {3, 17, 8, 40}, mu = {5, 28, 5, 28};
    ds::FitOptions opt;
    opt.disp_maxit = 0;
    const auto r = ds::fit_disp(y, mu, d, -1.5, -20, std::nullopt, opt);
    EXPECT_EQ(r.log_alpha, -1.5);
    EXPECT_EQ(r.iterations, 0u);
    EXPECT_EQ(r.initial_lp, r.last_lp);
    // The line search and the grid agree on the maximiser to within a fine-grid step.
    opt.disp_maxit = 100;
    const auto s = ds::fit_disp(y, mu, d, -1.5, -20, std::nullopt, opt);
    const double step = (std::log(10.0) + 18.420680743952367) / 19 * 2 / 19;
    EXPECT_NEAR(std::log(ds::fit_disp_grid(y, mu, d, std::nullopt)), s.log_alpha, step);
}

TEST(CoefficientFit, PenalisedScoreVanishes) {
    const auto d = two_groups(10);
    const std::vector<double> y = {12, 40, 7, 55, 9, 33, 15, 61, 0, 47};
    const std::vector<double> sf = {0.8, 1.1, 1.0, 0.9, 1.3, 1.2, 0.7, 1.0, 1.1, 0.95};
    for (std::size_t maxit : {std::size_t{100}, std::size_t{1}}) {  // 1: IRLS never converges, Newton decides
        ds::FitOptions opt;
        opt.beta_maxit = maxit;
        const auto fit = ds::fit_beta(y, sf, d, 0.1, opt);
        EXPECT_TRUE(fit.converged);
        if (maxit == 1) {
            EXPECT_EQ(fit.iterations, 1u);
        } else {
            EXPECT_GE(fit.iterations, 2u);
        }
        for (double g : penalised_score(d, y, 0.1, fit)) EXPECT_NEAR(g, 0.0, 1e-3);
    }
    // A group of zeros drives its coefficient towards −∞: Newton holds it inside the box.
    const std::vector<double> z = {0, 40, 0, 55, 0, 33, 0, 61, 0, 47};
    ds::FitOptions opt;
    const auto fit = ds::fit_beta(z, sf, d, 0.1, opt);
    for (double b : fit.beta) EXPECT_LE(std::fabs(b), ds::newton_box);
}

TEST(Trend, TrigammaAndSmallDfPrior) {
    for (double x : {0.5, 1.0, 2.0, 7.5, 40.0})
        EXPECT_NEAR(ds::trigamma(x), varrow::platform::trigamma(x), 1e-12 * varrow::platform::trigamma(x));
    // Residuals drawn as ln(χ²₂/2) + N(0, 1): the histogram fit recovers a variance near 1.
    varrow::platform::Rng rng(7);
    std::vector<double> res(4000);
    for (double& r : res) {
        const double chi = -2 * std::log(1 - rng.uniform());  // χ² with 2 df
        r = std::log(chi / 2) + rng.normal();
    }
    const double v = ds::prior_var_small_df(res, 2);
    EXPECT_GT(v, 0.7);
    EXPECT_LT(v, 1.3);
}

TEST(Trend, ParametricFitRecoversExactTrend) {
    std::vector<double> means, disps;
    for (int i = 1; i <= 50; ++i) {
        means.push_back(i * 7.0);
        disps.push_back(0.05 + 3.0 / (i * 7.0));
    }
    const auto ab = ds::parametric_fit(means, disps);
    ASSERT_TRUE(ab);
    EXPECT_NEAR(ab->first, 0.05, 1e-8);
    EXPECT_NEAR(ab->second, 3.0, 1e-6);
}

TEST(Outliers, ReplacementAndLrt) {
    const auto d = std::move(*ds::Design::make(std::vector<double>(7, 1.0), 7, 1).value);
    const std::vector<double> counts = {10, 12, 11, 9, 500, 10, 11};
    const double cutoff = ds::cooks_cutoff(7, 1);
    std::vector<double> cooks(7, 0.1);
    cooks[4] = cutoff * 2;
    ds::FitOptions opt;
    const std::vector<std::size_t> fitted = {0};
    const auto r = ds::replace_outliers(counts, std::vector<double>(7, 1.0), d, cooks, fitted, opt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->counts, (std::vector<double>{10, 12, 11, 9, 10, 10, 11}));
    cooks[4] = cutoff;  // equal to the cutoff: not an outlier
    EXPECT_EQ(ds::replace_outliers(counts, std::vector<double>(7, 1.0), d, cooks, fitted, opt)->n_flagged, 0u);
    opt.min_replicates_for_replace = 8;
    EXPECT_FALSE(ds::replace_outliers(counts, std::vector<double>(7, 1.0), d, cooks, fitted, opt));
    EXPECT_NEAR(ds::cooks_cutoff(6, 2), 18.0, 1e-12);
    EXPECT_TRUE(std::isnan(ds::cooks_cutoff(2, 2)));

    std::vector<double> stat, p;
    ds::lrt(std::vector<double>{10, 5, nan_}, std::vector<double>{7, 6, 1}, 1, stat, p);
    EXPECT_EQ(stat[1], -1);
    EXPECT_EQ(p[1], 1.0);
    EXPECT_NEAR(p[0], varrow::platform::chisq_sf(3, 1), 1e-15);
    EXPECT_TRUE(std::isnan(p[2]));
    // Under-dispersed values: the robust moment estimate floors at 0.04.
    EXPECT_EQ(ds::robust_mom_disp(std::vector<double>{10, 10, 11, 10, 10, 11, 10}, d), 0.04);
}
