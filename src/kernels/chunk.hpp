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
#include <variant>
#include <vector>

#include "platform/failure.hpp"
#include "platform/parallel.hpp"

namespace varrow::kernels {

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

// A borrowed, read-only view of one chunk; validated by the module frame before any kernel sees it.
struct ChunkView {
    ChunkLayout layout;
    std::span<const std::uint32_t> genes;
    std::span<const float> values;
    std::span<const std::int64_t> cell_map;  // cell id -> output row; negative or out of range drops
    std::span<const std::int32_t> gene_map;  // gene id -> output variable; negative or out of range drops
    double target_sum = 0;                   // normalise to this library size when > 0
    bool log1p = false;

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

    // Whether every variable the gene map yields is below n (the kernels' precondition on their outputs).
    bool vars_below(std::size_t n) const {
        return std::all_of(gene_map.begin(), gene_map.end(),
                           [n](std::int32_t v) { return v < 0 || static_cast<std::size_t>(v) < n; });
    }

    // Folds the cells of one part into `acc`, reusing `buffer`.
    template <class Acc, class Fold>
    void fold_part(const Part& part, Acc& acc, std::vector<Entry>& buffer, Fold& fold) const {
        for (const CellSpan& s : part) {
            if (auto row = cell(s.cell, s.start, s.end, buffer))
                fold(acc, *row, std::span<const Entry>(buffer.data(), buffer.size()));
        }
    }
};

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
            // NB: created inside the task, so each accumulator is first touched by the worker that fills it
            if (accs[k]) reset(*accs[k]);
            else accs[k].emplace(init());
            std::vector<Entry> buffer;
            fold_part(all[first + k], *accs[k], buffer, fold);
        });
        for (std::size_t k = 0; k < n; ++k) merge(*accs[k]);
    }
}

}  // namespace varrow::kernels
