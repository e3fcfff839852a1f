#include "leiden/graph.hpp"

#include "platform/failure.hpp"

namespace varrow::leiden {

Graph Graph::from_edges(std::size_t n, std::span<const UndirectedEdge> edges) {
    VARROW_CHECK(n <= 0xFFFFFFFFull, "leiden graph with 2^32 or more vertices");
    // NB: every array of the graph is taken before any is filled, so that a graph no memory can hold is
    // refused before any work; a size from the caller that overflows is an allocation failure too.
    Graph g;
    g.indptr.reserve(platform::checked_add(n, 1));
    g.neighbors.reserve(platform::checked_mul(edges.size(), 2));
    g.weights.reserve(platform::checked_mul(edges.size(), 2));
    g.strength.assign(n, 0.0);
    for (const UndirectedEdge& e : edges) {
        VARROW_CHECK(e.u < n && e.v < n, "leiden edge endpoint out of range");
        g.strength[e.u] += e.weight;
        g.strength[e.v] += e.weight;
    }
    lay_out_adjacency(g, n, [&](auto&& visit) {
        for (const UndirectedEdge& e : edges) visit(e.u, e.v, e.weight);
    });
    double total = -0.0;
    for (double s : g.strength) total += s;
    g.total = total;
    return g;
}

std::size_t renumber(std::span<Vertex> labels) {
    constexpr Vertex unassigned = 0xFFFFFFFFu;
    std::vector<Vertex> id(labels.empty() ? 1 : labels.size(), unassigned);
    Vertex next = 0;
    for (Vertex& label : labels) {
        VARROW_CHECK(label < labels.size(), "leiden label out of range");
        if (id[label] == unassigned) id[label] = next++;
        label = id[label];
    }
    return next;
}

void fast_move_nodes(const Graph& g, std::span<Vertex> membership, double scale, platform::Rng& rng) {
    const std::size_t n = g.size();
    // NB: a community's strength and size side by side: each gain reads both at a random id.
    struct Community {
        double K = 0.0;
        Vertex size = 0;
    };
    std::vector<Community> comm(n);
    for (std::size_t x = 0; x < n; ++x) {
        comm[membership[x]].K += g.strength[x];
        ++comm[membership[x]].size;
    }
    std::vector<Vertex> empty;
    for (std::size_t c = 0; c < n; ++c)
        if (comm[c].size == 0) empty.push_back(static_cast<Vertex>(c));

    // NB: a vertex is in the queue at most once (the queued marks), so a ring of n slots never overflows.
    std::vector<Vertex> queue(n);
    for (std::size_t x = 0; x < n; ++x) queue[x] = static_cast<Vertex>(x);
    platform::shuffle(rng, std::span<Vertex>(queue));
    std::vector<std::uint8_t> queued(n, 1);
    std::size_t head = 0, count = n;

    NeighborWeights acc(n);
    while (count > 0) {
        Vertex t = queue[head];
        head = head + 1 == n ? 0 : head + 1;
        --count;
        queued[t] = 0;
        const double k_t = g.strength[t];
        const Vertex own = membership[t];
        const std::size_t lo = g.indptr[t], hi = g.indptr[t + 1];
        for (std::size_t p = lo; p < hi; ++p) acc.add(membership[g.neighbors[p]], g.weights[p]);
        comm[own].K -= k_t;
        --comm[own].size;

        Vertex best = own;
        double best_gain = acc.weight(own) - (comm[own].K * k_t) * scale;
        for (Vertex c : acc.touched) {
            double gain = acc.weight(c) - (comm[c].K * k_t) * scale;
            if (gain > best_gain + 1e-12) {
                best = c;
                best_gain = gain;
            }
        }
        Vertex target = best;
        if (best_gain < -1e-12 && comm[own].size > 0) {
            // NB: ids on the stack may have been filled since they were pushed; those are dropped.
            while (!empty.empty()) {
                Vertex c = empty.back();
                empty.pop_back();
                if (comm[c].size == 0) {
                    target = c;
                    break;
                }
            }
        }
        acc.clear();
        membership[t] = target;
        comm[target].K += k_t;
        ++comm[target].size;

        if (target != own) {
            if (comm[own].size == 0) empty.push_back(own);
            for (std::size_t p = lo; p < hi; ++p) {
                Vertex x = g.neighbors[p];
                if (!queued[x] && membership[x] != target) {
                    queued[x] = 1;
                    std::size_t tail = head + count;
                    queue[tail >= n ? tail - n : tail] = x;
                    ++count;
                }
            }
        }
    }
}

}  // namespace varrow::leiden
