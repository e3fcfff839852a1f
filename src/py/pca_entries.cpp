// Principal components from the Gram matrix, and Wilcoxon rank sums.
#include <variant>

#include "kernels/pca.hpp"
#include "kernels/wilcoxon.hpp"
#include "py/entries.hpp"

namespace varrow::py {

namespace {

// "gram must be (d, d)" unless `gram` holds exactly d² elements (the product taken without wrapping).
void check_gram(std::size_t gram_len, std::size_t d) {
    std::size_t d2;
    if (__builtin_mul_overflow(d, d, &d2) || gram_len != d2) value_error("gram must be (d, d)");
}

}  // namespace

Ref collect_gene_block(Call&) { not_implemented("collect_gene_block"); }
Ref gram_accumulate(Call&) { not_implemented("gram_accumulate"); }
Ref project(Call&) { not_implemented("project"); }

Ref pca_from_gram(Call& c) {
    Array gram_arr = c.in<double>(0);
    Array colsum_arr = c.in<double>(1);
    std::size_t n = c.index(2);
    std::size_t k = c.index(3);
    auto gram = sl<double>(gram_arr);
    auto colsum = sl<double>(colsum_arr);
    std::size_t d = colsum.size();
    check_gram(gram.size(), d);
    auto result = without_gil([&] { return kernels::pca_from_gram(gram, colsum, n, k); });
    // NB: the one engine message of the module raised as RuntimeError rather than ValueError.
    if (auto* message = std::get_if<std::string>(&result)) raise(PyExc_RuntimeError, *message);
    auto& pca = std::get<kernels::Pca>(result);
    Ref variance = to_array(std::move(pca.variance));
    Ref loadings = reshape(to_array(std::move(pca.loadings)), {d, pca.k});
    Ref total = to_float(pca.total_variance);
    return tuple({&variance, &loadings, &total});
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
