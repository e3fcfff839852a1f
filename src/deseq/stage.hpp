// The dispersion and coefficient stage of one set of genes: gene-wise dispersions, the run's trend and
// prior (fitted by the first stage, reused by a refit stage), MAP dispersions and final coefficient fits.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "deseq/beta.hpp"
#include "deseq/design.hpp"
#include "deseq/trend.hpp"

namespace varrow::deseq {

struct GeneEst {
    std::vector<double> mu;  // means behind the estimate, floored at min_mu
    double disp_gene_est;
    double disp_gene_iter;
};

struct DispResult {
    std::vector<double> disp_fit;
    std::vector<double> disp_map;
    std::vector<double> dispersion;
    std::vector<bool> disp_outlier;
};

struct Stage {
    std::vector<double> disp_gene_est;
    std::vector<double> disp_gene_iter;
    DispResult disp;
    std::vector<BetaFit> betas;
    double disp_prior_var;
    double var_log_disp_ests;
};

// What the stages of one run share: the trend record (empty until the first stage fills it) and the notes.
struct TrendContext {
    std::mutex record_mutex;
    std::optional<TrendRecord> record;
    FitType requested;
    MessageList& messages;
    std::size_t n_samples;
    std::size_t n_coefs;
};

// counts: genes × samples, row-major; genes: the stage's rows, in result order; base_mean indexed by gene.
Stage fit_genes(std::span<const double> counts, std::span<const std::size_t> genes, std::span<const double> sf,
                double xim, const Design& design, const FitOptions& options, TrendContext& trend_ctx,
                std::span<const double> base_mean);

GeneEst gene_est(std::span<const double> y, std::span<const double> sf, double xim, const Design& design,
                 const FitOptions& options);

struct MapEst {
    double disp_map;
    double dispersion;
    bool disp_outlier;
};

MapEst disp_map(std::span<const double> y, const GeneEst& est, double disp_fit, double disp_prior_var,
                double var_log_disp_ests, const Design& design, const FitOptions& options);

}  // namespace varrow::deseq
