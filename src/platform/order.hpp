// Keys whose signed integer order is the IEEE 754 total order of a float or double (-NaN first, -0 before
// +0, +NaN last). Sorting by them makes NaN and signed zeros take part in the order deterministically.
#pragma once

#include <bit>
#include <cstdint>

namespace varrow::platform {

inline std::int32_t total_order_key(float x) {
    const auto bits = std::bit_cast<std::int32_t>(x);
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

inline std::int64_t total_order_key(double x) {
    const auto bits = std::bit_cast<std::int64_t>(x);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// The same order as unsigned keys (-NaN at 0), for packing above other bits in one unsigned word.
inline std::uint32_t unsigned_total_order_key(float x) {
    return static_cast<std::uint32_t>(total_order_key(x)) ^ 0x80000000u;
}

inline float from_unsigned_total_order_key(std::uint32_t k) {
    return std::bit_cast<float>(total_order_key(std::bit_cast<float>(k ^ 0x80000000u)));
}

// The key map is its own inverse.
inline double from_total_order_key(std::int64_t k) { return std::bit_cast<double>(total_order_key(std::bit_cast<double>(k))); }

}  // namespace varrow::platform
