// A test's way into the graph search, kept out of its API: the inverted-file graph with every refinement
// pass after the first visiting every row, against which the shortcut that skips unchanged rows is checked
// (both must give the same graph).
#pragma once

#include <cstddef>
#include <cstdint>

#include "knn/search.hpp"

namespace varrow::knn::test_hooks {

KnnGraph knn_refining_every_row(const RowMatrix& m, std::size_t k, std::uint64_t seed);

}  // namespace varrow::knn::test_hooks
