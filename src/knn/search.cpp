#include "knn/search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "platform/blas.hpp"
#include "platform/parallel.hpp"

namespace varrow::knn {

namespace {

constexpr std::size_t candidate_chunk = 1024;
constexpr std::size_t heap_min_k = 32;
constexpr float inf = std::numeric_limits<float>::infinity();

// The rows `ids` of m, placed, as one contiguous block of ids.size() x d floats: read in place when they
// need no placing and the ids are consecutive (the exact paths), otherwise gathered into `buf`.
const float* rows_of(const RowMatrix& m, const Centring& centring, std::span<const std::uint32_t> ids,
                     std::vector<float>& buf) {
    bool consecutive = true;
    for (std::size_t t = 0; t < ids.size(); ++t) {
        VARROW_CHECK(ids[t] < m.n, "row id out of range in a search block");
        consecutive = consecutive && std::size_t{ids[t]} == std::size_t{ids[0]} + t;
    }
    if (consecutive && !ids.empty() && centring.identity()) return m.row_ptr(ids[0]);
    buf.resize(ids.size() * m.d);
    // NB: placing while gathering costs the exact path one pass over each candidate chunk per block of
    // 256 queries, about 1/256 of the chunk's products, and no copy of the whole matrix.
    for (std::size_t t = 0; t < ids.size(); ++t) centring.place(m.row_ptr(ids[t]), buf.data() + t * m.d, m.d);
    return buf.data();
}

// A working row kept sorted by push_topk: any row the caller passes in, any candidates.
struct SortedRow {
    std::span<float> dist;
    std::span<std::uint32_t> idx;

    float kth() const { return dist.back(); }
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

    float kth() const { return size < dist.size() ? inf : dist[0]; }
    bool above(std::size_t i, std::size_t j) const {  // key i > key j
        return dist[i] != dist[j] ? dist[i] > dist[j] : arrival[i] > arrival[j];
    }
    void swap_slots(std::size_t i, std::size_t j) {
        std::swap(dist[i], dist[j]);
        std::swap(arrival[i], arrival[j]);
    }
    void offer(std::uint32_t /*id*/, std::uint32_t t, float x) {
        if (!(x < kth())) return;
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

// One query row against one chunk of candidates (the chunk starting at candidate `first`): g holds the
// chunk's dot products with the query, cnorm the candidates' squared norms, na the query's. Candidates are
// turned four at a time into clamped squared distances and compared with the current k-th distance,
// sixteen to a test; only the ones that beat it are offered to the row, in candidate order (the k-th
// distance only decreases, so a candidate refused by a wide test would have been refused one by one too).
template <bool self_test, class Row>
void scan_row(const float* g, const float* cnorm, std::span<const std::uint32_t> ids, std::size_t first,
              std::uint32_t a, float na, Row& row) {
    const std::size_t c = ids.size();
    auto offer = [&](std::size_t t, float x) {
        std::uint32_t b = ids[t];
        if (self_test && b == a) return;
        row.offer(b, static_cast<std::uint32_t>(first + t), x);
    };
    const __m128 vna = _mm_set1_ps(na), zero = _mm_setzero_ps();
    auto distances4 = [&](std::size_t t) {
        __m128 gv = _mm_loadu_ps(g + t);
        // NB: G + G is the exact doubling; the and-mask keeps x where x > 0 and makes everything else
        // (negative rounding noise, NaN) +0.0, as the scalar clamp below does.
        __m128 x = _mm_sub_ps(_mm_add_ps(_mm_loadu_ps(cnorm + t), vna), _mm_add_ps(gv, gv));
        return _mm_and_ps(x, _mm_cmpgt_ps(x, zero));
    };
    auto offer4 = [&](std::size_t t, __m128 x, int hits) {
        alignas(16) float xs[4];
        _mm_store_ps(xs, x);
        for (int l = 0; l < 4; ++l)
            if ((hits >> l) & 1) offer(t + l, xs[l]);
    };
    __m128 kth = _mm_set1_ps(row.kth());
    std::size_t t = 0;
    // NB: most runs of sixteen candidates hold none that beats a full row's k-th distance
    for (; t + 16 <= c; t += 16) {
        __m128 x0 = distances4(t), x1 = distances4(t + 4), x2 = distances4(t + 8), x3 = distances4(t + 12);
        __m128 any = _mm_or_ps(_mm_or_ps(_mm_cmplt_ps(x0, kth), _mm_cmplt_ps(x1, kth)),
                               _mm_or_ps(_mm_cmplt_ps(x2, kth), _mm_cmplt_ps(x3, kth)));
        if (_mm_movemask_ps(any) == 0) continue;
        const __m128 xs[4] = {x0, x1, x2, x3};
        for (int q = 0; q < 4; ++q) {
            int hits = _mm_movemask_ps(_mm_cmplt_ps(xs[q], kth));
            if (hits == 0) continue;
            offer4(t + 4 * q, xs[q], hits);
            kth = _mm_set1_ps(row.kth());
        }
    }
    for (; t + 4 <= c; t += 4) {
        __m128 x = distances4(t);
        int hits = _mm_movemask_ps(_mm_cmplt_ps(x, kth));
        if (hits == 0) continue;
        offer4(t, x, hits);
        kth = _mm_set1_ps(row.kth());
    }
    for (; t < c; ++t) {
        float x = (cnorm[t] + na) - 2.0f * g[t];
        offer(t, x > 0.0f ? x : 0.0f);
    }
}

// The working state of search_band_block: per row the k smallest distances met (see BandRow::place), the
// pairs below the row's limit that they pushed out or refused (the band), the limit, and how many band
// pairs trigger the next pruning.
struct BandState {
    std::size_t k, cap;
    const BandLimits& limits;
    std::span<Band> out;
    std::vector<BandLimit> limit_of;
    std::vector<float> heap_dist;
    std::vector<std::uint32_t> heap_ids;
    std::vector<std::size_t> heap_size, capacity;
    std::vector<float> limit;
    std::size_t overflowed = 0;

    BandState(std::size_t k, std::size_t cap, const BandLimits& limits, std::span<Band> out)
        : k(k), cap(cap), limits(limits), out(out), limit_of(out.size()),
          heap_dist(platform::checked_mul(out.size(), k)), heap_ids(out.size() * k), heap_size(out.size(), 0),
          capacity(out.size(), 64), limit(out.size(), inf) {}
};

// One row of search_band_block.
struct BandRow {
    BandState& st;
    std::size_t r;

    float kth() const { return st.limit[r]; }
    float* dist() const { return st.heap_dist.data() + r * st.k; }
    std::uint32_t* ids() const { return st.heap_ids.data() + r * st.k; }

    // NB: kept out of line, like push_topk, so that the scan's loop keeps its vectors in registers (inlined,
    // the 2-column exact graph of 20000 rows took 25 % longer).
    [[gnu::noinline]] void offer(std::uint32_t id, std::uint32_t /*arrival*/, float x) {
        float& limit = st.limit[r];
        if (!(x < limit)) return;
        if (st.heap_size[r] < st.k) {
            place(x, id, false);
            if (st.heap_size[r] == st.k) renew_limit();
            return;
        }
        const Neighbour out{dist()[0], ids()[0]};
        if (!(x < out.first)) {
            keep_in_band({x, id});
            return;
        }
        place(x, id, true);
        // NB: renewed with every new k-th distance; the candidates below a stale limit would cost more
        const float kth = dist()[0];
        if (kth < 0.25f * st.limit_of[r].upto)
            renew_limit();
        else
            limit = std::min(limit, st.limit_of[r](kth));
        if (out.first < limit) keep_in_band(out);
    }
    // Puts (x, id) among the smallest distances met, in place of the largest (slot 0) when `replacing`:
    // short rows sorted in descending order and filled from the back, longer ones as a max-heap, so that
    // slot 0 holds the k-th once the row is full.
    void place(float x, std::uint32_t id, bool replacing) {
        float* d = dist();
        std::uint32_t* j = ids();
        std::size_t& size = st.heap_size[r];
        const std::size_t k = st.k;
        auto move = [&](std::size_t to, std::size_t from) {
            d[to] = d[from];
            j[to] = j[from];
        };
        std::size_t i = 0;
        if (k <= heap_min_k) {
            for (i = replacing ? 0 : k - 1 - size; i + 1 < k && d[i + 1] > x; ++i) move(i, i + 1);
        } else if (!replacing) {
            for (i = size; i > 0 && d[(i - 1) / 2] < x; i = (i - 1) / 2) move(i, (i - 1) / 2);
        } else {
            for (std::size_t top = 1; top < k; top = 2 * i + 1) {
                if (top + 1 < k && d[top + 1] > d[top]) ++top;
                if (!(d[top] > x)) break;
                move(i, top);
                i = top;
            }
        }
        d[i] = x;
        j[i] = id;
        if (!replacing) ++size;
    }
    void renew_limit() {
        const float kth = dist()[0];
        st.limit_of[r] = st.limits(r, kth);
        st.limit[r] = std::min(st.limit[r], st.limit_of[r](kth));
    }
    void keep_in_band(Neighbour p) {
        auto& band = st.out[r].pairs;
        band.push_back(p);
        if (band.size() >= st.capacity[r]) prune();
    }
    // The band cut to the limit; a band that stays longer than the cap overflows the row.
    void prune() {
        auto& band = st.out[r].pairs;
        const float limit = st.limit[r];
        std::erase_if(band, [limit](const Neighbour& p) { return !(p.first < limit); });
        if (band.size() > st.cap) {
            st.out[r].overflowed = true;
            ++st.overflowed;
            st.limit[r] = 0.0f;  // no distance lies below it: the row takes nothing more
            std::vector<Neighbour>().swap(band);
        } else if (2 * band.size() > st.capacity[r]) {
            st.capacity[r] *= 2;
        }
    }
    // The row's final pairs: the band cut to the final limit, and the heap.
    void finish() {
        if (!st.out[r].overflowed) prune();
        if (st.out[r].overflowed) return;
        const std::size_t size = st.heap_size[r], first = st.k <= heap_min_k ? st.k - size : 0;
        for (std::size_t i = first; i < first + size; ++i) st.out[r].pairs.emplace_back(dist()[i], ids()[i]);
    }
};

// The blocked kernel behind every search: one single-threaded product Q·Cᵀ per chunk of up to 1024
// candidates, then the rows are scanned in query order and each row in candidate order, row r of the
// block offering its candidates to row_for(r). Stops after a chunk once `settled()`: no row takes more.
template <bool self_test, class RowFor, class Settled = bool (*)()>
void scan_blocks(const SearchRows& qs, std::span<const std::uint32_t> queries, const SearchRows& rs,
                 std::span<const std::uint32_t> candidates, RowFor&& row_for,
                 Settled&& settled = [] { return false; }) {
    const RowMatrix &qm = qs.m, &rm = rs.m;
    const std::span<const float> qnorms = qs.norms, rnorms = rs.norms;
    const std::size_t q = queries.size(), d = qm.d;
    VARROW_CHECK(qm.d == rm.d, "query and candidate matrices differ in width");
    VARROW_CHECK(qnorms.size() == qm.n && rnorms.size() == rm.n, "row norms do not match their matrix");
    VARROW_CHECK(candidates.size() < missing_id, "too many candidates for 32-bit arrival numbers");
    if (q == 0 || candidates.empty()) return;

    const std::size_t chunk = std::min(candidate_chunk, candidates.size());
    std::vector<float> qbuf, cbuf, cnorm(chunk), g(platform::checked_mul(q, chunk));
    qbuf.reserve(q * d);
    cbuf.reserve(chunk * d);
    const float* qrows = rows_of(qm, qs.centring, queries, qbuf);

    for (std::size_t t0 = 0; t0 < candidates.size(); t0 += chunk) {
        auto ids = candidates.subspan(t0, std::min(chunk, candidates.size() - t0));
        const std::size_t c = ids.size();
        const float* crows = rows_of(rm, rs.centring, ids, cbuf);
        for (std::size_t t = 0; t < c; ++t) cnorm[t] = rnorms[ids[t]];
        platform::gemm_abt({qrows, q, d, d}, {crows, c, d, d}, {g.data(), q, c, c}, false);
        for (std::size_t r = 0; r < q; ++r) {
            auto row = row_for(r);
            scan_row<self_test>(g.data() + r * c, cnorm.data(), ids, t0, queries[r], qnorms[queries[r]], row);
        }
        if (settled()) return;
    }
}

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
    if (!heap) {
        scan_blocks<self_test>(qs, queries, rs, candidates, [&](std::size_t r) {
            return SortedRow{dist.subspan(r * k, k), idx.subspan(r * k, k)};
        });
        return;
    }
    VARROW_CHECK(std::all_of(idx.begin(), idx.end(), [](std::uint32_t j) { return j == missing_id; }),
                 "heap rows must start empty");
    std::vector<std::size_t> heap_size(q, 0);
    auto heap_row = [&](std::size_t r) { return HeapRow{dist.subspan(r * k, k), idx.subspan(r * k, k), heap_size[r]}; };
    scan_blocks<self_test>(qs, queries, rs, candidates, heap_row);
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
            float s = 0.0f;
            for (std::size_t j = 0; j < m.d; ++j) s = s + x[j] * x[j];
            norms[i] = s;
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

void search_block_ref(const RowMatrix& qm, std::span<const float> qnorms, std::span<const std::uint32_t> queries,
                      const RowMatrix& rm, std::span<const float> rnorms,
                      std::span<const std::uint32_t> candidates, std::size_t k, std::span<float> dist,
                      std::span<std::uint32_t> idx) {
    scan_topk<false>({qm, unplaced, qnorms}, queries, {rm, unplaced, rnorms}, candidates, k, dist, idx, false);
}

void search_fresh_block(const SearchRows& qm, std::span<const std::uint32_t> queries, const SearchRows& rm,
                        std::span<const std::uint32_t> candidates, bool self_test, std::size_t k,
                        std::span<float> dist, std::span<std::uint32_t> idx) {
    // NB: short rows are fastest kept sorted; long ones (k in the hundreds and more) would cost O(k) per
    // insertion, O(n^2 k) for an exact graph of all pairs.
    const bool heap = k > heap_min_k;
    if (self_test)
        scan_topk<true>(qm, queries, rm, candidates, k, dist, idx, heap);
    else
        scan_topk<false>(qm, queries, rm, candidates, k, dist, idx, heap);
}

float BandLimit::operator()(float kth) const {
    // above the double by more than its float rounding, and by a subnormal step below the normal range
    const double limit = (slope * static_cast<double>(kth) + intercept) * (1.0 + 0x1p-20) + 0x1p-148;
    return limit < std::numeric_limits<float>::max() ? static_cast<float>(limit) : inf;
}

void search_band_block(const SearchRows& qm, std::span<const std::uint32_t> queries, const SearchRows& rm,
                       std::span<const std::uint32_t> candidates, bool self_test, std::size_t k, std::size_t cap,
                       const BandLimits& limits, std::span<Band> rows) {
    VARROW_CHECK(k >= 1, "band search with k = 0");
    VARROW_CHECK(rows.size() == queries.size(), "band search: one row per query expected");
    VARROW_CHECK(std::all_of(rows.begin(), rows.end(), [](const Band& b) { return b.pairs.empty() && !b.overflowed; }),
                 "band rows must start empty");
    BandState state(k, cap, limits, rows);
    auto row_for = [&](std::size_t r) { return BandRow{state, r}; };
    // NB: rows far from the centre against their spread overflow early, often a whole block of them: two
    // clusters 2000 apart of unit spread (20000 rows of 10 columns, 4 workers) took 0.52 s with every
    // chunk scanned and 0.43 s stopping here.
    auto settled = [&] { return state.overflowed == queries.size(); };
    if (self_test)
        scan_blocks<true>(qm, queries, rm, candidates, row_for, settled);
    else
        scan_blocks<false>(qm, queries, rm, candidates, row_for, settled);
    for (std::size_t r = 0; r < queries.size(); ++r) row_for(r).finish();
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
