// Wilcoxon rank sums of groups of cells, per gene, from the gene's non-zero entries alone: the implicit
// zeros of each group are accounted for through the group's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace varrow::kernels {

struct RankSums {
    std::vector<double> rank_sums;  // n_groups x n_genes row-major: group j, gene g at j * n_genes + g
    std::vector<double> tie_terms;  // per gene, Σ(t³ − t) over its tie blocks, the zeros included
};

// Ranks, for every gene, all N = Σ group_sizes cells by value (average ranks for ties), zeros that the
// entries leave out included; negative values rank below the zeros, as in an ordinary ranking.
// Preconditions (internal failure otherwise): equal lengths, genes < n_genes, groups < group_sizes.size().
// Fails with a message when some gene has more non-zero entries in a group than the group has cells, or
// when the group sizes overflow 64 bits.
std::variant<RankSums, std::string> wilcoxon_rank_sums(std::span<const std::uint32_t> genes,
                                                        std::span<const float> values,
                                                        std::span<const std::uint32_t> groups, std::size_t n_genes,
                                                        std::span<const std::uint64_t> group_sizes);

}  // namespace varrow::kernels
