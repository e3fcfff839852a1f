#include "platform/rng.hpp"

#include <cmath>

namespace varrow::platform {

namespace {

inline std::uint32_t rotl(std::uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

inline void quarter(std::uint32_t* x, int a, int b, int c, int d) {
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
}

// Ziggurat tables for the standard normal with 256 layers: x[i] the layer edges (x[0] the base strip's
// equivalent width, x[256] = 0), f[i] the density exp(-x^2/2) at them.
constexpr double zig_r = 3.6541528853610088;
constexpr double zig_v = 0.00492867323399;

struct Ziggurat {
    double x[257];
    double f[257];
    Ziggurat() {
        auto pdf = [](double t) { return std::exp(-0.5 * t * t); };
        x[0] = zig_v / pdf(zig_r);
        x[1] = zig_r;
        for (int i = 1; i < 256; ++i) {
            double y = pdf(x[i]) + zig_v / x[i];
            x[i + 1] = y >= 1.0 ? 0.0 : std::sqrt(-2.0 * std::log(y));
        }
        x[256] = 0.0;
        for (int i = 0; i <= 256; ++i) f[i] = pdf(x[i]);
    }
};

// NB: built while the module loads, not on first use: a process forked while another thread was building a
// function-local static would wait for it for ever.
const Ziggurat zig_tables;

// Uniform in the open interval (0, 1).
inline double open01(std::uint64_t bits) { return (static_cast<double>(bits >> 12) + 0.5) * 0x1.0p-52; }

}  // namespace

std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                                           std::uint64_t stream, int rounds) {
    std::uint32_t in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; ++i) in[4 + i] = key[i];
    in[12] = static_cast<std::uint32_t>(counter);
    in[13] = static_cast<std::uint32_t>(counter >> 32);
    in[14] = static_cast<std::uint32_t>(stream);
    in[15] = static_cast<std::uint32_t>(stream >> 32);
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = in[i];
    for (int r = 0; r < rounds; r += 2) {
        quarter(x, 0, 4, 8, 12); quarter(x, 1, 5, 9, 13); quarter(x, 2, 6, 10, 14); quarter(x, 3, 7, 11, 15);
        quarter(x, 0, 5, 10, 15); quarter(x, 1, 6, 11, 12); quarter(x, 2, 7, 8, 13); quarter(x, 3, 4, 9, 14);
    }
    std::array<std::uint32_t, 16> out;
    for (int i = 0; i < 16; ++i) out[i] = x[i] + in[i];
    return out;
}

std::array<std::uint32_t, 8> key_from_seed(std::uint64_t state) {
    constexpr std::uint64_t mul = 6364136223846793005ull;
    constexpr std::uint64_t inc = 11634580027462260723ull;
    std::array<std::uint32_t, 8> key;
    for (auto& word : key) {
        state = state * mul + inc;
        auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
        auto rot = static_cast<unsigned>(state >> 59);
        word = (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
    }
    return key;
}

void Rng::refill() {
    block = chacha_block(key, counter++, 0, 12);
    index = 0;
}

std::uint32_t Rng::below(std::uint32_t bound) {
    std::uint64_t m = static_cast<std::uint64_t>(next_u32()) * bound;
    auto low = static_cast<std::uint32_t>(m);
    if (low < bound) {
        std::uint32_t threshold = static_cast<std::uint32_t>(-bound) % bound;
        while (low < threshold) {
            m = static_cast<std::uint64_t>(next_u32()) * bound;
            low = static_cast<std::uint32_t>(m);
        }
    }
    return static_cast<std::uint32_t>(m >> 32);
}

std::uint64_t Rng::below64(std::uint64_t bound) {
    unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * bound;
    auto low = static_cast<std::uint64_t>(m);
    if (low < bound) {
        std::uint64_t threshold = (0 - bound) % bound;
        while (low < threshold) {
            m = static_cast<unsigned __int128>(next_u64()) * bound;
            low = static_cast<std::uint64_t>(m);
        }
    }
    return static_cast<std::uint64_t>(m >> 64);
}

double Rng::normal() {
    const Ziggurat& z = zig_tables;
    for (;;) {
        std::uint64_t bits = next_u64();
        unsigned i = static_cast<unsigned>(bits & 0xff);
        double u = 2.0 * open01(bits) - 1.0;
        double x = u * z.x[i];
        if (std::fabs(x) < z.x[i + 1]) return x;
        if (i == 0) {
            // The tail beyond r, by Marsaglia's exponential rejection.
            double tx, ty;
            do {
                tx = std::log(open01(next_u64())) / zig_r;
                ty = std::log(open01(next_u64()));
            } while (-2.0 * ty < tx * tx);
            return u < 0 ? tx - zig_r : zig_r - tx;
        }
        if (z.f[i + 1] + (z.f[i] - z.f[i + 1]) * uniform() < std::exp(-0.5 * x * x)) return x;
    }
}

}  // namespace varrow::platform
