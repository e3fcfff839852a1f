// The k-nearest-neighbour graph of the rows of one matrix, each row excluding itself: the exact search, or
// an inverted-file search refined through neighbours of neighbours and re-ranked by the reported distances.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "knn/search.hpp"

namespace varrow::knn {

// n x k' graph with k' = max(min(k, n - 1), 1) (k' = 0 when n <= 1). `exact` absent: exact search up to
// 20000 rows, the inverted file above.
KnnGraph knn(const RowMatrix& m, std::size_t k, std::optional<bool> exact, std::uint64_t seed);

}  // namespace varrow::knn
