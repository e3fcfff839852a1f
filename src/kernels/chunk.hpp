// One chunk of a sparse cells × genes matrix as the chunk kernels read it: the record, its cells (kept
// and transformed entries), cell spans, the balanced split into parts and the parallel fold over parts.
//
// Every chunk kernel is a fold over parts with its own accumulator, followed by a merge into the caller's
// arrays in part order. Part boundaries depend on the worker count; they fix the order in which per-part
// sums are added, so they are computed by one rule only (`parts`).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/failure.hpp"
#include "platform/parallel.hpp"

namespace varrow::kernels {

// The group id of an output row that belongs to no group (the group kernels and gene blocks skip it).
inline constexpr std::uint32_t no_group = 4294967295u;

// Layout `Cells`: one cell id per entry, non-decreasing.
struct Cells {
    std::span<const std::uint32_t> cells;
};

// Layout `Indptr`: row offsets, one more than the chunk's rows, non-decreasing, spanning the entries from
// indptr[0]; row i is cell first_cell + i (modulo 2^32).
struct Indptr {
    std::span<const std::int64_t> indptr;
    std::uint32_t first_cell = 0;
};

using ChunkLayout = std::variant<Cells, Indptr>;

// Entries [start, end) of the chunk belong to `cell`.
struct CellSpan {
    std::uint32_t cell;
    std::size_t start;
    std::size_t end;
};

// A kept entry of a cell: output variable and transformed value.
struct Entry {
    std::uint32_t var;
    float value;
};

using Part = std::vector<CellSpan>;

// Entries per part the split aims at, and the most parts per worker.
inline constexpr std::size_t entries_per_part = 8192;
inline constexpr std::size_t parts_per_worker = 4;

// The spans, in order, cut into parts as `ChunkView::parts` does for a chunk of n_entries entries and a
// pool of `workers` threads.
std::vector<Part> balanced_parts(const std::vector<CellSpan>& spans, std::size_t n_entries, std::size_t workers);

struct ChunkView;

// The kept entries [start, end) of one cell, untransformed, visited in entry order without a buffer. Folds
// that accept it (see `ChunkView::visit_cell`) get it in place of the buffer when the view does not
// transform, so a cell is read in one pass.
struct KeptEntries {
    const ChunkView* view;
    std::size_t start;
    std::size_t end;

    template <class F>
    void each(F&& f) const;  // f(Entry)
};

// Visits a cell's entries, whether held in a buffer or read in place, in entry order.
template <class F>
void for_each_entry(std::span<const Entry> entries, F&& f) {
    for (const Entry& e : entries) f(e);
}
template <class F>
void for_each_entry(const KeptEntries& entries, F&& f) {
    entries.each(f);
}

// A borrowed, read-only view of one chunk; validated by the module frame before any kernel sees it.
struct ChunkView {
    ChunkLayout layout;
    std::span<const std::uint32_t> genes;
    std::span<const float> values;
    std::span<const std::int64_t> cell_map;  // cell id -> output row; negative or out of range drops
    std::span<const std::int32_t> gene_map;  // gene id -> output variable; negative or out of range drops
    double target_sum = 0;                   // normalise to this library size when > 0
    bool log1p = false;
    // Bounds on what the maps yield, set by the module frame from the maps it checked (a hand-built view
    // keeps the data model's limits). The maps are the caller's memory, so they are re-read against these
    // bounds where they are used: a row or variable beyond them was changed during the call.
    std::size_t n_rows = std::size_t{1} << 32;
    std::size_t n_vars = std::size_t{1} << 31;

    // Fills `buffer` with the kept, transformed entries [start, end) of `cell` and returns its output row,
    // or returns nothing (buffer empty) when the cell map drops the cell.
    std::optional<std::size_t> cell(std::uint32_t cell, std::size_t start, std::size_t end,
                                    std::vector<Entry>& buffer) const;

    // The cells' entry ranges in chunk order (Indptr: every row, empty ones included; Cells: one per run).
    std::vector<CellSpan> cell_spans() const;

    // The spans split into balanced parts (at least one part; see chunk.cpp for the rule).
    std::vector<Part> parts() const;

    // Folds every kept cell of every part into a per-part accumulator, the parts in parallel; returns the
    // accumulators in part order. init() -> Acc; fold(Acc&, row, std::span<const Entry>).
    template <class Init, class Fold>
    auto fold_cells(Init&& init, Fold&& fold) const;

    // The same fold with at most one live accumulator per worker: the parts run in waves of worker_count()
    // parts, and after each wave merge(Acc&) is called on the calling thread for each of its accumulators,
    // in part order; an accumulator is then reset(Acc&) and reused by the next wave. The part boundaries and
    // the merge order are those of fold_cells, so results are identical to merging its list in order.
    template <class Init, class Reset, class Fold, class Merge>
    void fold_cells_merged(Init&& init, Reset&& reset, Fold&& fold, Merge&& merge) const;

    // Whether every variable the view yields is below n (the kernels' precondition on their outputs).
    bool vars_below(std::size_t n) const { return n_vars <= n; }

    // Whether kept values are transformed (normalised or log1p).
    bool transforms() const { return target_sum > 0 || log1p; }  // NB: a NaN target does not normalise

    // The output row of a cell, or nothing when the cell map drops it.
    std::optional<std::size_t> row_of(std::uint32_t cell) const {
        if (cell >= cell_map.size()) return std::nullopt;
        const std::int64_t row = cell_map[cell];
        if (row < 0) return std::nullopt;
        return platform::checked_index(row, n_rows, "cell_map value beyond the rows checked at entry");
    }

    // Stops the call on a span outside the entries (its offsets changed during the call), before any
    // entry of it is read or a buffer is sized for it.
    void check_span(const CellSpan& s) const {
        VARROW_CHECK(s.start <= s.end && s.end <= genes.size() && s.end <= values.size(),
                     "chunk entry index out of range");
    }

    // Calls f(row, entries) for the span's cell unless the cell map drops it. entries is a KeptEntries when
    // the view does not transform and f accepts one; otherwise the cell's kept, transformed entries in
    // `buffer`, as a span.
    template <class F>
    void visit_cell(const CellSpan& s, std::vector<Entry>& buffer, F&& f) const {
        if constexpr (std::is_invocable_v<F&, std::size_t, const KeptEntries&>) {
            if (!transforms()) {
                if (auto row = row_of(s.cell)) {
                    check_span(s);
                    f(*row, KeptEntries{this, s.start, s.end});
                }
                return;
            }
        }
        if (auto row = cell(s.cell, s.start, s.end, buffer)) f(*row, std::span<const Entry>(buffer));
    }

    // Folds the cells of one part into `acc`, reusing `buffer`.
    template <class Acc, class Fold>
    void fold_part(const Part& part, Acc& acc, std::vector<Entry>& buffer, Fold& fold) const {
        auto fold_cell = [&]<class Entries>(std::size_t row, const Entries& entries)
            requires std::is_invocable_v<Fold&, Acc&, std::size_t, const Entries&>
        { fold(acc, row, entries); };
        for (const CellSpan& s : part) visit_cell(s, buffer, fold_cell);
    }
};

template <class F>
void KeptEntries::each(F&& f) const {
    const std::uint32_t* gene = view->genes.data();
    const float* value = view->values.data();
    const std::int32_t* var_of = view->gene_map.data();
    const std::size_t n_genes = view->gene_map.size();
    const std::size_t n_vars = std::min(view->n_vars, std::size_t{1} << 31);
    for (std::size_t a = start; a < end; ++a) {
        const std::uint32_t g = gene[a];
        if (g >= n_genes) continue;
        const std::int32_t var = var_of[g];
        // NB: with n_vars ≤ 2^31 a negative variable (a dropped entry) fails this one comparison too and the
        // hot loop pays no more than the drop test alone.
        if (static_cast<std::uint32_t>(var) >= n_vars) [[unlikely]] {
            if (var < 0) continue;
            platform::fail("gene_map value beyond the variables checked at entry");
        }
        f(Entry{static_cast<std::uint32_t>(var), value[a]});
    }
}

template <class Init, class Fold>
auto ChunkView::fold_cells(Init&& init, Fold&& fold) const {
    using Acc = decltype(init());
    std::vector<Part> all = parts();
    return platform::ordered_map<Acc>(all.size(), [&](std::size_t p) {
        Acc acc = init();
        std::vector<Entry> buffer;
        fold_part(all[p], acc, buffer, fold);
        Part().swap(all[p]);  // NB: the part is done with; release it while other parts still run
        return acc;
    });
}

template <class Init, class Reset, class Fold, class Merge>
void ChunkView::fold_cells_merged(Init&& init, Reset&& reset, Fold&& fold, Merge&& merge) const {
    using Acc = decltype(init());
    const std::vector<Part> all = parts();
    const std::size_t wave = std::max<std::size_t>(1, platform::worker_count());
    std::vector<std::optional<Acc>> accs(std::min(wave, all.size()));
    for (std::size_t first = 0; first < all.size(); first += wave) {
        const std::size_t n = std::min(wave, all.size() - first);
        platform::for_each_index(n, [&](std::size_t k) {
            // NB: created inside the task, so each accumulator is first touched by the worker that fills it;
            // and filled as a local, since neighbouring slots share cache lines.
            const bool reused = accs[k].has_value();
            Acc acc = reused ? std::move(*accs[k]) : init();
            if (reused) reset(acc);
            std::vector<Entry> buffer;
            fold_part(all[first + k], acc, buffer, fold);
            accs[k].emplace(std::move(acc));
        });
        for (std::size_t k = 0; k < n; ++k) merge(*accs[k]);
    }
}

// Joins per-part records of parallel columns (`cols`, members holding vectors) into one, in part order.
// Each part is released as soon as it is copied, so the peak stays near one copy of the result.
template <class Rec, class... Col>
Rec concat_parts(std::vector<Rec>& parts, Col Rec::*... cols) {
    if (parts.size() == 1) return std::move(parts[0]);
    std::size_t total = 0;
    for (const Rec& p : parts) total += p.size();
    Rec out;
    ((out.*cols).reserve(total), ...);
    for (Rec& p : parts) {
        ((out.*cols).insert((out.*cols).end(), (p.*cols).begin(), (p.*cols).end()), ...);
        p = Rec{};
    }
    return out;
}

}  // namespace varrow::kernels
