// The chunk reductions, materialisation and group sums: each converts the common chunk arguments and its
// own, runs the chunk checks and its size checks before anything is written, then its kernel without the
// interpreter lock.
#include <algorithm>

#include "kernels/groups.hpp"
#include "kernels/materialize.hpp"
#include "kernels/reductions.hpp"
#include "py/chunk_view.hpp"
#include "py/entries.hpp"

namespace varrow::py {

Ref materialize(Call& c) {
    ChunkArgs args = chunk_args(c);
    auto [v, n_rows] = view(args);
    kernels::Materialized m = without_gil([&] { return kernels::materialize(v); });
    Ref rows = to_array(std::move(m.rows));
    Ref vars = to_array(std::move(m.vars));
    Ref values = to_array(std::move(m.values));
    return tuple({&rows, &vars, &values});
}

Ref gene_stats(Call& c) {
    ChunkArgs args = chunk_args(c);
    Array out_arr = c.out<double>(9);
    auto [v, n_rows] = view(args);
    const std::size_t nv = n_vars(v);
    auto out = sl_mut<double>(out_arr);
    if (out.size() != 5 * nv || !rows_of(out_arr, 5)) value_error("out must be (n_vars, 5)");
    without_gil([&] { kernels::gene_stats(v, out); });
    return none();
}

Ref qc(Call& c) {
    ChunkArgs args = chunk_args(c);
    Array flag_arr = c.in<bool>(9);
    Array cell_total_arr = c.out<double>(10);
    Array cell_ngenes_arr = c.out<std::uint32_t>(11);
    Array cell_flag_arr = c.out<double>(12);
    Array gene_ncells_arr = c.out<std::uint32_t>(13);
    Array gene_total_arr = c.out<double>(14);
    auto [v, n_rows] = view(args);
    const std::size_t nv = n_vars(v);
    auto flag = sl<std::uint8_t>(flag_arr);
    auto cell_total = sl_mut<double>(cell_total_arr);
    auto cell_ngenes = sl_mut<std::uint32_t>(cell_ngenes_arr);
    auto cell_flag = sl_mut<double>(cell_flag_arr);
    auto gene_ncells = sl_mut<std::uint32_t>(gene_ncells_arr);
    auto gene_total = sl_mut<double>(gene_total_arr);
    if (flag.size() != nv || cell_total.size() < n_rows || cell_ngenes.size() < n_rows ||
        cell_flag.size() < n_rows || gene_ncells.size() != nv || gene_total.size() != nv)
        value_error("output sizes do not match the maps");
    without_gil([&] { kernels::qc(v, flag, cell_total, cell_ngenes, cell_flag, gene_ncells, gene_total); });
    return none();
}

Ref weighted_row_sums(Call& c) {
    ChunkArgs args = chunk_args(c);
    Array w_arr = c.in<double>(9);
    Array out_arr = c.out<double>(10);
    auto [v, n_rows] = view(args);
    const std::size_t nv = n_vars(v);
    auto w = sl<double>(w_arr);
    auto out = sl_mut<double>(out_arr);
    if (w.size() != nv || out.size() < n_rows) value_error("w must be (n_vars,), out (n_rows,)");
    without_gil([&] { kernels::weighted_row_sums(v, w, out); });
    return none();
}

namespace {

// "group id out of range" unless every id (the whole array, not only this chunk's rows) is a group or none.
void check_groups(std::span<const std::uint32_t> group_of_row, std::size_t n_groups) {
    bool ok = std::all_of(group_of_row.begin(), group_of_row.end(),
                          [&](std::uint32_t g) { return g == kernels::no_group || g < n_groups; });
    if (!ok) value_error("group id out of range");
}

bool same_shape(const Array& a, const Array& b) {
    return a.ndim() == 2 && b.ndim() == 2 && a.dim(0) == b.dim(0) && a.dim(1) == b.dim(1);
}

}  // namespace

Ref group_gene_sums(Call& c) {
    ChunkArgs args = chunk_args(c);
    Array group_arr = c.in<std::uint32_t>(9);
    Array sum_arr = c.out<double>(10);
    Array sumsq_arr = c.out<double>(11);
    Array nnz_arr = c.out<double>(12);
    std::optional<Array> clip_arr = c.opt_array(13, TypeNum::float64);
    auto [v, n_rows] = view(args);
    const std::size_t nv = n_vars(v);
    auto group_of_row = sl<std::uint32_t>(group_arr);
    if (!(sum_arr.ndim() == 2 && sum_arr.dim(1) == nv && same_shape(sumsq_arr, sum_arr) && nnz_arr.ndim() == 2 &&
          group_of_row.size() >= n_rows && same_shape(nnz_arr, sum_arr)))
        value_error("sum, sumsq, nnz must be (n_groups, n_vars); group_of_row (n_rows,)");
    const std::size_t n_groups = sum_arr.dim(0);
    check_groups(group_of_row, n_groups);
    std::optional<std::span<const double>> clip;
    if (clip_arr) {
        clip = sl<double>(*clip_arr);
        if (clip->size() != n_groups * nv) value_error("clip must be (n_groups, n_vars)");
    }
    auto sum = sl_mut<double>(sum_arr);
    auto sumsq = sl_mut<double>(sumsq_arr);
    auto nnz = sl_mut<double>(nnz_arr);
    without_gil([&] { kernels::group_gene_sums(v, group_of_row, nv, sum, sumsq, nnz, clip); });
    return none();
}

Ref group_gene_totals(Call& c) {
    ChunkArgs args = chunk_args(c);
    Array group_arr = c.in<std::uint32_t>(9);
    Array sum_arr = c.out<double>(10);
    auto [v, n_rows] = view(args);
    const std::size_t nv = n_vars(v);
    auto group_of_row = sl<std::uint32_t>(group_arr);
    if (!(sum_arr.ndim() == 2 && group_of_row.size() >= n_rows && sum_arr.dim(1) == nv))
        value_error("sum must be (n_groups, n_vars); group_of_row (n_rows,)");
    check_groups(group_of_row, sum_arr.dim(0));
    auto sum = sl_mut<double>(sum_arr);
    without_gil([&] {
        kernels::group_gene_sums(v, group_of_row, nv, sum, std::nullopt, std::nullopt, std::nullopt);
    });
    return none();
}

}  // namespace varrow::py
