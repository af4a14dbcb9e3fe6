#include "core/false_negatives.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

using kirv::core::count_false_negatives;
using kirv::core::GroupFalseNegatives;

struct FnCase {
    const char* what;
    std::vector<double> pred, label;
    std::vector<std::uint8_t> privileged, unprivileged;
    std::int64_t expected[4];  // missed / positives of the privileged, then of the unprivileged group
};

class FalseNegatives : public ::testing::TestWithParam<FnCase> {};

// Typed comparisons with the outcome values 1 (positive) and 0 (negative), as the steps make them.
TEST_P(FalseNegatives, CountsPerGroupInOnePass) {
    const auto& c = GetParam();
    GroupFalseNegatives out[2];
    count_false_negatives(
        c.pred.size(), [&](std::size_t i) { return c.pred[i] == 0.0; }, [&](std::size_t i) { return c.label[i] == 1.0; },
        c.privileged.data(), c.unprivileged.data(), out);
    EXPECT_EQ(out[0].missed, c.expected[0]) << c.what;
    EXPECT_EQ(out[0].positives, c.expected[1]) << c.what;
    EXPECT_EQ(out[1].missed, c.expected[2]) << c.what;
    EXPECT_EQ(out[1].positives, c.expected[3]) << c.what;
}

const double kNan = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Cases, FalseNegatives,
    ::testing::Values(
        FnCase{"no rows", {}, {}, {}, {}, {0, 0, 0, 0}},
        // privileged: 4 positives, 1 missed; unprivileged: 4 positives, 2 missed; one negative row each
        FnCase{"both groups",
               {1, 1, 1, 0, 0, 1, 1, 0, 0, 0},
               {1, 1, 1, 1, 0, 1, 1, 1, 1, 0},
               {1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
               {0, 0, 0, 0, 0, 1, 1, 1, 1, 1},
               {1, 4, 2, 4}},
        FnCase{"a prediction that is neither outcome is no false negative", {2, kNan, 0}, {1, 1, 1}, {1, 1, 1},
               {0, 0, 0}, {1, 3, 0, 0}},
        FnCase{"rows in neither group count nowhere, rows in both count twice", {0, 0}, {1, 1}, {0, 2}, {0, 255},
               {1, 1, 1, 1}},
        FnCase{"actual outcomes other than the positive one are no positives", {0, 0, 0}, {0, kNan, 5}, {1, 1, 1},
               {1, 1, 1}, {0, 0, 0, 0}}));

TEST(FalseNegatives, ByteMasksOfComparisonsMadeElsewhere) {
    const std::vector<std::uint8_t> pred_neg = {1, 1, 0}, label_pos = {1, 0, 1}, priv = {1, 1, 1}, unpriv = {0, 0, 1};
    GroupFalseNegatives out[2];
    count_false_negatives(
        3, [&](std::size_t i) { return pred_neg[i] != 0; }, [&](std::size_t i) { return label_pos[i] != 0; },
        priv.data(), unpriv.data(), out);
    EXPECT_EQ(out[0].missed, 1);
    EXPECT_EQ(out[0].positives, 2);
    EXPECT_EQ(out[1].missed, 0);
    EXPECT_EQ(out[1].positives, 1);
}

TEST(GroupMembership, RowsWhoseValueIsOneOfTheGroupValues) {
    const std::vector<std::int64_t> column = {0, 1, 2, 3, 2, -1};
    const std::vector<std::int64_t> several = {2, 3}, none = {};
    std::vector<std::uint8_t> out(column.size(), 9);
    kirv::core::group_membership(column.data(), column.size(), several.data(), several.size(), out.data());
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 0, 1, 1, 1, 0}));
    kirv::core::group_membership(column.data(), column.size(), none.data(), 0, out.data());
    EXPECT_EQ(out, (std::vector<std::uint8_t>(column.size(), 0)));
    const std::vector<double> reals = {kNan, 1.5, 0.0}, values = {kNan, -0.0};
    std::vector<std::uint8_t> real_out(3, 9);
    kirv::core::group_membership(reals.data(), 3, values.data(), 2, real_out.data());
    EXPECT_EQ(real_out, (std::vector<std::uint8_t>{0, 0, 1}));  // NaN is in no group; -0.0 equals 0.0
}
