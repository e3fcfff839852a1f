// A process-wide number settled by its first reader, for checks that must run once (they start threads or
// warn): readers that come while it is being settled wait for the value. Kept in one atomic word rather
// than behind a lock or a function-local static, so that a child forked while another thread was settling
// it, whose copy of the word says "being settled" by a thread the child lacks, settles it afresh instead of
// waiting for ever.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "platform/failure.hpp"

namespace varrow::platform {

class Settled {
public:
    // The value, settled by `settle()` unless a reader has done so before. When `settle` throws, the exception
    // goes to its caller and the next reader settles again. Values must lie below 2^63.
    template <class F>
    std::uint64_t get(F&& settle) {
        std::uint64_t seen = word_.load(std::memory_order_acquire);
        for (;;) {
            if (!(seen & settling)) return seen;
            const std::uint64_t mine = settling | static_cast<std::uint64_t>(getpid());
            if (seen == mine) {  // another thread of this process is settling it
                word_.wait(seen, std::memory_order_acquire);
                seen = word_.load(std::memory_order_acquire);
                continue;
            }
            // Unread, or being settled in the process this one was forked from.
            if (!word_.compare_exchange_weak(seen, mine, std::memory_order_acq_rel, std::memory_order_acquire))
                continue;
            std::uint64_t value;
            try {
                value = settle();
                VARROW_CHECK(!(value & settling), "a settled value at or above 2^63");
            } catch (...) {
                publish(unread);
                throw;
            }
            publish(value);
            return value;
        }
    }

private:
    static constexpr std::uint64_t settling = std::uint64_t{1} << 63;  // with the settling process's id
    static constexpr std::uint64_t unread = ~std::uint64_t{0};

    void publish(std::uint64_t value) {
        word_.store(value, std::memory_order_release);
        word_.notify_all();
    }

    std::atomic<std::uint64_t> word_{unread};
};

}  // namespace varrow::platform
