#include "deseq/beta.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "deseq/likelihood.hpp"
#include "linalg/linalg.hpp"

namespace varrow::deseq {

namespace {

// μ = max(s·exp(Xβ), min_mu): the means IRLS works with.
void floored_means(const Design& d, std::span<const double> beta, std::span<const double> sf, double min_mu,
                   std::vector<double>& mu) {
    linalg::matvec(d.x, d.n_samples, d.n_coefs, beta, mu);
    for (std::size_t j = 0; j < d.n_samples; ++j) mu[j] = floored(std::exp(mu[j]) * sf[j], min_mu);
}

double deviance_of(std::span<const double> y, std::span<const double> mu, double r) {
    double s = -0.0;
    for (std::size_t j = 0; j < mu.size(); ++j) s += nb_log_likelihood(y[j], mu[j], r);
    return -2.0 * s;
}

void add_ridge(std::vector<double>& a, std::size_t p) {
    for (std::size_t k = 0; k < p; ++k) a[k * p + k] += ridge_lambda;
}

bool all_finite(std::span<const double> v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// F(β) = Σ ℓ(y, s·exp(Xβ)) − ½λ‖β‖², over unfloored means.
double penalised_ll(std::span<const double> y, std::span<const double> sf, const Design& d, double r,
                    std::span<const double> beta, std::vector<double>& mu) {
    linalg::matvec(d.x, d.n_samples, d.n_coefs, beta, mu);
    double ll = -0.0;
    for (std::size_t j = 0; j < d.n_samples; ++j) ll += nb_log_likelihood(y[j], sf[j] * std::exp(mu[j]), r);
    double ss = 0.0;
    for (double b : beta) ss += b * b;
    return ll - 0.5 * ridge_lambda * ss;
}

}  // namespace

BetaFit finish_beta(double alpha, double min_mu, double r, std::span<const double> beta, std::span<const double> y,
                    std::span<const double> sf, const Design& design) {
    const std::size_t m = design.n_samples, p = design.n_coefs;
    BetaFit out;
    out.mu.resize(m);
    linalg::matvec(design.x, m, p, beta, out.mu);
    for (std::size_t j = 0; j < m; ++j) out.mu[j] = std::exp(out.mu[j]) * sf[j];

    std::vector<double> w(m);
    for (std::size_t j = 0; j < m; ++j) {
        const double mf = floored(out.mu[j], min_mu);
        w[j] = mf / (alpha * mf + 1.0);
    }
    const auto a = linalg::xtwx(design.x, m, p, w);
    auto ridged = a;
    add_ridge(ridged, p);
    if (const auto lu = linalg::Lu::factorize(std::move(ridged), p)) {
        const auto v = lu->inverse();
        out.beta_cov = linalg::matmul(linalg::matmul(v, a, p), v, p);
        out.hat_diag.resize(m);
        for (std::size_t j = 0; j < m; ++j) {
            const double* xj = design.x.data() + j * p;
            double s = 0.0;
            for (std::size_t k = 0; k < p; ++k)
                for (std::size_t l = 0; l < p; ++l) s += xj[k] * v[l * p + k] * xj[l];
            out.hat_diag[j] = s * w[j];
        }
    } else {
        out.beta_cov.assign(p * p, nan_v);
        out.hat_diag.assign(m, nan_v);
    }
    out.deviance = deviance_of(y, out.mu, r);
    out.beta.assign(beta.begin(), beta.end());
    out.iterations = 0;
    out.converged = true;
    return out;
}

NewtonResult newton_beta(std::span<const double> y, std::span<const double> sf, const Design& design, double alpha,
                         std::vector<double> start) {
    const std::size_t m = design.n_samples, p = design.n_coefs;
    const double r = 1.0 / alpha;
    std::vector<double> beta = std::move(start), candidate(p), mu(m), g(m), h(m);
    double obj = penalised_ll(y, sf, design, r, beta, mu);
    for (int iter = 0; iter < 200; ++iter) {
        linalg::matvec(design.x, m, p, beta, mu);
        for (std::size_t j = 0; j < m; ++j) {
            const double mj = sf[j] * std::exp(mu[j]);
            const double dj = alpha * mj + 1.0;
            g[j] = (y[j] - mj) / dj;
            h[j] = (alpha * y[j] + 1.0) * mj / (dj * dj);
        }
        std::vector<double> grad(p, 0.0);
        for (std::size_t j = 0; j < m; ++j)
            for (std::size_t k = 0; k < p; ++k) grad[k] += design.x[j * p + k] * g[j];
        for (std::size_t k = 0; k < p; ++k) grad[k] -= ridge_lambda * beta[k];
        auto info = linalg::xtwx(design.x, m, p, h);
        add_ridge(info, p);
        const auto lu = linalg::Lu::factorize(std::move(info), p);
        if (!lu) return {std::move(beta), false};
        const auto step = lu->solve(grad);

        double t = 1.0;
        bool accepted = false;
        double f_new = 0.0;
        for (int c = 0; c < 60; ++c, t /= 2) {
            for (std::size_t k = 0; k < p; ++k) candidate[k] = std::clamp(step[k] * t + beta[k], -newton_box, newton_box);
            f_new = penalised_ll(y, sf, design, r, candidate, mu);
            if (f_new >= obj) {
                accepted = true;
                break;
            }
        }
        if (!accepted) return {std::move(beta), true};
        const bool done = f_new - obj < (std::fabs(f_new) + 0.1) * 1e-10;
        beta = candidate;
        obj = f_new;
        if (done) return {std::move(beta), true};
    }
    return {std::move(beta), false};
}

BetaFit fit_beta(std::span<const double> y, std::span<const double> sf, const Design& design, double alpha,
                 const FitOptions& options) {
    const std::size_t m = design.n_samples, p = design.n_coefs;
    const double r = 1.0 / alpha;

    std::vector<double> v(m);
    for (std::size_t j = 0; j < m; ++j) v[j] = std::log(y[j] / sf[j] + 0.1);
    std::vector<double> beta0(p);
    for (std::size_t c = 0; c < p; ++c) {
        double s = -0.0;
        for (std::size_t j = 0; j < m; ++j) s += design.xtx_inv_xt[c * m + j] * v[j];
        beta0[c] = s;
    }

    std::vector<double> beta = beta0, mu(m), w(m), z(m);
    floored_means(design, beta, sf, options.min_mu, mu);
    double deviance_old = 0.0;
    std::size_t iterations = options.beta_maxit;
    for (std::size_t t = 1; t <= options.beta_maxit; ++t) {
        for (std::size_t j = 0; j < m; ++j) {
            w[j] = mu[j] / (alpha * mu[j] + 1.0);
            z[j] = (y[j] - mu[j]) / mu[j] + std::log(mu[j] / sf[j]);
        }
        auto a = linalg::xtwx(design.x, m, p, w);
        add_ridge(a, p);
        const auto b = linalg::xtwz(design.x, m, p, w, z);
        const auto lu = linalg::Lu::factorize(std::move(a), p);
        if (!lu) break;
        beta = lu->solve(b);
        if (std::any_of(beta.begin(), beta.end(), [](double x) { return !(std::fabs(x) <= 30); })) break;
        floored_means(design, beta, sf, options.min_mu, mu);
        const double deviance = deviance_of(y, mu, r);
        const double conv = std::fabs(deviance - deviance_old) / (std::fabs(deviance) + 0.1);
        if (std::isnan(conv)) break;
        if (t > 1 && conv < options.beta_tol) {
            iterations = t;
            break;
        }
        deviance_old = deviance;
    }
    // NB: the IRLS answer (with its covariance) is only formed when it can be kept; otherwise the Newton
    // fallback's result replaces it, so skipping it changes nothing.
    const bool irls_usable = iterations < options.beta_maxit && all_finite(beta);
    if (irls_usable) {
        BetaFit fit = finish_beta(alpha, options.min_mu, r, beta, y, sf, design);
        bool cov_ok = true;
        for (std::size_t k = 0; k < p; ++k) cov_ok = cov_ok && fit.beta_cov[k * p + k] > 0;
        if (cov_ok) {
            fit.iterations = iterations;
            fit.converged = true;
            return fit;
        }
    }
    const bool in_box =
        std::all_of(beta.begin(), beta.end(), [](double x) { return std::isfinite(x) && std::fabs(x) < newton_box; });
    std::vector<double> start = in_box ? beta : beta0;
    for (double& s : start) s = std::clamp(s, -newton_box, newton_box);
    NewtonResult newton = newton_beta(y, sf, design, alpha, std::move(start));
    BetaFit fit = finish_beta(alpha, options.min_mu, r, newton.beta, y, sf, design);
    fit.iterations = iterations;
    fit.converged = newton.converged;
    return fit;
}

}  // namespace varrow::deseq
