/*
 * Turns column blocks into one row-major matrix and scans raw columns for the numbers that
 * describe them. Each row starts at its own multiple of the total width, so the parallel ranges
 * write disjoint memory. The fill and scale of a block are taken as given; the scans share no
 * state with the filling.
 */
#include "core/feature_matrix.hpp"

#include <cmath>
#include <limits>

#include "core/parallel.hpp"

namespace kirv::core::features {

std::size_t matrix_width(const std::vector<Block>& blocks) {
    std::size_t width = 0;
    for (const Block& b : blocks) width += b.columns();
    return width;
}

void fill_matrix(const std::vector<Block>& blocks, std::size_t rows, double* out) {
    const std::size_t width = matrix_width(blocks);
    if (rows == 0 || width == 0) return;
    const unsigned parts = thread_count(rows, std::size_t(1) << 16);
    parallel_ranges(rows, parts, [&](unsigned, std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            double* row = out + r * width;
            std::size_t c = 0;
            // c must advance by exactly b.columns() per block, or later blocks shift and the row
            // overruns its width.
            for (const Block& b : blocks) {
                if (b.numbers) {
                    const double v = b.numbers[r];
                    const bool missing = !std::isfinite(v);
                    const double x = (missing ? b.fill : v) * b.scale;
                    // A NaN fill fails both comparisons and is written as NaN.
                    row[c++] = x > kLargestWritten ? kLargestWritten : x < -kLargestWritten ? -kLargestWritten : x;
                    if (b.flag_missing) row[c++] = missing ? 1.0 : 0.0;
                    continue;
                }
                for (std::size_t k = 0; k < b.width; ++k) row[c + k] = 0.0;
                const std::int64_t code = b.codes[r];
                // A code at or past the width also leaves all indicators 0, instead of landing in
                // the next block's columns.
                if (code >= 0 && static_cast<std::size_t>(code) < b.width) row[c + static_cast<std::size_t>(code)] = 1.0;
                c += b.width;
            }
        }
    });
}

double mean_of_finite(const double* values, std::size_t n) {
    long double sum = 0.0L;
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(values[i])) continue;
        sum += values[i];
        ++count;
    }
    return count ? static_cast<double>(sum / static_cast<long double>(count)) : std::numeric_limits<double>::quiet_NaN();
}

double scale_for(const double* values, std::size_t n) {
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = std::fabs(values[i]);
        if (std::isfinite(a) && a > largest) largest = a;
    }
    // Without a finite value, largest stays 0 and the scale is 1.
    if (!(largest > kLargestPlain)) return 1.0;
    int exponent = 0;
    std::frexp(largest, &exponent);  // largest = m * 2**exponent, 0.5 <= m < 1
    // The largest becomes m * 2**100: for 2**103, exponent is 104, the scale 2**-4 and the result
    // 2**99.
    return std::ldexp(1.0, 100 - exponent);
}

bool any_beyond(const double* values, std::size_t n, double bound) {
    // Negated so that NaN, which fails every comparison, counts as beyond.
    for (std::size_t i = 0; i < n; ++i)
        if (!(std::fabs(values[i]) <= bound)) return true;
    return false;
}

}  // namespace kirv::core::features
