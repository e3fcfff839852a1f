// The blocked kernel behind every search: one single-threaded product Q·Cᵀ per chunk of up to 1024
// candidates, the norm trick for approximate squared distances (the kernel distances), and each query
// row's candidates offered, in candidate order, to a row handler that the search passes in. The handlers
// differ in what they keep (a sorted top-k row, a heap, the exact search's picks); the loop is this one.
//
// A row handler has `float limit() const`, below which a kernel distance must lie for the candidate to be
// offered (it only ever decreases), and `void offer(std::uint32_t id, std::uint32_t arrival, float x)`,
// `arrival` being the candidate's position in the candidate list.
#pragma once

#include <emmintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "knn/search.hpp"
#include "platform/blas.hpp"

namespace varrow::knn {

// Candidate row ids: a list, or every id of a matrix in order (first = 0, no list): the exact searches'
// candidates, whose list could be as long as a reference of 2e8 rows.
class Candidates {
public:
    static Candidates of(std::span<const std::uint32_t> ids) { return Candidates(ids, 0, ids.size()); }
    static Candidates every(std::size_t n) { return Candidates({}, 0, n); }

    std::size_t size() const { return count_; }
    std::uint32_t operator[](std::size_t t) const {
        return listed_ ? ids_[t] : first_ + static_cast<std::uint32_t>(t);
    }
    Candidates subrange(std::size_t offset, std::size_t len) const {
        return listed_ ? of(ids_.subspan(offset, len))
                       : Candidates({}, first_ + static_cast<std::uint32_t>(offset), len);
    }
    // Whether the ids are consecutive (then the rows lie in place, one after another).
    bool consecutive() const {
        if (!listed_) return true;
        for (std::size_t t = 1; t < count_; ++t)
            if (std::size_t{ids_[t]} != std::size_t{ids_[0]} + t) return false;
        return true;
    }

private:
    Candidates(std::span<const std::uint32_t> ids, std::uint32_t first, std::size_t count)
        : ids_(ids), first_(first), count_(count), listed_(!ids.empty()) {}
    std::span<const std::uint32_t> ids_;
    std::uint32_t first_;
    std::size_t count_;
    bool listed_;
};

// A block of query rows as the kernel reads them: their ids in m, how they are placed, and the squared
// norms of the placed rows, one per query in block order.
struct QueryBlock {
    const RowMatrix& m;
    const Centring& centring;
    std::span<const std::uint32_t> ids;
    std::span<const float> norms;
};

// Working rows of up to this many neighbours are kept sorted, longer ones as heaps. NB: short rows are
// fastest kept sorted; long ones (k in the hundreds and more) would cost O(k) per insertion, O(n^2 k) for an
// exact graph of all pairs.
inline constexpr std::size_t heap_min_k = 32;

namespace blocked_detail {

constexpr std::size_t candidate_chunk = 1024;

// The rows `ids` of m, placed, as one contiguous block of ids.size() x d floats: read in place when they
// need no placing and lie one after another, otherwise gathered into `buf`.
inline const float* rows_of(const RowMatrix& m, const Centring& centring, Candidates ids, std::vector<float>& buf) {
    for (std::size_t t = 0; t < ids.size(); ++t) VARROW_CHECK(ids[t] < m.n, "row id out of range in a search block");
    if (ids.size() > 0 && centring.identity() && ids.consecutive()) return m.row_ptr(ids[0]);
    buf.resize(ids.size() * m.d);
    // NB: placing while gathering costs the exact path one pass over each candidate chunk per block of
    // 256 queries, about 1/256 of the chunk's products, and no copy of the whole matrix.
    for (std::size_t t = 0; t < ids.size(); ++t) centring.place(m.row_ptr(ids[t]), buf.data() + t * m.d, m.d);
    return buf.data();
}

// One query row against one chunk of candidates (the chunk starting at candidate `first`): g holds the
// chunk's dot products with the query, cnorm the candidates' squared norms, na the query's. Candidates are
// turned four at a time into clamped squared distances and compared with the row's limit, sixteen to a
// test; only the ones below it are offered to the row, in candidate order (the limit only decreases, so a
// candidate refused by a wide test would have been refused one by one too).
template <bool self_test, class Row>
void scan_row(const float* g, const float* cnorm, Candidates ids, std::size_t first, std::uint32_t a, float na,
              Row& row) {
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
    __m128 limit = _mm_set1_ps(row.limit());
    std::size_t t = 0;
    // NB: most runs of sixteen candidates hold none below a full row's limit
    for (; t + 16 <= c; t += 16) {
        __m128 x0 = distances4(t), x1 = distances4(t + 4), x2 = distances4(t + 8), x3 = distances4(t + 12);
        __m128 any = _mm_or_ps(_mm_or_ps(_mm_cmplt_ps(x0, limit), _mm_cmplt_ps(x1, limit)),
                               _mm_or_ps(_mm_cmplt_ps(x2, limit), _mm_cmplt_ps(x3, limit)));
        if (_mm_movemask_ps(any) == 0) continue;
        const __m128 xs[4] = {x0, x1, x2, x3};
        for (int q = 0; q < 4; ++q) {
            int hits = _mm_movemask_ps(_mm_cmplt_ps(xs[q], limit));
            if (hits == 0) continue;
            offer4(t + 4 * q, xs[q], hits);
            limit = _mm_set1_ps(row.limit());
        }
    }
    for (; t + 4 <= c; t += 4) {
        __m128 x = distances4(t);
        int hits = _mm_movemask_ps(_mm_cmplt_ps(x, limit));
        if (hits == 0) continue;
        offer4(t, x, hits);
        limit = _mm_set1_ps(row.limit());
    }
    for (; t < c; ++t) {
        float x = (cnorm[t] + na) - 2.0f * g[t];
        offer(t, x > 0.0f ? x : 0.0f);
    }
}

}  // namespace blocked_detail

// The rows of block `qs` against the candidates (rows of rs), scanned in query order and each row in
// candidate order, row r of the block offering its candidates to row_for(r) (a query never meets itself
// when self_test: the two matrices are one). Without norms in rs, the candidates' norms are summed as
// their placed rows are gathered. With `drop_closed`, a row whose limit has fallen to 0 (no kernel
// distance lies below it) takes no further part in the products once a quarter of the rows in them have
// closed, and the scan stops when every row has. NB: a row of the exact search closes only when its band
// overflows and it leaves for a later pass (rows far from the centre against their spread), the rows of a
// block at different times: rows of two clusters far apart, each half of the ids, kept the whole block in
// the products to the end.
template <bool self_test, bool drop_closed, class RowFor>
void scan_blocks(const QueryBlock& qs, const SearchRows& rs, Candidates candidates, RowFor&& row_for) {
    using namespace blocked_detail;
    const RowMatrix &qm = qs.m, &rm = rs.m;
    const std::size_t q = qs.ids.size(), d = qm.d;
    VARROW_CHECK(qm.d == rm.d, "query and candidate matrices differ in width");
    VARROW_CHECK(qs.norms.size() == q && (rs.norms.empty() || rs.norms.size() == rm.n),
                 "row norms do not match their rows");
    VARROW_CHECK(candidates.size() < missing_id, "too many candidates for 32-bit arrival numbers");
    if (q == 0 || candidates.size() == 0) return;

    const std::size_t chunk = std::min(candidate_chunk, candidates.size());
    std::vector<float> qbuf, cbuf, cnorm(chunk), g(platform::checked_mul(q, chunk));
    qbuf.reserve(q * d);
    cbuf.reserve(chunk * d);
    const float* qrows = rows_of(qm, qs.centring, Candidates::of(qs.ids), qbuf);
    // the block's rows in the products, in block order (qrows holds them, placed)
    std::vector<std::uint32_t> in(q);
    for (std::size_t r = 0; r < q; ++r) in[r] = static_cast<std::uint32_t>(r);

    for (std::size_t t0 = 0; t0 < candidates.size(); t0 += chunk) {
        const Candidates ids = candidates.subrange(t0, std::min(chunk, candidates.size() - t0));
        const std::size_t c = ids.size(), rows = in.size();
        const float* crows = rows_of(rm, rs.centring, ids, cbuf);
        if (rs.norms.empty())
            squared_norms(crows, c, d, cnorm.data());
        else
            for (std::size_t t = 0; t < c; ++t) cnorm[t] = rs.norms[ids[t]];
        platform::gemm_abt({qrows, rows, d, d}, {crows, c, d, d}, {g.data(), rows, c, c}, false);
        for (std::size_t i = 0; i < rows; ++i) {
            const std::size_t r = in[i];
            auto row = row_for(r);
            scan_row<self_test>(g.data() + i * c, cnorm.data(), ids, t0, qs.ids[r], qs.norms[r], row);
        }
        if constexpr (drop_closed) {
            std::vector<std::uint32_t> open;
            for (std::uint32_t r : in)
                if (row_for(r).limit() > 0.0f) open.push_back(r);
            if (open.empty()) return;
            if (4 * open.size() > 3 * rows) continue;
            // the open rows' placed copies, from wherever they lie now, into the front of qbuf
            std::vector<float> kept(open.size() * d);
            for (std::size_t i = 0, j = 0; i < rows && j < open.size(); ++i)
                if (in[i] == open[j]) std::copy_n(qrows + i * d, d, kept.begin() + (j++) * d);
            qbuf = std::move(kept);
            qrows = qbuf.data();
            in = std::move(open);
        }
    }
}

}  // namespace varrow::knn
