// Order statistics and size factors of the differential-expression fit.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "deseq/design.hpp"

namespace varrow::deseq {

// Both sort a private copy by the IEEE 754 total order, so NaN takes part in the order (last when
// positive) and equal elements are bit-identical: results never depend on the sort's stability.
double median(std::span<const double> values);
// Mean of the sorted values with floor(trim·n) cut from each end; trim ≤ 0 is the plain mean in the given
// order, trim ≥ 0.5 the median; NaN for no values.
double trimmed_mean(std::span<const double> values, double trim);

// One size factor per sample of a genes × samples count matrix, by the median-of-ratios method or, with
// `poscounts`, by the positive-counts method (zeros count as ones in the geometric means).
Outcome<std::vector<double>> size_factors(std::span<const double> counts, std::size_t n_genes, std::size_t n_samples,
                                          bool poscounts);

// The mean of 1/s over the samples.
double mean_inverse(std::span<const double> sf);

}  // namespace varrow::deseq
