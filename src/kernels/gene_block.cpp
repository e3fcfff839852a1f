/*
 * Gathers a chunk's entries of variables in [lo, hi) for grouped cells, folding parts in parallel
 * and joining the per-part lists in part order, so the output order does not depend on the worker
 * count.
 */
#include "kernels/gene_block.hpp"

#include "platform/failure.hpp"

namespace varrow::kernels {

GeneBlock collect_gene_block(const ChunkView& view, std::span<const std::uint32_t> group_of_row, std::uint32_t lo,
                             std::uint32_t hi) {
    std::vector<GeneBlock> parts = view.fold_cells(
        [] { return GeneBlock{}; },
        [&](GeneBlock& acc, std::size_t row, std::span<const Entry> entries) {
            const std::uint32_t group = group_of_row[platform::checked_index(
                row, group_of_row.size(), "group_of_row has no element for a row of the cell map")];
            if (group == no_group) return;
            for (const Entry& e : entries) {
                // `value != 0` keeps NaN (its comparison is true) and drops −0.0; stored variables
                // are offsets from lo.
                if (e.var >= lo && e.value != 0 && e.var < hi) {
                    acc.vars.push_back(e.var - lo);
                    acc.values.push_back(e.value);
                    acc.groups.push_back(group);
                }
            }
        });
    return concat_parts(parts, &GeneBlock::vars, &GeneBlock::values, &GeneBlock::groups);
}

}  // namespace varrow::kernels
