// Arithmetic that holds for values of every finite magnitude.
//
// Squares of doubles overflow beyond about 1e154 and vanish below about 1e-162; sums and differences
// of two values overflow beyond about 9e307 each. The statistics of a column (mean, deviation,
// quantiles, bin edges) are homogeneous: multiplying every value by a power of two multiplies them by
// the same power, exactly, as long as nothing overflows or vanishes. So values of an extreme magnitude
// are brought near 1 by a power of two, the usual formula is applied, and the result is scaled back:
// the same digits as the plain formula wherever that stays finite, a correct result where it does not.
#pragma once

#include <cstddef>

namespace kirv::core::scaled {

// The exponent e by which values up to `largest` in magnitude are scaled (multiplied by 2^-e) before
// their squares and sums are taken: 0 for magnitudes in [2^-400, 2^400] (and for 0, NaN or an
// infinity), where those stay well inside a double's range over any number of values; otherwise the
// exponent that brings `largest` into [0.5, 1).
int exponent_for(double largest);

// The largest magnitude among the finite values (0 when there is none).
double largest_finite(const double* values, std::size_t n);

// max(|lo|, |hi|) for a range's ends, ignoring ends that are not finite.
double largest_of(double lo, double hi);

// NumPy's linear interpolation between a and b at t in [0, 1]: a + (b - a) * t, or
// b - (b - a) * (1 - t) when t >= 0.5, each step rounded on its own. When b - a overflows, the same
// steps on a / 2 and b / 2, doubled; the result then stays between a and b.
double lerp(double a, double b, double t);

// (a + b) / 2, or a / 2 + b / 2 when the sum overflows.
double midpoint(double a, double b);

// (a - b) / d, or 2 * ((a / 2 - b / 2) / d) when a - b overflows.
double difference_over(double a, double b, double d);

// The point at `fraction` (in [0, 1]) of the way from lo to hi: lo + (hi - lo) * fraction, with the
// width taken in halves when hi - lo overflows; kept within [lo, hi].
double between(double lo, double hi, double fraction);

// The mean of the values (NaN among them gives NaN, as a plain sum would): NumPy's pairwise sum over
// the count, taken on the values scaled by a power of two when it overflows.
double mean(const double* values, std::size_t n);

// Multiplies the values in place by 2^-e, e = `exponent_for` of their largest finite magnitude, and
// returns e: a correlation of scaled values is that of the values, and its sums of squares and
// products stay finite. NaN and infinite values keep what they are.
int normalise(double* values, std::size_t n);

}  // namespace kirv::core::scaled
