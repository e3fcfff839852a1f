// Leiden internals that Python cannot reach precisely: the accumulator's touched list with zero and
// cancelling weights, the aggregate graph's layout, and renumbering.
#include <gtest/gtest.h>

#include <vector>

#include "leiden/leiden.hpp"

using namespace varrow;
using leiden::Vertex;

TEST(LeidenNeighborWeights, TargetListedOnceWhateverItsWeight) {
    leiden::NeighborWeights acc(4);
    acc.add(2, 0.0);
    acc.add(1, 1.0);
    acc.add(2, 0.5);   // zero weight so far: still the same target
    acc.add(1, -1.0);
    acc.add(1, 2.0);   // cancelled to zero before: still the same target
    EXPECT_EQ(acc.touched, (std::vector<Vertex>{2, 1}));
    EXPECT_EQ(acc.weight(2), 0.5);
    EXPECT_EQ(acc.weight(1), 2.0);
    acc.clear();
    EXPECT_TRUE(acc.touched.empty());
    for (Vertex id = 0; id < 4; ++id) EXPECT_EQ(acc.weight(id), 0.0);
    acc.add(3, 0.0);
    EXPECT_EQ(acc.touched, (std::vector<Vertex>{3}));
}

TEST(LeidenGraph, FromEdgesKeepsDuplicatesInListOrder) {
    std::vector<UndirectedEdge> edges{{0, 1, 0.5f}, {0, 1, 0.25f}};
    auto g = leiden::Graph::from_edges(2, edges);
    EXPECT_EQ(g.indptr, (std::vector<std::size_t>{0, 2, 4}));
    EXPECT_EQ(g.neighbors, (std::vector<Vertex>{1, 1, 0, 0}));
    EXPECT_EQ(g.weights, (std::vector<double>{0.5, 0.25, 0.5, 0.25}));
    EXPECT_EQ(g.strength, (std::vector<double>{0.75, 0.75}));
    EXPECT_EQ(g.total, 1.5);
    auto empty = leiden::Graph::from_edges(3, {});
    EXPECT_EQ(empty.indptr, (std::vector<std::size_t>{0, 0, 0, 0}));
    EXPECT_EQ(empty.total, 0.0);
}

TEST(LeidenGraph, AggregateSumsZeroWeightEdgesOnce) {
    // Parts {0, 1} and {2, 3}; the edges between them are 0-2 (weight 0), then 1-3 (weight 2) and 0-3 (1).
    std::vector<UndirectedEdge> edges{{0, 1, 1.f}, {2, 3, 1.f}, {0, 2, 0.f}, {1, 3, 2.f}, {0, 3, 1.f}};
    auto g = leiden::Graph::from_edges(4, edges);
    std::vector<Vertex> parts{0, 0, 1, 1};
    auto agg = leiden::aggregate(g, parts, 2);
    EXPECT_EQ(agg.indptr, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(agg.neighbors, (std::vector<Vertex>{1, 0}));
    EXPECT_EQ(agg.weights, (std::vector<double>{3.0, 3.0}));
    EXPECT_EQ(agg.strength, (std::vector<double>{5.0, 5.0}));
    EXPECT_EQ(agg.total, g.total);
}

TEST(LeidenRenumber, FirstAppearanceOrder) {
    std::vector<Vertex> a{3, 3, 1, 4, 1};
    EXPECT_EQ(leiden::renumber(a), 3u);
    EXPECT_EQ(a, (std::vector<Vertex>{0, 0, 1, 2, 1}));
    std::vector<Vertex> b{0, 1, 2};
    EXPECT_EQ(leiden::renumber(b), 3u);
    EXPECT_EQ(b, (std::vector<Vertex>{0, 1, 2}));
    std::vector<Vertex> none;
    EXPECT_EQ(leiden::renumber(none), 0u);
}

TEST(LeidenRefine, ZeroWeightEdgesDoNotDuplicateCandidates) {
    // A star whose centre reaches vertex 1 by a zero-weight edge before the unit edge: the sub-community of
    // 1 must be a single candidate, so the draw sees the same candidates as without the zero edge.
    std::vector<UndirectedEdge> with_zero{{0, 1, 0.f}, {0, 1, 1.f}, {0, 2, 1.f}, {1, 2, 1.f}};
    std::vector<UndirectedEdge> without{{0, 1, 1.f}, {0, 2, 1.f}, {1, 2, 1.f}};
    std::vector<Vertex> one_community{0, 0, 0};
    for (std::uint64_t seed = 0; seed < 64; ++seed) {
        auto a = leiden::refine_partition(leiden::Graph::from_edges(3, with_zero), one_community, 0.01, 0.01, seed);
        auto b = leiden::refine_partition(leiden::Graph::from_edges(3, without), one_community, 0.01, 0.01, seed);
        EXPECT_EQ(a, b) << "seed " << seed;
    }
}
