#include "knn/ivf.hpp"

#include <algorithm>
#include <numeric>
#include <tuple>

#include "platform/parallel.hpp"

namespace varrow::knn {

namespace {

constexpr std::size_t query_chunk = 256;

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

ListedRows regroup(const RowMatrix& m, const Centring& centring, std::span<const float> norms, InvertedLists lists) {
    ListedRows listed{m, std::vector<float>(platform::checked_mul(m.n, m.d)), std::vector<float>(m.n),
                      std::move(lists)};
    const auto& ids = listed.lists.ids;
    platform::parallel_for(ids.size(), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t t = lo; t < hi; ++t) {
            centring.place(m.row_ptr(ids[t]), listed.storage.data() + t * m.d, m.d);
            listed.storage_norms[t] = norms[ids[t]];
        }
    }, 1024);
    return listed;
}

namespace {

// Shared by both searches; `query_lists` null means the queries are the listed rows themselves.
void search_chunks(const SearchRows& qm, const InvertedLists* query_lists, const ListedRows& ref,
                   const Probes& probes, std::size_t k, WorkingRows& out) {
    const InvertedLists& lists = query_lists != nullptr ? *query_lists : ref.lists;
    VARROW_CHECK(probes.size() == lists.count() && ref.lists.count() == lists.count(),
                 "one probe list per query list expected");
    // NB: the chunks of one list are independent (each starts from fresh rows), so they are the unit of
    // parallel work: a big list still spreads over every worker.
    struct Chunk {
        std::size_t list, begin;
    };
    std::vector<Chunk> chunks;
    for (std::size_t c = 0; c < lists.count(); ++c)
        for (std::size_t b = 0; b < lists.list(c).size(); b += query_chunk) chunks.push_back({c, b});

    platform::for_each_index(chunks.size(), [&](std::size_t t) {
        const auto [c, begin] = chunks[t];
        const std::size_t len = std::min(query_chunk, lists.list(c).size() - begin);
        // candidates and (for a self search) queries are positions in the stored order
        std::vector<std::uint32_t> candidates;
        for (std::uint32_t l : probes[c])
            for (std::size_t p = ref.lists.offsets[l]; p < ref.lists.offsets[l + 1]; ++p)
                candidates.push_back(static_cast<std::uint32_t>(p));
        std::vector<std::uint32_t> queries(len);
        WorkingRows rows = empty_rows(len, k);
        if (query_lists == nullptr) {
            std::iota(queries.begin(), queries.end(), static_cast<std::uint32_t>(ref.lists.offsets[c] + begin));
        } else {
            auto members = query_lists->list(c).subspan(begin, len);
            std::copy(members.begin(), members.end(), queries.begin());
        }
        // the lists are disjoint and a list is probed once, so the candidates are distinct
        search_fresh_block(qm, queries, ref.search_rows(), candidates, query_lists == nullptr, k, rows.dist,
                           rows.idx);
        for (std::size_t r = 0; r < len; ++r) {
            const std::size_t target = query_lists == nullptr ? ref.lists.ids[queries[r]] : queries[r];
            std::copy_n(rows.dist.begin() + r * k, k, out.dist.begin() + target * k);
            for (std::size_t s = 0; s < k; ++s) {
                std::uint32_t p = rows.idx[r * k + s];
                out.idx[target * k + s] = p == missing_id ? missing_id : ref.lists.ids[p];
            }
        }
    });
}

}  // namespace

void search_lists(const ListedRows& m, const Probes& probes, std::size_t k, WorkingRows& out) {
    search_chunks(m.search_rows(), nullptr, m, probes, k, out);
}

void search_lists(const SearchRows& qm, const InvertedLists& query_lists, const ListedRows& ref,
                  const Probes& probes, std::size_t k, WorkingRows& out) {
    search_chunks(qm, &query_lists, ref, probes, k, out);
}

}  // namespace varrow::knn
