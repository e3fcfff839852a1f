#include "knn/graph.hpp"

#include <xmmintrin.h>

#include <algorithm>
#include <bit>

#include "knn/ivf.hpp"
#include "knn/quantiser.hpp"
#include "platform/parallel.hpp"
#include "simd/state.hpp"

namespace varrow::knn {

namespace {

constexpr std::size_t exact_max_rows = 20000;
constexpr std::size_t graph_probes = 20;
constexpr int max_refine_passes = 3;
constexpr double refine_min_gain = 0.001;  // of the n x k slots, below which refining stops
constexpr std::size_t refine_block = 256;

// Lists of 512 rows around k-means centroids; every list's rows are searched against its 20 nearest lists.
// Lists of 512 rows around k-means centroids, stored list by list; every list's rows are searched against
// the rows of its 20 nearest lists.
ListedRows inverted_file_search(const RowMatrix& m, std::span<const float> norms, std::size_t k,
                                std::uint64_t seed, WorkingRows& rows) {
    const std::size_t nlist = list_count(m.n);
    const auto centroids = kmeans(m, nlist, seed);
    const auto probes = nearest_lists(RowMatrix::make(centroids, nlist, m.d), graph_probes);
    ListedRows listed = regroup(m, norms, invert(assign(m, centroids, nlist), nlist));
    search_lists(listed, probes, k, rows);
    return listed;
}

// For every row v, the first k rows (ascending) whose snapshot row holds v.
InvertedLists reverse_lists(std::span<const std::uint32_t> snapshot, std::size_t n, std::size_t k) {
    std::vector<std::size_t> count(n, 0);
    for (std::uint32_t v : snapshot)
        if (v != missing_id) ++count[v];
    InvertedLists reverse{std::vector<std::size_t>(n + 1, 0), {}};
    for (std::size_t v = 0; v < n; ++v) reverse.offsets[v + 1] = reverse.offsets[v] + std::min(k, count[v]);
    reverse.ids.resize(reverse.offsets[n]);
    std::vector<std::size_t> next(reverse.offsets.begin(), reverse.offsets.end() - 1);
    for (std::size_t q = 0; q < snapshot.size(); ++q) {
        std::uint32_t v = snapshot[q];
        if (v != missing_id && next[v] < reverse.offsets[v + 1])
            reverse.ids[next[v]++] = static_cast<std::uint32_t>(q / k);
    }
    return reverse;
}

// The candidates whose distance to the current row has been measured, reset per row by a new stamp.
// NB: a measured candidate is never inserted later in the same row: either it beat the k-th distance and
// was inserted (and if pushed out since, the k-th distance is at most its own), or it did not and the k-th
// distance only decreases. Skipping it again leaves the row exactly as the full scan would.
struct MeasuredSet {
    std::vector<std::uint32_t> keys, stamps;
    std::uint32_t stamp = 0;
    unsigned shift = 0;

    explicit MeasuredSet(std::size_t max_candidates) {
        std::size_t size = 16;
        while (size < 2 * max_candidates) size *= 2;
        keys.assign(size, 0);
        stamps.assign(size, 0);
        shift = 64 - static_cast<unsigned>(std::countr_zero(size));
    }
    void next_row() {
        if (++stamp == 0) {  // wrapped: forget every old stamp
            std::fill(stamps.begin(), stamps.end(), 0);
            stamp = 1;
        }
    }
    // True when c was already in the set; inserts it otherwise.
    bool seen(std::uint32_t c) {
        const std::size_t mask = keys.size() - 1;
        for (std::size_t h = (c * 0x9E3779B97F4A7C15ull) >> shift;; h = (h + 1) & mask) {
            if (stamps[h] != stamp) {
                stamps[h] = stamp;
                keys[h] = c;
                return false;
            }
            if (keys[h] == c) return true;
        }
    }
};

// Offers row a every neighbour and reverse neighbour of its snapshot neighbours and reverse neighbours
// (each N itself, then N's snapshot row, then N's reverse list); returns the number of insertions.
// Only row a's own working row is written, all other rows are read through the snapshot.
// Rows are read from the list-by-list copy, where neighbours of neighbours mostly lie close together.
std::size_t refine_row(const ListedRows& listed, std::span<const std::uint32_t> position, std::uint32_t a,
                       std::span<const std::uint32_t> snapshot, const InvertedLists& reverse, std::size_t k,
                       std::span<float> drow, std::span<std::uint32_t> irow, MeasuredSet& measured) {
    const RowMatrix m = listed.rows();
    auto row = [&](std::uint32_t id) { return m.row_ptr(position[id]); };
    const float* row_a = row(a);
    std::size_t inserted = 0;
    measured.next_row();
    auto offer = [&](std::uint32_t c) {
        if (c == missing_id || c == a) return;
        // NB: the membership test comes before the distance: the insertion test is a pure conjunction, and
        // most neighbours of neighbours are already in the row.
        if (std::find(irow.begin(), irow.end(), c) != irow.end() || measured.seen(c)) return;
        float s = sq_dist(row_a, row(c), m.d);
        if (drow[k - 1] > s) {
            push_topk(drow, irow, c, s);
            ++inserted;
        }
    };
    auto prefetch = [&](std::span<const std::uint32_t> ids) {
        for (std::uint32_t c : ids) {
            if (c == missing_id) continue;
            const char* bytes = reinterpret_cast<const char*>(row(c));
            for (std::size_t b = 0; b < m.d * sizeof(float); b += 64) _mm_prefetch(bytes + b, _MM_HINT_T0);
        }
    };
    auto expand = [&](std::uint32_t nb) {
        if (nb == missing_id) return;
        auto forward = snapshot.subspan(std::size_t{nb} * k, k);
        auto backward = reverse.list(nb);
        prefetch(forward);
        prefetch(backward);
        offer(nb);
        for (std::uint32_t c : forward) offer(c);
        for (std::uint32_t c : backward) offer(c);
    };
    for (std::uint32_t nb : snapshot.subspan(std::size_t{a} * k, k)) expand(nb);
    for (std::uint32_t nb : reverse.list(a)) expand(nb);
    return inserted;
}

// Up to three passes of neighbour-of-neighbour refinement; stops early once a pass improves fewer than
// 0.1 % of the slots. Every pass reads a snapshot, so its result does not depend on the schedule, nor on
// the order in which rows are visited: list by list, so that the rows one task reads lie close together.
void refine(const ListedRows& listed, std::size_t k, WorkingRows& rows) {
    const std::size_t n = listed.original.n;
    const auto& order = listed.lists.ids;
    std::vector<std::uint32_t> position(n);
    for (std::size_t t = 0; t < n; ++t) position[order[t]] = static_cast<std::uint32_t>(t);
    const std::size_t n_blocks = (n + refine_block - 1) / refine_block;
    // each of up to 2k expanded rows offers itself and up to 2k more
    const std::size_t max_candidates = 2 * k * (2 * k + 1);
    for (int pass = 0; pass < max_refine_passes; ++pass) {
        const std::vector<std::uint32_t> snapshot = rows.idx;
        const InvertedLists reverse = reverse_lists(snapshot, n, k);
        const std::size_t updates = platform::reduce_in_order(
            n_blocks, std::size_t{0},
            [&](std::size_t b) {
                MeasuredSet measured(max_candidates);
                std::size_t inserted = 0;
                for (std::size_t t = b * refine_block; t < std::min(n, (b + 1) * refine_block); ++t) {
                    const std::uint32_t a = order[t];
                    inserted += refine_row(listed, position, a, snapshot, reverse, k,
                                           std::span(rows.dist).subspan(a * k, k),
                                           std::span(rows.idx).subspan(a * k, k), measured);
                }
                return inserted;
            },
            [](std::size_t& total, std::size_t part) { total += part; });
        if (refine_min_gain * static_cast<double>(n) * static_cast<double>(k) > static_cast<double>(updates))
            break;
    }
}

}  // namespace

KnnGraph knn(const RowMatrix& m, std::size_t k, std::optional<bool> exact, std::uint64_t seed) {
    const std::size_t n = m.n;
    VARROW_CHECK(n <= missing_id, "more rows than 32-bit row ids can name");
    if (n <= 1) return KnnGraph{{}, {}, n, 0};
    const std::size_t kk = std::max<std::size_t>(std::min(k, n - 1), 1);
    const auto norms = row_norms(m);
    WorkingRows rows = empty_rows(n, kk);
    if (exact.value_or(n <= exact_max_rows)) {
        search_lists(one_list(m, norms), Probes{{0}}, kk, rows);
    } else {
        const ListedRows listed = inverted_file_search(m, norms, kk, seed, rows);
        refine(listed, kk, rows);
    }
    std::vector<float>().swap(rows.dist);
    simd::clean_simd_state();
    auto distances = rerank_rows(m, m, rows.idx, kk);
    return KnnGraph{std::move(rows.idx), std::move(distances), n, kk};
}

}  // namespace varrow::knn
