#include "knn/exact.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <tuple>

#include "knn/blocked.hpp"
#include "knn/copies.hpp"
#include "knn/exact_hooks.hpp"
#include "knn/ivf.hpp"
#include "knn/quantiser.hpp"
#include "platform/parallel.hpp"

namespace varrow::knn {

using test_hooks::ExactPasses;
using test_hooks::ExactCounts;

namespace {

constexpr double unit_roundoff = 0x1p-24;  // of float32, rounding to nearest
constexpr double least_subnormal = 0x1p-149;
constexpr double double_margin = 0x1p-50;  // covers the rounding of the bound's own few double operations
constexpr float inf = std::numeric_limits<float>::infinity();

// Query rows per block: 256, fewer for long rows, whose picks a block holds at once.
std::size_t block_rows(std::size_t k) { return std::clamp<std::size_t>((std::size_t{1} << 20) / k, 16, 256); }

// A row whose band keeps growing lies where the kernel's rounding is wide against the distances between
// rows (clusters far from the centre against their spread): once the band reaches past twice its k-th
// squared distance, more than `reject_min` entries kept, at a rate above 1 in `reject_rate` candidates met
// since, send it on to a later pass. NB: every band entry is measured in the end, and a measurement costs
// what some fifty candidates of the matrix product do; rows of 20 tight clusters far apart (50000 rows of
// 30 columns, 4 workers) took 0.098 s in the first pass waiting for 64 entries, 0.081 s for 16 (medians
// of three), while ordinary rows end with a few: Gaussian, clustered and uniform rows, k 10 and 100, at
// most 5; a lattice's ties 3; 1500 rows of five values in 3 columns (masses of copies) 17.
constexpr std::size_t reject_min = 16, reject_rate = 64;

// The classic bound on n successive roundings: |product of (1 + e_i)| - 1 <= n u / (1 - n u).
double gamma(std::size_t n) {
    const double nu = static_cast<double>(n) * unit_roundoff;
    return nu / (1.0 - nu);
}

// A row's band limit for k-th kernel distances up to `upto`: a float above slope x + intercept at the
// k-th kernel distance x (slope >= 1, intercept > 0), so above x and shrinking with it.
struct BandLimit {
    double slope = 1.0, intercept = 0.0;
    float upto = 0.0f;
    float operator()(float kth) const {
        // above the double by more than its float rounding, and by a subnormal step below the normal range
        const double limit = (slope * static_cast<double>(kth) + intercept) * (1.0 + 0x1p-20) + 0x1p-148;
        return limit < std::numeric_limits<float>::max() ? static_cast<float>(limit) : inf;
    }
};

// How far the kernel's squared distances may lie from the distances the searches report. For placed
// rows a, b with true squared norms N_a, N_b, the norms are float32 sums of d products and the kernel's
// dot product one of d products in any order, with or without fused multiply-adds (each within gamma(d)
// of the truth); the kernel adds the norms and subtracts the doubled product, so its squared distance lies
// within gamma(d + 2) (sqrt N_a + sqrt N_b)² of |a - b|². Placing a row rounds each entry by at most u of
// itself, which moves |a - b| by at most u (|a| + |b|) from the (scaled) distance of the caller's rows; the
// reported distance's float32 sum of squared differences lies within gamma(d + 2) of its square, and its
// root and the division by the scale round once each. Underflow adds at most half the least subnormal per
// rounding, taken absolutely. The bounds take gamma(d + 4) for gamma(d + 2) and, for a candidate's norm,
// the largest of all candidates (when they are known) or the query's plus their distance, whichever is
// smaller.
class KernelBound {
public:
    // `candidate_norms` empty: candidates of any norm.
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
        candidate_root_ = candidate_norms.empty() ? std::numeric_limits<double>::infinity() : norm_root(largest);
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
        const bool bounded = big < std::numeric_limits<double>::infinity();
        // D² <= x + g (q + min(big, q + D))²
        const double wide = bounded ? std::sqrt(x + g * (q + big) * (q + big)) : big;
        const double near = (2.0 * g * q + std::sqrt(4.0 * g * g * q * q + (1.0 - g) * (x + 4.0 * g * q * q))) /
                            (1.0 - g);
        const double member = std::min(wide, near) * (1.0 + double_margin);
        const double e_member = placing_ * (q + std::min(big, q + member)) + row_slack_;
        const double reported_root =
            up_ * (std::sqrt(1.0 + reported_gamma_) * (member + e_member) + root_slack_) + scale_slack_;
        const double true_root = (reported_root + root_slack_) * down_;
        // D' <= true_root + placing (q + min(big, q + D')) + row_slack
        const double far = bounded ? true_root + placing_ * (q + big) + row_slack_ : big;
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
// max-heap in k slots.
class Nearest {
public:
    explicit Nearest(std::span<Neighbour> slots) : slots_(slots) {}
    // Whether n was taken.
    bool offer(Neighbour n) {
        if (size_ < slots_.size()) {
            slots_[size_++] = n;
            std::push_heap(slots_.begin(), slots_.begin() + size_, canonical_before);
            return true;
        }
        if (!canonical_before(n, slots_[0])) return false;
        std::pop_heap(slots_.begin(), slots_.end(), canonical_before);
        slots_.back() = n;
        std::push_heap(slots_.begin(), slots_.end(), canonical_before);
        return true;
    }
    bool full() const { return size_ == slots_.size(); }
    float kth() const { return full() ? slots_[0].first : inf; }
    // The finished row, in canonical order.
    void write(std::span<float> dist, std::span<std::uint32_t> ids) {
        VARROW_CHECK(full(), "exact search met fewer candidates than asked for");
        std::sort_heap(slots_.begin(), slots_.end(), canonical_before);
        for (std::size_t s = 0; s < slots_.size(); ++s) std::tie(dist[s], ids[s]) = slots_[s];
    }

private:
    std::span<Neighbour> slots_;
    std::size_t size_ = 0;
};

struct ExactSearch {
    const SearchRows& queries;
    const SearchRows& ref;
    bool self_test;
    std::size_t k;
    float scale;  // of the reported distances
    ExactPasses passes;
    const Copies& copies;
    std::size_t tie_cap;  // band entries beyond which a row leaves to be searched with copies (0: none)
    WorkingRows& out;

    // The rows the candidate at `position` (of id `id`) stands for.
    std::span<const std::uint32_t> members(std::size_t position, const std::uint32_t& id) const {
        if (!copies.any()) return {&id, 1};
        const std::size_t lo = copies.offsets[position], hi = copies.offsets[position + 1];
        return std::span(copies.members).subspan(lo, hi - lo);
    }
    std::span<float> out_dist(std::uint32_t a) const { return std::span(out.dist).subspan(std::size_t{a} * k, k); }
    std::span<std::uint32_t> out_ids(std::uint32_t a) const {
        return std::span(out.idx).subspan(std::size_t{a} * k, k);
    }
};

// Offers a measured candidate's rows at distance v to a row's nearest, in ascending id order and never the
// query itself (`self`); the first refused one ends it, as every later one would be refused too. Whether
// any was taken.
bool offer_members(Nearest& nearest, std::span<const std::uint32_t> members, float v, std::uint32_t self) {
    bool taken = false;
    for (std::uint32_t id : members) {
        if (id == self) continue;
        if (!nearest.offer({v, id})) break;
        taken = true;
    }
    return taken;
}

// One query row of a block while the kernel offers it candidates: the k smallest kernel distances met, with
// their candidates' positions, and the band: the other candidates below the row's limit, which a bound on
// the kernel's rounding derives from the k-th kernel distance. The k nearest by reported distance lie
// among those two, and are picked from them when the scan is done.
struct Pick {
    std::uint32_t id = 0;  // of the query row
    float norm = 0.0f;     // of the placed row, for the bound
    // Short rows sorted in descending order and filled from the back, longer ones as a max-heap, so that
    // slot 0 holds the k-th once the row is full.
    std::span<float> dist;
    std::span<std::uint32_t> positions;
    std::size_t size = 0;
    std::vector<std::pair<float, std::uint32_t>> band;  // (kernel distance, position)
    std::size_t capacity = 64;                          // of the band, before it is cut to the limit
    float limit = inf;
    BandLimit limit_of;
    // Band entries kept since the candidate `wide_from` (counted as met) at which the kernel's rounding
    // became wide against the k-th distance (none before).
    std::optional<std::size_t> wide_from;
    std::size_t kept = 0;
    bool overflowed = false, tied = false;
};

struct BlockPicks {
    const ExactSearch& s;
    const KernelBound& bound;
    Candidates candidates;
    std::vector<Pick> rows;
    // The run of candidates being scanned: where it starts in the candidate list and how many were met
    // before it.
    std::size_t offset = 0, met = 0;
};

// The row handler of the exact search (see Pick). A row whose band keeps growing while the kernel's
// rounding is wide against its k-th distance is left to a later pass (see reject_rate).
struct PickRow {
    BlockPicks& block;
    Pick& pick;

    float limit() const { return pick.limit; }
    // NB: kept out of line, like push_topk, so that the scan's loop keeps its vectors in registers (inlined,
    // the 2-column exact graph of 20000 rows took 25 % longer).
    [[gnu::noinline]] void offer(std::uint32_t id, std::uint32_t arrival, float x) {
        if (!(x < pick.limit)) return;
        const ExactSearch& s = block.s;
        const auto position = static_cast<std::uint32_t>(block.offset + arrival);
        if (s.self_test) {
            const auto members = s.members(position, id);
            if (members.size() == 1 && members[0] == pick.id) return;
        }
        const std::size_t met = block.met + arrival;
        if (pick.size < s.k) {
            place(x, position, false);
            if (pick.size == s.k) renew_limit(met);
            return;
        }
        const float worst = pick.dist[0];
        if (!(x < worst)) {
            keep(x, position, met);
            return;
        }
        const std::uint32_t out = pick.positions[0];
        place(x, position, true);
        // NB: renewed with every new k-th distance; the candidates below a stale limit would cost more
        const float kth = pick.dist[0];
        if (kth < 0.25f * pick.limit_of.upto)
            renew_limit(met);
        else
            pick.limit = std::min(pick.limit, pick.limit_of(kth));
        if (worst < pick.limit) keep(worst, out, met);
    }
    void place(float x, std::uint32_t position, bool replacing) {
        float* d = pick.dist.data();
        std::uint32_t* j = pick.positions.data();
        const std::size_t k = pick.dist.size(), size = pick.size;
        auto move = [&](std::size_t to, std::size_t from) {
            d[to] = d[from];
            j[to] = j[from];
        };
        std::size_t i = 0;
        if (k <= heap_min_k) {
            for (i = replacing ? 0 : k - 1 - size; i + 1 < k && d[i + 1] > x; ++i) move(i, i + 1);
        } else if (!replacing) {
            for (i = size; i > 0 && d[(i - 1) / 2] < x; i = (i - 1) / 2) move(i, (i - 1) / 2);
        } else {
            for (std::size_t top = 1; top < k; top = 2 * i + 1) {
                if (top + 1 < k && d[top + 1] > d[top]) ++top;
                if (!(d[top] > x)) break;
                move(i, top);
                i = top;
            }
        }
        d[i] = x;
        j[i] = position;
        if (!replacing) ++pick.size;
    }
    void renew_limit(std::size_t met) {
        const float kth = pick.dist[0];
        pick.limit_of = block.bound.band_limit(pick.norm, kth);
        pick.limit = std::min(pick.limit, pick.limit_of(kth));
        // wide: the band reaches past twice the k-th squared distance
        if (!pick.wide_from && pick.limit > 2.0f * kth) pick.wide_from = met;
    }
    void keep(float x, std::uint32_t position, std::size_t met) {
        pick.band.emplace_back(x, position);
        if (pick.wide_from && ++pick.kept > reject_min && pick.kept * reject_rate > met - *pick.wide_from + 1) {
            leave(pick.overflowed);
            return;
        }
        if (pick.band.size() < pick.capacity) return;
        prune();
        if (block.s.tie_cap > 0 && pick.band.size() > block.s.tie_cap) leave(pick.tied);
    }
    // The row leaves for a later pass, for the reason `why`.
    void leave(bool& why) {
        why = true;
        pick.limit = 0.0f;  // no kernel distance lies below it: the kernel drops the row
        std::vector<std::pair<float, std::uint32_t>>().swap(pick.band);
    }
    // The band cut to the limit.
    void prune() {
        const float limit = pick.limit;
        std::erase_if(pick.band, [limit](const auto& p) { return !(p.first < limit); });
        if (2 * pick.band.size() > pick.capacity) pick.capacity *= 2;
    }
};

// The k nearest of a row by reported distance, from its kernel row and its band cut to the final limit:
// each candidate measured once, its copies offered with it.
void pick_nearest(const BlockPicks& block, Pick& p, std::span<Neighbour> slots) {
    const ExactSearch& s = block.s;
    const std::uint32_t self = s.self_test ? p.id : missing_id;
    Nearest nearest(slots);
    const float* row = s.queries.m.row_ptr(p.id);
    auto measure = [&](std::uint32_t position) {
        const std::uint32_t id = block.candidates[position];
        const float v = reported_distance(row, s.ref.m.row_ptr(id), s.ref.m.d, s.scale);
        offer_members(nearest, s.members(position, id), v, self);
    };
    const std::size_t first = s.k <= heap_min_k ? s.k - p.size : 0;
    for (std::size_t i = first; i < first + p.size; ++i) measure(p.positions[i]);
    for (const auto& [x, position] : p.band)
        if (x < p.limit) measure(position);
    nearest.write(s.out_dist(p.id), s.out_ids(p.id));
}

// The query rows a pass leaves to another, in the pass's order: those whose band overflowed, and those that
// met more ties than the search's cap.
struct Left {
    std::vector<std::uint32_t> overflowed, tied;

    void append(const Left& other) {
        overflowed.insert(overflowed.end(), other.overflowed.begin(), other.overflowed.end());
        tied.insert(tied.end(), other.tied.begin(), other.tied.end());
    }
};

// The queries of `qs` against every candidate (of the search's reference, placed as `ref`): finished rows
// go to the search's output, and the ids of those left are returned.
Left pick_block(const ExactSearch& s, const QueryBlock& qs, const SearchRows& ref, const KernelBound& bound) {
    const std::size_t q = qs.ids.size(), k = s.k;
    std::vector<float> dist(platform::checked_mul(q, k));
    std::vector<std::uint32_t> positions(q * k);
    const Candidates all = s.copies.candidates(s.ref.m.n);
    BlockPicks block{s, bound, all, {}};
    block.rows.reserve(q);
    for (std::size_t r = 0; r < q; ++r) {
        Pick& p = block.rows.emplace_back();
        p.id = qs.ids[r];
        p.norm = qs.norms[r];
        p.dist = std::span(dist).subspan(r * k, k);
        p.positions = std::span(positions).subspan(r * k, k);
    }
    auto row_for = [&](std::size_t r) { return PickRow{block, block.rows[r]}; };
    // The candidates from the block's own rows on come first, then those before them: where the ids follow
    // the data (rows sorted by sample or cluster), a row meets its neighbours early, keeps a narrower band
    // and, far from the centre, leaves for a later pass early. The query's own row is passed over by the
    // handler (it may stand among copies), not by the kernel.
    const std::size_t start =
        !s.self_test ? 0
        : !s.copies.any()
            ? std::size_t{qs.ids[0]}
            : static_cast<std::size_t>(std::lower_bound(s.copies.firsts.begin(), s.copies.firsts.end(), qs.ids[0]) -
                                       s.copies.firsts.begin());
    block.offset = start;
    scan_blocks<false, true>(qs, ref, all.subrange(start, all.size() - start), row_for);
    block.offset = 0;
    block.met = all.size() - start;
    scan_blocks<false, true>(qs, ref, all.subrange(0, start), row_for);

    Left left;
    std::vector<Neighbour> slots(k);
    for (Pick& p : block.rows) {
        if (p.overflowed)
            left.overflowed.push_back(p.id);
        else if (p.tied)
            left.tied.push_back(p.id);
        else
            pick_nearest(block, p, slots);
    }
    return left;
}

Left concatenate(const std::vector<Left>& parts) {
    Left all;
    for (const auto& p : parts) all.append(p);
    return all;
}

// First pass: blocks of the query rows `rows` (ascending), placed as the search places every row.
Left first_pass(const ExactSearch& s, std::span<const std::uint32_t> rows) {
    const std::size_t block = block_rows(s.k), n_blocks = (rows.size() + block - 1) / block;
    const KernelBound bound(s.ref.m.d, s.ref.centring, s.ref.norms);
    // NB: every block of queries is searched on its own, so blocks are independent and the answer does not
    // depend on the worker count.
    return concatenate(platform::ordered_map<Left>(n_blocks, [&](std::size_t b) {
        const auto ids = rows.subspan(b * block, std::min(block, rows.size() - b * block));
        std::vector<float> norms(ids.size());
        for (std::size_t r = 0; r < ids.size(); ++r) norms[r] = s.queries.norms[ids[r]];
        return pick_block(s, QueryBlock{s.queries.m, s.queries.centring, ids, norms}, s.ref, bound);
    }));
}

// The rows a pass left lie far from the centre against the distances among them (clusters far apart):
// there the norm trick's rounding, in proportion to the squared norms, swamps the neighbours. They are
// grouped by k-means into blocks of nearby rows, and each block is searched again with every row placed
// about the block's mean, where the rounding is that of the block's own extent.
std::vector<std::uint32_t> regrouped_pass(const ExactSearch& s, std::span<const std::uint32_t> left) {
    const std::size_t d = s.queries.m.d, block = block_rows(s.k);
    std::vector<float> rows(platform::checked_mul(left.size(), d));
    for (std::size_t i = 0; i < left.size(); ++i) std::copy_n(s.queries.m.row_ptr(left[i]), d, rows.begin() + i * d);
    const RowMatrix gathered = RowMatrix::make(rows, left.size(), d);
    // NB: lists of some 256 rows: fewer lists leave more of them astride two clusters (20 tight clusters
    // far apart among 5000 rows: lists of 512 settled 9 % of the rows in the first regrouped pass, of 128
    // 79 %), smaller blocks cost more products and placings (50000 such rows, 4 workers: 0.84 s for the
    // pass with lists of 128, 0.76 s with lists of 256, which leave 15 % of 5000 rows to the direct pass).
    const std::size_t nlist = std::clamp<std::size_t>(left.size() / 256, 1, 8192);
    const auto centroids = kmeans(gathered, nlist, 0, s.queries.centring);
    const InvertedLists lists = invert(assign(gathered, centroids, nlist, s.queries.centring), nlist);
    std::vector<std::span<const std::uint32_t>> groups;
    for (std::size_t c = 0; c < lists.count(); ++c)
        for (std::size_t b = 0; b < lists.list(c).size(); b += block)
            groups.push_back(lists.list(c).subspan(b, std::min(block, lists.list(c).size() - b)));

    return concatenate(platform::ordered_map<Left>(groups.size(), [&](std::size_t g) {
        std::vector<std::uint32_t> ids(groups[g].size());
        std::vector<double> mean(d, 0.0);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            ids[i] = left[groups[g][i]];
            const float* x = s.queries.m.row_ptr(ids[i]);
            for (std::size_t j = 0; j < d; ++j) mean[j] += static_cast<double>(x[j]);
        }
        Centring local{std::vector<float>(d), s.queries.centring.scale};
        for (std::size_t j = 0; j < d; ++j)
            local.centre[j] = static_cast<float>(mean[j] / static_cast<double>(ids.size()));
        std::vector<float> query_norms(ids.size());
        std::vector<float> placed(d);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            local.place(s.queries.m.row_ptr(ids[i]), placed.data(), d);
            query_norms[i] = squared_norm(placed.data(), d);
        }
        // the candidates' norms are summed as the kernel places them
        const SearchRows ref{s.ref.m, local, {}};
        const KernelBound bound(d, local, {});
        return pick_block(s, QueryBlock{s.queries.m, local, ids, query_norms}, ref, bound);
    })).overflowed;
}

// The rows no pass could settle, by their reported distance to every candidate: the k nearest by
// definition. A few query rows at a time against chunks of candidates that stay in cache.
void direct_pass(const ExactSearch& s, std::span<const std::uint32_t> left) {
    constexpr std::size_t rows_per_task = 16, chunk = 512;
    const RowMatrix &qm = s.queries.m, &rm = s.ref.m;
    const std::size_t d = rm.d, k = s.k;
    const Candidates candidates = s.copies.candidates(rm.n);
    const std::size_t n = candidates.size();
    platform::for_each_index((left.size() + rows_per_task - 1) / rows_per_task, [&](std::size_t t) {
        const auto rows = left.subspan(t * rows_per_task, std::min(rows_per_task, left.size() - t * rows_per_task));
        std::vector<Neighbour> slots(platform::checked_mul(rows.size(), k));
        std::vector<Nearest> nearest;
        for (std::size_t r = 0; r < rows.size(); ++r) nearest.emplace_back(std::span(slots).subspan(r * k, k));
        auto offer = [&](std::size_t r, std::size_t arrival, float sum) {
            const float v = s.scale == 1.0f ? std::sqrt(sum) : std::sqrt(sum) / s.scale;
            if (nearest[r].full() && v > nearest[r].kth()) return;
            const std::uint32_t id = candidates[arrival];
            offer_members(nearest[r], s.members(arrival, id), v, s.self_test ? rows[r] : missing_id);
        };
        for (std::size_t first = 0; first < n; first += chunk) {
            const std::size_t last = std::min(n, first + chunk);
            for (std::size_t r = 0; r < rows.size(); ++r) {
                const float* a = qm.row_ptr(rows[r]);
                std::size_t b = first;
                // NB: the sums are those of reported_distance, bit for bit (sq_dist4's lanes are
                // sq_dist's), so each candidate is measured once
                for (; b + 4 <= last; b += 4) {
                    const float* four[4] = {rm.row_ptr(candidates[b]), rm.row_ptr(candidates[b + 1]),
                                            rm.row_ptr(candidates[b + 2]), rm.row_ptr(candidates[b + 3])};
                    float sums[4];
                    if (s.scale == 1.0f)
                        sq_dist4(a, four, d, sums);
                    else
                        sq_dist4<true>(a, four, d, sums, s.scale);
                    for (std::size_t l = 0; l < 4; ++l) offer(r, b + l, sums[l]);
                }
                for (; b < last; ++b) {
                    const float* row = rm.row_ptr(candidates[b]);
                    offer(r, b, s.scale == 1.0f ? sq_dist(a, row, d) : sq_dist<true>(a, row, d, s.scale));
                }
            }
        }
        for (std::size_t r = 0; r < rows.size(); ++r) nearest[r].write(s.out_dist(rows[r]), s.out_ids(rows[r]));
    });
}

constexpr int max_regrouped_passes = 3;

// NB: seeking the reference's copies costs a pass and a few sorts over it: nothing against a search of 256
// queries, but a search of one query a third more (200,000 Gaussian rows of 50 columns)
constexpr std::size_t copies_first_queries = 256;

// Band entries beyond which a row of a first pass without copies leaves it, to be searched again among the
// reference's copies: a mass of copies at a row's k-th distance would otherwise all be measured. NB: a
// measurement costs what some fifty candidates of the matrix product do, so a row with fewer ties than the
// cap costs at most 0.8 more of a scan; ordinary rows end with a few entries (see reject_min).
std::size_t tie_cap(std::size_t n_ref) { return std::max<std::size_t>(64, n_ref / 64); }

ExactCounts search(const SearchRows& queries, const SearchRows& ref, bool self_test, std::size_t k,
                   WorkingRows& out, ExactPasses passes) {
    const std::size_t n_q = queries.m.n;
    VARROW_CHECK(ref.m.n > (self_test ? 1u : 0u), "exact search without candidates");
    VARROW_CHECK(k >= 1 && k <= ref.m.n - (self_test ? 1 : 0),
                 "exact search asked for more neighbours than candidates");
    VARROW_CHECK(out.idx.size() == platform::checked_mul(n_q, k) && out.dist.size() == out.idx.size(),
                 "exact search: result rows do not match");
    VARROW_CHECK(queries.norms.size() == n_q && ref.norms.size() == ref.m.n, "row norms do not match their matrix");
    std::vector<std::uint32_t> every(n_q);
    std::iota(every.begin(), every.end(), std::uint32_t{0});
    // With fewer queries, the reference's copies are sought only once a row has left the first pass: for
    // meeting more ties than the cap, or for a band that kept growing, as one of a mass of copies far from
    // the centre does. Then the rows that left are searched again in a first pass, among the copies if there
    // are any, and without the cap.
    const bool sought = n_q >= copies_first_queries;
    Copies copies = sought ? find_copies(ref.m, ref.norms) : Copies{};
    const ExactSearch first{queries, ref, self_test, k, ref.centring.rerank_scale(), passes, copies,
                            sought ? 0 : tie_cap(ref.m.n), out};
    Left left = passes.first ? first_pass(first, every) : Left{every, {}};
    std::vector<std::uint32_t> again = std::move(left.tied), rest = std::move(left.overflowed);
    if (!sought && passes.first && !(again.empty() && rest.empty())) copies = find_copies(ref.m, ref.norms);
    if (!sought && copies.any()) {
        again.insert(again.end(), rest.begin(), rest.end());
        std::sort(again.begin(), again.end());
        rest.clear();
    }
    const ExactSearch s{queries, ref, self_test, k, ref.centring.rerank_scale(), passes, copies, 0, out};
    if (!again.empty()) {
        const auto overflowed = first_pass(s, again).overflowed;
        rest.insert(rest.end(), overflowed.begin(), overflowed.end());
    }
    ExactCounts counts{};
    counts.again = again.size();
    counts.candidates = copies.candidates(ref.m.n).size();
    counts.first_pass = n_q - rest.size();
    // NB: a group may straddle clusters (k-means leaves a centroid between two), so the rows its pass
    // leaves are grouped again among themselves
    // (rows without columns all lie at distance 0 and settle in the first pass)
    for (int pass = 0; passes.regrouped && pass < max_regrouped_passes && !rest.empty() && ref.m.d > 0; ++pass) {
        auto still = regrouped_pass(s, rest);
        counts.regrouped += rest.size() - still.size();
        if (still.size() == rest.size()) break;
        rest = std::move(still);
    }
    direct_pass(s, rest);
    counts.direct = rest.size();
    return counts;
}

}  // namespace

void exact_search(const SearchRows& queries, const SearchRows& ref, bool self_test, std::size_t k,
                  WorkingRows& out) {
    search(queries, ref, self_test, k, out, {});
}

ExactCounts test_hooks::exact_search_counting(const SearchRows& queries, const SearchRows& ref, bool self_test,
                                              std::size_t k, WorkingRows& out, ExactPasses passes) {
    return search(queries, ref, self_test, k, out, passes);
}

}  // namespace varrow::knn
