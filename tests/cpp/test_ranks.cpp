/*
 * Checks average ranks, rank-biserial correlations and Kruskal-Wallis H on small hand-worked
 * inputs, and the correlations also against a quadratic count over pairs. Each row has a category
 * code and a value, and the kernels' last argument is the number of categories.
 */
#include "core/ranks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using namespace kirv::core::ranks;

namespace {

// Reference: U over every pair of values, the definition itself.
double brute_r(const std::vector<int64_t>& codes, const std::vector<double>& y, int64_t a, int64_t b) {
    double u = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        if (codes[i] == a) ++na;
        if (codes[i] == b) ++nb;
        if (codes[i] != a) continue;
        for (std::size_t j = 0; j < y.size(); ++j) {
            if (codes[j] != b) continue;
            u += y[i] > y[j] ? 1.0 : (y[i] == y[j] ? 0.5 : 0.0);
        }
    }
    // U / (na * nb) lies in 0..1, so this maps it to -1..1: {1, 2} against {3, 4} has U = 0 and
    // gives -1. An empty category gives 0 / 0, a NaN.
    return 2 * u / (na * nb) - 1;
}

}  // namespace

TEST(Ranks, AverageRanksShareTies) {
    std::vector<double> v = {1, 3, 2, 4, 5, 7, 2, 8, 4};
    // The two 2s fill ranks 2 and 3 and share 2.5; the two 4s fill 5 and 6 and share 5.5.
    EXPECT_EQ(average_ranks(v.data(), v.size()), (std::vector<double>{1, 4, 2.5, 5.5, 7, 8, 2.5, 9, 5.5}));
}

TEST(Ranks, RankBiserialMatchesPairCounting) {
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> cat(0, 3), val(0, 9);
    std::vector<int64_t> codes(300);
    std::vector<double> y(300);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        // Rows 0, 17, 34... get codes from -10 to -7, which match no category in 0..3.
        codes[i] = cat(gen) - (i % 17 == 0 ? 10 : 0);  // some rows without a category
        y[i] = val(gen);
    }
    auto r = rank_biserial_pairs(codes.data(), y.data(), y.size(), 4);
    ASSERT_EQ(r.size(), 6u);
    std::size_t k = 0;
    // Pairs come in the order (0,1), (0,2), (0,3), (1,2), (1,3), (2,3), so k must advance with the
    // inner loop.
    for (int64_t a = 0; a < 4; ++a)
        for (int64_t b = a + 1; b < 4; ++b) EXPECT_DOUBLE_EQ(r[k++], brute_r(codes, y, a, b));
}

TEST(Ranks, RankBiserialEdgeCases) {
    std::vector<int64_t> codes = {0, 0, 1, 1};
    std::vector<double> y = {1, 2, 3, 4}, ties = {5, 5, 5, 5}, nan = {1, std::nan(""), 3, 4};
    EXPECT_EQ(rank_biserial_pairs(codes.data(), y.data(), 4, 2), std::vector<double>{-1.0});
    EXPECT_EQ(rank_biserial_pairs(codes.data(), ties.data(), 4, 2), std::vector<double>{0.0});
    EXPECT_TRUE(std::isnan(rank_biserial_pairs(codes.data(), nan.data(), 4, 2)[0]));
    // Index 1 is the pair (0,2), and category 2 has no rows.
    EXPECT_TRUE(std::isnan(rank_biserial_pairs(codes.data(), y.data(), 4, 3)[1]));  // empty category
}

TEST(Ranks, KruskalH) {
    std::vector<int64_t> codes = {0, 0, 1, 1};
    std::vector<double> y = {1, 2, 3, 4};
    // The rank sums are 3 and 7, so H = 12 / (4 * 5) * (9 / 2 + 49 / 2) - 3 * 5 = 2.4.
    EXPECT_NEAR(kruskal_h(codes.data(), y.data(), 4, 2), 2.4, 1e-12);
    // scipy: kruskal([1, 1, 1], [2, 2, 2], [2, 2]) == 7.0
    std::vector<int64_t> c3 = {0, 0, 0, 1, 1, 1, 2, 2};
    std::vector<double> y3 = {1, 1, 1, 2, 2, 2, 2, 2};
    EXPECT_NEAR(kruskal_h(c3.data(), y3.data(), 8, 3), 7.0, 1e-12);
    std::vector<double> same = {2, 2, 2, 2}, nan = {1, 2, std::nan(""), 4};
    EXPECT_TRUE(std::isnan(kruskal_h(codes.data(), same.data(), 4, 2)));
    EXPECT_TRUE(std::isnan(kruskal_h(codes.data(), nan.data(), 4, 2)));
}
