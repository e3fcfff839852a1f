// The two passes of a chunked PCA over a submatrix of d columns chosen by `sub_map`: the Gram matrix XᵀX
// (upper triangle) with the column sums, and the projection of each cell onto the loadings. Both read the
// values through the same optional standardisation, `ScaleParams`, which keeps zeros at zero.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kernels/chunk.hpp"

namespace varrow::kernels {

struct ScaleParams {
    std::span<const double> mean;  // per column; read only when `scale` is set
    std::span<const double> std;   // per column; read only when `scale` is set
    double max_value = 0;          // clip bound, applied when > 0 (NaN switches it off too)
    bool scale = false;

    // The clipped z-score of v in column c minus the clipped z-score of 0, so that an entry the chunk
    // does not store (an implicit zero) and an explicit zero both scale to exactly 0.
    double apply(float v, std::size_t c) const {
        if (!scale) return static_cast<double>(v);
        // NB: a zero std is a constant column: it is scaled with 1, so its values centre instead of
        // turning into infinities and NaN (the entry routine refuses negative and non-finite ones).
        const double m = mean[c], s = std[c] == 0 ? 1.0 : std[c];
        double z = (static_cast<double>(v) - m) / s;
        double z0 = (-m) / s;
        if (max_value > 0) {  // NB: std::max / std::min keep a NaN first argument, so NaN stays NaN
            z = std::min(std::max(z, -max_value), max_value);
            z0 = std::min(std::max(z0, -max_value), max_value);
        }
        return z - z0;
    }
};

// Adds the chunk's contribution to `colsum` (length d) and to the upper triangle of the d x d row-major
// `gram`; the lower triangle is never written. Two entries of one cell in the same column count as one
// entry holding their sum. Bit-identical for every worker count.
void gram_accumulate(const ChunkView& view, std::span<const std::int32_t> sub_map, const ScaleParams& scale,
                     std::span<double> gram, std::span<double> colsum);

// Adds, for every kept cell, its scaled row times the d x k row-major `loadings` into out[row * k ...],
// each dot product summed in double precision and rounded once to float. Bit-identical for every worker
// count.
void project(const ChunkView& view, std::span<const std::int32_t> sub_map, const ScaleParams& scale,
             std::span<const double> loadings, std::size_t k, std::span<float> out);

}  // namespace varrow::kernels
