#include "harmony/init.hpp"

#include <emmintrin.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/order.hpp"
#include "harmony/pieces.hpp"
#include "harmony/sizes.hpp"
#include "platform/blas.hpp"
#include "platform/failure.hpp"
#include "platform/parallel.hpp"
#include "simd/state.hpp"

namespace varrow::harmony {

namespace {

using platform::total_order_key;

// u × N rounded half away from zero, saturated into [0, N − 1].
std::size_t pick_row(double u, std::size_t n) {
    double t = std::round(u * static_cast<double>(n));
    std::size_t idx = !(t > 0) ? 0
                      : t >= 0x1p64 ? std::numeric_limits<std::size_t>::max()
                                    : static_cast<std::size_t>(t);
    return std::min(idx, n - 1);
}

__m128i rotl4(__m128i v, int c) { return _mm_or_si128(_mm_slli_epi32(v, c), _mm_srli_epi32(v, 32 - c)); }

void quarter4(__m128i* x, int a, int b, int c, int d) {
    x[a] = _mm_add_epi32(x[a], x[b]); x[d] = rotl4(_mm_xor_si128(x[d], x[a]), 16);
    x[c] = _mm_add_epi32(x[c], x[d]); x[b] = rotl4(_mm_xor_si128(x[b], x[c]), 12);
    x[a] = _mm_add_epi32(x[a], x[b]); x[d] = rotl4(_mm_xor_si128(x[d], x[a]), 8);
    x[c] = _mm_add_epi32(x[c], x[d]); x[b] = rotl4(_mm_xor_si128(x[b], x[c]), 7);
}

// The first uniform of the seeded generator for four seeds at once: the first ChaCha12 block of each,
// one seed per 32-bit lane. Equal to platform::Rng(seed).uniform() for each seed; the rows' generators
// are the bulk of the start's work, and four lanes cost about what one block does.
std::array<double, 4> first_uniforms(const std::array<std::uint64_t, 4>& seeds) {
    std::array<std::array<std::uint32_t, 8>, 4> keys;
    for (int l = 0; l < 4; ++l) keys[l] = platform::key_from_seed(seeds[l]);
    __m128i in[16], x[16];
    const std::uint32_t sigma_words[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 4; ++i) in[i] = _mm_set1_epi32(static_cast<int>(sigma_words[i]));
    for (int i = 0; i < 8; ++i)
        in[4 + i] = _mm_set_epi32(static_cast<int>(keys[3][i]), static_cast<int>(keys[2][i]),
                                  static_cast<int>(keys[1][i]), static_cast<int>(keys[0][i]));
    for (int i = 12; i < 16; ++i) in[i] = _mm_setzero_si128();  // block counter 0, stream 0
    for (int i = 0; i < 16; ++i) x[i] = in[i];
    for (int r = 0; r < 12; r += 2) {
        quarter4(x, 0, 4, 8, 12); quarter4(x, 1, 5, 9, 13); quarter4(x, 2, 6, 10, 14); quarter4(x, 3, 7, 11, 15);
        quarter4(x, 0, 5, 10, 15); quarter4(x, 1, 6, 11, 12); quarter4(x, 2, 7, 8, 13); quarter4(x, 3, 4, 9, 14);
    }
    alignas(16) std::uint32_t lo[4], hi[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lo), _mm_add_epi32(x[0], in[0]));
    _mm_store_si128(reinterpret_cast<__m128i*>(hi), _mm_add_epi32(x[1], in[1]));
    std::array<double, 4> u;
    for (int l = 0; l < 4; ++l) {
        std::uint64_t word = std::uint64_t{lo[l]} | (std::uint64_t{hi[l]} << 32);
        u[l] = static_cast<double>(word >> 11) * 0x1.0p-53;
    }
    return u;
}

// dots[a − lo] = ⟨row a of z, cur⟩ for the rows of [lo, hi), each a single-precision sum from −0.0 in
// order j = 0 … d − 1. NB: four rows at a time, so that four independent chains of additions overlap;
// each row's order of additions is unchanged.
void row_dots(std::span<const float> z, std::size_t d, std::span<const float> cur, std::size_t lo, std::size_t hi,
              float* dots) {
    std::size_t a = lo;
    for (; a + 4 <= hi; a += 4) {
        const float *z0 = z.data() + a * d, *z1 = z0 + d, *z2 = z1 + d, *z3 = z2 + d;
        float s0 = -0.0f, s1 = -0.0f, s2 = -0.0f, s3 = -0.0f;
        for (std::size_t j = 0; j < d; ++j) {
            s0 += z0[j] * cur[j];
            s1 += z1[j] * cur[j];
            s2 += z2[j] * cur[j];
            s3 += z3[j] * cur[j];
        }
        dots[a - lo] = s0;
        dots[a - lo + 1] = s1;
        dots[a - lo + 2] = s2;
        dots[a - lo + 3] = s3;
    }
    for (; a < hi; ++a) {
        float s = -0.0f;
        for (std::size_t j = 0; j < d; ++j) s += z[a * d + j] * cur[j];
        dots[a - lo] = s;
    }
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
            std::vector<double> uniforms;
            row_uniforms(h, lo, hi, uniforms);
            std::vector<float> dots(hi - lo);
            row_dots(z, d, cur, lo, hi, dots.data());
            for (std::size_t a = lo; a < hi; ++a) {
                if (used[a]) continue;
                double dd = static_cast<double>(dots[a - lo]);
                double dist = std::fabs((1.0 - dd) + (1.0 - dd));
                double key = -std::log(std::max(uniforms[a - lo], 0x1p-1022)) / (dist + 1e-10);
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

// Every product x of unit rows becomes 2(1 − x), formed as (1 − x) + (1 − x).
void to_cosine_distance(std::span<float> out) {
    platform::parallel_for(out.size(), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) out[i] = (1.0f - out[i]) + (1.0f - out[i]);
    }, 4096);
}

}  // namespace

void row_uniforms(std::uint64_t h, std::size_t lo, std::size_t hi, std::vector<double>& u) {
    u.resize(hi - lo);
    auto seed_of = [&](std::size_t a) { return static_cast<std::uint64_t>(a) * platform::golden_gamma ^ h; };
    std::size_t a = lo;
    for (; a + 4 <= hi; a += 4) {
        auto four = first_uniforms({seed_of(a), seed_of(a + 1), seed_of(a + 2), seed_of(a + 3)});
        std::copy(four.begin(), four.end(), u.begin() + static_cast<std::ptrdiff_t>(a - lo));
    }
    for (; a < hi; ++a) u[a - lo] = platform::Rng(seed_of(a)).uniform();
}

void normalize_rows(std::span<const float> src, std::span<float> dst, std::size_t d) {
    VARROW_CHECK(d >= 1 && src.size() == dst.size() && src.size() % d == 0, "normalize_rows: bad shape");
    std::size_t n = src.size() / d;
    platform::parallel_for(n, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            const float* x = src.data() + i * d;
            double s = -0.0;
            for (std::size_t j = 0; j < d; ++j) s += static_cast<double>(x[j]) * static_cast<double>(x[j]);
            // NB: a zero row stays zero. `s > 0` is false for NaN, so a row holding NaN is scaled by 0: its NaN
            // stays NaN and its other elements become 0; a row holding ±∞ has s = ∞ and f = 0, so its
            // infinities become NaN.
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

void distances_of_normalized(std::span<float> out, std::span<const float> z, std::span<const float> y,
                             std::size_t n, std::size_t k, std::size_t d) {
    VARROW_CHECK(length_is(out.size(), n, k) && length_is(z.size(), n, d) && length_is(y.size(), k, d),
                 "distances_of_normalized: array lengths differ from the stated shapes");
    // NB: the blocks are the row blocks of the pool's product, so the products are the ones `distances`
    // forms from the normalised matrix.
    constexpr std::size_t block_rows = 256;
    platform::for_each_index((n + block_rows - 1) / block_rows, [&](std::size_t blk) {
        const std::size_t lo = blk * block_rows, rows = std::min(n, lo + block_rows) - lo;
        std::vector<float> unit(rows * d);
        normalize_rows(z.subspan(lo * d, rows * d), unit, d);
        platform::gemm_abt({unit.data(), rows, d, d}, {y.data(), k, d, d}, {out.data() + lo * k, rows, k, k}, false);
    });
    simd::clean_simd_state();
    to_cosine_distance(out);
}

void distances(std::span<float> out, std::span<const float> z, std::span<const float> y, std::size_t n,
               std::size_t k, std::size_t d) {
    gemm_abt(out, z, y, n, k, d);
    simd::clean_simd_state();
    to_cosine_distance(out);
}

std::vector<float> kmeans_init(std::span<const float> z, std::size_t n, std::size_t d, std::size_t k,
                               platform::Rng& rng) {
    VARROW_CHECK(k >= 2 && k <= n && d >= 1 && length_is(z.size(), n, d), "kmeans_init: bad shape");
    // NB: the largest array first, so that a size no allocation could hold fails before any work.
    std::vector<float> p(array_len<float>(n, k));
    std::vector<float> c(array_len<float>(k, d));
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
    for (int round = 0; round < 10; ++round) lloyd_round(z, n, d, k, c, p);
    return c;
}

}  // namespace varrow::harmony
