// Inverted lists and the list-by-list search that the graph and the query search share: rows grouped by
// their nearest centroid, the lists each list probes, and the blocked search of every list's rows against
// the rows of its probed lists. The exact paths are the same search over one list holding every row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "knn/search.hpp"

namespace varrow::knn {

// Rows grouped by label: list c holds, ascending, the rows labelled c.
struct InvertedLists {
    std::vector<std::size_t> offsets;  // nlist + 1
    std::vector<std::uint32_t> ids;

    std::size_t count() const { return offsets.size() - 1; }
    std::span<const std::uint32_t> list(std::size_t c) const {
        return std::span(ids).subspan(offsets[c], offsets[c + 1] - offsets[c]);
    }
};
InvertedLists invert(std::span<const std::uint32_t> labels, std::size_t nlist);
// One list holding the rows 0 ... n - 1.
InvertedLists single_list(std::size_t n);

using Probes = std::vector<std::vector<std::uint32_t>>;

// For every centroid c, the p centroids nearest to it, nearest first; equal distances put c itself first,
// then ascending ids, so a list always probes itself even when many centroids coincide.
Probes nearest_lists(const RowMatrix& centroids, std::size_t p);

// For every query list c, its rows in chunks of 256 searched against the rows of the reference lists
// probes[c] (concatenated in probe order), each chunk from fresh working rows; `self_test` when qm and rm
// are the same matrix and a row must not find itself. Chunks run in parallel, each on one worker, and
// every query's working row is written to its row of `out` (indexed by query id), so the result does not
// depend on the worker count.
void search_lists(const RowMatrix& qm, std::span<const float> qnorms, const InvertedLists& query_lists,
                  const RowMatrix& rm, std::span<const float> rnorms, const InvertedLists& ref_lists,
                  const Probes& probes, bool self_test, std::size_t k, WorkingRows& out);

}  // namespace varrow::knn
