// A test's way into the exact search, kept out of its API: how many rows it left to the direct scan and
// how many candidates it re-ranked.
#pragma once

#include <cstddef>

#include "knn/search.hpp"

namespace varrow::knn::testing {

// How many query rows were found by direct distances to every candidate, and how many candidates the
// others were picked from, summed over rows.
struct ExactCounts {
    std::size_t scanned = 0, band_pairs = 0;
};

// exact_search, counting.
ExactCounts exact_search_counting(const SearchRows& queries, const SearchRows& ref, bool self_test, std::size_t k,
                                  WorkingRows& out);

}  // namespace varrow::knn::testing
