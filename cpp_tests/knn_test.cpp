// Engine internals of the nearest-neighbour search that Python cannot reach precisely: the k-means seeding
// and reseeding rules, the probe choice among coinciding centroids, the tie and refusal rules of the
// sorted insertion, the four-row distance, the refinement's shortcut, the exact search's passes and its
// finding of copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "knn/centring.hpp"
#include "knn/copies_hooks.hpp"
#include "knn/exact_hooks.hpp"
#include "knn/graph.hpp"
#include "knn/graph_hooks.hpp"
#include "knn/ivf.hpp"
#include "knn/quantiser.hpp"
#include "knn/search.hpp"
#include "platform/blas.hpp"
#include "platform/rng.hpp"

using namespace varrow::knn;

TEST(NearestLists, OwnCentroidFirstAmongCoincidingCentroids) {
    // 30 centroids at one point and 2 elsewhere: each of the 30 ties at distance 0 with 29 others, more
    // than the 20 probes; every list must still probe itself, first.
    const std::size_t nlist = 32, d = 3, p = 20;
    std::vector<float> centroids(nlist * d, 1.0f);
    for (std::size_t j = 0; j < d; ++j) {
        centroids[30 * d + j] = 5.0f;
        centroids[31 * d + j] = -5.0f;
    }
    auto probes = nearest_lists(RowMatrix::make(centroids, nlist, d), p);
    ASSERT_EQ(probes.size(), nlist);
    for (std::size_t c = 0; c < nlist; ++c) {
        ASSERT_EQ(probes[c].size(), p);
        EXPECT_EQ(probes[c][0], c);
    }
    // the other ties follow in ascending id order
    EXPECT_EQ(probes[25][1], 0u);
    EXPECT_EQ(probes[25][19], 18u);
}

TEST(PushTopk, TiesRefusalsAndOrder) {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> dist(3, inf);
    std::vector<std::uint32_t> idx(3, missing_id);
    push_topk(dist, idx, 7, 2.0f);
    push_topk(dist, idx, 4, 1.0f);
    push_topk(dist, idx, 9, 2.0f);  // equal distance: after the pair already there
    EXPECT_EQ(idx, (std::vector<std::uint32_t>{4, 7, 9}));
    push_topk(dist, idx, 5, 2.0f);  // full row, equal to the k-th distance: refused
    push_topk(dist, idx, 7, 0.5f);  // already present: refused even though nearer
    EXPECT_EQ(idx, (std::vector<std::uint32_t>{4, 7, 9}));
    EXPECT_EQ(dist, (std::vector<float>{1.0f, 2.0f, 2.0f}));
    push_topk(dist, idx, 3, 0.0f);
    EXPECT_EQ(idx, (std::vector<std::uint32_t>{3, 4, 7}));
}

TEST(SearchBlock, RowsWithFewCandidatesKeepMissingSlotsAtTheEnd) {
    std::vector<float> data{0.0f, 1.0f, 3.0f};
    RowMatrix m = RowMatrix::make(data, 3, 1);
    auto norms = row_norms(m, unplaced);
    std::vector<std::uint32_t> queries{0}, candidates{0, 2};
    WorkingRows rows = empty_rows(1, 3);
    search_block(m, norms, queries, candidates, 3, rows.dist, rows.idx);
    EXPECT_EQ(rows.idx, (std::vector<std::uint32_t>{2, missing_id, missing_id}));
    rerank_rows(RowMatrix::make(std::span(data).first(1), 1, 1), m, rows.idx, 3, rows.dist, 1.0f);
    const auto& dist = rows.dist;
    EXPECT_EQ(dist[0], 3.0f);
    EXPECT_EQ(dist[2], std::numeric_limits<float>::infinity());
}

TEST(SqDist, FourAtOnceMatchesOneAtATimeBitForBit) {
    for (std::size_t len : {0u, 3u, 8u, 11u, 50u}) {
        std::vector<float> rows(5 * len);
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<float>((i * 7919) % 103) / 7.0f - 6.0f;
        const float* a = rows.data();
        const float* four[4] = {a + len, a + 2 * len, a + 3 * len, a + 4 * len};
        float out[4], scaled[4];
        sq_dist4(a, four, len, out);
        sq_dist4<true>(a, four, len, scaled, 0x1p40f);
        for (int j = 0; j < 4; ++j) {
            EXPECT_EQ(out[j], sq_dist(a, four[j], len)) << "len " << len << " row " << j;
            EXPECT_EQ(scaled[j], sq_dist<true>(a, four[j], len, 0x1p40f)) << "len " << len << " row " << j;
        }
    }
}

TEST(SquaredNorms, FourAtOnceMatchOneAtATimeBitForBit) {
    for (std::size_t d : {0u, 1u, 7u, 8u, 13u, 50u})
        for (std::size_t count : {0u, 1u, 4u, 7u, 9u}) {
            std::vector<float> rows(count * d);
            for (std::size_t i = 0; i < rows.size(); ++i)
                rows[i] = static_cast<float>((i * 7919) % 103) / 7.0f - 6.0f + (i % 5 == 0 ? 1e-3f : 0.0f);
            std::vector<float> out(count);
            squared_norms(rows.data(), count, d, out.data());
            for (std::size_t r = 0; r < count; ++r)
                EXPECT_EQ(out[r], squared_norm(rows.data() + r * d, d)) << "d " << d << " row " << r;
        }
}

namespace {

// The shuffle k-means draws: the caller's seed unchanged, one Fisher-Yates shuffle of 0 ... n - 1.
std::vector<std::size_t> kmeans_perm(std::size_t n, std::uint64_t seed) {
    varrow::platform::Rng rng(seed);
    std::vector<std::size_t> perm(n);
    std::iota(perm.begin(), perm.end(), std::size_t{0});
    varrow::platform::shuffle(rng, std::span(perm));
    return perm;
}

}  // namespace

TEST(KMeans, OneListPerRowKeepsEveryRowAsItsOwnCentroidInShuffleOrder) {
    const std::size_t n = 12, d = 2;
    std::vector<float> data(n * d);
    for (std::size_t i = 0; i < n; ++i) data[i * d] = data[i * d + 1] = static_cast<float>(i * i);
    const auto centroids = kmeans(RowMatrix::make(data, n, d), n, 42, unplaced);
    const auto perm = kmeans_perm(n, 42);
    for (std::size_t c = 0; c < n; ++c) EXPECT_EQ(centroids[c * d], data[perm[c] * d]) << "centroid " << c;
}

TEST(KMeans, EmptyClustersAreReseededFromTheShuffledRows) {
    // Nine equal rows and one far row: the equal rows all join the first of their centroids, so the
    // other eight clusters lose every row and take row perm[(c * 7919 + 13) mod n] in every iteration.
    const std::size_t n = 10;
    std::vector<float> data(n, 0.0f);
    data[4] = 100.0f;
    const std::uint64_t seed = 7;
    const auto centroids = kmeans(RowMatrix::make(data, n, 1), n, seed, unplaced);
    const auto perm = kmeans_perm(n, seed);
    std::size_t first_zero = 0;
    while (perm[first_zero] == 4) ++first_zero;
    for (std::size_t c = 0; c < n; ++c) {
        if (c == first_zero || perm[c] == 4) continue;  // the two clusters that keep their rows
        EXPECT_EQ(centroids[c], data[perm[(c * 7919 + 13) % n]]) << "cluster " << c;
    }
    EXPECT_EQ(centroids[first_zero], 0.0f);
}

TEST(SearchBlock, HeapRowsEqualSortedRowsIncludingTies) {
    // 40 distinct rows repeated five times: many candidates at exactly equal distance, where the earlier
    // arrival must win, and some candidates found before their better duplicates.
    const std::size_t distinct = 40, copies = 5, n = distinct * copies, d = 3;
    std::vector<float> data(n * d);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < d; ++j) data[i * d + j] = static_cast<float>(((i % distinct) * 37 + j * 11) % 23);
    RowMatrix m = RowMatrix::make(data, n, d);
    auto norms = row_norms(m, unplaced);
    std::vector<std::uint32_t> queries(64), candidates(n);
    std::iota(queries.begin(), queries.end(), 70u);
    std::iota(candidates.begin(), candidates.end(), 0u);
    std::reverse(candidates.begin(), candidates.end());
    for (std::size_t k : {33u, 60u, 199u}) {
        WorkingRows sorted = empty_rows(queries.size(), k), heap = empty_rows(queries.size(), k);
        search_block(m, norms, queries, candidates, k, sorted.dist, sorted.idx);
        const SearchRows rows{m, unplaced, norms};
        search_fresh_block(rows, queries, rows, candidates, true, k, heap.dist, heap.idx);
        EXPECT_EQ(sorted.idx, heap.idx) << "k " << k;
        EXPECT_EQ(sorted.dist, heap.dist) << "k " << k;
    }
}

TEST(Refinement, SkippingUnchangedRowsGivesTheFullScansGraph) {
    // Uniform points in 16 dimensions: 58 lists of which each probes 20, so the inverted file misses
    // neighbours and the later passes have rows to improve and rows to skip; k = 40 keeps rows as heaps.
    const std::size_t n = 30000, d = 16, k = 40;
    varrow::platform::Rng rng(5);
    std::vector<float> data(n * d);
    for (float& x : data) x = static_cast<float>(rng.uniform());
    const auto m = RowMatrix::make(data, n, d);
    const KnnGraph changed = knn(m, k, false, 3);
    const KnnGraph every = varrow::knn::test_hooks::knn_refining_every_row(m, k, 3);
    ASSERT_EQ(changed.k, k);
    EXPECT_EQ(changed.indices, every.indices);
    EXPECT_EQ(changed.distances, every.distances);
}

TEST(Assign, NearTieRowsTakeTheArgminOfTheirWholeBlockProduct) {
    // Every row is the midpoint of two centroids, so its two values tie in exact arithmetic and only the
    // last bits of the product decide, and those may differ when a row is formed among fewer rows (257
    // lists, 50 columns: the tail of a block split into products of 1020 rows gets other bits).
    const std::size_t n = 16000, d = 50, nlist = 257, block = 1024;
    varrow::platform::Rng rng(7);
    std::vector<float> centroids(nlist * d), x(n * d);
    for (float& v : centroids) v = static_cast<float>(rng.normal());
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t a = rng.next_u64() % nlist, b = rng.next_u64() % nlist;
        for (std::size_t j = 0; j < d; ++j)
            x[i * d + j] = 0.5f * (centroids[a * d + j] + centroids[b * d + j]);
    }
    const auto labels = assign(RowMatrix::make(x, n, d), centroids, nlist, unplaced);

    std::vector<float> cnorm(nlist, 0.0f);
    for (std::size_t c = 0; c < nlist; ++c)
        for (std::size_t j = 0; j < d; ++j) cnorm[c] = cnorm[c] + centroids[c * d + j] * centroids[c * d + j];
    for (std::size_t lo = 0; lo < n; lo += block) {
        const std::size_t rows = std::min(block, n - lo);
        std::vector<float> g(rows * nlist);
        varrow::platform::gemm_abt({x.data() + lo * d, rows, d, d}, {centroids.data(), nlist, d, d},
                                   {g.data(), rows, nlist, nlist}, false);
        for (std::size_t i = 0; i < rows; ++i) {
            std::uint32_t best = 0;
            float w = std::numeric_limits<float>::infinity();
            for (std::size_t c = 0; c < nlist; ++c)
                if (float v = cnorm[c] - 2.0f * g[i * nlist + c]; w > v) {
                    best = static_cast<std::uint32_t>(c);
                    w = v;
                }
            ASSERT_EQ(labels[lo + i], best) << "row " << lo + i;
        }
    }
}

namespace {

// Rows on which every pass of the exact search has work: two clusters far apart against their spread
// (the first pass leaves them to the regrouped one), every third row a copy of the one before it (exact
// ties), and, scaled to 1e-25, values whose squares underflow (the search scales them up).
std::vector<float> hard_rows(std::size_t n, std::size_t d, double scale) {
    varrow::platform::Rng rng(11);
    std::vector<float> data(n * d);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < d; ++j)
            data[i * d + j] = i % 3 == 2 ? data[(i - 1) * d + j]
                                         : static_cast<float>(((i % 2 ? 1000.0 : -1000.0) + rng.normal()) * scale);
    return data;
}

// The k nearest rows of `ref` of every row of `queries` by reported_distance, equal distances by id: every
// pair measured and sorted.
WorkingRows every_pair(const RowMatrix& queries, const RowMatrix& ref, bool self_test, std::size_t k, float scale) {
    WorkingRows out = empty_rows(queries.n, k);
    std::vector<varrow::knn::Neighbour> row;
    for (std::size_t a = 0; a < queries.n; ++a) {
        row.clear();
        for (std::size_t b = 0; b < ref.n; ++b)
            if (!(self_test && a == b))
                row.emplace_back(reported_distance(queries.row(a), ref.row(b), scale),
                                 static_cast<std::uint32_t>(b));
        std::sort(row.begin(), row.end(), varrow::knn::canonical_before);
        for (std::size_t s = 0; s < k; ++s) std::tie(out.dist[a * k + s], out.idx[a * k + s]) = row[s];
    }
    return out;
}

}  // namespace

TEST(ExactSearch, EveryPassGivesTheNearestByReportedDistance) {
    // Each pass settles a row with the row of every pair measured and sorted, bit for bit: all passes, then
    // every row sent on to the regrouped pass, and on to the direct one.
    using varrow::knn::test_hooks::ExactPasses;
    const std::size_t n = 1200, d = 10, k = 10;
    for (double scale : {1.0, 1e-25}) {
        const std::vector<float> data = hard_rows(n, d, scale);
        const RowMatrix m = RowMatrix::make(data, n, d);
        const Centring centring = centring_of(m);
        const auto norms = row_norms(m, centring);
        const SearchRows all{m, centring, norms};
        const WorkingRows expected = every_pair(m, m, true, k, centring.rerank_scale());

        const std::size_t n_ref = n * 3 / 4;
        const RowMatrix ref = RowMatrix::make(std::span(data).first(n_ref * d), n_ref, d);
        const RowMatrix query = RowMatrix::make(std::span(data).subspan(n_ref * d), n - n_ref, d);
        const Centring both = centring_of(ref, query);
        const auto rnorms = row_norms(ref, both), qnorms = row_norms(query, both);
        const SearchRows refs{ref, both, rnorms}, queries{query, both, qnorms};
        const WorkingRows expected_queries = every_pair(query, ref, false, k, both.rerank_scale());

        for (ExactPasses passes : {ExactPasses{}, ExactPasses{false, true}, ExactPasses{false, false}}) {
            const std::string name = "scale " + std::to_string(scale) + ", passes " + std::to_string(passes.first) +
                                     std::to_string(passes.regrouped);
            WorkingRows rows = empty_rows(n, k);
            const auto counts = varrow::knn::test_hooks::exact_search_counting(all, all, true, k, rows, passes);
            EXPECT_EQ(rows.idx, expected.idx) << name;
            EXPECT_EQ(rows.dist, expected.dist) << name;
            EXPECT_EQ(counts.first_pass + counts.regrouped + counts.direct, n) << name;
            if (passes.first) {
                EXPECT_GT(counts.regrouped, n / 2) << name << ": clusters settle once placed about themselves";
                EXPECT_EQ(counts.direct, 0u) << name;
            } else {
                EXPECT_EQ(passes.regrouped ? counts.regrouped : counts.direct, n) << name;
            }
            WorkingRows qrows = empty_rows(query.n, k);
            varrow::knn::test_hooks::exact_search_counting(queries, refs, false, k, qrows, passes);
            EXPECT_EQ(qrows.idx, expected_queries.idx) << name << " (queries)";
            EXPECT_EQ(qrows.dist, expected_queries.dist) << name << " (queries)";
        }
    }
}

TEST(ExactSearch, DuplicatesSettleInTheFirstPass) {
    // Masses of identical rows: once a row holds k of its copies at distance 0, no candidate can come
    // before them, and the row takes nothing more (they used to be measured against every candidate).
    const std::size_t n = 3000, d = 50, k = 15;
    varrow::platform::Rng rng(3);
    std::vector<float> data(n * d);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < d; ++j)
            data[i * d + j] = i < n / 2 ? static_cast<float>(j) : static_cast<float>(rng.normal());
    const RowMatrix m = RowMatrix::make(data, n, d);
    const Centring centring = centring_of(m);
    const auto norms = row_norms(m, centring);
    const SearchRows all{m, centring, norms};
    WorkingRows rows = empty_rows(n, k);
    const auto counts = varrow::knn::test_hooks::exact_search_counting(all, all, true, k, rows);
    EXPECT_EQ(counts.first_pass, n);
    for (std::size_t i = 0; i < n / 2; ++i) {
        std::vector<std::uint32_t> expected;
        for (std::uint32_t j = 0; expected.size() < k; ++j)
            if (j != i) expected.push_back(j);
        ASSERT_EQ(std::vector<std::uint32_t>(rows.idx.begin() + i * k, rows.idx.begin() + (i + 1) * k), expected)
            << "row " << i;
    }
}

TEST(ExactSearch, CopiesAreMetOnceWhateverTheQueryCount) {
    // A reference of one row 600 times, 400 rows of zeros and 1000 others: whatever the number of queries
    // (copies used to be collapsed for 256 queries or more only), a query row, its nearest rows being the
    // zeros, meets each set of copies once, while against Gaussian rows every row is searched once. Either
    // way the nearest rows by reported distance, ties by id, bit for bit.
    const std::size_t n_ref = 2000, d = 20, k = 15;
    varrow::platform::Rng rng(5);
    std::vector<float> copies(n_ref * d), gaussian(n_ref * d);
    for (std::size_t i = 0; i < n_ref; ++i)
        for (std::size_t j = 0; j < d; ++j) {
            gaussian[i * d + j] = static_cast<float>(rng.normal());
            copies[i * d + j] = i < 600 ? static_cast<float>(j % 3) : i < 1000 ? 0.0f : gaussian[i * d + j];
        }
    for (std::size_t n_q : {1, 10, 255, 256, 600}) {
        std::vector<float> rows(n_q * d);
        for (auto& x : rows) x = static_cast<float>(rng.normal());
        const RowMatrix query = RowMatrix::make(rows, n_q, d);
        for (const auto* data : {&copies, &gaussian}) {
            const std::string name = std::to_string(n_q) + " queries" + (data == &copies ? "" : ", Gaussian rows");
            const RowMatrix ref = RowMatrix::make(*data, n_ref, d);
            const Centring both = centring_of(ref, query);
            const auto rnorms = row_norms(ref, both), qnorms = row_norms(query, both);
            WorkingRows got = empty_rows(n_q, k);
            const auto counts = varrow::knn::test_hooks::exact_search_counting(
                {query, both, qnorms}, {ref, both, rnorms}, false, k, got);
            EXPECT_EQ(counts.candidates, data == &copies ? 1002u : n_ref) << name;
            if (data == &gaussian) EXPECT_EQ(counts.again, 0u) << name;
            const WorkingRows expected = every_pair(query, ref, false, k, both.rerank_scale());
            EXPECT_EQ(got.idx, expected.idx) << name;
            EXPECT_EQ(got.dist, expected.dist) << name;
        }
    }
}

namespace {

// The sets of copies of every pattern of bits among the rows, in the record's form: every row's set, by
// first row, when some row has a copy.
Copies every_set(const std::vector<float>& data, std::size_t n, std::size_t d) {
    std::map<std::vector<std::uint32_t>, std::vector<std::uint32_t>> sets;
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<std::uint32_t> bits(d);
        if (d > 0) std::memcpy(bits.data(), data.data() + i * d, d * sizeof(float));
        sets[bits].push_back(static_cast<std::uint32_t>(i));
    }
    if (sets.size() == n) return {};
    std::vector<std::vector<std::uint32_t>> by_first;
    for (auto& [bits, rows] : sets) by_first.push_back(rows);
    std::sort(by_first.begin(), by_first.end());
    Copies c;
    c.offsets.push_back(0);
    for (const auto& rows : by_first) {
        c.firsts.push_back(rows[0]);
        c.members.insert(c.members.end(), rows.begin(), rows.end());
        c.offsets.push_back(c.members.size());
    }
    return c;
}

std::uint64_t one_hash(const float*, std::size_t) { return 7; }
std::uint64_t first_word_parity(const float* row, std::size_t d) {
    std::uint32_t bits = 0;
    if (d > 0) std::memcpy(&bits, row, sizeof bits);
    return bits & 1;
}

}  // namespace

TEST(Copies, FoundWhateverTheRowsShare) {
    // Copies share their norm and their row hash; the search for them must not depend on distinct rows
    // sharing neither: rows of one norm (small integers in other orders, +0 and -0), and the row hash
    // replaced by one that every row, or every other row, shares, so that each way of telling rows apart
    // (value, hash, bytes) has to settle sets on its own.
    using varrow::knn::test_hooks::find_copies_hashed;
    struct Case {
        std::string name;
        std::size_t n, d;
        std::vector<float> data;
    };
    std::vector<Case> cases;
    {
        const std::size_t n = 3000, d = 6;
        varrow::platform::Rng rng(9);
        std::vector<float> data(n * d);
        for (std::size_t i = 0; i < n; ++i) {
            // sets of one row to hundreds
            const std::uint32_t pattern = rng.next_u32() % 2000;
            for (std::size_t j = 0; j < d; ++j)
                data[i * d + j] = pattern < 300   ? static_cast<float>((pattern + j) % 3)  // one norm, in turns
                                  : pattern < 320 ? (pattern % 2 ? -0.0f : 0.0f)          // -0 beside +0
                                                  : static_cast<float>(std::sin(pattern * 12.9898 + j * 78.233));
        }
        cases.push_back({"mixed", n, d, data});
    }
    cases.push_back({"no copies", 500, 4, std::vector<float>(2000)});
    std::iota(cases.back().data.begin(), cases.back().data.end(), 1.0f);
    cases.push_back({"no columns", 50, 0, {}});
    for (const Case& c : cases) {
        const RowMatrix m = RowMatrix::make(c.data, c.n, c.d);
        const auto norms = row_norms(m, centring_of(m));
        const std::vector<float> one_value(c.n, 1.0f);
        const Copies expected = every_set(c.data, c.n, c.d);
        const std::pair<std::string, Copies> found[] = {
            {"norms", find_copies(m, norms)},
            {"one value", find_copies(m, one_value)},
            {"norms, one hash", find_copies_hashed(m, norms, one_hash)},
            {"one value, one hash", find_copies_hashed(m, one_value, one_hash)},
            {"one value, two hashes", find_copies_hashed(m, one_value, first_word_parity)},
        };
        for (const auto& [way, copies] : found) {
            EXPECT_EQ(copies.firsts, expected.firsts) << c.name << ", " << way;
            EXPECT_EQ(copies.offsets, expected.offsets) << c.name << ", " << way;
            EXPECT_EQ(copies.members, expected.members) << c.name << ", " << way;
        }
    }
}
