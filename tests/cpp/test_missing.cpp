#include "core/missing.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using kirv::core::rows_without_nan;

TEST(Missing, RowsWithAnyNaNAreDropped) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> table{1, 2, nan, 4, 5, 6, 7, nan};  // 4 rows x 2 columns
    std::vector<std::uint8_t> keep(4);
    EXPECT_EQ(rows_without_nan(table.data(), 4, 2, keep.data()), 2u);
    EXPECT_EQ(keep, (std::vector<std::uint8_t>{1, 0, 1, 0}));
}

TEST(Missing, NoColumnsKeepsEveryRow) {
    std::vector<std::uint8_t> keep(3, 9);
    EXPECT_EQ(rows_without_nan(nullptr, 3, 0, keep.data()), 3u);
    EXPECT_EQ(keep, (std::vector<std::uint8_t>{1, 1, 1}));
}
