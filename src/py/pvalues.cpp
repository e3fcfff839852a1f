// Two-sided p-values, element by element on the pool.
#include <algorithm>
#include <cmath>

#include "platform/parallel.hpp"
#include "platform/special.hpp"
#include "py/entries.hpp"

namespace varrow::py {

namespace {

// min(2·tail, 1): a NaN tail yields 1, as std::min keeps its first argument when the comparison fails.
inline double two_sided(double tail) { return std::min(1.0, 2.0 * tail); }

// NB: the result is taken uninitialised, so each page is first touched by the worker that fills it.
template <class F>
ResultBuffer<double> map_elements(std::size_t n, F&& f) {
    ResultBuffer<double> out(n);
    platform::parallel_for(n, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) out[i] = f(i);
    }, 1024);
    return out;
}

}  // namespace

Ref t_pvalues(Call& c) {
    Array t_arr = c.in<double>(0);
    Array df_arr = c.in<double>(1);
    auto t = sl<double>(t_arr);
    auto df = sl<double>(df_arr);
    check_len("t, df", {t.size(), df.size()});
    auto p = without_gil([&] {
        return map_elements(t.size(), [&](std::size_t i) {
            if (!std::isfinite(t[i]) || !(df[i] > 0)) return std::nan("");
            return two_sided(platform::t_sf(std::fabs(t[i]), df[i]));
        });
    });
    return to_array(std::move(p));
}

Ref normal_pvalues(Call& c) {
    Array z_arr = c.in<double>(0);
    auto z = sl<double>(z_arr);
    auto p = without_gil([&] {
        return map_elements(z.size(), [&](std::size_t i) {
            if (!std::isfinite(z[i])) return std::nan("");
            return two_sided(platform::normal_sf(std::fabs(z[i])));
        });
    });
    return to_array(std::move(p));
}

}  // namespace varrow::py
