// Extraction of one block of variables from a chunk, for the cells that belong to a group: the input of
// the Wilcoxon rank sums once concatenated over all chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kernels/chunk.hpp"

namespace varrow::kernels {

// Parallel lists, one element per extracted entry, in chunk order.
struct GeneBlock {
    std::vector<std::uint32_t> vars;    // variable − lo
    std::vector<float> values;          // as the chunk view delivers it (normalised, log1p)
    std::vector<std::uint32_t> groups;  // group of the entry's row

    std::size_t size() const { return vars.size(); }
};

// The non-zero entries (NaN included, −0.0 not) of variables lo ≤ v < hi of every kept cell whose row
// has a group in `group_of_row` (no_group: left out). Identical for every worker count.
GeneBlock collect_gene_block(const ChunkView& view, std::span<const std::uint32_t> group_of_row, std::uint32_t lo,
                             std::uint32_t hi);

}  // namespace varrow::kernels
