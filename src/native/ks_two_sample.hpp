// The two-sample Kolmogorov-Smirnov statistic, and the sort of doubles it
// runs on: a radix sort in time linear in the number of values.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace qv::native {

// Sorts values that hold no NaN ascending (infinities allowed). Equal values
// may come in any order among themselves (-0.0 before +0.0), as with
// std::sort. Above a few thousand values a least-significant-digit radix
// sort of the values' bit patterns, each pass on 11 bits and a pass skipped
// when every value shares its digit; below, std::sort.
void sort_doubles(std::vector<double>& values);

// The largest absolute difference between the empirical distribution
// functions of x and y (each without NaN; infinities allowed), evaluated at
// every value of either sample: max over v of |#(x <= v) / nx - #(y <= v) / ny|
// with each share computed as count / size in double precision and the
// difference as share of x minus share of y, so that the result is the same
// number a searchsorted evaluation at the pooled values gives (the two-sided
// statistic: the larger of the largest difference and minus the smallest,
// the latter clipped to [0, 1]). Both samples must hold at least one value
// (std::invalid_argument otherwise). Sorts copies; the inputs stay as given.
double ks_statistic(std::span<const double> x, std::span<const double> y);

// The statistic d of samples of nx and ny values as the two-sample test
// reports it by default (scipy's ks_2samp, method "auto"): samples of at
// most 10000 values each, whose lcm(nx, ny) stays within the 32-bit range,
// take the exact method, which rounds d to the nearest multiple of
// 1 / lcm(nx, ny) (ties to even); any other d is reported as it is.
double ks_reported_statistic(double d, std::size_t nx, std::size_t ny);

}  // namespace qv::native
