// Leiden community detection: the compressed undirected graph every phase works on, the neighbour-weight
// accumulator, and the queue-based local moving phase that improves the modularity (RB configuration
// model with a resolution) by moving single vertices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "graph/edges.hpp"
#include "platform/rng.hpp"

namespace varrow::leiden {

// Vertex and community ids. The entries refuse graphs of 2^32 or more vertices, so every id fits in
// 32 bits; the adjacency is the hot data of every phase and half-width ids halve its memory traffic.
using Vertex = std::uint32_t;

// Every undirected edge is stored twice, once in each endpoint's adjacency; read-only once built, so
// concurrent runs may share it.
struct Graph {
    std::vector<std::size_t> indptr;  // adjacency of x: positions indptr[x] .. indptr[x+1]-1
    std::vector<Vertex> neighbors;
    std::vector<double> weights;
    std::vector<double> strength;     // weighted degree, including weight inside an aggregate vertex
    double total = 0;                 // sum of strength; aggregates inherit it from their source graph

    std::size_t size() const { return strength.size(); }

    // Each adjacency lists its entries in edge-list order; total is summed in index order.
    static Graph from_edges(std::size_t n, std::span<const UndirectedEdge> edges);
};

// Fills indptr, neighbors and weights of g (n vertices) from the edges that for_each_edge(visit) passes,
// in list order, to visit(u, v, weight): every adjacency lists its entries in that order.
template <class ForEachEdge>
void lay_out_adjacency(Graph& g, std::size_t n, ForEachEdge&& for_each_edge) {
    std::vector<std::size_t> cursor(n, 0);
    std::size_t n_edges = 0;
    for_each_edge([&](std::size_t u, std::size_t v, double) {
        ++cursor[u];
        ++cursor[v];
        ++n_edges;
    });
    g.indptr.resize(n + 1);
    g.indptr[0] = 0;
    for (std::size_t x = 0; x < n; ++x) g.indptr[x + 1] = g.indptr[x] + cursor[x];
    g.neighbors.resize(2 * n_edges);
    g.weights.resize(2 * n_edges);
    for (std::size_t x = 0; x < n; ++x) cursor[x] = g.indptr[x];
    for_each_edge([&](std::size_t u, std::size_t v, double w) {
        std::size_t pu = cursor[u]++;
        g.neighbors[pu] = static_cast<Vertex>(v);
        g.weights[pu] = w;
        std::size_t pv = cursor[v]++;
        g.neighbors[pv] = static_cast<Vertex>(u);
        g.weights[pv] = w;
    });
}

// Dense accumulator of weight per target id, cleared through the list of ids it touched. Whether an id is
// new is tracked apart from its weight, so zero or cancelling weights never list a target twice.
struct NeighborWeights {
    // NB: weight and mark share a slot, so one add touches one cache line.
    struct Slot {
        double weight = 0.0;  // 0 for every id between uses
        bool seen = false;
    };
    std::vector<Slot> slots;
    std::vector<Vertex> touched;  // ids in order of first touch

    explicit NeighborWeights(std::size_t n_targets = 0) : slots(n_targets) {}

    // Room for ids below n_targets; existing entries are kept.
    void grow(std::size_t n_targets) {
        if (slots.size() < n_targets) slots.resize(n_targets);
    }
    double weight(Vertex id) const { return slots[id].weight; }
    void add(Vertex id, double w) {
        Slot& slot = slots[id];
        if (!slot.seen) {
            slot.seen = true;
            touched.push_back(id);
        }
        slot.weight += w;
    }
    void clear() {
        for (Vertex id : touched) slots[id] = Slot{};
        touched.clear();
    }
};

// Relabels in order of first appearance (0, 1, ...); returns the number of distinct labels. Every label
// must be below labels.size().
std::size_t renumber(std::span<Vertex> labels);

// Improves `membership` (ids below g.size()) in place by moving single vertices while the gain is positive;
// scale = resolution / total.
void fast_move_nodes(const Graph& g, std::span<Vertex> membership, double scale, platform::Rng& rng);

}  // namespace varrow::leiden
