// Conversion of the caller's edge arrays (rows, cols, weights) into undirected edge records, shared by the
// `umap`, `leiden` and `leiden_sweep` entries: first checked with the interpreter lock held, then, once the
// entry has taken its result, turned into records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "graph/edges.hpp"
#include "py/frame.hpp"

namespace varrow::py {

// The flat views of the three edge arrays, checked against a vertex count.
struct EdgeArrays {
    std::size_t n;
    std::span<const std::uint32_t> rows;
    std::span<const std::uint32_t> cols;
    std::span<const float> weights;
};

// Raises ValueError when an array is not a flat view, when the three lengths differ, or at the first entry
// (in input order) with an endpoint not below n or a weight that is not finite.
EdgeArrays checked_edges(std::size_t n, const Array& rows, const Array& cols, const Array& weights);

// The edges in input order with the smaller endpoint first, self-loops dropped and duplicates kept. Needs
// no interpreter lock; an entry that another thread has changed since the check is an internal failure.
std::vector<UndirectedEdge> undirected(const EdgeArrays& edges);

}  // namespace varrow::py
