// Batch-integration internals that Python cannot reach exactly: the block schedule of a clustering round,
// the 32-bit cell-index limit, the cosine helpers and the seeded k-means start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "harmony/init.hpp"
#include "harmony/lanes.hpp"
#include "harmony/state.hpp"

namespace h = varrow::harmony;

namespace {

using Blocks = std::vector<std::pair<std::size_t, std::size_t>>;

Blocks blocks_of(std::initializer_list<std::size_t> lengths) {
    Blocks out;
    std::size_t at = 0;
    for (std::size_t len : lengths) {
        out.emplace_back(at, at + len);
        at += len;
    }
    return out;
}

}  // namespace

TEST(HarmonyBlocks, ScheduleTable) {
    EXPECT_EQ(h::round_blocks(1.0, 7), blocks_of({7}));
    EXPECT_EQ(h::round_blocks(0.3, 10), blocks_of({3, 3, 3, 1}));
    Blocks twenty = h::round_blocks(0.05, 1010);
    ASSERT_EQ(twenty.size(), 20u);
    for (std::size_t b = 0; b < 19; ++b) EXPECT_EQ(twenty[b], std::make_pair(b * 50, b * 50 + 50));
    EXPECT_EQ(twenty.back(), std::make_pair(std::size_t{950}, std::size_t{1010}));
    // N × block_size < 1: one cell per block, the trailing empty blocks dropped.
    EXPECT_EQ(h::round_blocks(0.01, 5), blocks_of({1, 1, 1, 1, 1}));
    EXPECT_EQ(h::round_blocks(1e-300, 3), blocks_of({1, 1, 1}));
}

TEST(HarmonyChecks, RefusesCellCountsBeyond32Bits) {
    h::Params params;
    params.n_clusters = 2;
    params.theta = {1.0, 1.0};
    const std::size_t n = std::size_t{1} << 32;
    // Never read: the row count is refused before any element is looked at.
    float z_probe = 0;
    std::uint32_t batch_probe = 0;
    std::span<const float> z(&z_probe, n);
    std::span<const std::uint32_t> batch(&batch_probe, n);
    std::vector<std::size_t> levels{2};
    EXPECT_EQ(h::check_inputs(z, n, 1, batch, levels, params), "z must have fewer than 2^32 rows");
    EXPECT_EQ(h::check_inputs(z.first(n - 1), n - 1, 1, batch.first(n - 2), levels, params),
              "batch must hold one row of N level ids per covariate");
}

TEST(HarmonyCosine, NormalizeAndDistances) {
    std::vector<float> rows{0, 0, 0, 0, -3, 0, 3, 4, 0};
    std::vector<float> unit(rows.size());
    h::normalize_rows(rows, unit, 3);
    EXPECT_EQ(unit, (std::vector<float>{0, 0, 0, 0, -1, 0, 0.6f, 0.8f, 0}));
    std::vector<float> y{0.6f, 0.8f, 0, -0.6f, -0.8f, 0};
    std::vector<float> dist(2);
    h::distances(dist, std::span<const float>(unit).subspan(6), y, 1, 2, 3);
    EXPECT_NEAR(dist[0], 0.0f, 1e-6f);
    EXPECT_NEAR(dist[1], 4.0f, 1e-6f);
}

TEST(HarmonyKmeans, EveryRowOnceWhenKEqualsN) {
    // Distinct unit rows: with K = N the re-draw never repeats a row, and each Lloyd centroid stays the
    // row that picked it, so the centroids are the rows in some order.
    const std::size_t n = 12, d = 3;
    std::vector<float> z(n * d);
    for (std::size_t i = 0; i < n; ++i) {
        double a = 0.5 * static_cast<double>(i);
        float row[3] = {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)), 0.5f};
        h::normalize_rows(row, std::span<float>(z).subspan(i * d, d), d);
    }
    varrow::platform::Rng rng(11);
    std::vector<float> c = h::kmeans_init(z, n, d, n, rng);
    std::vector<std::vector<float>> got, want;
    for (std::size_t i = 0; i < n; ++i) {
        got.emplace_back(c.begin() + i * d, c.begin() + (i + 1) * d);
        want.emplace_back(z.begin() + i * d, z.begin() + (i + 1) * d);
    }
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);

    varrow::platform::Rng again(11);
    EXPECT_EQ(h::kmeans_init(z, n, d, n, again), c);
}

TEST(HarmonyKmeans, RowUniformsAreTheRowGeneratorsFirstDraws) {
    // Four rows at a time in SIMD lanes, the rest one by one: both must be the seeded generator's draw.
    for (std::uint64_t h : {std::uint64_t{0}, std::uint64_t{0xDEADBEEFCAFEF00D}}) {
        std::vector<double> u;
        h::row_uniforms(h, 3, 14, u);
        ASSERT_EQ(u.size(), 11u);
        for (std::size_t a = 3; a < 14; ++a)
            EXPECT_EQ(u[a - 3], varrow::platform::Rng(a * varrow::platform::golden_gamma ^ h).uniform()) << a;
    }
}

TEST(HarmonyStopRules, OuterRule) {
    const double nan = std::nan(""), inf = INFINITY;
    struct Case {
        double old_v, new_v, eps;
        bool stop;
    };
    for (Case c : {Case{100, 99.5, 0.01, true}, Case{100, 99, 0.01, false},   // ratio 0.005 / 0.01
                   Case{100, 100, 0.01, true}, Case{100, 101, 0.01, false},   // no change / a rise
                   Case{-100, -100.5, 0.01, true}, Case{-100, -99.5, 0.01, false},
                   Case{0, 0, 0.01, true}, Case{0, -1, 0.01, false},          // both 0 / from 0
                   Case{nan, 1, 0.01, false}, Case{1, inf, 0.01, false}, Case{100, 100, 0.0, false}}) {
        std::vector<double> o{7.0, c.old_v, c.new_v};
        EXPECT_EQ(h::harmony_settled(o, c.eps), c.stop) << c.old_v << " -> " << c.new_v;
    }
}

TEST(HarmonyStopRules, RoundWindow) {
    // old = o[L-2] + o[L-3] + o[L-4], new = o[L-1] + o[L-2] + o[L-3].
    EXPECT_FALSE(h::rounds_settled({1, 1, 1, 1}, 1.0));  // fewer than five values
    EXPECT_TRUE(h::rounds_settled({9, 10, 10, 10, 10}, 1e-3));
    EXPECT_FALSE(h::rounds_settled({9, 10, 10, 10, 9}, 1e-3));      // |30 − 29| / 30 above 1e-3
    EXPECT_TRUE(h::rounds_settled({9, 10, 10, 10, 9}, 0.034));
    EXPECT_FALSE(h::rounds_settled({0, 0, 0, 0, 0}, 1.0));          // 0/0 is NaN: never stops
}

TEST(HarmonyUpdate, BlockMassesLeaveAndReturnThroughTheScatter) {
    // Blocks below, at and above one scatter chunk: the masses a block update adds back must be the
    // scatter of its new rows, bit for bit, and the masses it removes the scatter of its old rows.
    const std::size_t n = 9000, d = 6, k = 40;
    std::vector<float> z(n * d);
    std::vector<std::uint32_t> batch(2 * n);
    varrow::platform::Rng gen(5);
    for (float& v : z) v = static_cast<float>(gen.uniform() * 2.0 - 1.0);
    for (std::size_t i = 0; i < n; ++i) {
        batch[i] = static_cast<std::uint32_t>(gen.next_u32() % 3);
        batch[n + i] = 3 + static_cast<std::uint32_t>(gen.next_u32() % 2);
    }
    std::vector<std::size_t> levels{3, 2};
    h::Params params;
    params.n_clusters = k;
    params.theta = {2.0, 1.0, 0.5, 1.5, 2.5};
    h::State s(params);
    h::set_up(s, z, n, d, batch, levels);
    h::distances(s.dist, s.Z_corr, s.Y, n, k, d);
    s.r_from_dist();
    s.e_o_from_r();

    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    varrow::platform::shuffle(s.rng, std::span<std::uint32_t>(order));
    std::vector<std::span<const std::uint32_t>> lists;
    std::size_t at = 0;
    for (std::size_t len : {std::size_t{200}, std::size_t{3000}, std::size_t{4096}, std::size_t{1700}}) {
        lists.emplace_back(order.data() + at, len);
        at += len;
    }
    // The round sums every block's old masses ahead, in one step: no block touches a later one's rows.
    std::vector<h::Scatter> ahead = s.scatter_lists(lists);
    for (std::size_t j = 0; j < lists.size(); ++j) {
        std::span<const std::uint32_t> cells = lists[j];
        const std::size_t len = cells.size();
        std::vector<double> o_before = s.O, e_before = s.E;
        h::Scatter old = s.scatter(cells);
        EXPECT_EQ(ahead[j].o, old.o) << len << " cells";
        EXPECT_EQ(ahead[j].r, old.r) << len << " cells";
        s.update_r(cells);
        h::Scatter fresh = s.scatter(cells);
        std::vector<double> o_want(o_before.size()), e_want(e_before.size());
        const std::size_t nb = s.n_levels;
        for (std::size_t c = 0; c < k; ++c)
            for (std::size_t b = 0; b < nb; ++b) {
                std::size_t at_cb = c * nb + b;
                e_want[at_cb] = fresh.r[c] * s.level_prop[b] + (e_before[at_cb] - old.r[c] * s.level_prop[b]);
                o_want[at_cb] = fresh.o[at_cb] + (o_before[at_cb] - old.o[at_cb]);
            }
        EXPECT_EQ(s.O, o_want) << len << " cells";
        EXPECT_EQ(s.E, e_want) << len << " cells";
    }
}

TEST(HarmonyLanes, ExpAndLogWithinOneUnitInTheLastPlace) {
    // Against long-double references, over the softmax's shifted scores and the widened assignments.
    auto ulps = [](double got, long double want) {
        double w = static_cast<double>(want);
        return static_cast<double>(fabsl(static_cast<long double>(got) - want)) /
               (std::nextafter(std::fabs(w), INFINITY) - std::fabs(w));
    };
    varrow::platform::Rng gen(3);
    for (int i = 0; i < 200000; ++i) {
        double x = -gen.uniform() * (i % 2 ? 708.0 : 1.0);
        double y = static_cast<double>(static_cast<float>(gen.uniform())) * std::ldexp(1.0, -static_cast<int>(i % 140));
        h::Lanes e = h::exp_lanes(h::Lanes{x, x});
        ASSERT_LE(ulps(e[0], expl(static_cast<long double>(x))), 1.0) << x;
        ASSERT_EQ(e[0], e[1]);
        if (y > 0) ASSERT_LE(ulps(h::log_lanes(h::Lanes{y, 1.0})[0], logl(static_cast<long double>(y))), 1.0) << y;
    }
    const double inf = INFINITY;
    h::Lanes edge = h::exp_lanes(h::Lanes{-inf, std::nan("")});
    EXPECT_EQ(edge[0], 0.0);
    EXPECT_TRUE(std::isnan(edge[1]));
    h::Lanes ends = h::exp_lanes(h::Lanes{0.0, -709.0});
    EXPECT_EQ(ends[0], 1.0);
    EXPECT_EQ(ends[1], 0.0);  // no longer a normal double: flushed
    EXPECT_EQ(h::log_lanes(h::Lanes{1.0, 1.0})[0], 0.0);
}
