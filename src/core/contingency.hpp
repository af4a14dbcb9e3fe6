// Contingency tables of two coded variables and Cramér's V without bias correction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kirv::core::contingency {

// Counts of each (row code, column code) pair, row-major r x k; rows where either code is
// negative are not counted.
std::vector<int64_t> crosstab(const int64_t* row_codes, const int64_t* col_codes, std::size_t n, std::size_t r,
                              std::size_t k);

// Cramér's V of an r x k table of counts (row-major): sqrt(chi2 / n / min(r - 1, k - 1)), with
// Pearson's chi-squared without continuity correction. Cells are visited row by row.
double association(const double* table, std::size_t r, std::size_t k);
// Cramér's V of an r x k table of counts keeping only the categories with counts: NaN when fewer
// than two rows or two columns have any.
double cramers_v(const double* table, std::size_t r, std::size_t k);

}  // namespace kirv::core::contingency
