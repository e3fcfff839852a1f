// Per-thread housekeeping (the vector-state clean after wide matrix routines) must reach every thread of
// the pool once per request without a rendezvous, and every thread must compute in the default
// floating-point mode whatever mode its caller is in; which threads ran what cannot be seen from Python.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/parallel.hpp"

namespace {

using varrow::platform::for_each_index;
using varrow::platform::run_on_every_thread;
using varrow::platform::worker_count;

// NB: never destroyed: workers still catch up on a pending run while they leave the pool at exit.
std::mutex& runs_mutex = *new std::mutex;
auto& runs = *new std::map<std::thread::id, int>;  // per thread: how often it ran the housekeeping

void record_run() {
    std::lock_guard<std::mutex> lock(runs_mutex);
    ++runs[std::this_thread::get_id()];
}

std::map<std::thread::id, int> runs_so_far() {
    std::lock_guard<std::mutex> lock(runs_mutex);
    return runs;
}

// One parallel step of a task per pool thread, each task held until all have started, so that every
// thread of the pool (the caller included) is known to have started a task. Returns their ids.
std::set<std::thread::id> occupy_every_thread() {
    const std::size_t n = worker_count();
    std::atomic<std::size_t> started{0};
    std::mutex ids_mutex;
    std::set<std::thread::id> ids;
    for_each_index(n, [&](std::size_t) {
        {
            std::lock_guard<std::mutex> lock(ids_mutex);
            ids.insert(std::this_thread::get_id());
        }
        started.fetch_add(1);
        // NB: only a guard against a hang should the pool never fill; the test then fails on the count.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (started.load() < n && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    });
    return ids;
}

void expect_every_thread_ran(const std::set<std::thread::id>& threads, int times) {
    auto ran = runs_so_far();
    EXPECT_EQ(ran.size(), threads.size());
    for (const auto& id : threads) EXPECT_EQ(ran[id], times);
}

TEST(Housekeeping, ReachesEveryPoolThreadOnceForAllPendingRequests) {
    // Every thread catches up on whatever earlier tests asked for; counting starts after that.
    const std::set<std::thread::id> threads = occupy_every_thread();
    ASSERT_EQ(threads.size(), worker_count());
    {
        std::lock_guard<std::mutex> lock(runs_mutex);
        runs.clear();
    }

    // Asked for right after a step, while the workers may still be in the pool looking for work.
    run_on_every_thread(&record_run);
    EXPECT_EQ(runs_so_far()[std::this_thread::get_id()], 1) << "the caller runs it at once";
    ASSERT_EQ(occupy_every_thread(), threads);
    expect_every_thread_ran(threads, 1);

    // Nothing new was asked for: further steps do not run it again.
    occupy_every_thread();
    expect_every_thread_ran(threads, 1);

    // Asked for while the workers have gone to sleep outside the pool.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run_on_every_thread(&record_run);
    occupy_every_thread();
    expect_every_thread_ran(threads, 2);

    // Two requests before the workers run anything count as one pending run each thread catches up on.
    run_on_every_thread(&record_run);
    run_on_every_thread(&record_run);
    occupy_every_thread();
    auto ran = runs_so_far();
    EXPECT_EQ(ran[std::this_thread::get_id()], 4);
    for (const auto& id : threads) {
        if (id != std::this_thread::get_id()) {
            EXPECT_EQ(ran[id], 3);
        }
    }
}

TEST(Housekeeping, NeverWaitsForBusyWorkers) {
    // A request made from inside a parallel step, with every other thread held busy in that step,
    // returns at once: it must not wait for workers that cannot run it until the step ends. The busy
    // threads give up after a few seconds, so a request that waits for them fails the test, not the run.
    const auto patience = std::chrono::seconds(5);
    std::atomic<bool> requested{false}, all_started{true}, gave_up{false};
    const std::size_t n = worker_count();
    std::atomic<std::size_t> started{0};
    for_each_index(n, [&](std::size_t i) {
        started.fetch_add(1);
        const auto give_up = std::chrono::steady_clock::now() + patience;
        if (i == 0) {
            while (started.load() < n && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
            if (started.load() < n) all_started.store(false);
            run_on_every_thread(&record_run);
            requested.store(true);
        } else {
            while (!requested.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
            if (!requested.load()) gave_up.store(true);
        }
    });
    ASSERT_TRUE(all_started.load()) << "the pool never ran one task per thread";
    EXPECT_FALSE(gave_up.load()) << "the request waited for the busy workers";
}

// A thread's floating-point mode: the control bits of MXCSR and the x87 control word.
using FpMode = std::pair<unsigned, unsigned short>;

FpMode mode_now() {
    unsigned short x87;
    __asm__ volatile("fnstcw %0" : "=m"(x87));
    return {_mm_getcsr() & ~varrow::platform::mxcsr_flags, x87};
}

void set_mode(FpMode m) {
    _mm_setcsr(m.first);
    __asm__ volatile("fldcw %0" : : "m"(m.second));
}

// The modes seen by the tasks of a step.
struct SeenModes {
    std::mutex mutex;
    std::set<FpMode> modes;
    void record() {
        const FpMode m = mode_now();
        std::lock_guard<std::mutex> lock(mutex);
        modes.insert(m);
    }
};

TEST(FloatingPointMode, EveryStepRunsInTheDefaultModeWhateverTheCallersMode) {
    // Flush-to-zero, denormals-are-zero and rounding upward, as a host might have set them before the
    // first call (which creates the pool here: each test runs in a process of its own).
    const FpMode host{varrow::platform::default_mxcsr | 0x8040u | 0x4000u, 0x0b7f};
    const FpMode default_mode{varrow::platform::default_mxcsr, varrow::platform::default_x87_control};
    const FpMode before = mode_now();
    set_mode(host);
    SeenModes seen;
    const std::size_t n = 64 * worker_count();
    auto spin = [] {
        volatile std::uint64_t x = 0;
        for (int i = 0; i < 20000; ++i) x = x + 1;
    };
    varrow::platform::parallel_for(n, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) spin();
        seen.record();
    });
    for_each_index(n, [&](std::size_t) {
        spin();
        varrow::platform::isolated([&] { seen.record(); });
    });
    varrow::platform::fork_join([&] { seen.record(); }, [&] { seen.record(); });
    std::vector<std::uint32_t> keys(1 << 18);
    std::iota(keys.begin(), keys.end(), 0u);
    for (auto& k : keys) k *= 2654435761u;
    std::atomic<std::size_t> comparisons{0};
    varrow::platform::parallel_sort(keys.begin(), keys.end(), [&](std::uint32_t x, std::uint32_t y) {
        if (comparisons.fetch_add(1, std::memory_order_relaxed) % 4096 == 0) seen.record();
        return x < y;
    });
    const FpMode after = mode_now();
    set_mode(before);
    EXPECT_EQ(seen.modes, std::set<FpMode>{default_mode});
    EXPECT_EQ(after, host) << "the caller's mode is its own again";
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

}  // namespace
