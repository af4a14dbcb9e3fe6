#include "core/cut.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace kirv::core::cut;

namespace {
std::vector<std::string> left_labels(const std::vector<double>& breaks) {
    std::vector<std::string> out;
    for (std::size_t k = 0; k + 1 < breaks.size(); ++k) out.push_back(left_label(breaks[k]));
    return out;
}
}  // namespace

TEST(Cut, HundredAndOneWholeNumbersGetLeftBoundLabels) {
    std::vector<double> v;
    for (int k = 0; k <= 100; ++k) v.push_back(k);
    auto b = bounds(v.data(), v.size());
    auto e = edges(b.min, b.max, 15);
    ASSERT_EQ(e.size(), 16u);
    auto labels = left_labels(label_breaks(e));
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

TEST(Cut, CodesWithGapsShareBinsLabelledByMidpoints) {
    std::vector<double> v = {1, 2, 10, 10, NAN};
    bool over = false;
    auto d = distinct(v.data(), v.size(), 100, over);
    ASSERT_EQ(d.size(), 3u);
    EXPECT_TRUE(all_whole(d));
    auto e = edges(1, 10, 3);
    auto lb = label_breaks(e);
    EXPECT_EQ(midpoint_label(lb[0], lb[1]), "2");
    EXPECT_EQ(midpoint_label(lb[1], lb[2]), "6");
    EXPECT_EQ(midpoint_label(lb[2], lb[3]), "8");
    EXPECT_EQ(counts(v.data(), v.size(), e), (std::vector<std::int64_t>{2, 0, 2}));
}

TEST(Cut, SingleValueAndLimits) {
    std::vector<double> v = {5, 5, 5};
    auto e = edges(5, 5, 1);
    auto lb = label_breaks(e);
    EXPECT_EQ(midpoint_label(lb[0], lb[1]), "5");
    EXPECT_EQ(counts(v.data(), v.size(), e), (std::vector<std::int64_t>{3}));
    std::vector<double> many;
    for (int k = 0; k < 101; ++k) many.push_back(k);
    bool over = false;
    distinct(many.data(), many.size(), 100, over);
    EXPECT_TRUE(over);
    EXPECT_FALSE(all_whole({1.0, 2.5}));
    EXPECT_FALSE(all_whole({INFINITY}));
    auto b = bounds(std::vector<double>{NAN, NAN}.data(), 2);
    EXPECT_FALSE(b.found);
}

TEST(Cut, InfiniteValuesAreCountedApartFromTheFiniteRange) {
    std::vector<double> v = {-INFINITY, 0, 1, 2, INFINITY, INFINITY, NAN};
    auto b = bounds(v.data(), v.size());
    ASSERT_TRUE(b.found);
    EXPECT_EQ(b.min, 0);
    EXPECT_EQ(b.max, 2);
    EXPECT_EQ(b.neg_inf, 1u);
    EXPECT_EQ(b.pos_inf, 2u);
    bool over = false;
    auto d = distinct(v.data(), v.size(), 100, over);
    EXPECT_EQ(d, (std::vector<double>{0, 1, 2}));
    EXPECT_TRUE(all_whole(d));
    // Infinite values fall outside every bin of the finite range.
    EXPECT_EQ(counts(v.data(), v.size(), edges(b.min, b.max, 3)), (std::vector<std::int64_t>{1, 1, 1}));
    std::vector<double> only = {INFINITY, -INFINITY};
    auto bo = bounds(only.data(), only.size());
    EXPECT_FALSE(bo.found);
    EXPECT_EQ(bo.neg_inf + bo.pos_inf, 2u);
}

TEST(WholeNumbers, BinnedExactlyBeyondDoublePrecision) {
    const std::int64_t base = std::int64_t(1) << 53;
    std::vector<std::int64_t> v = {base, base + 1, base + 1, base + 2, base + 2, base + 2, 0};
    std::vector<std::uint8_t> missing = {0, 0, 0, 0, 0, 0, 1};
    WholeColumn c;
    c.i64 = v.data();
    c.missing = missing.data();
    c.n = v.size();
    WholeRange r = whole_range(c);
    ASSERT_TRUE(r.found);
    EXPECT_TRUE(r.beyond_double);
    bool over = false;
    EXPECT_EQ(whole_distinct(c, 100, over), 3u);
    EXPECT_FALSE(over);
    EXPECT_EQ(whole_counts(c, r, 3), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(whole_midpoint_label(r, 3, 0), "9007199254740992");
    EXPECT_EQ(whole_midpoint_label(r, 3, 1), "9007199254740993");
    EXPECT_EQ(whole_midpoint_label(r, 3, 2), "9007199254740994");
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
    bool over = false;
    EXPECT_EQ(whole_distinct(c, 1, over), 2u);
    EXPECT_TRUE(over);
    auto counts = whole_counts(c, r, 4);
    EXPECT_EQ(counts, (std::vector<std::int64_t>{1, 0, 0, 2}));
    // One bin from 0.1% of the range below the minimum to the maximum: its exact midpoint, rounded.
    EXPECT_EQ(whole_midpoint_label(r, 1, 0), "13830446369263736324");
}
