// Per-(group, variable) sums of one chunk (pseudobulk): every kept entry whose row belongs to a group adds
// its value, optionally clipped from above, to sum and optionally its square to sumsq and a count to nnz.
// Arrays are (n_groups, n_vars) row-major and carry the totals from chunk to chunk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kernels/chunk.hpp"

namespace varrow::kernels {

// Ranges of consecutive units (variables, or groups) balanced by entry count, per_unit[j] being the entries
// of unit j: boundaries 0 = b0 < b1 < ... < bk = per_unit.size(), at most max(workers, 1) ranges, none when
// there are no units.
std::vector<std::uint32_t> balanced_ranges(const std::vector<std::uint64_t>& per_unit, std::uint64_t entries,
                                          std::uint64_t workers);

// Every output element receives its additions in entry order, written by one task only, so the result is
// the same for every worker count. Relies on the frame's checks: group ids below n_groups (or no_group),
// group_of_row covering the chunk's rows, and every array holding n_groups × n_vars elements.
void group_gene_sums(const ChunkView& view, std::span<const std::uint32_t> group_of_row, std::size_t n_vars,
                     std::span<double> sum, std::optional<std::span<double>> sumsq,
                     std::optional<std::span<double>> nnz, std::optional<std::span<const double>> clip);

}  // namespace varrow::kernels
