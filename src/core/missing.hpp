// Missing-value masks over raw buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kirv::core {

// Sets keep[r] to 1 for each row r of a row-major `rows` x `cols` table of doubles that holds no
// NaN, and to 0 otherwise. Returns the number of rows kept.
std::size_t rows_without_nan(const double* data, std::size_t rows, std::size_t cols, std::uint8_t* keep);

// Replaces every value of a row-major `rows` x `cols` table of doubles that is not finite (NaN or
// infinite) by the mean of the finite values of its column, 0 for a column without any (summed in
// long double, so that large columns keep their precision). Returns the number of values replaced.
std::size_t fill_non_finite_with_column_means(double* data, std::size_t rows, std::size_t cols);

}  // namespace kirv::core
