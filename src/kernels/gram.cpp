#include "kernels/gram.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/failure.hpp"
#include "platform/parallel.hpp"

namespace varrow::kernels {

namespace {

// The contributing cells of one part as a compressed-row matrix of scaled values; every row has at
// least one entry, its columns strictly increasing.
struct GramRows {
    std::vector<std::size_t> row_ends;  // end of each row in `columns` (no leading 0)
    std::vector<std::uint32_t> columns;
    std::vector<double> values;
    std::vector<std::pair<std::uint32_t, double>> scratch;  // reordering of unsorted cells

    std::size_t row_start(std::size_t r) const { return r == 0 ? 0 : row_ends[r - 1]; }

    // Orders the cell's pairs from `start` by column, equal columns in entry order, then folds runs of one
    // column into one entry holding their sum, so the accumulated matrix stays a Gram matrix.
    void sort_and_merge(std::size_t start) {
        std::size_t end = columns.size();
        if (!std::is_sorted(columns.begin() + start, columns.end())) {
            scratch.clear();
            for (std::size_t p = start; p < end; ++p) scratch.emplace_back(columns[p], values[p]);
            std::stable_sort(scratch.begin(), scratch.end(),
                             [](const auto& x, const auto& y) { return x.first < y.first; });
            for (std::size_t p = start; p < end; ++p) std::tie(columns[p], values[p]) = scratch[p - start];
        }
        std::size_t w = start;
        for (std::size_t p = start; p < end; ++p) {
            if (w > start && columns[w - 1] == columns[p]) {
                values[w - 1] += values[p];
            } else {
                columns[w] = columns[p];
                values[w] = values[p];
                ++w;
            }
        }
        columns.resize(w);
        values.resize(w);
    }
};

// Column of a kept entry in the submatrix, or -1 when `sub_map` leaves it out.
std::int32_t column_of(std::span<const std::int32_t> sub_map, std::uint32_t var, std::size_t d) {
    VARROW_CHECK(var < sub_map.size(), "sub_map has no element for a variable of the gene map");
    std::int32_t c = sub_map[var];
    VARROW_CHECK(c < 0 || static_cast<std::size_t>(c) < d, "sub_map value beyond the submatrix");
    return c;
}

void check_scale(const ScaleParams& scale, std::size_t d) {
    VARROW_CHECK(!scale.scale || (scale.mean.size() == d && scale.std.size() == d),
                 "mean and std must have one element per submatrix column");
}

// Row blocks [bounds[i], bounds[i + 1]) of `gram`, balanced by the multiply-adds they own: at most
// max(2T, 1) blocks, about two per worker to even out uneven ones.
std::vector<std::size_t> block_bounds(const std::vector<std::uint64_t>& work, std::size_t d) {
    std::uint64_t total = 0;
    for (std::uint64_t w : work) total += w;
    const std::size_t M = std::max<std::size_t>(2 * platform::worker_count(), 1);
    std::vector<std::size_t> bounds{0};
    std::uint64_t cum = 0;
    for (std::size_t j = 1; j <= d; ++j) {
        cum += work[j - 1];
        // NB: 128-bit products; the bounds only balance the work, any split gives the same sums
        if (j < d && bounds.size() < M &&
            static_cast<unsigned __int128>(cum) * M >= static_cast<unsigned __int128>(total) * bounds.size())
            bounds.push_back(j);
    }
    bounds.push_back(d);
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    return bounds;
}

// Adds the products of every row's entries a ≤ b whose first column falls in [lo, hi), rows in chunk order.
void accumulate_block(const std::vector<GramRows>& parts, std::size_t lo, std::size_t hi, std::size_t d,
                      double* gram) {
    for (const GramRows& part : parts) {
        const std::uint32_t* cols = part.columns.data();
        const double* vals = part.values.data();
        for (std::size_t r = 0; r < part.row_ends.size(); ++r) {
            const std::size_t s = part.row_start(r), e = part.row_ends[r];
            std::size_t a = static_cast<std::size_t>(std::lower_bound(cols + s, cols + e, lo) - cols);
            for (; a < e && cols[a] < hi; ++a) {
                const double va = vals[a];
                double* gram_row = gram + static_cast<std::size_t>(cols[a]) * d;  // NB: 64-bit index product
                for (std::size_t b = a; b < e; ++b) gram_row[cols[b]] += va * vals[b];
            }
        }
    }
}

}  // namespace

void gram_accumulate(const ChunkView& view, std::span<const std::int32_t> sub_map, const ScaleParams& scale,
                     std::span<double> gram, std::span<double> colsum) {
    const std::size_t d = colsum.size();
    VARROW_CHECK(gram.size() == platform::checked_mul(d, d), "gram must hold d * d elements");
    check_scale(scale, d);

    std::vector<GramRows> parts = view.fold_cells(
        [] { return GramRows{}; },
        [&](GramRows& acc, std::size_t, std::span<const Entry> entries) {
            const std::size_t start = acc.columns.size();
            for (const Entry& e : entries) {
                std::int32_t c = column_of(sub_map, e.var, d);
                if (c < 0) continue;
                acc.columns.push_back(static_cast<std::uint32_t>(c));
                acc.values.push_back(scale.apply(e.value, static_cast<std::size_t>(c)));
            }
            if (acc.columns.size() == start) return;
            acc.sort_and_merge(start);
            acc.row_ends.push_back(acc.columns.size());
        });

    // NB: colsum is complete before the first gram element changes.
    std::vector<std::uint64_t> work(d, 0);
    for (const GramRows& part : parts) {
        for (std::size_t p = 0; p < part.columns.size(); ++p) colsum[part.columns[p]] += part.values[p];
        for (std::size_t r = 0; r < part.row_ends.size(); ++r)
            for (std::size_t p = part.row_start(r), e = part.row_ends[r]; p < e; ++p)
                work[part.columns[p]] += e - p;
    }
    const std::vector<std::size_t> bounds = block_bounds(work, d);
    platform::for_each_index(bounds.size() - 1, [&](std::size_t i) {
        accumulate_block(parts, bounds[i], bounds[i + 1], d, gram.data());
    });
}

namespace {

// One record per kept cell: its output row and its k dot products.
struct Scores {
    std::vector<std::uint32_t> rows;
    std::vector<double> sums;                                 // k per record
    std::vector<std::pair<const double*, double>> mapped;     // scratch: loadings row and scaled value
};

// sum[j] += l[j] * x for every mapped entry in entry order. NB: four entries per sweep keep sum[j] in a
// register across them; the additions stay in entry order, so the result is that of one entry at a time.
void add_products(const std::vector<std::pair<const double*, double>>& mapped, std::size_t k, double* sum) {
    std::size_t e = 0;
    for (; e + 4 <= mapped.size(); e += 4) {
        const auto [l0, x0] = mapped[e];
        const auto [l1, x1] = mapped[e + 1];
        const auto [l2, x2] = mapped[e + 2];
        const auto [l3, x3] = mapped[e + 3];
        for (std::size_t j = 0; j < k; ++j) {
            double s = sum[j];
            s += l0[j] * x0;
            s += l1[j] * x1;
            s += l2[j] * x2;
            s += l3[j] * x3;
            sum[j] = s;
        }
    }
    for (; e < mapped.size(); ++e) {
        const auto [l, x] = mapped[e];
        for (std::size_t j = 0; j < k; ++j) sum[j] += l[j] * x;
    }
}

}  // namespace

void project(const ChunkView& view, std::span<const std::int32_t> sub_map, const ScaleParams& scale,
             std::span<const double> loadings, std::size_t k, std::span<float> out) {
    if (k == 0) return;
    const std::size_t d = loadings.size() / k;
    VARROW_CHECK(loadings.size() == platform::checked_mul(d, k), "loadings must hold d * k elements");
    check_scale(scale, d);

    std::vector<Scores> parts = view.fold_cells(
        [] { return Scores{}; },
        [&](Scores& acc, std::size_t row, std::span<const Entry> entries) {
            // NB: rows are carried in 32 bits; the module frame refuses cell maps with larger rows.
            acc.rows.push_back(static_cast<std::uint32_t>(row));
            acc.mapped.clear();
            for (const Entry& e : entries) {
                std::int32_t c = column_of(sub_map, e.var, d);
                if (c < 0) continue;
                const double* l = loadings.data() + static_cast<std::size_t>(c) * k;  // NB: 64-bit product
                acc.mapped.emplace_back(l, scale.apply(e.value, static_cast<std::size_t>(c)));
            }
            acc.sums.resize(acc.sums.size() + k, 0.0);
            add_products(acc.mapped, k, acc.sums.data() + acc.sums.size() - k);
        });

    for (const Scores& part : parts) {
        for (std::size_t r = 0; r < part.rows.size(); ++r) {
            const std::size_t base = static_cast<std::size_t>(part.rows[r]) * k;
            VARROW_CHECK(base + k <= out.size(), "out holds fewer than k elements for a row of the cell map");
            const double* sum = part.sums.data() + r * k;
            for (std::size_t j = 0; j < k; ++j) out[base + j] = out[base + j] + static_cast<float>(sum[j]);
        }
    }
}

}  // namespace varrow::kernels
