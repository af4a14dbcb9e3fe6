// The two-sample Kolmogorov-Smirnov statistic: both samples sorted natively (a parallel sample
// sort over order-preserving 64-bit keys), then one merge over their distinct values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/columns.hpp"

namespace kirv::core::ks {

// How the values of both samples are ordered: as doubles, or exactly as signed or unsigned 64-bit
// integers (the caller picks the common type the array library would compare them in).
enum class Order : std::uint8_t { Float, Signed, Unsigned };

// Order-preserving keys of a column: unsigned comparison of the keys orders the values as `order`
// does (-0.0 and 0.0 get the same key). `has_nan` is set when a value is NaN (Float only).
std::vector<std::uint64_t> keys(const columns::View& values, Order order, bool& has_nan, unsigned threads = 0);

// The largest distances between the two empirical distribution functions, evaluated at every value
// of either sample: `max_diff` the largest F1 - F2 and `min_diff` the smallest, each value of Fi
// computed as (count of values <= v) / size, as the array library would divide.
struct Extremes {
    double max_diff = 0.0;
    double min_diff = 0.0;
};

// Both key vectors are sorted first (in place); neither may be empty.
Extremes cdf_extremes(std::vector<std::uint64_t>& a, std::vector<std::uint64_t>& b, unsigned threads = 0);

// The two-sided statistic from the extremes: max(clip(-min_diff, 0, 1), max_diff).
double two_sided(const Extremes& e);

}  // namespace kirv::core::ks
