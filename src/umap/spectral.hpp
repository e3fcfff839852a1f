// Spectral initial layout of a UMAP graph: the leading eigenvectors of the normalised adjacency operator,
// found by block subspace iteration with a Rayleigh–Ritz step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "umap/graph.hpp"

namespace varrow::umap::spectral {

// Writes n·dim coordinates, row-major, to `out` (only written): column c from the eigenvector of the
// (c + 1)-th largest eigenvalue of M = (I + D^-1/2 W D^-1/2) / 2 after deflating the known top one. Graphs
// with n <= dim + 2 or no edges get standard normal coordinates instead. Deterministic for a given seed,
// whatever the worker count.
void spectral_layout(const graph::UmapGraph& graph, std::size_t dim, std::size_t n_iter, std::uint64_t seed,
                     std::span<float> out);

}  // namespace varrow::umap::spectral
