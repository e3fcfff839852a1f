// Coefficient fit of one gene's negative-binomial GLM for a fixed dispersion: ridge-penalised IRLS, with a
// damped, box-constrained Newton method on the penalised log-likelihood when IRLS gives no usable answer.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "deseq/design.hpp"

namespace varrow::deseq {

// Ridge of 1e-6 on log2-scale coefficients, in natural-log units: 1e-6 / (ln 2)².
inline constexpr double ridge_lambda = 2.081368981005608e-06;
// Box of the Newton fallback: |β| ≤ 30·ln 2.
inline constexpr double newton_box = 20.79441541679836;

struct BetaFit {
    std::vector<double> beta;      // n_coefs, natural-log units
    std::vector<double> beta_cov;  // n_coefs × n_coefs; all NaN when A + λI is singular
    std::vector<double> hat_diag;  // n_samples; all NaN when A + λI is singular
    std::vector<double> mu;        // s·exp(Xβ), not floored
    std::size_t iterations = 0;
    double deviance = 0.0;
    bool converged = false;
};

struct NewtonResult {
    std::vector<double> beta;
    bool converged;
};

BetaFit fit_beta(std::span<const double> y, std::span<const double> sf, const Design& design, double alpha,
                 const FitOptions& options);

BetaFit finish_beta(double alpha, double min_mu, double r, std::span<const double> beta, std::span<const double> y,
                    std::span<const double> sf, const Design& design);

NewtonResult newton_beta(std::span<const double> y, std::span<const double> sf, const Design& design, double alpha,
                         std::vector<double> start);

}  // namespace varrow::deseq
