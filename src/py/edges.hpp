// Conversion of the caller's edge arrays (rows, cols, weights) into undirected edge records, shared by the
// `umap`, `leiden` and `leiden_sweep` entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "leiden/edges.hpp"

namespace varrow::py {

// Edges in input order with the smaller endpoint first, self-loops dropped and duplicates kept. Raises
// ValueError when the three lengths differ, when an endpoint is not below n, or when a weight is not finite.
std::vector<UndirectedEdge> undirected(std::size_t n, std::span<const std::uint32_t> rows,
                                       std::span<const std::uint32_t> cols, std::span<const float> weights);

}  // namespace varrow::py
