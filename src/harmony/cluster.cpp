// Soft clustering with the diversity penalty: assignments from distances, the observed and expected level
// masses per cluster, block updates, and the objective.
#include <algorithm>
#include <cmath>
#include <limits>

#include "harmony/lanes.hpp"
#include "harmony/pieces.hpp"
#include "harmony/state.hpp"
#include "platform/parallel.hpp"

namespace varrow::harmony {

namespace {

// Rows a and b of R: the softmax of two cells' scores, one cell per lane, formed in 64-bit and rounded
// once per entry. The score of cluster c is −dist / σ plus, when `pen_a` is given, the penalty rows
// pen_a[cov] (and pen_b[cov] for cell b) of the cells' levels, added in covariate order. `s` is
// K lanes of scratch.
void assign_pair(State& st, std::size_t a, std::size_t b, const double* const* pen_a, const double* const* pen_b,
                 std::vector<Lanes>& s) {
    const std::size_t k = st.k, n_pen = pen_a ? st.n_cov : 0;
    const float *da = st.dist.data() + a * k, *db = st.dist.data() + b * k;
    // NB: NaN scores never become the maximum. Two running maxima break the chain of dependent
    // comparisons; the maximum of a set does not depend on the order it is taken in (a +0/−0 tie may
    // pick the other zero, which leaves every s − m unchanged).
    auto score = [&](std::size_t c) {
        Lanes v = -Lanes{static_cast<double>(da[c]), static_cast<double>(db[c])} / both(st.sigma[c]);
        for (std::size_t cov = 0; cov < n_pen; ++cov) v = v + Lanes{pen_a[cov][c], pen_b[cov][c]};
        return s[c] = v;
    };
    const Lanes none = both(-std::numeric_limits<double>::infinity());
    Lanes m0 = none, m1 = none;
    std::size_t c = 0;
    for (; c + 2 <= k; c += 2) {
        Lanes v0 = score(c), v1 = score(c + 1);
        m0 = v0 > m0 ? v0 : m0;
        m1 = v1 > m1 ? v1 : m1;
    }
    if (c < k) {
        Lanes v0 = score(c);
        m0 = v0 > m0 ? v0 : m0;
    }
    const Lanes m = m1 > m0 ? m1 : m0;
    // Each lane's sum runs in cluster order.
    Lanes total = both(0.0);
    for (Lanes& v : s) {
        v = exp_lanes(v - m);
        total = total + v;
    }
    float *out_a = st.R.data() + a * k, *out_b = st.R.data() + b * k;
    for (c = 0; c < k; ++c) {
        Lanes q = s[c] / total;
        out_a[c] = static_cast<float>(q[0]);
        out_b[c] = static_cast<float>(q[1]);
    }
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
Scatter combine(std::span<const LevelSums> parts, std::size_t k, std::size_t nb) {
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
    platform::parallel_for((n + 1) / 2, [&](std::size_t lo, std::size_t hi) {
        std::vector<Lanes> s(k);
        for (std::size_t q = lo; q < hi; ++q) {
            // NB: an odd last row is computed in both lanes.
            std::size_t a = 2 * q, b = std::min(a + 1, n - 1);
            assign_pair(*this, a, b, nullptr, nullptr, s);
        }
    }, 32);
}

std::size_t scatter_pieces(std::size_t n_cells) { return (n_cells + piece_len(n_cells) - 1) / piece_len(n_cells); }

std::vector<Scatter> State::scatter_lists(std::span<const std::span<const std::uint32_t>> lists) const {
    // Tasks are (piece of a list, block of clusters) pairs: each piece sums its cells in list order into
    // its own partial sums, whose blocks of clusters are disjoint, and a list's pieces are added in order.
    struct Piece {
        std::size_t list, first, end;
    };
    std::vector<Piece> pieces;
    for (std::size_t l = 0; l < lists.size(); ++l) {
        const std::size_t len = piece_len(lists[l].size());
        for (std::size_t first = 0; first < lists[l].size(); first += len)
            pieces.push_back({l, first, std::min(lists[l].size(), first + len)});
    }
    // NB: the sums of a cluster do not depend on the split by clusters, so it can follow the worker
    // count: about two tasks per worker, in whole halves of a cache line of a row of R.
    const std::size_t want = std::max<std::size_t>(1, (2 * platform::worker_count() + pieces.size() - 1) /
                                                          std::max<std::size_t>(1, pieces.size()));
    const std::size_t cluster_block = std::max<std::size_t>(8, ((k + want - 1) / want + 7) / 8 * 8);
    const std::size_t n_cblocks = (k + cluster_block - 1) / cluster_block;
    std::vector<LevelSums> parts(pieces.size(), LevelSums(k, n_levels));
    platform::for_each_index(pieces.size() * n_cblocks, [&](std::size_t task) {
        const Piece& piece = pieces[task / n_cblocks];
        const std::size_t lo = task % n_cblocks * cluster_block, hi = std::min(k, lo + cluster_block);
        const std::span<const std::uint32_t> cells = lists[piece.list];
        LevelSums& acc = parts[task / n_cblocks];
        for (std::size_t p = piece.first; p < piece.end; ++p) {
            if (p + prefetch_ahead < piece.end)
                prefetch_row(R.data() + std::size_t{cells[p + prefetch_ahead]} * k + lo, hi - lo);
            add_row(*this, cells[p], lo, hi, acc);
        }
    });
    std::vector<Scatter> out;
    for (std::size_t l = 0, at = 0; l < lists.size(); ++l) {
        std::size_t end = at;
        while (end < pieces.size() && pieces[end].list == l) ++end;
        out.push_back(combine(std::span<const LevelSums>(parts).subspan(at, end - at), k, n_levels));
        at = end;
    }
    return out;
}

Scatter State::scatter(std::span<const std::uint32_t> cells) const {
    return std::move(scatter_lists(std::span<const std::span<const std::uint32_t>>(&cells, 1)).front());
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

void State::update_r(std::span<const std::uint32_t> cells) { update_r(cells, scatter(cells)); }

void State::update_r(std::span<const std::uint32_t> cells, const Scatter& old) {
    const std::size_t nb = n_levels;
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
    // New rows, two cells at a time, in parallel over small pieces of the list so that the softmax of
    // a block keeps every worker busy; each row depends only on dist, the penalty and the cell's levels.
    const std::size_t len = cells.size();
    platform::parallel_for((len + 1) / 2, [&](std::size_t lo, std::size_t hi) {
        std::vector<Lanes> s(k);
        std::vector<const double*> pen_a(n_cov), pen_b(n_cov);
        for (std::size_t q = lo; q < hi; ++q) {
            // NB: an odd last cell is computed in both lanes.
            std::size_t a = cells[2 * q], b = cells[std::min(2 * q + 1, len - 1)];
            if (q + prefetch_ahead < hi) {
                prefetch_row(dist.data() + std::size_t{cells[2 * (q + prefetch_ahead)]} * k, k);
                prefetch_row(dist.data() + std::size_t{cells[std::min(2 * (q + prefetch_ahead) + 1, len - 1)]} * k, k);
            }
            for (std::size_t cov = 0; cov < n_cov; ++cov) {
                pen_a[cov] = penalty.data() + std::size_t{batch_sorted[cov * n + a]} * k;
                pen_b[cov] = penalty.data() + std::size_t{batch_sorted[cov * n + b]} * k;
            }
            assign_pair(*this, a, b, pen_a.data(), pen_b.data(), s);
        }
    }, 32);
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
    // Each fixed piece of rows forms its row terms in parallel (each row on its own), then sums them in
    // row order: the grouping of the sums, and so every bit, stays that of the pieces, while the
    // logarithms of a piece keep every worker busy; a piece's terms are all the scratch it needs.
    Terms cells = fold_pieces(
        n, Terms{},
        [&](Terms& acc, std::size_t lo, std::size_t hi) {
            std::vector<double> terms(2 * (hi - lo));
            platform::parallel_for((hi - lo + 1) / 2, [&](std::size_t q_lo, std::size_t q_hi) {
                // Two rows at a time, one per lane; each row's sums run in cluster order.
                for (std::size_t q = q_lo; q < q_hi; ++q) {
                    std::size_t i = lo + 2 * q, j = std::min(i + 1, hi - 1);
                    const float *ra = R.data() + i * k, *rb = R.data() + j * k;
                    const float *ta = dist.data() + i * k, *tb = dist.data() + j * k;
                    Lanes a = both(0.0), h = both(0.0);
                    for (std::size_t c = 0; c < k; ++c) {
                        Lanes r{static_cast<double>(ra[c]), static_cast<double>(rb[c])};
                        Lanes t{static_cast<double>(ta[c]), static_cast<double>(tb[c])};
                        // NB: an entry that is not positive (underflowed, or NaN) adds nothing: no ln 0
                        // term. Adding +0 leaves a sum that starts at +0 unchanged.
                        auto positive = r > both(0.0);
                        a = a + (positive ? r * t : both(0.0));
                        h = h + (positive ? log_lanes(positive ? r : both(1.0)) * (both(sigma[c]) * r)
                                          : both(0.0));
                    }
                    terms[2 * (i - lo)] = a[0];
                    terms[2 * (i - lo) + 1] = h[0];
                    terms[2 * (j - lo)] = a[1];
                    terms[2 * (j - lo) + 1] = h[1];
                }
            }, 32);
            for (std::size_t i = 0; i < hi - lo; ++i) {
                acc.dist += terms[2 * i];
                acc.entropy += terms[2 * i + 1];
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
