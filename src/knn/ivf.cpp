#include "knn/ivf.hpp"

#include <algorithm>
#include <numeric>
#include <tuple>

#include "platform/parallel.hpp"

namespace varrow::knn {

namespace {

constexpr std::size_t query_chunk = 256;

std::vector<std::uint32_t> probe_candidates(const InvertedLists& lists, std::span<const std::uint32_t> probe) {
    std::size_t total = 0;
    for (std::uint32_t l : probe) total += lists.list(l).size();
    std::vector<std::uint32_t> candidates;
    candidates.reserve(total);
    for (std::uint32_t l : probe) {
        auto members = lists.list(l);
        candidates.insert(candidates.end(), members.begin(), members.end());
    }
    return candidates;
}

}  // namespace

InvertedLists invert(std::span<const std::uint32_t> labels, std::size_t nlist) {
    InvertedLists lists{std::vector<std::size_t>(nlist + 1, 0), std::vector<std::uint32_t>(labels.size())};
    for (std::uint32_t c : labels) {
        VARROW_CHECK(c < nlist, "label out of range");
        ++lists.offsets[c + 1];
    }
    std::partial_sum(lists.offsets.begin(), lists.offsets.end(), lists.offsets.begin());
    std::vector<std::size_t> next(lists.offsets.begin(), lists.offsets.end() - 1);
    for (std::size_t i = 0; i < labels.size(); ++i) lists.ids[next[labels[i]]++] = static_cast<std::uint32_t>(i);
    return lists;
}

Probes nearest_lists(const RowMatrix& centroids, std::size_t p) {
    const std::size_t nlist = centroids.n;
    p = std::min(p, nlist);
    return platform::ordered_map<std::vector<std::uint32_t>>(nlist, [&](std::size_t c) {
        std::vector<std::tuple<std::int32_t, bool, std::uint32_t>> keyed(nlist);
        const float* own = centroids.row_ptr(c);
        for (std::size_t j = 0; j < nlist; ++j) {
            float dist = sq_dist(own, centroids.row_ptr(j), centroids.d);
            // NB: coinciding centroids tie at distance 0; `j != c` puts the list's own centroid first, so
            // its rows are never left without their own list as candidates.
            keyed[j] = {total_order_key(dist), j != c, static_cast<std::uint32_t>(j)};
        }
        std::partial_sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(p), keyed.end());
        std::vector<std::uint32_t> probe(p);
        for (std::size_t i = 0; i < p; ++i) probe[i] = std::get<2>(keyed[i]);
        return probe;
    });
}

InvertedLists single_list(std::size_t n) {
    InvertedLists lists{{0, n}, std::vector<std::uint32_t>(n)};
    std::iota(lists.ids.begin(), lists.ids.end(), std::uint32_t{0});
    return lists;
}

void search_lists(const RowMatrix& qm, std::span<const float> qnorms, const InvertedLists& query_lists,
                  const RowMatrix& rm, std::span<const float> rnorms, const InvertedLists& ref_lists,
                  const Probes& probes, bool self_test, std::size_t k, WorkingRows& out) {
    VARROW_CHECK(probes.size() == query_lists.count(), "one probe list per query list expected");
    // NB: the chunks of one list are independent (each starts from fresh rows), so they are the unit of
    // parallel work: a single big list (the exact paths) still spreads over every worker.
    struct Chunk {
        std::size_t list, begin;
    };
    std::vector<Chunk> chunks;
    for (std::size_t c = 0; c < query_lists.count(); ++c)
        for (std::size_t b = 0; b < query_lists.list(c).size(); b += query_chunk) chunks.push_back({c, b});

    platform::for_each_index(chunks.size(), [&](std::size_t t) {
        const auto [c, begin] = chunks[t];
        auto members = query_lists.list(c);
        auto ids = members.subspan(begin, std::min(query_chunk, members.size() - begin));
        auto candidates = probe_candidates(ref_lists, probes[c]);
        WorkingRows rows = empty_rows(ids.size(), k);
        if (self_test)
            search_block(qm, qnorms, ids, candidates, k, rows.dist, rows.idx);
        else
            search_block_ref(qm, qnorms, ids, rm, rnorms, candidates, k, rows.dist, rows.idx);
        for (std::size_t r = 0; r < ids.size(); ++r) {
            std::copy_n(rows.dist.begin() + r * k, k, out.dist.begin() + ids[r] * k);
            std::copy_n(rows.idx.begin() + r * k, k, out.idx.begin() + ids[r] * k);
        }
    });
}

}  // namespace varrow::knn
