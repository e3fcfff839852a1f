#include "umap/graph.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/failure.hpp"
#include "platform/parallel.hpp"

namespace varrow::umap::graph {

namespace {

// One kept neighbour slot: the pair key min·2^32 + max, so that one integer order sorts by (min, max).
struct Entry {
    std::uint64_t key;
    float strength;
};
// No real pair has min = max, so this key never names one; skipped slots carry it and sort last.
constexpr std::uint64_t skipped_key = std::numeric_limits<std::uint64_t>::max();

std::uint64_t pair_key(std::uint32_t i, std::uint32_t j) {
    std::uint64_t lo = std::min(i, j), hi = std::max(i, j);
    return (lo << 32) | hi;
}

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

void row_strengths(const KnnRows& knn, std::size_t i, double target, double mean_all, Entry* out) {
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

    const auto self = static_cast<std::uint32_t>(i);
    for (std::size_t j = 0; j < k; ++j) {
        std::uint32_t u = ids[j];
        if (u == missing_neighbor || u == self) {
            out[j] = {skipped_key, 0.0f};
            continue;
        }
        double c = static_cast<double>(d[j]) - rho;
        double s = (c <= 0 || sigma == 0) ? 1.0 : std::exp(-c / sigma);
        out[j] = {pair_key(self, u), static_cast<float>(s)};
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

    FiniteSum all;
    for (std::size_t s = 0; s < slots; ++s) all.add(knn.distances[s]);
    const double mean_all = all.mean(platform::checked_mul(n, k + 1));
    const double target = std::log2(static_cast<double>(n_neighbors));

    std::vector<Entry> entries(slots);
    platform::parallel_for(n, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) row_strengths(knn, i, target, mean_all, entries.data() + i * k);
    }, 256);
    platform::parallel_sort(entries.begin(), entries.end(),
                            [](const Entry& a, const Entry& b) { return a.key < b.key; });

    std::size_t kept = entries.size();
    while (kept > 0 && entries[kept - 1].key == skipped_key) --kept;
    g.edges.reserve(2 * kept);
    for (std::size_t s = 0; s < kept;) {
        const std::uint64_t key = entries[s].key;
        float w = entries[s].strength;
        for (++s; s < kept && entries[s].key == key; ++s) {
            float x = entries[s].strength;
            w = (w + x) - (w * x);  // fuzzy union
        }
        if (w > 0) {
            std::size_t a = key >> 32, b = key & 0xFFFFFFFFu;
            g.edges.push_back({a, b, w});
            g.edges.push_back({b, a, w});
        }
    }
    return g;
}

}  // namespace varrow::umap::graph
