// Internal-failure and allocation-failure signalling shared by every engine.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <source_location>
#include <string>
#include <type_traits>

namespace varrow {

// The one exception type for a violated internal invariant. Engines throw it (through `fail` or
// VARROW_CHECK) and the module frame turns it into the Python-level internal-failure exception.
struct InternalFailure : std::exception {
    std::string text;
    explicit InternalFailure(std::string t) : text(std::move(t)) {}
    const char* what() const noexcept override { return text.c_str(); }
};

// Thrown when memory for `bytes` bytes cannot be had, or when a size computed from arguments overflows
// (then `bytes` is SIZE_MAX). It derives from std::bad_alloc so generic handlers still recognise it.
struct AllocationFailure : std::bad_alloc {
    std::size_t bytes;
    explicit AllocationFailure(std::size_t b) : bytes(b) {}
    const char* what() const noexcept override { return "memory allocation failed"; }
};

namespace platform {

// Writes the failure report (thread name, source location, text, and a backtrace when VARROW_BACKTRACE=1)
// to standard error.
void report_failure(const std::string& text, std::source_location where = std::source_location::current());

// report_failure, then throws InternalFailure carrying `text`.
[[noreturn]] void fail(const std::string& text, std::source_location where = std::source_location::current());

// Makes this thread's C++ exception records now, unless it has them; false when the memory for them cannot be
// had. A thread without them must not throw: its first exception makes them, and the process ends when that
// fails. So a thread of ours makes them where a shortage can still be reported without an exception.
bool make_exception_records() noexcept;

// Size arithmetic on values that come from arguments: overflow is an allocation that can never succeed.
inline std::size_t checked_mul(std::size_t a, std::size_t b) {
    std::size_t r;
    if (__builtin_mul_overflow(a, b, &r)) throw AllocationFailure(static_cast<std::size_t>(-1));
    return r;
}
inline std::size_t checked_add(std::size_t a, std::size_t b) {
    std::size_t r;
    if (__builtin_add_overflow(a, b, &r)) throw AllocationFailure(static_cast<std::size_t>(-1));
    return r;
}

// An index read from a caller's array while the call runs. The entry checked the array with the interpreter
// lock held, but another thread may have changed it since: a value at or beyond `size` (or negative) is an
// internal failure, never an access out of bounds. Read the value once and use what this returns.
template <std::integral I>
inline std::size_t checked_index(I i, std::size_t size, const char* what,
                                 std::source_location where = std::source_location::current()) {
    // NB: a negative value is widened to a huge unsigned one, so one comparison covers both ends.
    std::uint64_t u;
    if constexpr (std::is_signed_v<I>) u = static_cast<std::uint64_t>(static_cast<std::int64_t>(i));
    else u = static_cast<std::uint64_t>(i);
    if (u >= size) [[unlikely]] fail(what, where);
    return static_cast<std::size_t>(u);
}

}  // namespace platform
}  // namespace varrow

#define VARROW_CHECK(cond, text)                                      \
    do {                                                              \
        if (!(cond)) [[unlikely]] ::varrow::platform::fail((text));   \
    } while (0)
