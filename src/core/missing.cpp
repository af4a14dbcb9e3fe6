/*
 * Handles gaps in row-major tables of doubles: one function only marks the rows that hold a NaN,
 * the other overwrites non-finite values in two passes, gathering column sums before it changes
 * anything.
 */
#include "core/missing.hpp"

#include <cmath>
#include <vector>

namespace kirv::core {

std::size_t rows_without_nan(const double* data, std::size_t rows, std::size_t cols, std::uint8_t* keep) {
    std::size_t kept = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        const double* row = data + r * cols;
        bool any_nan = false;
        // Infinity does not count here: a row of 1 and inf is kept, whereas the fill below would
        // replace that inf.
        for (std::size_t c = 0; c < cols; ++c) any_nan |= std::isnan(row[c]);
        keep[r] = any_nan ? 0 : 1;
        kept += !any_nan;
    }
    return kept;
}

std::size_t fill_non_finite_with_column_means(double* data, std::size_t rows, std::size_t cols) {
    std::vector<long double> sums(cols, 0.0L);
    std::vector<std::size_t> counts(cols, 0);
    std::size_t missing = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        const double* row = data + r * cols;
        for (std::size_t c = 0; c < cols; ++c) {
            if (std::isfinite(row[c])) {
                sums[c] += row[c];
                ++counts[c];
            } else {
                ++missing;
            }
        }
    }
    if (missing == 0) return 0;
    std::vector<double> means(cols, 0.0);
    // Skipping empty columns avoids a division by zero. A column of 1, NaN, 3 gets 4 / 2 = 2.
    for (std::size_t c = 0; c < cols; ++c)
        if (counts[c]) means[c] = static_cast<double>(sums[c] / static_cast<long double>(counts[c]));
    for (std::size_t r = 0; r < rows; ++r) {
        double* row = data + r * cols;
        for (std::size_t c = 0; c < cols; ++c)
            if (!std::isfinite(row[c])) row[c] = means[c];
    }
    return missing;
}

}  // namespace kirv::core
