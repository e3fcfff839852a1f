// Ridge correction: per cluster, the uncorrected rows are regressed with weights R[·][k] on an intercept
// and on the batch levels well represented in the cluster; every cell then loses its assignment-weighted
// level coefficients.
#include <algorithm>

#include "deseq/linalg.hpp"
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

// The regression of one cluster: its kept levels and normal equations.
struct ClusterSystem {
    std::vector<std::size_t> kept;  // global level ids, ascending
    std::vector<std::size_t> pos;   // B: position 1 … n of a kept level, 0 otherwise
    std::vector<double> a;          // p × p, p = n + 1
    std::vector<double> rhs0;       // d
};

}  // namespace

void State::moe_correct_ridge() {
    const std::size_t nb = n_levels;
    const std::size_t kd = array_len<float>(k, d);

    // 1. M_b = R_bᵀ · Z_b for every level with cells.
    std::vector<float> m(array_len<float>(nb, kd), 0.0f);
    for (std::size_t b = 0; b < nb; ++b) {
        if (members[b].empty()) continue;
        LevelRows rb = level_rows(R, k, b), zb = level_rows(Z_orig, d, b);
        level_product(rb.rows, zb.rows, members[b].size(), k, d, m.data() + b * kd);
    }
    simd::clean_simd_state();
    auto m_row = [&](std::size_t b, std::size_t c) { return m.data() + b * kd + c * d; };

    // 2. X[g][k]: the R-mass of the cells of each level combination. Each combination's cells are summed
    // in ascending order, which is the order a single sequential fold would take.
    const std::size_t n_pairs = n_cov * (n_cov - 1) / 2;
    const std::size_t n_comb = pairs.size();
    std::vector<double> x(array_len<double>(n_comb, k), 0.0);
    std::vector<double> col_sum;
    if (n_cov >= 2) {
        std::vector<std::size_t> start(n_comb + 1, 0);
        for (std::uint32_t g : pair_ids) ++start[g + 1];
        for (std::size_t g = 0; g < n_comb; ++g) start[g + 1] += start[g];
        std::vector<std::uint32_t> cells(pair_ids.size());
        std::vector<std::size_t> next(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t p = 0; p < n_pairs; ++p) cells[next[pair_ids[i * n_pairs + p]]++] = static_cast<std::uint32_t>(i);
        platform::parallel_for(n_comb, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t g = lo; g < hi; ++g)
                for (std::size_t at = start[g]; at < start[g + 1]; ++at) {
                    const float* row = R.data() + std::size_t{cells[at]} * k;
                    for (std::size_t c = 0; c < k; ++c) x[g * k + c] += static_cast<double>(row[c]);
                }
        });
        col_sum = fold_pieces(
            n, std::vector<double>(k, 0.0),
            [&](std::vector<double>& acc, std::size_t lo, std::size_t hi) {
                for (std::size_t i = lo; i < hi; ++i)
                    for (std::size_t c = 0; c < k; ++c) acc[c] += static_cast<double>(R[i * k + c]);
            },
            add_into);
    }

    // 3.
    std::vector<float> w_lev(m.size(), 0.0f);
    std::vector<std::size_t> level_count(n_cov, 0);
    for (std::size_t b = 0; b < nb; ++b) ++level_count[cov_of_level[b]];

    // 4. One regression per cluster.
    for (std::size_t c = 0; c < k; ++c) {
        std::vector<std::size_t> kept_in_cov(n_cov, 0);
        std::vector<bool> above(nb);
        for (std::size_t b = 0; b < nb; ++b) {
            above[b] = O[c * nb + b] / level_size[b] > params.batch_prop_cutoff;  // NB: NaN never counts
            if (above[b]) ++kept_in_cov[cov_of_level[b]];
        }
        ClusterSystem sys;
        sys.pos.assign(nb, 0);
        for (std::size_t b = 0; b < nb; ++b)
            if (above[b] && kept_in_cov[cov_of_level[b]] >= 2) {
                sys.kept.push_back(b);
                sys.pos[b] = sys.kept.size();
            }
        if (sys.kept.empty()) continue;  // no covariate with two levels in the cluster
        const std::size_t nk = sys.kept.size(), p = nk + 1;
        sys.a.assign(p * p, 0.0);
        double mass = -0.0;
        for (std::size_t j = 1; j <= nk; ++j) {
            double o = O[c * nb + sys.kept[j - 1]];
            mass += o;
            sys.a[j] = sys.a[j * p] = sys.a[j * p + j] = o;
        }
        sys.a[0] = mass;
        sys.rhs0.assign(d, 0.0);
        auto add_level_sum = [&](std::size_t b) {
            const float* row = m_row(b, c);
            for (std::size_t j = 0; j < d; ++j) sys.rhs0[j] += static_cast<double>(row[j]);
        };
        if (n_cov == 1) {
            for (std::size_t b : sys.kept) add_level_sum(b);
        } else {
            for (std::size_t g = 0; g < n_comb; ++g) {
                std::size_t pa = sys.pos[pairs[g].first], pb = sys.pos[pairs[g].second];
                if (pa == 0 || pb == 0) continue;
                sys.a[pa * p + pb] += x[g * k + c];
                sys.a[pb * p + pa] += x[g * k + c];
            }
            std::size_t full = n_cov;
            for (std::size_t cov = 0; cov < n_cov && full == n_cov; ++cov) {
                std::size_t kept_here = 0;
                for (std::size_t b : sys.kept) kept_here += cov_of_level[b] == cov;
                if (kept_here == level_count[cov]) full = cov;
            }
            if (full < n_cov) {
                sys.a[0] = col_sum[c];
                for (std::size_t b = 0; b < nb; ++b)
                    if (cov_of_level[b] == full) add_level_sum(b);
            } else {
                // Each cell counts once, through its first kept level.
                std::vector<double> acc = fold_pieces(
                    n, std::vector<double>(d + 1, 0.0),
                    [&](std::vector<double>& acc, std::size_t lo, std::size_t hi) {
                        for (std::size_t i = lo; i < hi; ++i)
                            for (std::size_t cov = 0; cov < n_cov; ++cov) {
                                if (sys.pos[batch_sorted[cov * n + i]] == 0) continue;
                                double r = R[i * k + c];
                                acc[0] += r;
                                for (std::size_t j = 0; j < d; ++j)
                                    acc[j + 1] += static_cast<double>(Z_orig[i * d + j]) * r;
                                break;
                            }
                    },
                    add_into);
                sys.a[0] = acc[0];
                std::copy(acc.begin() + 1, acc.end(), sys.rhs0.begin());
            }
        }
        for (std::size_t j = 1; j <= nk; ++j) {
            std::size_t b = sys.kept[j - 1];
            double lambda = params.lamb ? (*params.lamb)[b] : params.alpha * E[c * nb + b];
            sys.a[j * p + j] = lambda + sys.a[j * p + j];
        }
        auto lu = deseq::linalg::Lu::factorize(std::move(sys.a), p);
        if (!lu) continue;  // a singular system leaves the cluster uncorrected
        std::vector<double> inv = lu->inverse();
        std::vector<double> w(p * d);
        for (std::size_t i = 0; i < p; ++i) {
            double* wi = w.data() + i * d;
            for (std::size_t j = 0; j < d; ++j) wi[j] = sys.rhs0[j] * inv[i * p];
            for (std::size_t l = 1; l <= nk; ++l) {
                const float* row = m_row(sys.kept[l - 1], c);
                for (std::size_t j = 0; j < d; ++j) wi[j] = static_cast<double>(row[j]) * inv[i * p + l] + wi[j];
            }
        }
        for (std::size_t j = 0; j < d; ++j) Y[c * d + j] = static_cast<float>(w[j]);
        for (std::size_t l = 1; l <= nk; ++l) {
            float* out = w_lev.data() + sys.kept[l - 1] * kd + c * d;
            for (std::size_t j = 0; j < d; ++j) out[j] = static_cast<float>(w[l * d + j]);
        }
    }

    // 5. Z_corr = Z_orig − Σ over each cell's levels of R_b · W_lev[b].
    Z_corr = Z_orig;
    for (std::size_t b = 0; b < nb; ++b) {
        const auto& mem = members[b];
        if (mem.empty()) continue;
        platform::MatView wb{w_lev.data() + b * kd, k, d, d};
        if (const auto& range = level_range[b]) {
            auto [lo, hi] = *range;
            platform::gemm_sub_ab({R.data() + lo * k, hi - lo, k, k}, wb, {Z_corr.data() + lo * d, hi - lo, d, d});
            continue;
        }
        LevelRows rb = level_rows(R, k, b);
        std::vector<float> t(array_len<float>(mem.size(), d), 0.0f);
        platform::gemm_ab({rb.rows.data(), mem.size(), k, k}, wb, {t.data(), mem.size(), d, d});
        platform::parallel_for(mem.size(), [&](std::size_t lo, std::size_t hi) {
            for (std::size_t r = lo; r < hi; ++r) {
                float* z = Z_corr.data() + std::size_t{mem[r]} * d;
                for (std::size_t j = 0; j < d; ++j) z[j] = z[j] - t[r * d + j];
            }
        }, 256);
    }
    simd::clean_simd_state();
}

}  // namespace varrow::harmony
