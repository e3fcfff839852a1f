// Cosine geometry of the clustering and the seeded k-means start: unit-length rows, the cell × centroid
// product on the pool, cosine distances, and the choice of the first centroids.
#pragma once

#include <cstddef>
#include <cstdint>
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

// u[a − lo] for the rows a of [lo, hi): the first uniform of the generator seeded from
// (a × 0x9E3779B97F4A7C15) XOR h, the per-row draw of the k-means start.
void row_uniforms(std::uint64_t h, std::size_t lo, std::size_t hi, std::vector<double>& u);

// `distances` of the rows of z (N × d) scaled to unit length, as `normalize_rows` then `distances` give
// them, without an N × d array for the normalised rows.
void distances_of_normalized(std::span<float> out, std::span<const float> z, std::span<const float> y,
                             std::size_t n, std::size_t k, std::size_t d);

// K centroids (K × d, not normalised) for the cosine-normalised rows of z: K uniform picks, each replaced
// by a row drawn in proportion to its distance from the pick, then 10 Lloyd rounds. Draws 2K words of rng.
std::vector<float> kmeans_init(std::span<const float> z, std::size_t n, std::size_t d, std::size_t k,
                               platform::Rng& rng);

}  // namespace varrow::harmony
