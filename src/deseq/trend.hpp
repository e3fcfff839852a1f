// The dispersion trend (dispersion against mean expression) and the width of the normal prior of the MAP
// dispersions, fitted once per run on the first stage's gene-wise estimates.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "deseq/design.hpp"

namespace varrow::deseq {

struct TrendRecord {
    FitType fit_type = FitType::Parametric;  // the trend actually used
    std::vector<double> coefs;               // Parametric: (a, b); Mean: (m)
    double disp_prior_var = 0.25;
    double var_log_disp_ests = 0.0;
    // Whether MAP dispersions are estimated at all; decided once from the first stage so that a refit
    // stage of a few genes cannot switch it off for them.
    bool run_map = false;

    double value_at(double base_mean) const;
};

// The run's notes, appended in the order they arise.
struct MessageList {
    std::mutex mutex;
    std::vector<std::string> texts;

    void append(std::string text);
};

TrendRecord fit_trend(std::span<const double> disp_gene_est, std::span<const double> base_mean,
                      const FitOptions& options, FitType requested, std::size_t n_samples, std::size_t n_coefs,
                      MessageList& messages);

struct GammaFit {
    double a;
    double b;
    bool converged;
};

// Gamma-family GLM with identity link of y on (1, 1/mean); none on failure.
std::optional<GammaFit> gamma_identity_glm(std::span<const double> means, std::span<const double> y, double a0,
                                           double b0);
// The trend a + b/mean through residual-filtered gamma fits; none on failure.
std::optional<std::pair<double, double>> parametric_fit(std::span<const double> means, std::span<const double> disps);

// ψ′(x) for x > 0, by recurrence up to 15 and the asymptotic series.
double trigamma(double x);

// The prior variance v for which ln(χ²_df/df) + N(0, v) best matches the residuals' histogram.
double prior_var_small_df(std::span<const double> residuals, std::size_t df);

// Local quadratic regression with tricube weights over the q nearest design points, at each point.
std::vector<double> loess_predict(std::span<const double> xs, std::span<const double> ys, std::size_t q,
                                  std::span<const double> points);

}  // namespace varrow::deseq
