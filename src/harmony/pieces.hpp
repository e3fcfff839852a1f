// Deterministic parallel sums: an index range is cut into pieces whose bounds depend on its length alone,
// the pieces are summed in parallel and their partial sums are combined in piece order, so every result
// is the same for any worker count.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "platform/parallel.hpp"

namespace varrow::harmony {

// At least 4096 items per piece (a list that short is one sequential sum) and at most 64 pieces, which
// bounds the memory of the partial sums when each is a K × d or K × B array.
inline std::size_t piece_len(std::size_t n) { return std::max<std::size_t>(4096, (n + 63) / 64); }

// body(acc, lo, hi) adds the items [lo, hi) into `acc`, which starts as a copy of `zero`; combine(a, b)
// adds the partial sum b into a.
template <class Acc, class Body, class Combine>
Acc fold_pieces(std::size_t n, const Acc& zero, Body&& body, Combine&& combine) {
    std::size_t len = piece_len(n);
    std::size_t n_pieces = (n + len - 1) / len;
    return platform::reduce_in_order(
        n_pieces, zero,
        [&](std::size_t p) {
            Acc acc = zero;
            body(acc, p * len, std::min(n, (p + 1) * len));
            return acc;
        },
        [&](Acc& into, Acc&& part) { combine(into, part); });
}

inline void add_into(std::vector<double>& into, const std::vector<double>& part) {
    for (std::size_t i = 0; i < into.size(); ++i) into[i] += part[i];
}

}  // namespace varrow::harmony
