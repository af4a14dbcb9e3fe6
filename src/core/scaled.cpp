/*
 * Does basic arithmetic on doubles whose intermediate results may leave the representable range.
 * The interpolation, midpoint, difference and mean functions try the plain formula first and redo
 * it on halved or rescaled values only if finite inputs gave a non-finite result, so ordinary
 * inputs keep their usual rounding. Rescaling uses powers of two, which change only the exponent
 * unless a value becomes subnormal.
 */
#include "core/scaled.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/pooled_stats.hpp"

namespace kirv::core::scaled {

namespace {
// Squares of magnitudes between these bounds lie within 2^-800 .. 2^800, well inside the range of
// a double.
constexpr double kSmallestPlain = 0x1p-400;
constexpr double kLargestPlain = 0x1p400;

bool finite(double a, double b) { return std::isfinite(a) && std::isfinite(b); }
}  // namespace

int exponent_for(double largest) {
    // The negated comparison also catches NaN, so zero, NaN and infinity all mean no scaling.
    if (!(largest > 0) || !std::isfinite(largest)) return 0;
    if (largest >= kSmallestPlain && largest <= kLargestPlain) return 0;
    int exponent = 0;
    std::frexp(largest, &exponent);  // largest = m * 2^exponent, 0.5 <= m < 1
    return exponent;
}

double largest_finite(const double* values, std::size_t n) {
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = std::fabs(values[i]);
        // A NaN fails the first test and an infinity the second, so neither replaces the largest
        // value so far.
        largest = a > largest && a <= std::numeric_limits<double>::max() ? a : largest;
    }
    return largest;
}

double largest_of(double lo, double hi) {
    double largest = 0.0;
    for (double v : {lo, hi})
        if (std::isfinite(v)) largest = std::max(largest, std::fabs(v));
    return largest;
}

double lerp(double a, double b, double t) {
    // Each step stored before the next, so that no multiply-add fuses them.
    volatile double diff = b - a;
    if (std::isinf(diff) && finite(a, b)) {
        // Recurses once at most, since halved finite ends cannot overflow: -1.5e308 and 1.5e308 at
        // t = 0.5 give 0.
        const double r = 2.0 * lerp(a * 0.5, b * 0.5, t);
        return std::clamp(r, std::min(a, b), std::max(a, b));
    }
    volatile double step = diff * t;
    double r = a + step;
    // Working back from b in the upper half makes t = 1 return b exactly, as t = 0 returns a.
    if (t >= 0.5) {
        volatile double back = diff * (1.0 - t);
        r = b - back;
    }
    return r;
}

double midpoint(double a, double b) {
    const double sum = a + b;
    // Halving first is kept for overflow because it can lose the last bit of a subnormal.
    if (std::isinf(sum) && finite(a, b)) return a * 0.5 + b * 0.5;
    return sum / 2.0;
}

double difference_over(double a, double b, double d) {
    const double diff = a - b;
    // For 1.5e308 and -1.5e308 over 10, the halves differ by 1.5e308, giving 3e307.
    if (std::isinf(diff) && finite(a, b)) return (a * 0.5 - b * 0.5) / d * 2.0;
    return diff / d;
}

double between(double lo, double hi, double fraction) {
    const double width = hi - lo;
    double r;
    if (std::isinf(width) && finite(lo, hi)) r = 2.0 * (lo * 0.5 + (hi * 0.5 - lo * 0.5) * fraction);
    else r = lo + width * fraction;
    // Rounding can carry the result just past an end; this holds it within lo .. hi.
    return std::min(std::max(r, lo), hi);
}

double mean(const double* values, std::size_t n) {
    const double sum = numpy_sum(values, n);
    if (std::isfinite(sum) || n == 0) return sum / static_cast<double>(n);
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(values[i])) return sum / static_cast<double>(n);  // an infinity or NaN among them
        largest = std::max(largest, std::fabs(values[i]));
    }
    int exponent = 0;
    std::frexp(largest, &exponent);
    std::vector<double> scaled_values(values, values + n);
    // Scaled magnitudes are below 1, so their sum cannot overflow: two values of 1.5e308 become
    // about 0.834 each with exponent 1024.
    for (double& v : scaled_values) v = std::ldexp(v, -exponent);
    const double m = std::ldexp(numpy_sum(scaled_values.data(), n) / static_cast<double>(n), exponent);
    // Never beyond the largest magnitude, which a last rounding could pass at the end of the range.
    return std::clamp(m, -largest, largest);
}

// Scales in place and returns the exponent, which the caller needs to undo it with a factor of
// 2^exponent. A largest value of 2^500 gives 501 and becomes 0.5.
int normalise(double* values, std::size_t n) {
    const int exponent = exponent_for(largest_finite(values, n));
    if (exponent != 0)
        for (std::size_t i = 0; i < n; ++i) values[i] = std::ldexp(values[i], -exponent);
    return exponent;
}

}  // namespace kirv::core::scaled
