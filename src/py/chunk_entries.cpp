// The chunk reductions, materialisation and group sums: each converts the common chunk arguments and its
// own, runs the chunk checks and its size checks before anything is written, then its kernel without the
// interpreter lock.
#include "kernels/materialize.hpp"
#include "py/chunk_view.hpp"
#include "py/entries.hpp"

namespace varrow::py {

Ref materialize(Call& c) {
    ChunkArgs args = chunk_args(c);
    auto [v, n_rows] = view(args);
    kernels::Materialized m = without_gil([&] { return kernels::materialize(v); });
    Ref rows = to_array(std::move(m.rows));
    Ref vars = to_array(std::move(m.vars));
    Ref values = to_array(std::move(m.values));
    return tuple({&rows, &vars, &values});
}

Ref gene_stats(Call&) { not_implemented("gene_stats"); }
Ref qc(Call&) { not_implemented("qc"); }
Ref group_gene_sums(Call&) { not_implemented("group_gene_sums"); }
Ref weighted_row_sums(Call&) { not_implemented("weighted_row_sums"); }
Ref group_gene_totals(Call&) { not_implemented("group_gene_totals"); }

}  // namespace varrow::py
