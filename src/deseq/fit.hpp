// The differential-expression engine: one DESeq2-method negative-binomial fit of a genes × samples count
// matrix, with size factors, dispersions and their trend, coefficients, Cook's distances, outlier
// replacement and refit, and a likelihood-ratio test against an optional reduced design.
//
// Genes are fitted as independent pool tasks and every result is collected in gene order, so the fit is
// bit-identical for every worker count.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "deseq/design.hpp"

namespace varrow::deseq {

// g genes, m samples, p coefficients; matrices row-major, one row per gene. Genes that are never fitted
// (all counts zero) keep NaN / false.
struct Fit {
    std::vector<double> size_factors;  // m
    std::vector<double> base_mean;     // g (of the replaced counts after a replacement)
    std::vector<double> base_var;      // g
    std::vector<std::uint8_t> all_zero;  // g, before any replacement
    std::vector<double> disp_gene_est;
    std::vector<double> disp_gene_iter;
    std::vector<double> disp_fit;
    std::vector<double> disp_map;
    std::vector<double> dispersion;
    std::vector<std::uint8_t> disp_outlier;
    std::vector<double> beta;      // g × p, log2 units
    std::vector<double> beta_cov;  // g × p × p, (log2)² units
    std::vector<std::uint8_t> beta_conv;
    std::vector<double> beta_iter;
    std::vector<double> deviance;
    std::vector<double> cooks;  // g × m, of the first fit
    std::vector<double> max_cooks;
    std::vector<std::uint8_t> replace;
    std::vector<double> trend;  // (a, b) or (m)
    std::vector<std::string> messages;
    std::optional<std::vector<double>> replace_counts;  // g × m, when some gene was flagged
    std::optional<std::vector<double>> deviance_reduced;
    std::optional<std::vector<std::uint8_t>> beta_conv_reduced;
    std::optional<std::vector<double>> lrt_statistic;
    std::optional<std::vector<double>> lrt_pvalue;
    double disp_prior_var = 0.0;
    double var_log_disp_ests = 0.0;
    FitType fit_type = FitType::Parametric;
};

struct BaseStats {
    double base_mean;
    double base_var;
    bool all_zero;
};

BaseStats base_stats(std::span<const double> y, std::span<const double> sf);

Outcome<Fit> deseq(std::span<const double> counts, std::size_t n_genes, const Design& design,
                   std::optional<std::vector<double>> size_factors, bool poscounts, const FitOptions& options,
                   const Design* reduced);

}  // namespace varrow::deseq
