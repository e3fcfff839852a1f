// The Leiden driver: iterations of levels (local moving, refinement, aggregation), each iteration starting
// again from the input graph with the partition found so far.
#include <algorithm>
#include <numeric>

#include "leiden/leiden.hpp"
#include "platform/failure.hpp"

namespace varrow::leiden {

namespace {

constexpr double theta = 0.01;
constexpr std::size_t max_levels = 1000;

// One iteration from `labels` (a partition of the input vertices); returns the new labels, renumbered.
std::vector<Vertex> iterate(const Graph& graph, std::span<const Vertex> labels, double scale, platform::Rng& rng) {
    const std::size_t n = graph.size();
    std::vector<Vertex> node_map(n);
    std::iota(node_map.begin(), node_map.end(), Vertex{0});
    std::vector<Vertex> membership(labels.begin(), labels.end());
    renumber(membership);
    Graph aggregated;
    const Graph* current = &graph;
    for (std::size_t level = 0; level < max_levels; ++level) {
        fast_move_nodes(*current, membership, scale, rng);
        const std::size_t n_current = current->size();
        const std::size_t c = renumber(membership);
        if (c == n_current) break;
        const std::uint64_t seed64 = rng.next_u64();
        std::vector<Vertex> refined = refine_partition(*current, membership, scale, theta, seed64);
        const std::size_t r = renumber(refined);
        // NB: when refinement merged nothing, aggregating by the communities themselves still shrinks the
        // graph, so a level never repeats without progress.
        const bool unrefined = r == n_current;
        std::span<const Vertex> parts = unrefined ? std::span<const Vertex>(membership) : refined;
        const std::size_t n_parts = unrefined ? c : r;
        std::vector<Vertex> agg(n_parts);
        for (std::size_t x = 0; x < n_current; ++x) agg[parts[x]] = membership[x];
        for (Vertex& v : node_map) v = parts[v];
        Graph next = aggregate(*current, parts, n_parts);
        aggregated = std::move(next);
        current = &aggregated;
        membership = std::move(agg);
    }
    std::vector<Vertex> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = membership[node_map[i]];
    renumber(out);
    return out;
}

}  // namespace

void leiden_partition(const Graph& graph, std::size_t n_iterations, std::uint64_t seed, double resolution,
                      std::span<Vertex> labels) {
    const std::size_t n = graph.size();
    VARROW_CHECK(labels.size() == n, "leiden_partition: one label per vertex");
    std::iota(labels.begin(), labels.end(), Vertex{0});
    // NB: a NaN total is not refused here; the entries keep non-finite weights out.
    if (n == 0 || graph.total <= 0) return;
    const double scale = resolution / graph.total;
    platform::Rng rng(seed);
    for (std::size_t it = 0; it < std::max<std::size_t>(n_iterations, 1); ++it) {
        std::vector<Vertex> next = iterate(graph, labels, scale, rng);
        if (std::equal(next.begin(), next.end(), labels.begin())) break;
        std::copy(next.begin(), next.end(), labels.begin());
    }
}

}  // namespace varrow::leiden
