// Cosine geometry of the clustering and the seeded k-means start: unit-length rows, the cell × centroid
// product on the pool, cosine distances, and the choice of the first centroids.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "platform/rng.hpp"

namespace varrow::harmony {

// dst = each row of src (rows of length d) scaled to unit length; a zero or NaN-norm row becomes zeros.
// src and dst may be the same array.
void normalize_rows(std::span<const float> src, std::span<float> dst, std::size_t d);

// out (m × n) = A (m × k) · Bᵀ (B: n × k), on the pool.
void gemm_abt(std::span<float> out, std::span<const float> a, std::span<const float> b, std::size_t m,
              std::size_t n, std::size_t k);

// out (N × K) = 2(1 − ⟨z row, y row⟩) for unit-length rows of z (N × d) and y (K × d).
void distances(std::span<float> out, std::span<const float> z, std::span<const float> y, std::size_t n,
               std::size_t k, std::size_t d);

// K centroids (K × d, not normalised) for the cosine-normalised rows of z: K uniform picks, each replaced
// by a row drawn in proportion to its distance from the pick, then 10 Lloyd rounds. Draws 2K words of rng.
std::vector<float> kmeans_init(std::span<const float> z, std::size_t n, std::size_t d, std::size_t k,
                               platform::Rng& rng);

}  // namespace varrow::harmony
