#include "kernels/reductions.hpp"

#include <cmath>
#include <vector>

namespace varrow::kernels {

namespace {

constexpr std::size_t stats_width = 5;

template <class T>
void zero(std::vector<T>& v) {
    std::fill(v.begin(), v.end(), T{});
}

// Adds the records of one part into per-row outputs, one record after the other in chunk order.
template <class Record, class Add>
void merge_records(const std::vector<Record>& records, std::size_t n_rows, Add&& add) {
    for (const Record& r : records) {
        VARROW_CHECK(r.row < n_rows, "chunk row beyond the output");
        add(r);
    }
}

}  // namespace

void gene_stats(const ChunkView& view, std::span<double> out) {
    VARROW_CHECK(out.size() % stats_width == 0, "gene_stats output is not (n_vars, 5)");
    VARROW_CHECK(view.vars_below(out.size() / stats_width), "gene_map variable beyond the output");
    view.fold_cells_merged(
        [&] { return std::vector<double>(out.size(), 0.0); },
        [](std::vector<double>& acc) { zero(acc); },
        [](std::vector<double>& acc, std::size_t, const auto& entries) {
            for_each_entry(entries, [&](const Entry& e) {
                const double x = e.value;
                const double m = std::expm1(x);
                double* s = acc.data() + stats_width * e.var;
                s[0] += x;
                s[1] += x * x;
                s[2] += m;
                s[3] += m * m;
                s[4] += 1;
            });
        },
        [&](const std::vector<double>& acc) {
            for (std::size_t i = 0; i < out.size(); ++i) out[i] += acc[i];
        });
}

namespace {

struct QcCell {
    std::uint32_t row;
    std::uint32_t count;
    double total;
    double flagged;
};

struct QcPart {
    std::vector<QcCell> cells;
    std::vector<std::uint32_t> gene_ncells;
    std::vector<double> gene_total;
};

}  // namespace

void qc(const ChunkView& view, std::span<const std::uint8_t> flag, std::span<double> cell_total,
        std::span<std::uint32_t> cell_ngenes, std::span<double> cell_flag, std::span<std::uint32_t> gene_ncells,
        std::span<double> gene_total) {
    const std::size_t n_vars = gene_total.size();
    VARROW_CHECK(flag.size() == n_vars && gene_ncells.size() == n_vars, "qc per-variable outputs differ in size");
    VARROW_CHECK(view.vars_below(n_vars), "gene_map variable beyond the output");
    const std::size_t n_rows = std::min({cell_total.size(), cell_ngenes.size(), cell_flag.size()});
    view.fold_cells_merged(
        [&] { return QcPart{{}, std::vector<std::uint32_t>(n_vars, 0), std::vector<double>(n_vars, 0.0)}; },
        [](QcPart& p) {
            p.cells.clear();
            zero(p.gene_ncells);
            zero(p.gene_total);
        },
        [&](QcPart& p, std::size_t row, const auto& entries) {
            double total = 0, flagged = 0;
            std::uint32_t count = 0;
            for_each_entry(entries, [&](const Entry& e) {
                if (e.value == 0) return;  // NB: skips 0 and -0; NaN is counted as non-zero
                const double x = e.value;
                if (flag[e.var]) flagged += x;
                p.gene_ncells[e.var] += 1;
                total += x;
                count += 1;
                p.gene_total[e.var] += x;
            });
            p.cells.push_back({static_cast<std::uint32_t>(row), count, total, flagged});
        },
        [&](const QcPart& p) {
            merge_records(p.cells, n_rows, [&](const QcCell& c) {
                cell_total[c.row] += c.total;
                cell_ngenes[c.row] += c.count;
                cell_flag[c.row] += c.flagged;
            });
            for (std::size_t i = 0; i < n_vars; ++i) gene_ncells[i] += p.gene_ncells[i];
            for (std::size_t i = 0; i < n_vars; ++i) gene_total[i] += p.gene_total[i];
        });
}

namespace {

struct RowSum {
    std::uint32_t row;
    double sum;
};

}  // namespace

void weighted_row_sums(const ChunkView& view, std::span<const double> w, std::span<double> out) {
    VARROW_CHECK(view.vars_below(w.size()), "gene_map variable beyond the weights");
    view.fold_cells_merged(
        [] { return std::vector<RowSum>{}; },
        [](std::vector<RowSum>& sums) { sums.clear(); },
        [&](std::vector<RowSum>& sums, std::size_t row, const auto& entries) {
            double s = -0.0;  // NB: the additive identity, so an empty cell leaves its row's -0 or 0 alone
            for_each_entry(entries, [&](const Entry& e) { s += static_cast<double>(e.value) * w[e.var]; });
            sums.push_back({static_cast<std::uint32_t>(row), s});
        },
        [&](const std::vector<RowSum>& sums) {
            merge_records(sums, out.size(), [&](const RowSum& r) { out[r.row] += r.sum; });
        });
}

}  // namespace varrow::kernels
