#include "py/edges.hpp"

#include <algorithm>
#include <cmath>


namespace varrow::py {

std::vector<UndirectedEdge> undirected(std::size_t n, const Array& rows_arr, const Array& cols_arr,
                                       const Array& weights_arr) {
    const auto rows = sl<std::uint32_t>(rows_arr);
    const auto cols = sl<std::uint32_t>(cols_arr);
    const auto weights = sl<float>(weights_arr);
    check_len("rows, cols and weights", {rows.size(), weights.size(), cols.size()});
    std::vector<UndirectedEdge> edges;
    edges.reserve(rows.size());
    for (std::size_t j = 0; j < rows.size(); ++j) {
        std::size_t r = rows[j];
        std::size_t c = cols[j];
        if (r >= n || c >= n) value_error("edge index out of range");
        // NB: one NaN weight makes every strength sum NaN, after which no clustering step can move a
        // vertex and the result would be all singletons reported as success.
        if (!std::isfinite(weights[j])) value_error("weights must be finite");
        if (r == c) continue;
        edges.push_back({std::min(r, c), std::max(r, c), weights[j]});
    }
    return edges;
}

}  // namespace varrow::py
