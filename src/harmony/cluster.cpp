// Soft clustering with the diversity penalty: assignments from distances, the observed and expected level
// masses per cluster, block updates, and the objective.
#include <cmath>
#include <limits>

#include "harmony/pieces.hpp"
#include "harmony/state.hpp"
#include "platform/parallel.hpp"

namespace varrow::harmony {

namespace {

// out = softmax of the scores s (length K), formed in 64-bit and rounded once per entry.
void softmax(std::vector<double>& s, float* out) {
    double m = -std::numeric_limits<double>::infinity();
    for (double v : s)
        if (v > m) m = v;  // NB: NaN scores never become the maximum
    double total = 0.0;
    for (double& v : s) {
        v = std::exp(v - m);
        total += v;
    }
    for (std::size_t k = 0; k < s.size(); ++k) out[k] = static_cast<float>(s[k] / total);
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
    const std::size_t nb = n_levels;
    Scatter zero{std::vector<double>(k * nb, 0.0), std::vector<double>(k, 0.0)};
    return fold_pieces(
        cells.size(), zero,
        [&](Scatter& acc, std::size_t lo, std::size_t hi) {
            for (std::size_t p = lo; p < hi; ++p) {
                std::size_t i = cells[p];
                const float* row = R.data() + i * k;
                for (std::size_t c = 0; c < k; ++c) acc.r[c] += static_cast<double>(row[c]);
                for (std::size_t cov = 0; cov < n_cov; ++cov) {
                    std::size_t b = batch_sorted[cov * n + i];
                    for (std::size_t c = 0; c < k; ++c) acc.o[c * nb + b] += static_cast<double>(row[c]);
                }
            }
        },
        [](Scatter& into, const Scatter& part) {
            add_into(into.o, part.o);
            add_into(into.r, part.r);
        });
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
    // The penalty of a level in a cluster, from the masses of all cells outside the block.
    std::vector<double> penalty(k * nb);
    for (std::size_t c = 0; c < k; ++c)
        for (std::size_t b = 0; b < nb; ++b) {
            double o = O[c * nb + b], e = E[c * nb + b];
            penalty[c * nb + b] = (std::log((e + e) + 1.0) - std::log((o + e) + 1.0)) * params.theta[b];
        }
    platform::parallel_for(cells.size(), [&](std::size_t lo, std::size_t hi) {
        std::vector<double> s(k);
        for (std::size_t p = lo; p < hi; ++p) {
            std::size_t i = cells[p];
            for (std::size_t c = 0; c < k; ++c) s[c] = -static_cast<double>(dist[i * k + c]) / sigma[c];
            for (std::size_t cov = 0; cov < n_cov; ++cov) {
                const double* pen = penalty.data() + batch_sorted[cov * n + i];
                for (std::size_t c = 0; c < k; ++c) s[c] = s[c] + pen[c * nb];
            }
            softmax(s, R.data() + i * k);
        }
    }, 64);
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
