// The layout optimiser's own threads: a group of scoped operating-system threads that meet at one
// reusable barrier. A thread that fails, or one that cannot be started, aborts the barrier so that no
// other thread stays blocked on it, and the failure reaches the thread that started the group.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>

namespace varrow::umap::sgd {

// A barrier for a fixed number of participants, reusable round after round, that can be abandoned.
class Barrier {
public:
    explicit Barrier(std::uint32_t participants) : participants_(participants) {}
    Barrier(const Barrier&) = delete;
    Barrier& operator=(const Barrier&) = delete;

    // Blocks until every participant has arrived in this round; false once the barrier has been aborted
    // (then the caller must stop taking part).
    bool wait();
    // Releases every waiting participant and makes every later wait return false at once.
    void abort();

private:
    // Pause instructions (some 10 µs) a waiting participant spins through without a new arrival before it
    // sleeps.
    static constexpr std::uint32_t quiet_pauses = 512;

    const std::uint32_t participants_;
    // NB: on lines of their own: arrivals hammer arrived_ while the early comers poll round_.
    alignas(64) std::atomic<std::uint32_t> arrived_{0};
    alignas(64) std::atomic<std::uint32_t> round_{0};
    alignas(64) std::atomic<bool> aborted_{false};
};

// Runs body(t) for t = 0 … count - 1, each on a new thread (with the platform's stack size when one is
// set), and returns when all have ended. The first failure thrown by a body aborts `barrier` and is
// rethrown here. When a thread cannot be started the barrier is aborted, the threads already running are
// joined and the call stops: with std::bad_alloc when the system lacked the resources (EAGAIN, ENOMEM),
// otherwise with the internal-failure exception; `refuse_start_of` pretends that the thread of that index
// was refused for want of resources (tests only).
void run_scoped_threads(std::size_t count, Barrier& barrier, const std::function<void(std::size_t)>& body,
                        std::size_t refuse_start_of = std::numeric_limits<std::size_t>::max());

}  // namespace varrow::umap::sgd
