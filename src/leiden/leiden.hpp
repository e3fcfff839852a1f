// Leiden community detection: randomised refinement of each community into well-connected
// sub-communities, aggregation of the graph by a partition, and the driver that alternates them with local
// moving. All randomness comes from the run's seed (a main generator and one generator per community and
// level), so the labels depend only on the graph and the arguments, never on the number of workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "leiden/graph.hpp"

namespace varrow::leiden {

// Writes to `labels` (one per vertex of `graph`) the labels 0, 1, ... (in order of first appearance) of
// the communities found on `graph`. A graph without positive total weight leaves every vertex alone.
// resolution must be positive and finite. `labels` is only written, so it may start uninitialised.
void leiden_partition(const Graph& graph, std::size_t n_iterations, std::uint64_t seed, double resolution,
                      std::span<Vertex> labels);

// Shared, read-only state of one refinement level.
struct RefineLevel {
    const Graph& graph;
    std::span<const Vertex> membership;
    std::vector<std::size_t> start;    // members of community c: members[start[c] .. start[c+1]-1]
    std::vector<Vertex> members;       // ascending within each community
    std::vector<Vertex> pos;           // index of x among the members of its community
    std::vector<double> k_comm;        // strength of each community, summed in member order
    double scale;
    double theta;
    std::uint64_t seed64;

    std::size_t n_communities() const { return start.size() - 1; }
    std::span<const Vertex> members_of(std::size_t c) const {
        return {members.data() + start[c], start[c + 1] - start[c]};
    }
};

RefineLevel refine_level(const Graph& graph, std::span<const Vertex> membership, double scale, double theta,
                         std::uint64_t seed64);

// Scratch of one refinement worker, reused across the communities it handles.
struct RefineScratch {
    std::vector<double> k, k_sub, ext;
    std::vector<std::size_t> size;
    std::vector<Vertex> order;
    std::vector<std::pair<Vertex, double>> candidates;
    NeighborWeights acc;
};

// Sub-community of every member position of community c, named by the position of its founding member.
void refine_one_community(std::size_t c, const RefineLevel& level, RefineScratch& scratch,
                          std::span<Vertex> sub);

// Every vertex of the graph labelled with the vertex id of its sub-community's founder.
std::vector<Vertex> refine_partition(const Graph& graph, std::span<const Vertex> membership, double scale,
                                     double theta, std::uint64_t seed64);

// The graph with one vertex per part of `partition` (ids below n_parts): edges inside a part are dropped,
// their weight staying in the part's strength; total is inherited.
Graph aggregate(const Graph& graph, std::span<const Vertex> partition, std::size_t n_parts);

}  // namespace varrow::leiden
