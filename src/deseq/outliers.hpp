// Cook's distances, replacement of outlying counts, and the likelihood-ratio test against a reduced design.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "deseq/beta.hpp"
#include "deseq/design.hpp"

namespace varrow::deseq {

// Method-of-moments dispersion from a trimmed (outlier-resistant) variance; at least 0.04.
double robust_mom_disp(std::span<const double> v, const Design& design);

std::vector<double> cooks_distances(std::span<const double> y, std::span<const double> sf, const Design& design,
                                    const BetaFit& fit);

// The largest distance over samples in cells of at least 3 (NaN entries skipped); NaN when none qualifies.
double gene_max_cooks(std::span<const double> row, const std::vector<bool>& cell3, std::size_t m, std::size_t p);

// The F(p, m − p) quantile at 0.99 above which a Cook's distance marks an outlier.
double cooks_cutoff(std::size_t n_samples, std::size_t n_coefs);

struct Replacement {
    std::vector<bool> replace;
    std::size_t n_flagged = 0;
    std::vector<double> counts;  // the whole matrix, outlying counts replaced
};

// None when no sample lies in a cell large enough to be replaceable.
std::optional<Replacement> replace_outliers(std::span<const double> counts, std::span<const double> sf,
                                            const Design& design, std::span<const double> cooks,
                                            std::span<const std::size_t> fitted, const FitOptions& options);

struct ReducedFit {
    double deviance;
    bool converged;
};

ReducedFit reduced_fit(std::span<const double> y, std::span<const double> sf, const Design& reduced, double alpha,
                       const FitOptions& options);

// Statistic deviance_reduced − deviance and its χ²(df) upper tail, per gene.
void lrt(std::span<const double> deviance_reduced, std::span<const double> deviance, std::size_t df,
         std::vector<double>& statistic, std::vector<double>& pvalue);

}  // namespace varrow::deseq
