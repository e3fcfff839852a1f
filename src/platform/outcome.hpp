// A value, or the fixed text of an expected failure that the module frame raises as a Python exception.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace varrow::platform {

template <class T>
struct Outcome {
    std::optional<T> value;
    std::string message;

    static Outcome ok(T v) { return Outcome{std::move(v), {}}; }
    static Outcome fail(std::string m) { return Outcome{std::nullopt, std::move(m)}; }
    explicit operator bool() const { return value.has_value(); }
};

}  // namespace varrow::platform
