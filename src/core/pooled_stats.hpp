// Statistics of two samples taken together, read from their buffers without joining them, and the
// bin edges of Scott's rule that the drift scans derive from them.
#pragma once

#include <cstddef>
#include <vector>

namespace kirv::core {

// NumPy's sum of `n` contiguous doubles (`numpy.add.reduce`): pairwise sums of blocks of 8192
// values, added in order. The same digits as NumPy, not just close to them.
double numpy_sum(const double* values, std::size_t n);

// Count, extremes, mean and sum of squared deviations of the finite values of both samples (NaN
// and the infinities left out), by the textbook two-pass formula: the mean is the sum of the values
// over the count, then the squared deviations from it are summed. Both sums are rounded once, from
// their exact values (see exact_sum.hpp), so the same values in any order, split between the two
// samples in any way, give the same digits; these are NumPy's and pandas' digits wherever their
// pairwise sums come out exactly rounded too, as they mostly do. Values of
// a magnitude whose squares or sums would overflow or vanish (see scaled.hpp) are taken times
// 2^-`exponent`: `m2` is then the sum for those scaled values, and the deviation is scaled back.
struct Moments {
    std::size_t count = 0;
    double min = 0.0, max = 0.0, mean = 0.0, m2 = 0.0;
    int exponent = 0;
    // The population standard deviation (divisor: the count); NaN without values.
    double population_std() const;
    // The same times 2^-`exponent`: all of its digits where the deviation itself would be a
    // subnormal number, or 0, for values a few units of a subnormal's last digit apart.
    double scaled_population_std() const;
};
Moments pooled_moments(const double* a, std::size_t na, const double* b, std::size_t nb);

// Bin edges by Scott's rule over `num_samples` rows: width 3.49 * std / num_samples^(1/3), a real
// number of bins (amax - amin) / width, one edge for every whole k below bins + 1, m + 1 edges in
// all, edge k = amin + (amax - amin) * k / m (the last edge amax itself, so the largest value is
// binned). The deviation decides the number of bins only: its last digits, which follow the order in
// which a sum meets the values, never move an edge (a column of whole numbers whose range m divides
// gets edges on whole numbers, exactly).
// Worked out on the three values scaled by a power of two when they are of an extreme magnitude, so
// that every finite range with spread gets its edges (the plain formula's digits otherwise).
// Empty when the rule gives no finite, positive number of bins (no spread, no values). The deviation
// is `std` times 2^`std_exponent` (a `Moments`' scaled deviation and exponent keep its digits).
std::vector<double> scott_edges(double amin, double amax, double std, double num_samples, int std_exponent = 0);

}  // namespace kirv::core
