#include "umap/threads.hpp"

#include <pthread.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/failure.hpp"
#include "platform/parallel.hpp"

namespace varrow::umap::sgd {

bool Barrier::wait() {
    const std::uint32_t round = round_.load(std::memory_order_acquire);
    if (aborted_.load(std::memory_order_acquire)) return false;
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == participants_) {
        // NB: reset before opening the next round; nobody can arrive again until round_ moves.
        arrived_.store(0, std::memory_order_relaxed);
        round_.fetch_add(1, std::memory_order_acq_rel);
        round_.notify_all();
    } else {
        // NB: the layout meets here thousands of times a second, and a thread put to sleep costs a wake-up
        // of tens of microseconds or more. Wait awake while the others keep arriving; when none has come
        // for a while, one is probably not running (a busy machine), and spinning would only delay it.
        std::uint32_t seen = arrived_.load(std::memory_order_relaxed), quiet = 0;
        while (quiet < quiet_pauses && round_.load(std::memory_order_acquire) == round) {
            _mm_pause();
            const std::uint32_t now = arrived_.load(std::memory_order_relaxed);
            quiet = now == seen ? quiet + 1 : 0;
            seen = now;
        }
        while (round_.load(std::memory_order_acquire) == round) round_.wait(round, std::memory_order_acquire);
    }
    return !aborted_.load(std::memory_order_acquire);
}

void Barrier::abort() {
    aborted_.store(true, std::memory_order_release);
    round_.fetch_add(1, std::memory_order_acq_rel);
    round_.notify_all();
}

namespace {

struct Group {
    const std::function<void(std::size_t)>* body;
    Barrier* barrier;
    std::mutex error_mutex;
    std::exception_ptr error;
};

struct Slot {
    Group* group;
    std::size_t index;
};

void* thread_main(void* arg) {
    auto* slot = static_cast<Slot*>(arg);
    Group& g = *slot->group;
    try {
        (*g.body)(slot->index);
    } catch (...) {
        // NB: an exception of another language cannot be kept (current_exception() is empty); the layout
        // must still fail, not return as if the thread had done its part
        std::exception_ptr error = std::current_exception();
        if (!error) {
            const char* text = "an exception of no C++ type ended a layout thread";
            platform::report_failure(text);
            error = std::make_exception_ptr(InternalFailure(text));
        }
        {
            std::lock_guard<std::mutex> lock(g.error_mutex);
            if (!g.error) g.error = error;
        }
        g.barrier->abort();
    }
    return nullptr;
}

// 0 on success, else the error number of the refusal.
int start_thread(pthread_t& handle, Slot& slot) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return rc;
    int rc = 0;
    if (std::size_t stack = platform::thread_stack_size(); stack > 0)
        rc = pthread_attr_setstacksize(&attr, std::max<std::size_t>(stack, PTHREAD_STACK_MIN));
    if (rc == 0) rc = pthread_create(&handle, &attr, thread_main, &slot);
    pthread_attr_destroy(&attr);
    return rc;
}

}  // namespace

void run_scoped_threads(std::size_t count, Barrier& barrier, const std::function<void(std::size_t)>& body,
                        std::size_t refuse_start_of) {
    Group group{&body, &barrier, {}, nullptr};
    std::vector<Slot> slots(count);
    std::vector<pthread_t> handles;
    handles.reserve(count);
    int refused = 0;
    for (std::size_t t = 0; t < count; ++t) {
        slots[t] = {&group, t};
        pthread_t handle;
        int rc = t == refuse_start_of ? EAGAIN : start_thread(handle, slots[t]);
        if (rc != 0) {
            refused = rc;
            break;
        }
        handles.push_back(handle);
    }
    // NB: the threads already running would wait for the missing one for ever: release them first.
    if (refused != 0) barrier.abort();
    for (auto& h : handles) pthread_join(h, nullptr);
    // NB: a start refused for want of memory or threads (an address-space or process limit) is the caller's
    // MemoryError, like any other allocation; anything else is an internal failure.
    if (refused == EAGAIN || refused == ENOMEM) throw std::bad_alloc();
    if (refused != 0)
        platform::fail("could not start a layout thread: " + std::string(std::strerror(refused)));
    if (group.error) std::rethrow_exception(group.error);
}

}  // namespace varrow::umap::sgd
