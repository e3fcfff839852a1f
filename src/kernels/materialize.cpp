#include "kernels/materialize.hpp"

namespace varrow::kernels {

void Materialized::append_cell(std::size_t row, std::span<const Entry> entries) {
    // NB: rows are carried in 32 bits; the module frame refuses cell maps with larger rows.
    const auto r = static_cast<std::uint32_t>(row);
    rows.insert(rows.end(), entries.size(), r);
    for (const Entry& e : entries) {
        vars.push_back(e.var);
        values.push_back(e.value);
    }
}

Materialized materialize(const ChunkView& view) {
    std::vector<Materialized> parts = view.fold_cells(
        [] { return Materialized{}; },
        [](Materialized& m, std::size_t row, std::span<const Entry> entries) { m.append_cell(row, entries); });
    return concat_parts(parts, &Materialized::rows, &Materialized::vars, &Materialized::values);
}

}  // namespace varrow::kernels
