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
    if (parts.size() == 1) return std::move(parts[0]);
    std::size_t total = 0;
    for (const Materialized& p : parts) total += p.size();
    Materialized out;
    out.rows.reserve(total);
    out.vars.reserve(total);
    out.values.reserve(total);
    for (Materialized& p : parts) {
        out.rows.insert(out.rows.end(), p.rows.begin(), p.rows.end());
        out.vars.insert(out.vars.end(), p.vars.begin(), p.vars.end());
        out.values.insert(out.values.end(), p.values.begin(), p.values.end());
        p = Materialized{};  // NB: release each part as soon as it is copied, to keep the peak low
    }
    return out;
}

}  // namespace varrow::kernels
