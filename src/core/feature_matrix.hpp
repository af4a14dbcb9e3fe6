// The numeric matrix a model or a neighbour search reads from a table of mixed columns: numbers
// as they are (a missing value, NaN, or an infinite one replaced by a fill value, optionally flagged
// in a column of its own) and categories as indicator columns.
//
// The estimators read numbers in single precision (up to about 3.4e38), and squares of them must
// stay finite in double precision for standardisation: a column whose numbers reach beyond
// `kLargestPlain` is multiplied by a power of two (`scale_for`, exact) that brings them within it,
// and every number written is clipped to +-`kLargestWritten`, so that a later table's numbers beyond
// every fitted one still read as numbers beyond them.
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
    double fill = 0.0;          // written in place of a missing number (before scaling)
    double scale = 1.0;         // every number is multiplied by it (a power of two)
    bool flag_missing = false;

    // Or a category code per row: 0 .. `width` - 1 sets that indicator column to 1, a negative code
    // sets none. Used when `numbers` is null.
    const std::int64_t* codes = nullptr;
    std::size_t width = 0;

    std::size_t columns() const { return numbers ? (flag_missing ? 2 : 1) : width; }
};

// Largest magnitude a column's numbers keep unscaled (2**100), and the bound every number written
// is clipped to (2**120).
constexpr double kLargestPlain = 1267650600228229401496703205376.0;
constexpr double kLargestWritten = 1329227995784915872903807060280344576.0;

// The power of two that brings the largest finite magnitude among the `n` values within
// `kLargestPlain`: 1 when it is already within it.
double scale_for(const double* values, std::size_t n);

// Whether any of the `n` values is NaN, infinite or of a magnitude beyond `bound`.
bool any_beyond(const double* values, std::size_t n, double bound);

// Total number of output columns of the blocks.
std::size_t matrix_width(const std::vector<Block>& blocks);

// Writes the `rows x matrix_width(blocks)` row-major matrix into `out`.
void fill_matrix(const std::vector<Block>& blocks, std::size_t rows, double* out);

// Mean of the finite values among `n`, summed in long double (NaN when there is none).
double mean_of_finite(const double* values, std::size_t n);


}  // namespace kirv::core::features
