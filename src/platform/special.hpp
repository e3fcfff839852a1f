// Special functions and distributions in double precision. None of them throws: outside its domain a
// function returns NaN (or the limit value where one exists).
#pragma once

namespace varrow::platform {

double lgamma(double x);   // log|Γ(x)|, reentrant
double digamma(double x);
double trigamma(double x);
double chisq_cdf(double x, double df);
double chisq_sf(double x, double df);
double normal_cdf(double x);
double normal_sf(double x);  // ½·erfc(x/√2), within 1.5e-15 relatively also far in the tail
// Upper tail of Student's t with df > 0 degrees of freedom (df = +inf gives the normal tail), within 1e-14
// relatively for every finite t and df where the tail is a normal double: the normal tail where the two agree to
// double precision, closed forms for df = 1 and 2, otherwise I_h(df/2, ½) with h = df/(df+t²) formed without
// t²: from df = 20 on and for |t| ≤ √df by Temme's uniform expansion in erfc, elsewhere by a series in 1-h near
// the centre and a continued fraction in h in the tail.
double t_sf(double t, double df);
double f_quantile(double p, double df1, double df2);

}  // namespace varrow::platform
