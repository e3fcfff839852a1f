// The UMAP entries: `connectivities` (fuzzy simplicial set of a kNN graph, as undirected edges) and
// `umap` (layout of an undirected weighted graph).
#include "platform/failure.hpp"
#include "platform/parallel.hpp"
#include "py/edges.hpp"
#include "py/entries.hpp"
#include "umap/core.hpp"
#include "umap/graph.hpp"

namespace varrow::py {

namespace {

// NB: an id at or above n would name a vertex outside the graph and be written out of bounds later;
// only the missing-neighbour marker may exceed it.
void check_neighbor_ids(std::span<const std::uint32_t> ids, std::size_t n) {
    for (std::uint32_t id : ids)
        if (id != umap::graph::missing_neighbor && id >= n) value_error("indices index out of range");
}

}  // namespace

Ref connectivities(Call& c) {
    Array indices_arr = c.in<std::uint32_t>(0);
    Array distances_arr = c.in<float>(1);
    const std::size_t n_neighbors = c.index(2);
    if (indices_arr.ndim() != 2 || distances_arr.ndim() != 2 || indices_arr.dim(0) != distances_arr.dim(0) ||
        indices_arr.dim(1) != distances_arr.dim(1))
        value_error("indices and distances must be (n, k) arrays of equal shape");
    const umap::graph::KnnRows knn{sl<std::uint32_t>(indices_arr), sl<float>(distances_arr),
                                   indices_arr.dim(0), indices_arr.dim(1)};
    check_neighbor_ids(knn.indices, knn.n);

    struct Halves {
        std::vector<std::uint32_t> rows, cols;
        std::vector<float> weights;
    };
    Halves out = without_gil([&] {
        umap::graph::UmapGraph g = umap::graph::fuzzy_simplicial_set(knn, n_neighbors);
        // NB: the graph lists every pair as (a, b, w), (b, a, w) with a < b, so the even edges are the
        // pairs with row < col, already in ascending (row, col) order.
        const std::size_t m = g.edges.size() / 2;
        Halves h{std::vector<std::uint32_t>(m), std::vector<std::uint32_t>(m), std::vector<float>(m)};
        platform::parallel_for(m, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t j = lo; j < hi; ++j) {
                const auto& e = g.edges[2 * j];
                h.rows[j] = static_cast<std::uint32_t>(e.row);
                h.cols[j] = static_cast<std::uint32_t>(e.col);
                h.weights[j] = e.weight;
            }
        }, 4096);
        return h;
    });
    Ref rows = to_array(std::move(out.rows));
    Ref cols = to_array(std::move(out.cols));
    Ref weights = to_array(std::move(out.weights));
    return tuple({&rows, &cols, &weights});
}

Ref umap(Call& c) {
    const std::size_t n = c.index(0);
    Array rows_arr = c.in<std::uint32_t>(1);
    Array cols_arr = c.in<std::uint32_t>(2);
    Array weights_arr = c.in<float>(3);
    const std::size_t n_components = c.index(4, 2);
    const float min_dist = c.f32(5, 0.5f);
    const float spread = c.f32(6, 1.0f);
    const std::optional<std::size_t> n_epochs = c.opt_index(7);
    const std::size_t spectral_n_iter = c.index(8, 100);
    const std::uint64_t seed = c.u64(9, 0);
    if (!(min_dist >= 0 && n_components != 0 && spread > 0)) value_error("invalid UMAP parameters");
    const EdgeArrays edges = checked_edges(n, rows_arr, cols_arr, weights_arr);
    ResultBuffer<float> coords(platform::checked_mul(n, n_components));

    without_gil([&] {
        umap::graph::UmapGraph g;
        g.n = n;
        {
            const std::vector<UndirectedEdge> pairs = undirected(edges);
            g.edges.reserve(2 * pairs.size());
            for (const auto& e : pairs) {
                g.edges.push_back({e.u, e.v, e.weight});
                g.edges.push_back({e.v, e.u, e.weight});
            }
        }
        umap::core::embed(g, n_components, n_epochs, spectral_n_iter, min_dist, spread, seed, coords);
    });
    return reshape(to_array(std::move(coords)), {n, n_components});
}

}  // namespace varrow::py
