// The UMAP layout optimiser: stochastic gradient descent on the fuzzy cross-entropy, each heavy enough
// edge pulling its ends together at a rate set by its weight and followed by pushes away from negative
// samples. Serial on the calling thread, or on its own threads, which split the samples into parts of
// disjoint heads and share out each sub-step's pieces of them; the schedule (and its thread count) is part
// of the result, which is otherwise fixed by the seed and never by which thread ran a piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "umap/graph.hpp"

namespace varrow::umap::sgd {

// One kept edge; its position in the (head, tail)-sorted list is its sample index.
struct Sample {
    std::uint32_t head;
    std::uint32_t tail;
    float weight;
};

// What one epoch's updates read; rebuilt every epoch.
struct StepContext {
    std::span<const Sample> samples;
    std::span<const float> eps;      // epochs between two attractive updates, per sample
    std::span<const float> eps_neg;  // epochs per negative sample, per sample
    float* cur = nullptr;            // working coordinates, n·dim
    const float* snapshot = nullptr; // other threads' heads as of the sub-step's start (threaded only)
    std::size_t dim = 0;
    std::size_t n = 0;
    std::size_t epoch = 0;
    std::uint64_t seed = 0;
    float a = 0, b = 0, gamma = 1.0f, alpha = 1.0f;
};

enum class Variant {
    serial,    // both ends of an edge move; everything is read from cur
    threaded,  // only the head moves; other vertices are read from the snapshot; half steps
};

// The updates of one epoch for the samples start … start + next_pos.size() - 1; next_pos and next_neg are
// that chunk's slices.
template <Variant V>
void run_chunk(const StepContext& ctx, std::size_t start, std::span<float> next_pos, std::span<float> next_neg);

// Optimises `coords` (n·dim, row-major) in place for `n_epochs` epochs with the curve parameters a, b.
// Leaves the calling thread's floating-point control state as it found it.
void optimize_layout(const graph::UmapGraph& graph, std::span<float> coords, std::size_t dim,
                     std::size_t n_epochs, std::uint64_t seed, float a, float b);

}  // namespace varrow::umap::sgd
