// A test's way into the exact search, kept out of its API: which pass settled how many rows, and caps that
// send rows on to the later passes.
#pragma once

#include <cstddef>
#include <optional>

#include "knn/search.hpp"

namespace varrow::knn::test_hooks {

// How many query rows each pass settled: the first (every row placed alike), the regrouped one (rows
// placed about their group's mean) and the direct one (every candidate measured).
struct ExactCounts {
    std::size_t first_pass = 0, regrouped = 0, direct = 0;
};

// How many candidates a row may measure in the first and in the regrouped pass before it is passed on.
struct ExactCaps {
    std::size_t first, regrouped;
};

// exact_search, counting, with the search's own caps or `caps`.
ExactCounts exact_search_counting(const SearchRows& queries, const SearchRows& ref, bool self_test, std::size_t k,
                                  WorkingRows& out, std::optional<ExactCaps> caps = std::nullopt);

}  // namespace varrow::knn::test_hooks
