// The generator's exact stream is part of every seeded result, so its pieces are pinned here against
// published ChaCha vectors and checked for the statistical properties the engines rely on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "platform/rng.hpp"

using varrow::platform::chacha_block;
using varrow::platform::Rng;

namespace {

std::vector<std::uint8_t> bytes_of(const std::array<std::uint32_t, 16>& words) {
    std::vector<std::uint8_t> out;
    for (auto w : words)
        for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
    return out;
}

}  // namespace

// RFC 8439, section 2.3.2: key 00..1f, counter 1, nonce 00:00:00:09:00:00:00:4a:00:00:00:00. The IETF
// layout's 32-bit counter and first nonce word are our 64-bit counter; the last two nonce words our stream.
TEST(ChaCha, Rfc8439BlockFunction) {
    std::array<std::uint32_t, 8> key;
    for (int i = 0; i < 8; ++i) {
        key[i] = 0;
        for (int b = 0; b < 4; ++b) key[i] |= static_cast<std::uint32_t>(4 * i + b) << (8 * b);
    }
    auto out = chacha_block(key, 1ull | (0x09000000ull << 32), 0x4a000000ull, 20);
    std::array<std::uint32_t, 16> want = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                                          0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                          0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
    EXPECT_EQ(out, want);
}

// Zero key, zero counter and nonce: RFC 8439 appendix A.1 (20 rounds) and the 12-round keystream of the
// ChaCha test-vector draft (256-bit key, TC1).
TEST(ChaCha, ZeroKeyKeystreams) {
    std::array<std::uint32_t, 8> zero{};
    std::vector<std::uint8_t> want20 = {0x76, 0xb8, 0xe0, 0xad, 0xa0, 0xf1, 0x3d, 0x90,
                                        0x40, 0x5d, 0x6a, 0xe5, 0x53, 0x86, 0xbd, 0x28};
    std::vector<std::uint8_t> want12 = {0x9b, 0xf4, 0x9a, 0x6a, 0x07, 0x55, 0xf9, 0x53,
                                        0x81, 0x1f, 0xce, 0x12, 0x5f, 0x26, 0x83, 0xd5};
    auto got20 = bytes_of(chacha_block(zero, 0, 0, 20));
    auto got12 = bytes_of(chacha_block(zero, 0, 0, 12));
    EXPECT_EQ(std::vector<std::uint8_t>(got20.begin(), got20.begin() + 16), want20);
    EXPECT_EQ(std::vector<std::uint8_t>(got12.begin(), got12.begin() + 16), want12);
}

TEST(Rng, StreamIsTheChaCha12KeystreamOfTheExpandedKey) {
    Rng rng(42);
    auto key = varrow::platform::key_from_seed(42);
    auto b0 = chacha_block(key, 0, 0, 12), b1 = chacha_block(key, 1, 0, 12);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(rng.next_u32(), b0[i]);
    EXPECT_EQ(rng.next_u64(), b1[0] | (static_cast<std::uint64_t>(b1[1]) << 32));
    EXPECT_NE(varrow::platform::key_from_seed(0), varrow::platform::key_from_seed(1));
}

TEST(Rng, BoundedDrawsAreUniform) {
    Rng rng(7);
    const std::uint32_t bound = 6;
    std::vector<int> counts(bound, 0);
    const int n = 600000;
    for (int i = 0; i < n; ++i) {
        std::uint32_t v = rng.below(bound);
        ASSERT_LT(v, bound);
        ++counts[v];
    }
    double chi2 = 0;
    for (int c : counts) chi2 += std::pow(c - n / 6.0, 2) / (n / 6.0);
    EXPECT_LT(chi2, 20.5);  // 99.9% quantile of chi-squared with 5 degrees of freedom
    EXPECT_EQ(rng.below(1), 0u);
    EXPECT_LT(rng.below64(3), 3u);
}

TEST(Rng, UniformDoublesLieInTheHalfOpenUnitInterval) {
    Rng rng(3);
    double sum = 0;
    for (int i = 0; i < 100000; ++i) {
        double u = rng.uniform();
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
        sum += u;
    }
    EXPECT_NEAR(sum / 100000, 0.5, 0.005);
}

TEST(Rng, ShuffleIsAPermutationWithUniformPositions) {
    Rng rng(11);
    const int n = 5, reps = 100000;
    std::vector<std::vector<int>> at(n, std::vector<int>(n, 0));
    for (int r = 0; r < reps; ++r) {
        std::vector<int> v(n);
        std::iota(v.begin(), v.end(), 0);
        varrow::platform::shuffle(rng, std::span<int>(v));
        for (int i = 0; i < n; ++i) ++at[v[i]][i];
    }
    for (auto& row : at)
        for (int c : row) EXPECT_NEAR(c, reps / n, 5 * std::sqrt(reps / n));
}

TEST(Rng, NormalSamplesHaveStandardMoments) {
    Rng rng(5);
    const int n = 1000000;
    double s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    int beyond3 = 0;
    for (int i = 0; i < n; ++i) {
        double x = rng.normal();
        s1 += x, s2 += x * x, s3 += x * x * x, s4 += x * x * x * x;
        beyond3 += std::fabs(x) > 3.0;
    }
    EXPECT_NEAR(s1 / n, 0.0, 0.005);
    EXPECT_NEAR(s2 / n, 1.0, 0.006);
    EXPECT_NEAR(s3 / n, 0.0, 0.02);
    EXPECT_NEAR(s4 / n, 3.0, 0.05);
    EXPECT_NEAR(beyond3 / double(n), 0.0026998, 0.0003);  // the tail beyond the ziggurat's base
}
