// The records of nearest-neighbour search (a read-only row-major matrix view and the k-NN result), the
// distance every search reports, and the top-k searches of blocks of rows that the inverted file runs
// through the blocked kernel (knn/blocked.hpp), with the re-ranking that makes its rows exact.
#pragma once

#include <emmintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "knn/centring.hpp"
#include "platform/failure.hpp"
#include "platform/order.hpp"

namespace varrow::knn {

// Marks an empty slot; never names a row, so matrices hold at most this many rows.
inline constexpr std::uint32_t missing_id = 0xFFFFFFFFu;

// Borrowed n x d matrix of 32-bit floats, row-major. Rows are named by their position as 32-bit ids.
struct RowMatrix {
    std::span<const float> data;
    std::size_t n = 0;
    std::size_t d = 0;

    // The view; an internal failure when the length of `data` is not n * d.
    static RowMatrix make(std::span<const float> data, std::size_t n, std::size_t d);
    std::span<const float> row(std::size_t i) const;
    const float* row_ptr(std::size_t i) const { return data.data() + i * d; }
};

// The k nearest rows of each of n query rows. Within a row: ascending distance in the IEEE 754 total
// order, equal distances by ascending id; a missing neighbour is (missing_id, +inf) at the row's end.
struct KnnGraph {
    std::vector<std::uint32_t> indices;  // n x k, row-major
    std::vector<float> distances;        // n x k, Euclidean
    std::size_t n = 0;
    std::size_t k = 0;
};


// A matrix as a search reads it: its stored rows, how they are placed, and the squared norms of the placed
// rows (empty where the kernel sums them as it gathers the rows).
struct SearchRows {
    RowMatrix m;
    const Centring& centring;
    std::span<const float> norms;
};

// Per-query rows of k (distance, id) slots, all starting as (+inf, missing_id): squared kernel distances
// while the inverted file searches them, until the re-ranking writes the reported ones; the exact search
// writes finished rows at once.
struct WorkingRows {
    std::vector<float> dist;
    std::vector<std::uint32_t> idx;
};
WorkingRows empty_rows(std::size_t rows, std::size_t k);

using platform::total_order_key;

// A neighbour as a finished row holds it: (distance, id).
using Neighbour = std::pair<float, std::uint32_t>;
// The order of a finished row: distance by the IEEE 754 total order, equal distances by ascending id.
inline bool canonical_before(const Neighbour& x, const Neighbour& y) {
    const std::int32_t kx = total_order_key(x.first), ky = total_order_key(y.first);
    return kx != ky ? kx < ky : x.second < y.second;
}

// Eight lane sums, two vectors of four, added left to right.
inline float add_lanes(__m128 lo, __m128 hi) {
    alignas(16) float acc[8];
    _mm_store_ps(acc, lo);
    _mm_store_ps(acc + 4, hi);
    float s = acc[0];
    for (int l = 1; l < 8; ++l) s = s + acc[l];
    return s;
}

// Squared Euclidean distance over `len` entries: eight lane sums over whole blocks of 8, the lanes added
// left to right, then the tail in order. The order is fixed so the result is the same on every processor.
// `scaled`: every difference is multiplied by the power of two `scale` before it is squared, which gives
// exactly scale² times the plain sum wherever neither under- nor overflows.
template <bool scaled = false>
inline float sq_dist(const float* a, const float* b, std::size_t len, float scale = 1.0f) {
    std::size_t whole = len & ~std::size_t{7};
    const __m128 vs = _mm_set1_ps(scale);
    __m128 lo = _mm_setzero_ps(), hi = _mm_setzero_ps();
    for (std::size_t c = 0; c < whole; c += 8) {
        __m128 t0 = _mm_sub_ps(_mm_loadu_ps(a + c), _mm_loadu_ps(b + c));
        __m128 t1 = _mm_sub_ps(_mm_loadu_ps(a + c + 4), _mm_loadu_ps(b + c + 4));
        if constexpr (scaled) {
            t0 = _mm_mul_ps(t0, vs);
            t1 = _mm_mul_ps(t1, vs);
        }
        lo = _mm_add_ps(lo, _mm_mul_ps(t0, t0));
        hi = _mm_add_ps(hi, _mm_mul_ps(t1, t1));
    }
    float s = add_lanes(lo, hi);
    for (std::size_t i = whole; i < len; ++i) {
        float t = a[i] - b[i];
        if constexpr (scaled) t = t * scale;
        s = s + t * t;
    }
    return s;
}
// sq_dist from a to four rows of the same length, the four side by side for instruction-level parallelism,
// each with exactly the arithmetic of sq_dist<scaled>: lane l of every row's sums is gathered into vector l
// by a transpose, so the vectors add the lanes in sq_dist's order.
template <bool scaled = false>
inline void sq_dist4(const float* a, const float* const b[4], std::size_t len, float out[4], float scale = 1.0f) {
    std::size_t whole = len & ~std::size_t{7};
    const __m128 vs = _mm_set1_ps(scale);
    __m128 lo[4], hi[4];
    for (int j = 0; j < 4; ++j) lo[j] = hi[j] = _mm_setzero_ps();
    for (std::size_t c = 0; c < whole; c += 8) {
        __m128 a0 = _mm_loadu_ps(a + c), a1 = _mm_loadu_ps(a + c + 4);
        for (int j = 0; j < 4; ++j) {
            __m128 t0 = _mm_sub_ps(a0, _mm_loadu_ps(b[j] + c));
            __m128 t1 = _mm_sub_ps(a1, _mm_loadu_ps(b[j] + c + 4));
            if constexpr (scaled) {
                t0 = _mm_mul_ps(t0, vs);
                t1 = _mm_mul_ps(t1, vs);
            }
            lo[j] = _mm_add_ps(lo[j], _mm_mul_ps(t0, t0));
            hi[j] = _mm_add_ps(hi[j], _mm_mul_ps(t1, t1));
        }
    }
    _MM_TRANSPOSE4_PS(lo[0], lo[1], lo[2], lo[3]);
    _MM_TRANSPOSE4_PS(hi[0], hi[1], hi[2], hi[3]);
    __m128 s = lo[0];
    for (int l = 1; l < 4; ++l) s = _mm_add_ps(s, lo[l]);
    for (int l = 0; l < 4; ++l) s = _mm_add_ps(s, hi[l]);
    for (std::size_t i = whole; i < len; ++i) {
        __m128 t = _mm_sub_ps(_mm_set1_ps(a[i]), _mm_setr_ps(b[0][i], b[1][i], b[2][i], b[3][i]));
        if constexpr (scaled) t = _mm_mul_ps(t, vs);
        s = _mm_add_ps(s, _mm_mul_ps(t, t));
    }
    _mm_storeu_ps(out, s);
}
// The squared norm of a row of d entries, summed in column order in 32-bit floats (each product formed,
// then added): the norm trick's every norm, rows' and centroids' alike.
inline float squared_norm(const float* x, std::size_t d) {
    float s = 0.0f;
    for (std::size_t j = 0; j < d; ++j) s = s + x[j] * x[j];
    return s;
}
// squared_norm of `count` rows of d entries, one after another, into `out`: four rows side by side in the
// lanes of a vector, each summed in squared_norm's order, bit for bit. NB: one row's sum waits on an
// addition per entry: with the kernel's gathered rows summed one by one, the exact graph of 20,000 rows in
// 20 tight clusters far apart (50 columns, 8 workers) took 2 % longer than with sums in sq_dist's lanes,
// four at a time 1 %.
inline void squared_norms(const float* rows, std::size_t count, std::size_t d, float* out) {
    std::size_t r = 0;
    for (; r + 4 <= count; r += 4) {
        const float* x = rows + r * d;
        __m128 s = _mm_setzero_ps();
        for (std::size_t j = 0; j < d; ++j) {
            const __m128 v = _mm_setr_ps(x[j], x[d + j], x[2 * d + j], x[3 * d + j]);
            s = _mm_add_ps(s, _mm_mul_ps(v, v));
        }
        _mm_storeu_ps(out + r, s);
    }
    for (; r < count; ++r) out[r] = squared_norm(rows + r * d, d);
}
// The checked form: b must hold at least the whole blocks of a; the tail stops at the end of b.
float sq_dist(std::span<const float> a, std::span<const float> b);

// The distance every search reports between two rows of d entries: the root of sq_dist. A `scale` above 1
// (a power of two) scales every difference before it is squared and the root back after, which changes no
// bit unless the squares would underflow.
inline float reported_distance(const float* a, const float* b, std::size_t d, float scale) {
    if (scale == 1.0f) return std::sqrt(sq_dist(a, b, d));
    // NB: scaling the difference, not the rows, keeps every scaled entry below 4 (the rows' placed extent
    // is below 2), whatever the rows' own magnitude.
    return std::sqrt(sq_dist<true>(a, b, d, scale)) / scale;
}
inline float reported_distance(std::span<const float> a, std::span<const float> b, float scale) {
    VARROW_CHECK(a.size() == b.size(), "reported_distance: rows differ in length");
    return reported_distance(a.data(), b.data(), a.size(), scale);
}

// squared_norm of every row, placed by `centring`; rows in parallel.
std::vector<float> row_norms(const RowMatrix& m, const Centring& centring);

// Inserts (x, j) into a sorted row of k slots after every pair of equal distance, dropping the last pair;
// refused when x does not beat the last slot or j is already in the row.
void push_topk(std::span<float> dist_row, std::span<std::uint32_t> idx_row, std::uint32_t j, float x);

// Improves the working rows of the query rows `queries` of m with their nearest `candidates` (rows of m),
// a query never receiving itself. dist and idx hold queries.size() x k slots. Runs on the calling thread.
void search_block(const RowMatrix& m, std::span<const float> norms, std::span<const std::uint32_t> queries,
                  std::span<const std::uint32_t> candidates, std::size_t k, std::span<float> dist,
                  std::span<std::uint32_t> idx);

// The same results as search_block (self_test: qm and rm are one matrix, a query never finds itself) or,
// without self_test, as it would give for queries of one matrix against candidates of another, for
// working rows that come in empty and candidates that are distinct, which lets long rows be kept as heaps.
// Both matrices' rows are placed by their own centring as they are gathered.
void search_fresh_block(const SearchRows& qm, std::span<const std::uint32_t> queries, const SearchRows& rm,
                        std::span<const std::uint32_t> candidates, bool self_test, std::size_t k,
                        std::span<float> dist, std::span<std::uint32_t> idx);

// Replaces a row by the reported distances (reported_distance at `scale`) from `query_row` to the rows of m
// its ids name, in canonical order (distance by total order, then id).
void rerank_row(std::span<const float> query_row, const RowMatrix& m, std::span<float> dist_row,
                std::span<std::uint32_t> idx_row, float scale);

// rerank_row for every row i of `queries` (ids into m, k per row), in parallel, the distances written
// over `dist` (the search's working distances, k per row).
void rerank_rows(const RowMatrix& queries, const RowMatrix& m, std::span<std::uint32_t> idx, std::size_t k,
                 std::span<float> dist, float scale);

// The largest magnitude of an entry, 0 for no entries; NaN or +inf when some entry is not finite (scanned
// in parallel).
float max_magnitude(std::span<const float> values);

// The largest entry magnitude the search takes in rows of d columns. Below it every squared norm is at
// most FLT_MAX / 8, so the norm trick's sums and doubled dot products and every squared distance (at most
// 4 max |x|²) stay finite in float32 with a factor of two to spare for rounding. Rounded down to three
// significant digits, so that it can be quoted exactly; +inf for d = 0.
float magnitude_limit(std::size_t d);

}  // namespace varrow::knn
