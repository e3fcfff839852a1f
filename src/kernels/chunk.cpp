#include "kernels/chunk.hpp"

#include <algorithm>
#include <cmath>

namespace varrow::kernels {

std::optional<std::size_t> ChunkView::cell(std::uint32_t cell, std::size_t start, std::size_t end,
                                           std::vector<Entry>& buffer) const {
    const std::optional<std::size_t> row = row_of(cell);
    if (!row) {
        buffer.clear();
        return row;
    }
    check_span({cell, start, end});
    // NB: grown to the cell's entries, never shrunk before the fill, so a part's cells fill one allocation
    // through a raw pointer without per-entry capacity checks; only the kept length is kept at the end.
    if (buffer.size() < end - start) buffer.resize(end - start);
    Entry* const out = buffer.data();
    Entry* kept = out;
    KeptEntries{this, start, end}.each([&](Entry e) { *kept++ = e; });
    const auto n_kept = static_cast<std::size_t>(kept - out);
    buffer.resize(n_kept);

    const bool normalise = target_sum > 0;  // NB: false for NaN as well
    if (!normalise && !log1p) return row;
    double scale = 1.0;
    if (normalise) {
        // NB: the library size counts kept entries only, summed in entry order in double precision; a cell
        // whose kept values sum to 0, a negative number or NaN is not rescaled.
        double library_size = 0;
        for (std::size_t i = 0; i < n_kept; ++i) library_size += static_cast<double>(out[i].value);
        if (library_size > 0) scale = target_sum / library_size;
    }
    for (std::size_t i = 0; i < n_kept; ++i) {
        float v = out[i].value;
        if (normalise) v = static_cast<float>(static_cast<double>(v) * scale);
        if (log1p) v = std::log1p(v);  // single precision
        out[i].value = v;
    }
    return row;
}

std::vector<CellSpan> ChunkView::cell_spans() const {
    std::vector<CellSpan> spans;
    if (const auto* ip = std::get_if<Indptr>(&layout)) {
        if (ip->indptr.empty()) return spans;
        const std::size_t n = ip->indptr.size() - 1;
        spans.reserve(n);
        // NB: differences taken in unsigned arithmetic: exact for a non-decreasing array whatever its
        // first value, where a signed subtraction could overflow.
        const auto base = static_cast<std::uint64_t>(ip->indptr[0]);
        auto offset = [&](std::size_t i) {
            return static_cast<std::size_t>(static_cast<std::uint64_t>(ip->indptr[i]) - base);
        };
        for (std::size_t i = 0; i < n; ++i)
            spans.push_back({static_cast<std::uint32_t>(ip->first_cell + i), offset(i), offset(i + 1)});
        return spans;
    }
    // NB: the ids are non-decreasing, so a run ends at the upper bound of its id; a galloping search finds
    // it in time logarithmic in the run's length instead of reading every entry.
    const auto cells = std::get<Cells>(layout).cells;
    for (std::size_t start = 0; start < cells.size();) {
        const std::uint32_t id = cells[start];
        std::size_t step = 1, lo = start;
        while (lo + step < cells.size() && cells[lo + step] == id) {
            lo += step;
            step *= 2;
        }
        const auto hi = cells.begin() + static_cast<std::ptrdiff_t>(std::min(lo + step, cells.size()));
        // NB: the search starts past an entry known to hold the id, so a run is never empty and the walk
        // always advances, even over ids that another thread changes meanwhile.
        const auto end =
            static_cast<std::size_t>(std::upper_bound(cells.begin() + lo + 1, hi, id) - cells.begin());
        spans.push_back({id, start, end});
        start = end;
    }
    return spans;
}

// Parts are coarse (about one per 8192 entries, at most four per worker) and close at the first span
// boundary where the entries assigned so far reach their share: part i closes once
// acc × n_parts ≥ (i + 1) × total. A cell is never split; empty rows after the last entry may form one
// extra part.
std::vector<Part> balanced_parts(const std::vector<CellSpan>& spans, std::size_t n_entries, std::size_t workers) {
    const std::uint64_t total = std::max<std::uint64_t>(n_entries, 1);
    const std::uint64_t n_parts = std::max<std::uint64_t>(
        1, std::min<std::uint64_t>(total / entries_per_part + 1, parts_per_worker * std::uint64_t{workers}));
    std::vector<Part> parts(1);
    std::uint64_t acc = 0;
    for (const CellSpan& s : spans) {
        if (acc * n_parts >= total * parts.size() && !parts.back().empty()) parts.emplace_back();
        parts.back().push_back(s);
        acc += s.end - s.start;
    }
    return parts;
}

std::vector<Part> ChunkView::parts() const {
    return balanced_parts(cell_spans(), genes.size(), platform::worker_count());
}

}  // namespace varrow::kernels
