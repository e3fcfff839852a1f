// Aggregation: one vertex per part of a partition, with the summed weight between parts as edges.
#include <algorithm>

#include "leiden/leiden.hpp"
#include "platform/failure.hpp"
#include "platform/parallel.hpp"

namespace varrow::leiden {

namespace {

struct PartEdge {
    Vertex from;
    Vertex to;
    double weight;
};

// Part boundaries [cut[b], cut[b+1]) holding about equal shares of adjacency entries.
std::vector<std::size_t> balanced_cuts(std::span<const std::size_t> work_prefix, std::size_t n_blocks) {
    const std::size_t n_parts = work_prefix.size() - 1;
    const std::size_t total = work_prefix.back();
    std::vector<std::size_t> cut{0};
    for (std::size_t b = 1; b < n_blocks; ++b) {
        std::size_t goal = total / n_blocks * b;
        auto it = std::lower_bound(work_prefix.begin(), work_prefix.end(), goal);
        std::size_t at = std::min<std::size_t>(it - work_prefix.begin(), n_parts);
        if (at > cut.back()) cut.push_back(at);
    }
    if (cut.back() < n_parts) cut.push_back(n_parts);
    return cut;
}

}  // namespace

Graph aggregate(const Graph& graph, std::span<const Vertex> partition, std::size_t n_parts) {
    const std::size_t n = graph.size();
    std::vector<std::size_t> start(n_parts + 1, 0);
    for (Vertex p : partition) {
        VARROW_CHECK(p < n_parts, "leiden part id out of range");
        ++start[p + 1];
    }
    for (std::size_t c = 0; c < n_parts; ++c) start[c + 1] += start[c];
    std::vector<Vertex> members(n);
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    Graph out;
    out.strength.assign(n_parts, 0.0);
    out.total = graph.total;
    std::vector<std::size_t> work(n_parts + 1, 0);
    for (std::size_t x = 0; x < n; ++x) {
        Vertex p = partition[x];
        members[fill[p]++] = static_cast<Vertex>(x);
        out.strength[p] += graph.strength[x];
        work[p + 1] += graph.indptr[x + 1] - graph.indptr[x];
    }
    for (std::size_t c = 0; c < n_parts; ++c) work[c + 1] += work[c];

    // NB: a few blocks per worker, cut by adjacency size: each block zeroes an accumulator over all parts.
    auto cut = balanced_cuts(work, std::max<std::size_t>(1, 4 * platform::worker_count()));
    auto blocks = platform::ordered_map<std::vector<PartEdge>>(cut.size() - 1, [&](std::size_t b) {
        std::vector<PartEdge> edges;
        NeighborWeights acc(n_parts);
        for (std::size_t c = cut[b]; c < cut[b + 1]; ++c) {
            for (std::size_t j = start[c]; j < start[c + 1]; ++j) {
                Vertex x = members[j];
                for (std::size_t p = graph.indptr[x]; p < graph.indptr[x + 1]; ++p) {
                    Vertex d = partition[graph.neighbors[p]];
                    if (d != c) acc.add(d, graph.weights[p]);
                }
            }
            for (Vertex d : acc.touched)
                if (d > c) edges.push_back({static_cast<Vertex>(c), d, acc.weight(d)});
            acc.clear();
        }
        return edges;
    });

    // NB: laid out exactly as from_edges lays out the concatenated list, weights kept in 64 bits.
    lay_out_adjacency(out, n_parts, [&](auto&& visit) {
        for (const auto& block : blocks)
            for (const PartEdge& e : block) visit(e.from, e.to, e.weight);
    });
    return out;
}

}  // namespace varrow::leiden
