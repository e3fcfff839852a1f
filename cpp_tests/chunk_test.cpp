// The part and block boundaries fix the order of floating-point additions, so their rules are pinned
// here exactly; they cannot be observed precisely from Python.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kernels/chunk.hpp"
#include "kernels/groups.hpp"

using varrow::kernels::balanced_parts;
using varrow::kernels::CellSpan;
using varrow::kernels::Part;
using varrow::kernels::balanced_ranges;

namespace {

// One span per entry: cell i holds entry i.
std::vector<CellSpan> single_entry_cells(std::size_t n) {
    std::vector<CellSpan> spans;
    for (std::size_t i = 0; i < n; ++i) spans.push_back({static_cast<std::uint32_t>(i), i, i + 1});
    return spans;
}

std::vector<std::size_t> first_cells(const std::vector<Part>& parts) {
    std::vector<std::size_t> out;
    for (const Part& p : parts) out.push_back(p.empty() ? SIZE_MAX : p.front().start);
    return out;
}

}  // namespace

TEST(BalancedParts, OpenAtTheFirstBoundaryReachingTheirShare) {
    // 20000 entries with one worker: three parts, opening where 3 × acc reaches 20000 and 40000.
    auto parts = balanced_parts(single_entry_cells(20000), 20000, 1);
    EXPECT_EQ(first_cells(parts), (std::vector<std::size_t>{0, 6667, 13334}));
}

TEST(BalancedParts, CountFollowsEntriesAndWorkers) {
    EXPECT_EQ(balanced_parts(single_entry_cells(100000), 100000, 8).size(), 13u);
    EXPECT_EQ(balanced_parts(single_entry_cells(100000), 100000, 1).size(), 4u);
}

TEST(BalancedParts, NeverSplitACell) {
    // One cell of 50000 entries: one part whatever the worker count.
    EXPECT_EQ(balanced_parts({{7, 0, 50000}}, 50000, 8).size(), 1u);
}

TEST(BalancedParts, EmptyRowsAfterTheLastEntryMayFormOneExtraPart) {
    // 16384 entries, two workers: n_parts = 3, and the empty rows after the last entry open a fourth part.
    std::vector<CellSpan> spans{{0, 0, 8192}, {1, 8192, 16384}, {2, 16384, 16384}, {3, 16384, 16384}};
    auto parts = balanced_parts(spans, 16384, 2);
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[3].size(), 1u);
    EXPECT_EQ(parts[3][0].start, parts[3][0].end);
    spans = {{0, 0, 5461}, {1, 5461, 10922}, {2, 10922, 16384}, {3, 16384, 16384}};
    EXPECT_EQ(first_cells(balanced_parts(spans, 16384, 2)), (std::vector<std::size_t>{0, 10922, 16384}));
}

TEST(BalancedParts, ChunkWithoutEntriesIsOnePart) {
    std::vector<CellSpan> rows{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    auto parts = balanced_parts(rows, 0, 8);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].size(), 3u);
    EXPECT_EQ(balanced_parts({}, 0, 8).size(), 1u);
}

TEST(VariableBlocks, BalancedByEntryCount) {
    std::vector<std::uint64_t> per_var{10, 0, 0, 10, 20};
    EXPECT_EQ(balanced_ranges(per_var, 40, 4), (std::vector<std::uint32_t>{0, 1, 4, 5}));
    EXPECT_EQ(balanced_ranges(per_var, 40, 1), (std::vector<std::uint32_t>{0, 5}));
    EXPECT_EQ(balanced_ranges({}, 0, 4), (std::vector<std::uint32_t>{0}));
}

TEST(ChunkViewCell, FillsTheBufferWithKeptTransformedEntries) {
    using varrow::kernels::ChunkView;
    using varrow::kernels::Entry;
    const std::vector<std::uint32_t> genes{0, 1, 2, 5, 1};
    const std::vector<float> values{1, 3, 100, 50, 7};
    const std::vector<std::int64_t> cell_map{4, -1};
    const std::vector<std::int32_t> gene_map{0, 1, -1};
    const std::vector<std::uint32_t> cells{0, 0, 0, 0, 1};
    ChunkView v{varrow::kernels::Cells{cells}, genes, values, cell_map, gene_map, 1e4, false};
    std::vector<Entry> buffer{{9, 9}};
    auto row = v.cell(0, 0, 4, buffer);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(*row, 4u);
    ASSERT_EQ(buffer.size(), 2u);  // gene 2 is dropped by the map, gene 5 lies beyond it
    EXPECT_EQ(buffer[0].var, 0u);
    EXPECT_EQ(buffer[0].value, 2500.0f);
    EXPECT_EQ(buffer[1].value, 7500.0f);
    EXPECT_FALSE(v.cell(1, 4, 5, buffer).has_value());  // mapped to a negative row
    EXPECT_TRUE(buffer.empty());
    EXPECT_FALSE(v.cell(2, 4, 5, buffer).has_value());  // beyond the cell map
}
