// Entry routines whose engines are not built yet.
#include "py/entries.hpp"

namespace varrow::py {

Ref collect_gene_block(Call&) { not_implemented("collect_gene_block"); }
Ref gram_accumulate(Call&) { not_implemented("gram_accumulate"); }
Ref pca_from_gram(Call&) { not_implemented("pca_from_gram"); }
Ref project(Call&) { not_implemented("project"); }
Ref wilcoxon_rank_sums(Call&) { not_implemented("wilcoxon_rank_sums"); }

}  // namespace varrow::py
