// The 22 entry routines, one per Python function. Each converts its arguments (in signature order, by
// parameter index), checks them, runs its engine with the interpreter lock released and packs the result.
#pragma once

#include "py/frame.hpp"

namespace varrow::py {

Ref knn_graph(Call& c);
Ref connectivities(Call& c);
Ref leiden(Call& c);
Ref umap(Call& c);
Ref materialize(Call& c);
Ref gene_stats(Call& c);
Ref qc(Call& c);
Ref collect_gene_block(Call& c);
Ref gram_accumulate(Call& c);
Ref pca_from_gram(Call& c);
Ref project(Call& c);
Ref group_gene_sums(Call& c);
Ref wilcoxon_rank_sums(Call& c);
Ref weighted_row_sums(Call& c);
Ref t_pvalues(Call& c);
Ref normal_pvalues(Call& c);
Ref group_gene_totals(Call& c);
Ref deseq2_fit(Call& c);
Ref lowess(Call& c);
Ref harmony(Call& c);
Ref leiden_sweep(Call& c);
Ref knn_query(Call& c);

}  // namespace varrow::py
