#include "core/histogram.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace kirv::core;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<std::int64_t> counts(const std::vector<double>& values, const std::vector<double>& edges) {
    std::vector<std::int64_t> out(edges.size() - 1, 0);
    histogram_counts(values.data(), values.size(), edges.data(), edges.size(), out.data());
    return out;
}

}  // namespace

TEST(Histogram, LowerEdgeIncludedLastBinClosed) {
    EXPECT_EQ(counts({0, 1, 2, 3}, {0, 2, 4}), (std::vector<std::int64_t>{2, 2}));
    EXPECT_EQ(counts({2, 3, 4, 4}, {0, 2, 4}), (std::vector<std::int64_t>{0, 4}));
}

TEST(Histogram, OutsideAndNaNNotCounted) {
    EXPECT_EQ(counts({-1, 0, kNaN, 5, 10, 11}, {0, 5, 10}), (std::vector<std::int64_t>{1, 2}));
}

TEST(Histogram, RepeatedEdgesLeaveEarlierBinsEmpty) {
    // A constant sample: every edge equals the value, the last bin takes it all.
    EXPECT_EQ(counts({3, 3, 3}, {3, 3, 3}), (std::vector<std::int64_t>{0, 3}));
    EXPECT_EQ(counts({0, 0.5, 1}, {0, 0, 1}), (std::vector<std::int64_t>{0, 3}));
    EXPECT_EQ(counts({0, 0.5, 1}, {0, 1, 1}), (std::vector<std::int64_t>{2, 1}));
}

TEST(Histogram, EdgeChecks) {
    std::vector<double> good{0, 1, 1, 2}, decreasing{0, 2, 1}, with_nan{0, kNaN, 1};
    EXPECT_STREQ(check_edges(good.data(), good.size()), "");
    EXPECT_STRNE(check_edges(decreasing.data(), decreasing.size()), "");
    EXPECT_STRNE(check_edges(with_nan.data(), with_nan.size()), "");
}

TEST(Histogram, NanRange) {
    std::vector<double> v{kNaN, 4, -2, kNaN, 7};
    Range r = nan_range(v.data(), v.size());
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.min, -2);
    EXPECT_EQ(r.max, 7);
    std::vector<double> all_nan{kNaN, kNaN};
    EXPECT_FALSE(nan_range(all_nan.data(), all_nan.size()).found);
    EXPECT_FALSE(nan_range(nullptr, 0).found);
}

TEST(Histogram, PercentilesInterpolateAndSkipNaN) {
    std::vector<double> v{4, kNaN, 1, 3, 2};
    auto p = nan_percentiles(v.data(), v.size(), {0, 25, 50, 75, 100, 10});
    std::vector<double> want{1, 1.75, 2.5, 3.25, 4, 1.3};
    for (size_t i = 0; i < want.size(); ++i) EXPECT_DOUBLE_EQ(p[i], want[i]) << i;
    std::vector<double> none{kNaN};
    EXPECT_TRUE(std::isnan(nan_percentiles(none.data(), none.size(), {50})[0]));
}

TEST(CategoryCounts, IntegersInOrderOfFirstAppearance) {
    std::vector<std::int64_t> v{5, 5, 7, 9, 7, 5, 11};
    auto c = count_categories(v.data(), v.size(), 4);  // first part 5 5 7 9, second 7 5 11
    EXPECT_EQ(c.first, (std::vector<std::int64_t>{2, 1, 1, 0}));
    EXPECT_EQ(c.second, (std::vector<std::int64_t>{1, 1, 0, 1}));
}

TEST(CategoryCounts, FloatsSkipNaNAndMergeSignedZero) {
    std::vector<double> v{0.0, kNaN, -0.0, 1.5, kNaN, 1.5};
    auto c = count_categories(v.data(), v.size(), 3);
    EXPECT_EQ(c.first, (std::vector<std::int64_t>{2, 0}));
    EXPECT_EQ(c.second, (std::vector<std::int64_t>{0, 2}));
}

TEST(CategoryCounts, FixedWidthTextIgnoresPadding) {
    // Three items of 4 bytes: "a", "bb", "a" (zero padded).
    const char items[] = {'a', 0, 0, 0, 'b', 'b', 0, 0, 'a', 0, 0, 0};
    auto c = count_categories(items, 4, 3, 1);
    EXPECT_EQ(c.first, (std::vector<std::int64_t>{1, 0}));
    EXPECT_EQ(c.second, (std::vector<std::int64_t>{1, 1}));
}

TEST(CategoryCounts, ManyKeysGrowTheIndex) {
    std::vector<std::int64_t> v;
    for (int i = 0; i < 10000; ++i) v.push_back(i % 3000);
    auto c = count_categories(v.data(), v.size(), v.size());
    ASSERT_EQ(c.keys(), 3000u);
    EXPECT_EQ(c.first[0], 4);
    EXPECT_EQ(c.first[2999], 3);
}
