// Array lengths computed from argument sizes: a product whose bytes no allocation could hold is refused
// as an allocation failure (MemoryError in Python) before anything is allocated.
#pragma once

#include <cstddef>

#include "platform/failure.hpp"

namespace varrow::harmony {

template <class T>
std::size_t array_len(std::size_t rows, std::size_t cols) {
    std::size_t len = platform::checked_mul(rows, cols);
    platform::checked_mul(len, sizeof(T));
    return len;
}

// Whether len is exactly a × b (a product that overflows never is).
inline bool length_is(std::size_t len, std::size_t a, std::size_t b) {
    std::size_t prod;
    return !__builtin_mul_overflow(a, b, &prod) && prod == len;
}

}  // namespace varrow::harmony
