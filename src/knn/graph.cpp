#include "knn/graph.hpp"

#include <xmmintrin.h>

#include <algorithm>
#include <bit>

#include "knn/centring.hpp"
#include "knn/exact.hpp"
#include "knn/graph_hooks.hpp"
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

// Which rows a refinement pass after the first visits: those whose offers may have changed since the last
// pass, or every row (the check of that shortcut). Both give the same graph.
enum class RefineScan { Changed, Every };

// Lists of 512 rows around k-means centroids, stored list by list; every list's rows are searched against
// the rows of its 20 nearest lists.
ListedRows inverted_file_search(const RowMatrix& m, const Centring& centring, std::span<const float> norms,
                                std::size_t k, std::uint64_t seed, WorkingRows& rows) {
    const std::size_t nlist = list_count(m.n);
    const auto centroids = kmeans(m, nlist, seed, centring);
    const auto probes = nearest_lists(RowMatrix::make(centroids, nlist, m.d), graph_probes);
    ListedRows listed = regroup(m, centring, norms, invert(assign(m, centroids, nlist, centring), nlist));
    search_lists(listed, probes, k, rows);
    return listed;
}

// The working ids at the start of a pass and, for every row v, the first k rows (ascending) whose
// snapshot row holds v. Both are stored by the rows' positions in the list-by-list order, where the
// neighbours of neighbours that one row reads lie close together; the ids in them are row ids.
struct Snapshot {
    std::span<const std::uint32_t> position;  // of every row id
    std::size_t k;
    std::vector<std::uint32_t> ids;  // k per row, by position
    InvertedLists reverse;           // list p: the reverse neighbours of the row at position p

    std::span<const std::uint32_t> row(std::uint32_t v) const {
        return std::span(ids).subspan(std::size_t{position[v]} * k, k);
    }
    std::span<const std::uint32_t> reverse_of(std::uint32_t v) const { return reverse.list(position[v]); }
};

Snapshot take_snapshot(std::span<const std::uint32_t> working, std::span<const std::uint32_t> order,
                       std::span<const std::uint32_t> position, std::size_t k) {
    const std::size_t n = order.size();
    Snapshot snap{position, k, std::vector<std::uint32_t>(working.size()), {}};
    platform::parallel_for(n, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t t = lo; t < hi; ++t)
            std::copy_n(working.begin() + std::size_t{order[t]} * k, k, snap.ids.begin() + t * k);
    }, 1024);
    std::vector<std::size_t> count(n, 0);
    for (std::uint32_t v : working)
        if (v != missing_id) ++count[position[v]];
    auto& offsets = snap.reverse.offsets;
    offsets.assign(n + 1, 0);
    for (std::size_t p = 0; p < n; ++p) offsets[p + 1] = offsets[p] + std::min(k, count[p]);
    snap.reverse.ids.resize(offsets[n]);
    std::vector<std::size_t> next(offsets.begin(), offsets.end() - 1);
    // NB: walked in row-id order, so each reverse list keeps the lowest source rows, ascending
    for (std::size_t q = 0; q < working.size(); ++q) {
        std::uint32_t v = working[q];
        if (v == missing_id) continue;
        const std::size_t p = position[v];
        if (next[p] < offsets[p + 1]) snap.reverse.ids[next[p]++] = static_cast<std::uint32_t>(q / k);
    }
    return snap;
}

// The offers made to one row: the distinct candidates in first-offer order with their squared distances,
// and the sequence of offers as indices into them. Reset per row by a new stamp of its id table.
struct RowOffers {
    std::vector<std::uint32_t> keys, stamps, slots;  // open-addressing table: row id -> candidate index
    unsigned shift = 0;
    std::uint32_t stamp = 0;
    std::vector<std::uint32_t> candidates, sequence;
    std::vector<float> dist;

    explicit RowOffers(std::size_t max_candidates) {
        std::size_t size = 16;
        while (size < 2 * max_candidates) size *= 2;
        keys.assign(size, 0);
        stamps.assign(size, 0);
        slots.assign(size, 0);
        shift = 64 - static_cast<unsigned>(std::countr_zero(size));
    }
    void clear() {
        candidates.clear();
        sequence.clear();
        if (++stamp == 0) {  // wrapped: forget every old stamp
            std::fill(stamps.begin(), stamps.end(), 0);
            stamp = 1;
        }
    }
    void offer(std::uint32_t c) {
        const std::size_t mask = keys.size() - 1;
        for (std::size_t h = (c * 0x9E3779B97F4A7C15ull) >> shift;; h = (h + 1) & mask) {
            if (stamps[h] != stamp) {
                stamps[h] = stamp;
                keys[h] = c;
                slots[h] = static_cast<std::uint32_t>(candidates.size());
                candidates.push_back(c);
                sequence.push_back(slots[h]);
                return;
            }
            if (keys[h] == c) {
                sequence.push_back(slots[h]);
                return;
            }
        }
    }
};

// Offers row a every neighbour and reverse neighbour of its snapshot neighbours and reverse neighbours
// (each N itself, then N's snapshot row, then N's reverse list), in this order; returns the number of
// insertions. Only row a's own working row is written, all other rows are read through the snapshot.
// NB: the distances are measured first, once per distinct candidate, with the rows fetched ahead of use
// (from the list-by-list copy, where neighbours of neighbours lie close together); the offers are then
// replayed in order. A distance is a pure function of the two rows, so the row ends as if each candidate
// had been measured when offered.
std::size_t refine_row(const ListedRows& listed, const Snapshot& snap, std::uint32_t a, std::span<float> drow,
                       std::span<std::uint32_t> irow, RowOffers& offers) {
    const RowMatrix m = listed.rows();
    const std::size_t k = snap.k;
    auto row = [&](std::uint32_t id) { return m.row_ptr(snap.position[id]); };

    offers.clear();
    auto offer = [&](std::uint32_t c) {
        if (c != missing_id && c != a) offers.offer(c);
    };
    auto expand = [&](std::uint32_t nb) {
        if (nb == missing_id) return;
        offer(nb);
        for (std::uint32_t c : snap.row(nb)) offer(c);
        for (std::uint32_t c : snap.reverse_of(nb)) offer(c);
    };
    for (std::uint32_t nb : snap.row(a)) expand(nb);
    for (std::uint32_t nb : snap.reverse_of(a)) expand(nb);

    constexpr std::size_t ahead = 8;
    auto fetch = [&](std::uint32_t c) {
        const char* bytes = reinterpret_cast<const char*>(row(c));
        for (std::size_t b = 0; b < m.d * sizeof(float); b += 64) _mm_prefetch(bytes + b, _MM_HINT_T0);
    };
    const auto& cands = offers.candidates;
    const std::size_t count = cands.size();
    offers.dist.resize(count);
    for (std::size_t i = 0; i < std::min(ahead, count); ++i) fetch(cands[i]);
    const float* row_a = row(a);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        for (std::size_t j = i + ahead; j < std::min(i + ahead + 4, count); ++j) fetch(cands[j]);
        const float* four[4] = {row(cands[i]), row(cands[i + 1]), row(cands[i + 2]), row(cands[i + 3])};
        sq_dist4(row_a, four, m.d, offers.dist.data() + i);
    }
    for (; i < count; ++i) offers.dist[i] = sq_dist(row_a, row(cands[i]), m.d);

    std::size_t inserted = 0;
    for (std::uint32_t slot : offers.sequence) {
        const std::uint32_t c = cands[slot];
        const float s = offers.dist[slot];
        if (drow[k - 1] > s && std::find(irow.begin(), irow.end(), c) == irow.end()) {
            push_topk(drow, irow, c, s);
            ++inserted;
        }
    }
    return inserted;
}

// Whether anything row a's offers are made of changed in the last pass: its own snapshot row and reverse
// list, or those of a row it expands. `moved` flags the rows whose working row or reverse list changed.
// NB: an untouched row had no insertion in the last pass and gets the same offers again, all of which
// were then refused against the same k-th distance or already in the row (nothing was pushed out); so it
// can have no insertion now, and skipping it leaves the pass exactly as the full scan would.
bool touched(std::uint32_t a, const Snapshot& snap, const std::vector<char>& moved) {
    if (moved[a]) return true;
    for (std::uint32_t nb : snap.row(a))
        if (nb != missing_id && moved[nb]) return true;
    for (std::uint32_t nb : snap.reverse_of(a))
        if (moved[nb]) return true;
    return false;
}

// Up to three passes of neighbour-of-neighbour refinement; stops early once a pass improves fewer than
// 0.1 % of the slots. Every pass reads a snapshot, so its result does not depend on the schedule, nor on
// the order in which rows are visited: list by list, so that the rows one task reads lie close together.
void refine(const ListedRows& listed, std::size_t k, WorkingRows& rows, RefineScan scan) {
    const std::size_t n = listed.original.n;
    const auto& order = listed.lists.ids;
    std::vector<std::uint32_t> position(n);
    for (std::size_t t = 0; t < n; ++t) position[order[t]] = static_cast<std::uint32_t>(t);
    const std::size_t n_blocks = (n + refine_block - 1) / refine_block;
    // each of up to 2k expanded rows offers itself and up to 2k more, all of them distinct rows
    const std::size_t max_candidates = k >= (std::size_t{1} << 20) ? n : std::min(n, 2 * k * (2 * k + 1));
    std::vector<char> grew(n, 1);  // rows with an insertion in the last pass (all before the first)
    InvertedLists last_reverse;
    for (int pass = 0; pass < max_refine_passes; ++pass) {
        Snapshot snap = take_snapshot(rows.idx, order, position, k);
        std::vector<char> moved(n, 1);
        if (pass > 0)
            platform::parallel_for(n, [&](std::size_t lo, std::size_t hi) {
                for (std::size_t p = lo; p < hi; ++p) {
                    auto now = snap.reverse.list(p), before = last_reverse.list(p);
                    moved[order[p]] = grew[order[p]] || !std::ranges::equal(now, before);
                }
            }, 1024);
        const std::size_t updates = platform::reduce_in_order(
            n_blocks, std::size_t{0},
            [&](std::size_t b) {
                RowOffers offers(max_candidates);
                std::size_t inserted = 0;
                for (std::size_t t = b * refine_block; t < std::min(n, (b + 1) * refine_block); ++t) {
                    const std::uint32_t a = order[t];
                    std::size_t row_inserted = 0;
                    if (scan == RefineScan::Every || touched(a, snap, moved))
                        row_inserted = refine_row(listed, snap, a, std::span(rows.dist).subspan(a * k, k),
                                                  std::span(rows.idx).subspan(a * k, k), offers);
                    grew[a] = row_inserted > 0;
                    inserted += row_inserted;
                }
                return inserted;
            },
            [](std::size_t& total, std::size_t part) { total += part; });
        if (refine_min_gain * static_cast<double>(n) * static_cast<double>(k) > static_cast<double>(updates))
            break;
        last_reverse = std::move(snap.reverse);
    }
}

KnnGraph build_graph(const RowMatrix& m, std::size_t k, std::optional<bool> exact, std::uint64_t seed,
                     RefineScan scan) {
    const std::size_t n = m.n;
    VARROW_CHECK(n <= missing_id, "more rows than 32-bit row ids can name");
    if (n <= 1) return KnnGraph{{}, {}, n, 0};
    const std::size_t kk = std::max<std::size_t>(std::min(k, n - 1), 1);
    // NB: the working rows become the result's two arrays, so they are taken first: a result no allocation
    // can hold is refused before any work.
    WorkingRows rows = empty_rows(n, kk);
    const Centring centring = centring_of(m);
    const auto norms = row_norms(m, centring);
    const bool exact_path = exact.value_or(n <= exact_max_rows);
    if (exact_path) {
        const SearchRows all{m, centring, norms};
        exact_search(all, all, true, kk, rows);
    } else {
        const ListedRows listed = inverted_file_search(m, centring, norms, kk, seed, rows);
        refine(listed, kk, rows, scan);
    }
    simd::clean_simd_state();
    // the exact search's rows are final
    if (!exact_path) rerank_rows(m, m, rows.idx, kk, rows.dist, centring.rerank_scale());
    return KnnGraph{std::move(rows.idx), std::move(rows.dist), n, kk};
}

}  // namespace

KnnGraph knn(const RowMatrix& m, std::size_t k, std::optional<bool> exact, std::uint64_t seed) {
    return build_graph(m, k, exact, seed, RefineScan::Changed);
}

KnnGraph test_hooks::knn_refining_every_row(const RowMatrix& m, std::size_t k, std::uint64_t seed) {
    return build_graph(m, k, false, seed, RefineScan::Every);
}

}  // namespace varrow::knn
