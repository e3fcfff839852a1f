// Ridge correction: per cluster, the uncorrected rows are regressed with weights R[·][k] on an intercept
// and on the batch levels well represented in the cluster; every cell then loses its assignment-weighted
// level coefficients.
#include <algorithm>
#include <optional>

#include "linalg/linalg.hpp"
#include "harmony/pieces.hpp"
#include "harmony/sizes.hpp"
#include "harmony/state.hpp"
#include "platform/blas.hpp"
#include "platform/failure.hpp"
#include "platform/parallel.hpp"
#include "simd/state.hpp"

namespace varrow::harmony {

namespace {

// NB: fixed blocks of clusters, so that each entry of the product comes from one BLAS call over the full
// list of cells, whatever the worker count.
constexpr std::size_t cluster_block = 16;

// out (K × d) = Rbᵀ · Zb for the rows of one level (Rb: rows × K, Zb: rows × d), in parallel over blocks
// of clusters.
void level_product(std::span<const float> rb, std::span<const float> zb, std::size_t rows, std::size_t k,
                   std::size_t d, float* out) {
    std::size_t n_blocks = (k + cluster_block - 1) / cluster_block;
    platform::for_each_index(n_blocks, [&](std::size_t blk) {
        std::size_t lo = blk * cluster_block, hi = std::min(k, lo + cluster_block);
        platform::gemm_tn({rb.data() + lo, rows, hi - lo, k}, {zb.data(), rows, d, d},
                          {out + lo * d, hi - lo, d, d}, 1.0f, 0.0f);
    });
}

// Sums over the cells that every cluster's regression reads.
struct CellSums {
    std::size_t k = 0, d = 0;
    std::vector<float> m;         // B × K × d: M_b[k] = Σ over the cells i of level b of R[i][k] × Z_orig[i]
    std::vector<double> x;        // n_comb × K: the R-mass of the cells of each level combination
    std::vector<double> col_sum;  // K: the column sums of R (two or more covariates only)
    const float* m_row(std::size_t b, std::size_t c) const { return m.data() + (b * k + c) * d; }
};

std::vector<float> level_sums(const State& s) {
    const std::size_t kd = array_len<float>(s.k, s.d);
    std::vector<float> m(array_len<float>(s.n_levels, kd), 0.0f);
    for (std::size_t b = 0; b < s.n_levels; ++b) {
        if (s.members[b].empty()) continue;
        LevelRows rb = s.level_rows(s.R, s.k, b), zb = s.level_rows(s.Z_orig, s.d, b);
        level_product(rb.rows, zb.rows, s.members[b].size(), s.k, s.d, m.data() + b * kd);
    }
    simd::clean_simd_state();
    return m;
}

// Each combination's cells are summed in ascending order, the order of one sequential pass over the
// cells, whatever the worker count.
std::vector<double> combination_masses(const State& s) {
    const std::size_t n_pairs = s.n_cov * (s.n_cov - 1) / 2, n_comb = s.pairs.size(), k = s.k;
    std::vector<double> x(array_len<double>(n_comb, k), 0.0);
    std::vector<std::size_t> start(n_comb + 1, 0);
    for (std::uint32_t g : s.pair_ids) ++start[g + 1];
    for (std::size_t g = 0; g < n_comb; ++g) start[g + 1] += start[g];
    std::vector<std::uint32_t> cells(s.pair_ids.size());
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < s.n; ++i)
        for (std::size_t p = 0; p < n_pairs; ++p) cells[next[s.pair_ids[i * n_pairs + p]]++] = static_cast<std::uint32_t>(i);
    platform::parallel_for(n_comb, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t g = lo; g < hi; ++g)
            for (std::size_t at = start[g]; at < start[g + 1]; ++at) {
                const float* row = s.R.data() + std::size_t{cells[at]} * k;
                for (std::size_t c = 0; c < k; ++c) x[g * k + c] += static_cast<double>(row[c]);
            }
    });
    return x;
}

std::vector<double> column_sums(const State& s) {
    return fold_pieces(
        s.n, std::vector<double>(s.k, 0.0),
        [&](std::vector<double>& acc, std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i)
                for (std::size_t c = 0; c < s.k; ++c) acc[c] += static_cast<double>(s.R[i * s.k + c]);
        },
        add_into);
}

// The regression of one cluster: its kept levels and normal equations.
struct ClusterSystem {
    std::vector<std::size_t> kept;  // global level ids, ascending
    std::vector<std::size_t> pos;   // B: position 1 … n of a kept level, 0 otherwise
    std::vector<double> a;          // p × p, p = n + 1
    std::vector<double> rhs0;       // d: the intercept's right-hand side
};

// The levels above the cut-off in covariates that keep at least two; empty when the cluster is skipped.
ClusterSystem kept_levels(const State& s, std::size_t c) {
    const std::size_t nb = s.n_levels;
    std::vector<std::size_t> kept_in_cov(s.n_cov, 0);
    std::vector<bool> above(nb);
    for (std::size_t b = 0; b < nb; ++b) {
        above[b] = s.O[c * nb + b] / s.level_size[b] > s.params.batch_prop_cutoff;  // NB: NaN never counts
        if (above[b]) ++kept_in_cov[s.cov_of_level[b]];
    }
    ClusterSystem sys;
    sys.pos.assign(nb, 0);
    for (std::size_t b = 0; b < nb; ++b)
        if (above[b] && kept_in_cov[s.cov_of_level[b]] >= 2) {
            sys.kept.push_back(b);
            sys.pos[b] = sys.kept.size();
        }
    return sys;
}

// With two or more covariates and none wholly kept: the intercept's mass and right-hand side over the
// cells with a kept level, each cell counted once, through its first kept level.
void intercept_from_first_kept_level(const State& s, std::size_t c, ClusterSystem& sys) {
    const std::size_t d = s.d;
    std::vector<double> acc = fold_pieces(
        s.n, std::vector<double>(d + 1, 0.0),
        [&](std::vector<double>& part, std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i)
                for (std::size_t cov = 0; cov < s.n_cov; ++cov) {
                    if (sys.pos[s.batch_sorted[cov * s.n + i]] == 0) continue;
                    double r = s.R[i * s.k + c];
                    part[0] += r;
                    for (std::size_t j = 0; j < d; ++j) part[j + 1] += static_cast<double>(s.Z_orig[i * d + j]) * r;
                    break;
                }
        },
        add_into);
    sys.a[0] = acc[0];
    std::copy(acc.begin() + 1, acc.end(), sys.rhs0.begin());
}

// The normal equations of cluster c over its kept levels, with the ridge on the level terms.
void build_system(const State& s, std::size_t c, const CellSums& sums, const std::vector<std::size_t>& level_count,
                  ClusterSystem& sys) {
    const std::size_t nb = s.n_levels, nk = sys.kept.size(), p = nk + 1;
    sys.a.assign(p * p, 0.0);
    double mass = -0.0;
    for (std::size_t j = 1; j <= nk; ++j) {
        double o = s.O[c * nb + sys.kept[j - 1]];
        mass += o;
        sys.a[j] = sys.a[j * p] = sys.a[j * p + j] = o;
    }
    sys.a[0] = mass;
    sys.rhs0.assign(s.d, 0.0);
    auto add_level_sum = [&](std::size_t b) {
        const float* row = sums.m_row(b, c);
        for (std::size_t j = 0; j < s.d; ++j) sys.rhs0[j] += static_cast<double>(row[j]);
    };
    if (s.n_cov == 1) {
        for (std::size_t b : sys.kept) add_level_sum(b);
    } else {
        for (std::size_t g = 0; g < s.pairs.size(); ++g) {
            std::size_t pa = sys.pos[s.pairs[g].first], pb = sys.pos[s.pairs[g].second];
            if (pa == 0 || pb == 0) continue;
            sys.a[pa * p + pb] += sums.x[g * s.k + c];
            sys.a[pb * p + pa] += sums.x[g * s.k + c];
        }
        // The first covariate whose levels are all kept covers every cell exactly once.
        std::size_t full = s.n_cov;
        for (std::size_t cov = 0; cov < s.n_cov && full == s.n_cov; ++cov) {
            std::size_t kept_here = 0;
            for (std::size_t b : sys.kept) kept_here += s.cov_of_level[b] == cov;
            if (kept_here == level_count[cov]) full = cov;
        }
        if (full < s.n_cov) {
            sys.a[0] = sums.col_sum[c];
            for (std::size_t b = 0; b < nb; ++b)
                if (s.cov_of_level[b] == full) add_level_sum(b);
        } else {
            intercept_from_first_kept_level(s, c, sys);
        }
    }
    for (std::size_t j = 1; j <= nk; ++j) {
        std::size_t b = sys.kept[j - 1];
        double lambda = s.params.lamb ? (*s.params.lamb)[b] : s.params.alpha * s.E[c * nb + b];
        sys.a[j * p + j] = lambda + sys.a[j * p + j];
    }
}

// W (p × d): row 0 the intercept, row j the coefficients of level kept[j]; none for a singular system.
std::optional<std::vector<double>> ridge_coefficients(const State& s, std::size_t c, ClusterSystem& sys,
                                                      const CellSums& sums) {
    const std::size_t nk = sys.kept.size(), p = nk + 1, d = s.d;
    auto lu = linalg::Lu::factorize(std::move(sys.a), p);
    if (!lu) return std::nullopt;
    std::vector<double> inv = lu->inverse();
    std::vector<double> w(p * d);
    for (std::size_t i = 0; i < p; ++i) {
        double* wi = w.data() + i * d;
        for (std::size_t j = 0; j < d; ++j) wi[j] = sys.rhs0[j] * inv[i * p];
        for (std::size_t l = 1; l <= nk; ++l) {
            const float* row = sums.m_row(sys.kept[l - 1], c);
            for (std::size_t j = 0; j < d; ++j) wi[j] = static_cast<double>(row[j]) * inv[i * p + l] + wi[j];
        }
    }
    return w;
}

// Z_corr = Z_orig − Σ over each cell's levels b of R_b · W_lev[b].
void subtract_corrections(State& s, const std::vector<float>& w_lev) {
    const std::size_t k = s.k, d = s.d, kd = k * d;
    s.Z_corr = s.Z_orig;
    for (std::size_t b = 0; b < s.n_levels; ++b) {
        const auto& mem = s.members[b];
        if (mem.empty()) continue;
        platform::MatView wb{w_lev.data() + b * kd, k, d, d};
        if (const auto& range = s.level_range[b]) {
            // NB: a first-covariate level is a run of rows, corrected in place by one accumulating product.
            auto [lo, hi] = *range;
            platform::gemm_sub_ab({s.R.data() + lo * k, hi - lo, k, k}, wb, {s.Z_corr.data() + lo * d, hi - lo, d, d});
            continue;
        }
        LevelRows rb = s.level_rows(s.R, k, b);
        std::vector<float> t(array_len<float>(mem.size(), d), 0.0f);
        platform::gemm_ab({rb.rows.data(), mem.size(), k, k}, wb, {t.data(), mem.size(), d, d});
        platform::parallel_for(mem.size(), [&](std::size_t lo, std::size_t hi) {
            for (std::size_t r = lo; r < hi; ++r) {
                float* z = s.Z_corr.data() + std::size_t{mem[r]} * d;
                for (std::size_t j = 0; j < d; ++j) z[j] = z[j] - t[r * d + j];
            }
        }, 256);
    }
    simd::clean_simd_state();
}

}  // namespace

void State::moe_correct_ridge() {
    CellSums sums{k, d, level_sums(*this), {}, {}};
    if (n_cov >= 2) {
        sums.x = combination_masses(*this);
        sums.col_sum = column_sums(*this);
    }
    std::vector<std::size_t> level_count(n_cov, 0);
    for (std::size_t b = 0; b < n_levels; ++b) ++level_count[cov_of_level[b]];

    // Coefficient rows of every level in every cluster; zero where a level takes no part.
    std::vector<float> w_lev(sums.m.size(), 0.0f);
    for (std::size_t c = 0; c < k; ++c) {
        ClusterSystem sys = kept_levels(*this, c);
        if (sys.kept.empty()) continue;  // no covariate with two levels in the cluster
        build_system(*this, c, sums, level_count, sys);
        auto w = ridge_coefficients(*this, c, sys, sums);
        if (!w) continue;  // a singular system leaves the cluster uncorrected
        for (std::size_t j = 0; j < d; ++j) Y[c * d + j] = static_cast<float>((*w)[j]);
        for (std::size_t l = 1; l <= sys.kept.size(); ++l) {
            float* out = w_lev.data() + (sys.kept[l - 1] * k + c) * d;
            for (std::size_t j = 0; j < d; ++j) out[j] = static_cast<float>((*w)[l * d + j]);
        }
    }
    subtract_corrections(*this, w_lev);
}

}  // namespace varrow::harmony
