/*
 * Checks how column blocks become one dense row-major matrix of doubles, and the helpers that pick
 * a fill value and a scale for it. A block points either at numbers, giving one column plus an
 * optional missing flag, or at category codes, giving one 0/1 column per category. The tests set
 * up blocks over local vectors, call fill_matrix and compare the output cell by cell. Blocks hold
 * raw pointers, so the vectors must outlive the call.
 */
#include "core/feature_matrix.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using namespace kirv::core::features;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
}

TEST(FeatureMatrix, NumbersCategoriesAndMissingValues) {
    std::vector<double> income = {10.0, kNaN, 30.0};
    std::vector<std::int64_t> housing = {1, -1, 0};  // second row: no category
    Block numbers;
    numbers.numbers = income.data();
    numbers.fill = 20.0;
    numbers.flag_missing = true;
    Block categories;
    categories.codes = housing.data();
    categories.width = 2;
    std::vector<Block> blocks = {numbers, categories};
    // Two columns for the number and its flag, two for the categories. Row 1 becomes 20, 1, 0, 0:
    // the fill, the flag, and no category set for code -1.
    ASSERT_EQ(matrix_width(blocks), 4u);
    // Starting from -1 shows up a cell that was left unwritten, since 0 is a legitimate result.
    std::vector<double> out(12, -1.0);
    fill_matrix(blocks, 3, out.data());
    EXPECT_EQ(out, (std::vector<double>{10, 0, 0, 1,    //
                                        20, 1, 0, 0,    //
                                        30, 0, 1, 0}));
}

TEST(FeatureMatrix, CodesOutsideTheWidthSetNothing) {
    // Code 3 is one past the last valid code for width 3, so it checks the upper bound exactly.
    std::vector<std::int64_t> codes = {3, -7};
    Block b;
    b.codes = codes.data();
    b.width = 3;
    std::vector<double> out(6, -1.0);
    fill_matrix({b}, 2, out.data());
    EXPECT_EQ(out, std::vector<double>(6, 0.0));
}

TEST(FeatureMatrix, ManyRowsOnSeveralThreadsMatchOneByOne) {
    const std::size_t rows = 300000;
    std::vector<double> v(rows);
    std::vector<std::int64_t> c(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        v[i] = i % 11 == 0 ? kNaN : static_cast<double>(i);
        // Codes cycle through -1, 0, 1, 2, so a quarter of the rows have no category.
        c[i] = static_cast<std::int64_t>(i % 4) - 1;
    }
    Block a;
    a.numbers = v.data();
    a.fill = -5.0;
    Block b;
    b.codes = c.data();
    b.width = 3;
    std::vector<double> out(rows * 4);
    fill_matrix({a, b}, rows, out.data());
    // The step 997 shares no factor with 11 or 4, so the sampled rows meet both missing and
    // present numbers and all four codes.
    for (std::size_t i = 0; i < rows; i += 997) {
        EXPECT_EQ(out[i * 4], i % 11 == 0 ? -5.0 : static_cast<double>(i));
        for (std::size_t k = 0; k < 3; ++k)
            EXPECT_EQ(out[i * 4 + 1 + k], static_cast<std::int64_t>(k) == c[i] ? 1.0 : 0.0);
    }
}

TEST(FeatureMatrix, MeanOfFiniteValues) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> v = {1.0, kNaN, 5.0, inf, -inf};
    // Only 1 and 5 are finite: 6 / 2 = 3.
    EXPECT_DOUBLE_EQ(mean_of_finite(v.data(), 5), 3.0);
    std::vector<double> none = {kNaN, inf};
    EXPECT_TRUE(std::isnan(mean_of_finite(none.data(), 2)));
}

TEST(FeatureMatrix, InfiniteNumbersAreFilledAndFlaggedAsMissing) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> v = {inf, 2.0, -inf, kNaN};
    Block b;
    b.numbers = v.data();
    b.fill = 7.0;
    b.flag_missing = true;
    std::vector<double> out(8, -1.0);
    fill_matrix({b}, 4, out.data());
    EXPECT_EQ(out, (std::vector<double>{7, 1, 2, 0, 7, 1, 7, 1}));
}

TEST(FeatureMatrix, NumbersBeyondSinglePrecisionAreScaledByAPowerOfTwoAndClipped) {
    std::vector<double> small = {1.0, -1.0e30, 5.0};  // within 2**100 (about 1.27e30)
    EXPECT_EQ(scale_for(small.data(), small.size()), 1.0);
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> huge = {1e308, -1.7976931348623157e308, 5e307, inf, kNaN, 2.0};
    const double s = scale_for(huge.data(), huge.size());
    int exponent = 0;
    EXPECT_EQ(std::frexp(s, &exponent), 0.5);  // a power of two
    // With the check below, this pins the scale to the largest power of two that brings the
    // greatest double within kLargestPlain; doubling it would overshoot. The infinity and the NaN
    // in the column do not affect it.
    EXPECT_LE(1.7976931348623157e308 * s, kLargestPlain);
    EXPECT_GT(1.7976931348623157e308 * s, kLargestPlain / 2);
    EXPECT_TRUE(any_beyond(huge.data(), 3, kLargestPlain));
    EXPECT_FALSE(any_beyond(small.data(), 3, kLargestPlain));
    EXPECT_TRUE(any_beyond(huge.data() + 4, 1, kLargestPlain));  // NaN

    Block b;
    b.numbers = huge.data();
    b.scale = s;
    // The fill is given in the column's own units and is scaled along with the values, as out[3]
    // shows for the infinite row.
    b.fill = 1e308;
    std::vector<double> out(huge.size());
    fill_matrix({b}, huge.size(), out.data());
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(out[i], huge[i] * s);  // order and ratios kept exactly
    EXPECT_EQ(out[3], 1e308 * s);
    EXPECT_EQ(out[5], 2.0 * s);
    for (double v : out) EXPECT_LT(std::fabs(v), static_cast<double>(std::numeric_limits<float>::max()));

    // A later table's numbers beyond the fitted ones are clipped, unscaled columns alike.
    Block plain;
    // With the scale left at its default, 1e308 is cut to the largest written number and its
    // negative counterpart keeps its sign.
    plain.numbers = huge.data();
    fill_matrix({plain}, 3, out.data());
    EXPECT_EQ(out[0], kLargestWritten);
    EXPECT_EQ(out[1], -kLargestWritten);
}
