// The explicit list of one chunk's kept, transformed entries, in chunk order.
#pragma once

#include <cstdint>
#include <vector>

#include "kernels/chunk.hpp"

namespace varrow::kernels {

// Three parallel lists of equal length: output row, output variable and transformed value of each entry.
struct Materialized {
    std::vector<std::uint32_t> rows;
    std::vector<std::uint32_t> vars;
    std::vector<float> values;

    std::size_t size() const { return values.size(); }
    // Appends one kept cell's entries.
    void append_cell(std::size_t row, std::span<const Entry> entries);
};

// Every kept entry of the chunk (explicit zeros and NaN included), in chunk order; the same for every
// worker count.
Materialized materialize(const ChunkView& view);

}  // namespace varrow::kernels
