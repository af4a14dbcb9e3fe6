/*
 * Pins down how raw columns become class codes and what is computed from them. Doubles, whole
 * numbers, strings and quantile bins are coded so that present values rank from 0 and missing rows
 * share one last class. conditional_matrix counts a target's codes within each feature class and
 * skips negative codes, the form without_missing gives to missing rows. The earth mover test
 * stands apart and works on plain weights.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>

#include "core/conditional.hpp"

using namespace kirv::core;

TEST(Classes, DistinctValuesInAscendingOrderMissingLast) {
    // -0.0 and 0.0 compare equal and must share code 0; 1 and 3 then get 1 and 2, and the NaN gets
    // 3, hence a count of 4.
    double v[] = {3, 1, std::nan(""), 3, -0.0, 0.0};
    Classes c = classes_of_doubles(v, 6, nullptr);
    EXPECT_EQ(c.count, 4);
    EXPECT_EQ(c.codes, (std::vector<int32_t>{2, 1, 3, 2, 0, 0}));

    int64_t w[] = {5, -2, 5};
    uint8_t missing[] = {0, 0, 1};
    c = classes_of_ints(w, 3, missing);
    EXPECT_EQ(c.count, 3);
    EXPECT_EQ(c.codes, (std::vector<int32_t>{1, 0, 2}));

    // Strings rank by unsigned bytes: Z, a, b, then 0xc3. A signed comparison would put the
    // two-byte string first.
    std::vector<std::string_view> s = {"b", "\xc3\xa9", "a", "b", "Z"};
    c = classes_of_strings(s, nullptr);
    EXPECT_EQ(c.count, 4);
    EXPECT_EQ(c.codes, (std::vector<int32_t>{2, 3, 1, 2, 0}));
}

TEST(Bins, QuantileEdgesAsNumPyComputesThem) {
    // Pooled 0, 0, 0, 1 with ten bins: 0 seven times, then 0.1, 0.4, 0.7 (up to rounding).
    const double pooled[] = {0, 1, std::nan(""), 0, 0};
    // The NaN is dropped, so edge k lies at position 3k/10 among the four sorted values: k = 7
    // gives 2.1, a tenth of the way from 0 to 1. The maximum itself is not an edge.
    std::vector<double> edges = quantile_edges(pooled, 5, 10);
    ASSERT_EQ(edges.size(), 10u);
    for (int k = 0; k < 7; ++k) EXPECT_EQ(edges[k], 0.0);
    EXPECT_NEAR(edges[7], 0.1, 1e-12);
    EXPECT_NEAR(edges[8], 0.4, 1e-12);
    EXPECT_NEAR(edges[9], 0.7, 1e-12);
    // A bin number is the count of edges at or below the value: 0 passes the seven zero edges, 1
    // passes all ten.
    EXPECT_EQ(bin_of(0, edges), 7);
    EXPECT_EQ(bin_of(1, edges), 10);
    const double single[] = {4};
    EXPECT_EQ(quantile_edges(single, 1, 3), (std::vector<double>{4, 4, 4}));
}

TEST(Bins, OccupiedBinsOfThePoolThenMissing) {
    double v[] = {0, 0, 0, 1, std::nan("")};
    Classes c;
    ASSERT_TRUE(classes_of_bins(v, 5, nullptr, 10, c));
    // Raw bins 7 and 10 are renumbered 0 and 1, since empty bins get no class; the NaN follows as
    // 2.
    EXPECT_EQ(c.count, 3);
    EXPECT_EQ(c.codes, (std::vector<int32_t>{0, 0, 0, 1, 2}));
    EXPECT_FALSE(classes_of_bins(v, 0, nullptr, 10, c));
    double all_missing[] = {std::nan(""), std::nan("")};
    ASSERT_TRUE(classes_of_bins(all_missing, 2, nullptr, 10, c));
    EXPECT_EQ(c.count, 1);
}

TEST(Bins, InfinitiesGetBinsOfTheirOwnBesideTheFiniteQuantiles) {
    const double inf = std::numeric_limits<double>::infinity();
    const double values[] = {0, 1, 2, 3, -inf, inf, std::nan("")};
    std::vector<double> edges = quantile_edges(values, 7, 2);
    // The quantiles come from 0, 1, 2, 3 alone. The added edge at infinity parts inf (bin 3) from
    // 3 (bin 2), while -inf falls below the first edge.
    EXPECT_EQ(edges, (std::vector<double>{0, 1.5, inf}));
    EXPECT_EQ(bin_of(-inf, edges), 0);
    EXPECT_EQ(bin_of(3, edges), 2);
    EXPECT_EQ(bin_of(inf, edges), 3);
    Classes c;
    ASSERT_TRUE(classes_of_bins(values, 7, nullptr, 2, c));
    EXPECT_EQ(c.count, 5);
    EXPECT_EQ(c.codes, (std::vector<int32_t>{1, 1, 2, 2, 0, 3, 4}));
    // Infinities alone: one class each.
    const double only[] = {inf, -inf, inf};
    ASSERT_TRUE(classes_of_bins(only, 3, nullptr, 10, c));
    EXPECT_EQ(c.codes, (std::vector<int32_t>{1, 0, 1}));
}

TEST(Matrix, ColumnsAreTargetDistributionsAndEmptyClassesNaN) {
    int32_t target[] = {0, 1, 1, 0};
    int32_t feature[] = {0, 0, 0, 2};
    // Cell (t, f) is at t * 3 + f. Feature class 0 holds targets 0, 1, 1, hence 1/3 and 2/3; class
    // 1 has no rows to divide by.
    std::vector<double> m = conditional_matrix(target, 2, feature, 3, 4);
    ASSERT_EQ(m.size(), 6u);
    EXPECT_DOUBLE_EQ(m[0], 1.0 / 3);
    EXPECT_DOUBLE_EQ(m[3], 2.0 / 3);
    EXPECT_TRUE(std::isnan(m[1]) && std::isnan(m[4]));
    EXPECT_EQ(m[2], 1.0);
    EXPECT_EQ(m[5], 0.0);
}

TEST(Classes, RowsOfOneIdentityShareTheClassOfItsValue) {
    // Identities 7 and 9 hold the same value; 5 another; the third row is missing.
    std::uintptr_t ids[] = {7, 5, 0, 9, 7, 5};
    uint8_t missing[] = {0, 0, 1, 0, 0, 0};
    // Identities are numbered by first appearance: 7, 5, 9 become 0, 1, 2, and the masked row's 0
    // takes no number.
    Identities d = distinct_identities(ids, 6, missing);
    EXPECT_EQ(d.of_row, (std::vector<int32_t>{0, 1, -1, 2, 0, 1}));
    EXPECT_EQ(d.first_row, (std::vector<size_t>{0, 1, 3}));
    // One value for each entry of first_row, in that order; otherwise rows would get another
    // identity's class.
    std::vector<std::string_view> values = {"b", "a", "b"};
    Classes c = classes_through(d, classes_of_strings(values, nullptr));
    EXPECT_EQ(c.count, 3);
    EXPECT_EQ(c.codes, (std::vector<int32_t>{1, 0, 2, 1, 1, 0}));
}

TEST(Classes, WideAndNarrowRangesOfWholeNumbersRankAlike) {
    int64_t narrow[] = {12, 10, 12, 11};
    int64_t wide[] = {1200000000000, 10, 1200000000000, 11};
    Classes a = classes_of_ints(narrow, 4, nullptr), b = classes_of_ints(wide, 4, nullptr);
    EXPECT_EQ(a.codes, (std::vector<int32_t>{2, 0, 2, 1}));
    EXPECT_EQ(a.codes, b.codes);
    EXPECT_EQ(a.count, b.count);
}

TEST(EarthMover, EveryColumnAsTheDistanceOfItsWeights) {
    const double nan = std::nan("");
    // Three positions, five columns (row-major): moved by one step, the same, reversed, with a NaN,
    // and with no weight on one side.
    const double a[] = {1, 0.2, 1, 1, 0,  //
                        0, 0.3, 0, nan, 0,  //
                        0, 0.5, 0, 0, 0};
    const double b[] = {0, 2, 0, 1, 1,  //
                        1, 3, 0, 0, 1,  //
                        0, 5, 1, 0, 1};
    double out[5];
    earth_mover_columns(a, b, 3, 5, out);
    // The distance adds up the absolute gaps between running shares: column 0 has gaps 1, 0, 0,
    // and column 2 has 1, 1, 0.
    EXPECT_DOUBLE_EQ(out[0], 1.0);
    EXPECT_DOUBLE_EQ(out[1], 0.0);  // weights of one shape, scaled
    EXPECT_DOUBLE_EQ(out[2], 2.0);
    EXPECT_TRUE(std::isnan(out[3]));
    EXPECT_TRUE(std::isnan(out[4]));

    double none[2] = {0, 0};
    earth_mover_columns(nullptr, nullptr, 0, 2, none);
    EXPECT_TRUE(std::isnan(none[0]) && std::isnan(none[1]));
}

TEST(Classes, EveryCodingNamesItsMissingClassAndLeavesItOut) {
    const double d[] = {3, std::nan(""), 1};
    const int64_t w[] = {5, -2, 5};
    const uint8_t missing[] = {0, 1, 0};
    const int64_t factorized[] = {1, -1, 0};
    const double binned[] = {0, std::nan(""), 1};
    // Identities 7 and 9; the second row's value is missing (a missing text among the distinct values).
    const std::uintptr_t ids[] = {7, 9, 7};
    std::vector<std::string_view> texts = {"b", ""};
    const uint8_t text_missing[] = {0, 1};
    Classes bins;
    ASSERT_TRUE(classes_of_bins(binned, 3, nullptr, 2, bins));
    // Row 1 is missing in each coding, so one loop can check them all. In the last two, the
    // missing class comes first from the text's own mask, then from a row without an identity.
    const Classes all[] = {classes_of_doubles(d, 3, nullptr), classes_of_ints(w, 3, missing),
                           classes_of_codes(factorized, 3, {1, 0}), bins,
                           classes_through(distinct_identities(ids, 3, nullptr), classes_of_strings(texts, text_missing)),
                           classes_through(distinct_identities(ids, 3, missing), classes_of_strings({"b", "a"}, nullptr))};
    for (const Classes& c : all) {
        EXPECT_EQ(c.missing, c.count - 1);
        EXPECT_EQ(c.codes[1], c.missing);
        // Because the missing class is the last one, dropping it leaves the other codes unchanged;
        // only its rows turn to -1.
        Classes present = without_missing(c);
        EXPECT_EQ(present.count, c.count - 1);
        EXPECT_EQ(present.missing, -1);
        EXPECT_EQ(present.codes[1], -1);
        EXPECT_EQ(present.codes[0], c.codes[0]);
        EXPECT_EQ(present.codes[2], c.codes[2]);
    }
    Classes whole = classes_of_doubles(d + 2, 1, nullptr);
    EXPECT_EQ(whole.missing, -1);
    EXPECT_EQ(without_missing(whole).codes, whole.codes);
}

TEST(Matrix, RowsWithAMissingCodeAreNotCounted) {
    // As if the rows with a missing code were not there: N is the counted rows.
    int32_t target[] = {0, -1, 1, 1, 0, 1};
    int32_t feature[] = {0, 0, -1, 0, 1, 0};
    // Rows 1 and 2 each lack one code and drop out. Feature class 0 keeps targets 0, 1, 1 and
    // class 1 keeps a single 0. No column is empty, so comparing whole vectors is not upset by
    // NaN.
    std::vector<double> m = conditional_matrix(target, 2, feature, 2, 6);
    int32_t kept_target[] = {0, 1, 0, 1};
    int32_t kept_feature[] = {0, 0, 1, 0};
    EXPECT_EQ(m, conditional_matrix(kept_target, 2, kept_feature, 2, 4));
    EXPECT_DOUBLE_EQ(m[0], 1.0 / 3);
    EXPECT_EQ(m[1], 1.0);
    int32_t none[] = {-1, -1};
    for (double v : conditional_matrix(none, 1, none, 2, 2)) EXPECT_TRUE(std::isnan(v));
}
