// The nine leading parameters that every chunk function shares, and `view`, the one validating constructor
// that turns them into a kernels::ChunkView with n_rows; `n_vars` is the variable count implied by the gene
// map. Entry routines convert the nine with `chunk_args` (parameters 0-8), then their own parameters, and
// only then call `view`, so conversion errors of any parameter come before the chunk checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "kernels/chunk.hpp"
#include "py/frame.hpp"

namespace varrow::py {

// The nine converted chunk arguments, borrowed (shared) for the call.
struct ChunkArgs {
    Array genes;
    Array values;
    Array cell_map;
    Array gene_map;
    double target_sum;
    bool log1p;
    std::optional<Array> cells;
    std::optional<Array> indptr;
    std::uint32_t first_cell;
};

// Converts parameters 0-8 (genes ... first_cell) in signature order.
ChunkArgs chunk_args(Call& c);

struct ChunkViewed {
    kernels::ChunkView view;
    std::size_t n_rows;  // max(cell_map) + 1, or 0; at most 2^32
};

// Checks the chunk arguments in their fixed order and builds the view, or raises the first failing check
// as ValueError. Nothing is written by it.
ChunkViewed view(const ChunkArgs& a);

// max(gene_map) + 1, or 0 when the map is empty or all negative. Raises ValueError for a map whose largest
// value is 2^31 - 1, for which the count does not fit the variable type.
std::size_t n_vars(const kernels::ChunkView& v);

}  // namespace varrow::py
