// Statistics of two samples taken together, in one pass over their buffers, and the bin edges of
// Scott's rule that the drift scans derive from them.
#pragma once

#include <cstddef>
#include <vector>

namespace kirv::core {

// Count, extremes, mean and sum of squared deviations of the non-NaN values of both samples.
struct Moments {
    std::size_t count = 0;
    double min = 0.0, max = 0.0, mean = 0.0, m2 = 0.0;
    // The population standard deviation (divisor: the count); NaN without values.
    double population_std() const;
};

// Blocks are summed in two passes while they sit in cache and merged by Chan's formula, so the
// result is as accurate as a two-pass computation over the whole data.
Moments pooled_moments(const double* a, std::size_t na, const double* b, std::size_t nb);

// Bin edges by Scott's rule over `num_samples` rows: width 3.49 * std / num_samples^(1/3), a real
// number of bins (amax - amin) / width, positions k / bins * 100 for every whole k below bins + 1,
// rescaled onto [amin, amax] (the last edge set to amax itself, so the largest value is binned).
// Empty when the rule gives no finite, positive number of bins (no spread, no values).
std::vector<double> scott_edges(double amin, double amax, double std, double num_samples);

}  // namespace kirv::core
