// The process-wide worker pool and the few parallel patterns the engines use. This header (with
// parallel.cpp) is the only place that includes TBB: engines describe their work as index ranges and
// per-part functions, and stay readable and testable as serial code.
//
// Exceptions thrown inside a task cancel the rest of the step and are rethrown on the calling thread. Every
// step runs in the default floating-point mode (fp_mode.hpp), on the caller's thread as on the workers,
// whatever mode the caller or the thread that created the pool is in.
//
// A process forked after the pool existed cannot use it: the pool's threads are not copied into the
// child, and locks that they (or another caller) held at the fork stay held for ever. Such a child runs
// every parallel step on the calling thread instead, with the same worker count, so that it computes
// exactly what the parent would.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/parallel_sort.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "platform/fp_mode.hpp"

namespace varrow::platform {

// The pool, created on first use with worker_count() threads and the thread stack size from
// VARROW_STACK_SIZE.
tbb::task_arena& pool();

// Number of threads that run a parallel step (the caller included), settled once per process, before the
// pool exists, from VARROW_NUM_THREADS, then OMP_NUM_THREADS (the first positive integer wins; 0 in the
// first means the default: one worker per online processor). A count above the processor count whose
// threads the system does not let the process start is lowered to the default, with one warning.
std::size_t worker_count();

// Stack size in bytes for threads the engines start themselves (0: the system default). A value of
// VARROW_STACK_SIZE below the system's minimum is raised to it, one with which no thread can be started
// (or that is no byte count) is ignored; either is reported once on standard error.
std::size_t thread_stack_size();

namespace detail {
// True in a process forked after the pool was created (see above).
bool serial_only();
// Runs the pending per-thread housekeeping (run_on_every_thread) if this thread has not yet run it.
void catch_up_housekeeping();
}  // namespace detail

// f(lo, hi) over sub-ranges of [0, n) chosen by the pool's adaptive splitting; f must not depend on how
// the range is split.
template <class F>
void parallel_for(std::size_t n, F&& f, std::size_t grain = 1) {
    if (n == 0) return;
    if (detail::serial_only()) {
        const DefaultFpMode default_mode;
        f(std::size_t{0}, n);
        return;
    }
    pool().execute([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                              detail::catch_up_housekeeping();
                              f(r.begin(), r.end());
                          });
    });
}

// f(i) for every i in [0, n), each index its own task (dynamic scheduling of uneven work).
template <class F>
void for_each_index(std::size_t n, F&& f) {
    if (n == 0) return;
    if (detail::serial_only()) {
        const DefaultFpMode default_mode;
        for (std::size_t i = 0; i < n; ++i) f(i);
        return;
    }
    pool().execute([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                              detail::catch_up_housekeeping();
                              for (std::size_t i = r.begin(); i < r.end(); ++i) f(i);
                          },
                          tbb::simple_partitioner());
    });
}

// Ordered map: result[i] = f(i) for i in [0, n), computed in parallel, returned in index order.
template <class T, class F>
std::vector<T> ordered_map(std::size_t n, F&& f) {
    std::vector<std::optional<T>> slots(n);
    for_each_index(n, [&](std::size_t i) { slots[i].emplace(f(i)); });
    std::vector<T> out;
    out.reserve(n);
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
}

// Deterministic reduction: parts are mapped in parallel, then folded into `acc` strictly in part order
// on the calling thread, so the result never depends on the worker count or the schedule.
template <class T, class Map, class Fold>
T reduce_in_order(std::size_t n_parts, T acc, Map&& map, Fold&& fold) {
    auto parts = ordered_map<decltype(map(std::size_t{0}))>(n_parts, map);
    for (auto& p : parts) fold(acc, std::move(p));
    return acc;
}

// Parallel unstable sort.
template <class It, class Cmp>
void parallel_sort(It first, It last, Cmp&& cmp) {
    if (detail::serial_only()) {
        const DefaultFpMode default_mode;
        std::sort(first, last, cmp);
        return;
    }
    pool().execute([&] { tbb::parallel_sort(first, last, cmp); });
}

// Runs both functions, possibly at the same time, and returns when both are done.
template <class F, class G>
void fork_join(F&& f, G&& g) {
    if (detail::serial_only()) {
        const DefaultFpMode default_mode;
        f();
        g();
        return;
    }
    pool().execute([&] {
        tbb::parallel_invoke(
            [&] {
                detail::catch_up_housekeeping();
                f();
            },
            [&] {
                detail::catch_up_housekeeping();
                g();
            });
    });
}

// Runs `f` inside the pool with nested parallel steps isolated: a thread waiting inside `f` only takes
// work that `f` itself spawned, so work of other tasks cannot interleave with (and reorder) it.
template <class F>
auto isolated(F&& f) {
    if (detail::serial_only()) return f();
    return tbb::this_task_arena::isolate(std::forward<F>(f));
}

// Per-thread housekeeping that must never block the caller: runs `f` now on the calling thread, and once
// on every other thread of the pool when that thread next joins or leaves the pool or starts a task of
// ours, whichever comes first. A rendezvous of all workers is avoided on purpose: it deadlocks when
// two callers use the pool at once. Meant for a few fixed routines (at most four in a process).
void run_on_every_thread(void (*f)());

}  // namespace varrow::platform
