// Input checks and the set-up of the working state.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "harmony/init.hpp"
#include "harmony/sizes.hpp"
#include "harmony/state.hpp"
#include "platform/failure.hpp"
#include "platform/parallel.hpp"

namespace varrow::harmony {

namespace {

// Copies rows src_row(r) of `src` into rows r = 0, 1, … of `dst`, in parallel.
template <class SrcRow>
void gather_rows(std::span<const float> src, std::span<float> dst, std::size_t width, SrcRow&& src_row) {
    std::size_t rows = width == 0 ? 0 : dst.size() / width;
    platform::parallel_for(rows, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t r = lo; r < hi; ++r)
            std::memcpy(dst.data() + r * width, src.data() + src_row(r) * width, width * sizeof(float));
    }, 256);
}

}  // namespace

std::optional<std::string> check_inputs(std::span<const float> z, std::size_t n, std::size_t d,
                                        std::span<const std::uint32_t> batch, std::span<const std::size_t> levels,
                                        const Params& params) {
    if (n < 2 || d < 1 || !length_is(z.size(), n, d)) return "z must be a non-empty N × d matrix";
    // NB: cell indices and level-combination ids in the state are 32-bit.
    if (n > std::numeric_limits<std::uint32_t>::max()) return "z must have fewer than 2^32 rows";
    std::size_t n_cov = levels.size();
    if (n_cov < 1 || !length_is(batch.size(), n_cov, n))
        return "batch must hold one row of N level ids per covariate";
    std::size_t k = params.n_clusters;
    if (k < 2 || k > n) return "n_clusters must be in [2, N]";
    std::size_t n_levels = 0;
    for (std::size_t count : levels)
        if (__builtin_add_overflow(n_levels, count, &n_levels)) return "levels must sum to a representable count";
    if (params.theta.size() != n_levels || (params.lamb && params.lamb->size() != n_levels))
        return "theta/lambda must have one value per batch level";
    if (!(params.block_size > 0 && params.block_size <= 1 && params.sigma > 0))
        return "block_size must be in (0, 1] and sigma positive";
    // NB: an infinite sigma turns the objective into NaN (its entropy and diversity terms are weighted by
    // sigma), so convergence could never be judged; a non-finite alpha makes every default ridge system
    // singular, which would leave every cluster silently uncorrected.
    if (!std::isfinite(params.sigma) || !std::isfinite(params.alpha)) return "sigma and alpha must be finite";
    auto finite = [](double v) { return std::isfinite(v); };
    if (!std::all_of(params.theta.begin(), params.theta.end(), finite) ||
        (params.lamb && !std::all_of(params.lamb->begin(), params.lamb->end(), finite)))
        return "theta/lambda must be finite";
    if (params.max_iter_harmony < 1) return "max_iter_harmony must be >= 1";
    std::size_t off = 0;
    for (std::size_t c = 0; c < n_cov; ++c) {
        const std::uint32_t* row = batch.data() + c * n;
        for (std::size_t i = 0; i < n; ++i)
            if (row[i] < off || row[i] - off >= levels[c])
                return "batch ids of covariate " + std::to_string(c) + " out of range";
        off += levels[c];
    }
    return std::nullopt;
}

namespace {

// The cells sorted stably by their first-covariate level (a counting sort; those ids start at 0).
std::vector<std::uint32_t> sort_by_first_level(std::span<const std::uint32_t> batch, std::size_t n,
                                               std::size_t first_levels) {
    std::vector<std::size_t> first(first_levels + 1, 0);
    for (std::size_t i = 0; i < n; ++i) ++first[batch[i] + 1];
    for (std::size_t b = 0; b < first_levels; ++b) first[b + 1] += first[b];
    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[first[batch[i]]++] = static_cast<std::uint32_t>(i);
    return order;
}

// members, level_range, level_size and level_prop from batch_sorted.
void index_levels(State& s, std::size_t first_levels) {
    const std::size_t nb = s.n_levels, n = s.n;
    std::vector<std::size_t> count(nb, 0);
    for (std::uint32_t b : s.batch_sorted) ++count[b];
    s.members.resize(nb);
    for (std::size_t b = 0; b < nb; ++b) s.members[b].reserve(count[b]);
    for (std::size_t c = 0; c < s.n_cov; ++c)
        for (std::size_t r = 0; r < n; ++r) s.members[s.batch_sorted[c * n + r]].push_back(static_cast<std::uint32_t>(r));
    s.level_range.assign(nb, std::nullopt);
    s.level_size.resize(nb);
    s.level_prop.resize(nb);
    for (std::size_t b = 0; b < nb; ++b) {
        const auto& m = s.members[b];
        // NB: the stable sort makes the cells of a first-covariate level consecutive rows.
        if (b < first_levels && !m.empty()) s.level_range[b] = std::pair<std::size_t, std::size_t>(m.front(), m.back() + 1);
        s.level_size[b] = static_cast<double>(m.size());
        s.level_prop[b] = s.level_size[b] / static_cast<double>(n);
    }
}

// pairs and pair_ids: level combinations of every covariate pair, numbered in order of first appearance
// (sorted row first, then covariate pair). A key names its covariates through its global ids, so one map
// serves all pairs; it is only probed and filled, never iterated.
void number_combinations(State& s) {
    const std::size_t n = s.n, n_pairs = s.n_cov * (s.n_cov - 1) / 2;
    s.pair_ids.reserve(array_len<std::uint32_t>(n, n_pairs));
    std::unordered_map<std::uint64_t, std::uint32_t> ids;
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c1 = 0; c1 < s.n_cov; ++c1)
            for (std::size_t c2 = c1 + 1; c2 < s.n_cov; ++c2) {
                std::uint32_t a = s.batch_sorted[c1 * n + r], b = s.batch_sorted[c2 * n + r];
                VARROW_CHECK(s.pairs.size() <= std::numeric_limits<std::uint32_t>::max(),
                             "more level combinations than 32-bit ids");
                auto [it, fresh] = ids.try_emplace((std::uint64_t{a} << 32) | b, static_cast<std::uint32_t>(s.pairs.size()));
                if (fresh) s.pairs.emplace_back(a, b);
                s.pair_ids.push_back(it->second);
            }
}

}  // namespace

std::vector<std::uint32_t> set_up(State& s, std::span<const float> z, std::size_t n, std::size_t d,
                                  std::span<const std::uint32_t> batch, std::span<const std::size_t> levels) {
    s.n = n;
    s.d = d;
    s.k = s.params.n_clusters;
    s.n_cov = levels.size();
    s.n_levels = s.params.theta.size();
    const std::size_t nb = s.n_levels;
    // NB: Z_orig, dist and Y become the results (Z_corr, R and Y), so they are taken before anything else,
    // then the largest working arrays: sizes no memory can hold are refused before any work, and the resizes
    // below fill the same buffers.
    s.Z_orig.reserve(array_len<float>(n, d));
    s.dist.reserve(array_len<float>(n, s.k));
    s.Y.reserve(array_len<float>(s.k, d));
    s.R.reserve(s.dist.capacity());
    s.Z_corr.reserve(s.Z_orig.capacity());
    array_len<double>(s.k, nb);  // O and E, which the driver builds: refused before any work
    s.cov_of_level.resize(nb);
    for (std::size_t c = 0, off = 0; c < s.n_cov; off += levels[c], ++c)
        std::fill_n(s.cov_of_level.begin() + off, levels[c], c);

    std::vector<std::uint32_t> order = sort_by_first_level(batch, n, levels[0]);
    s.Z_orig.resize(array_len<float>(n, d));
    gather_rows(z, s.Z_orig, d, [&](std::size_t r) { return order[r]; });
    s.batch_sorted.resize(array_len<std::uint32_t>(s.n_cov, n));
    for (std::size_t c = 0; c < s.n_cov; ++c)
        for (std::size_t r = 0; r < n; ++r) s.batch_sorted[c * n + r] = batch[c * n + order[r]];
    index_levels(s, levels[0]);
    if (s.n_cov >= 2) number_combinations(s);

    s.Z_corr.resize(s.Z_orig.size());
    normalize_rows(s.Z_orig, s.Z_corr, d);
    std::vector<float> c = kmeans_init(s.Z_corr, n, d, s.k, s.rng);
    s.Y.resize(c.size());
    normalize_rows(c, s.Y, d);

    s.R.assign(array_len<float>(n, s.k), 0.0f);
    s.dist.assign(s.R.size(), 0.0f);
    s.sigma.assign(s.k, s.params.sigma);
    return order;
}

LevelRows State::level_rows(std::span<const float> matrix, std::size_t width, std::size_t b) const {
    if (const auto& range = level_range[b]) {
        auto [lo, hi] = *range;
        return {{}, matrix.subspan(lo * width, (hi - lo) * width)};
    }
    const auto& m = members[b];
    LevelRows out;
    out.owned.resize(array_len<float>(m.size(), width));
    gather_rows(matrix, out.owned, width, [&](std::size_t r) { return m[r]; });
    out.rows = out.owned;
    return out;
}

}  // namespace varrow::harmony
