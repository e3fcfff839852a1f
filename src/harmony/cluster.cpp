// Soft clustering with the diversity penalty: assignments from distances, the observed and expected level
// masses per cluster, block updates, and the objective.
#include <algorithm>
#include <cmath>
#include <limits>

#include "harmony/pieces.hpp"
#include "harmony/state.hpp"
#include "platform/parallel.hpp"

namespace varrow::harmony {

namespace {

// out = softmax of the scores s (length K), formed in 64-bit and rounded once per entry.
void softmax(std::vector<double>& s, float* out) {
    // NB: NaN scores never become the maximum. Four running maxima break the chain of dependent
    // comparisons; the maximum of a set does not depend on the order it is taken in (a +0/−0 tie may
    // pick the other zero, which leaves every s − m unchanged).
    constexpr double none = -std::numeric_limits<double>::infinity();
    double lane[4] = {none, none, none, none};
    std::size_t k = 0;
    for (; k + 4 <= s.size(); k += 4)
        for (int l = 0; l < 4; ++l)
            if (s[k + l] > lane[l]) lane[l] = s[k + l];
    double m = none;
    for (double v : lane)
        if (v > m) m = v;
    for (; k < s.size(); ++k)
        if (s[k] > m) m = s[k];
    double total = 0.0;
    for (double& v : s) {
        v = std::exp(v - m);
        total += v;
    }
    for (k = 0; k < s.size(); ++k) out[k] = static_cast<float>(s[k] / total);
}

// The cells of a block are random rows of R and dist, far apart: asking for a row a few cells ahead
// hides most of the memory latency that dominates the block passes.
constexpr std::size_t prefetch_ahead = 8;
void prefetch_row(const float* row, std::size_t len) {
    for (std::size_t at = 0; at < len; at += 16) __builtin_prefetch(row + at);
}

// Partial sums of some cells' rows of R: O level-major (index b·K + k), so that a row is added to
// contiguous sums, and the column sums r.
struct LevelSums {
    std::vector<double> o;
    std::vector<double> r;
    LevelSums(std::size_t k, std::size_t nb) : o(nb * k, 0.0), r(k, 0.0) {}
};

// Adds clusters [lo, hi) of row i of R to `acc`, once for the column sums and once per covariate.
void add_row(const State& st, std::size_t i, std::size_t lo, std::size_t hi, LevelSums& acc) {
    const float* row = st.R.data() + i * st.k;
    for (std::size_t c = lo; c < hi; ++c) acc.r[c] += static_cast<double>(row[c]);
    for (std::size_t cov = 0; cov < st.n_cov; ++cov) {
        double* o = acc.o.data() + std::size_t{st.batch_sorted[cov * st.n + i]} * st.k;
        for (std::size_t c = lo; c < hi; ++c) o[c] += static_cast<double>(row[c]);
    }
}

// The partial sums added in order, as a Scatter (O cluster-major).
Scatter combine(const std::vector<LevelSums>& parts, std::size_t k, std::size_t nb) {
    Scatter out{std::vector<double>(k * nb, 0.0), std::vector<double>(k, 0.0)};
    for (const LevelSums& part : parts) {
        add_into(out.r, part.r);
        for (std::size_t c = 0; c < k; ++c)
            for (std::size_t b = 0; b < nb; ++b) out.o[c * nb + b] += part.o[b * k + c];
    }
    return out;
}

}  // namespace

void State::r_from_dist() {
    platform::parallel_for(n, [&](std::size_t lo, std::size_t hi) {
        std::vector<double> s(k);
        for (std::size_t i = lo; i < hi; ++i) {
            for (std::size_t c = 0; c < k; ++c) s[c] = -static_cast<double>(dist[i * k + c]) / sigma[c];
            softmax(s, R.data() + i * k);
        }
    }, 64);
}

Scatter State::scatter(std::span<const std::uint32_t> cells) const {
    // Tasks are (piece of cells, block of clusters) pairs: each piece sums its cells in list order into
    // its own partial sums, whose blocks of clusters are disjoint, and the pieces are added in order.
    // NB: 32 clusters are two cache lines of a row of R, so the split by clusters costs no extra reads.
    constexpr std::size_t cluster_block = 32;
    const std::size_t len = piece_len(cells.size());
    const std::size_t n_pieces = (cells.size() + len - 1) / len;
    const std::size_t n_cblocks = (k + cluster_block - 1) / cluster_block;
    std::vector<LevelSums> parts(n_pieces, LevelSums(k, n_levels));
    platform::for_each_index(n_pieces * n_cblocks, [&](std::size_t task) {
        const std::size_t piece = task / n_cblocks, blk = task % n_cblocks;
        const std::size_t lo = blk * cluster_block, hi = std::min(k, lo + cluster_block);
        LevelSums& acc = parts[piece];
        const std::size_t end = std::min(cells.size(), (piece + 1) * len);
        for (std::size_t p = piece * len; p < end; ++p) {
            if (p + prefetch_ahead < end) prefetch_row(R.data() + std::size_t{cells[p + prefetch_ahead]} * k + lo, hi - lo);
            add_row(*this, cells[p], lo, hi, acc);
        }
    });
    return combine(parts, k, n_levels);
}

void State::e_o_from_r() {
    std::vector<std::uint32_t> all(n);
    for (std::size_t i = 0; i < n; ++i) all[i] = static_cast<std::uint32_t>(i);
    Scatter sums = scatter(all);
    O = std::move(sums.o);
    E.resize(O.size());
    for (std::size_t c = 0; c < k; ++c)
        for (std::size_t b = 0; b < n_levels; ++b) E[c * n_levels + b] = sums.r[c] * level_prop[b];
}

void State::update_r(std::span<const std::uint32_t> cells) {
    const std::size_t nb = n_levels;
    Scatter old = scatter(cells);
    for (std::size_t c = 0; c < k; ++c)
        for (std::size_t b = 0; b < nb; ++b) {
            E[c * nb + b] = E[c * nb + b] - old.r[c] * level_prop[b];
            O[c * nb + b] = O[c * nb + b] - old.o[c * nb + b];
        }
    // The penalty of a level in a cluster, from the masses of all cells outside the block; level-major,
    // so that a cell adds a contiguous row per covariate.
    std::vector<double> penalty(nb * k);
    for (std::size_t c = 0; c < k; ++c)
        for (std::size_t b = 0; b < nb; ++b) {
            double o = O[c * nb + b], e = E[c * nb + b];
            penalty[b * k + c] = (std::log((e + e) + 1.0) - std::log((o + e) + 1.0)) * params.theta[b];
        }
    // New rows, in parallel over small pieces of the list so that the softmax of a block keeps every
    // worker busy; each row depends only on dist, the penalty and the cell's levels.
    const std::size_t len = std::max<std::size_t>(256, (cells.size() + 63) / 64);
    platform::for_each_index((cells.size() + len - 1) / len, [&](std::size_t piece) {
        std::vector<double> s(k);
        const std::size_t end = std::min(cells.size(), (piece + 1) * len);
        for (std::size_t p = piece * len; p < end; ++p) {
            std::size_t i = cells[p];
            if (p + prefetch_ahead < end) prefetch_row(dist.data() + std::size_t{cells[p + prefetch_ahead]} * k, k);
            for (std::size_t c = 0; c < k; ++c) s[c] = -static_cast<double>(dist[i * k + c]) / sigma[c];
            for (std::size_t cov = 0; cov < n_cov; ++cov) {
                const double* pen = penalty.data() + std::size_t{batch_sorted[cov * n + i]} * k;
                for (std::size_t c = 0; c < k; ++c) s[c] = s[c] + pen[c];
            }
            softmax(s, R.data() + i * k);
        }
    });
    // NB: the new masses come from the same scatter as the old ones, so that both are summed in the
    // same pieces and the masses of a block leave and return with the same rounding.
    Scatter fresh = scatter(cells);
    for (std::size_t c = 0; c < k; ++c)
        for (std::size_t b = 0; b < nb; ++b) {
            E[c * nb + b] = fresh.r[c] * level_prop[b] + E[c * nb + b];
            O[c * nb + b] = fresh.o[c * nb + b] + O[c * nb + b];
        }
}

void State::compute_objective() {
    struct Terms {
        double dist = 0.0, entropy = 0.0;
    };
    Terms cells = fold_pieces(
        n, Terms{},
        [&](Terms& acc, std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) {
                double a = 0.0, h = 0.0;
                for (std::size_t c = 0; c < k; ++c) {
                    float rf = R[i * k + c];
                    if (!(rf > 0.0f)) continue;  // NB: an underflowed entry has no ln 0 term
                    double r = rf, t = dist[i * k + c];
                    a += r * t;
                    h += std::log(r) * (sigma[c] * r);
                }
                acc.dist += a;
                acc.entropy += h;
            }
        },
        [](Terms& into, const Terms& part) {
            into.dist += part.dist;
            into.entropy += part.entropy;
        });
    double diversity = 0.0;
    for (std::size_t c = 0; c < k; ++c)
        for (std::size_t b = 0; b < n_levels; ++b) {
            double o = O[c * n_levels + b], e = E[c * n_levels + b];
            diversity += std::log(((o + e) + 1.0) / ((e + e) + 1.0)) * ((sigma[c] * params.theta[b]) * o);
        }
    objective_kmeans.push_back((((cells.dist + cells.entropy) + diversity) * 2000.0) / static_cast<double>(n));
}

}  // namespace varrow::harmony
