// Nearest-neighbour entries: the k-NN graph of one matrix and reference/query search.
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "knn/graph.hpp"
#include "knn/query.hpp"
#include "py/entries.hpp"

namespace varrow::py {

namespace {

// Row ids are 32-bit with the all-ones id reserved for missing neighbours.
void check_row_count(const Array& a) {
    if (a.dim(0) > knn::missing_id)
        value_error(std::string(a.name) + " must have at most 4294967295 rows");
}

// What the entry scan found wrong with one matrix, or nothing.
struct Refusal {
    const char* name = nullptr;
    float limit = 0;  // 0: a value is not finite
};

// NB: a NaN or infinite entry would turn the norm trick's distances into NaN, which the search clamps to
// 0 and so makes such a row everyone's nearest neighbour; a finite entry above the magnitude limit makes
// squared norms or distances overflow to +inf, the marker of a missing neighbour. Both are refused.
bool scan(const char* name, std::span<const float> values, std::size_t d, Refusal& refusal) {
    const float largest = knn::max_magnitude(values);
    const float limit = knn::magnitude_limit(d);
    if (!std::isfinite(largest)) refusal = {name, 0};
    else if (largest > limit) refusal = {name, limit};
    return refusal.name == nullptr;
}

[[noreturn]] void refuse(const Refusal& r, std::size_t d) {
    if (r.limit == 0) value_error(std::string(r.name) + " must hold only finite values");
    char text[160];
    std::snprintf(text, sizeof text, "%s must hold values of magnitude at most %.3g for %zu columns", r.name,
                  static_cast<double>(r.limit), d);
    value_error(text);
}

Ref pack(knn::KnnGraph&& graph) {
    const std::size_t n = graph.n, k = graph.k;
    Ref indices = reshape(to_array(std::move(graph.indices)), {n, k});
    Ref distances = reshape(to_array(std::move(graph.distances)), {n, k});
    return tuple({&indices, &distances});
}

}  // namespace

Ref knn_graph(Call& c) {
    Array data_arr = c.array2d(0, TypeNum::float32);
    std::size_t k = c.index(1);
    std::optional<bool> exact = c.opt_flag(2);
    std::uint64_t seed = c.u64(3);
    auto data = sl<float>(data_arr);
    check_row_count(data_arr);
    const std::size_t n = data_arr.dim(0), d = data_arr.dim(1);
    Refusal refusal;
    auto graph = without_gil([&]() -> std::optional<knn::KnnGraph> {
        if (!scan("data", data, d, refusal)) return std::nullopt;
        return knn::knn(knn::RowMatrix::make(data, n, d), k, exact, seed);
    });
    if (!graph) refuse(refusal, d);
    return pack(std::move(*graph));
}

Ref knn_query(Call& c) {
    Array ref_arr = c.array2d(0, TypeNum::float32);
    Array query_arr = c.array2d(1, TypeNum::float32);
    std::size_t k = c.index(2);
    std::optional<bool> exact = c.opt_flag(3);
    std::uint64_t seed = c.u64(4);
    if (ref_arr.dim(1) != query_arr.dim(1)) value_error("reference and query must have the same number of columns");
    auto reference = sl<float>(ref_arr);
    auto query = sl<float>(query_arr);
    check_row_count(ref_arr);
    check_row_count(query_arr);
    const std::size_t d = ref_arr.dim(1);
    Refusal refusal;
    auto graph = without_gil([&]() -> std::optional<knn::KnnGraph> {
        if (!scan("reference", reference, d, refusal) || !scan("query", query, d, refusal)) return std::nullopt;
        return knn::knn_query(knn::RowMatrix::make(reference, ref_arr.dim(0), d),
                              knn::RowMatrix::make(query, query_arr.dim(0), d), k, exact, seed);
    });
    if (!graph) refuse(refusal, d);
    return pack(std::move(*graph));
}

}  // namespace varrow::py
