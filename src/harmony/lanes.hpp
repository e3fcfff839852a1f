// Two 64-bit lanes side by side (one SSE2 register on x86-64): the clustering works on two cells at a
// time, one per lane, so each cell's sums keep their order while the arithmetic runs two-wide. exp and
// ln here are our own, written with plain IEEE operations, so they give the same bits on every machine
// and for every lane (the C library picks its variant by processor). Both are within one unit in the
// last place of the true value.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <limits>

namespace varrow::harmony {

using Lanes = double __attribute__((vector_size(16)));
using LaneBits = std::int64_t __attribute__((vector_size(16)));
using LaneWords = std::uint64_t __attribute__((vector_size(16)));  // NB: SSE2 shifts 64-bit lanes only logically

inline Lanes both(double v) { return Lanes{v, v}; }

namespace lanes_detail {

// Adding then subtracting 1.5 × 2^52 rounds a value below 2^51 in magnitude to an integer (ties to
// even); the integer is also the difference of the two sums' bit patterns.
constexpr double round_shift = 0x1.8p52;

inline Lanes pow2(LaneBits k) { return reinterpret_cast<Lanes>((k + 1023) << 52); }

}  // namespace lanes_detail

// e^x in each lane, for the x ≤ 0 of a softmax's shifted scores: NaN stays NaN, and below −708.39,
// where e^x is no longer a normal double, the result is 0 (beside the largest term, 1, such a term
// vanishes in the sum and in every quotient rounded to 32 bits).
inline Lanes exp_lanes(Lanes x) {
    using namespace lanes_detail;
    constexpr double ln2_hi = 6.93147180369123816490e-01, ln2_lo = 1.90821492927058770002e-10;
    constexpr double inv_ln2 = 1.44269504088896338700e+00, lowest = -708.39;
    // NB: maxpd keeps its second operand when either is NaN, so NaN flows through as NaN.
    const LaneBits normal = reinterpret_cast<LaneBits>(x >= both(lowest));
    x = _mm_max_pd(both(lowest), x);
    Lanes shifted = x * both(inv_ln2) + both(round_shift);
    Lanes kd = shifted - both(round_shift);
    LaneBits k = reinterpret_cast<LaneBits>(shifted) - reinterpret_cast<LaneBits>(both(round_shift));
    // x = k ln 2 + r with |r| ≤ ln 2 / 2; k ln2_hi is exact.
    Lanes hi = x - kd * both(ln2_hi), lo = kd * both(ln2_lo);
    Lanes r = hi - lo;
    // e^r = 1 + r + r² P(r), P the Taylor series to r^12 (the next term is below 2^-62 of the sum),
    // in Estrin's order: the terms are formed side by side, which keeps the dependent chain short.
    constexpr double c[13] = {1.0 / 2, 1.0 / 6, 1.0 / 24, 1.0 / 120, 1.0 / 720, 1.0 / 5040, 1.0 / 40320,
                              1.0 / 362880, 1.0 / 3628800, 1.0 / 39916800, 1.0 / 479001600,
                              1.0 / 6227020800, 1.0 / 87178291200};
    Lanes r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
    Lanes q0 = both(c[0]) + both(c[1]) * r, q1 = both(c[2]) + both(c[3]) * r;
    Lanes q2 = both(c[4]) + both(c[5]) * r, q3 = both(c[6]) + both(c[7]) * r;
    Lanes q4 = both(c[8]) + both(c[9]) * r, q5 = both(c[10]) + both(c[11]) * r;
    Lanes s0 = q0 + q1 * r2, s1 = q2 + q3 * r2, s2 = q4 + q5 * r2;
    Lanes p = (s0 + s1 * r4) + (s2 + both(c[12]) * r4) * r8;
    Lanes y = both(1.0) + (r + r2 * p);
    Lanes scaled = y * pow2(k);
    // NB: NaN fails the test above but must stay NaN: its bits are kept.
    const LaneBits nan = reinterpret_cast<LaneBits>(x != x);
    return reinterpret_cast<Lanes>(reinterpret_cast<LaneBits>(scaled) & (normal | nan));
}

// ln x in each lane, for positive normal x (the caller's values are widened positive floats).
inline Lanes log_lanes(Lanes x) {
    using namespace lanes_detail;
    constexpr double ln2_hi = 6.93147180369123816490e-01, ln2_lo = 1.90821492927058770002e-10;
    constexpr double lg1 = 6.666666666666735130e-01, lg2 = 3.999999999940941908e-01,
                     lg3 = 2.857142874366239149e-01, lg4 = 2.222219843214978396e-01,
                     lg5 = 1.818357216161805012e-01, lg6 = 1.531383769920937332e-01,
                     lg7 = 1.479819860511658591e-01;
    constexpr std::int64_t mantissa = (std::int64_t{1} << 52) - 1, one_exp = std::int64_t{1023} << 52;
    // x = 2^k m with m in [√2/2, √2): a mantissa at or above √2 − 1 carries into bit 52, which halves m.
    LaneBits bits = reinterpret_cast<LaneBits>(x);
    LaneBits frac = bits & mantissa;
    LaneBits carry = (frac + (std::int64_t{0x95f64} << 32)) & (std::int64_t{1} << 52);
    LaneBits k = reinterpret_cast<LaneBits>((reinterpret_cast<LaneWords>(bits) >> 52) +
                                            (reinterpret_cast<LaneWords>(carry) >> 52)) - 1023;
    Lanes m = reinterpret_cast<Lanes>(frac | (carry ^ one_exp));
    Lanes kd = reinterpret_cast<Lanes>(k + reinterpret_cast<LaneBits>(both(round_shift))) - both(round_shift);
    // ln(1 + f) = f − f²/2 + s (f²/2 + R(s²)) with s = f / (2 + f).
    Lanes f = m - both(1.0);
    Lanes s = f / (both(2.0) + f);
    Lanes z = s * s, w = z * z;
    Lanes t1 = w * (both(lg2) + w * (both(lg4) + w * both(lg6)));
    Lanes t2 = z * (both(lg1) + w * (both(lg3) + w * (both(lg5) + w * both(lg7))));
    Lanes half_f2 = both(0.5) * f * f;
    return kd * both(ln2_hi) - ((half_f2 - (s * (half_f2 + (t2 + t1)) + kd * both(ln2_lo))) - f);
}

}  // namespace varrow::harmony
