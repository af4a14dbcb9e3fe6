/*
 * Checks two treatments of missing values in row-major tables: marking the rows free of NaN, and
 * replacing non-finite entries in place by column means.
 */
#include "core/missing.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using kirv::core::fill_non_finite_with_column_means;
using kirv::core::rows_without_nan;

TEST(Missing, RowsWithAnyNaNAreDropped) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> table{1, 2, nan, 4, 5, 6, 7, nan};  // 4 rows x 2 columns
    std::vector<std::uint8_t> keep(4);
    EXPECT_EQ(rows_without_nan(table.data(), 4, 2, keep.data()), 2u);
    EXPECT_EQ(keep, (std::vector<std::uint8_t>{1, 0, 1, 0}));
}

TEST(Missing, NoColumnsKeepsEveryRow) {
    // The fill value 9 shows that each flag is really written, even with no columns to look at and
    // a null table.
    std::vector<std::uint8_t> keep(3, 9);
    EXPECT_EQ(rows_without_nan(nullptr, 3, 0, keep.data()), 3u);
    EXPECT_EQ(keep, (std::vector<std::uint8_t>{1, 1, 1}));
}

TEST(Missing, NonFiniteValuesTakeTheirColumnsMean) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // 4 rows x 3 columns: column 0 misses one value, column 1 holds an infinity, column 2 nothing.
    std::vector<double> table{1, 10, nan, nan, -inf, nan, 3, 20, nan, 5, 30, nan};
    // Means use the finite values alone: (1 + 3 + 5) / 3 = 3 and (10 + 20 + 30) / 3 = 20. Column 2
    // has none and takes 0. The return value counts replacements: 1 + 1 + 4 = 6.
    EXPECT_EQ(fill_non_finite_with_column_means(table.data(), 4, 3), 6u);
    EXPECT_EQ(table, (std::vector<double>{1, 10, 0, 3, 20, 0, 3, 20, 0, 5, 30, 0}));
}

TEST(Missing, CompleteTablesAreLeftAlone) {
    std::vector<double> table{1e300, -1e300, 2, 4};
    EXPECT_EQ(fill_non_finite_with_column_means(table.data(), 2, 2), 0u);
    EXPECT_EQ(table, (std::vector<double>{1e300, -1e300, 2, 4}));
    // With zero rows a null table is accepted and nothing is replaced.
    EXPECT_EQ(fill_non_finite_with_column_means(nullptr, 0, 3), 0u);
}
