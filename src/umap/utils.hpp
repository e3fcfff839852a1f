// Small numerical helpers of the UMAP layout.
#pragma once

#include <utility>

namespace varrow::umap::utils {

// (a, b) of the low-dimensional similarity curve 1 / (1 + a·d^(2b)), fitted by damped Gauss–Newton
// (Levenberg–Marquardt) least squares to 1 below `min_dist` and exp(-(d - min_dist) / spread) above it,
// on 300 points over [0, 3·spread].
std::pair<float, float> find_ab_params(float spread, float min_dist);

}  // namespace varrow::umap::utils
