/*
 * Checks the per-group tally of actual positives that were predicted negative, and the test for
 * whether a value belongs to a group. Each parameter holds parallel columns and the four counts
 * expected from them. The parameterized test hands the columns to the counter as callables over a
 * row index, then compares both result slots. Membership is tried separately, on raw arrays with
 * an explicit length.
 */
#include "core/false_negatives.hpp"

#include <gtest/gtest.h>

#include "case_names.hpp"

#include <cstdint>
#include <limits>
#include <vector>

using kirv::core::count_false_negatives;
using kirv::core::GroupFalseNegatives;
using kirv::core::is_member;

struct FnCase {
    const char* what;
    std::vector<double> pred, label;
    std::vector<std::uint8_t> groups;  // GroupBits per row
    std::int64_t expected[4];          // missed / positives of the privileged, then of the unprivileged group
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of FnCase.
void PrintTo(const FnCase& c, std::ostream* os) {
    using case_print::text;
    case_print::fields(os, {{"what", text(c.what)},
                            {"pred", text(c.pred)},
                            {"label", text(c.label)},
                            {"groups", text(c.groups)},
                            {"expected", text(c.expected)}});
}

class FalseNegatives : public ::testing::TestWithParam<FnCase> {};

// Typed comparisons with the outcome values 1 (positive) and 0 (negative), as the steps make them.
TEST_P(FalseNegatives, CountsPerGroupInOnePass) {
    const auto& c = GetParam();
    GroupFalseNegatives out[2];
    // The row count comes from pred alone, so label and groups must be as long. Both comparisons
    // are exact: a prediction of 2 or NaN is not negative, and a label of 5 or NaN is not
    // positive.
    count_false_negatives(
        c.pred.size(), [&](std::size_t i) { return c.pred[i] == 0.0; }, [&](std::size_t i) { return c.label[i] == 1.0; },
        [&](std::size_t i) { return c.groups[i]; }, out);
    EXPECT_EQ(out[0].missed, c.expected[0]) << c.what;
    EXPECT_EQ(out[0].positives, c.expected[1]) << c.what;
    EXPECT_EQ(out[1].missed, c.expected[2]) << c.what;
    EXPECT_EQ(out[1].positives, c.expected[3]) << c.what;
}

const double kNan = std::numeric_limits<double>::quiet_NaN();

// Bit 1 marks the privileged group and bit 2 the other, so 3 is both and 0 neither. With
// predictions 2, NaN, 0 and labels all 1, three rows are positives but only the last is missed.
INSTANTIATE_TEST_SUITE_P(
    Cases, FalseNegatives,
    ::testing::Values(
        FnCase{"no rows", {}, {}, {}, {0, 0, 0, 0}},
        // privileged: 4 positives, 1 missed; unprivileged: 4 positives, 2 missed; one negative row each
        FnCase{"both groups",
               {1, 1, 1, 0, 0, 1, 1, 0, 0, 0},
               {1, 1, 1, 1, 0, 1, 1, 1, 1, 0},
               {1, 1, 1, 1, 1, 2, 2, 2, 2, 2},
               {1, 4, 2, 4}},
        FnCase{"a prediction that is neither outcome is no false negative", {2, kNan, 0}, {1, 1, 1}, {1, 1, 1},
               {1, 3, 0, 0}},
        FnCase{"rows in neither group count nowhere, rows in both count twice", {0, 0}, {1, 1}, {0, 3},
               {1, 1, 1, 1}},
        FnCase{"actual outcomes other than the positive one are no positives", {0, 0, 0}, {0, kNan, 5}, {3, 3, 3},
               {0, 0, 0, 0}}),
    case_names::ByWhat());

TEST(GroupMembership, AValueIsInAGroupWhenItEqualsOneOfItsValues) {
    const std::vector<std::int64_t> several = {2, 3};
    EXPECT_TRUE(is_member<std::int64_t>(3, several.data(), 2));
    EXPECT_FALSE(is_member<std::int64_t>(1, several.data(), 2));
    EXPECT_FALSE(is_member<std::int64_t>(2, several.data(), 0));  // no values: nobody
    const std::vector<double> reals = {kNan, -0.0};
    EXPECT_FALSE(is_member(kNan, reals.data(), 2));  // NaN is in no group
    EXPECT_TRUE(is_member(0.0, reals.data(), 2));    // -0.0 equals 0.0
}
