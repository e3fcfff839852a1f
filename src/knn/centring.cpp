#include "knn/centring.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "knn/search.hpp"
#include "platform/parallel.hpp"

namespace varrow::knn {

namespace {

constexpr std::size_t stats_block = 4096;
// NB: between these powers of two no placed entry needs scaling: at 2^-24 a difference of one unit in
// the last place of the largest entries (2^-47) still squares to 2^-94, far above float32's subnormals
// (2^-126), and the norm trick's rounding (2^-24 of the squared norms) dwarfs the products that
// underflow; at 2^24 the squared norms are far from overflow. Outside, the rows are scaled to unit
// magnitude.
constexpr int min_exponent = -24, max_exponent = 24;

// Per-column sums of x - shift and (x - shift)² (in 64-bit floats) and the smallest and largest value.
struct ColumnStats {
    std::vector<double> sum, sum_sq;
    std::vector<float> lo, hi;
};

ColumnStats empty_stats(std::size_t d) {
    const float inf = std::numeric_limits<float>::infinity();
    return ColumnStats{std::vector<double>(d, 0.0), std::vector<double>(d, 0.0), std::vector<float>(d, inf),
                       std::vector<float>(d, -inf)};
}

// Blocks of rows summed in parallel and added in block order, so the sums do not depend on the schedule
// or the worker count. `shift` (one value per column, or null for the range alone) keeps the sums of
// squares of data far from the origin from cancelling.
ColumnStats column_stats(const RowMatrix& m, const float* shift) {
    const std::size_t d = m.d, n_blocks = (m.n + stats_block - 1) / stats_block;
    return platform::reduce_in_order(
        n_blocks, empty_stats(d),
        [&](std::size_t b) {
            ColumnStats part = empty_stats(d);
            for (std::size_t i = b * stats_block; i < std::min(m.n, (b + 1) * stats_block); ++i) {
                const float* x = m.row_ptr(i);
                for (std::size_t j = 0; j < d; ++j) {
                    part.lo[j] = std::min(part.lo[j], x[j]);
                    part.hi[j] = std::max(part.hi[j], x[j]);
                }
                if (shift == nullptr) continue;
                for (std::size_t j = 0; j < d; ++j) {
                    const double t = static_cast<double>(x[j]) - static_cast<double>(shift[j]);
                    part.sum[j] += t;
                    part.sum_sq[j] += t * t;
                }
            }
            return part;
        },
        [&](ColumnStats& acc, ColumnStats part) {
            for (std::size_t j = 0; j < d; ++j) {
                acc.sum[j] += part.sum[j];
                acc.sum_sq[j] += part.sum_sq[j];
                acc.lo[j] = std::min(acc.lo[j], part.lo[j]);
                acc.hi[j] = std::max(acc.hi[j], part.hi[j]);
            }
        });
}

// Column j is translated by its mean when the mean is larger than the standard deviation (a constant
// column always, unless it is 0). NB: centred columns (PCA scores, corrected embeddings) are left alone,
// so their results keep every bit; a moved column sheds at least half of its squared norm, and where its
// mean is large against its spread x - mean is exact (the two are within a factor of 2).
std::vector<float> column_centre(const RowMatrix& m, const ColumnStats& stats, const float* shift) {
    const double n = static_cast<double>(m.n);
    std::vector<float> centre(m.d, 0.0f);
    bool moved = false;
    for (std::size_t j = 0; j < m.d; ++j) {
        const double mean_shift = stats.sum[j] / n;
        const double var = std::max(stats.sum_sq[j] / n - mean_shift * mean_shift, 0.0);
        const double mean = static_cast<double>(shift[j]) + mean_shift;
        if (mean * mean > var) {
            centre[j] = static_cast<float>(mean);
            moved = moved || centre[j] != 0.0f;
        }
    }
    if (!moved) centre.clear();
    return centre;
}

// The largest magnitude of a placed entry, from the columns' ranges.
double placed_extent(const ColumnStats& stats, const std::vector<float>& centre) {
    double extent = 0.0;
    for (std::size_t j = 0; j < stats.lo.size(); ++j) {
        const double c = centre.empty() ? 0.0 : static_cast<double>(centre[j]);
        extent = std::max({extent, static_cast<double>(stats.hi[j]) - c, c - static_cast<double>(stats.lo[j])});
    }
    return extent;
}

// 1 inside the untouched range, else the power of two that brings `extent` into [1, 2) (capped where
// float32 ends: subnormal data then reach at least 2^-22).
float unit_scale(double extent) {
    if (!(extent > 0.0) || !std::isfinite(extent)) return 1.0f;
    const int e = std::ilogb(extent);
    if (e >= min_exponent && e <= max_exponent) return 1.0f;
    return std::ldexp(1.0f, std::min(-e, 127));
}

}  // namespace

Centring centring_of(const RowMatrix& m) {
    if (m.n == 0) return Centring{};
    const float* shift = m.row_ptr(0);
    const ColumnStats stats = column_stats(m, shift);
    Centring c{column_centre(m, stats, shift), 1.0f};
    c.scale = unit_scale(placed_extent(stats, c.centre));
    return c;
}

Centring centring_of(const RowMatrix& ref, const RowMatrix& query) {
    VARROW_CHECK(ref.d == query.d, "reference and query differ in width");
    if (ref.n == 0) return Centring{};
    const float* shift = ref.row_ptr(0);
    const ColumnStats stats = column_stats(ref, shift);
    Centring c{column_centre(ref, stats, shift), 1.0f};
    const double extent = std::max(placed_extent(stats, c.centre), placed_extent(column_stats(query, nullptr), c.centre));
    c.scale = unit_scale(extent);
    return c;
}

}  // namespace varrow::knn
