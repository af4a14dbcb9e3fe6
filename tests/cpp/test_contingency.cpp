/*
 * Checks on small tables worked by hand that pairs of codes are counted row-major, and that
 * association gives the root of chi2 / (n * (min(r, k) - 1)).
 */
#include "core/contingency.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace kirv::core::contingency;

TEST(Contingency, CrosstabSkipsMissingCodes) {
    std::vector<int64_t> x = {0, 0, 1, 1, -1, 1}, y = {0, 1, 1, 1, 0, -1};
    EXPECT_EQ(crosstab(x.data(), y.data(), x.size(), 2, 2), (std::vector<int64_t>{1, 1, 0, 2}));
}

TEST(Contingency, CramersV) {
    struct Case { std::vector<double> table; std::size_t r, k; double v; };
    std::vector<Case> cases = {
        {{2, 0, 0, 2}, 2, 2, 1.0},                 // chi2 4, n 4
        {{2, 1, 1, 2}, 2, 2, 1.0 / 3.0},           // chi2 2/3, n 6
        {{5, 5, 5, 5}, 2, 2, 0.0},                 // independence
        {{2, 0, 0, 0, 2, 2}, 2, 3, 1.0},           // 2 x 3: chi2 6, n 6, min(r, k) - 1 = 1
    };
    // For the second table, (2/3) / 6 = 1/9, whose root is 1/3.
    for (auto& c : cases) EXPECT_NEAR(association(c.table.data(), c.r, c.k), c.v, 1e-12);
}
