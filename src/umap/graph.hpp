// The weighted graph the UMAP layout works on, and its construction from a k-nearest-neighbour graph as a
// fuzzy simplicial set: per-row smooth-kNN bandwidths, membership strengths, and the fuzzy union of the
// two directed strengths of every vertex pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace varrow::umap::graph {

// One directed weighted edge; `row` is the vertex an attractive update moves.
struct Edge {
    std::size_t row;
    std::size_t col;
    float weight;
};

// Every undirected pair is listed in both directions; every `row` and `col` is below `n`.
struct UmapGraph {
    std::vector<Edge> edges;
    std::size_t n = 0;
};

// Marks an empty neighbour slot (its distance is +inf).
inline constexpr std::uint32_t missing_neighbor = 0xFFFFFFFFu;

// The neighbour rows read by `fuzzy_simplicial_set`: n rows of k (id, distance) slots, row-major, as a
// k-nearest-neighbour search returns them (ascending distance, missing slots last). Borrowed.
struct KnnRows {
    std::span<const std::uint32_t> indices;
    std::span<const float> distances;
    std::size_t n = 0;
    std::size_t k = 0;
};

// The fuzzy simplicial set of `knn`, whose rows hold `n_neighbors` - 1 neighbours (self not listed): the
// pairs (a, b, w), (b, a, w) with a < b in ascending (a, b) order, each weight in (0, 1]. Every neighbour
// id must be below knn.n or the missing marker (the caller checks).
UmapGraph fuzzy_simplicial_set(const KnnRows& knn, std::size_t n_neighbors);

}  // namespace varrow::umap::graph
