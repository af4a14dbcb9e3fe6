/*
 * Runs the binning kernels on small inputs whose answers can be worked out by hand. The tests
 * follow the order in which bins come about: how many there are, where their edges lie, which
 * values fall into them, and then percentiles, edge checks and category counts. Most kernels take
 * raw pointers with lengths and write into buffers that the test has sized beforehand. No test
 * shares state with another.
 */
#include "core/binning.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace kirv::core::binning;

// An empty sample still gets 10 bins. The pairs 723/724 and 1447/1448 pin the exact sizes at which
// one more bin is added, so a change in rounding shows up here.
TEST(Binning, BinCountRule) {
    struct Case { std::size_t n; int bins; };
    for (auto c : std::vector<Case>{{0, 10}, {1, 10}, {200, 10}, {723, 10}, {724, 11}, {1447, 11}, {1448, 12},
                                    {2896, 13}, {5792, 14}, {11583, 15}})
        EXPECT_EQ(bin_count_rule(c.n), c.bins) << c.n;
}

TEST(Binning, ScaleRangeEndsOnTheMaximum) {
    std::vector<double> g = grid(10);
    // The grid is rescaled in place. The last edge is compared exactly because a maximum rounded
    // below 13.7 would leave the largest value outside the closed last bin.
    scale_range(g.data(), g.size(), 0.0, 13.7);
    EXPECT_EQ(g.front(), 0.0);
    EXPECT_EQ(g.back(), 13.7);
    for (std::size_t i = 1; i < g.size(); ++i) EXPECT_LT(g[i - 1], g[i]);

    // A column with one distinct value collapses every edge onto it instead of dividing by a zero
    // width.
    std::vector<double> flat = grid(4);
    scale_range(flat.data(), flat.size(), 3.0, 3.0);
    for (double e : flat) EXPECT_EQ(e, 3.0);
}

TEST(Binning, HistogramFollowsNumpyConventions) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<double> values, edges;
        std::vector<int64_t> counts;
    };
    // Bins are half-open except the last. In the third case both ones skip [0,1) and the empty
    // [1,1), then join the 2 in [1,2], giving 0, 0, 3.
    std::vector<Case> cases = {
        {{0, 1, 2, 3, 4}, {0, 2, 4}, {2, 3}},           // last bin closed
        {{-1, 5, nan, 1}, {0, 2, 4}, {1, 0}},           // outside and missing values dropped
        {{1, 1, 2}, {0, 1, 1, 2}, {0, 0, 3}},           // equal edges: empty bin
        {{5, 5}, {5, 5, 5}, {0, 2}},                    // every edge equal: last bin
        {{0.5, 1.5}, {0, 1, 2}, {1, 1}},
    };
    for (auto& c : cases) {
        std::vector<int64_t> counts(c.edges.size() - 1);
        histogram(c.values.data(), c.values.size(), c.edges.data(), c.edges.size(), counts.data());
        EXPECT_EQ(counts, c.counts);
    }
}

TEST(Binning, PercentilesInterpolateLinearly) {
    std::vector<double> s = {1, 2, 3, 4};
    // The position is p/100 * (n - 1) in the sorted values: 25 gives 0.75 and so 1.75, 10 gives
    // 0.3 and so 1.3. The requested percentiles need no order.
    auto p = percentiles(s, {0, 25, 50, 100, 10});
    ASSERT_EQ(p.size(), 5u);
    EXPECT_DOUBLE_EQ(p[0], 1.0);
    EXPECT_DOUBLE_EQ(p[1], 1.75);
    EXPECT_DOUBLE_EQ(p[2], 2.5);
    EXPECT_DOUBLE_EQ(p[3], 4.0);
    EXPECT_DOUBLE_EQ(p[4], 1.3);
    EXPECT_TRUE(percentiles({}, {50}).empty());
}

TEST(Binning, EdgesValidity) {
    std::vector<double> ok = {0, 1, 1, 2}, down = {0, 2, 1}, missing = {0, std::nan(""), 2};
    EXPECT_TRUE(edges_valid(ok.data(), ok.size()));
    EXPECT_FALSE(edges_valid(down.data(), down.size()));
    EXPECT_FALSE(edges_valid(missing.data(), missing.size()));
}

TEST(Binning, CategoryCountsSplitTheTwoSamples) {
    // The first three codes, 0, 1, 0, fill `first`, and the other three fill `second`, where -1
    // belongs to no category and is dropped.
    std::vector<int64_t> codes = {0, 1, 0, -1, 1, 2};
    std::vector<int64_t> first(3), second(3);
    category_counts(codes.data(), codes.size(), 3, 3, first.data(), second.data());
    EXPECT_EQ(first, (std::vector<int64_t>{2, 1, 0}));
    EXPECT_EQ(second, (std::vector<int64_t>{0, 1, 1}));
}
