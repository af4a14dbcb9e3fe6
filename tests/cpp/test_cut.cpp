/*
 * Checks two ways of summarising a numeric column: counting value by value while the distinct
 * values stay within a limit, and counting in equal-width bins over the finite range. Doubles and
 * 64-bit whole numbers have separate paths, because large whole numbers lose digits as doubles. In
 * both, the range is found first, and the edges or bins are derived from it.
 */
#include "core/cut.hpp"
#include "core/histogram.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

using namespace kirv::core::cut;
using kirv::core::finite_range;

namespace {
// Each bin is named by its lower break, so the last break, only an upper bound, gets no label.
std::vector<std::string> left_labels(const std::vector<double>& breaks) {
    std::vector<std::string> out;
    for (std::size_t k = 0; k + 1 < breaks.size(); ++k) out.push_back(left_label(breaks[k]));
    return out;
}
}  // namespace

TEST(Cut, HundredAndOneWholeNumbersGetLeftBoundLabels) {
    std::vector<double> v;
    for (int k = 0; k <= 100; ++k) v.push_back(k);
    auto b = finite_range(v.data(), v.size());
    auto e = edges(b.min, b.max, 15);
    ASSERT_EQ(e.size(), 16u);
    auto labels = left_labels(label_breaks(e));
    // The first label lies 0.1 below the minimum, 0.1% of the range of 100; the next ones are
    // multiples of 100 / 15 rounded to two decimals.
    EXPECT_EQ(labels[0], "-0.1");
    EXPECT_EQ(labels[1], "6.67");
    EXPECT_EQ(labels[2], "13.33");
    EXPECT_EQ(labels[3], "20.0");
    auto c = counts(v.data(), v.size(), e);
    std::int64_t total = 0;
    for (auto x : c) total += x;
    EXPECT_EQ(total, 101);
    EXPECT_EQ(c[0], 7);  // 0..6
}

TEST(Cut, FewWholeNumbersAreCountedValueByValue) {
    // Codes with gaps keep one entry each: 0 and 1 are not merged, and no empty bin appears.
    std::vector<double> v = {1000, 0, 1, 1, NAN, -0.0, 1000, 1};
    // The NaN is skipped and -0.0 is counted with 0, so the counts add up to 7 of the 8 rows.
    ValueCounts c = value_counts(v.data(), v.size(), 100);
    EXPECT_FALSE(c.over);
    EXPECT_EQ(c.values, (std::vector<double>{0, 1, 1000}));
    EXPECT_EQ(c.counts, (std::vector<std::int64_t>{2, 3, 2}));
    EXPECT_TRUE(all_whole(c.values));
    EXPECT_EQ(whole_label(c.values[0]), "0");
    EXPECT_EQ(whole_label(-0.0), "0");
    EXPECT_EQ(whole_label(2019.0), "2019");
    EXPECT_EQ(whole_label(-3.0), "-3");
}

TEST(Cut, SingleValueAndLimits) {
    std::vector<double> v = {5, 5, 5};
    ValueCounts one = value_counts(v.data(), v.size(), 100);
    EXPECT_EQ(one.values, (std::vector<double>{5}));
    EXPECT_EQ(one.counts, (std::vector<std::int64_t>{3}));
    // Equal bounds give no width to divide, yet the one bin must still take all three values.
    EXPECT_EQ(counts(v.data(), v.size(), edges(5, 5, 1)), (std::vector<std::int64_t>{3}));
    std::vector<double> many;
    for (int k = 0; k < 101; ++k) many.push_back(k);
    // The limit is inclusive: 101 distinct values exceed 100, exactly 100 do not.
    EXPECT_TRUE(value_counts(many.data(), many.size(), 100).over);
    EXPECT_FALSE(value_counts(many.data(), 100, 100).over);
    EXPECT_FALSE(all_whole({1.0, 2.5}));
    EXPECT_FALSE(all_whole({INFINITY}));
}

TEST(Cut, InfiniteValuesStayOutOfTheBinsOfTheFiniteRange) {
    std::vector<double> v = {-INFINITY, 0, 1, 2, INFINITY, INFINITY, NAN};
    // Only 0, 1 and 2 set the range; an infinite bound would leave no usable bin width.
    auto b = finite_range(v.data(), v.size());
    ASSERT_TRUE(b.found);
    ValueCounts d = value_counts(v.data(), v.size(), 100);
    EXPECT_EQ(d.values, (std::vector<double>{0, 1, 2}));
    EXPECT_EQ(d.counts, (std::vector<std::int64_t>{1, 1, 1}));
    // Infinite values fall outside every bin of the finite range.
    EXPECT_EQ(counts(v.data(), v.size(), edges(b.min, b.max, 3)), (std::vector<std::int64_t>{1, 1, 1}));
}

TEST(WholeNumbers, BinnedExactlyBeyondDoublePrecision) {
    // From 2^53 on, doubles are 2 apart: base + 1 would round to base, and the counts 1, 2, 3
    // would become 3 and 3.
    const std::int64_t base = std::int64_t(1) << 53;
    std::vector<std::int64_t> v = {base, base + 1, base + 1, base + 2, base + 2, base + 2, 0};
    // The masked 0 must not reach the range, or the minimum would drop from 2^53 to 0.
    std::vector<std::uint8_t> missing = {0, 0, 0, 0, 0, 0, 1};
    WholeColumn c;
    c.i64 = v.data();
    c.missing = missing.data();
    c.n = v.size();
    WholeRange r = whole_range(c);
    ASSERT_TRUE(r.found);
    EXPECT_TRUE(r.beyond_double);
    WholeValueCounts few = whole_value_counts(c, 100);
    EXPECT_FALSE(few.over);
    ASSERT_EQ(few.values.size(), 3u);
    EXPECT_EQ(few.counts, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(whole_label(few.values[0]), "9007199254740992");
    EXPECT_EQ(whole_label(few.values[1]), "9007199254740993");
    EXPECT_EQ(whole_label(few.values[2]), "9007199254740994");
    EXPECT_EQ(whole_counts(c, r, 3), (std::vector<std::int64_t>{1, 2, 3}));
    // Values on a bin's upper bound belong to it (right-closed); the minimum to the lowest bin.
    EXPECT_EQ(whole_counts(c, r, 2), (std::vector<std::int64_t>{3, 3}));
}

TEST(WholeNumbers, UnsignedValuesAboveTheSignedRange) {
    std::vector<std::uint64_t> v = {~std::uint64_t(0), ~std::uint64_t(0) - 1, std::uint64_t(1) << 63};
    WholeColumn c;
    c.u64 = v.data();
    c.n = v.size();
    WholeRange r = whole_range(c);
    EXPECT_TRUE(r.beyond_double);
    EXPECT_TRUE(whole_value_counts(c, 1).over);
    WholeValueCounts all = whole_value_counts(c, 100);
    ASSERT_EQ(all.values.size(), 3u);
    EXPECT_EQ(whole_label(all.values[2]), "18446744073709551615");
    EXPECT_EQ(all.counts, (std::vector<std::int64_t>{1, 1, 1}));
    auto counts = whole_counts(c, r, 4);
    // The bins are about 2^61 wide. The two largest values differ by 1 and share the top bin,
    // while 2^63, the minimum, goes to the lowest.
    EXPECT_EQ(counts, (std::vector<std::int64_t>{1, 0, 0, 2}));
}

TEST(Cut, ARangeTooNarrowForItsBinsKeepsTheEdgesThatExist) {
    struct Case {
        double lo, hi;
        std::size_t distinct;  // distinct edges of 15 equal-width bins
    };
    const double tiny = std::numeric_limits<double>::denorm_min();
    // Doubles near 1e15 are 0.125 apart, so 0.875 spans 7 steps and only 8 different edges exist;
    // 0.3 and 0.1 + 0.2 are neighbours and leave a single bin.
    for (const Case& c : {Case{0.3, 0.1 + 0.2, 2}, Case{1e15, 1e15 + 0.875, 8}, Case{1.0, 1.0 + 5 * 0x1p-52, 6},
                          Case{tiny, 2 * tiny, 2}, Case{0.0, 1.0, 16}}) {
        std::vector<double> all = edges(c.lo, c.hi, 15), kept = distinct_edges(c.lo, c.hi, 15);
        ASSERT_EQ(all.size(), 16u);
        // The same edges, each once, in order.
        std::vector<double> want = all;
        want.erase(std::unique(want.begin(), want.end()), want.end());
        EXPECT_EQ(kept, want) << c.lo;
        EXPECT_EQ(kept.size(), c.distinct) << c.lo;
        for (std::size_t k = 1; k < kept.size(); ++k) EXPECT_LT(kept[k - 1], kept[k]);
        // Every value of the range is in one bin.
        std::vector<double> v = {c.lo, c.hi, c.lo};
        auto n = counts(v.data(), v.size(), kept);
        // A total of 3 shows that both ends of the range are counted, and neither twice.
        EXPECT_EQ(std::accumulate(n.begin(), n.end(), std::int64_t(0)), 3) << c.lo;
    }
    // A single value whose widening vanishes keeps one bin of its own.
    EXPECT_EQ(distinct_edges(tiny, tiny, 15), (std::vector<double>{tiny, tiny}));
    // Here the two equal edges are both kept, as dropping one would leave no bin to hold the
    // values.
    std::vector<double> one = {tiny, tiny};
    EXPECT_EQ(counts(one.data(), one.size(), distinct_edges(tiny, tiny, 15)), (std::vector<std::int64_t>{2}));
}
