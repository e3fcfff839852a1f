#include "deseq/likelihood.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "linalg/linalg.hpp"
#include "platform/special.hpp"

namespace varrow::deseq {

namespace {

// Stirling series of ln Γ(z) − ((z − ½)ln z − z + ½ ln 2π), to the term in z⁻⁷.
inline double stirling_tail(double z) {
    const double w = 1.0 / (z * z);
    return (0.08333333333333333 - w * (0.002777777777777778 - (0.0007936507936507937 - w / 1680.0) * w)) * (1.0 / z);
}

// Asymptotic series of ψ(z) − ln z.
inline double digamma_tail(double z) {
    const double w = 1.0 / (z * z);
    return -0.5 / z - (0.08333333333333333 - (0.008333333333333333 - (0.003968253968253968 - w / 240.0) * w) * w) * w;
}

// XᵀWX with w_i = 1/(1/mu_i + α), the information matrix behind the Cox–Reid term, factorised; `w` keeps
// the weights.
std::optional<linalg::Lu> cox_reid_lu(std::span<const double> mu, double alpha, const Design& design,
                                      std::vector<double>& w) {
    w.resize(mu.size());
    for (std::size_t i = 0; i < mu.size(); ++i) w[i] = 1.0 / (1.0 / mu[i] + alpha);
    return linalg::Lu::factorize(linalg::xtwx(design.x, design.n_samples, design.n_coefs, w), design.n_coefs);
}

}  // namespace

double nb_core(double y, double mu, double r) {
    if (r < 15) return platform::lgamma(y + r) - platform::lgamma(r) - y * std::log(mu + r) - r * std::log1p(mu / r);
    // NB: the lgamma difference cancels badly for large r; the series keeps full relative accuracy.
    const double s = y + r;
    return ((s - 0.5) * std::log1p(y / r) - s * std::log1p(mu / r) - y) + stirling_tail(s) - stirling_tail(r);
}

double nb_log_likelihood(double y, double mu, double r) {
    return nb_core(y, mu, r) + (y > 0 ? y * std::log(mu) : 0.0) - platform::lgamma(y + 1.0);
}

double log_posterior(std::span<const double> y, std::span<const double> mu, const Design& design,
                     std::optional<LogPrior> prior, double log_alpha) {
    const double alpha = std::exp(log_alpha);
    double ll = -0.0;
    for (std::size_t i = 0; i < std::min(y.size(), mu.size()); ++i) ll += nb_core(y[i], mu[i], 1.0 / alpha);
    std::vector<double> w;
    const auto lu = cox_reid_lu(mu, alpha, design, w);
    const double cox_reid = lu ? -0.5 * lu->log_abs_det() : inf_v;
    double prior_term = 0.0;
    if (prior) prior_term = -0.5 * (log_alpha - prior->mean) * (log_alpha - prior->mean) / prior->variance;
    return cox_reid + (ll + prior_term);
}

double dlog_posterior(std::span<const double> y, std::span<const double> mu, const Design& design,
                      std::optional<LogPrior> prior, double log_alpha) {
    const double alpha = std::exp(log_alpha);
    const double r = 1.0 / alpha;
    const std::size_t n = std::min(y.size(), mu.size());
    double g = -0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double yi = y[i], mi = mu[i];
        if (r > (yi + 1.0 + mi) * 1e6) {
            // NB: α is negligible for this sample; the limit avoids cancelling digamma differences.
            g += ((yi - mi) * (yi - mi) - yi) * 0.5;
            continue;
        }
        const double d = r < 15 ? platform::digamma(r) - platform::digamma(r + yi)
                                : digamma_tail(r) - std::log1p(yi / r) - digamma_tail(r + yi);
        g += (std::log1p(mi / r) + d - mi / (r + mi) + yi / (r + mi)) * (r * r);
    }

    const std::size_t m = design.n_samples, p = design.n_coefs;
    std::vector<double> w;
    double cr = 0.0;
    if (const auto lu = cox_reid_lu(mu, alpha, design, w)) {
        const auto a_inv = lu->inverse();
        for (double& wi : w) wi = -(wi * wi);
        const auto b = linalg::xtwx(design.x, m, p, w);
        double trace = 0.0;
        for (std::size_t i = 0; i < p; ++i)
            for (std::size_t j = 0; j < p; ++j) trace += a_inv[i * p + j] * b[j * p + i];
        cr = -0.5 * trace;
    }
    double prior_term = 0.0;
    if (prior) prior_term = -(log_alpha - prior->mean) / prior->variance;
    return alpha * (g + cr) + prior_term;
}

DispSearch fit_disp(std::span<const double> y, std::span<const double> mu, const Design& design,
                    double log_alpha_start, double min_log_alpha, std::optional<LogPrior> prior,
                    const FitOptions& options) {
    const double a0 = log_alpha_start;
    const double lp0 = log_posterior(y, mu, design, prior, a0);
    double dlp = dlog_posterior(y, mu, design, prior, a0);
    if (options.disp_maxit == 0) return {a0, 0, lp0, lp0};

    double a = a0, lp = lp0, kappa = options.kappa_0;
    std::size_t accepted = 0;
    for (std::size_t t = 1; t <= options.disp_maxit; ++t) {
        const double proposal = dlp * kappa + a;
        if (proposal < -30) kappa = (-30 - a) / dlp;
        if (proposal > 10) kappa = (10 - a) / dlp;
        const double a_new = dlp * kappa + a;
        const double lp_new = log_posterior(y, mu, design, prior, a_new);
        // NB: written so that a NaN on either side rejects the step.
        if (!(-lp_new <= kappa * -1e-4 * dlp * dlp - lp)) {
            kappa = kappa / 2;
            continue;
        }
        if (lp_new - lp < options.disp_tol) return {a_new, t, lp0, lp_new};
        if (a_new < min_log_alpha) return {a_new, t, lp0, lp};
        lp = lp_new;
        a = a_new;
        ++accepted;
        dlp = dlog_posterior(y, mu, design, prior, a);
        kappa = std::min(1.1 * kappa, options.kappa_0);
        if (accepted % 5 == 0) kappa = kappa / 2;
    }
    return {a, options.disp_maxit, lp0, lp};
}

namespace {

// The first strictly largest value wins (NaN never does); the first point when none exceeds −∞.
template <class F>
double best_point(F&& point, std::span<const double> y, std::span<const double> mu, const Design& design,
                  std::optional<LogPrior> prior) {
    double best_x = point(0), best = -inf_v;
    for (int i = 0; i < 20; ++i) {
        const double x = point(i);
        const double v = log_posterior(y, mu, design, prior, x);
        if (v > best) {
            best = v;
            best_x = x;
        }
    }
    return best_x;
}

}  // namespace

double fit_disp_grid(std::span<const double> y, std::span<const double> mu, const Design& design,
                     std::optional<LogPrior> prior) {
    constexpr double lo = -18.420680743952367;  // ln 1e-8, whatever min_disp is
    const double span = std::log(std::max(static_cast<double>(design.n_samples), 10.0)) + 18.420680743952367;
    auto coarse = [&](int i) { return (i * span) / 19 + lo; };
    const double centre = best_point(coarse, y, mu, design, prior);
    const double delta = coarse(1) - coarse(0);
    auto fine = [&](int i) { return (centre - delta) + (i * 2 * delta) / 19; };
    return std::exp(best_point(fine, y, mu, design, prior));
}

}  // namespace varrow::deseq
