// A test's way into the exact search, kept out of its API: which pass settled how many rows, and passes
// skipped, so that every row reaches a later one.
#pragma once

#include <cstddef>

#include "knn/search.hpp"

namespace varrow::knn::test_hooks {

// How many query rows each pass settled: the first (every row placed alike), the regrouped one (rows
// placed about their group's mean) and the direct one (every candidate measured); how many rows the first
// pass searched again (after meeting more ties than its cap, or among the reference's copies), and how many
// candidates every later search of a row met (each set of copies counted once).
struct ExactCounts {
    std::size_t first_pass = 0, regrouped = 0, direct = 0, again = 0, candidates = 0;
};

// Which passes run; every row a skipped pass would have seen goes on to the next.
struct ExactPasses {
    bool first = true, regrouped = true;
};

// exact_search, counting.
ExactCounts exact_search_counting(const SearchRows& queries, const SearchRows& ref, bool self_test, std::size_t k,
                                  WorkingRows& out, ExactPasses passes = {});

}  // namespace varrow::knn::test_hooks
