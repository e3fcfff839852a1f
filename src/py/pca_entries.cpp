// The chunked PCA: Gram accumulation, components from the Gram matrix, projection. The chunk functions
// convert all their arguments, run the chunk checks and their own in a fixed order before anything is
// written, then the kernel without the lock.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "kernels/gram.hpp"
#include "kernels/pca.hpp"
#include "py/chunk_view.hpp"
#include "py/entries.hpp"

namespace varrow::py {

namespace {

// "gram must be (d, d)" unless `gram` holds exactly d² elements (the product taken without wrapping).
void check_gram(std::size_t gram_len, std::size_t d) {
    std::size_t d2;
    if (__builtin_mul_overflow(d, d, &d2) || gram_len != d2) value_error("gram must be (d, d)");
}

// The submatrix column of every output variable: exactly n_vars of them, each below d (negative ones
// leave the variable out).
void check_sub(std::span<const std::int32_t> sub_map, std::size_t n_vars, std::size_t d) {
    const char* message = "sub_map must have length n_vars and values < d";
    if (sub_map.size() != n_vars) value_error(message);
    for (std::int32_t c : sub_map)
        if (c >= 0 && static_cast<std::size_t>(c) >= d) value_error(message);
}

// The standardisation of the Gram and projection kernels. With `scale` clear, mean and std are held but
// never read, whatever their lengths.
kernels::ScaleParams transform(bool scale, const std::optional<Array>& mean, const std::optional<Array>& std_dev,
                               std::size_t d, double max_value) {
    if (mean && std_dev) {
        auto m = sl<double>(*mean);
        auto s = sl<double>(*std_dev);
        if (scale) {
            if (m.size() != d || s.size() != d) value_error("mean/std must have length d");
            // NB: a zero std is a constant column (the kernel scales it with 1); anything else that is not
            // a positive finite number would fill the Gram matrix with infinities or NaN.
            check_finite(m, "mean");
            if (!std::all_of(s.begin(), s.end(), [](double v) { return std::isfinite(v) && v >= 0; }))
                value_error("std must hold only finite, non-negative values");
        }
        return {m, s, max_value, scale};
    }
    if (scale) value_error("scale=True needs mean and std");
    return {{}, {}, max_value, false};
}

// The parameters that `gram_accumulate` and `project` share after their own arrays (indices 12-15).
struct ScaleArgs {
    bool scale;
    std::optional<Array> mean, std_dev;
    double max_value;
};

ScaleArgs scale_args(Call& c) {
    bool scale = c.flag(12);
    std::optional<Array> mean = c.opt_array(13, TypeNum::float64);
    std::optional<Array> std_dev = c.opt_array(14, TypeNum::float64);
    double max_value = c.f64(15);
    return {scale, mean, std_dev, max_value};
}

}  // namespace

Ref gram_accumulate(Call& c) {
    ChunkArgs args = chunk_args(c);
    Array sub_arr = c.in<std::int32_t>(9);
    Array gram_arr = c.out<double>(10);
    Array colsum_arr = c.out<double>(11);
    ScaleArgs sa = scale_args(c);

    auto [v, n_rows] = view(args);
    std::size_t n_var = n_vars(v);
    auto sub_map = sl<std::int32_t>(sub_arr);
    auto colsum = sl_mut<double>(colsum_arr);
    std::size_t d = colsum.size();
    auto gram = sl_mut<double>(gram_arr);
    check_gram(gram.size(), d);
    if (!rows_of(gram_arr, d)) value_error("gram must be (d, d)");
    check_sub(sub_map, n_var, d);
    kernels::ScaleParams scale = transform(sa.scale, sa.mean, sa.std_dev, d, sa.max_value);
    without_gil([&] { kernels::gram_accumulate(v, sub_map, scale, gram, colsum); });
    return none();
}

Ref project(Call& c) {
    ChunkArgs args = chunk_args(c);
    Array sub_arr = c.in<std::int32_t>(9);
    Array loadings_arr = c.in<double>(10);
    Array out_arr = c.out<float>(11);
    ScaleArgs sa = scale_args(c);

    auto [v, n_rows] = view(args);
    std::size_t n_var = n_vars(v);
    if (loadings_arr.ndim() != 2) value_error("loadings must be (d, k)");
    std::size_t d = loadings_arr.dim(0), k = loadings_arr.dim(1);
    auto sub_map = sl<std::int32_t>(sub_arr);
    auto loadings = sl<double>(loadings_arr);
    check_sub(sub_map, n_var, d);
    auto out = sl_mut<float>(out_arr);
    std::size_t needed;
    if (__builtin_mul_overflow(n_rows, k, &needed) || out.size() < needed || !rows_of(out_arr, k))
        value_error("out must be (n_rows, k)");
    kernels::ScaleParams scale = transform(sa.scale, sa.mean, sa.std_dev, d, sa.max_value);
    without_gil([&] { kernels::project(v, sub_map, scale, loadings, k, out); });
    return none();
}

Ref pca_from_gram(Call& c) {
    Array gram_arr = c.in<double>(0);
    Array colsum_arr = c.in<double>(1);
    std::size_t n = c.index(2);
    std::size_t k = c.index(3);
    auto gram = sl<double>(gram_arr);
    auto colsum = sl<double>(colsum_arr);
    std::size_t d = colsum.size();
    check_gram(gram.size(), d);
    auto result = without_gil([&] { return kernels::pca_from_gram(gram, colsum, n, k); });
    // NB: the one engine message of the module raised as RuntimeError rather than ValueError.
    if (auto* message = std::get_if<std::string>(&result)) raise(PyExc_RuntimeError, *message);
    auto& pca = std::get<kernels::Pca>(result);
    Ref variance = to_array(std::move(pca.variance));
    Ref loadings = reshape(to_array(std::move(pca.loadings)), {d, pca.k});
    Ref total = to_float(pca.total_variance);
    return tuple({&variance, &loadings, &total});
}

}  // namespace varrow::py
