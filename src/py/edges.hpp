// Conversion of the caller's edge arrays (rows, cols, weights) into undirected edge records, shared by the
// `umap`, `leiden` and `leiden_sweep` entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "graph/edges.hpp"
#include "py/frame.hpp"

namespace varrow::py {

// The arrays' edges in input order with the smaller endpoint first, self-loops dropped and duplicates kept.
// Raises ValueError when an array is not a flat view, when the three lengths differ, when an endpoint is not
// below n, or when a weight is not finite.
std::vector<UndirectedEdge> undirected(std::size_t n, const Array& rows, const Array& cols, const Array& weights);

}  // namespace varrow::py
