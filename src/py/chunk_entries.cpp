// Entry routines whose engines are not built yet.
#include "py/entries.hpp"

namespace varrow::py {

Ref materialize(Call&) { not_implemented("materialize"); }
Ref gene_stats(Call&) { not_implemented("gene_stats"); }
Ref qc(Call&) { not_implemented("qc"); }
Ref group_gene_sums(Call&) { not_implemented("group_gene_sums"); }
Ref weighted_row_sums(Call&) { not_implemented("weighted_row_sums"); }
Ref group_gene_totals(Call&) { not_implemented("group_gene_totals"); }

}  // namespace varrow::py
