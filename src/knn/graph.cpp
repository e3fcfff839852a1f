#include "knn/graph.hpp"

#include <algorithm>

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
void inverted_file_search(const RowMatrix& m, std::span<const float> norms, std::size_t k, std::uint64_t seed,
                          WorkingRows& rows) {
    const std::size_t nlist = list_count(m.n);
    const auto centroids = kmeans(m, nlist, seed);
    const auto lists = invert(assign(m, centroids, nlist), nlist);
    const auto probes = nearest_lists(RowMatrix::make(centroids, nlist, m.d), graph_probes);
    search_lists(m, norms, lists, m, norms, lists, probes, true, k, rows);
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

// Offers row a every neighbour and reverse neighbour of its snapshot neighbours and reverse neighbours
// (each N itself, then N's snapshot row, then N's reverse list); returns the number of insertions.
// Only row a's own working row is written, all other rows are read through the snapshot.
std::size_t refine_row(const RowMatrix& m, std::uint32_t a, std::span<const std::uint32_t> snapshot,
                       const InvertedLists& reverse, std::size_t k, std::span<float> drow,
                       std::span<std::uint32_t> irow) {
    const float* row_a = m.row_ptr(a);
    std::size_t inserted = 0;
    auto offer = [&](std::uint32_t c) {
        if (c == missing_id || c == a) return;
        // NB: the membership test comes before the distance: the insertion test is a pure conjunction, and
        // most neighbours of neighbours are already in the row.
        if (std::find(irow.begin(), irow.end(), c) != irow.end()) return;
        float s = sq_dist(row_a, m.row_ptr(c), m.d);
        if (drow[k - 1] > s) {
            push_topk(drow, irow, c, s);
            ++inserted;
        }
    };
    auto expand = [&](std::uint32_t nb) {
        if (nb == missing_id) return;
        offer(nb);
        for (std::uint32_t c : snapshot.subspan(std::size_t{nb} * k, k)) offer(c);
        for (std::uint32_t c : reverse.list(nb)) offer(c);
    };
    for (std::uint32_t nb : snapshot.subspan(std::size_t{a} * k, k)) expand(nb);
    for (std::uint32_t nb : reverse.list(a)) expand(nb);
    return inserted;
}

// Up to three passes of neighbour-of-neighbour refinement; stops early once a pass improves fewer than
// 0.1 % of the slots. Every pass reads a snapshot, so its result does not depend on the schedule.
void refine(const RowMatrix& m, std::size_t k, WorkingRows& rows) {
    const std::size_t n = m.n;
    const std::size_t n_blocks = (n + refine_block - 1) / refine_block;
    for (int pass = 0; pass < max_refine_passes; ++pass) {
        const std::vector<std::uint32_t> snapshot = rows.idx;
        const InvertedLists reverse = reverse_lists(snapshot, n, k);
        const std::size_t updates = platform::reduce_in_order(
            n_blocks, std::size_t{0},
            [&](std::size_t b) {
                std::size_t inserted = 0;
                for (std::size_t a = b * refine_block; a < std::min(n, (b + 1) * refine_block); ++a)
                    inserted += refine_row(m, static_cast<std::uint32_t>(a), snapshot, reverse, k,
                                           std::span(rows.dist).subspan(a * k, k),
                                           std::span(rows.idx).subspan(a * k, k));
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
        const auto all = single_list(n);
        search_lists(m, norms, all, m, norms, all, Probes{{0}}, true, kk, rows);
    } else {
        inverted_file_search(m, norms, kk, seed, rows);
        refine(m, kk, rows);
    }
    std::vector<float>().swap(rows.dist);
    simd::clean_simd_state();
    auto distances = rerank_rows(m, m, rows.idx, kk);
    return KnnGraph{std::move(rows.idx), std::move(distances), n, kk};
}

}  // namespace varrow::knn
