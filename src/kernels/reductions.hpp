// Per-cell accumulating reductions of one chunk: five running sums per variable, QC totals per cell and
// per variable, and weighted row sums. Each adds the chunk's contribution into the caller's arrays, which
// carry the totals from chunk to chunk; nothing is ever cleared or overwritten.
//
// Per-cell outputs are merged one record per cell in chunk order, so they do not depend on the worker
// count; per-variable sums are per-part sums added in part order, so their last bits do.
#pragma once

#include <cstdint>
#include <span>

#include "kernels/chunk.hpp"

namespace varrow::kernels {

// out, (n_vars, 5) row-major: Σx, Σx², Σexpm1(x), Σexpm1(x)², entry count per variable, over every kept
// entry (explicit zeros included), x being the transformed value in double precision.
void gene_stats(const ChunkView& view, std::span<double> out);

// Over the non-zero kept entries (NaN counts as non-zero): per row the total, the entry count and the total
// on flagged variables; per variable the number of entries and their total. Counts wrap modulo 2^32.
void qc(const ChunkView& view, std::span<const std::uint8_t> flag, std::span<double> cell_total,
        std::span<std::uint32_t> cell_ngenes, std::span<double> cell_flag, std::span<std::uint32_t> gene_ncells,
        std::span<double> gene_total);

// out[row] += Σ w[var] × value over the row's kept entries, in double precision.
void weighted_row_sums(const ChunkView& view, std::span<const double> w, std::span<double> out);

}  // namespace varrow::kernels
