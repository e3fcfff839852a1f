// Negative-binomial likelihood of one gene and the search for its dispersion α (variance μ + αμ²),
// maximising the Cox–Reid-adjusted log posterior of ln α, optionally under a normal prior.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "deseq/design.hpp"

namespace varrow::deseq {

// Normal prior on ln α.
struct LogPrior {
    double mean;
    double variance;
};

struct DispSearch {
    double log_alpha;
    std::size_t iterations;
    double initial_lp;
    double last_lp;
};

// The part of ln NB(y; mu, size r) that depends on r.
double nb_core(double y, double mu, double r);

// Full per-sample log-likelihood ln NB(y; mu, 1/alpha) given r = 1/alpha.
double nb_log_likelihood(double y, double mu, double r);

double log_posterior(std::span<const double> y, std::span<const double> mu, const Design& design,
                     std::optional<LogPrior> prior, double log_alpha);
// d log_posterior / d log_alpha.
double dlog_posterior(std::span<const double> y, std::span<const double> mu, const Design& design,
                      std::optional<LogPrior> prior, double log_alpha);

// Backtracking line search with an Armijo test.
DispSearch fit_disp(std::span<const double> y, std::span<const double> mu, const Design& design,
                    double log_alpha_start, double min_log_alpha, std::optional<LogPrior> prior,
                    const FitOptions& options);

// Two-level grid search over ln α; returns α itself.
double fit_disp_grid(std::span<const double> y, std::span<const double> mu, const Design& design,
                     std::optional<LogPrior> prior);

}  // namespace varrow::deseq
