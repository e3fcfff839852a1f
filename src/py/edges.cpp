#include "py/edges.hpp"

#include <algorithm>
#include <cmath>

#include "platform/failure.hpp"

namespace varrow::py {

EdgeArrays checked_edges(std::size_t n, const Array& rows_arr, const Array& cols_arr, const Array& weights_arr) {
    const EdgeArrays edges{n, sl<std::uint32_t>(rows_arr), sl<std::uint32_t>(cols_arr), sl<float>(weights_arr)};
    check_len("rows, cols and weights", {edges.rows.size(), edges.weights.size(), edges.cols.size()});
    for (std::size_t j = 0; j < edges.rows.size(); ++j) {
        if (edges.rows[j] >= n || edges.cols[j] >= n) value_error("edge index out of range");
        // NB: one NaN weight makes every strength sum NaN, after which no clustering step can move a
        // vertex and the result would be all singletons reported as success.
        if (!std::isfinite(edges.weights[j])) value_error("weights must be finite");
    }
    return edges;
}

std::vector<UndirectedEdge> undirected(const EdgeArrays& edges) {
    std::vector<UndirectedEdge> out;
    out.reserve(edges.rows.size());
    for (std::size_t j = 0; j < edges.rows.size(); ++j) {
        const std::size_t r = platform::checked_index(edges.rows[j], edges.n, "edge changed during the call");
        const std::size_t c = platform::checked_index(edges.cols[j], edges.n, "edge changed during the call");
        const float w = edges.weights[j];
        VARROW_CHECK(std::isfinite(w), "edge changed during the call");
        if (r == c) continue;
        out.push_back({std::min(r, c), std::max(r, c), w});
    }
    return out;
}

}  // namespace varrow::py
