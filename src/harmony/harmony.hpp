// Harmony batch integration of a cell embedding: soft clustering of the cosine-normalised cells with a
// penalty that favours clusters mixing all batch levels, alternating with a per-cluster ridge correction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/outcome.hpp"

namespace varrow::harmony {

// The parameters of one run, in the order the engine reads them (the Python arguments of the same name).
struct Params {
    std::vector<double> theta;                // diversity penalty of each global level
    std::optional<std::vector<double>> lamb;  // ridge penalty of each level; absent: alpha × E
    std::size_t n_clusters = 0;
    double sigma = 0.1;
    double alpha = 0.2;
    double block_size = 0.05;
    std::size_t max_iter_harmony = 10;
    std::size_t max_iter_kmeans = 20;
    double epsilon_cluster = 1e-3;
    double epsilon_harmony = 1e-2;
    double batch_prop_cutoff = 1e-5;
    std::uint64_t seed = 0;
};

// The result of a run; cells in input order.
struct HarmonyOutput {
    std::vector<float> Z_corr;  // N × d, corrected (not normalised)
    std::vector<float> R;       // N × K soft assignments of the last clustering round
    std::vector<float> Y;       // K × d unit-length centroids
    std::vector<double> objective_harmony;
    std::vector<double> objective_kmeans;
    std::vector<std::size_t> kmeans_rounds;
    bool converged = false;
};

// `z`: N × d row-major; `batch`: n_cov × N global level ids; `levels`: level count of each covariate.
// Returns the output, or the message that refused the input.
platform::Outcome<HarmonyOutput> harmony(std::span<const float> z, std::size_t n, std::size_t d,
                                         std::span<const std::uint32_t> batch, std::span<const std::size_t> levels,
                                         const Params& params);

}  // namespace varrow::harmony
