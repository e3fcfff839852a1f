#include "py/chunk_view.hpp"

#include <algorithm>
#include <limits>
#include <span>

namespace varrow::py {

ChunkArgs chunk_args(Call& c) {
    Array genes = c.in<std::uint32_t>(0);
    Array values = c.in<float>(1);
    Array cell_map = c.in<std::int64_t>(2);
    Array gene_map = c.in<std::int32_t>(3);
    double target_sum = c.f64(4);
    bool log1p = c.flag(5);
    std::optional<Array> cells = c.opt_array(6, TypeNum::uint32);
    std::optional<Array> indptr = c.opt_array(7, TypeNum::int64);
    std::uint32_t first_cell = c.u32(8);
    return {genes, values, cell_map, gene_map, target_sum, log1p, cells, indptr, first_cell};
}

namespace {

bool sorted_by_cell(std::span<const std::uint32_t> cells) {
    // NB: branch-free within a block so the compiler can vectorise the scan; a block is small enough to
    // stop early on an unsorted chunk.
    constexpr std::size_t block = 4096;
    for (std::size_t lo = 0; lo + 1 < cells.size(); lo += block) {
        const std::size_t hi = std::min(cells.size() - 1, lo + block);
        unsigned descending = 0;
        for (std::size_t i = lo; i < hi; ++i) descending |= cells[i] > cells[i + 1];
        if (descending) return false;
    }
    return true;
}

bool spans_chunk(std::span<const std::int64_t> indptr, std::size_t n_entries) {
    if (indptr.empty()) return false;
    if (std::adjacent_find(indptr.begin(), indptr.end(), std::greater<>()) != indptr.end()) return false;
    // NB: unsigned difference: exact for a non-decreasing array, where last - first may overflow int64.
    const std::uint64_t span = static_cast<std::uint64_t>(indptr.back()) - static_cast<std::uint64_t>(indptr[0]);
    return span == n_entries;
}

// Rows are carried as unsigned 32-bit by the kernels, so a larger row would land on the wrong row.
std::size_t rows_of(std::span<const std::int64_t> cell_map) {
    std::int64_t top = -1;
    for (std::int64_t r : cell_map) top = std::max(top, r);
    if (top > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
        value_error("cell_map values must be below 4294967296");
    return static_cast<std::size_t>(top + 1);
}

// max(gene_map) + 1, or 0; up to 2^31.
std::size_t vars_of(std::span<const std::int32_t> gene_map) {
    std::int32_t top = -1;
    for (std::int32_t var : gene_map) top = std::max(top, var);
    return static_cast<std::size_t>(std::int64_t{top} + 1);
}

}  // namespace

ChunkViewed view(const ChunkArgs& a) {
    kernels::ChunkView v;
    v.genes = sl<std::uint32_t>(a.genes);
    v.values = sl<float>(a.values);
    check_len("genes, values", {v.genes.size(), v.values.size()});
    v.cell_map = sl<std::int64_t>(a.cell_map);
    v.gene_map = sl<std::int32_t>(a.gene_map);
    if (a.cells.has_value() == a.indptr.has_value()) value_error("pass exactly one of cells / indptr");
    if (a.cells) {
        auto cells = sl<std::uint32_t>(*a.cells);
        check_len("cells, genes", {cells.size(), v.genes.size()});
        if (!sorted_by_cell(cells)) value_error("chunk must be sorted by cell");
        v.layout = kernels::Cells{cells};
    } else {
        auto indptr = sl<std::int64_t>(*a.indptr);
        if (!spans_chunk(indptr, v.genes.size())) value_error("indptr must be non-decreasing and span the chunk");
        v.layout = kernels::Indptr{indptr, a.first_cell};
    }
    v.target_sum = a.target_sum;
    v.log1p = a.log1p;
    const std::size_t n_rows = rows_of(v.cell_map);
    // NB: the kernels read the maps again without the lock; these bounds are what they hold them to.
    v.n_rows = n_rows;
    v.n_vars = vars_of(v.gene_map);
    return {v, n_rows};
}

std::size_t n_vars(const kernels::ChunkView& v) {
    // NB: the count is computed in signed 32-bit; the largest value would overflow it.
    if (v.n_vars > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        value_error("gene_map values must be below 2147483647");
    return v.n_vars;
}

}  // namespace varrow::py
