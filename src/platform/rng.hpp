// The seeded generator behind every random choice: ChaCha with 12 rounds, keyed from a 64-bit seed by
// PCG32, producing a fixed stream for a given seed on every platform and worker count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace varrow::platform {

// One ChaCha block: 16 output words from key, 64-bit block counter and 64-bit stream id (the original
// ChaCha layout: constants, key, counter in words 12-13, stream in words 14-15).
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                                           std::uint64_t stream, int rounds);

// The 32-byte key for `seed`: eight successive PCG32 (XSH-RR) outputs, little-endian words.
std::array<std::uint32_t, 8> key_from_seed(std::uint64_t seed);

// SplitMix64 finaliser, used to derive independent seeds (per run, per thread, per round) from one seed.
inline std::uint64_t mix64(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
inline constexpr std::uint64_t golden_gamma = 0x9E3779B97F4A7C15ull;

struct Rng {
    std::array<std::uint32_t, 8> key{};
    std::uint64_t counter = 0;  // next block to generate
    std::array<std::uint32_t, 16> block{};
    unsigned index = 16;        // next unread word of `block`

    explicit Rng(std::uint64_t seed) : key(key_from_seed(seed)) {}

    std::uint32_t next_u32() {
        if (index == 16) refill();
        return block[index++];
    }
    // Two successive words, the first in the low half.
    std::uint64_t next_u64() {
        std::uint64_t lo = next_u32();
        std::uint64_t hi = next_u32();
        return lo | (hi << 32);
    }
    // Uniform double in [0, 1) with 53 random bits.
    double uniform() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }
    // Uniform integer in [0, bound) without bias (Lemire's multiply with rejection); bound > 0.
    std::uint32_t below(std::uint32_t bound);
    std::uint64_t below64(std::uint64_t bound);
    // Standard normal sample (ziggurat, 128 layers).
    double normal();

private:
    void refill();
};

// Index for Fisher–Yates position i - 1, uniform in [0, bound): the widening multiply j = high half of
// bound · c with rejection of c whose low half exceeds zone = (bound << leading_zeros(bound)) - 1. The zone
// rule is part of the stream: a different (also unbiased) rejection rule would permute differently.
inline std::uint32_t shuffle_index(Rng& rng, std::uint32_t bound) {
    const std::uint32_t zone = (bound << __builtin_clz(bound)) - 1;
    for (;;) {
        std::uint64_t m = static_cast<std::uint64_t>(bound) * rng.next_u32();
        if (static_cast<std::uint32_t>(m) <= zone) return static_cast<std::uint32_t>(m >> 32);
    }
}
inline std::uint64_t shuffle_index64(Rng& rng, std::uint64_t bound) {
    const std::uint64_t zone = (bound << __builtin_clzll(bound)) - 1;
    for (;;) {
        unsigned __int128 m = static_cast<unsigned __int128>(bound) * rng.next_u64();
        if (static_cast<std::uint64_t>(m) <= zone) return static_cast<std::uint64_t>(m >> 64);
    }
}

// Fisher–Yates shuffle, from the last position down: position i - 1 swaps with j = shuffle_index(i).
// Lists longer than 2^32 - 1 draw 64-bit words.
template <class T>
void shuffle(Rng& rng, std::span<T> items) {
    const bool wide = items.size() > 0xFFFFFFFFull;
    for (std::size_t i = items.size(); i > 1; --i) {
        std::size_t j = wide ? static_cast<std::size_t>(shuffle_index64(rng, i))
                             : shuffle_index(rng, static_cast<std::uint32_t>(i));
        std::swap(items[i - 1], items[j]);
    }
}

}  // namespace varrow::platform
