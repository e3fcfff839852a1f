#include "umap/sgd.hpp"

#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/failure.hpp"
#include "platform/fp_mode.hpp"
#include "platform/order.hpp"
#include "platform/parallel.hpp"
#include "platform/rng.hpp"
#include "umap/threads.hpp"

namespace varrow::umap::sgd {

namespace {

// Flush-to-zero (bit 15) and denormals-are-zero (bit 6) of MXCSR: denormal inputs and results of the
// updates read and write as zero, which keeps the inner loop off the slow microcode path. The rest of the
// mode is the default, whatever the thread was in.
constexpr unsigned ftz_daz = 0x8040u;
void set_fp_mode() { _mm_setcsr(platform::default_mxcsr | ftz_daz | (_mm_getcsr() & platform::mxcsr_flags)); }

// Restores the calling thread's MXCSR when the optimiser returns (also when it throws).
struct FpModeGuard {
    unsigned saved = _mm_getcsr();
    ~FpModeGuard() { _mm_setcsr(saved); }
};

inline float clamp4(float x) { return x < -4.0f ? -4.0f : (x > 4.0f ? 4.0f : x); }

// Truncates toward zero, saturating at the ends of int64 (NaN gives 0).
std::int64_t to_count(float q) {
    if (std::isnan(q)) return 0;
    if (q >= 0x1p63f) return std::numeric_limits<std::int64_t>::max();
    if (q <= -0x1p63f) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(q);
}

inline float sq_dist(const float* x, const float* y, std::size_t dim) {
    float d2 = 0.0f;
    for (std::size_t j = 0; j < dim; ++j) {
        float t = x[j] - y[j];
        d2 += t * t;
    }
    return d2;
}

// Everything one call works on besides the graph.
struct Work {
    std::vector<Sample> samples;
    std::vector<float> eps, eps_neg, next_pos, next_neg;
    std::vector<float> cur, snapshot;
    std::size_t n_epochs = 0;
    StepContext base;  // everything but the epoch, its alpha and the snapshot

    StepContext context(std::size_t epoch, bool threaded) const {
        StepContext c = base;
        c.snapshot = threaded ? snapshot.data() : nullptr;
        c.epoch = epoch;
        c.alpha = 1.0f - static_cast<float>(epoch) / static_cast<float>(n_epochs);
        return c;
    }
};

// The largest edge weight, from which the sampling threshold is taken; 0 when there is no positive weight.
float max_weight(const graph::UmapGraph& g) {
    float wmax = 0.0f;
    for (const auto& e : g.edges)
        if (e.weight > wmax) wmax = e.weight;  // NaN weights never win
    return wmax;
}

// The edges heavy enough to be sampled at least once over the run, sorted by (head, tail).
std::vector<Sample> sample_list(const graph::UmapGraph& g, float wmax, std::size_t n_epochs) {
    const float threshold = wmax / static_cast<float>(n_epochs);
    std::vector<Sample> samples;
    for (const auto& e : g.edges) {
        VARROW_CHECK(e.row < g.n && e.col < g.n, "graph edge outside the vertex range");
        if (e.weight >= threshold)
            samples.push_back({static_cast<std::uint32_t>(e.row), static_cast<std::uint32_t>(e.col), e.weight});
    }
    // NB: the sort is unstable and parallel; ordering equal (head, tail) by the weight's total-order key as
    // well makes tied samples bit-identical (-0 and +0 differ), so the sample indices (and hence the negative
    // samples) never depend on it.
    platform::parallel_sort(samples.begin(), samples.end(), [](const Sample& x, const Sample& y) {
        if (x.head != y.head) return x.head < y.head;
        if (x.tail != y.tail) return x.tail < y.tail;
        return platform::total_order_key(x.weight) < platform::total_order_key(y.weight);
    });
    return samples;
}

void serial_schedule(Work& w) {
    constexpr std::size_t chunk = 4096;
    const std::size_t m = w.samples.size();
    for (std::size_t epoch = 0; epoch < w.n_epochs; ++epoch) {
        set_fp_mode();
        const StepContext ctx = w.context(epoch, false);
        for (std::size_t start = 0; start < m; start += chunk) {
            std::size_t len = std::min(chunk, m - start);
            run_chunk<Variant::serial>(ctx, start, std::span(w.next_pos).subspan(start, len),
                                       std::span(w.next_neg).subspan(start, len));
        }
    }
}

// Part boundaries over the sorted samples, moved forward so that no head is split between two parts.
std::vector<std::size_t> head_partition(const std::vector<Sample>& samples, std::size_t parts) {
    const std::size_t m = samples.size();
    std::vector<std::size_t> bounds(parts + 1, 0);
    for (std::size_t t = 1; t < parts; ++t) {
        std::size_t b = static_cast<std::size_t>((static_cast<unsigned __int128>(m) * t) / parts);
        if (b >= 1 && b < m)
            while (b < m && samples[b].head == samples[b - 1].head) ++b;
        bounds[t] = std::min(b, m);
    }
    bounds[parts] = m;
    return bounds;
}

// A run of consecutive samples of one part's sub-step, cut where the head changes.
struct Piece {
    std::size_t begin, end;
};

// The pieces of every sub-step, part by part: pieces[u][t] are the samples [lo + ⌊u·len/S⌋, lo +
// ⌊(u+1)·len/S⌋) of part t (lo, len its start and length, S the number of sub-steps), cut into runs of
// about `piece_len` samples without splitting a head.
std::vector<std::vector<std::vector<Piece>>> sub_step_pieces(const std::vector<Sample>& samples,
                                                             const std::vector<std::size_t>& bounds,
                                                             std::size_t sub_steps) {
    constexpr std::size_t pieces_per_slice = 16, min_piece = 256;
    const std::size_t parts = bounds.size() - 1;
    std::vector<std::vector<std::vector<Piece>>> pieces(sub_steps, std::vector<std::vector<Piece>>(parts));
    for (std::size_t t = 0; t < parts; ++t) {
        const std::size_t lo = bounds[t], len = bounds[t + 1] - lo;
        for (std::size_t u = 0; u < sub_steps; ++u) {
            const std::size_t s0 = lo + u * len / sub_steps, s1 = lo + (u + 1) * len / sub_steps;
            const std::size_t piece_len = std::max(min_piece, (s1 - s0) / pieces_per_slice);
            for (std::size_t b = s0; b < s1;) {
                std::size_t e = std::min(s1, b + piece_len);
                while (e < s1 && samples[e].head == samples[e - 1].head) ++e;
                pieces[u][t].push_back({b, e});
                b = e;
            }
        }
    }
    return pieces;
}

// Hands out the pieces of one part in a sub-step; on a line of its own, as every thread polls it.
struct alignas(64) PieceCounter {
    std::atomic<std::size_t> next{0};
};

void threaded_schedule(Work& w) {
    constexpr std::size_t sub_steps = 16;
    const std::size_t parts = std::max<std::size_t>(platform::worker_count(), 1);
    const std::vector<std::size_t> bounds = head_partition(w.samples, parts);
    const auto pieces = sub_step_pieces(w.samples, bounds, sub_steps);
    std::vector<PieceCounter> claimed(parts);
    Barrier barrier(static_cast<std::uint32_t>(parts));
    run_scoped_threads(parts, barrier, [&](std::size_t t) {
        set_fp_mode();
        const std::size_t lo = bounds[t], len = bounds[t + 1] - lo;
        std::size_t row_lo = 0, row_hi = 0;
        if (len > 0) {
            row_lo = w.samples[lo].head * w.base.dim;
            row_hi = (static_cast<std::size_t>(w.samples[lo + len - 1].head) + 1) * w.base.dim;
        }
        for (std::size_t epoch = 0; epoch < w.n_epochs; ++epoch) {
            const StepContext ctx = w.context(epoch, true);
            for (std::size_t u = 0; u < sub_steps; ++u) {
                std::copy(w.cur.begin() + row_lo, w.cur.begin() + row_hi, w.snapshot.begin() + row_lo);
                claimed[t].next.store(0, std::memory_order_relaxed);  // nobody claims before the barrier
                if (!barrier.wait()) return;
                // NB: between the barriers every vertex but a piece's heads is read from the snapshot, and
                // a head's samples stay in one piece, in order: a piece moves the same coordinates whichever
                // thread runs it. So a thread done with its own part helps with the others' and the barrier
                // waits for the sub-step's work, not for its slowest part.
                for (std::size_t d = 0; d < parts; ++d) {
                    const std::size_t part = (t + d) % parts;
                    const std::vector<Piece>& todo = pieces[u][part];
                    for (;;) {
                        const std::size_t k = claimed[part].next.fetch_add(1, std::memory_order_relaxed);
                        if (k >= todo.size()) break;
                        const std::size_t b = todo[k].begin, len_k = todo[k].end - b;
                        run_chunk<Variant::threaded>(ctx, b, std::span(w.next_pos).subspan(b, len_k),
                                                     std::span(w.next_neg).subspan(b, len_k));
                    }
                }
                if (!barrier.wait()) return;
            }
        }
    });
}

}  // namespace

namespace {

// The negative samples of one (sample, epoch): the counter-derived draws, taken a few ahead of their use
// so that the rows they name are asked for early. NB: the rows are random over all n vertices, and their
// cache misses, not the arithmetic, bound the kernel when nothing hides them.
class NegativeDraws {
public:
    NegativeDraws(std::uint64_t state, std::int64_t count, std::uint64_t n, const float* rows, std::size_t dim)
        : state_(state), left_(count), n_(n), rows_(rows), dim_(dim) {
        while (queued_ < ahead && queued_ < left_) queue();
    }
    // The next draw's vertex; call exactly `count` times.
    std::uint64_t next() {
        const std::uint64_t k = ring_[taken_ % ahead];
        ++taken_;
        if (queued_ < left_) queue();
        return k;
    }

private:
    static constexpr std::int64_t ahead = 8;
    void queue() {
        state_ += platform::golden_gamma;
        const std::uint64_t k = platform::mix64(state_) % n_;
        __builtin_prefetch(rows_ + k * dim_);
        ring_[queued_ % ahead] = k;
        ++queued_;
    }
    std::uint64_t state_;
    std::int64_t left_, queued_ = 0, taken_ = 0;
    std::uint64_t n_;
    const float* rows_;
    std::size_t dim_;
    std::uint64_t ring_[ahead];
};

// The kernel for coordinates of D dimensions (D = 0: ctx.dim, known only at run time). A fixed D changes
// no operation or its order, only the loop overhead.
template <Variant V, std::size_t D>
void run_samples(const StepContext& ctx, std::size_t start, std::span<float> next_pos, std::span<float> next_neg) {
    constexpr bool serial = V == Variant::serial;
    const float epoch = static_cast<float>(ctx.epoch);
    const std::size_t dim = D == 0 ? ctx.dim : D;
    float* const cur = ctx.cur;
    const float* const other = serial ? ctx.cur : ctx.snapshot;
    const float a = ctx.a, b = ctx.b, alpha = ctx.alpha;
    const float neg_coeff = (ctx.gamma + ctx.gamma) * b;

    for (std::size_t li = 0; li < next_pos.size(); ++li) {
        if (next_pos[li] > epoch) continue;
        const std::size_t i = start + li;
        const Sample& s = ctx.samples[i];
        float* head = cur + static_cast<std::size_t>(s.head) * dim;
        const std::size_t tail_at = static_cast<std::size_t>(s.tail) * dim;
        const float step = serial ? ctx.eps[i] : ctx.eps[i] * 0.5f;
        __builtin_prefetch(other + tail_at);
        // NB: the attractive updates leave next_neg alone, so the draws can be started before them.
        const std::int64_t n_neg = to_count((epoch - next_neg[li]) / ctx.eps_neg[i]);
        const std::uint64_t state = (static_cast<std::uint64_t>(i) << 21) ^
                                    (static_cast<std::uint64_t>(ctx.epoch) * 0x2545F4914F6CDD1Dull) ^ ctx.seed;
        NegativeDraws draws(state, n_neg, ctx.n, other, dim);

        while (epoch >= next_pos[li]) {
            const float* tail = other + tail_at;
            float d2 = sq_dist(head, tail, dim);
            if (d2 > 0) {
                float p = std::exp(std::log(d2) * b);
                float g = ((p / d2) * ((-2.0f * a) * b)) / (a * p + 1.0f);
                for (std::size_t j = 0; j < dim; ++j) {
                    float delta = clamp4(g * (head[j] - tail[j])) * alpha;
                    head[j] += delta;
                    if constexpr (serial) cur[tail_at + j] -= delta;
                }
            }
            float advanced = next_pos[li] + step;
            // NB: only reachable with epoch counts beyond float precision, where the sum stops moving.
            if (!(advanced > next_pos[li])) {
                next_pos[li] = advanced;
                break;
            }
            next_pos[li] = advanced;
        }

        for (std::int64_t r = 0; r < n_neg; ++r) {
            const std::uint64_t k = draws.next();
            if (k == s.head) continue;
            const float* neg = other + k * dim;
            float d2 = sq_dist(head, neg, dim);
            if (d2 > 0) {
                float p = std::exp(std::log(d2) * b);
                float g = neg_coeff / ((d2 + 0.001f) * (a * p + 1.0f));
                for (std::size_t j = 0; j < dim; ++j) head[j] += clamp4(g * (head[j] - neg[j])) * alpha;
            }
        }
        next_neg[li] = next_neg[li] + static_cast<float>(std::max<std::int64_t>(n_neg, 0)) * ctx.eps_neg[i];
    }
}

}  // namespace

template <Variant V>
void run_chunk(const StepContext& ctx, std::size_t start, std::span<float> next_pos, std::span<float> next_neg) {
    set_fp_mode();
    VARROW_CHECK(next_pos.size() == next_neg.size() && start <= ctx.samples.size() &&
                     next_pos.size() <= ctx.samples.size() - start,
                 "layout chunk outside the sample list");
    if (ctx.dim == 2) run_samples<V, 2>(ctx, start, next_pos, next_neg);
    else run_samples<V, 0>(ctx, start, next_pos, next_neg);
}

template void run_chunk<Variant::serial>(const StepContext&, std::size_t, std::span<float>, std::span<float>);
template void run_chunk<Variant::threaded>(const StepContext&, std::size_t, std::span<float>, std::span<float>);

void optimize_layout(const graph::UmapGraph& graph, std::span<float> coords, std::size_t dim,
                     std::size_t n_epochs, std::uint64_t seed, float a, float b) {
    const std::size_t n = graph.n;
    if (n == 0 || n_epochs == 0 || graph.edges.empty()) return;
    VARROW_CHECK(coords.size() >= platform::checked_mul(n, dim), "layout coordinates shorter than n * dim");
    FpModeGuard caller_mode;

    Work w;
    const float wmax = max_weight(graph);
    w.samples = sample_list(graph, wmax, n_epochs);
    const std::size_t m = w.samples.size();
    if (m == 0) return;
    w.eps.resize(m);
    w.eps_neg.resize(m);
    for (std::size_t i = 0; i < m; ++i) {
        w.eps[i] = wmax / w.samples[i].weight;
        w.eps_neg[i] = w.eps[i] / 5.0f;
    }
    w.next_pos = w.eps;
    w.next_neg = w.eps_neg;
    w.cur.assign(coords.begin(), coords.begin() + n * dim);
    w.n_epochs = n_epochs;
    w.base = {.samples = w.samples, .eps = w.eps, .eps_neg = w.eps_neg, .cur = w.cur.data(), .dim = dim,
              .n = n, .seed = seed, .a = a, .b = b};

    if (platform::worker_count() < 2 || n <= 999) {
        serial_schedule(w);
    } else {
        w.snapshot = w.cur;
        threaded_schedule(w);
    }
    std::copy(w.cur.begin(), w.cur.end(), coords.begin());
}

}  // namespace varrow::umap::sgd
