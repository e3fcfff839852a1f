// The Wilcoxon rank sums and the gene-block extraction that gathers their input chunk by chunk.
#include <cstdint>
#include <string>
#include <variant>

#include "kernels/gene_block.hpp"
#include "kernels/wilcoxon.hpp"
#include "py/chunk_view.hpp"
#include "py/entries.hpp"

namespace varrow::py {

Ref collect_gene_block(Call& c) {
    ChunkArgs args = chunk_args(c);
    Array groups_arr = c.in<std::uint32_t>(9);
    std::uint32_t lo = c.u32(10);
    std::uint32_t hi = c.u32(11);

    auto [v, n_rows] = view(args);
    auto group_of_row = sl<std::uint32_t>(groups_arr);
    if (group_of_row.size() < n_rows) value_error("group_of_row too short");
    kernels::GeneBlock block = without_gil([&] { return kernels::collect_gene_block(v, group_of_row, lo, hi); });
    Ref vars = to_array(std::move(block.vars));
    Ref values = to_array(std::move(block.values));
    Ref groups = to_array(std::move(block.groups));
    return tuple({&vars, &values, &groups});
}

Ref wilcoxon_rank_sums(Call& c) {
    Array genes_arr = c.in<std::uint32_t>(0);
    Array values_arr = c.in<float>(1);
    Array groups_arr = c.in<std::uint32_t>(2);
    std::size_t n_genes = c.index(3);
    Array sizes_arr = c.in<std::uint64_t>(4);
    auto genes = sl<std::uint32_t>(genes_arr);
    auto values = sl<float>(values_arr);
    auto groups = sl<std::uint32_t>(groups_arr);
    auto group_sizes = sl<std::uint64_t>(sizes_arr);
    check_len("genes, values, groups", {genes.size(), values.size(), groups.size()});
    check_ids(genes, n_genes, "gene");
    check_ids(groups, group_sizes.size(), "group");
    auto result = without_gil([&] {
        return kernels::wilcoxon_rank_sums(genes, values, groups, n_genes, group_sizes);
    });
    if (auto* message = std::get_if<std::string>(&result)) value_error(*message);
    auto& sums = std::get<kernels::RankSums>(result);
    Ref rank_sums = reshape(to_array(std::move(sums.rank_sums)), {group_sizes.size(), n_genes});
    Ref tie_terms = to_array(std::move(sums.tie_terms));
    return tuple({&rank_sums, &tie_terms});
}

}  // namespace varrow::py
