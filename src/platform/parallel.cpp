#include "platform/parallel.hpp"

#include <malloc.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_scheduler_observer.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "platform/failure.hpp"
#include "platform/fp_mode.hpp"
#include "platform/settled.hpp"

namespace varrow::platform {

namespace {

// Reads a non-negative decimal integer, after blanks and a '+' if any (as strtoull takes them); nullopt when
// unset, empty or not a number. A number beyond 64 bits is a count all the same, too large for any use: SIZE_MAX.
std::optional<std::size_t> env_count(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    const char* sign = v;
    while (std::isspace(static_cast<unsigned char>(*sign))) ++sign;
    if (*sign == '-') return std::nullopt;  // strtoull would negate it
    char* end = nullptr;
    errno = 0;
    const unsigned long long x = std::strtoull(v, &end, 10);
    if (end == v || *end != '\0') return std::nullopt;
    if (errno == ERANGE) return SIZE_MAX;
    return static_cast<std::size_t>(x);
}

std::size_t online_processors() {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 1;
}

// The worker count the environment asks for, and the variable it comes from (nullptr: the default).
struct AskedWorkers {
    std::size_t count;
    const char* variable;
};

AskedWorkers asked_workers() {
    // The first variable holding a positive integer wins; 0 in the first means "the default".
    if (auto n = env_count("VARROW_NUM_THREADS")) {
        if (*n > 0) return {*n, "VARROW_NUM_THREADS"};
    } else if (auto m = env_count("OMP_NUM_THREADS"); m && *m > 0) {
        return {*m, "OMP_NUM_THREADS"};
    }
    return {online_processors(), nullptr};
}

// ---- thread stack size ------------------------------------------------------------------------------

void warn_stack_size(const char* value, const char* what) {
    static std::atomic<bool> warned{false};
    if (warned.exchange(true)) return;
    std::fprintf(stderr, "varrow: VARROW_STACK_SIZE=%s %s\n", value, what);
    std::fflush(stderr);
}

std::size_t system_min_stack() {
    long m = sysconf(_SC_THREAD_STACK_MIN);
    return std::max<std::size_t>(m > 0 ? static_cast<std::size_t>(m) : 0, PTHREAD_STACK_MIN);
}

// NB: glibc's malloc gives each thread that allocates a heap of its own (an arena, 64 MiB of address space
// reserved at once, 128 MiB for a moment as it is aligned), unless one is free (an ended thread's) or the
// number of arenas has reached its limit (then threads share them). A thread that cannot have one is served
// straight from mmap, a page for the smallest block, and tries again at its next allocation.
bool allocates_from_a_heap() {
    void* block = std::malloc(1);
    if (block == nullptr) return false;
    const bool from_heap = malloc_usable_size(block) < static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) / 2;
    std::free(block);
    return from_heap;
}

// The threads of start_threads_with_stack wait until all have started; with heaps they then allocate, one at a
// time (so that the 128 MiB of one heap's making are needed at a time, not of all), and wait until all have.
enum Phase : int { starting, allocating, ending };

struct ProbeThreads {
    std::atomic<int> phase{starting};
    std::mutex one_heap_at_a_time;
    std::atomic<std::size_t> allocated{0};
    std::atomic<bool> without_heap{false};
};

void* probe_thread(void* arg) {
    auto& probe = *static_cast<ProbeThreads*>(arg);
    probe.phase.wait(starting);
    if (probe.phase.load() == allocating) {
        {
            std::lock_guard<std::mutex> lock(probe.one_heap_at_a_time);
            if (!allocates_from_a_heap()) probe.without_heap.store(true);
        }
        probe.allocated.fetch_add(1);
        probe.allocated.notify_all();
        probe.phase.wait(allocating);
    }
    return nullptr;
}

// 0 when `count` threads with stacks of `size` bytes can all exist at once, else the refusal's error
// number. (The pool and the layout optimiser each start about that many.) With `heaps`, each thread also
// allocates while all exist, so that each has the heap that malloc gives a new thread, in the most crowded
// moment; ENOMEM when one could not have it.
int start_threads_with_stack(std::size_t size, std::size_t count, bool heaps = false) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return rc;
    int rc = pthread_attr_setstacksize(&attr, size);
    ProbeThreads probe;
    std::vector<pthread_t> started;
    started.reserve(count);
    for (std::size_t i = 0; rc == 0 && i < count; ++i) {
        pthread_t t;
        rc = pthread_create(&t, &attr, probe_thread, &probe);
        if (rc == 0) started.push_back(t);
    }
    pthread_attr_destroy(&attr);
    if (rc == 0 && heaps) {
        probe.phase.store(allocating);
        probe.phase.notify_all();
        for (std::size_t n = 0; (n = probe.allocated.load()) < started.size();) probe.allocated.wait(n);
        if (probe.without_heap.load()) rc = ENOMEM;
    }
    probe.phase.store(ending);
    probe.phase.notify_all();
    for (pthread_t t : started) pthread_join(t, nullptr);
    return rc;
}

// NB: an unusable value must not reach the thread library: it would fail the first parallel step of
// every call instead of once, here, with a warning.
std::size_t configured_stack_size(std::size_t workers) {
    const char* value = std::getenv("VARROW_STACK_SIZE");
    if (value == nullptr || *value == '\0') return 0;
    auto requested = env_count("VARROW_STACK_SIZE");
    if (!requested) {
        warn_stack_size(value, "is not a byte count; ignored (threads get the system's default stack)");
        return 0;
    }
    std::size_t size = *requested;
    if (size == 0) return 0;
    if (std::size_t min = system_min_stack(); size < min) {
        char what[128];
        std::snprintf(what, sizeof what, "is below the system's minimum thread stack; using %zu bytes", min);
        warn_stack_size(value, what);
        size = min;
    }
    if (int rc = start_threads_with_stack(size, workers); rc != 0) {
        char what[256];
        std::snprintf(what, sizeof what,
                      "is refused by the system for %zu threads (%s); ignored (threads get the system's "
                      "default stack)",
                      workers, std::strerror(rc));
        warn_stack_size(value, what);
        return 0;
    }
    return size;
}

// ---- worker count -----------------------------------------------------------------------------------

std::size_t read_limit(const char* path) {
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) return SIZE_MAX;
    unsigned long long v = 0;
    const bool read = std::fscanf(f, "%llu", &v) == 1;
    std::fclose(f);
    return read && v > 0 ? static_cast<std::size_t>(v) : SIZE_MAX;
}

// The most threads the system would ever let this process have: its limits on tasks, before any exist.
std::size_t task_limit() {
    std::size_t limit = std::min(read_limit("/proc/sys/kernel/threads-max"), read_limit("/proc/sys/kernel/pid_max"));
    rlimit nproc{};
    if (geteuid() != 0 && getrlimit(RLIMIT_NPROC, &nproc) == 0 && nproc.rlim_cur != RLIM_INFINITY)
        limit = std::min<std::size_t>(limit, nproc.rlim_cur);
    return limit;
}

// NB: a count above the processor count is allowed, but not one that the system never lets the process
// run: every call would then fail for want of threads. A layout needs the pool's threads and as many again
// (the optimiser's), so that many must be able to exist at once. A count past the system's task limits is
// not even tried, as trying would use up the tasks of the whole machine for a moment; one within them is
// tried with the smallest stacks (a shortage of memory, like a failure of the default count, is left to
// the pool's creation: MemoryError, and another try at the next call). A count that fails falls back to the
// default, so the machine's processors still serve every call.
std::size_t settle_workers() {
    const AskedWorkers asked = asked_workers();
    const std::size_t online = online_processors();
    if (asked.count <= online) return asked.count;
    const std::size_t needed = asked.count > SIZE_MAX / 2 ? SIZE_MAX : 2 * asked.count - 1;
    if (needed <= task_limit() && start_threads_with_stack(system_min_stack(), needed) == 0) return asked.count;
    return online;
}

void warn_workers_lowered(std::size_t workers) {
    const char* variable = asked_workers().variable;
    std::fprintf(stderr,
                 "varrow: %s=%s asks for more threads than the system lets this process start; using %zu workers "
                 "(one per online processor)\n",
                 variable, std::getenv(variable), workers);
    std::fflush(stderr);
}

// ---- process-wide settings, settled once ---------------------------------------------------------------
// NB: each check starts threads (up to 2W - 1 for W workers): two threads making their first calls at once
// must not both run it, or they take each other's threads from the system's limit and a lowered count wins.

Settled the_workers;
Settled the_stack_size;

// ---- per-thread housekeeping --------------------------------------------------------------------------
// Each routine has a slot and a generation, bumped when the routine is asked for; a thread runs the
// routine when its own record of the slot's generation is behind. The total over all slots lets a
// thread see with one load that nothing is pending.

constexpr std::size_t max_housekeeping = 4;
std::atomic<void (*)()> housekeeping[max_housekeeping];
std::atomic<std::uint64_t> housekeeping_generation[max_housekeeping];
std::atomic<std::uint64_t> housekeeping_total{0};
// NB: initial-exec: a worker reads these first thing on entering the pool, and the general-dynamic access of a
// module loaded at run time goes through glibc's __tls_get_addr, which may allocate on a thread's first touch
// (the block, or a longer table of blocks after later loads) and ends the process when it cannot. This module's
// whole thread-local block (48 bytes) then lives in the static block every thread has from its start: glibc
// 2.36 leaves 1,712 bytes of that free after NumPy's import, 1,664 after this module's.
[[gnu::tls_model("initial-exec")]] thread_local std::uint64_t seen_total = 0;
[[gnu::tls_model("initial-exec")]] thread_local std::uint64_t seen_generation[max_housekeeping] = {};

std::size_t housekeeping_slot(void (*f)()) {
    for (std::size_t i = 0; i < max_housekeeping; ++i) {
        void (*expected)() = nullptr;
        if (housekeeping[i].compare_exchange_strong(expected, f) || expected == f) return i;
    }
    fail("run_on_every_thread: more housekeeping routines than slots");
}

// Lets each pool thread catch up when it joins or leaves the pool: a worker that sits idle in the pool
// when the housekeeping is asked for runs it on leaving, one outside runs it on coming back. A thread that
// joins the pool only after its start (see start_every_worker) makes its exception records as it joins.
struct HousekeepingObserver : tbb::task_scheduler_observer {
    explicit HousekeepingObserver(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) {
        observe(true);
    }
    void on_scheduler_entry(bool) override {
        make_exception_records();
        detail::catch_up_housekeeping();
    }
    void on_scheduler_exit(bool) override { detail::catch_up_housekeeping(); }
};

// ---- the pool ---------------------------------------------------------------------------------------

struct Pool {
    std::unique_ptr<tbb::global_control> stack_control;
    std::unique_ptr<tbb::global_control> parallelism;
    std::unique_ptr<tbb::task_arena> arena;
    std::unique_ptr<HousekeepingObserver> observer;
    bool workers_started = false;
};

std::atomic<Pool*> the_pool{nullptr};
std::mutex pool_creation;
// Set before the thread library is first touched, never cleared: from then on a forked child must not
// touch it (see parallel.hpp).
std::atomic<bool> pool_started{false};
std::atomic<bool> forked_after_start{false};

void after_fork_in_child() {
    if (pool_started.load(std::memory_order_relaxed))
        forked_after_start.store(true, std::memory_order_relaxed);
}

[[maybe_unused]] const int fork_handler_registered = pthread_atfork(nullptr, nullptr, &after_fork_in_child);

// NB: the pool is never destroyed, and while it exists it keeps the thread library's process-wide state alive
// through exit(); without one, exit() tears that state down (the library's handlers run after ours, as it was
// loaded before this module). A daemon thread whose first call created the pool (200 workers) as the interpreter
// exited ended the process ("pure virtual method called") in 12 of 20 runs. So exit waits for a creation in
// progress and keeps the lock: no pool is created after, and a thread that asks for one waits until the process
// ends, which exit does not wait for. Nothing the creating thread needs is held by the exiting one. A child
// forked after the pool started never touches the library, and may have inherited the lock held by a thread it
// lacks: it leaves the lock alone.
struct ClosePoolCreationAtExit {
    ~ClosePoolCreationAtExit() {
        if (!detail::serial_only()) pool_creation.lock();
    }
};
[[maybe_unused]] const ClosePoolCreationAtExit close_pool_creation_at_exit;

// NB: the thread library starts a worker only when work first asks for it, and a worker's first exception
// makes the C++ runtime's thread-local records (a library loaded at run time gets them on first use). Both
// end the process when memory has run out by then: a pool first used for a small step, then an address-space
// limit, then a failed allocation in a fresh worker (or the worker's start itself) did so at 4 exits in 10. So
// every worker is started here, right after the check that its stack can be had, and makes its records at
// once (make_exception_records), or says that it lacks the memory for them. The rendezvous cannot deadlock
// with another caller: the pool is not yet published. It gives up after a second, should the library hold
// some workers back (another arena in the process may be using them); those make their records as they join
// (HousekeepingObserver).
// Returns how many of the pool's threads lack their records.
std::size_t start_every_worker(tbb::task_arena& arena, std::size_t workers) {
    if (workers <= 1) return 0;
    std::atomic<std::size_t> arrived{0}, lacking{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    arena.execute([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, workers, 1),
                          [&](const tbb::blocked_range<std::size_t>&) {
                              if (!make_exception_records()) lacking.fetch_add(1, std::memory_order_relaxed);
                              arrived.fetch_add(1, std::memory_order_acq_rel);
                              while (arrived.load(std::memory_order_acquire) < workers &&
                                     std::chrono::steady_clock::now() < deadline)
                                  std::this_thread::yield();
                          },
                          tbb::simple_partitioner());
    });
    return lacking.load(std::memory_order_relaxed);
}

// The pool's parts; no thread starts yet (the thread library starts its workers when work first comes).
std::unique_ptr<Pool> build_pool(std::size_t workers, std::size_t stack_size) {
    auto pool = std::make_unique<Pool>();
    if (stack_size > 0)
        pool->stack_control =
            std::make_unique<tbb::global_control>(tbb::global_control::thread_stack_size, stack_size);
    // TBB's default worker limit is the machine's processor count: lift it when more are asked for.
    if (workers > static_cast<std::size_t>(tbb::info::default_concurrency()))
        pool->parallelism =
            std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, workers);
    pool->arena = std::make_unique<tbb::task_arena>(static_cast<int>(workers), 1);
    {
        // NB: the arena runs everything given to it (the caller's part included) in the floating-point mode
        // of the thread that initialises it, whatever mode a later caller is in.
        const DefaultFpMode default_mode;
        pool->arena->initialize();
    }
    pool->observer = std::make_unique<HousekeepingObserver>(*pool->arena);
    return pool;
}

// NB: the thread library starts its workers from threads of its own, where a refused start, or a failed
// allocation as a worker sets itself up, cannot be caught and ends the process. So the workers' stacks, and
// some room for each beside it, are had at once first, and a process that cannot have them now (an
// address-space or thread limit) gets MemoryError, with the workers left to a later call. Had after the pool's
// parts, whose making (the library's allocator and arena, some 7 MiB) would otherwise take the room found
// here: glibc keeps only 40 MiB of the stacks of ended threads for reuse, and maps the rest again.
// Each worker also allocates as it starts, and malloc then makes it a heap, where there is room for one: a
// worker started early took, by its heap, the room found for a later one's stack. So the check's threads make
// those heaps too, beside all the stacks; glibc hands the heap of an ended thread to the next new thread that
// allocates, so the workers need only the stacks' room. A check thread that gets no heap is a shortage: its
// worker would try again at a less crowded moment, and its heap could take a later stack's room.
constexpr std::size_t room_beside_each_stack = std::size_t{1} << 20;  // what the library's allocator maps at once

void check_worker_stacks(std::size_t workers, std::size_t stack_size) {
    if (workers <= 1) return;
    const std::size_t stack =
        stack_size > 0 ? stack_size : tbb::global_control::active_value(tbb::global_control::thread_stack_size);
    const std::size_t room = (workers - 1) * room_beside_each_stack;
    void* held = mmap(nullptr, room, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (held == MAP_FAILED) throw std::bad_alloc();
    const int rc = start_threads_with_stack(stack, workers - 1, true);
    munmap(held, room);
    if (rc == EAGAIN || rc == ENOMEM) throw std::bad_alloc();
}

// A pool built, but not yet published because its workers could not be started or some of them lacked the
// memory for their exception records: the next call that needs the pool tries again. Guarded by
// pool_creation.
Pool* unfinished_pool = nullptr;

Pool& create_pool() {
    std::size_t workers = worker_count();
    std::size_t stack_size = thread_stack_size();
    // NB: before the lock, so that a child forked while the lock is held never waits for it.
    pool_started.store(true);
    std::lock_guard<std::mutex> lock(pool_creation);
    if (Pool* existing = the_pool.load(std::memory_order_acquire)) return *existing;
    if (unfinished_pool == nullptr) unfinished_pool = build_pool(workers, stack_size).release();
    if (!unfinished_pool->workers_started) {
        check_worker_stacks(workers, stack_size);
        unfinished_pool->workers_started = true;
    }
    if (start_every_worker(*unfinished_pool->arena, workers) > 0) throw std::bad_alloc();
    Pool* pool = std::exchange(unfinished_pool, nullptr);
    the_pool.store(pool, std::memory_order_release);
    return *pool;
}

}  // namespace

namespace detail {

bool serial_only() { return forked_after_start.load(std::memory_order_relaxed); }

void catch_up_housekeeping() {
    std::uint64_t total = housekeeping_total.load(std::memory_order_acquire);
    if (total == seen_total) [[likely]] return;
    seen_total = total;
    for (std::size_t i = 0; i < max_housekeeping; ++i) {
        std::uint64_t generation = housekeeping_generation[i].load(std::memory_order_acquire);
        if (generation == seen_generation[i]) continue;
        seen_generation[i] = generation;
        housekeeping[i].load(std::memory_order_acquire)();
    }
}

}  // namespace detail

tbb::task_arena& pool() {
    VARROW_CHECK(!detail::serial_only(),
                 "the worker pool cannot be used in a process forked after it started");
    Pool* p = the_pool.load(std::memory_order_acquire);
    return *(p != nullptr ? p : &create_pool())->arena;
}

std::size_t worker_count() {
    return the_workers.get([] {
        const std::size_t workers = settle_workers();
        if (workers != asked_workers().count) warn_workers_lowered(workers);
        return workers;
    });
}

std::size_t thread_stack_size() {
    return the_stack_size.get([] { return configured_stack_size(worker_count()); });
}

void run_on_every_thread(void (*f)()) {
    std::size_t slot = housekeeping_slot(f);
    seen_generation[slot] = housekeeping_generation[slot].fetch_add(1, std::memory_order_acq_rel) + 1;
    housekeeping_total.fetch_add(1, std::memory_order_acq_rel);
    f();
}

}  // namespace varrow::platform
