#include "simd/state.hpp"

#include <cpuid.h>

#include <atomic>

#include "platform/parallel.hpp"

namespace varrow::simd {

namespace {

std::uint64_t read_xcr0() {
    std::uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

std::uint32_t detect() {
    unsigned a, b, c, d;
    std::uint32_t f = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
    if (c & bit_SSE3) f |= sse3;
    if (c & bit_SSSE3) f |= ssse3;
    if (!(c & bit_OSXSAVE)) return f;
    const std::uint64_t xcr0 = read_xcr0();
    const bool ymm_state = (xcr0 & 0x6) == 0x6;
    const bool zmm_state = (xcr0 & 0xe6) == 0xe6;
    if (!ymm_state) return f;
    if (c & bit_AVX) f |= avx;
    if (c & bit_FMA) f |= fma;
    if (__get_cpuid(0x80000001, &a, &b, &c, &d) && (c & bit_FMA4)) f |= fma4;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
        if (b & bit_AVX2) f |= avx2;
        if (zmm_state) {
            if (b & bit_AVX512F) f |= avx512f;
            if (b & bit_AVX512DQ) f |= avx512dq;
            if (b & bit_AVX512BW) f |= avx512bw;
            if (b & bit_AVX512VL) f |= avx512vl;
            if (b & bit_AVX512PF) f |= avx512pf;
        }
    }
    return f;
}

// NB: an atomic word, not a function-local static: a process forked while another thread was inside such
// a static's initialisation would wait for it for ever. Racing first readers detect the same value.
constexpr std::uint32_t undetected = 1u << 31;
std::atomic<std::uint32_t> detected{undetected};

// The only AVX instruction of the module's own code; run only when the processor has AVX.
void zeroupper() { __asm__ volatile("vzeroupper" ::: "memory"); }

}  // namespace

std::uint32_t features() {
    std::uint32_t f = detected.load(std::memory_order_relaxed);
    if (f == undetected) {
        f = detect();
        detected.store(f, std::memory_order_relaxed);
    }
    return f;
}

void clean_simd_state() {
    if (!(features() & avx)) return;
    platform::run_on_every_thread(&zeroupper);
}

}  // namespace varrow::simd
