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
