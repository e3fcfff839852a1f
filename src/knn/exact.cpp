#include "knn/exact.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <tuple>

#include "knn/exact_testing.hpp"
#include "platform/parallel.hpp"

namespace varrow::knn {

using testing::ExactCounts;

namespace {

constexpr double unit_roundoff = 0x1p-24;  // of float32, rounding to nearest
constexpr double least_subnormal = 0x1p-149;
constexpr double double_margin = 0x1p-50;  // covers the rounding of the bound's own few double operations

// A row with more candidates than this within the rounding bound of its k-th neighbour (masses of
// duplicates, clusters far from the centre against their spread) is found by direct distances to every
// candidate instead. NB: a direct distance costs a small part of what a band candidate does (its offer
// and its re-ranked distance, read out of order), so beyond some n / 64 candidates the direct scan is
// cheaper: two clusters 2000 apart of unit spread, 20000 rows of 10 columns, 4 workers, took 0.39 s with
// the cap at 256 or n / 64, 0.42 s at n / 32, 0.50 s at 1024 and 1.03 s at 4096; 20000 rows of five
// values in 3 columns took 0.21 s at n / 64 and 0.24 s at n / 128.
std::size_t band_cap(std::size_t k, std::size_t candidates) {
    return std::max({4 * k, std::min<std::size_t>(4096, candidates / 64), std::size_t{64}});
}

// Query rows per block: 256, fewer for long rows, whose heaps, bands and finished rows a block holds at once.
std::size_t block_rows(std::size_t k) { return std::clamp<std::size_t>((std::size_t{1} << 20) / k, 16, 256); }

// The classic bound on n successive roundings: |product of (1 + e_i)| - 1 <= n u / (1 - n u).
double gamma(std::size_t n) {
    const double nu = static_cast<double>(n) * unit_roundoff;
    return nu / (1.0 - nu);
}

// How far the kernel's squared distances may lie from the distances the re-ranking reports. For placed
// rows a, b with true squared norms N_a, N_b, the norms are float32 sums of d products and the kernel's
// dot product one of d products in any order, with or without fused multiply-adds (each within gamma(d)
// of the truth); the kernel adds the norms and subtracts the doubled product, so its squared distance lies
// within gamma(d + 2) (sqrt N_a + sqrt N_b)² of |a - b|². Placing a row rounds each entry by at most u of
// itself, which moves |a - b| by at most u (|a| + |b|) from the (scaled) distance of the caller's rows; the
// re-ranking's float32 sum of squared differences lies within gamma(d + 2) of its square, and its root
// and the division by the scale round once each. Underflow adds at most half the least subnormal per
// rounding, taken absolutely. The bounds take gamma(d + 4) for gamma(d + 2) and, for a candidate's norm,
// the largest of all candidates.
class KernelBound {
public:
    KernelBound(std::size_t d, const Centring& centring, std::span<const float> candidate_norms)
        : norm_gamma_(gamma(d)),
          kernel_gamma_(gamma(d + 4)),
          reported_gamma_(gamma(d + 4)),
          slack_(static_cast<double>(4 * d + 16) * least_subnormal),
          placing_(centring.centre.empty() ? 0.0 : unit_roundoff / (1.0 - unit_roundoff)),
          row_slack_(2.0 * std::sqrt(static_cast<double>(d)) * least_subnormal),
          scale_(centring.scale),
          root_slack_(std::sqrt(slack_)),
          scale_slack_(2.0 * least_subnormal * scale_ / (1.0 - 2.0 * unit_roundoff)),
          up_((1.0 + 2.0 * unit_roundoff) / (1.0 - 2.0 * unit_roundoff)),
          down_(1.0 / std::sqrt(1.0 - reported_gamma_)) {
        const float largest = std::accumulate(candidate_norms.begin(), candidate_norms.end(), 0.0f,
                                              [](float a, float b) { return std::max(a, b); });
        candidate_root_ = norm_root(largest);
    }

    // The band limit of a query row of placed squared norm `query_norm` for k-th kernel distances up to
    // `kth`: from the kernel distance x of a candidate, a bound on the distance it reports; every candidate
    // that reports no more has a kernel distance below the limit at x. In roots, with r bounding the two
    // rows' placed norms:
    //   kernel -> placed rows:    sqrt|a - b|² <= sqrt(x + delta), delta = gamma r² + slack
    //   placed -> caller's rows:  sqrt T <= that + e, e = u r (placing) + subnormal steps
    //   -> reported sum w:        sqrt w <= sqrt(1 + gamma) sqrt T + sqrt slack
    //   -> reported distance v:   v <= (1 + 2u) sqrt w / scale + least subnormal
    // and back for any candidate reporting at most v: sqrt w' <= (v + least subnormal) scale / (1 - 2u),
    // sqrt T' <= (sqrt w' + sqrt slack) / sqrt(1 - gamma), + e, squared, + delta. Each step is affine in
    // y = sqrt(x + delta), so the limit is (a y + b)² + delta, and as 2 y t <= y² + t² for any t, at most
    // (a² + a b / t) y² + a b t + b² + delta: linear in x, tight at y = t (t taken at x = kth).
    BandLimit band_limit(float query_norm, float kth) const {
        const double query_root = norm_root(query_norm);
        // NB: a candidate that matters lies within `reach` of the query row, so its norm is at most the
        // query's plus that: one far row (an outlier) then widens no other row's band.
        const double r = query_root + std::min(candidate_root_, query_root + reach(query_root, kth));
        const double delta = kernel_gamma_ * r * r + slack_, e = placing_ * r + row_slack_;
        const double a = up_ * std::sqrt(1.0 + reported_gamma_) * down_;
        const double b = a * e + (up_ * root_slack_ + scale_slack_ + root_slack_) * down_ + e;
        const double t = std::sqrt(kth + delta), slope = a * a + a * b / t;
        const double margin = 1.0 + double_margin;
        return BandLimit{slope * margin, (slope * delta + a * b * t + b * b + delta) * margin, kth};
    }

private:
    // A bound on the placed distance from the query row to every candidate that reports no more than some
    // candidate at kernel distance `kth` can: the steps above with the candidates' norms bounded by the
    // largest one, or by the query's plus their distance (whichever is smaller).
    double reach(double query_root, float kth) const {
        const double g = kernel_gamma_, x = kth + slack_, q = query_root, big = candidate_root_;
        // D² <= x + g (q + min(big, q + D))²
        const double wide = std::sqrt(x + g * (q + big) * (q + big));
        const double near = (2.0 * g * q + std::sqrt(4.0 * g * g * q * q + (1.0 - g) * (x + 4.0 * g * q * q))) /
                            (1.0 - g);
        const double member = std::min(wide, near) * (1.0 + double_margin);
        const double e_member = placing_ * (q + std::min(big, q + member)) + row_slack_;
        const double reported_root =
            up_ * (std::sqrt(1.0 + reported_gamma_) * (member + e_member) + root_slack_) + scale_slack_;
        const double true_root = (reported_root + root_slack_) * down_;
        // D' <= true_root + placing (q + min(big, q + D')) + row_slack
        const double far = true_root + placing_ * (q + big) + row_slack_;
        const double close = (true_root + 2.0 * placing_ * q + row_slack_) / (1.0 - placing_);
        return std::min(far, close) * (1.0 + double_margin);
    }
    // An upper bound on the true norm of a placed row from its float32 squared norm.
    double norm_root(float norm) const { return std::sqrt(norm / (1.0 - norm_gamma_) + slack_); }

    double norm_gamma_, kernel_gamma_, reported_gamma_, slack_, placing_, row_slack_, scale_;
    double root_slack_, scale_slack_;  // sqrt slack; the reported distance's subnormal steps, scaled
    double up_, down_;                 // the roots' rounding there and back; 1 / sqrt(1 - gamma)
    double candidate_root_ = 0.0;
};

// The k nearest of the neighbours offered, by the canonical order (reported distance, then id): a
// max-heap of k.
class Nearest {
public:
    Nearest(std::size_t k, std::vector<Neighbour>& heap) : k_(k), heap_(heap) { heap_.clear(); }
    void offer(Neighbour n) {
        if (heap_.size() < k_) {
            heap_.push_back(n);
            std::push_heap(heap_.begin(), heap_.end(), canonical_before);
        } else if (canonical_before(n, heap_.front())) {
            std::pop_heap(heap_.begin(), heap_.end(), canonical_before);
            heap_.back() = n;
            std::push_heap(heap_.begin(), heap_.end(), canonical_before);
        }
    }
    bool full() const { return heap_.size() == k_; }
    float kth() const { return heap_.front().first; }
    // The finished row, in canonical order.
    void write(std::span<float> dist, std::span<std::uint32_t> ids) {
        VARROW_CHECK(heap_.size() == k_, "exact search met fewer candidates than asked for");
        std::sort_heap(heap_.begin(), heap_.end(), canonical_before);
        for (std::size_t s = 0; s < k_; ++s) std::tie(dist[s], ids[s]) = heap_[s];
    }

private:
    std::size_t k_;
    std::vector<Neighbour>& heap_;
};

// A query row found by direct distances, and where its finished row goes.
struct DirectRow {
    std::uint32_t query;
    std::span<float> dist;
    std::span<std::uint32_t> ids;
};

// Candidates per chunk of the direct scan: a multiple of 16 whose columns take about 64 KiB.
std::size_t scan_chunk(std::size_t d) {
    const std::size_t fit = (std::size_t{1} << 14) / std::max<std::size_t>(d, 1);
    return std::clamp<std::size_t>(fit, 16, 1024) & ~std::size_t{15};
}

// A float at or above every column sum of a candidate that can report a distance at most `kth`. The two
// sums add the same squared differences (the same bits) in different orders, so each lies within
// gamma(d) of their exact sum; the reported distance is the rounded root of its sum divided by the scale,
// a power of two, which rounds only in the subnormal range.
class SumCut {
public:
    SumCut(std::size_t d, float scale)
        : scale_(scale), order_((1.0 + gamma(d)) / (1.0 - gamma(d)) * (1.0 + double_margin)) {}
    float operator()(float kth) const {
        const double root = (static_cast<double>(kth) + least_subnormal) * scale_;
        // NB: every sum whose root rounds to r is below r² (1 + 2^-22)
        const double sum = root * root * (1.0 + 0x1p-19) * order_ * (1.0 + 0x1p-20);
        return sum < std::numeric_limits<float>::max() ? static_cast<float>(sum)
                                                       : std::numeric_limits<float>::infinity();
    }

private:
    double scale_, order_;
};

// The sums of squared differences from `query` (each entry four times over) to the first `len`
// candidates of a chunk stored as columns of `stride` (a multiple of 16, zero past len), sixteen
// candidates at a time in four independent sums, each difference scaled before it is squared when
// `scaled`. Every candidate whose sum is at most `cut` (read afresh, as offers lower it) is offered.
template <bool scaled, class Offer>
void column_sums(const float* columns, std::size_t stride, std::size_t len, std::span<const float> query,
                 float scale, const float& cut, Offer&& offer) {
    const __m128 vs = _mm_set1_ps(scale);
    for (std::size_t t = 0; t < len; t += 16) {
        __m128 acc[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
        const float* column = columns + t;
        for (std::size_t j = 0; j < query.size(); j += 4, column += stride) {
            const __m128 entry = _mm_loadu_ps(query.data() + j);
            for (int l = 0; l < 4; ++l) {
                __m128 diff = _mm_sub_ps(_mm_loadu_ps(column + 4 * l), entry);
                if constexpr (scaled) diff = _mm_mul_ps(diff, vs);
                acc[l] = _mm_add_ps(acc[l], _mm_mul_ps(diff, diff));
            }
        }
        const __m128 limit = _mm_set1_ps(cut);
        unsigned hits = 0;
        for (int l = 0; l < 4; ++l)
            hits |= static_cast<unsigned>(_mm_movemask_ps(_mm_cmple_ps(acc[l], limit))) << (4 * l);
        if (len - t < 16) hits &= (1u << (len - t)) - 1;
        // NB: most runs of sixteen hold no candidate within a full row's cut
        if (hits == 0) continue;
        alignas(16) float sums[16];
        for (int l = 0; l < 4; ++l) _mm_store_ps(sums + 4 * l, acc[l]);
        for (; hits != 0; hits &= hits - 1) {
            const int lane = __builtin_ctz(hits);
            offer(t + static_cast<std::size_t>(lane), sums[lane]);
        }
    }
}

struct ExactSearch {
    const SearchRows& queries;
    const SearchRows& ref;
    bool self_test;
    std::size_t k;
    float scale;  // of the re-ranking
    KernelBound bound;
    std::span<const std::uint32_t> all;  // every candidate id

    // Row a's k nearest by reported distance among the band's candidates, as a finished row.
    void pick(std::uint32_t a, std::span<const Neighbour> band, std::vector<Neighbour>& heap, std::span<float> dist,
              std::span<std::uint32_t> ids) const {
        const auto row = queries.m.row(a);
        Nearest nearest(k, heap);
        for (const auto& [x, j] : band) nearest.offer({reported_distance(row, ref.m.row(j), scale), j});
        nearest.write(dist, ids);
    }
    // The k nearest among every candidate of each of `rows`, by direct distances. The candidates are read
    // a chunk at a time as columns, so that one vector operation takes the differences of four candidates
    // to the query; a sum that the bound puts beyond the row's k-th reported distance goes no further, and
    // the others are measured again as reported and offered.
    // NB: two clusters 2000 apart of unit spread (20000 rows of 10 columns, every row scanned, 4 workers)
    // took 0.88 s with sq_dist over the rows four at a time, 0.52 s as columns.
    void scan(std::span<const DirectRow> rows) const {
        if (rows.empty()) return;
        const std::size_t n = ref.m.n, d = ref.m.d, chunk = scan_chunk(d);
        std::vector<float> columns(d * chunk);
        std::vector<float> query(4 * d);
        std::vector<std::vector<Neighbour>> heaps(rows.size());
        std::vector<Nearest> nearest;
        nearest.reserve(rows.size());
        for (auto& heap : heaps) nearest.emplace_back(k, heap);
        std::vector<float> cut(rows.size(), std::numeric_limits<float>::infinity());
        const SumCut sum_cut(d, scale);
        for (std::size_t first = 0; first < n; first += chunk) {
            const std::size_t len = std::min(chunk, n - first);
            for (std::size_t t = 0; t < chunk; ++t) {
                const float* candidate = t < len ? ref.m.row_ptr(first + t) : nullptr;
                for (std::size_t j = 0; j < d; ++j) columns[j * chunk + t] = candidate ? candidate[j] : 0.0f;
            }
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const auto row = queries.m.row(rows[i].query);
                for (std::size_t j = 0; j < 4 * d; ++j) query[j] = row[j / 4];
                auto offer = [&](std::size_t t, float sum) {
                    const auto id = static_cast<std::uint32_t>(first + t);
                    if (!(sum <= cut[i]) || (self_test && id == rows[i].query)) return;
                    nearest[i].offer({reported_distance(row, ref.m.row(id), scale), id});
                    if (nearest[i].full()) cut[i] = sum_cut(nearest[i].kth());
                };
                if (scale == 1.0f)
                    column_sums<false>(columns.data(), chunk, len, query, scale, cut[i], offer);
                else
                    column_sums<true>(columns.data(), chunk, len, query, scale, cut[i], offer);
            }
        }
        for (std::size_t i = 0; i < rows.size(); ++i) nearest[i].write(rows[i].dist, rows[i].ids);
    }

    // The queries `block` into their finished rows (k each in `dist` and `ids`). The kernel keeps every
    // candidate below the band limit of the row's k-th kernel distance: those hold the k nearest by reported
    // distance, which are picked from them.
    ExactCounts settle_block(std::span<const std::uint32_t> block, std::span<float> dist,
                             std::span<std::uint32_t> ids) const {
        const std::size_t len = block.size();
        std::vector<Band> bands(len);
        search_band_block(queries, block, ref, all, self_test, k, band_cap(k, all.size()),
                          [&](std::size_t r, float kth) { return bound.band_limit(queries.norms[block[r]], kth); },
                          bands);
        std::vector<Neighbour> heap;
        std::vector<DirectRow> direct;
        ExactCounts counts{};
        for (std::size_t r = 0; r < len; ++r) {
            const auto row_dist = dist.subspan(r * k, k);
            const auto row_ids = ids.subspan(r * k, k);
            if (bands[r].overflowed) {
                direct.push_back({block[r], row_dist, row_ids});
            } else {
                pick(block[r], bands[r].pairs, heap, row_dist, row_ids);
                counts.band_pairs += bands[r].pairs.size();
            }
        }
        scan(direct);
        counts.scanned = direct.size();
        return counts;
    }
};

ExactCounts search(const SearchRows& queries, const SearchRows& ref, bool self_test, std::size_t k,
                   WorkingRows& out) {
    const std::size_t n_q = queries.m.n;
    VARROW_CHECK(ref.m.n > (self_test ? 1u : 0u), "exact search without candidates");
    VARROW_CHECK(k >= 1 && k <= ref.m.n - (self_test ? 1 : 0),
                 "exact search asked for more neighbours than candidates");
    VARROW_CHECK(out.idx.size() == platform::checked_mul(n_q, k) && out.dist.size() == out.idx.size(),
                 "exact search: result rows do not match");
    std::vector<std::uint32_t> all(ref.m.n);
    std::iota(all.begin(), all.end(), std::uint32_t{0});
    const ExactSearch s{queries, ref, self_test, k, ref.centring.rerank_scale(),
                        KernelBound(ref.m.d, ref.centring, ref.norms), all};
    const std::size_t query_block = block_rows(k), n_blocks = (n_q + query_block - 1) / query_block;
    // NB: every block of queries is searched on its own, so blocks are independent and the answer does not
    // depend on the worker count.
    return platform::reduce_in_order(
        n_blocks, ExactCounts{},
        [&](std::size_t b) {
            const std::size_t lo = b * query_block, len = std::min(query_block, n_q - lo);
            std::vector<std::uint32_t> block(len);
            std::iota(block.begin(), block.end(), static_cast<std::uint32_t>(lo));
            return s.settle_block(block, std::span(out.dist).subspan(lo * k, len * k),
                                  std::span(out.idx).subspan(lo * k, len * k));
        },
        [](ExactCounts& total, ExactCounts part) {
            total.scanned += part.scanned;
            total.band_pairs += part.band_pairs;
        });
}

}  // namespace

void exact_search(const SearchRows& queries, const SearchRows& ref, bool self_test, std::size_t k,
                  WorkingRows& out) {
    search(queries, ref, self_test, k, out);
}

ExactCounts testing::exact_search_counting(const SearchRows& queries, const SearchRows& ref, bool self_test,
                                           std::size_t k, WorkingRows& out) {
    return search(queries, ref, self_test, k, out);
}

}  // namespace varrow::knn
