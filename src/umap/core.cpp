#include "umap/core.hpp"

#include <cmath>
#include <limits>

#include "platform/rng.hpp"
#include "umap/sgd.hpp"
#include "umap/spectral.hpp"
#include "umap/utils.hpp"

namespace varrow::umap::core {

namespace {

// Scales the layout so that its largest |x| is 10, then adds N(0, 1e-4) noise drawn from seed + 1.
void scale_with_noise(std::span<float> x, std::uint64_t seed) {
    float m = 0.0f;
    for (float v : x)
        if (std::fabs(v) > m) m = std::fabs(v);  // NaN entries never win
    const float scale = m > 0 ? 10.0f / m : 1.0f;
    platform::Rng rng(seed + 1);
    for (float& v : x) {
        float z = static_cast<float>(rng.normal());
        v = v * scale + (z * 0.0001f + 0.0f);
    }
}

// Maps every column onto [0, 10]; a constant column maps to 0.
void normalise_columns(std::span<float> x, std::size_t n, std::size_t dim) {
    if (n == 0) return;  // NB: dim alone may be astronomically large when there are no rows
    for (std::size_t c = 0; c < dim; ++c) {
        float lo = std::numeric_limits<float>::infinity(), hi = -lo;
        for (std::size_t r = 0; r < n; ++r) {
            float v = x[r * dim + c];
            if (v < lo) lo = v;
            if (v > hi) hi = v;
        }
        const float range = lo < hi ? hi - lo : 1.0f;
        for (std::size_t r = 0; r < n; ++r) x[r * dim + c] = ((x[r * dim + c] - lo) * 10.0f) / range;
    }
}

}  // namespace

std::size_t default_epochs(std::size_t n) { return n <= 10000 ? 500 : 200; }

void embed(const graph::UmapGraph& graph, std::size_t n_components, std::optional<std::size_t> n_epochs,
           std::size_t spectral_n_iter, float min_dist, float spread, std::uint64_t seed, std::span<float> coords) {
    const std::size_t n = graph.n;
    const std::size_t epochs = n_epochs.value_or(default_epochs(n));
    spectral::spectral_layout(graph, n_components, spectral_n_iter, seed, coords);
    scale_with_noise(coords, seed);
    normalise_columns(coords, n, n_components);
    const auto [a, b] = utils::find_ab_params(spread, min_dist);
    sgd::optimize_layout(graph, coords, n_components, epochs, seed, a, b);
}

}  // namespace varrow::umap::core
