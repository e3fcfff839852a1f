#include "knn/search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "knn/blocked.hpp"
#include "platform/parallel.hpp"

namespace varrow::knn {

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();

// A working row kept sorted by push_topk: any row the caller passes in, any candidates.
struct SortedRow {
    std::span<float> dist;
    std::span<std::uint32_t> idx;

    float limit() const { return dist.back(); }
    void offer(std::uint32_t id, std::uint32_t /*arrival*/, float x) {
        if (dist.back() > x) push_topk(dist, idx, id, x);
    }
};

// For a row that starts empty and meets each candidate once: the k smallest (distance, arrival) keys in a
// max-heap, O(log k) per insertion where push_topk shifts O(k) slots. Sorted at the end it is exactly
// the row push_topk would leave: a newcomer is refused when its distance equals the k-th, so an earlier
// arrival always wins a tie. The heap lives in the row's own slots, `arrival` in place of the ids.
struct HeapRow {
    std::span<float> dist;
    std::span<std::uint32_t> arrival;
    std::size_t& size;

    float limit() const { return size < dist.size() ? inf : dist[0]; }
    bool above(std::size_t i, std::size_t j) const {  // key i > key j
        return dist[i] != dist[j] ? dist[i] > dist[j] : arrival[i] > arrival[j];
    }
    void swap_slots(std::size_t i, std::size_t j) {
        std::swap(dist[i], dist[j]);
        std::swap(arrival[i], arrival[j]);
    }
    void offer(std::uint32_t /*id*/, std::uint32_t t, float x) {
        if (!(x < limit())) return;
        const std::size_t k = dist.size();
        if (size < k) {
            std::size_t i = size++;
            dist[i] = x;
            arrival[i] = t;
            while (i > 0 && above(i, (i - 1) / 2)) {
                swap_slots(i, (i - 1) / 2);
                i = (i - 1) / 2;
            }
            return;
        }
        dist[0] = x;
        arrival[0] = t;
        for (std::size_t i = 0;;) {
            std::size_t top = i, l = 2 * i + 1, r = l + 1;
            if (l < k && above(l, top)) top = l;
            if (r < k && above(r, top)) top = r;
            if (top == i) break;
            swap_slots(i, top);
            i = top;
        }
    }
    // The row in (distance, arrival) order with the candidates' ids, empty slots (+inf, missing) last.
    void finish(std::span<const std::uint32_t> candidates) {
        std::vector<std::pair<float, std::uint32_t>> keys(size);
        for (std::size_t i = 0; i < size; ++i) keys[i] = {dist[i], arrival[i]};
        std::sort(keys.begin(), keys.end());
        for (std::size_t i = 0; i < dist.size(); ++i) {
            dist[i] = i < size ? keys[i].first : inf;
            arrival[i] = i < size ? candidates[keys[i].second] : missing_id;
        }
    }
};

// The top-k rows of the queries: `heap` selects HeapRow for rows that start empty against distinct
// candidates.
template <bool self_test>
void scan_topk(const SearchRows& qs, std::span<const std::uint32_t> queries, const SearchRows& rs,
               std::span<const std::uint32_t> candidates, std::size_t k, std::span<float> dist,
               std::span<std::uint32_t> idx, bool heap) {
    const std::size_t q = queries.size();
    VARROW_CHECK(k >= 1, "search block with k = 0");
    VARROW_CHECK(dist.size() == platform::checked_mul(q, k) && idx.size() == dist.size(),
                 "working rows do not match the query block");
    std::vector<float> query_norms(q);
    for (std::size_t r = 0; r < q; ++r) {
        VARROW_CHECK(queries[r] < qs.norms.size(), "row id out of range in a search block");
        query_norms[r] = qs.norms[queries[r]];
    }
    const QueryBlock block{qs.m, qs.centring, queries, query_norms};
    if (!heap) {
        scan_blocks<self_test, false>(block, rs, Candidates::of(candidates), [&](std::size_t r) {
            return SortedRow{dist.subspan(r * k, k), idx.subspan(r * k, k)};
        });
        return;
    }
    VARROW_CHECK(std::all_of(idx.begin(), idx.end(), [](std::uint32_t j) { return j == missing_id; }),
                 "heap rows must start empty");
    std::vector<std::size_t> heap_size(q, 0);
    auto heap_row = [&](std::size_t r) { return HeapRow{dist.subspan(r * k, k), idx.subspan(r * k, k), heap_size[r]}; };
    scan_blocks<self_test, false>(block, rs, Candidates::of(candidates), heap_row);
    if (!candidates.empty())
        for (std::size_t r = 0; r < q; ++r) heap_row(r).finish(candidates);
}

}  // namespace

RowMatrix RowMatrix::make(std::span<const float> data, std::size_t n, std::size_t d) {
    std::size_t expected = platform::checked_mul(n, d);
    if (data.size() != expected)
        platform::fail("data length must equal n * d (length " + std::to_string(data.size()) + ", n * d = " +
                       std::to_string(expected) + ")");
    return RowMatrix{data, n, d};
}

std::span<const float> RowMatrix::row(std::size_t i) const {
    VARROW_CHECK(i < n, "row id out of range");
    return data.subspan(i * d, d);
}

WorkingRows empty_rows(std::size_t rows, std::size_t k) {
    std::size_t slots = platform::checked_mul(rows, k);
    return WorkingRows{std::vector<float>(slots, inf), std::vector<std::uint32_t>(slots, missing_id)};
}

float sq_dist(std::span<const float> a, std::span<const float> b) {
    std::size_t whole = a.size() & ~std::size_t{7};
    VARROW_CHECK(b.size() >= whole, "sq_dist: second row shorter than the whole blocks of the first");
    float s = sq_dist(a.data(), b.data(), whole);
    for (std::size_t i = whole; i < std::min(a.size(), b.size()); ++i) {
        float t = a[i] - b[i];
        s = s + t * t;
    }
    return s;
}

std::vector<float> row_norms(const RowMatrix& m, const Centring& centring) {
    std::vector<float> norms(m.n);
    platform::parallel_for(m.n, [&](std::size_t lo, std::size_t hi) {
        std::vector<float> placed(centring.identity() ? 0 : m.d);
        for (std::size_t i = lo; i < hi; ++i) {
            const float* x = m.row_ptr(i);
            if (!centring.identity()) {
                centring.place(x, placed.data(), m.d);
                x = placed.data();
            }
            norms[i] = squared_norm(x, m.d);
        }
    }, 256);
    return norms;
}

void push_topk(std::span<float> dist_row, std::span<std::uint32_t> idx_row, std::uint32_t j, float x) {
    const std::size_t k = dist_row.size();
    VARROW_CHECK(k > 0 && idx_row.size() == k, "push_topk on an empty or mismatched row");
    if (dist_row[k - 1] <= x) return;
    for (std::uint32_t id : idx_row)
        if (id == j) return;
    std::size_t i = k - 1;
    while (i > 0 && x < dist_row[i - 1]) {
        dist_row[i] = dist_row[i - 1];
        idx_row[i] = idx_row[i - 1];
        --i;
    }
    dist_row[i] = x;
    idx_row[i] = j;
}

void search_block(const RowMatrix& m, std::span<const float> norms, std::span<const std::uint32_t> queries,
                  std::span<const std::uint32_t> candidates, std::size_t k, std::span<float> dist,
                  std::span<std::uint32_t> idx) {
    const SearchRows rows{m, unplaced, norms};
    scan_topk<true>(rows, queries, rows, candidates, k, dist, idx, false);
}

void search_fresh_block(const SearchRows& qm, std::span<const std::uint32_t> queries, const SearchRows& rm,
                        std::span<const std::uint32_t> candidates, bool self_test, std::size_t k,
                        std::span<float> dist, std::span<std::uint32_t> idx) {
    const bool heap = k > heap_min_k;
    if (self_test)
        scan_topk<true>(qm, queries, rm, candidates, k, dist, idx, heap);
    else
        scan_topk<false>(qm, queries, rm, candidates, k, dist, idx, heap);
}

void rerank_row(std::span<const float> query_row, const RowMatrix& m, std::span<float> dist_row,
                std::span<std::uint32_t> idx_row, float scale) {
    const std::size_t k = dist_row.size();
    VARROW_CHECK(idx_row.size() == k, "rerank_row: distance and id rows differ in length");
    VARROW_CHECK(query_row.size() == m.d, "rerank_row: query row and matrix differ in width");
    std::vector<Neighbour> pairs(k);
    for (std::size_t s = 0; s < k; ++s) {
        std::uint32_t j = idx_row[s];
        // NB: recomputed from the rows: the search's squared distances may come from the norm trick.
        pairs[s] = {j == missing_id ? inf : reported_distance(query_row, m.row(j), scale), j};
    }
    std::stable_sort(pairs.begin(), pairs.end(), canonical_before);
    for (std::size_t s = 0; s < k; ++s) {
        dist_row[s] = pairs[s].first;
        idx_row[s] = pairs[s].second;
    }
}

void rerank_rows(const RowMatrix& queries, const RowMatrix& m, std::span<std::uint32_t> idx, std::size_t k,
                 std::span<float> dist, float scale) {
    VARROW_CHECK(idx.size() == platform::checked_mul(queries.n, k) && dist.size() == idx.size(),
                 "rerank_rows: id or distance rows do not match");
    platform::parallel_for(queries.n, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i)
            rerank_row(queries.row(i), m, dist.subspan(i * k, k), idx.subspan(i * k, k), scale);
    }, 64);
}

float max_magnitude(std::span<const float> values) {
    constexpr std::size_t block = std::size_t{1} << 16;
    const std::size_t n_blocks = (values.size() + block - 1) / block;
    // NB: with the sign bit cleared, the bits of a float order like its magnitude, and every NaN lies
    // above +inf, so the largest bit pattern is the answer, NaN or infinite whenever one entry is. They
    // are compared as signed words (never negative here) because baseline SSE2 has only signed 32-bit
    // compares, which keeps the scan as fast as the finite test it replaced.
    auto largest = platform::ordered_map<std::int32_t>(n_blocks, [&](std::size_t b) {
        std::size_t lo = b * block, hi = std::min(values.size(), lo + block);
        std::int32_t top = 0;
        for (std::size_t i = lo; i < hi; ++i) {
            std::int32_t bits;
            std::memcpy(&bits, &values[i], sizeof bits);
            bits &= 0x7FFFFFFF;
            top = bits > top ? bits : top;
        }
        return top;
    });
    std::int32_t top = 0;
    for (std::int32_t t : largest) top = std::max(top, t);
    float magnitude;
    std::memcpy(&magnitude, &top, sizeof magnitude);
    return magnitude;
}

float magnitude_limit(std::size_t d) {
    if (d == 0) return inf;
    const double limit = std::sqrt(static_cast<double>(std::numeric_limits<float>::max()) / (8.0 * static_cast<double>(d)));
    const double unit = std::pow(10.0, std::floor(std::log10(limit)) - 2);
    return static_cast<float>(std::floor(limit / unit) * unit);
}

}  // namespace varrow::knn
