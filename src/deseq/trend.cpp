#include "deseq/trend.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "linalg/linalg.hpp"
#include "deseq/order_stats.hpp"
#include "platform/failure.hpp"
#include "platform/parallel.hpp"
#include "platform/special.hpp"

namespace varrow::deseq {

namespace {

double gamma_deviance(std::span<const double> y, std::span<const double> mu) {
    double d = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        const double lg = y[i] == 0 ? 0.0 : std::log(y[i] / mu[i]);
        d += -2.0 * (lg - (y[i] - mu[i]) / mu[i]);
    }
    return d;
}

// Fitted values c₀ + c₁/mean; false when one is not finite and positive.
bool gamma_fitted(std::span<const double> inv_mean, double a, double b, std::vector<double>& mu) {
    bool valid = true;
    for (std::size_t i = 0; i < inv_mean.size(); ++i) {
        mu[i] = inv_mean[i] * b + a;
        valid = valid && std::isfinite(mu[i]) && mu[i] > 0;
    }
    return valid;
}

std::vector<double> prior_residuals(std::span<const double> est, std::span<const double> base_mean,
                                    const TrendRecord& trend, double min_disp) {
    std::vector<double> res;
    for (std::size_t i = 0; i < est.size(); ++i)
        if (est[i] >= 100 * min_disp) res.push_back(std::log(est[i]) - std::log(trend.value_at(base_mean[i])));
    return res;
}

}  // namespace

double TrendRecord::value_at(double base_mean) const {
    if (fit_type == FitType::Parametric && coefs.size() == 2) return coefs[1] / base_mean + coefs[0];
    return coefs[0];
}

void MessageList::append(std::string text) {
    std::lock_guard lock(mutex);
    texts.push_back(std::move(text));
}

std::optional<GammaFit> gamma_identity_glm(std::span<const double> means, std::span<const double> y, double a0,
                                           double b0) {
    const std::size_t n = y.size();
    std::vector<double> x(2 * n), inv_mean(n), mu(n), w(n);
    for (std::size_t i = 0; i < n; ++i) {
        inv_mean[i] = 1.0 / means[i];
        x[2 * i] = 1.0;
        x[2 * i + 1] = inv_mean[i];
    }
    if (!gamma_fitted(inv_mean, a0, b0, mu)) return std::nullopt;
    double dev = gamma_deviance(y, mu);
    std::vector<double> c_old = {a0, b0};
    std::vector<double> c = c_old;
    for (int iter = 0; iter < 25; ++iter) {
        for (std::size_t i = 0; i < n; ++i) w[i] = 1.0 / (mu[i] * mu[i]);
        const auto lu = linalg::Lu::factorize(linalg::xtwx(x, n, 2, w), 2);
        if (!lu) return std::nullopt;
        c = lu->solve(linalg::xtwz(x, n, 2, w, y));
        int halvings = 0;
        while (!gamma_fitted(inv_mean, c[0], c[1], mu)) {
            if (halvings++ == 25) return std::nullopt;
            c[0] = (c[0] + c_old[0]) / 2;
            c[1] = (c[1] + c_old[1]) / 2;
        }
        const double dev_new = gamma_deviance(y, mu);
        if (std::fabs(dev_new - dev) / (std::fabs(dev_new) + 0.1) < 1e-8) return GammaFit{c[0], c[1], true};
        c_old = c;
        dev = dev_new;
    }
    return GammaFit{c[0], c[1], false};
}

std::optional<std::pair<double, double>> parametric_fit(std::span<const double> means, std::span<const double> disps) {
    double a = 0.1, b = 1.0;
    std::vector<double> fm, fd;
    for (int fit = 0;; ++fit) {
        fm.clear();
        fd.clear();
        for (std::size_t i = 0; i < means.size(); ++i) {
            const double ratio = disps[i] / (b / means[i] + a);
            if (ratio > 1e-4 && ratio < 15) {
                fm.push_back(means[i]);
                fd.push_back(disps[i]);
            }
        }
        if (fm.size() < 2) return std::nullopt;
        const auto glm = gamma_identity_glm(fm, fd, a, b);
        if (!glm || !(glm->a > 0) || !(glm->b > 0)) return std::nullopt;
        const double la = std::log(glm->a / a), lb = std::log(glm->b / b);
        if (la * la + lb * lb < 1e-6 && glm->converged) return std::make_pair(glm->a, glm->b);
        if (fit == 10) return std::nullopt;
        a = glm->a;
        b = glm->b;
    }
}

double trigamma(double x) {
    double s = 0.0;
    while (x < 15) {
        s = s + 1.0 / (x * x);
        x = x + 1.0;
    }
    const double w = 1.0 / (x * x);
    const double t = 0.16666666666666666 - (0.03333333333333333 - (w / -30.0 + 0.023809523809523808) * w) * w;
    return t * ((1.0 / x) * w) + (0.5 * w + (s + 1.0 / x));
}

std::vector<double> loess_predict(std::span<const double> xs, std::span<const double> ys, std::size_t q,
                                  std::span<const double> points) {
    VARROW_CHECK(q >= 1 && q <= xs.size() && ys.size() >= xs.size(), "loess_predict: bad neighbourhood size");
    const std::size_t n = xs.size();
    std::vector<double> out(points.size()), d(n), sorted(n);
    for (std::size_t pi = 0; pi < points.size(); ++pi) {
        const double x0 = points[pi];
        for (std::size_t k = 0; k < n; ++k) d[k] = std::fabs(xs[k] - x0);
        sorted = d;
        std::nth_element(sorted.begin(), sorted.begin() + (q - 1), sorted.end());
        const double h = std::max(sorted[q - 1], 1e-12);
        double s[5] = {0, 0, 0, 0, 0}, t[3] = {0, 0, 0};
        for (std::size_t k = 0; k < n; ++k) {
            const double u = d[k] / h;
            if (!(u < 1)) continue;
            const double c = 1 - u * u * u;
            const double wk = c * c * c;
            const double delta = xs[k] - x0;
            double pw = wk;  // W·δᵖ
            for (int e = 0; e < 5; ++e) {
                s[e] += pw;
                if (e < 3) t[e] += pw * ys[k];
                pw *= delta;
            }
        }
        auto lu = linalg::Lu::factorize({s[0], s[1], s[2], s[1], s[2], s[3], s[2], s[3], s[4]}, 3);
        out[pi] = lu ? lu->solve(std::span<const double>(t, 3))[0] : t[0] / s[0];
    }
    return out;
}

double prior_var_small_df(std::span<const double> residuals, std::size_t df) {
    constexpr int n_bins = 40;
    double breaks[n_bins + 1];
    for (int k = -20; k <= 20; ++k) breaks[k + 20] = k / 2.0;
    double counts[n_bins] = {};
    double n_obs = 0;
    for (double r : residuals)
        if (std::fabs(r) < 10) {
            counts[static_cast<int>(std::ceil(2 * (r + 10))) - 1] += 1;
            n_obs += 1;
        }
    double obs[n_bins];
    for (int j = 0; j < n_bins; ++j) obs[j] = counts[j] / (n_obs * 0.5);

    // Cells of ln(χ²_df/df) over [−40, 4] and their probabilities.
    constexpr int n_cells = 4000;
    const double dff = static_cast<double>(df);
    std::vector<double> mid(n_cells), prob(n_cells);
    for (int i = 0; i < n_cells; ++i) {
        const double lo = (i * 44.0) / 4000 - 40, hi = ((i + 1) * 44.0) / 4000 - 40;
        mid[i] = (lo + hi) * 0.5;
        prob[i] = platform::chisq_cdf(std::exp(hi) * dff, dff) - platform::chisq_cdf(std::exp(lo) * dff, dff);
    }

    constexpr std::size_t n_grid = 200;
    const auto kl = platform::ordered_map<double>(n_grid, [&](std::size_t k) {
        const double v = (k * 8.0) / 199;
        double mass[n_bins] = {};
        if (v == 0) {
            for (int i = 0; i < n_cells; ++i)
                for (int j = 0; j < n_bins; ++j)
                    if (breaks[j] < mid[i] && mid[i] <= breaks[j + 1]) mass[j] = prob[i] + mass[j];
        } else {
            const double sd = std::sqrt(v);
            double phi[n_bins + 1];
            for (int i = 0; i < n_cells; ++i) {
                if (prob[i] == 0) continue;
                // NB: the upper edge of bin j is the lower edge of bin j + 1, the same value either way.
                for (int j = 0; j <= n_bins; ++j) phi[j] = platform::normal_cdf((breaks[j] - mid[i]) / sd);
                for (int j = 0; j < n_bins; ++j) mass[j] = (phi[j + 1] - phi[j]) * prob[i] + mass[j];
            }
        }
        double total = 0.0;
        for (double p : mass) total += p;
        double dens[n_bins];
        double small = inf_v;
        for (int j = 0; j < n_bins; ++j) {
            dens[j] = mass[j] / (total * 0.5);
            if (dens[j] > 0 && dens[j] < small) small = dens[j];
            if (obs[j] > 0 && obs[j] < small) small = obs[j];
        }
        double sum = 0.0;
        for (int j = 0; j < n_bins; ++j) sum += obs[j] * (std::log(obs[j] + small) - std::log(dens[j] + small));
        return sum;
    });

    std::vector<double> v_grid(n_grid), fine(1000);
    for (std::size_t k = 0; k < n_grid; ++k) v_grid[k] = (k * 8.0) / 199;
    for (std::size_t j = 0; j < fine.size(); ++j) fine[j] = (j * 8.0) / 999;
    const auto smooth = loess_predict(v_grid, kl, 40, fine);
    std::size_t best = 0;
    double best_v = inf_v;
    for (std::size_t j = 0; j < smooth.size(); ++j)
        if (smooth[j] < best_v) {
            best_v = smooth[j];
            best = j;
        }
    return fine[best];
}

TrendRecord fit_trend(std::span<const double> disp_gene_est, std::span<const double> base_mean,
                      const FitOptions& options, FitType requested, std::size_t n_samples, std::size_t n_coefs,
                      MessageList& messages) {
    const double min_disp = options.min_disp;
    TrendRecord rec;
    std::vector<double> kept_mean, kept_est;
    for (std::size_t i = 0; i < disp_gene_est.size(); ++i)
        if (disp_gene_est[i] > 100 * min_disp) {
            kept_mean.push_back(base_mean[i]);
            kept_est.push_back(disp_gene_est[i]);
        }
    bool use_mean = true;
    if (kept_est.empty()) {
        messages.append("all gene-wise dispersion estimates are within 2 orders of magnitude from the minimum value; "
                        "using their mean as the trend");
    } else if (requested == FitType::Parametric) {
        if (const auto ab = parametric_fit(kept_mean, kept_est)) {
            rec.fit_type = FitType::Parametric;
            rec.coefs = {ab->first, ab->second};
            use_mean = false;
        } else {
            messages.append("the parametric dispersion trend (a + b/mean) did not fit; using fit_type=\"mean\" "
                            "(DESeq2 would substitute a local regression)");
        }
    }
    if (use_mean) {
        std::vector<double> above;
        for (double e : disp_gene_est)
            if (e > 10 * min_disp) above.push_back(e);
        rec.fit_type = FitType::Mean;
        rec.coefs = {above.empty() ? 10 * min_disp : trimmed_mean(above, 0.001)};
    }

    const auto residuals = prior_residuals(disp_gene_est, base_mean, rec, min_disp);
    if (residuals.empty()) {
        rec.disp_prior_var = 0.25;
        rec.var_log_disp_ests = nan_v;
    } else {
        const double c = median(residuals);
        std::vector<double> dev(residuals.size());
        for (std::size_t i = 0; i < dev.size(); ++i) dev[i] = std::fabs(residuals[i] - c);
        const double mad = median(dev);
        rec.var_log_disp_ests = (mad * 1.4826) * (mad * 1.4826);
        VARROW_CHECK(n_samples > n_coefs, "fit_trend: no residual degrees of freedom");
        const std::size_t df = n_samples - n_coefs;
        if (df >= 4) {
            const double v = rec.var_log_disp_ests - trigamma(static_cast<double>(df) / 2);
            rec.disp_prior_var = v > 0.25 ? v : 0.25;
        } else {
            rec.disp_prior_var = std::max(prior_var_small_df(residuals, df), 0.25);
        }
    }
    return rec;
}

}  // namespace varrow::deseq
