#include "kernels/groups.hpp"

#include <algorithm>

#include "kernels/materialize.hpp"

namespace varrow::kernels {

std::vector<std::uint32_t> variable_blocks(const std::vector<std::uint64_t>& per_var, std::uint64_t entries,
                                           std::uint64_t workers) {
    const std::size_t n_vars = per_var.size();
    const std::uint64_t total = std::max<std::uint64_t>(entries, 1);
    const std::uint64_t m_blocks = std::max<std::uint64_t>(workers, 1);
    std::vector<std::uint32_t> bounds{0};
    std::uint64_t below = 0;
    for (std::size_t j = 1; j <= n_vars; ++j) {
        below += per_var[j - 1];
        if (j < n_vars && bounds.size() < m_blocks && below * m_blocks >= total * bounds.size())
            bounds.push_back(static_cast<std::uint32_t>(j));
    }
    if (bounds.back() != n_vars) bounds.push_back(static_cast<std::uint32_t>(n_vars));
    return bounds;
}

namespace {

// An entry with a group, as the blocks consume it.
struct GroupEntry {
    std::uint32_t group;
    std::uint32_t var;
    float value;
};

// The smaller of x and the bound; a NaN on one side yields the other side.
inline double clipped(double x, double bound) { return (bound < x || x != x) ? bound : x; }

}  // namespace

// The chunk is materialised per part, then its entries with a group are sorted by variable block with a
// stable counting sort, so that every block reads only its own entries, in entry order.
void group_gene_sums(const ChunkView& view, std::span<const std::uint32_t> group_of_row, std::size_t n_vars,
                     std::span<double> sum, std::optional<std::span<double>> sumsq,
                     std::optional<std::span<double>> nnz, std::optional<std::span<const double>> clip) {
    VARROW_CHECK(view.vars_below(n_vars), "gene_map variable beyond n_vars");
    VARROW_CHECK(n_vars == 0 || sum.size() % n_vars == 0, "group sums are not (n_groups, n_vars)");
    VARROW_CHECK((!sumsq || sumsq->size() == sum.size()) && (!nnz || nnz->size() == sum.size()) &&
                     (!clip || clip->size() == sum.size()),
                 "group arrays differ in size");

    // Materialised parts, with the entries per variable counted by at most one histogram per worker.
    struct Counted {
        Materialized entries;
        std::vector<std::uint64_t> per_var;
    };
    std::vector<Materialized> parts;
    std::vector<std::uint64_t> per_var(n_vars, 0);
    std::uint64_t n_entries = 0;
    view.fold_cells_merged(
        [&] { return Counted{{}, std::vector<std::uint64_t>(n_vars, 0)}; },
        [](Counted& c) {
            c.entries = Materialized{};
            std::fill(c.per_var.begin(), c.per_var.end(), 0);
        },
        [](Counted& c, std::size_t row, std::span<const Entry> entries) {
            c.entries.append_cell(row, entries);
            for (const Entry& e : entries) c.per_var[e.var] += 1;
        },
        [&](Counted& c) {
            for (std::size_t j = 0; j < n_vars; ++j) per_var[j] += c.per_var[j];
            n_entries += c.entries.size();
            parts.push_back(std::move(c.entries));
        });
    if (n_vars == 0) return;

    const std::vector<std::uint32_t> bounds = variable_blocks(per_var, n_entries, platform::worker_count());
    const std::size_t n_blocks = bounds.size() - 1;
    std::vector<std::uint32_t> block_of_var(n_vars);
    for (std::size_t b = 0; b < n_blocks; ++b)
        std::fill(block_of_var.begin() + bounds[b], block_of_var.begin() + bounds[b + 1], static_cast<std::uint32_t>(b));

    // Entries with a group per (part, block), then where each part's share of each block starts.
    const std::size_t n_parts = parts.size();
    std::vector<std::uint64_t> at(n_parts * n_blocks, 0);
    platform::for_each_index(n_parts, [&](std::size_t p) {
        const Materialized& m = parts[p];
        std::uint64_t* counts = at.data() + p * n_blocks;
        for (std::size_t i = 0; i < m.size(); ++i) {
            VARROW_CHECK(m.rows[i] < group_of_row.size(), "chunk row beyond group_of_row");
            if (group_of_row[m.rows[i]] != no_group) counts[block_of_var[m.vars[i]]] += 1;
        }
    });
    std::vector<std::uint64_t> block_start(n_blocks + 1, 0);
    std::uint64_t next = 0;
    for (std::size_t b = 0; b < n_blocks; ++b) {
        block_start[b] = next;
        for (std::size_t p = 0; p < n_parts; ++p) {
            const std::uint64_t c = at[p * n_blocks + b];
            at[p * n_blocks + b] = next;
            next += c;
        }
    }
    block_start[n_blocks] = next;

    // NB: a stable scatter: within a block, entries keep part order and, inside a part, entry order.
    std::vector<GroupEntry> sorted(next);
    platform::for_each_index(n_parts, [&](std::size_t p) {
        Materialized& m = parts[p];
        std::uint64_t* cursor = at.data() + p * n_blocks;
        for (std::size_t i = 0; i < m.size(); ++i) {
            const std::uint32_t g = group_of_row[m.rows[i]];
            if (g != no_group) sorted[cursor[block_of_var[m.vars[i]]]++] = {g, m.vars[i], m.values[i]};
        }
        m = Materialized{};
    });

    platform::for_each_index(n_blocks, [&](std::size_t b) {
        for (std::uint64_t i = block_start[b]; i < block_start[b + 1]; ++i) {
            const GroupEntry& e = sorted[i];
            const std::size_t idx = static_cast<std::size_t>(e.group) * n_vars + e.var;
            VARROW_CHECK(idx < sum.size(), "group id beyond the group sums");
            double x = e.value;
            if (clip) x = clipped(x, (*clip)[idx]);
            sum[idx] += x;
            if (sumsq) (*sumsq)[idx] += x * x;
            if (nnz) (*nnz)[idx] += 1;
        }
    });
}

}  // namespace varrow::kernels
