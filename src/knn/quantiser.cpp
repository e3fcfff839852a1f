#include "knn/quantiser.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

#include "platform/blas.hpp"
#include "platform/parallel.hpp"
#include "platform/rng.hpp"

namespace varrow::knn {

namespace {

constexpr std::size_t assign_block = 1024;
constexpr std::size_t lloyd_iterations = 8;
constexpr std::size_t sample_per_list = 64;

}  // namespace

std::size_t list_count(std::size_t n) {
    return std::min({std::max<std::size_t>(n >> 9, 8), std::size_t{8192}, n});
}

std::vector<std::uint32_t> assign(const RowMatrix& m, std::span<const float> centroids, std::size_t nlist,
                                  const Centring& centring) {
    VARROW_CHECK(m.d > 0, "k-means on rows with no columns");
    VARROW_CHECK(nlist >= 1 && centroids.size() == platform::checked_mul(nlist, m.d),
                 "centroid array does not hold nlist rows of the matrix width");
    const std::size_t d = m.d;
    std::vector<float> cnorm(nlist);
    for (std::size_t c = 0; c < nlist; ++c) cnorm[c] = squared_norm(centroids.data() + c * d, d);
    std::vector<std::uint32_t> labels(m.n, 0);
    const std::size_t n_blocks = (m.n + assign_block - 1) / assign_block;
    // NB: each block's product is formed whole: the matrix product may give a row other last bits when it
    // is formed among fewer rows, which would move near-tie rows to other lists.
    platform::for_each_index(n_blocks, [&](std::size_t b) {
        const std::size_t lo = b * assign_block, rows = std::min(m.n, lo + assign_block) - lo;
        std::vector<float> g(platform::checked_mul(rows, nlist)), placed;
        const float* block = m.row_ptr(lo);
        if (!centring.identity()) {
            placed.resize(rows * d);
            for (std::size_t i = 0; i < rows; ++i) centring.place(m.row_ptr(lo + i), placed.data() + i * d, d);
            block = placed.data();
        }
        platform::gemm_abt({block, rows, d, d}, {centroids.data(), nlist, d, d}, {g.data(), rows, nlist, nlist}, false);
        for (std::size_t i = 0; i < rows; ++i) {
            const float* gi = g.data() + i * nlist;
            std::uint32_t best = 0;
            float w = std::numeric_limits<float>::infinity();
            // NB: the row's own norm is the same for every centroid and is left out; `w > v` keeps the
            // first centroid on ties and never lets a NaN win.
            for (std::size_t c = 0; c < nlist; ++c) {
                float v = cnorm[c] - 2.0f * gi[c];
                if (w > v) {
                    best = static_cast<std::uint32_t>(c);
                    w = v;
                }
            }
            labels[lo + i] = best;
        }
    });
    return labels;
}

std::vector<float> kmeans(const RowMatrix& m, std::size_t nlist, std::uint64_t seed, const Centring& centring) {
    const std::size_t n = m.n, d = m.d;
    VARROW_CHECK(nlist >= 1 && nlist <= n, "k-means needs between 1 and n lists");
    platform::Rng rng(seed);
    std::vector<std::size_t> perm(n);
    std::iota(perm.begin(), perm.end(), std::size_t{0});
    platform::shuffle(rng, std::span(perm));

    const std::size_t s = std::min(n, platform::checked_mul(sample_per_list, nlist));
    std::vector<float> sample(platform::checked_mul(s, d));
    for (std::size_t h = 0; h < s; ++h) centring.place(m.row_ptr(perm[h]), sample.data() + h * d, d);
    const RowMatrix sample_view = RowMatrix::make(sample, s, d);

    // The first nlist sample rows start as centroids.
    std::vector<float> centroids(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(nlist * d));
    std::vector<double> sums(nlist * d);
    std::vector<std::uint64_t> counts(nlist);
    for (std::size_t iter = 0; iter < lloyd_iterations; ++iter) {
        auto labels = assign(sample_view, centroids, nlist, unplaced);  // the sample is placed
        std::fill(sums.begin(), sums.end(), 0.0);
        std::fill(counts.begin(), counts.end(), 0);
        for (std::size_t h = 0; h < s; ++h) {
            const std::size_t c = labels[h];
            ++counts[c];
            for (std::size_t j = 0; j < d; ++j) sums[c * d + j] += static_cast<double>(sample[h * d + j]);
        }
        for (std::size_t c = 0; c < nlist; ++c) {
            float* centroid = centroids.data() + c * d;
            if (counts[c] == 0) {
                // NB: reseeded from the whole matrix, the same row in every iteration.
                centring.place(m.row_ptr(perm[(c * 7919 + 13) % n]), centroid, d);
                continue;
            }
            for (std::size_t j = 0; j < d; ++j)
                centroid[j] = static_cast<float>(sums[c * d + j] / static_cast<double>(counts[c]));
        }
    }
    return centroids;
}

}  // namespace varrow::knn
