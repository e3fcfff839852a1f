#include "kernels/wilcoxon.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "platform/failure.hpp"
#include "platform/order.hpp"
#include "platform/parallel.hpp"

namespace varrow::kernels {

namespace {

struct Entry {
    float value;
    std::uint32_t group;
};

// Element counts derived from arguments: one that no allocation could hold is an allocation failure
// (MemoryError), not a length error.
std::size_t alloc_count(std::size_t n, std::size_t element_size) {
    std::size_t bytes = platform::checked_mul(n, element_size);
    if (bytes > static_cast<std::size_t>(PTRDIFF_MAX)) throw AllocationFailure(bytes);
    return n;
}

// Counting sort by gene: gene g's entries are entries[offsets[g] .. offsets[g + 1]), in input order.
struct ByGene {
    std::vector<std::size_t> offsets;
    std::vector<Entry> entries;
};

constexpr const char* gene_out_of_range = "wilcoxon_rank_sums: gene id out of range";

ByGene group_by_gene(std::span<const std::uint32_t> genes, std::span<const float> values,
                     std::span<const std::uint32_t> groups, std::size_t n_genes) {
    ByGene by;
    by.offsets.assign(alloc_count(platform::checked_add(n_genes, 1), sizeof(std::size_t)), 0);
    for (std::uint32_t g : genes) ++by.offsets[platform::checked_index(g, n_genes, gene_out_of_range) + 1];
    for (std::size_t g = 0; g < n_genes; ++g) by.offsets[g + 1] += by.offsets[g];
    std::vector<std::size_t> cursor(by.offsets.begin(), by.offsets.end() - 1);
    by.entries.resize(genes.size());
    for (std::size_t i = 0; i < genes.size(); ++i) {
        // NB: the ids are read a second time; one changed since the count would overrun its gene's slots.
        const std::size_t g = platform::checked_index(genes[i], n_genes, gene_out_of_range);
        const std::size_t at = platform::checked_index(cursor[g]++, by.offsets[g + 1], gene_out_of_range);
        by.entries[at] = {values[i], groups[i]};
    }
    return by;
}

// Scratch reused by the genes of one task.
struct GeneScratch {
    std::vector<std::uint64_t> sorted;  // (total-order key << 32) | group
    std::vector<std::uint64_t> cnt;     // non-zero entries per group
};

// Rank sums (into R, one per group) and tie term of one gene. Returns false when some group holds more
// non-zero entries than cells, which would make its zero count wrap around.
bool rank_gene(std::span<const Entry> entries, std::span<const std::uint64_t> group_sizes, std::uint64_t N,
               GeneScratch& s, std::span<double> R, double& T) {
    std::size_t n_groups = group_sizes.size();
    s.sorted.clear();
    s.cnt.assign(n_groups, 0);
    for (const Entry& e : entries) {
        if (e.value == 0) continue;  // NB: −0.0 is a zero too; NaN is not
        ++s.cnt[platform::checked_index(e.group, n_groups, "wilcoxon_rank_sums: group id out of range")];
        s.sorted.push_back((std::uint64_t{platform::unsigned_total_order_key(e.value)} << 32) | e.group);
    }
    for (std::size_t j = 0; j < n_groups; ++j)
        if (s.cnt[j] > group_sizes[j]) return false;
    std::sort(s.sorted.begin(), s.sorted.end());

    std::size_t n = s.sorted.size();
    // NB: negative values (and −NaN) sort before the zeros, so the zero block starts after them; for the
    // usual non-negative data p is 0 and the zeros take ranks 1 … z.
    std::size_t p = static_cast<std::size_t>(
        std::lower_bound(s.sorted.begin(), s.sorted.end(), std::uint64_t{0x80000000u} << 32) - s.sorted.begin());
    std::uint64_t z = N - n;
    double zf = static_cast<double>(z);
    double w = (1.0 + zf) * 0.5 + static_cast<double>(p);
    for (std::size_t j = 0; j < n_groups; ++j) R[j] = static_cast<double>(group_sizes[j] - s.cnt[j]) * w;
    T = z >= 2 ? (zf * zf) * zf - zf : 0.0;

    for (std::size_t a = 0; a < n;) {
        std::uint32_t key = static_cast<std::uint32_t>(s.sorted[a] >> 32);
        std::size_t b = a + 1;
        if (!std::isnan(platform::from_unsigned_total_order_key(key)))  // every NaN is a tie block of its own
            while (b < n && static_cast<std::uint32_t>(s.sorted[b] >> 32) == key) ++b;
        double avg = static_cast<double>(a + 1 + b) * 0.5;
        if (a >= p) avg += zf;
        for (std::size_t i = a; i < b; ++i) R[static_cast<std::uint32_t>(s.sorted[i])] += avg;
        if (b - a >= 2) {
            double tf = static_cast<double>(b - a);
            T += (tf * tf) * tf - tf;
        }
        a = b;
    }
    return true;
}

}  // namespace

std::variant<RankSums, std::string> wilcoxon_rank_sums(std::span<const std::uint32_t> genes,
                                                        std::span<const float> values,
                                                        std::span<const std::uint32_t> groups, std::size_t n_genes,
                                                        std::span<const std::uint64_t> group_sizes) {
    VARROW_CHECK(values.size() == genes.size() && groups.size() == genes.size(),
                 "wilcoxon_rank_sums: entry lists differ in length");
    std::size_t n_groups = group_sizes.size();
    std::uint64_t N = 0;
    for (std::uint64_t size : group_sizes)
        if (__builtin_add_overflow(N, size, &N)) return std::string("group_sizes must sum below 2^64");

    // NB: the results are taken before the entries are grouped, so that sizes no memory can hold are
    // refused before any work; the assignments below fill the same buffers.
    RankSums out;
    const std::size_t n_sums = alloc_count(platform::checked_mul(n_groups, n_genes), sizeof(double));
    out.rank_sums.reserve(n_sums);
    out.tie_terms.reserve(alloc_count(n_genes, sizeof(double)));
    ByGene by = group_by_gene(genes, values, groups, n_genes);
    out.rank_sums.assign(n_sums, 0.0);
    out.tie_terms.assign(n_genes, 0.0);
    std::vector<std::uint8_t> too_many(n_genes, 0);

    // Genes are independent: each task ranks its own genes and writes only their elements.
    platform::parallel_for(n_genes, [&](std::size_t lo, std::size_t hi) {
        GeneScratch scratch;
        std::vector<double> R(n_groups);
        for (std::size_t g = lo; g < hi; ++g) {
            std::span<const Entry> entries(by.entries.data() + by.offsets[g], by.offsets[g + 1] - by.offsets[g]);
            if (!rank_gene(entries, group_sizes, N, scratch, R, out.tie_terms[g])) {
                too_many[g] = 1;
                continue;
            }
            for (std::size_t j = 0; j < n_groups; ++j) out.rank_sums[j * n_genes + g] = R[j];
        }
    }, 16);
    if (std::find(too_many.begin(), too_many.end(), 1) != too_many.end())
        return std::string("group_sizes must be at least each group's non-zero entries of every gene");
    return out;
}

}  // namespace varrow::kernels
