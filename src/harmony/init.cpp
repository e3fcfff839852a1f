#include "harmony/init.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "harmony/pieces.hpp"
#include "platform/blas.hpp"
#include "platform/failure.hpp"
#include "platform/parallel.hpp"
#include "simd/state.hpp"

namespace varrow::harmony {

namespace {

bool length_is(std::size_t len, std::size_t a, std::size_t b) {
    std::size_t prod;
    return !__builtin_mul_overflow(a, b, &prod) && prod == len;
}

// Position of a double in the IEEE 754 total order, as a signed integer.
std::int64_t total_order_key(double x) {
    auto bits = std::bit_cast<std::int64_t>(x);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// u × N rounded half away from zero, saturated into [0, N − 1].
std::size_t pick_row(double u, std::size_t n) {
    double t = std::round(u * static_cast<double>(n));
    std::size_t idx = !(t > 0) ? 0
                      : t >= 0x1p64 ? std::numeric_limits<std::size_t>::max()
                                    : static_cast<std::size_t>(t);
    return std::min(idx, n - 1);
}

// The row a not yet used that minimises −ln(u_a) / (dist(a, cur) + 1e-10), u_a from a generator per row:
// sampling a row in proportion to its distance from `cur`.
std::size_t weighted_draw(std::span<const float> z, std::size_t n, std::size_t d, std::span<const float> cur,
                          const std::vector<std::uint8_t>& used, std::uint64_t h) {
    struct Best {
        std::int64_t key;
        std::size_t row;
    };
    // NB: a row that is never beaten keeps the sentinel, which loses to every real key.
    const Best none{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::size_t>::max()};
    auto better = [](const Best& a, const Best& b) { return a.key < b.key || (a.key == b.key && a.row < b.row); };
    Best best = fold_pieces(
        n, none,
        [&](Best& acc, std::size_t lo, std::size_t hi) {
            for (std::size_t a = lo; a < hi; ++a) {
                if (used[a]) continue;
                float dot = -0.0f;
                for (std::size_t j = 0; j < d; ++j) dot += z[a * d + j] * cur[j];
                double dd = static_cast<double>(dot);
                double dist = std::fabs((1.0 - dd) + (1.0 - dd));
                platform::Rng g(static_cast<std::uint64_t>(a) * platform::golden_gamma ^ h);
                double u = g.uniform();
                double key = -std::log(std::max(u, 0x1p-1022)) / (dist + 1e-10);
                Best cand{total_order_key(key), a};
                if (better(cand, acc)) acc = cand;
            }
        },
        [&](Best& into, const Best& part) {
            if (better(part, into)) into = part;
        });
    return best.row;
}

struct LloydSums {
    std::vector<double> sum;           // K × d
    std::vector<std::uint64_t> count;  // K
};

void lloyd_round(std::span<const float> z, std::size_t n, std::size_t d, std::size_t k, std::vector<float>& c,
                 std::vector<float>& p) {
    gemm_abt(p, z, c, n, k, d);
    simd::clean_simd_state();
    std::vector<float> q(k);
    for (std::size_t m = 0; m < k; ++m) {
        float s = -0.0f;
        for (std::size_t j = 0; j < d; ++j) s += c[m * d + j] * c[m * d + j];
        q[m] = s;
    }
    LloydSums zero{std::vector<double>(k * d, 0.0), std::vector<std::uint64_t>(k, 0)};
    LloydSums sums = fold_pieces(
        n, zero,
        [&](LloydSums& acc, std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) {
                float best = std::numeric_limits<float>::infinity();
                std::size_t arg = 0;
                for (std::size_t m = 0; m < k; ++m) {
                    float v = q[m] - (p[i * k + m] + p[i * k + m]);
                    if (v < best) {
                        best = v;
                        arg = m;
                    }
                }
                acc.count[arg] += 1;
                for (std::size_t j = 0; j < d; ++j) acc.sum[arg * d + j] += static_cast<double>(z[i * d + j]);
            }
        },
        [](LloydSums& into, const LloydSums& part) {
            add_into(into.sum, part.sum);
            for (std::size_t m = 0; m < into.count.size(); ++m) into.count[m] += part.count[m];
        });
    for (std::size_t m = 0; m < k; ++m) {
        if (sums.count[m] == 0) continue;  // an empty centroid keeps its place
        double cnt = static_cast<double>(sums.count[m]);
        for (std::size_t j = 0; j < d; ++j) c[m * d + j] = static_cast<float>(sums.sum[m * d + j] / cnt);
    }
}

}  // namespace

void normalize_rows(std::span<const float> src, std::span<float> dst, std::size_t d) {
    VARROW_CHECK(d >= 1 && src.size() == dst.size() && src.size() % d == 0, "normalize_rows: bad shape");
    std::size_t n = src.size() / d;
    platform::parallel_for(n, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            const float* x = src.data() + i * d;
            double s = -0.0;
            for (std::size_t j = 0; j < d; ++j) s += static_cast<double>(x[j]) * static_cast<double>(x[j]);
            // NB: `s > 0` is false for NaN, so such a row becomes zeros like a zero row.
            float f = s > 0 ? static_cast<float>(1.0 / std::sqrt(s)) : 0.0f;
            float* y = dst.data() + i * d;
            for (std::size_t j = 0; j < d; ++j) y[j] = x[j] * f;
        }
    }, 256);
}

void gemm_abt(std::span<float> out, std::span<const float> a, std::span<const float> b, std::size_t m,
              std::size_t n, std::size_t k) {
    VARROW_CHECK(length_is(out.size(), m, n) && length_is(a.size(), m, k) && length_is(b.size(), n, k),
                 "gemm_abt: array lengths differ from the stated shapes");
    platform::gemm_abt({a.data(), m, k, k}, {b.data(), n, k, k}, {out.data(), m, n, n}, true);
}

void distances(std::span<float> out, std::span<const float> z, std::span<const float> y, std::size_t n,
               std::size_t k, std::size_t d) {
    gemm_abt(out, z, y, n, k, d);
    simd::clean_simd_state();
    platform::parallel_for(out.size(), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) out[i] = (1.0f - out[i]) + (1.0f - out[i]);
    }, 4096);
}

std::vector<float> kmeans_init(std::span<const float> z, std::size_t n, std::size_t d, std::size_t k,
                               platform::Rng& rng) {
    VARROW_CHECK(k >= 2 && k <= n && d >= 1 && length_is(z.size(), n, d), "kmeans_init: bad shape");
    std::vector<float> c(platform::checked_mul(k, d));
    for (std::size_t i = 0; i < k; ++i) {
        std::size_t idx = pick_row(rng.uniform(), n);
        std::copy_n(z.data() + idx * d, d, c.data() + i * d);
    }
    std::vector<std::uint8_t> used(n, 0);
    std::vector<float> cur(d);
    for (std::size_t i = 0; i < k; ++i) {
        std::copy_n(c.data() + i * d, d, cur.data());
        std::uint64_t h = rng.next_u64();
        std::size_t a = weighted_draw(z, n, d, cur, used, h);
        if (a >= n) continue;
        used[a] = 1;
        std::copy_n(z.data() + a * d, d, c.data() + i * d);
    }
    std::vector<float> p(platform::checked_mul(n, k));
    for (int round = 0; round < 10; ++round) lloyd_round(z, n, d, k, c, p);
    return c;
}

}  // namespace varrow::harmony
