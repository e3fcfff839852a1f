// The exact searches: every query row against every candidate row through the blocked kernel, whose
// rounding a bound keeps in check: every candidate whose kernel distance the bound cannot rule out is
// kept, and the k nearest by the reported distance are picked from those. Rows the kernel cannot sort out
// (far from the centre against their spread) are searched again placed about their group, and any left
// after that by their reported distance to every candidate.
#pragma once

#include <cstddef>

#include "knn/search.hpp"

namespace varrow::knn {

// The k nearest rows of `ref` of every row of `queries` by reported_distance (on the caller's rows, with
// the centring's rerank_scale), equal distances by ascending id: finished rows in `out` (k per query, the
// reported distances in canonical order). self_test: queries and ref are one matrix and a row never finds
// itself. Both are placed by the same centring; k is at most the number of candidates.
void exact_search(const SearchRows& queries, const SearchRows& ref, bool self_test, std::size_t k,
                  WorkingRows& out);

}  // namespace varrow::knn
