// Leiden community detection entries: one run, or a parallel sweep over (resolution, seed) pairs on one
// shared graph.
#include <algorithm>
#include <cmath>

#include "leiden/leiden.hpp"
#include "platform/failure.hpp"
#include "platform/parallel.hpp"
#include "py/edges.hpp"
#include "py/entries.hpp"

namespace varrow::py {

namespace {

bool positive_finite(double r) { return r > 0 && std::isfinite(r); }

// NB: labels leave as 32-bit values, so 2^32 vertices or more would make distinct communities collide.
void check_vertex_count(std::size_t n) {
    if (n > 0xFFFFFFFFull) value_error("n must be below 2**32");
}

}  // namespace

Ref leiden(Call& c) {
    std::size_t n = c.index(0);
    Array rows = c.in<std::uint32_t>(1);
    Array cols = c.in<std::uint32_t>(2);
    Array weights = c.in<float>(3);
    double resolution = c.f64(4, 1.0);
    std::size_t n_iterations = c.index(5, 2);
    std::uint64_t seed = c.u64(6, 0);
    if (!positive_finite(resolution)) value_error("resolution must be positive and finite");
    check_vertex_count(n);
    const EdgeArrays edges = checked_edges(n, rows, cols, weights);
    ResultBuffer<std::uint32_t> labels(n);
    without_gil([&] {
        const leiden::Graph graph = leiden::Graph::from_edges(n, undirected(edges));
        leiden::leiden_partition(graph, n_iterations, seed, resolution, labels);
    });
    return to_array(std::move(labels));
}

Ref leiden_sweep(Call& c) {
    std::size_t n = c.index(0);
    Array rows = c.in<std::uint32_t>(1);
    Array cols = c.in<std::uint32_t>(2);
    Array weights = c.in<float>(3);
    std::vector<double> resolutions = c.f64_list(4);
    std::vector<std::uint64_t> seeds = c.u64_list(5);
    std::size_t n_iterations = c.index(6, 2);
    if (resolutions.empty() || resolutions.size() != seeds.size())
        value_error("resolutions and seeds must be non-empty and of equal length");
    for (double r : resolutions)
        if (!positive_finite(r)) value_error("resolutions must be positive and finite");
    check_vertex_count(n);
    const EdgeArrays edges = checked_edges(n, rows, cols, weights);
    const std::size_t n_runs = resolutions.size();
    ResultBuffer<std::uint32_t> labels(platform::checked_mul(n_runs, n));
    without_gil([&] {
        const leiden::Graph graph = leiden::Graph::from_edges(n, undirected(edges));
        // NB: each run is isolated, so a thread waiting inside one run's parallel step never picks up
        // (and waits on) a whole other run. Every run writes only its own row.
        platform::for_each_index(n_runs, [&](std::size_t r) {
            const std::span<std::uint32_t> row(labels.data() + r * n, n);
            platform::isolated(
                [&] { leiden::leiden_partition(graph, n_iterations, seeds[r], resolutions[r], row); });
        });
    });
    return reshape(to_array(std::move(labels)), {n_runs, n});
}

}  // namespace varrow::py
