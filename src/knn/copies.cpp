#include "knn/copies.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <numeric>
#include <utility>

#include "knn/copies_hooks.hpp"
#include "platform/parallel.hpp"
#include "platform/rng.hpp"

namespace varrow::knn {

using test_hooks::RowHash;

namespace {

constexpr std::uint32_t none = 0xFFFFFFFFu;

// A row and a key that its copies share.
struct Keyed {
    std::uint64_t key;
    std::uint32_t row;
};

// Rows in groups: group g is rows[starts[g] ... starts[g + 1] - 1].
struct RowGroups {
    std::vector<std::uint32_t> rows;
    std::vector<std::size_t> starts{0};

    std::size_t count() const { return starts.size() - 1; }
    void append(const RowGroups& other) {
        for (std::size_t g = 1; g < other.starts.size(); ++g) starts.push_back(rows.size() + other.starts[g]);
        rows.insert(rows.end(), other.rows.begin(), other.rows.end());
    }
    void append(std::span<const std::uint32_t> group) {
        rows.insert(rows.end(), group.begin(), group.end());
        starts.push_back(rows.size());
    }
};

// Copies hash alike. Four chains over the row's 64-bit words, each word xor-ed in and multiplied, mixed at
// the end, so that the chains' multiplications overlap.
std::uint64_t row_hash(const float* row, std::size_t d) {
    constexpr std::uint64_t odd = 0xBF58476D1CE4E5B9ull;
    std::uint64_t chain[4] = {platform::golden_gamma, 2 * platform::golden_gamma, 3 * platform::golden_gamma,
                              4 * platform::golden_gamma};
    std::size_t j = 0;
    for (; j + 8 <= d; j += 8)
        for (std::size_t c = 0; c < 4; ++c) {
            std::uint64_t word;
            std::memcpy(&word, row + j + 2 * c, sizeof word);
            chain[c] = (chain[c] ^ word) * odd;
        }
    for (; j < d; ++j) {
        std::uint32_t word;
        std::memcpy(&word, row + j, sizeof word);
        chain[0] = (chain[0] ^ word) * odd;
    }
    std::uint64_t h = 0;
    for (std::uint64_t c : chain) h = platform::mix64(h ^ c);
    return h;
}

// Of `entries` (ascending rows), the rows whose key another entry holds too, grouped by key in the order of
// each key's first row, every group ascending: a table of the keys, then a count.
RowGroups tabled_equal_keys(std::span<const Keyed> entries) {
    const std::size_t size = std::bit_ceil(std::max<std::size_t>(2 * entries.size(), 16)), mask = size - 1;
    const auto shift = static_cast<unsigned>(64 - std::countr_zero(size));
    std::vector<std::uint64_t> key_at(size);
    std::vector<std::uint32_t> count_at(size, 0), group_at(size, none), slot_of(entries.size());
    for (std::size_t t = 0; t < entries.size(); ++t) {
        const std::uint64_t key = entries[t].key;
        std::size_t s = static_cast<std::size_t>(platform::mix64(key) >> shift);
        while (count_at[s] != 0 && key_at[s] != key) s = (s + 1) & mask;
        key_at[s] = key;
        ++count_at[s];
        slot_of[t] = static_cast<std::uint32_t>(s);
    }
    RowGroups groups;
    for (std::size_t t = 0; t < entries.size(); ++t) {
        const std::uint32_t s = slot_of[t];
        if (count_at[s] < 2 || group_at[s] != none) continue;
        group_at[s] = static_cast<std::uint32_t>(groups.count());
        groups.starts.push_back(groups.starts.back() + count_at[s]);
    }
    groups.rows.resize(groups.starts.back());
    std::vector<std::size_t> next(groups.starts.begin(), groups.starts.end() - 1);
    for (std::size_t t = 0; t < entries.size(); ++t)
        if (const std::uint32_t g = group_at[slot_of[t]]; g != none) groups.rows[next[g]++] = entries[t].row;
    return groups;
}

// tabled_equal_keys of any number of entries, parted by key and each part tabled on its own: in cache, and
// a part per task. NB: the norms of all 200,000 Gaussian rows of 50 columns grouped so, with the rest of
// find_copies, took 8 ms on one worker, where sorting their (norm, row) keys alone took 18 ms.
RowGroups equal_keys(std::span<const Keyed> entries) {
    const std::size_t n = entries.size();
    const auto bits = static_cast<unsigned>(std::min<std::size_t>(12, std::bit_width(n / 1024)));
    const std::size_t n_parts = std::size_t{1} << bits;
    // NB: other bits than the table's, which would then crowd a part's keys into one stretch of the table
    auto part_of = [bits](std::uint64_t key) {
        return bits == 0 ? std::size_t{0} : static_cast<std::size_t>((key * platform::golden_gamma) >> (64 - bits));
    };
    // entries counted and placed a stretch at a time, in order, so that every part keeps them ascending
    const std::size_t stretch = std::max<std::size_t>(16384, (n + 63) / 64), n_stretches = (n + stretch - 1) / stretch;
    auto counts = platform::ordered_map<std::vector<std::size_t>>(n_stretches, [&](std::size_t s) {
        std::vector<std::size_t> count(n_parts, 0);
        for (std::size_t t = s * stretch; t < std::min(n, (s + 1) * stretch); ++t) ++count[part_of(entries[t].key)];
        return count;
    });
    std::vector<std::size_t> starts(n_parts + 1, n);
    for (std::size_t p = 0, at = 0; p < n_parts; ++p) {
        starts[p] = at;
        for (auto& count : counts) at += std::exchange(count[p], at);
    }
    std::vector<Keyed> parted(n);
    platform::for_each_index(n_stretches, [&](std::size_t s) {
        auto& next = counts[s];
        for (std::size_t t = s * stretch; t < std::min(n, (s + 1) * stretch); ++t)
            parted[next[part_of(entries[t].key)]++] = entries[t];
    });
    auto parts = platform::ordered_map<RowGroups>(n_parts, [&](std::size_t p) {
        return tabled_equal_keys(std::span(parted).subspan(starts[p], starts[p + 1] - starts[p]));
    });
    RowGroups all;
    for (const auto& part : parts) all.append(part);
    return all;
}

// The rows whose value another row may hold too, ascending, keyed by the value: every row marks its value's
// slot in a bitmap, and in a second one when the first was marked already, so that the rows of a shared
// value, and the few whose value only shares a slot, are those whose slot the second marks. NB: a value is
// seldom shared (2 % of 200,000 Gaussian rows of 50 columns share their norm), and two bitmaps of 16 slots
// a row are cheaper to fill than a table of every row is to part: find_copies of those rows, one worker,
// took 8.8 ms without them, 6.3 ms with.
std::vector<Keyed> rows_of_shared_slots(std::span<const float> values) {
    const std::size_t n = values.size();
    const auto bits = static_cast<unsigned>(std::clamp<std::size_t>(std::bit_width(n) + 4, 12, 30));
    std::vector<std::uint64_t> once(std::size_t{1} << (bits - 6), 0), twice(once.size(), 0);
    auto slot_of = [bits](float v) {
        return static_cast<std::size_t>(platform::mix64(std::bit_cast<std::uint32_t>(v)) >> (64 - bits));
    };
    // A mark read as set is not set again, so that the workers only read the word of a mass of copies' slot.
    // NB: the marks are set in any order and end the same: a slot is marked twice when two rows hit it.
    auto mark = [](std::uint64_t& word, std::uint64_t bit) {
        std::atomic_ref<std::uint64_t> marks(word);
        return (marks.load(std::memory_order_relaxed) & bit) ||
               (marks.fetch_or(bit, std::memory_order_relaxed) & bit);
    };
    platform::parallel_for(n, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            const std::size_t slot = slot_of(values[i]);
            const std::uint64_t bit = std::uint64_t{1} << (slot & 63);
            if (mark(once[slot >> 6], bit)) mark(twice[slot >> 6], bit);
        }
    }, 4096);
    constexpr std::size_t stretch = 16384;
    auto parts = platform::ordered_map<std::vector<Keyed>>((n + stretch - 1) / stretch, [&](std::size_t s) {
        std::vector<Keyed> rows;
        for (std::size_t i = s * stretch; i < std::min(n, (s + 1) * stretch); ++i)
            if (const std::size_t slot = slot_of(values[i]); twice[slot >> 6] >> (slot & 63) & 1)
                rows.push_back({std::bit_cast<std::uint32_t>(values[i]), static_cast<std::uint32_t>(i)});
        return rows;
    });
    std::vector<Keyed> rows;
    for (const auto& part : parts) rows.insert(rows.end(), part.begin(), part.end());
    return rows;
}

// The order of two rows by their bytes, 0 for copies (as rows without columns all are).
int compare_rows(const RowMatrix& m, std::uint32_t a, std::uint32_t b) {
    return m.d == 0 ? 0 : std::memcmp(m.row_ptr(a), m.row_ptr(b), m.d * sizeof(float));
}

// Moves every group of `groups` whose rows are all copies of one another into `runs`, and returns the
// others.
RowGroups take_copies(const RowMatrix& m, const RowGroups& groups, RowGroups& runs) {
    const auto& rows = groups.rows;
    // copy_of_next[t]: rows[t] and rows[t + 1] are copies (so of one group). NB: a group whose first row
    // differs from its second or its last is not compared further: rows of one norm that are not copies
    // (200,000 rows of small counts in 20 columns, 45 norms) spent a fifth of find_copies on comparisons.
    std::vector<char> copy_of_next(rows.size(), 1);
    for (std::size_t g = 0; g < groups.count(); ++g) {
        const std::size_t lo = groups.starts[g], hi = groups.starts[g + 1];
        if (compare_rows(m, rows[lo], rows[lo + 1]) != 0 || compare_rows(m, rows[lo], rows[hi - 1]) != 0)
            std::fill(copy_of_next.begin() + lo, copy_of_next.begin() + hi, 0);
        copy_of_next[hi - 1] = 0;
    }
    platform::parallel_for(rows.size(), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t t = lo; t < hi; ++t)
            if (copy_of_next[t]) copy_of_next[t] = compare_rows(m, rows[t], rows[t + 1]) == 0;
    }, 1024);
    RowGroups mixed;
    for (std::size_t g = 0; g < groups.count(); ++g) {
        const std::size_t lo = groups.starts[g], hi = groups.starts[g + 1];
        const bool copies =
            std::all_of(copy_of_next.begin() + lo, copy_of_next.begin() + hi - 1, [](char c) { return c != 0; });
        (copies ? runs : mixed).append(std::span(rows).subspan(lo, hi - lo));
    }
    return mixed;
}

}  // namespace

// Copies share their value and their hash: the rows that may share their value are grouped by it, the rows
// of groups that are not all copies by hash, and the rows of hash groups that are not all copies (a
// collision, or rows built to share one) ordered by their bytes. Each step costs a pass or a sort, however
// many rows are alike.
Copies find_copies(const RowMatrix& m, std::span<const float> shared) {
    return test_hooks::find_copies_hashed(m, shared, row_hash);
}

Copies test_hooks::find_copies_hashed(const RowMatrix& m, std::span<const float> shared, RowHash hash) {
    VARROW_CHECK(shared.size() == m.n, "find_copies: one shared value per row");
    const std::size_t n = m.n;
    RowGroups runs;  // of copies, every run ascending
    std::vector<Keyed> entries = rows_of_shared_slots(shared);
    RowGroups mixed = take_copies(m, equal_keys(entries), runs);
    if (mixed.count() > 0) {
        // their rows in ascending order (a hash shared across values may join rows of two groups)
        std::vector<char> in_mixed(n, 0);
        for (std::uint32_t i : mixed.rows) in_mixed[i] = 1;
        entries.clear();
        for (std::size_t i = 0; i < n; ++i)
            if (in_mixed[i]) entries.push_back({0, static_cast<std::uint32_t>(i)});
        platform::parallel_for(entries.size(), [&](std::size_t lo, std::size_t hi) {
            for (std::size_t t = lo; t < hi; ++t) entries[t].key = hash(m.row_ptr(entries[t].row), m.d);
        }, 256);
        mixed = take_copies(m, equal_keys(entries), runs);
    }
    for (std::size_t g = 0; g < mixed.count(); ++g) {
        const auto first = mixed.rows.begin() + mixed.starts[g], last = mixed.rows.begin() + mixed.starts[g + 1];
        platform::parallel_sort(first, last, [&](std::uint32_t a, std::uint32_t b) {
            const int order = compare_rows(m, a, b);
            return order != 0 ? order < 0 : a < b;
        });
        for (auto run = first; run != last;) {
            auto end = std::next(run);
            while (end != last && compare_rows(m, *run, *end) == 0) ++end;
            if (end - run > 1) runs.append(std::span(run, end));
            run = end;
        }
    }
    if (runs.count() == 0) return {};

    // first_of[i]: the lowest row equal to row i, which heads its run
    std::vector<std::uint32_t> first_of(n);
    std::iota(first_of.begin(), first_of.end(), std::uint32_t{0});
    for (std::size_t g = 0; g < runs.count(); ++g)
        for (std::size_t t = runs.starts[g] + 1; t < runs.starts[g + 1]; ++t)
            first_of[runs.rows[t]] = runs.rows[runs.starts[g]];
    Copies c;
    std::vector<std::uint32_t> slot(n);
    for (std::size_t i = 0; i < n; ++i)
        if (first_of[i] == i) {
            slot[i] = static_cast<std::uint32_t>(c.firsts.size());
            c.firsts.push_back(static_cast<std::uint32_t>(i));
        }
    c.offsets.assign(c.firsts.size() + 1, 0);
    for (std::size_t i = 0; i < n; ++i) ++c.offsets[slot[first_of[i]] + 1];
    for (std::size_t t = 0; t < c.firsts.size(); ++t) c.offsets[t + 1] += c.offsets[t];
    c.members.resize(n);
    std::vector<std::size_t> next(c.offsets.begin(), c.offsets.end() - 1);
    for (std::size_t i = 0; i < n; ++i) c.members[next[slot[first_of[i]]]++] = static_cast<std::uint32_t>(i);
    return c;
}

}  // namespace varrow::knn
