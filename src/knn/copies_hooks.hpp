// A test's way into the search for copies, kept out of its API: the row hash replaced, so that rows of
// different bytes can be made to share one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "knn/copies.hpp"

namespace varrow::knn::test_hooks {

using RowHash = std::uint64_t (*)(const float* row, std::size_t d);

// find_copies with `hash` as the row hash.
Copies find_copies_hashed(const RowMatrix& m, std::span<const float> shared, RowHash hash);

}  // namespace varrow::knn::test_hooks
