#include "core/pooled_stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace kirv::core;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
}

TEST(PooledMoments, TwoSamplesTogetherNaNSkipped) {
    std::vector<double> a = {1, 2, kNaN, 3, 4}, b = {2, 4, 6, 8, kNaN};
    Moments m = pooled_moments(a.data(), a.size(), b.data(), b.size());
    EXPECT_EQ(m.count, 8u);
    EXPECT_EQ(m.min, 1);
    EXPECT_EQ(m.max, 8);
    EXPECT_DOUBLE_EQ(m.mean, 30.0 / 8);
    EXPECT_NEAR(m.population_std(), 2.165063509461097, 1e-15);
}

TEST(PooledMoments, AccurateAcrossBlocksAndOffsets) {
    // A large offset and many blocks: the naive sum of squares would lose every digit.
    std::mt19937_64 rng(5);
    std::normal_distribution<double> normal(1e9, 1.0);
    std::vector<double> a(100001), b(33333);
    for (double& v : a) v = normal(rng);
    for (double& v : b) v = normal(rng);
    long double sum = 0, sq = 0;
    for (const auto* s : {&a, &b})
        for (double v : *s) sum += v;
    long double mean = sum / (a.size() + b.size());
    for (const auto* s : {&a, &b})
        for (double v : *s) sq += (v - mean) * (v - mean);
    double expected = std::sqrt(static_cast<double>(sq / (a.size() + b.size())));
    Moments m = pooled_moments(a.data(), a.size(), b.data(), b.size());
    EXPECT_NEAR(m.population_std(), expected, 1e-9);
}

TEST(PooledMoments, NoValues) {
    std::vector<double> a = {kNaN};
    Moments m = pooled_moments(a.data(), a.size(), nullptr, 0);
    EXPECT_EQ(m.count, 0u);
    EXPECT_TRUE(std::isnan(m.population_std()));
}

TEST(PooledMoments, InfinitiesLeftOut) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> a = {1, -inf, 2, kNaN}, b = {inf, 3, 4};
    Moments m = pooled_moments(a.data(), a.size(), b.data(), b.size());
    EXPECT_EQ(m.count, 4u);
    EXPECT_EQ(m.min, 1);
    EXPECT_EQ(m.max, 4);
    EXPECT_DOUBLE_EQ(m.population_std(), std::sqrt(1.25));
}

TEST(ScottEdges, EqualStepsFromMinToMax) {
    // 1, 2, 3, 4 against 2, 4, 6, 8: std 2.1651 over 8 rows gives 1.85 bins, so 2 bins.
    std::vector<double> e = scott_edges(1, 8, 2.165063509461097, 8);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_DOUBLE_EQ(e[0], 1.0);
    EXPECT_DOUBLE_EQ(e[1], 4.5);
    EXPECT_EQ(e[2], 8.0);
    // A whole number of bins gives that many bins.
    double std = 1.0 / 3.49;  // width 1 over one row: 3 bins
    EXPECT_EQ(scott_edges(0, 3, std, 1).size(), 4u);
}

TEST(ScottEdges, NoSpreadGivesNone) {
    EXPECT_TRUE(scott_edges(5, 5, 0, 10).empty());
    EXPECT_TRUE(scott_edges(kNaN, kNaN, kNaN, 10).empty());
    EXPECT_TRUE(scott_edges(0, std::numeric_limits<double>::infinity(), kNaN, 10).empty());
}

TEST(ScottEdges, SubnormalValuesAUnitOfTheirLastDigitApartKeepTheirSpread) {
    // 5e-324 and 1e-323, half each: the deviation 2.5e-324 is no double (it rounds to 0), but the
    // moments hold it scaled, and the edges worked out from that span both values.
    const double lo = std::numeric_limits<double>::denorm_min(), hi = 2 * lo;
    std::vector<double> a = {lo, hi, lo, hi}, b = {hi, lo};
    Moments m = pooled_moments(a.data(), a.size(), b.data(), b.size());
    EXPECT_EQ(m.population_std(), 0.0);
    EXPECT_DOUBLE_EQ(std::ldexp(m.scaled_population_std(), m.exponent + 1074), 0.5);
    EXPECT_TRUE(scott_edges(m.min, m.max, m.population_std(), 6).empty());
    std::vector<double> e = scott_edges(m.min, m.max, m.scaled_population_std(), 6, m.exponent);
    ASSERT_GE(e.size(), 2u);
    EXPECT_EQ(e.front(), lo);
    EXPECT_EQ(e.back(), hi);
    for (std::size_t k = 1; k < e.size(); ++k) EXPECT_LE(e[k - 1], e[k]);
}

TEST(PooledMoments, SameDigitsForTheSameValuesInAnyOrder) {
    // Whole numbers of months as a credit column holds them (4 to 72, most below 30), floats with
    // three decimals, and wide-ranging floats: shuffled and split between the two samples anew, the
    // deviation and Scott's edges keep every digit. Summed in row order, the deviation's last digit
    // moves with the order, and edges that fall on whole numbers (4, 8, 12, ... here) land on either
    // side of them.
    std::mt19937_64 rng(0);
    std::gamma_distribution<double> months(3.0, 7.0);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<std::vector<double>> columns(3, std::vector<double>(1000));
    for (double& v : columns[0]) v = std::min(72.0, std::max(4.0, std::round(months(rng))));
    columns[0][0] = 4;
    columns[0][1] = 72;
    for (double& v : columns[1]) v = std::round(normal(rng) * 1000.0) / 1000.0;
    for (double& v : columns[2]) v = normal(rng) * std::pow(10.0, normal(rng));
    for (auto& values : columns) {
        const std::size_t half = values.size() / 2;
        Moments first = pooled_moments(values.data(), half, values.data() + half, values.size() - half);
        const std::vector<double> edges =
            scott_edges(first.min, first.max, first.population_std(), static_cast<double>(values.size()));
        ASSERT_GE(edges.size(), 2u);
        for (int k = 0; k < 8; ++k) {
            std::shuffle(values.begin(), values.end(), rng);
            const std::size_t cut = rng() % values.size();
            Moments m = pooled_moments(values.data(), cut, values.data() + cut, values.size() - cut);
            ASSERT_EQ(m.population_std(), first.population_std());
            ASSERT_EQ(m.mean, first.mean);
            ASSERT_EQ(scott_edges(m.min, m.max, m.population_std(), static_cast<double>(values.size())), edges);
        }
    }
}

TEST(PooledMoments, MeanOfTheExactlyRoundedSum) {
    // 0.1 six times and 0.7 once sum to 1.3 rounded once; added in order they give 1.2999999999999998.
    std::vector<double> a(6, 0.1), b = {0.7};
    Moments m = pooled_moments(a.data(), a.size(), b.data(), b.size());
    EXPECT_EQ(m.mean, 1.3 / 7);
}

TEST(ScottEdges, EqualStepsDoNotFollowTheDeviationsLastDigit) {
    // Months 4 to 72 over 1000 rows: 16.03 bins, so 17 steps of 4 months, each edge a whole number
    // for either of two deviations one unit of the last digit apart (rescaling positions k / bins
    // instead puts the third edge at 12.000000000000002 for the first one: the months 12 fall below).
    std::vector<double> whole;
    for (double v = 4; v <= 72; v += 4) whole.push_back(v);
    for (double std : {12.15491567227021, 12.154915672270212})
        EXPECT_EQ(scott_edges(4, 72, std, 1000), whole) << std;
}
