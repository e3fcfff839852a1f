// The once-per-process checks (the worker count, the thread stack size) start threads: two threads making
// their first calls at once must run such a check once, and a child forked meanwhile must not wait for it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>
#include <thread>
#include <vector>

#include "platform/settled.hpp"

namespace {

using varrow::platform::Settled;

TEST(Settled, ReadersArrivingTogetherSettleOnceAndShareTheValue) {
    Settled value;
    constexpr std::size_t readers = 8;
    std::atomic<std::size_t> arrived{0};
    std::atomic<int> settlings{0};
    std::vector<std::uint64_t> got(readers);
    std::vector<std::thread> threads;
    for (std::size_t r = 0; r < readers; ++r)
        threads.emplace_back([&, r] {
            arrived.fetch_add(1);
            while (arrived.load() < readers) std::this_thread::yield();
            got[r] = value.get([&] {
                settlings.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return std::uint64_t{42} + r;
            });
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(settlings.load(), 1);
    for (std::uint64_t v : got) EXPECT_EQ(v, got[0]);
}

TEST(Settled, AFailedSettlingIsTriedAgainByTheNextReader) {
    Settled value;
    EXPECT_THROW(value.get([]() -> std::uint64_t { throw std::bad_alloc(); }), std::bad_alloc);
    EXPECT_EQ(value.get([] { return std::uint64_t{7}; }), 7u);
    EXPECT_EQ(value.get([] { return std::uint64_t{8}; }), 7u);
}

TEST(Settled, AChildForkedWhileAnotherThreadSettlesSettlesAfresh) {
    Settled value;
    std::atomic<bool> inside{false}, release{false};
    std::thread settler([&] {
        value.get([&] {
            inside.store(true);
            while (!release.load()) std::this_thread::yield();
            return std::uint64_t{1};
        });
    });
    while (!inside.load()) std::this_thread::yield();
    const pid_t child = fork();
    if (child == 0) {
        alarm(10);  // a child that waits for the settling thread it lacks is ended, and the test fails
        _exit(value.get([] { return std::uint64_t{2}; }) == 2 ? 0 : 1);
    }
    int status = 0;
    const pid_t waited = child > 0 ? waitpid(child, &status, 0) : -1;
    release.store(true);
    settler.join();
    ASSERT_GT(child, 0);
    ASSERT_EQ(waited, child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_EQ(value.get([] { return std::uint64_t{3}; }), 1u);
}

}  // namespace
