// Reference rows that are bitwise copies of one another. Their distances to any row are the same bits, so
// a search measures one row of every set of copies and lets it stand for all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "knn/blocked.hpp"
#include "knn/search.hpp"

namespace varrow::knn {

// The sets of copies among the rows of a matrix: the kernel's candidates are the first row of every set,
// ascending, and a candidate measured stands for all its copies. NB: a mass of copies (empty droplets, rows
// without counts in the chosen columns, rounded coordinates) would otherwise tie at the k-th distance of
// other rows, within the kernel's rounding of it, every one of them measured.
struct Copies {
    std::vector<std::uint32_t> firsts;   // empty: no row has a copy
    std::vector<std::size_t> offsets;    // per first row
    std::vector<std::uint32_t> members;  // of firsts[t]: members[offsets[t] ... offsets[t + 1] - 1], ascending

    bool any() const { return !firsts.empty(); }
    Candidates candidates(std::size_t n) const { return any() ? Candidates::of(firsts) : Candidates::every(n); }
};

// The copies among the rows of m, given a value per row that copies share bit for bit (the squared norms
// of the placed rows): only rows of one value are compared, in O(n log n) comparisons whatever the rows.
Copies find_copies(const RowMatrix& m, std::span<const float> shared);

}  // namespace varrow::knn
