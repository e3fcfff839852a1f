// The UMAP layout engine: spectral initialisation, rescaling with a little noise, the curve fit and the
// optimiser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "umap/graph.hpp"

namespace varrow::umap::core {

// Epochs when the caller gives none: more for small graphs, where each epoch is cheap.
std::size_t default_epochs(std::size_t n);

// Writes the layout to `coords`: n·n_components coordinates, row-major, only written (so they may start
// uninitialised). Reproducible for a given seed and worker count.
void embed(const graph::UmapGraph& graph, std::size_t n_components, std::optional<std::size_t> n_epochs,
           std::size_t spectral_n_iter, float min_dist, float spread, std::uint64_t seed, std::span<float> coords);

}  // namespace varrow::umap::core
