// Processor features and the clearing of dirty upper vector-register halves left by the platform's
// wide-vector matrix routines (the module's own code never uses more than 128-bit vectors).
#pragma once

#include <cstdint>

namespace varrow::simd {

enum Feature : std::uint32_t { avx = 1u << 0, avx2 = 1u << 1, avx512f = 1u << 2, fma = 1u << 3 };

// Detected on first use, with the operating system's support for the extended register state taken into
// account.
std::uint32_t features();

// Executes VZEROUPPER on the calling thread now, and once on every pool worker before that worker runs
// anything else of ours (or leaves the pool), without waiting for them: a blocking rendezvous could
// deadlock when two callers use the pool at once. No-op without AVX.
void clean_simd_state();

}  // namespace varrow::simd
