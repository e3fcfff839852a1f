#include "platform/parallel.hpp"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace varrow::platform {

namespace {

// Reads a non-negative integer; nullopt when unset, empty or not a number.
std::optional<std::size_t> env_count(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    unsigned long long x = std::strtoull(v, &end, 10);
    if (errno != 0 || end == v || *end != '\0' || v[0] == '-') return std::nullopt;
    return static_cast<std::size_t>(x);
}

std::size_t configured_workers() {
    // The first variable holding a positive integer wins; 0 in the first means "the default".
    if (auto n = env_count("VARROW_NUM_THREADS")) {
        if (*n > 0) return *n;
    } else if (auto m = env_count("OMP_NUM_THREADS"); m && *m > 0) {
        return *m;
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 1;
}

struct Pool {
    std::size_t workers;
    std::size_t stack_size;
    std::unique_ptr<tbb::global_control> stack_control;
    std::unique_ptr<tbb::task_arena> arena;
};

Pool& the_pool() {
    static Pool* p = [] {
        auto* pool = new Pool;
        pool->workers = configured_workers();
        pool->stack_size = env_count("VARROW_STACK_SIZE").value_or(0);
        if (pool->stack_size > 0)
            pool->stack_control = std::make_unique<tbb::global_control>(
                tbb::global_control::thread_stack_size, pool->stack_size);
        // TBB's default worker limit is the machine's processor count: lift it when more are asked for.
        if (pool->workers > static_cast<std::size_t>(tbb::info::default_concurrency())) {
            static tbb::global_control parallelism(tbb::global_control::max_allowed_parallelism,
                                                   pool->workers);
        }
        pool->arena = std::make_unique<tbb::task_arena>(static_cast<int>(pool->workers), 1);
        pool->arena->initialize();
        return pool;
    }();
    return *p;
}

}  // namespace

tbb::task_arena& pool() { return *the_pool().arena; }

std::size_t worker_count() { return the_pool().workers; }

std::size_t thread_stack_size() { return the_pool().stack_size; }

void enqueue_per_worker(void (*f)()) {
    auto& arena = pool();
    std::size_t n = worker_count();
    for (std::size_t i = 1; i < n; ++i) arena.enqueue([f] { f(); });
}

}  // namespace varrow::platform
