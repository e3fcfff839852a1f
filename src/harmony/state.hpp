// The working state of one Harmony run: the cells in an order sorted by their first-covariate level, the
// per-level cell lists, the level combinations of covariate pairs, and the clustering and correction
// operations on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "harmony/harmony.hpp"
#include "platform/rng.hpp"

namespace varrow::harmony {

// Rows of one level: a view of consecutive rows of the source, or a gathered copy.
struct LevelRows {
    std::vector<float> owned;
    std::span<const float> rows;
};

// The contribution of some cells to O (K × B) and to the column sums of R (K).
struct Scatter {
    std::vector<double> o;
    std::vector<double> r;
};

struct State {
    platform::Rng rng;
    std::size_t n = 0, d = 0, k = 0, n_levels = 0, n_cov = 0;
    const Params& params;
    // N × d, sorted order. NB: the cosine-normalised rows are not kept: Z_corr holds them from the set-up
    // until the first correction, and later the distances normalise Z_corr block by block, which saves
    // an N × d array.
    std::vector<float> Z_orig, Z_corr;
    std::vector<float> Y;                      // K × d
    std::vector<float> R, dist;                // N × K, sorted order
    std::vector<std::uint32_t> batch_sorted;   // n_cov × N
    std::vector<std::size_t> cov_of_level;     // B
    std::vector<std::vector<std::uint32_t>> members;
    std::vector<std::optional<std::pair<std::size_t, std::size_t>>> level_range;
    std::vector<double> level_size, level_prop;  // B
    std::vector<double> sigma;                   // K
    std::vector<double> O, E;                    // K × B, index k·B + b
    std::vector<std::uint32_t> pair_ids;         // N × n_pairs
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    std::vector<double> objective_kmeans, objective_harmony;
    std::vector<std::size_t> kmeans_rounds;

    State(const Params& p) : rng(p.seed), params(p) {}

    // The rows of `matrix` (N rows of `width`) of the cells of level b, in `members[b]` order.
    LevelRows level_rows(std::span<const float> matrix, std::size_t width, std::size_t b) const;

    void r_from_dist();
    void e_o_from_r();
    Scatter scatter(std::span<const std::uint32_t> cells) const;
    // The scatters of several cell lists in one parallel step, each the same as `scatter` of its list.
    std::vector<Scatter> scatter_lists(std::span<const std::span<const std::uint32_t>> lists) const;
    void update_r(std::span<const std::uint32_t> cells);
    // `update_r` with the block's scatter already formed from its current rows.
    void update_r(std::span<const std::uint32_t> cells, const Scatter& old);
    void compute_objective();
    void moe_correct_ridge();
};

// The refusal message of the first failing check, or nothing when the input may be integrated.
std::optional<std::string> check_inputs(std::span<const float> z, std::size_t n, std::size_t d,
                                        std::span<const std::uint32_t> batch, std::span<const std::size_t> levels,
                                        const Params& params);

// Fills a state for checked input and returns `order` (sorted row r holds input cell order[r]).
std::vector<std::uint32_t> set_up(State& s, std::span<const float> z, std::size_t n, std::size_t d,
                                  std::span<const std::uint32_t> batch, std::span<const std::size_t> levels);

// Number of pieces `State::scatter` sums a list of n_cells in (each piece holds K × B partial sums).
std::size_t scatter_pieces(std::size_t n_cells);

// The blocks [start, end) of a clustering round's shuffled cell order: ⌈1 / block_size⌉ blocks of
// ⌊N × block_size⌋ cells (at least 1), the last taking the rest, blocks that start past N dropped.
std::vector<std::pair<std::size_t, std::size_t>> round_blocks(double block_size, std::size_t n);

// The stop rule of the clustering rounds, on the objectives so far: the sum of the last three against the
// three before the last, relative change below epsilon (never for NaN).
bool rounds_settled(const std::vector<double>& o, double epsilon);

// The outer stop rule on the last two values: both finite, and either both 0 or a relative decrease in
// [0, epsilon).
bool harmony_settled(const std::vector<double>& o, double epsilon);

}  // namespace varrow::harmony
