#include "knn/exact.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <tuple>

#include "knn/blocked.hpp"
#include "knn/exact_hooks.hpp"
#include "knn/ivf.hpp"
#include "knn/quantiser.hpp"
#include "platform/parallel.hpp"
#include "platform/rng.hpp"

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

// A row whose measured candidates keep failing to come among its k nearest lies where the kernel's rounding
// is wide against the distances between rows (clusters far from the centre against their spread). Once
// the rounding is wide against its k-th distance (KernelBound::wide), more than `reject_min` such
// measurements, at a rate above 1 in `reject_rate` candidates met since, send it on to a later pass. Rows
// of ordinary data fail at most a few measurements: Gaussian, clustered and uniform rows, k from 10 to
// 100, at most 4 in all; a lattice's ties at most 11; rows in 20 tight clusters far apart (20000 rows of
// 30 columns) 816. The width keeps a row whose k nearest still lie in another cluster (k = 100: a tight
// cluster far away lies wholly within the rounding of their distance, which is narrow against it) until
// its own cluster has come, and the rate counts from there (rows of two clusters far apart, each half of
// the ids, left at half way). NB: a measurement costs what some ten candidates of the matrix product do,
// so a row that would measure more than a candidate in 64 to the end is cheaper searched again.
constexpr std::size_t reject_min = 16, reject_rate = 64;

// The classic bound on n successive roundings: |product of (1 + e_i)| - 1 <= n u / (1 - n u).
double gamma(std::size_t n) {
    const double nu = static_cast<double>(n) * unit_roundoff;
    return nu / (1.0 - nu);
}

// How far the kernel's squared distances may lie from the distances the searches report. For placed
// rows a, b with true squared norms N_a, N_b, the norms are float32 sums of d products and the kernel's
// dot product one of d products in any order, with or without fused multiply-adds (each within gamma(d)
// of the truth); the kernel adds the norms and subtracts the doubled product, so its squared distance lies
// within gamma(d + 2) (sqrt N_a + sqrt N_b)² of |a - b|². Placing a row rounds each entry by at most u of
// itself, which moves |a - b| by at most u (|a| + |b|) from the (scaled) distance of the caller's rows; the
// reported distance's float32 sum of squared differences lies within gamma(d + 2) of its square, and its
// root and the division by the scale round once each. Underflow adds at most half the least subnormal per
// rounding, taken absolutely. The bounds take gamma(d + 4) for gamma(d + 2) and, for a candidate's norm,
// the largest of all candidates or the query's plus their distance, whichever is smaller.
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
          down_(1.0 / std::sqrt(1.0 - reported_gamma_)) {
        const float largest = std::accumulate(candidate_norms.begin(), candidate_norms.end(), 0.0f,
                                              [](float a, float b) { return std::max(a, b); });
        candidate_root_ = candidate_norms.empty() ? std::numeric_limits<double>::infinity() : norm_root(largest);
    }

    // A float above the kernel distance of every candidate that reports a distance below v (`strict`) or at
    // most v to a query row of placed squared norm `query_norm`: 0 when nothing reports below v = 0, +inf
    // for v = +inf. Backwards from w, the largest float below v (strict) or v itself, in roots, with r
    // bounding the two rows' placed norms:
    //   reported sum:     sqrt sum <= (w + least subnormal) scale / (1 - 2u)
    //   caller's rows:    sqrt T <= (sqrt sum + sqrt slack) / sqrt(1 - gamma)
    //   placed rows:      |a - b| <= sqrt T + e, e = u r (placing) + subnormal steps
    //   kernel:           x <= |a - b|² + gamma r² + slack
    float limit(float query_norm, float v, bool strict) const {
        if (strict && !(v > 0.0f)) return 0.0f;
        if (v == inf) return inf;
        const double w = strict ? std::nextafter(v, 0.0f) : v;
        const double sum_root = (w + least_subnormal) * scale_ / (1.0 - 2.0 * unit_roundoff);
        const double true_root = (sum_root + root_slack_) * down_;
        const double q = norm_root(query_norm), big = candidate_root_;
        // |a - b| <= true_root + placing (q + min(big, q + |a - b|)) + row slack, solved for |a - b|
        const double far = big < std::numeric_limits<double>::infinity() ? true_root + placing_ * (q + big) + row_slack_
                                                                           : big;
        const double close = (true_root + 2.0 * placing_ * q + row_slack_) / (1.0 - placing_);
        const double placed = std::min(far, close) * (1.0 + double_margin);
        const double r = q + std::min(big, q + placed);
        const double e = placing_ * r + row_slack_;
        const double x = ((true_root + e) * (true_root + e) + kernel_gamma_ * r * r + slack_) * (1.0 + double_margin);
        // above the double by more than its float rounding, and by a subnormal step below the normal range
        const double limit = x * (1.0 + 0x1p-20) + 0x1p-148;
        return limit < std::numeric_limits<float>::max() ? static_cast<float>(limit) : inf;
    }

    // Whether a limit lets through kernel distances of more than twice the square of the placed distance
    // `kth` reports: the kernel's rounding is wide against the distances that matter.
    bool wide(float limit, float kth) const {
        const double placed = static_cast<double>(kth) * scale_;
        return static_cast<double>(limit) > 2.0 * placed * placed;
    }

private:
    // An upper bound on the true norm of a placed row from its float32 squared norm.
    double norm_root(float norm) const { return std::sqrt(norm / (1.0 - norm_gamma_) + slack_); }

    double norm_gamma_, kernel_gamma_, reported_gamma_, slack_, placing_, row_slack_, scale_;
    double root_slack_, down_;  // sqrt slack; 1 / sqrt(1 - gamma)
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

// Reference rows that are bitwise copies of one another, met once: their distances to any row are the same
// bits. The kernel's candidates are then the first row of every set of copies, ascending, and a candidate
// measured stands for all its copies. NB: a mass of copies (empty droplets, rows without counts in the
// chosen columns, rounded coordinates) would otherwise tie at the k-th distance of other rows, within the
// kernel's rounding of it, every one of them measured.
struct Copies {
    std::vector<std::uint32_t> firsts;   // empty: no row has a copy
    std::vector<std::size_t> offsets;    // per first row
    std::vector<std::uint32_t> members;  // of firsts[t]: members[offsets[t] ... offsets[t + 1] - 1], ascending

    bool any() const { return !firsts.empty(); }
    Candidates candidates(std::size_t n) const { return any() ? Candidates::of(firsts) : Candidates::every(n); }
};

// The copies among the rows of m: rows hashed, sorted by hash, and equal hashes compared bit for bit.
Copies find_copies(const RowMatrix& m) {
    const std::size_t n = m.n, d = m.d;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keys(n);
    platform::parallel_for(n, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            const float* row = m.row_ptr(i);
            std::uint64_t h = platform::golden_gamma;
            for (std::size_t j = 0; j < d; ++j) {
                std::uint32_t bits;
                std::memcpy(&bits, row + j, sizeof bits);
                h = (h ^ bits) * 0x100000001B3ull;
            }
            keys[i] = {platform::mix64(h), static_cast<std::uint32_t>(i)};
        }
    }, 1024);
    platform::parallel_sort(keys.begin(), keys.end(), std::less<>());
    bool copied = false;
    for (std::size_t t = 1; t < n && !copied; ++t) copied = keys[t].first == keys[t - 1].first;
    if (!copied) return {};
    auto same = [&](std::uint32_t a, std::uint32_t b) {
        return std::memcmp(m.row_ptr(a), m.row_ptr(b), d * sizeof(float)) == 0;
    };
    // first_of[i]: the lowest row equal to row i; runs of one hash hold their rows in ascending order
    std::vector<std::uint32_t> first_of(n);
    std::vector<std::uint32_t> run_firsts;
    for (std::size_t t = 0; t < n;) {
        std::size_t end = t + 1;
        while (end < n && keys[end].first == keys[t].first) ++end;
        run_firsts.clear();
        for (std::size_t u = t; u < end; ++u) {
            const std::uint32_t i = keys[u].second;
            const auto equal =
                std::find_if(run_firsts.begin(), run_firsts.end(), [&](std::uint32_t f) { return same(f, i); });
            first_of[i] = equal == run_firsts.end() ? i : *equal;
            if (first_of[i] == i) run_firsts.push_back(i);
        }
        t = end;
    }
    Copies c;
    std::vector<std::uint32_t> slot(n);
    for (std::size_t i = 0; i < n; ++i)
        if (first_of[i] == i) {
            slot[i] = static_cast<std::uint32_t>(c.firsts.size());
            c.firsts.push_back(static_cast<std::uint32_t>(i));
        }
    c.offsets.assign(c.firsts.size() + 1, 0);
    for (std::size_t i = 0; i < n; ++i) ++c.offsets[slot[first_of[i]] + 1];
    for (std::size_t t = 0; t < c.firsts.size(); ++t) c.offsets[t + 1] += c.offsets[t];
    c.members.resize(n);
    std::vector<std::size_t> next(c.offsets.begin(), c.offsets.end() - 1);
    for (std::size_t i = 0; i < n; ++i) c.members[next[slot[first_of[i]]]++] = static_cast<std::uint32_t>(i);
    return c;
}

struct ExactSearch {
    const SearchRows& queries;
    const SearchRows& ref;
    bool self_test;
    std::size_t k;
    float scale;  // of the reported distances
    ExactPasses passes;
    const Copies& copies;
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

// One query row of a block while the kernel offers it candidates: the k nearest by reported distance so
// far, and the kernel distance below which a candidate may still come before the k-th of them.
struct Pick {
    Nearest nearest;
    std::uint32_t id;  // of the query row
    float norm;        // of the placed row, for the bound
    float limit = inf;
    // Measurements that did not come among the k nearest since the candidate `wide_from` (counted as met)
    // at which the kernel's rounding became wide against the k-th distance (none before).
    std::optional<std::size_t> wide_from;
    std::size_t rejected = 0;
    bool overflowed = false;
};

struct BlockPicks {
    const ExactSearch& s;
    const KernelBound& bound;
    std::vector<Pick> rows;
    // The run of candidates being scanned: where it starts in the candidate list, how many candidates were
    // met before it, and whether every candidate of it comes after those met in the canonical order of
    // equal distances (ids ascending, no copies): then one that merely equals the k-th needs no measuring.
    std::size_t offset = 0, met = 0;
    bool strict = false;
};

// The row handler of the exact search. A candidate below the limit is measured as reported and kept if it
// is among the k nearest; then the limit follows the new k-th. A row whose k-th lies at 0 with candidates
// in ascending order takes nothing more (rows with k copies settle at once); one whose measurements keep
// failing (see reject_rate) is left to a later pass.
struct PickRow {
    BlockPicks& block;
    Pick& pick;

    float limit() const { return pick.limit; }
    // NB: kept out of line, like push_topk, so that the scan's loop keeps its vectors in registers.
    [[gnu::noinline]] void offer(std::uint32_t id, std::uint32_t arrival, float x) {
        if (!(x < pick.limit)) return;
        const ExactSearch& s = block.s;
        const std::uint32_t self = s.self_test ? pick.id : missing_id;
        const auto members = s.members(block.offset + arrival, id);
        const std::size_t met = block.met + arrival;
        if (members.size() == 1 && members[0] == self) return;
        const float v = reported_distance(s.queries.m.row_ptr(pick.id), s.ref.m.row_ptr(id), s.ref.m.d, s.scale);
        if (!offer_members(pick.nearest, members, v, self)) {
            if (pick.wide_from && ++pick.rejected > reject_min &&
                pick.rejected * reject_rate > met - *pick.wide_from + 1) {
                pick.overflowed = true;
                close();
            }
            return;
        }
        if (!pick.nearest.full()) return;
        pick.limit = block.bound.limit(pick.norm, pick.nearest.kth(), block.strict);
        if (pick.limit == 0.0f) close();
        if (!pick.wide_from && block.bound.wide(pick.limit, pick.nearest.kth())) pick.wide_from = met;
    }
    void close() { pick.limit = 0.0f; }  // no kernel distance lies below it: the kernel drops the row
};

// The queries of `qs` against every candidate (of the search's reference, placed as `ref`): finished rows
// go to the search's output, and the ids of those that overflowed are returned.
std::vector<std::uint32_t> pick_block(const ExactSearch& s, const QueryBlock& qs, const SearchRows& ref,
                                      const KernelBound& bound) {
    const std::size_t q = qs.ids.size(), k = s.k;
    std::vector<Neighbour> slots(platform::checked_mul(q, k));
    BlockPicks block{s, bound, {}};
    block.rows.reserve(q);
    for (std::size_t r = 0; r < q; ++r)
        block.rows.push_back(Pick{Nearest(std::span(slots).subspan(r * k, k)), qs.ids[r], qs.norms[r]});
    // The candidates from the block's own rows on come first, then those before them: where the ids follow
    // the data (rows sorted by sample or cluster), a row meets its neighbours early, measures fewer
    // candidates and, far from the centre, leaves for a later pass early. NB: two clusters far apart, each
    // half of the ids, 50000 rows: the first pass took 0.64 s meeting the other cluster first, 0.xx s now.
    // The query's own row is passed over by the handler (it may stand among copies), not by the kernel.
    const Candidates all = s.copies.candidates(s.ref.m.n);
    const std::size_t start = !s.self_test         ? 0
                              : !s.copies.any()    ? std::size_t{qs.ids[0]}
                                                   : static_cast<std::size_t>(std::lower_bound(s.copies.firsts.begin(), s.copies.firsts.end(), qs.ids[0]) - s.copies.firsts.begin());
    auto row_for = [&](std::size_t r) { return PickRow{block, block.rows[r]}; };
    block.offset = start;
    block.strict = !s.copies.any();
    scan_blocks<false, true>(qs, ref, all.subrange(start, all.size() - start), row_for);
    if (start > 0) {
        // ids below every one met: a candidate that equals the k-th may come before it, and rows closed at
        // a k-th of 0 may take one more
        block.offset = 0;
        block.met = all.size() - start;
        block.strict = false;
        for (Pick& p : block.rows)
            if (!p.overflowed && p.nearest.full()) p.limit = bound.limit(p.norm, p.nearest.kth(), false);
        scan_blocks<false, true>(qs, ref, all.subrange(0, start), row_for);
    }
    std::vector<std::uint32_t> overflowed;
    for (Pick& p : block.rows) {
        if (p.overflowed)
            overflowed.push_back(p.id);
        else
            p.nearest.write(s.out_dist(p.id), s.out_ids(p.id));
    }
    return overflowed;
}

std::vector<std::uint32_t> concatenate(std::vector<std::vector<std::uint32_t>> parts) {
    std::vector<std::uint32_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// First pass: blocks of consecutive query rows, placed as the search places every row.
std::vector<std::uint32_t> first_pass(const ExactSearch& s) {
    const std::size_t n_q = s.queries.m.n, block = block_rows(s.k), n_blocks = (n_q + block - 1) / block;
    const KernelBound bound(s.ref.m.d, s.ref.centring, s.ref.norms);
    // NB: every block of queries is searched on its own, so blocks are independent and the answer does not
    // depend on the worker count.
    return concatenate(platform::ordered_map<std::vector<std::uint32_t>>(n_blocks, [&](std::size_t b) {
        const std::size_t lo = b * block, len = std::min(block, n_q - lo);
        std::vector<std::uint32_t> ids(len);
        std::iota(ids.begin(), ids.end(), static_cast<std::uint32_t>(lo));
        const QueryBlock qs{s.queries.m, s.queries.centring, ids, s.queries.norms.subspan(lo, len)};
        return pick_block(s, qs, s.ref, bound);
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
    // NB: lists of some 128 rows, so that k-means leaves few of them astride two clusters even where
    // tight clusters are many (20 clusters among 5000 rows: 9 lists of 512 settled 9 % of the rows, 39
    // lists 79 %). A block costs a product of its rows with every candidate and placing the candidates;
    // the placing is a small part of a product of 128 rows.
    const std::size_t nlist = std::clamp<std::size_t>(left.size() / 128, 1, 8192);
    const auto centroids = kmeans(gathered, nlist, 0, s.queries.centring);
    const InvertedLists lists = invert(assign(gathered, centroids, nlist, s.queries.centring), nlist);
    std::vector<std::span<const std::uint32_t>> groups;
    for (std::size_t c = 0; c < lists.count(); ++c)
        for (std::size_t b = 0; b < lists.list(c).size(); b += block)
            groups.push_back(lists.list(c).subspan(b, std::min(block, lists.list(c).size() - b)));

    return concatenate(platform::ordered_map<std::vector<std::uint32_t>>(groups.size(), [&](std::size_t g) {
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
            query_norms[i] = lane_norm(placed.data(), d);
        }
        // the candidates' norms are summed as the kernel places them
        const SearchRows ref{s.ref.m, local, {}};
        const KernelBound bound(d, local, {});
        return pick_block(s, QueryBlock{s.queries.m, local, ids, query_norms}, ref, bound);
    }));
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

// NB: finding copies costs a pass over the reference and a sort, nothing against a search of 256 queries
constexpr std::size_t copies_min_queries = 256;
constexpr int max_regrouped_passes = 3;

ExactCounts search(const SearchRows& queries, const SearchRows& ref, bool self_test, std::size_t k,
                   WorkingRows& out, ExactPasses passes) {
    const std::size_t n_q = queries.m.n;
    VARROW_CHECK(ref.m.n > (self_test ? 1u : 0u), "exact search without candidates");
    VARROW_CHECK(k >= 1 && k <= ref.m.n - (self_test ? 1 : 0),
                 "exact search asked for more neighbours than candidates");
    VARROW_CHECK(out.idx.size() == platform::checked_mul(n_q, k) && out.dist.size() == out.idx.size(),
                 "exact search: result rows do not match");
    VARROW_CHECK(queries.norms.size() == n_q && ref.norms.size() == ref.m.n, "row norms do not match their matrix");
    const Copies copies = n_q >= copies_min_queries ? find_copies(ref.m) : Copies{};
    const ExactSearch s{queries, ref, self_test, k, ref.centring.rerank_scale(), passes, copies, out};
    ExactCounts counts{};
    std::vector<std::uint32_t> left(n_q);
    std::iota(left.begin(), left.end(), std::uint32_t{0});
    if (passes.first) left = first_pass(s);
    counts.first_pass = n_q - left.size();
    // NB: a group may straddle clusters (k-means leaves a centroid between two), so the rows its pass
    // leaves are grouped again among themselves
    // (rows without columns all lie at distance 0 and settle in the first pass)
    for (int pass = 0; passes.regrouped && pass < max_regrouped_passes && !left.empty() && ref.m.d > 0; ++pass) {
        auto still = regrouped_pass(s, left);
        counts.regrouped += left.size() - still.size();
        if (still.size() == left.size()) break;
        left = std::move(still);
    }
    direct_pass(s, left);
    counts.direct = left.size();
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
