/*
 * Tests binning, range scans, percentiles and category counts on small samples with hand-worked
 * answers, plus larger ones checked against a plain rule or a full sort. For drift counts the
 * calls build on each other: finite_range finds the infinities, drift_bins uses that range to lay
 * out the bins, and drift_counts fills a table of layout.total() entries. The counting functions
 * for histograms add to the caller's table, so the tests choose its starting values. NaN takes
 * part in no count, range or percentile here.
 */
#include "core/histogram.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

using namespace kirv::core;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Needs at least one edge, because edges.size() - 1 is unsigned and would wrap for an empty
// vector. The table starts at zero since histogram_counts adds to it.
std::vector<std::int64_t> counts(const std::vector<double>& values, const std::vector<double>& edges) {
    std::vector<std::int64_t> out(edges.size() - 1, 0);
    histogram_counts(values.data(), values.size(), edges.data(), edges.size(), out.data());
    return out;
}

}  // namespace

TEST(Histogram, LowerEdgeIncludedLastBinClosed) {
    // 2 falls on an inner edge and goes to the upper bin; in the next case both 4s sit on the
    // final edge and still count.
    EXPECT_EQ(counts({0, 1, 2, 3}, {0, 2, 4}), (std::vector<std::int64_t>{2, 2}));
    EXPECT_EQ(counts({2, 3, 4, 4}, {0, 2, 4}), (std::vector<std::int64_t>{0, 4}));
}

TEST(Histogram, OutsideAndNaNNotCounted) {
    // The first bin gets 0 and the second gets 5 and 10, while -1, 11 and NaN are dropped.
    EXPECT_EQ(counts({-1, 0, kNaN, 5, 10, 11}, {0, 5, 10}), (std::vector<std::int64_t>{1, 2}));
}

TEST(Histogram, RepeatedEdgesLeaveEarlierBinsEmpty) {
    // A constant sample: every edge equals the value, the last bin takes it all.
    EXPECT_EQ(counts({3, 3, 3}, {3, 3, 3}), (std::vector<std::int64_t>{0, 3}));
    // The first bin spans nothing and takes no value, so 0 moves on to the last bin. With edges 0,
    // 1, 1 below, only the value 1 reaches the closed last bin.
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
    // A null pointer is accepted together with length 0.
    EXPECT_FALSE(nan_range(nullptr, 0).found);
}

TEST(Histogram, NanRangeCountsTheValuesThatAreNotNaN) {
    // Long enough for every lane of the scan, NaN first, inside the lanes and in the tail.
    std::vector<double> v{kNaN, kNaN, 1, kNaN, 2, 3, kNaN, 4, 5, 6, kNaN};
    Range r = nan_range(v.data(), v.size());
    EXPECT_EQ(r.count, 6u);
    std::vector<double> all_nan{kNaN, kNaN};
    EXPECT_EQ(nan_range(all_nan.data(), all_nan.size()).count, 0u);
    std::vector<double> other{kNaN, -9};
    // Counts add up, 6 + 1 = 7, and the extremes come from whichever side holds them.
    Range both = combined(r, nan_range(other.data(), other.size()));
    EXPECT_EQ(both.count, 7u);
    EXPECT_EQ(both.min, -9);
    EXPECT_EQ(both.max, 6);
    // A range without values must not disturb the extremes of the other one, whatever its own min
    // and max hold.
    Range one = combined(nan_range(all_nan.data(), all_nan.size()), r);
    EXPECT_TRUE(one.found);
    EXPECT_EQ(one.count, 6u);
    EXPECT_EQ(one.min, 1);
}

TEST(Histogram, FiniteRangeSetsInfinitiesApart) {
    const double inf = std::numeric_limits<double>::infinity();
    // Long enough for every lane of the first scan, the infinities inside the lanes and in the tail.
    std::vector<double> v{kNaN, 3, -inf, 8, 1, inf, kNaN, 2, 5, -inf, 4};
    Range r = finite_range(v.data(), v.size());
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.min, 1);
    EXPECT_EQ(r.max, 8);
    // The count includes infinities, 6 finite values plus 3, whereas min and max come from the
    // finite ones alone.
    EXPECT_EQ(r.count, 9u);
    EXPECT_EQ(r.neg_inf, 2u);
    EXPECT_EQ(r.pos_inf, 1u);
    std::vector<double> only{inf, kNaN, inf};
    Range o = finite_range(only.data(), only.size());
    // No finite value means found is false even though count is 2, so the two fields can't stand
    // in for each other.
    EXPECT_FALSE(o.found);
    EXPECT_EQ(o.count, 2u);
    EXPECT_EQ(o.pos_inf, 2u);
    Range both = combined(o, r);
    EXPECT_EQ(both.min, 1);
    EXPECT_EQ(both.count, 11u);
    EXPECT_EQ(both.neg_inf, 2u);
    EXPECT_EQ(both.pos_inf, 3u);
}

TEST(Histogram, DriftCountsPutInfinitiesOnTheirOwnSide) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> edges{0, 1, 2}, values{-inf, 0.5, 1.5, 2, inf, inf, 7, kNaN};
    Range r = finite_range(values.data(), values.size());
    DriftBins layout = drift_bins(edges.data(), edges.size(), r);
    // The two bins between the edges plus one below and one above, as r holds infinities of both
    // signs.
    ASSERT_EQ(layout.total(), 4u);
    std::vector<std::int64_t> c(layout.total(), 0);
    drift_counts(values.data(), values.size(), r, edges.data(), edges.size(), layout, c.data());
    // In order: -inf; 0.5; 1.5 and 2, the latter on the closed last edge; both +inf. The finite 7
    // lies beyond the edges and is not put with the infinities, and NaN is skipped.
    EXPECT_EQ(c, (std::vector<std::int64_t>{1, 1, 2, 2}));
    // Only the side that holds an infinity gets a bin; an infinite outer edge bins it itself.
    std::vector<double> high{0.5, inf};
    EXPECT_EQ(drift_bins(edges.data(), edges.size(), finite_range(high.data(), high.size())).below, 0u);
    std::vector<double> open{0, 1, inf};
    // Three bins, not four: +inf already fits the bin that ends at infinity, so only -inf needs an
    // extra one.
    EXPECT_EQ(drift_bins(open.data(), open.size(), r).total(), 3u);
}

TEST(Histogram, PercentilesInterpolateAndSkipNaN) {
    std::vector<double> v{4, kNaN, 1, 3, 2};
    // The position is p / 100 * (n - 1) over the four values present: 25 gives 0.75 and so 1.75,
    // 10 gives 0.3 and so 1.3. The last request is out of order to check that results follow the
    // order asked for.
    auto p = nan_percentiles(v.data(), v.size(), {0, 25, 50, 75, 100, 10});
    std::vector<double> want{1, 1.75, 2.5, 3.25, 4, 1.3};
    for (size_t i = 0; i < want.size(); ++i) EXPECT_DOUBLE_EQ(p[i], want[i]) << i;
    std::vector<double> none{kNaN};
    EXPECT_TRUE(std::isnan(nan_percentiles(none.data(), none.size(), {50})[0]));
}

// The span is built from the vector's pointer and length, so the vector has to stay alive and
// unchanged in size while it is used.
template <class T>
Span<T> span(const std::vector<T>& v) {
    return Span<T>{v.data(), v.size()};
}

TEST(Histogram, UniformAndIrregularEdgesAgreeWithSearch) {
    // Values on and around every edge, binned on equal-width edges (arithmetic guess) and on the
    // same edges with one nudged far off (search).
    std::vector<double> edges{-1.0, -0.6, -0.2, 0.2, 0.6, 1.0};
    std::vector<double> values;
    for (double e : edges) values.insert(values.end(), {std::nextafter(e, -2.0), e, std::nextafter(e, 2.0)});
    auto uniform = counts(values, edges);
    // Each edge contributes itself and its two neighbouring doubles, 18 values in all. The one
    // below -1 and the one above 1 fall outside, leaving 16; the last bin has 4 because its upper
    // edge counts too.
    EXPECT_EQ(uniform, (std::vector<std::int64_t>{3, 3, 3, 3, 4}));
    std::vector<double> irregular{-1.0, -0.6, -0.2, 0.2, 0.21, 1.0};
    // Moving 0.6 down to 0.21 shifts the double just below 0.6 into the last bin, hence 2 and 5 in
    // place of 3 and 4.
    EXPECT_EQ(counts(values, irregular), (std::vector<std::int64_t>{3, 3, 3, 2, 5}));
}

TEST(Histogram, VeryManyBinsCountIntoTheCallersTable) {
    // Past the size where per-lane tables are kept, counts still add to what the table held.
    const std::size_t bins = 100000;
    std::vector<double> edges(bins + 1), values;
    for (std::size_t k = 0; k <= bins; ++k) edges[k] = static_cast<double>(k);
    for (std::size_t k = 0; k < bins; k += 3) values.push_back(static_cast<double>(k) + 0.5);
    // Starting from 1 tells adding from overwriting: every third bin receives one value and ends
    // at 2, the others stay at 1.
    std::vector<std::int64_t> out(bins, 1);
    histogram_counts(values.data(), values.size(), edges.data(), edges.size(), out.data());
    for (std::size_t k = 0; k < bins; ++k) ASSERT_EQ(out[k], k % 3 == 0 ? 2 : 1) << k;
}

TEST(CategoryCounts, IntegersInOrderOfFirstAppearance) {
    std::vector<std::int64_t> a{5, 5, 7, 9}, b{7, 5, 11};
    auto c = count_categories(span(a), span(b));
    // Keys run 5, 7, 9, 11: the first sample's in order, then those new in the second. Both count
    // lists cover all keys, with 0 where a sample lacks one.
    EXPECT_EQ(c.first, (std::vector<std::int64_t>{2, 1, 1, 0}));
    EXPECT_EQ(c.second, (std::vector<std::int64_t>{1, 1, 0, 1}));
}

TEST(CategoryCounts, WideIntegerRangeUsesTheHashIndex) {
    // The distance between the extremes does not fit in a signed 64-bit integer, so a table
    // indexed by offset from the minimum is out of the question.
    std::vector<std::int64_t> a{INT64_MIN, 3, INT64_MAX, 3}, b{INT64_MAX, -7};
    auto c = count_categories(span(a), span(b));
    EXPECT_EQ(c.first, (std::vector<std::int64_t>{1, 2, 1, 0}));
    EXPECT_EQ(c.second, (std::vector<std::int64_t>{0, 0, 1, 1}));
}

TEST(CategoryCounts, FloatsSkipNaNAndMergeSignedZero) {
    std::vector<double> a{0.0, kNaN, -0.0}, b{1.5, kNaN, 1.5};
    auto c = count_categories(span(a), span(b));
    EXPECT_EQ(c.first, (std::vector<std::int64_t>{2, 0}));
    EXPECT_EQ(c.second, (std::vector<std::int64_t>{0, 2}));
}

TEST(CategoryCounts, FixedWidthTextIgnoresPadding) {
    // "a" in items of 4 bytes; "bb" and "a" in items of 2 bytes.
    const char a[] = {'a', 0, 0, 0};
    const char b[] = {'b', 'b', 'a', 0};
    // Span lengths are in items, not bytes, and the width is passed separately for each sample.
    // The padded "a" of 4 bytes must match the one of 2 bytes to share a key.
    auto c = count_categories(Span<char>{a, 1}, 4, Span<char>{b, 2}, 2);
    EXPECT_EQ(c.first, (std::vector<std::int64_t>{1, 0}));
    EXPECT_EQ(c.second, (std::vector<std::int64_t>{1, 1}));
}

TEST(CategoryCounts, ManyKeysGrowTheIndex) {
    std::vector<double> v;
    // 10000 values over 3000 keys: three full rounds plus 1000 more, so keys 0 to 999 occur four
    // times and the rest three.
    for (int i = 0; i < 10000; ++i) v.push_back((i % 3000) * 0.5);
    auto c = count_categories(span(v), Span<double>{nullptr, 0});
    ASSERT_EQ(c.keys(), 3000u);
    EXPECT_EQ(c.first[0], 4);
    EXPECT_EQ(c.first[2999], 3);
}

TEST(Histogram, PercentilesOverTwoSamples) {
    std::vector<double> a{4, kNaN, 1}, b{3, 2};
    auto p = nan_percentiles(a.data(), a.size(), b.data(), b.size(), {0, 25, 50, 75, 100});
    std::vector<double> want{1, 1.75, 2.5, 3.25, 4};
    for (size_t i = 0; i < want.size(); ++i) EXPECT_DOUBLE_EQ(p[i], want[i]) << i;
}

TEST(Histogram, PercentilesOfLargeSkewedSamplesMatchAFullSort) {
    // Enough values to spread them over buckets: many ties, a far outlier and NaNs.
    std::vector<double> a, b;
    // The remainder is taken in integers before the division, giving 1000 distinct values with 30
    // copies each.
    for (int i = 0; i < 30000; ++i) a.push_back((i * 7919) % 1000 / 10.0);
    for (int i = 0; i < 5000; ++i) b.push_back(i % 3 == 0 ? kNaN : (i * 104729) % 5000 * 1e-3);
    b.push_back(1e12);
    std::vector<double> sorted;
    for (double v : a) sorted.push_back(v);
    for (double v : b)
        if (!std::isnan(v)) sorted.push_back(v);
    std::sort(sorted.begin(), sorted.end());
    std::vector<double> qs{0, 1, 12.5, 50, 77.7, 99.9, 100};
    auto p = nan_percentiles(a.data(), a.size(), b.data(), b.size(), qs);
    for (size_t k = 0; k < qs.size(); ++k) {
        double index = qs[k] / 100.0 * (sorted.size() - 1);
        size_t lo = static_cast<size_t>(std::floor(index));
        // At 100 percent lo is already the last position, so hi is held there to avoid reading
        // past the end.
        size_t hi = std::min(lo + 1, sorted.size() - 1);
        double want = sorted[lo] + (sorted[hi] - sorted[lo]) * (index - lo);
        // The tolerance is relative for values above 1, because an absolute 1e-9 would be finer
        // than double spacing at the outlier 1e12.
        EXPECT_NEAR(p[k], want, 1e-9 * std::max(1.0, std::fabs(want))) << qs[k];
    }
}
