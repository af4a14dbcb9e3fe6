// The numeric matrix a model or a neighbour search reads from a table of mixed columns: numbers
// as they are (a missing value, NaN, or an infinite one replaced by a fill value, optionally flagged
// in a column of its own) and categories as indicator columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kirv::core::features {

// One source column and the output columns it fills, in this order.
struct Block {
    // A number per row (NaN or infinite: missing). Fills one column; with `flag_missing` a second
    // column holds 1 where the number was missing, 0 elsewhere.
    const double* numbers = nullptr;
    double fill = 0.0;          // written in place of a missing number
    bool flag_missing = false;

    // Or a category code per row: 0 .. `width` - 1 sets that indicator column to 1, a negative code
    // sets none. Used when `numbers` is null.
    const std::int64_t* codes = nullptr;
    std::size_t width = 0;

    std::size_t columns() const { return numbers ? (flag_missing ? 2 : 1) : width; }
};

// Total number of output columns of the blocks.
std::size_t matrix_width(const std::vector<Block>& blocks);

// Writes the `rows x matrix_width(blocks)` row-major matrix into `out`.
void fill_matrix(const std::vector<Block>& blocks, std::size_t rows, double* out);

// Mean of the finite values among `n`, summed in long double (NaN when there is none).
double mean_of_finite(const double* values, std::size_t n);

// Whether any of the `n` values is NaN or infinite.
bool any_non_finite(const double* values, std::size_t n);

}  // namespace kirv::core::features
