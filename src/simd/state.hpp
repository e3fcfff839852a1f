// Processor features and the clearing of dirty upper vector-register halves left by the platform's
// wide-vector matrix routines (the module's own code never uses more than 128-bit vectors).
#pragma once

#include <cstdint>

namespace varrow::simd {

// fma is FMA3. The rest are the instruction sets that BLIS's kernel sets expect (see platform/blas.cpp).
enum Feature : std::uint32_t {
    avx = 1u << 0,
    avx2 = 1u << 1,
    avx512f = 1u << 2,
    fma = 1u << 3,
    sse3 = 1u << 4,
    ssse3 = 1u << 5,
    fma4 = 1u << 6,
    avx512dq = 1u << 7,
    avx512bw = 1u << 8,
    avx512vl = 1u << 9,
    avx512pf = 1u << 10,
};

// Detected on first use, with the operating system's support for the extended register state taken into
// account.
std::uint32_t features();

// Executes VZEROUPPER on the calling thread now, and once on every pool worker before that worker runs
// anything else of ours (or leaves the pool), without waiting for them: a blocking rendezvous could
// deadlock when two callers use the pool at once. No-op without AVX.
void clean_simd_state();

}  // namespace varrow::simd
