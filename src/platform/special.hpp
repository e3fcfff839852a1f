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
double normal_sf(double x);  // ½·erfc(x/√2)
// Upper tail of Student's t with df > 0 degrees of freedom (df = +inf gives the normal tail), accurate
// for every df: it evaluates the incomplete beta at whichever of h = df/(df+t²) and 1-h is smaller.
double t_sf(double t, double df);
double f_quantile(double p, double df1, double df2);

}  // namespace varrow::platform
