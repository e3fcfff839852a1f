// The LOWESS entry. Unlike every other entry it keeps the interpreter lock for the whole call: the smoother
// is sequential and runs on the caller's thread, without the worker pool.
#include <cmath>

#include "deseq/lowess.hpp"
#include "py/entries.hpp"

namespace varrow::py {

Ref lowess(Call& c) {
    Array x_arr = c.in<double>(0);
    Array y_arr = c.in<double>(1);
    const double f = c.f64(2, 2.0 / 3.0);
    const std::size_t iter = c.index(3, 3);
    const bool delta_given = c.given(4);
    const double delta_arg = delta_given ? c.f64(4) : 0.0;

    auto x = sl<double>(x_arr);
    auto y = sl<double>(y_arr);
    check_len("x, y", {x.size(), y.size()});
    // NB: a NaN would slip through "x[i-1] > x[i]" (every comparison with it is false) and make the fit
    // meaningless, so it counts as unsorted too.
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::isnan(x[i]) || (i > 0 && x[i - 1] > x[i])) value_error("x must be sorted");
    }
    // NB: the smoother cannot fit through a non-finite point: an infinite x makes the default delta and
    // every distance to it infinite, a non-finite y leaves every window that holds it NaN or unsmoothed.
    check_finite(x, "x");
    check_finite(y, "y");
    const double delta = delta_given ? delta_arg : x.empty() ? 0.0 : (x.back() - x.front()) * 0.01;

    return to_array(deseq::lowess::lowess(x, y, f, iter, delta));
}

}  // namespace varrow::py
