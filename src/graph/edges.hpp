// The edge record of an undirected weighted graph, as the module frame hands it to the graph engines
// (UMAP layout and Leiden clustering).
#pragma once

#include <cstddef>

namespace varrow {

// One undirected edge with u < v. Self-loops never occur; duplicate pairs stay separate records, in the
// caller's order, with the caller's weight.
struct UndirectedEdge {
    std::size_t u;
    std::size_t v;
    float weight;
};

}  // namespace varrow
