// Harmony batch integration: argument conversion, the two array checks, and the result dictionary.
#include "harmony/harmony.hpp"
#include "py/entries.hpp"

namespace varrow::py {

Ref harmony(Call& c) {
    Array z_arr = c.array2d(0, TypeNum::float32);
    Array batch_arr = c.array2d(1, TypeNum::uint32);
    std::vector<std::size_t> levels = c.index_list(2);
    harmony::Params params;
    params.n_clusters = c.index(3);
    params.theta = c.f64_list(4);
    params.lamb = c.opt_f64_list(5);
    params.sigma = c.f64(6, 0.1);
    params.alpha = c.f64(7, 0.2);
    params.block_size = c.f64(8, 0.05);
    params.max_iter_harmony = c.index(9, 10);
    params.max_iter_kmeans = c.index(10, 20);
    params.epsilon_cluster = c.f64(11, 1e-3);
    params.epsilon_harmony = c.f64(12, 1e-2);
    params.batch_prop_cutoff = c.f64(13, 1e-5);
    params.seed = c.u64(14, 0);

    auto z = sl<float>(z_arr);
    auto batch = sl<std::uint32_t>(batch_arr);
    const std::size_t n = z_arr.dim(0), d = z_arr.dim(1);
    if (batch_arr.dim(1) != n || batch_arr.dim(0) != levels.size())
        value_error("batch must have shape (len(levels), N)");

    auto result = without_gil([&] { return harmony::harmony(z, n, d, batch, levels, params); });
    if (!result) value_error(result.message);
    harmony::HarmonyOutput& out = *result.value;
    const std::size_t k = params.n_clusters;
    Dict dict;
    dict.set("Z_corr", reshape(to_array(std::move(out.Z_corr)), {n, d}));
    dict.set("R", reshape(to_array(std::move(out.R)), {n, k}));
    dict.set("Y", reshape(to_array(std::move(out.Y)), {k, d}));
    dict.set("objective_harmony", to_list(out.objective_harmony));
    dict.set("objective_kmeans", to_list(out.objective_kmeans));
    dict.set("kmeans_rounds", to_list(out.kmeans_rounds));
    dict.set("converged", to_bool(out.converged));
    return dict.take();
}

}  // namespace varrow::py
