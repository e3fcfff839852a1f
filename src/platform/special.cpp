#include "platform/special.hpp"

#include <cmath>
#include <limits>

#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/fisher_f.hpp>
#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/digamma.hpp>
#include <boost/math/special_functions/trigamma.hpp>

namespace varrow::platform {

namespace {

namespace bm = boost::math;
using quiet = bm::policies::policy<bm::policies::domain_error<bm::policies::ignore_error>,
                                   bm::policies::pole_error<bm::policies::ignore_error>,
                                   bm::policies::overflow_error<bm::policies::ignore_error>,
                                   bm::policies::underflow_error<bm::policies::ignore_error>,
                                   bm::policies::evaluation_error<bm::policies::ignore_error>,
                                   bm::policies::rounding_error<bm::policies::ignore_error>,
                                   bm::policies::indeterminate_result_error<bm::policies::ignore_error>,
                                   bm::policies::promote_double<false>>;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

}  // namespace

double lgamma(double x) {
    int sign = 0;
    return ::lgamma_r(x, &sign);
}

double digamma(double x) { return bm::digamma(x, quiet()); }

double trigamma(double x) { return bm::trigamma(x, quiet()); }

double chisq_cdf(double x, double df) {
    if (std::isnan(x) || !(df > 0)) return nan;
    if (x <= 0) return 0.0;
    if (std::isinf(x)) return 1.0;
    return bm::cdf(bm::chi_squared_distribution<double, quiet>(df), x);
}

double chisq_sf(double x, double df) {
    if (std::isnan(x) || !(df > 0)) return nan;
    if (x <= 0) return 1.0;
    if (std::isinf(x)) return 0.0;
    return bm::cdf(bm::complement(bm::chi_squared_distribution<double, quiet>(df), x));
}

double normal_cdf(double x) { return 0.5 * std::erfc(-x * M_SQRT1_2); }

double normal_sf(double x) { return 0.5 * std::erfc(x * M_SQRT1_2); }

double t_sf(double t, double df) {
    if (std::isnan(t) || !(df > 0)) return nan;
    if (std::isinf(df)) return normal_sf(t);
    if (t == 0) return 0.5;
    double x = std::fabs(t);
    double x2 = x * x;
    double tail;
    if (std::isinf(x2)) {
        tail = 0.0;
    } else {
        double h = df / (df + x2);        // I_h(df/2, 1/2) when h is small
        double one_minus_h = x2 / (df + x2);
        tail = h < 0.5 ? 0.5 * bm::ibeta(0.5 * df, 0.5, h, quiet())
                       : 0.5 * bm::ibetac(0.5, 0.5 * df, one_minus_h, quiet());
    }
    return t > 0 ? tail : 1.0 - tail;
}

double f_quantile(double p, double df1, double df2) {
    if (!(p >= 0 && p <= 1) || !(df1 > 0) || !(df2 > 0)) return nan;
    return bm::quantile(bm::fisher_f_distribution<double, quiet>(df1, df2), p);
}

}  // namespace varrow::platform
