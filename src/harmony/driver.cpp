// The Harmony loop: initial assignments, outer iterations of clustering rounds over shuffled blocks and a
// ridge correction, the two stop rules, and the result in input order.
#include <cmath>
#include <limits>
#include <vector>

#include "harmony/init.hpp"
#include "harmony/state.hpp"
#include "platform/parallel.hpp"
#include "platform/rng.hpp"

namespace varrow::harmony {

namespace {

// 64-bit value converted to an index, saturating (NaN counts as 0).
std::size_t saturate(double v) {
    if (!(v > 0)) return 0;
    if (v >= 0x1p64) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(v);
}

// One clustering round: every cell re-assigned once, block by block in a fresh shuffled order.
void clustering_round(State& s, const std::vector<std::pair<std::size_t, std::size_t>>& blocks) {
    std::vector<std::uint32_t> order(s.n);
    for (std::size_t i = 0; i < s.n; ++i) order[i] = static_cast<std::uint32_t>(i);
    platform::shuffle(s.rng, std::span<std::uint32_t>(order));
    std::vector<std::span<const std::uint32_t>> lists;
    for (auto [start, end] : blocks) lists.push_back(std::span<const std::uint32_t>(order).subspan(start, end - start));
    // NB: the blocks are disjoint, so no block changes the rows of a later one: the masses the later
    // blocks remove are summed ahead, several blocks in one parallel step, each by the same scatter as
    // alone. Groups of at most 64 pieces bound the memory of the partial sums.
    for (std::size_t first = 0; first < lists.size();) {
        std::size_t end = first + 1, pieces = scatter_pieces(lists[first].size());
        while (end < lists.size() && pieces + scatter_pieces(lists[end].size()) <= 64)
            pieces += scatter_pieces(lists[end++].size());
        std::vector<Scatter> old = s.scatter_lists(std::span(lists).subspan(first, end - first));
        for (std::size_t b = first; b < end; ++b) s.update_r(lists[b], old[b - first]);
        first = end;
    }
    s.compute_objective();
}

// Rows of `sorted` (width per row) back in input order: row order[r] of `out` is row r.
void to_input_order(const std::vector<float>& sorted, std::size_t width, const std::vector<std::uint32_t>& order,
                    std::vector<float>& out) {
    platform::parallel_for(order.size(), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t r = lo; r < hi; ++r)
            std::copy_n(sorted.data() + r * width, width, out.data() + std::size_t{order[r]} * width);
    }, 256);
}

}  // namespace

// The window rule: the sum of the last three objectives against the three before the last.
bool rounds_settled(const std::vector<double>& o, double epsilon) {
    std::size_t len = o.size();
    if (len < 5) return false;
    double old_sum = ((0.0 + o[len - 2]) + o[len - 3]) + o[len - 4];
    double new_sum = ((0.0 + o[len - 1]) + o[len - 2]) + o[len - 3];
    return std::fabs((old_sum - new_sum) / old_sum) < epsilon;
}

bool harmony_settled(const std::vector<double>& o, double epsilon) {
    double old_v = o[o.size() - 2], new_v = o.back();
    if (!std::isfinite(old_v) || !std::isfinite(new_v)) return false;
    if (old_v == 0) return new_v == 0;
    double ratio = (old_v - new_v) / std::fabs(old_v);
    return ratio >= 0 && ratio < epsilon;
}

std::vector<std::pair<std::size_t, std::size_t>> round_blocks(double block_size, std::size_t n) {
    const std::size_t n_blocks = saturate(std::ceil(1.0 / block_size));
    const std::size_t len = std::max<std::size_t>(1, saturate(std::trunc(static_cast<double>(n) * block_size)));
    std::vector<std::pair<std::size_t, std::size_t>> blocks;
    // NB: start ≤ N and len ≤ N, both below 2^32, so the products cannot overflow.
    for (std::size_t b = 0; b < n_blocks; ++b) {
        std::size_t start = b * len;
        if (start >= n) break;  // trailing blocks past the end are empty
        std::size_t end = b + 1 == n_blocks ? n : std::min((b + 1) * len, n);
        blocks.emplace_back(start, end);
    }
    return blocks;
}

platform::Outcome<HarmonyOutput> harmony(std::span<const float> z, std::size_t n, std::size_t d,
                                         std::span<const std::uint32_t> batch, std::span<const std::size_t> levels,
                                         const Params& params) {
    // NB: the level ids index the state's tables and are read more than once; another thread may change the
    // caller's array meanwhile, so they are copied once and only the copy is checked and read.
    const std::vector<std::uint32_t> batch_copy(batch.begin(), batch.end());
    batch = batch_copy;
    if (auto refused = check_inputs(z, n, d, batch, levels, params)) return platform::Outcome<HarmonyOutput>::fail(std::move(*refused));
    State s(params);
    std::vector<std::uint32_t> order = set_up(s, z, n, d, batch, levels);
    const auto blocks = round_blocks(params.block_size, n);

    distances(s.dist, s.Z_corr, s.Y, n, s.k, d);  // Z_corr holds the normalised rows until the correction
    s.r_from_dist();
    s.e_o_from_r();
    s.compute_objective();
    s.objective_harmony.push_back(s.objective_kmeans.back());

    bool converged = false;
    for (std::size_t it = 0; it < params.max_iter_harmony && !converged; ++it) {
        if (s.objective_harmony.size() >= 2) {
            distances_of_normalized(s.dist, s.Z_corr, s.Y, n, s.k, d);
            s.r_from_dist();
            s.e_o_from_r();
        }
        std::size_t rounds = 0;
        while (rounds < params.max_iter_kmeans) {
            clustering_round(s, blocks);
            ++rounds;
            if (rounds >= 5 && rounds_settled(s.objective_kmeans, params.epsilon_cluster)) break;
        }
        s.kmeans_rounds.push_back(rounds);
        s.objective_harmony.push_back(s.objective_kmeans.back());
        s.moe_correct_ridge();
        normalize_rows(s.Y, s.Y, d);
        converged = harmony_settled(s.objective_harmony, params.epsilon_harmony);
    }

    for (float v : s.Z_corr)
        if (!std::isfinite(v)) return platform::Outcome<HarmonyOutput>::fail("Harmony produced non-finite coordinates");

    // NB: the outputs take over the buffers of Z_orig and dist, which are no longer needed and have the
    // same shapes, so that restoring the input order allocates nothing.
    HarmonyOutput out;
    to_input_order(s.Z_corr, d, order, s.Z_orig);
    out.Z_corr = std::move(s.Z_orig);
    to_input_order(s.R, s.k, order, s.dist);
    out.R = std::move(s.dist);
    out.Y = std::move(s.Y);
    out.objective_harmony = std::move(s.objective_harmony);
    out.objective_kmeans = std::move(s.objective_kmeans);
    out.kmeans_rounds = std::move(s.kmeans_rounds);
    out.converged = converged;
    return platform::Outcome<HarmonyOutput>::ok(std::move(out));
}

}  // namespace varrow::harmony
