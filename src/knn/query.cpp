#include "knn/query.hpp"

#include <algorithm>

#include "knn/centring.hpp"
#include "knn/exact.hpp"
#include "knn/ivf.hpp"
#include "knn/quantiser.hpp"
#include "simd/state.hpp"

namespace varrow::knn {

namespace {

constexpr double exact_max_products = 2e8;
constexpr std::size_t query_probes = 32;

}  // namespace

KnnGraph knn_query(const RowMatrix& ref, const RowMatrix& query, std::size_t k, std::optional<bool> exact,
                   std::uint64_t seed) {
    VARROW_CHECK(ref.d == query.d, "reference and query differ in width");
    VARROW_CHECK(ref.n <= missing_id && query.n <= missing_id, "more rows than 32-bit row ids can name");
    const std::size_t kk = std::min(k, ref.n);
    if (query.n == 0 || kk == 0) return KnnGraph{{}, {}, query.n, 0};
    // NB: taken first, as the result's two arrays: a result no allocation can hold is refused before any work
    WorkingRows rows = empty_rows(query.n, kk);
    const Centring centring = centring_of(ref, query);
    const auto rnorms = row_norms(ref, centring);
    const auto qnorms = row_norms(query, centring);
    const SearchRows queries{query, centring, qnorms};
    const bool exact_path =
        exact.value_or(static_cast<double>(ref.n) * static_cast<double>(query.n) <= exact_max_products);
    if (exact_path) {
        exact_search(queries, {ref, centring, rnorms}, false, kk, rows);
    } else {
        const std::size_t nlist = list_count(ref.n);
        const auto centroids = kmeans(ref, nlist, seed, centring);
        const ListedRows listed =
            regroup(ref, centring, rnorms, invert(assign(ref, centroids, nlist, centring), nlist));
        const auto query_lists = invert(assign(query, centroids, nlist, centring), nlist);
        const auto probes = nearest_lists(RowMatrix::make(centroids, nlist, ref.d), query_probes);
        search_lists(queries, query_lists, listed, probes, kk, rows);
    }
    simd::clean_simd_state();
    // the exact search's rows are final
    if (!exact_path) rerank_rows(query, ref, rows.idx, kk, rows.dist, centring.rerank_scale());
    return KnnGraph{std::move(rows.idx), std::move(rows.dist), query.n, kk};
}

}  // namespace varrow::knn
