// LOWESS: locally weighted straight-line fits of y against sorted x, with bisquare robustness passes and
// linear interpolation over points closer than delta to the last fitted one.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace varrow::deseq::lowess {

// Fitted values of y against ascending x (equal lengths; the caller checks both). f is the span as a
// fraction of the points, iter the number of robustness passes after the first fit, delta the distance
// within which points are interpolated instead of fitted. Runs on the calling thread and never fails.
std::vector<double> lowess(std::span<const double> x, std::span<const double> y, double f, std::size_t iter,
                           double delta);

}  // namespace varrow::deseq::lowess
