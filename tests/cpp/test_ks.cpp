#include "core/ks_2samp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using namespace kirv::core;

namespace {

// The statistic as the definition reads: both empirical functions at every value of either sample,
// each a count over the sample size in doubles.
double reference(std::vector<double> a, std::vector<double> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    double d = 0;
    std::vector<double> all(a);
    all.insert(all.end(), b.begin(), b.end());
    for (double v : all) {
        double f1 = static_cast<double>(std::upper_bound(a.begin(), a.end(), v) - a.begin()) / a.size();
        double f2 = static_cast<double>(std::upper_bound(b.begin(), b.end(), v) - b.begin()) / b.size();
        d = std::max(d, std::fabs(f1 - f2));
    }
    return d;
}

}  // namespace

TEST(KolmogorovSmirnov, StatisticEqualsTheDefinitionWithTiesAndSignedZeros) {
    std::mt19937_64 rng(4);
    std::normal_distribution<double> g(0, 1);
    std::uniform_int_distribution<int> few(-3, 3);
    for (int round = 0; round < 3; ++round) {
        std::vector<double> a(70001 + round * 1000), b(50000);
        for (auto& v : a) v = round == 1 ? few(rng) : g(rng);  // round 1: heavy ties
        for (auto& v : b) v = round == 1 ? few(rng) * 0.5 : g(rng) + 0.05;
        if (round == 2) a[0] = -0.0, b[0] = 0.0;                // one value, two signs
        const double want = reference(a, b);
        for (bool threads : {false, true})
            EXPECT_EQ(ks_statistic(a.data(), a.size(), b.data(), b.size(), threads), want) << round << threads;
    }
}

TEST(KolmogorovSmirnov, WholeNumbersMissingValuesAndEmptySamples) {
    // Whole numbers keep their order beyond 2**53 (as doubles they would tie).
    const std::int64_t big = std::int64_t(1) << 60;
    std::vector<std::int64_t> a{big + 1, big + 3, -5}, b{big + 2, big + 4, -7};
    EXPECT_DOUBLE_EQ(ks_statistic(a.data(), 3, b.data(), 3), 1.0 / 3.0);
    std::vector<double> x{1.0, NAN}, y{1.0, 2.0};
    EXPECT_TRUE(std::isnan(ks_statistic(x.data(), 2, y.data(), 2)));
    EXPECT_TRUE(std::isnan(ks_statistic(y.data(), 0, y.data(), 2)));
}
