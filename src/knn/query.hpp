// Reference-query search: the k nearest rows of a reference matrix for every row of a query matrix of the
// same width, exact or through inverted lists built on the reference, then the exact re-ranking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "knn/search.hpp"

namespace varrow::knn {

// n_q x k' graph of reference ids with k' = min(k, n_ref) (k' = 0 also when there are no queries).
// `exact` absent: exact search while n_ref * n_q <= 2e8, the inverted file above.
KnnGraph knn_query(const RowMatrix& ref, const RowMatrix& query, std::size_t k, std::optional<bool> exact,
                   std::uint64_t seed);

}  // namespace varrow::knn
