/*
 * Counts pairs of codes into a row-major table and measures how strongly rows and columns depend
 * on each other, as Cramér's V without bias correction. `cramers_v` first drops the empty rows and
 * columns, then passes the compacted table to `association`, which computes chi-squared against
 * the counts expected under independence. Calling `association` directly requires a table without
 * empty rows or columns.
 */
#include "core/contingency.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kirv::core::contingency {

std::vector<int64_t> crosstab(const int64_t* row_codes, const int64_t* col_codes, std::size_t n, std::size_t r,
                              std::size_t k) {
    std::vector<int64_t> table(r * k, 0);
    for (std::size_t i = 0; i < n; ++i) {
        int64_t a = row_codes[i], b = col_codes[i];
        // Pairs with a code outside the table are left out, so its sum can be below n.
        if (a < 0 || b < 0 || static_cast<std::size_t>(a) >= r || static_cast<std::size_t>(b) >= k) continue;
        ++table[static_cast<std::size_t>(a) * k + static_cast<std::size_t>(b)];
    }
    return table;
}

double association(const double* table, std::size_t r, std::size_t k) {
    std::vector<double> row_sum(r, 0.0), col_sum(k, 0.0);
    for (std::size_t i = 0; i < r; ++i)
        for (std::size_t j = 0; j < k; ++j) {
            row_sum[i] += table[i * k + j];
            col_sum[j] += table[i * k + j];
        }
    double n = 0;
    for (double c : col_sum) n += c;
    double chi2 = 0;
    for (std::size_t i = 0; i < r; ++i)
        for (std::size_t j = 0; j < k; ++j) {
            // An empty row or column would make this 0, and the division below would turn the
            // result into NaN.
            double e = row_sum[i] * col_sum[j] / n;
            double d = table[i * k + j] - e;
            chi2 += d * d / e;
        }
    double phi = chi2 / n;
    // Needs at least two rows and columns, or the divisor is 0. The table 10, 0, 0, 10 gives
    // chi-squared 20 over n = 20, hence V = 1.
    double v = phi / static_cast<double>(std::min(r, k) - 1);
    return std::sqrt(v);
}

double cramers_v(const double* table, std::size_t r, std::size_t k) {
    std::vector<char> row_used(r, 0), col_used(k, 0);
    for (std::size_t i = 0; i < r; ++i)
        for (std::size_t j = 0; j < k; ++j)
            if (table[i * k + j] != 0) row_used[i] = col_used[j] = 1;
    std::vector<std::size_t> rows, cols;
    for (std::size_t i = 0; i < r; ++i)
        if (row_used[i]) rows.push_back(i);
    for (std::size_t j = 0; j < k; ++j)
        if (col_used[j]) cols.push_back(j);
    if (rows.size() < 2 || cols.size() < 2) return std::numeric_limits<double>::quiet_NaN();
    std::vector<double> kept;
    kept.reserve(rows.size() * cols.size());
    for (std::size_t i : rows)
        for (std::size_t j : cols) kept.push_back(table[i * k + j]);
    return association(kept.data(), rows.size(), cols.size());
}

}  // namespace kirv::core::contingency
