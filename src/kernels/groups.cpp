#include "kernels/groups.hpp"

#include <algorithm>

namespace varrow::kernels {

std::vector<std::uint32_t> balanced_ranges(const std::vector<std::uint64_t>& per_unit, std::uint64_t entries,
                                          std::uint64_t workers) {
    const std::size_t n_units = per_unit.size();
    const std::uint64_t total = std::max<std::uint64_t>(entries, 1);
    const std::uint64_t m_blocks = std::max<std::uint64_t>(workers, 1);
    std::vector<std::uint32_t> bounds{0};
    std::uint64_t below = 0;
    for (std::size_t j = 1; j <= n_units; ++j) {
        below += per_unit[j - 1];
        if (j < n_units && bounds.size() < m_blocks && below * m_blocks >= total * bounds.size())
            bounds.push_back(static_cast<std::uint32_t>(j));
    }
    if (bounds.back() != n_units) bounds.push_back(static_cast<std::uint32_t>(n_units));
    return bounds;
}

namespace {

// The smaller of x and the bound; a NaN on one side yields the other side.
inline double clipped(double x, double bound) { return (bound < x || x != x) ? bound : x; }

struct GroupOutputs {
    std::size_t n_vars;
    std::span<double> sum;
    std::optional<std::span<double>> sumsq;
    std::optional<std::span<double>> nnz;
    std::optional<std::span<const double>> clip;

    // The entries of one cell of group g whose variable lies in [lo, hi), in order.
    template <class Entries>
    void add_cell(std::uint32_t g, const Entries& entries, std::uint32_t lo, std::uint32_t hi) const {
        dispatch([&]<bool has_clip, bool has_sumsq, bool has_nnz>() {
            const std::size_t row = std::size_t{g} * n_vars;
            for_each_entry(entries, [&](const Entry& e) {
                if (e.var >= lo && e.var < hi) add_one<has_clip, has_sumsq, has_nnz>(row + e.var, e.value);
            });
        });
    }

private:
    // NB: one loop per combination of the optional arrays, so the per-entry loop has no tests on them.
    template <class F>
    void dispatch(F&& loop) const {
        auto with_clip = [&]<bool has_clip>() {
            if (sumsq && nnz) loop.template operator()<has_clip, true, true>();
            else if (sumsq) loop.template operator()<has_clip, true, false>();
            else if (nnz) loop.template operator()<has_clip, false, true>();
            else loop.template operator()<has_clip, false, false>();
        };
        if (clip) with_clip.template operator()<true>();
        else with_clip.template operator()<false>();
    }

    template <bool has_clip, bool has_sumsq, bool has_nnz>
    void add_one(std::size_t idx, double x) const {
        VARROW_CHECK(idx < sum.size(), "group id beyond the group sums");
        if constexpr (has_clip) x = clipped(x, (*clip)[idx]);
        sum[idx] += x;
        if constexpr (has_sumsq) (*sumsq)[idx] += x * x;
        if constexpr (has_nnz) (*nnz)[idx] += 1;
    }
};

// The group of every span's cell (no_group for a dropped cell or a row without a group), and the entries
// (before the gene map) per group, which balance the tasks.
struct SpanGroups {
    std::vector<std::uint32_t> group;
    std::vector<std::uint64_t> entries_per_group;
    std::uint64_t entries = 0;
};

SpanGroups span_groups(const ChunkView& view, const std::vector<CellSpan>& spans,
                       std::span<const std::uint32_t> group_of_row, std::size_t n_groups) {
    SpanGroups sg{std::vector<std::uint32_t>(spans.size(), no_group), std::vector<std::uint64_t>(n_groups, 0)};
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const CellSpan& s = spans[i];
        const std::optional<std::size_t> row = view.row_of(s.cell);
        if (!row) continue;
        const std::uint32_t g =
            group_of_row[platform::checked_index(*row, group_of_row.size(), "chunk row beyond group_of_row")];
        if (g == no_group) continue;
        sg.entries_per_group[platform::checked_index(g, n_groups, "group id beyond the group sums")] +=
            s.end - s.start;
        sg.group[i] = g;
        sg.entries += s.end - s.start;
    }
    return sg;
}

}  // namespace

// Tasks own disjoint ranges of groups (balanced by entry count) and, when there are fewer group ranges than
// workers, also split the variables: each task walks the chunk's cells in order and adds the cells of its
// groups, restricted to its variables. Every output element thus belongs to one task and receives its
// additions in entry order, so the result depends neither on the worker count nor on the split.
void group_gene_sums(const ChunkView& view, std::span<const std::uint32_t> group_of_row, std::size_t n_vars,
                     std::span<double> sum, std::optional<std::span<double>> sumsq,
                     std::optional<std::span<double>> nnz, std::optional<std::span<const double>> clip) {
    VARROW_CHECK(view.vars_below(n_vars), "gene_map variable beyond n_vars");
    VARROW_CHECK(n_vars == 0 || sum.size() % n_vars == 0, "group sums are not (n_groups, n_vars)");
    VARROW_CHECK((!sumsq || sumsq->size() == sum.size()) && (!nnz || nnz->size() == sum.size()) &&
                     (!clip || clip->size() == sum.size()),
                 "group arrays differ in size");
    if (n_vars == 0 || sum.empty()) return;
    const GroupOutputs outputs{n_vars, sum, sumsq, nnz, clip};
    const std::size_t n_groups = sum.size() / n_vars;

    const std::vector<CellSpan> spans = view.cell_spans();
    const SpanGroups sg = span_groups(view, spans, group_of_row, n_groups);
    const std::size_t workers = std::max<std::size_t>(1, platform::worker_count());
    const std::vector<std::uint32_t> group_bounds = balanced_ranges(sg.entries_per_group, sg.entries, workers);
    const std::size_t n_group_ranges = group_bounds.size() - 1;
    // NB: splitting the variables repeats the cells' filtering and transform in every split, so it is
    // used only when at least half the workers would otherwise be idle.
    const std::size_t n_var_ranges = std::clamp<std::size_t>(workers / n_group_ranges, 1, n_vars);

    platform::for_each_index(n_group_ranges * n_var_ranges, [&](std::size_t t) {
        const std::size_t r = t / n_var_ranges, v = t % n_var_ranges;
        const std::uint32_t g_lo = group_bounds[r], g_hi = group_bounds[r + 1];
        const auto var_lo = static_cast<std::uint32_t>(n_vars * v / n_var_ranges);
        const auto var_hi = static_cast<std::uint32_t>(n_vars * (v + 1) / n_var_ranges);
        std::vector<Entry> buffer;
        for (std::size_t i = 0; i < spans.size(); ++i) {
            const std::uint32_t g = sg.group[i];
            if (g < g_lo || g >= g_hi) continue;  // NB: also skips no_group
            view.visit_cell(spans[i], buffer, [&](std::size_t, const auto& entries) {
                outputs.add_cell(g, entries, var_lo, var_hi);
            });
        }
    });
}

}  // namespace varrow::kernels
