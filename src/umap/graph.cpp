#include "umap/graph.hpp"

#include <algorithm>
#include <atomic>
#include <utility>
#include <cmath>
#include <limits>
#include <optional>

#include "platform/failure.hpp"
#include "platform/order.hpp"
#include "platform/parallel.hpp"

namespace varrow::umap::graph {

namespace {

// Mean of the finite distances, the implicit self slot of every row counted as a zero distance (hence
// `slots` = rows·(k + 1)). NB: a missing neighbour (+inf) must not make the mean, and with it the floor
// of sigma, infinite: that would set every strength of the rows relying on it to 1.
struct FiniteSum {
    double sum = -0.0;
    std::size_t non_finite = 0;
    void add(float d) {
        if (std::isfinite(d)) sum += static_cast<double>(d);
        else ++non_finite;
    }
    double mean(std::size_t slots) const { return sum / static_cast<double>(slots - non_finite); }
};

// Smooth-kNN bandwidth of one row by bisection: the sigma at which the row's strengths sum to `target`.
double bisect_sigma(const float* d, std::size_t k, double rho, double target) {
    double lo = 0.0, hi = std::numeric_limits<double>::infinity(), mid = 1.0;
    for (int it = 0; it < 64; ++it) {
        double psum = 0.0;
        for (std::size_t j = 0; j < k; ++j) {
            double c = static_cast<double>(d[j]) - rho;
            psum += c > 0 ? std::exp(-c / mid) : 1.0;
        }
        if (std::fabs(psum - target) < 1e-5) break;
        if (psum > target) {
            hi = mid;
            mid = (lo + hi) * 0.5;
        } else {
            lo = mid;
            mid = std::isinf(hi) ? mid * 2.0 : (lo + hi) * 0.5;
        }
    }
    return mid;
}

// One directed strength: the other end of the pair and the strength.
struct Half {
    std::uint32_t other;
    float strength;
};
// NB: strengths compare by their total-order key: a NaN strength (from a NaN distance) would make float `<`
// tie with every strength of its pair, which is no strict weak order and leaves std::sort undefined.
bool operator<(const Half& x, const Half& y) {
    if (x.other != y.other) return x.other < y.other;
    return platform::total_order_key(x.strength) < platform::total_order_key(y.strength);
}

// The membership strengths of row i, written over its k slots: the neighbours above i from the front
// (sorted: the row's own list of pairs), those below i from the back; skipped slots (missing, self) are
// dropped. Returns how many are above i and how many below.
std::pair<std::size_t, std::size_t> row_strengths(const KnnRows& knn, std::size_t i, double target,
                                                  double mean_all, Half* out) {
    const std::size_t k = knn.k;
    const float* d = knn.distances.data() + i * k;
    const std::uint32_t* ids = knn.indices.data() + i * k;

    double rho = 0.0;
    for (std::size_t j = 0; j < k; ++j)
        if (d[j] > 0) {
            rho = d[j];
            break;
        }
    double mid = bisect_sigma(d, k, rho, target);
    FiniteSum row;
    for (std::size_t j = 0; j < k; ++j) row.add(d[j]);
    double floor = 0.001 * (rho > 0 ? row.mean(k + 1) : mean_all);
    double sigma = std::isnan(floor) ? mid : std::max(mid, floor);

    std::size_t n_above = 0, n_below = 0;
    for (std::size_t j = 0; j < k; ++j) {
        std::uint32_t u = ids[j];
        if (u == missing_neighbor || u == i) continue;
        VARROW_CHECK(u < knn.n, "neighbour id outside the graph");
        double c = static_cast<double>(d[j]) - rho;
        double s = (c <= 0 || sigma == 0) ? 1.0 : std::exp(-c / sigma);
        Half h{u, static_cast<float>(s)};
        if (u > i) out[n_above++] = h;
        else out[k - ++n_below] = h;
    }
    std::sort(out, out + n_above);
    return {n_above, n_below};
}

// Walks the pairs (a, b > a) of vertex a in ascending b: the row's own list `fwd` and the strengths that
// later rows gave a (`bwd`, sorted by row), and folds each pair's strengths in that order by the fuzzy
// union w = (w + x) - w·x. Pairs whose union is not positive (zero or NaN) are dropped.
template <class Emit>
void merge_pairs(std::span<const Half> fwd, std::span<const Half> bwd, Emit&& emit) {
    std::size_t f = 0, g = 0;
    while (f < fwd.size() || g < bwd.size()) {
        const bool from_fwd = g == bwd.size() || (f < fwd.size() && fwd[f].other <= bwd[g].other);
        const std::uint32_t b = from_fwd ? fwd[f].other : bwd[g].other;
        std::optional<float> w;
        auto fold = [&](float x) { w = w ? (*w + x) - (*w * x) : x; };
        for (; f < fwd.size() && fwd[f].other == b; ++f) fold(fwd[f].strength);
        for (; g < bwd.size() && bwd[g].other == b; ++g) fold(bwd[g].strength);
        if (*w > 0) emit(b, *w);
    }
}

}  // namespace

UmapGraph fuzzy_simplicial_set(const KnnRows& knn, std::size_t n_neighbors) {
    UmapGraph g;
    g.n = knn.n;
    const std::size_t n = knn.n, k = knn.k;
    if (n == 0 || k == 0) return g;
    const std::size_t slots = platform::checked_mul(n, k);
    VARROW_CHECK(knn.indices.size() >= slots && knn.distances.size() >= slots,
                 "kNN arrays shorter than n * k");
    VARROW_CHECK(n <= missing_neighbor, "more kNN rows than 32-bit vertex ids can name");

    FiniteSum all;
    for (std::size_t s = 0; s < slots; ++s) all.add(knn.distances[s]);
    const double mean_all = all.mean(platform::checked_mul(n, k + 1));
    const double target = std::log2(static_cast<double>(n_neighbors));

    // Strengths per row: the pairs (i, u > i) sorted by u at the front, the slots with u < i at the back.
    std::vector<Half> halves(slots);
    std::vector<std::uint32_t> n_above(n), n_below(n);
    std::vector<std::atomic<std::size_t>> lower_count(n + 1);
    platform::parallel_for(n, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            auto [up, down] = row_strengths(knn, i, target, mean_all, halves.data() + i * k);
            n_above[i] = static_cast<std::uint32_t>(up);
            n_below[i] = static_cast<std::uint32_t>(down);
            for (std::size_t j = k - down; j < k; ++j)
                lower_count[halves[i * k + j].other + 1].fetch_add(1, std::memory_order_relaxed);
        }
    }, 256);

    // The transpose of the lower slots: for each vertex a, the strengths (i, s) that rows i > a gave it.
    std::vector<std::size_t> bwd_start(n + 1, 0);
    for (std::size_t a = 0; a < n; ++a) bwd_start[a + 1] = bwd_start[a] + lower_count[a + 1].load();
    for (std::size_t a = 0; a < n; ++a) lower_count[a].store(bwd_start[a], std::memory_order_relaxed);
    std::vector<Half> bwd(bwd_start[n]);
    platform::parallel_for(n, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i)
            for (std::size_t j = k - n_below[i]; j < k; ++j) {
                const Half& h = halves[i * k + j];
                bwd[lower_count[h.other].fetch_add(1, std::memory_order_relaxed)] = {static_cast<std::uint32_t>(i), h.strength};
            }
    }, 256);
    // NB: the fill order above depends on the schedule; sorting each bucket makes the fold order fixed.
    platform::parallel_for(n, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t a = lo; a < hi; ++a) std::sort(bwd.begin() + bwd_start[a], bwd.begin() + bwd_start[a + 1]);
    }, 256);

    auto pairs_of = [&](std::size_t a, auto&& emit) {
        merge_pairs(std::span<const Half>(halves.data() + a * k, n_above[a]),
                    std::span<const Half>(bwd.data() + bwd_start[a], bwd_start[a + 1] - bwd_start[a]), emit);
    };
    std::vector<std::size_t> out_start(n + 1, 0);
    platform::parallel_for(n, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t a = lo; a < hi; ++a) {
            std::size_t count = 0;
            pairs_of(a, [&](std::uint32_t, float) { ++count; });
            out_start[a + 1] = count;
        }
    }, 256);
    for (std::size_t a = 0; a < n; ++a) out_start[a + 1] += out_start[a];
    g.edges.resize(2 * out_start[n]);
    platform::parallel_for(n, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t a = lo; a < hi; ++a) {
            Edge* out = g.edges.data() + 2 * out_start[a];
            pairs_of(a, [&](std::uint32_t b, float w) {
                *out++ = {a, b, w};
                *out++ = {b, a, w};
            });
        }
    }, 256);
    return g;
}

}  // namespace varrow::umap::graph
