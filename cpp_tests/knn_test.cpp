// Engine internals of the nearest-neighbour search that Python cannot reach precisely: the probe choice
// among coinciding centroids and the tie and refusal rules of the sorted insertion.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "knn/ivf.hpp"
#include "knn/search.hpp"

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
    auto norms = row_norms(m);
    std::vector<std::uint32_t> queries{0}, candidates{0, 2};
    WorkingRows rows = empty_rows(1, 3);
    search_block(m, norms, queries, candidates, 3, rows.dist, rows.idx);
    EXPECT_EQ(rows.idx, (std::vector<std::uint32_t>{2, missing_id, missing_id}));
    auto dist = rerank_rows(RowMatrix::make(std::span(data).first(1), 1, 1), m, rows.idx, 3);
    EXPECT_EQ(dist[0], 3.0f);
    EXPECT_EQ(dist[2], std::numeric_limits<float>::infinity());
}
