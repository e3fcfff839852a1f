// Randomised refinement: within each community, singletons merge into well-connected sub-communities with
// probability growing exponentially in the gain, so that every sub-community stays connected.
#include <algorithm>
#include <cmath>

#include "leiden/leiden.hpp"
#include "platform/parallel.hpp"

namespace varrow::leiden {

RefineLevel refine_level(const Graph& graph, std::span<const Vertex> membership, double scale, double theta,
                         std::uint64_t seed64) {
    const std::size_t n = graph.size();
    std::size_t n_comm = 0;
    for (Vertex c : membership) n_comm = std::max<std::size_t>(n_comm, std::size_t{c} + 1);
    RefineLevel level{graph, membership, std::vector<std::size_t>(n_comm + 1, 0), std::vector<Vertex>(n),
                      std::vector<Vertex>(n), std::vector<double>(n_comm, 0.0), scale, theta, seed64};
    for (Vertex c : membership) ++level.start[c + 1];
    for (std::size_t c = 0; c < n_comm; ++c) level.start[c + 1] += level.start[c];
    std::vector<std::size_t> fill(level.start.begin(), level.start.end() - 1);
    for (std::size_t x = 0; x < n; ++x) {
        Vertex c = membership[x];
        level.pos[x] = static_cast<Vertex>(fill[c] - level.start[c]);
        level.members[fill[c]++] = static_cast<Vertex>(x);
        level.k_comm[c] += graph.strength[x];
    }
    return level;
}

namespace {

// Index of the chosen candidate: drawn with probability proportional to exp((gain - max gain) / theta).
std::size_t draw_candidate(std::vector<std::pair<Vertex, double>>& candidates, double theta,
                           platform::Rng& rng) {
    double g_max = candidates[0].second;
    for (const auto& cand : candidates) g_max = std::max(g_max, cand.second);
    double total_p = -0.0;
    for (auto& cand : candidates) {
        cand.second = std::exp((cand.second - g_max) / theta);
        total_p += cand.second;
    }
    double x = total_p * (static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53);
    for (std::size_t j = 0; j < candidates.size(); ++j) {
        x -= candidates[j].second;
        if (x <= 0) return j;
    }
    return candidates.size() - 1;
}

}  // namespace

void refine_one_community(std::size_t c, const RefineLevel& level, RefineScratch& s, std::span<Vertex> sub) {
    std::span<const Vertex> members = level.members_of(c);
    const std::size_t m = members.size();
    if (m == 0) return;
    const Graph& g = level.graph;
    const double scale = level.scale;
    const double k_c = level.k_comm[c];
    platform::Rng rng(platform::mix64(level.seed64 + static_cast<std::uint64_t>(c) * platform::golden_gamma));

    s.k.resize(m);
    s.k_sub.resize(m);
    s.ext.resize(m);
    s.size.assign(m, 1);
    s.order.resize(m);
    s.acc.grow(m);
    for (std::size_t i = 0; i < m; ++i) {
        Vertex v = members[i];
        s.k[i] = g.strength[v];
        s.k_sub[i] = s.k[i];
        double ext = 0.0;
        for (std::size_t p = g.indptr[v]; p < g.indptr[v + 1]; ++p)
            if (level.membership[g.neighbors[p]] == c) ext += g.weights[p];
        s.ext[i] = ext;
        sub[i] = static_cast<Vertex>(i);
        s.order[i] = static_cast<Vertex>(i);
    }
    platform::shuffle(rng, std::span<Vertex>(s.order));

    for (Vertex i : s.order) {
        const Vertex own = sub[i];
        if (s.size[own] != 1) continue;  // only singletons move; i is then its own sub-community
        const double k_i = s.k[i];
        if ((k_c - k_i) * k_i * scale > s.ext[i]) continue;  // not well connected to its community
        const Vertex v = members[i];
        for (std::size_t p = g.indptr[v]; p < g.indptr[v + 1]; ++p) {
            Vertex x = g.neighbors[p];
            if (level.membership[x] == c) s.acc.add(sub[level.pos[x]], g.weights[p]);
        }
        s.candidates.assign(1, {own, 0.0});
        for (Vertex t : s.acc.touched) {
            if (t == own) continue;
            double gain = s.acc.weight(t) - (s.k_sub[t] * k_i) * scale;
            if ((k_c - s.k_sub[t]) * s.k_sub[t] * scale <= s.ext[t] && gain >= 0) s.candidates.emplace_back(t, gain);
        }
        Vertex chosen = own;
        if (s.candidates.size() >= 2) chosen = s.candidates[draw_candidate(s.candidates, level.theta, rng)].first;
        if (chosen != own) {
            s.ext[chosen] = (s.ext[chosen] + s.ext[own]) - (s.acc.weight(chosen) + s.acc.weight(chosen));
            s.k_sub[chosen] += k_i;
            ++s.size[chosen];
            s.k_sub[own] = 0;
            s.size[own] = 0;
            sub[i] = chosen;
        }
        s.acc.clear();
    }
}

std::vector<Vertex> refine_partition(const Graph& graph, std::span<const Vertex> membership, double scale,
                                     double theta, std::uint64_t seed64) {
    const RefineLevel level = refine_level(graph, membership, scale, theta, seed64);
    std::vector<Vertex> refined(graph.size());
    platform::parallel_for(level.n_communities(), [&](std::size_t lo, std::size_t hi) {
        RefineScratch scratch;
        std::vector<Vertex> sub;
        for (std::size_t c = lo; c < hi; ++c) {
            std::span<const Vertex> members = level.members_of(c);
            sub.resize(members.size());
            refine_one_community(c, level, scratch, sub);
            // NB: founders are vertex ids, so labels of different communities never collide.
            for (std::size_t i = 0; i < members.size(); ++i) refined[members[i]] = members[sub[i]];
        }
    });
    return refined;
}

}  // namespace varrow::leiden
