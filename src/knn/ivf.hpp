// Inverted lists and the list-by-list search that the graph and the query search share: rows grouped by
// their nearest centroid, the lists each list probes, and the blocked search of every list's rows against
// the rows of its probed lists.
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

using Probes = std::vector<std::vector<std::uint32_t>>;

// For every centroid c, the p centroids nearest to it, nearest first; equal distances put c itself first,
// then ascending ids, so a list always probes itself even when many centroids coincide.
Probes nearest_lists(const RowMatrix& centroids, std::size_t p);

// A matrix stored list by list, so that the rows of one list are contiguous and a search gathers whole
// runs of rows: stored row t is row lists.ids[t] of the original matrix, placed by the search's centring,
// and list c is the stored rows lists.offsets[c] ... lists.offsets[c + 1] - 1.
struct ListedRows {
    RowMatrix original;
    std::vector<float> storage, storage_norms;  // the stored (placed) rows and their squared norms
    InvertedLists lists;

    RowMatrix rows() const { return RowMatrix{storage, original.n, original.d}; }
    SearchRows search_rows() const { return SearchRows{rows(), unplaced, storage_norms}; }
};
// The rows of m placed and copied list by list; `norms` are those of the placed rows.
ListedRows regroup(const RowMatrix& m, const Centring& centring, std::span<const float> norms, InvertedLists lists);

// Every list's rows in chunks of 256 searched against the rows of the lists probes[c] (concatenated in
// probe order), each chunk from fresh working rows, a row never finding itself. Chunks run in parallel,
// each on one worker, and every row's working row (with original ids) is written to its row of `out`,
// so the result does not depend on the worker count.
void search_lists(const ListedRows& m, const Probes& probes, std::size_t k, WorkingRows& out);

// The same for the rows of a query matrix grouped by `query_lists` (same list numbering) against a
// separate reference; out is indexed by query id.
void search_lists(const SearchRows& qm, const InvertedLists& query_lists, const ListedRows& ref,
                  const Probes& probes, std::size_t k, WorkingRows& out);

}  // namespace varrow::knn
