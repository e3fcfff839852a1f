// The coarse quantiser of the inverted-file searches: a seeded k-means of fixed length on a sample of the
// rows, and the nearest-centroid label of every row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "knn/search.hpp"

namespace varrow::knn {

// One list per 512 rows, at least 8 and at most 8192, never more lists than rows.
std::size_t list_count(std::size_t n);

// nlist x d centroids after 8 Lloyd iterations on min(n, 64 * nlist) rows drawn by one seeded shuffle;
// 1 <= nlist <= n. The rows are placed by `centring` first, and so are the centroids.
std::vector<float> kmeans(const RowMatrix& m, std::size_t nlist, std::uint64_t seed, const Centring& centring);

// Label of the nearest centroid of every row of m, placed by `centring` (the first one on ties; a NaN
// value never wins).
std::vector<std::uint32_t> assign(const RowMatrix& m, std::span<const float> centroids, std::size_t nlist,
                                  const Centring& centring);

}  // namespace varrow::knn
