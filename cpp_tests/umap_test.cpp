// Engine internals of the UMAP layout that Python cannot reach: the curve fit's parameters, the update
// schedule of the optimiser's kernel and of its threads, and the failure paths of its own threads (a
// refused thread start, a failing thread).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "platform/failure.hpp"
#include "platform/parallel.hpp"
#include "umap/sgd.hpp"
#include "umap/threads.hpp"
#include "umap/utils.hpp"

using varrow::umap::sgd::Barrier;
using varrow::umap::sgd::run_scoped_threads;

// Reference values from scipy.optimize.curve_fit on the same 300-point target (spread 1).
TEST(FindAbParams, MatchesLeastSquaresReference) {
    struct Case {
        float min_dist;
        double a, b;
    };
    for (Case c : {Case{0.5f, 0.5830300203414425, 1.3341669924314914},
                   Case{0.1f, 1.5769434602697652, 0.8950608778515733},
                   Case{0.0f, 1.93280839734315, 0.7904949732233831}}) {
        auto [a, b] = varrow::umap::utils::find_ab_params(1.0f, c.min_dist);
        EXPECT_NEAR(a / c.a, 1.0, 1e-3) << "min_dist " << c.min_dist;
        EXPECT_NEAR(b / c.b, 1.0, 1e-3) << "min_dist " << c.min_dist;
    }
}

TEST(ScopedThreads, BarrierKeepsRoundsInStep) {
    constexpr std::size_t threads = 4, rounds = 200;
    Barrier barrier(threads);
    std::vector<std::atomic<int>> done(rounds);
    std::atomic<bool> out_of_step{false};
    run_scoped_threads(threads, barrier, [&](std::size_t) {
        for (std::size_t r = 0; r < rounds; ++r) {
            done[r].fetch_add(1);
            ASSERT_TRUE(barrier.wait());
            if (done[r].load() != static_cast<int>(threads)) out_of_step = true;
            ASSERT_TRUE(barrier.wait());
        }
    });
    EXPECT_FALSE(out_of_step.load());
}

TEST(ScopedThreads, RefusedStartFailsWithoutDeadlock) {
    Barrier barrier(4);
    std::atomic<int> released{0};
    auto body = [&](std::size_t) {
        while (barrier.wait()) {
        }
        released.fetch_add(1);
    };
    EXPECT_THROW(run_scoped_threads(4, barrier, body, 2), std::bad_alloc);  // refused for want of resources
    EXPECT_EQ(released.load(), 2);  // the two threads started before the refusal were released and joined
}

TEST(ScopedThreads, FailureInOneThreadReachesTheCaller) {
    Barrier barrier(3);
    auto body = [&](std::size_t t) {
        for (int round = 0; round < 1000; ++round) {
            if (t == 1 && round == 10) throw std::runtime_error("thread 1 failed");
            if (!barrier.wait()) return;
        }
    };
    EXPECT_THROW(
        {
            try {
                run_scoped_threads(3, barrier, body);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "thread 1 failed");
                throw;
            }
        },
        std::runtime_error);
}

// An edge of weight wmax is due every epoch from epoch 1 on, one of weight wmax / 4 every fourth epoch;
// the threaded variant takes half steps, so it updates the same edges twice as often.
TEST(RunChunk, AttractiveUpdatesFollowTheEdgeWeight) {
    using namespace varrow::umap::sgd;
    const std::vector<Sample> samples = {{0, 1, 1.0f}, {1, 0, 0.25f}};
    const std::vector<float> eps = {1.0f, 4.0f}, eps_neg = {0.2f, 0.8f};
    for (Variant v : {Variant::serial, Variant::threaded}) {
        std::vector<float> cur = {0.0f, 1.0f}, snapshot = cur, next_pos = eps, next_neg = eps_neg;
        StepContext ctx{.samples = samples, .eps = eps, .eps_neg = eps_neg, .cur = cur.data(),
                        .snapshot = snapshot.data(), .dim = 1, .n = 2, .a = 1.0f, .b = 1.0f};
        for (std::size_t epoch = 0; epoch <= 8; ++epoch) {
            ctx.epoch = epoch;
            v == Variant::serial ? run_chunk<Variant::serial>(ctx, 0, next_pos, next_neg)
                                 : run_chunk<Variant::threaded>(ctx, 0, next_pos, next_neg);
            if (epoch == 0) {
                EXPECT_EQ(cur, snapshot) << "epoch 0 moves nothing";
            }
        }
        if (v == Variant::serial) {
            EXPECT_EQ(next_pos[0], 9.0f);   // 8 updates: epochs 1 … 8
            EXPECT_EQ(next_pos[1], 12.0f);  // 2 updates: epochs 4 and 8
        } else {
            EXPECT_EQ(next_pos[0], 8.5f);   // 15 half steps: one at epoch 1, two at each of 2 … 8
            EXPECT_EQ(next_pos[1], 10.0f);  // 3 half steps: epochs 4, 6 and 8
        }
    }
}

namespace {

using namespace varrow::umap;

// The optimiser read plainly, one step after another on this thread: the serial schedule, or the
// threaded one with T parts run one after the other, the whole snapshot refreshed before each sub-step.
std::vector<float> plain_layout(const graph::UmapGraph& g, std::vector<float> cur, std::size_t dim,
                                std::size_t n_epochs, std::uint64_t seed, float a, float b, std::size_t parts) {
    float wmax = 0.0f;
    for (const auto& e : g.edges) wmax = std::max(wmax, e.weight);
    std::vector<sgd::Sample> samples;
    for (const auto& e : g.edges)
        if (e.weight >= wmax / static_cast<float>(n_epochs))
            samples.push_back({static_cast<std::uint32_t>(e.row), static_cast<std::uint32_t>(e.col), e.weight});
    std::sort(samples.begin(), samples.end(), [](const sgd::Sample& x, const sgd::Sample& y) {
        return std::tie(x.head, x.tail, x.weight) < std::tie(y.head, y.tail, y.weight);
    });
    const std::size_t m = samples.size();
    std::vector<float> eps(m), eps_neg(m);
    for (std::size_t i = 0; i < m; ++i) {
        eps[i] = wmax / samples[i].weight;
        eps_neg[i] = eps[i] / 5.0f;
    }
    std::vector<float> next_pos = eps, next_neg = eps_neg, snapshot = cur;
    std::vector<std::size_t> bounds(parts + 1, m);
    for (std::size_t t = 0; t < parts; ++t) {
        std::size_t b0 = m * t / parts;
        while (b0 >= 1 && b0 < m && samples[b0].head == samples[b0 - 1].head) ++b0;
        bounds[t] = t == 0 ? 0 : b0;
    }
    sgd::StepContext ctx{.samples = samples, .eps = eps, .eps_neg = eps_neg, .cur = cur.data(),
                         .snapshot = snapshot.data(), .dim = dim, .n = g.n, .seed = seed, .a = a, .b = b};
    for (std::size_t epoch = 0; epoch < n_epochs; ++epoch) {
        ctx.epoch = epoch;
        ctx.alpha = 1.0f - static_cast<float>(epoch) / static_cast<float>(n_epochs);
        if (parts < 2) {
            sgd::run_chunk<sgd::Variant::serial>(ctx, 0, next_pos, next_neg);
            continue;
        }
        for (std::size_t u = 0; u < 16; ++u) {
            snapshot = cur;
            for (std::size_t t = 0; t < parts; ++t) {
                const std::size_t len = bounds[t + 1] - bounds[t];
                const std::size_t s0 = bounds[t] + u * len / 16, s1 = bounds[t] + (u + 1) * len / 16;
                sgd::run_chunk<sgd::Variant::threaded>(ctx, s0, std::span(next_pos).subspan(s0, s1 - s0),
                                                       std::span(next_neg).subspan(s0, s1 - s0));
            }
        }
    }
    return cur;
}

}  // namespace

// However the threads share the work, the layout is that of the plain reading of its schedule, bit for bit
// (with the pool's worker count; 20,000 vertices give every part's sub-step several pieces).
TEST(OptimizeLayout, EqualsThePlainScheduleBitForBit) {
    const std::size_t n = 20000, n_epochs = 12;
    std::mt19937_64 rng(7);
    graph::UmapGraph g;
    g.n = n;
    std::uniform_int_distribution<std::size_t> vertex(0, n - 1);
    std::uniform_real_distribution<float> weight(0.05f, 1.0f);
    for (std::size_t a = 0; a < n; ++a)
        for (int j = 0; j < 6; ++j) {
            std::size_t b = vertex(rng);
            if (b == a) continue;
            float w = weight(rng);
            g.edges.push_back({a, b, w});
            g.edges.push_back({b, a, w});
        }
    for (std::size_t dim : {2u, 3u}) {
        std::vector<float> start(n * dim);
        std::uniform_real_distribution<float> coord(0.0f, 10.0f);
        for (float& x : start) x = coord(rng);
        std::vector<float> ours = start;
        sgd::optimize_layout(g, ours, dim, n_epochs, 5, 0.58f, 1.33f);
        const std::size_t parts = varrow::platform::worker_count();
        EXPECT_EQ(ours, plain_layout(g, start, dim, n_epochs, 5, 0.58f, 1.33f, parts))
            << "dim " << dim << ", " << parts << " workers";
    }
}
