#include "core/ks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using namespace kirv::core;

namespace {

columns::View view(const std::vector<double>& v) {
    return columns::View{reinterpret_cast<const char*>(v.data()), sizeof(double), columns::Type::F64, v.size()};
}

// The statistic as the definition reads: both empirical functions at every value of either sample.
ks::Extremes reference(std::vector<double> a, std::vector<double> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    ks::Extremes e{-INFINITY, INFINITY};
    std::vector<double> all(a);
    all.insert(all.end(), b.begin(), b.end());
    for (double v : all) {
        double f1 = static_cast<double>(std::upper_bound(a.begin(), a.end(), v) - a.begin()) / a.size();
        double f2 = static_cast<double>(std::upper_bound(b.begin(), b.end(), v) - b.begin()) / b.size();
        e.max_diff = std::max(e.max_diff, f1 - f2);
        e.min_diff = std::min(e.min_diff, f1 - f2);
    }
    return e;
}

ks::Extremes native(const std::vector<double>& a, const std::vector<double>& b, unsigned threads) {
    bool nan_a = false, nan_b = false;
    auto ka = ks::keys(view(a), ks::Order::Float, nan_a, threads);
    auto kb = ks::keys(view(b), ks::Order::Float, nan_b, threads);
    EXPECT_FALSE(nan_a || nan_b);
    auto e = ks::cdf_extremes(ka, kb, threads);
    EXPECT_TRUE(std::is_sorted(ka.begin(), ka.end()));
    return e;
}

}  // namespace

TEST(KolmogorovSmirnov, ExtremesEqualTheDefinition) {
    std::mt19937_64 rng(4);
    std::normal_distribution<double> g(0, 1);
    std::uniform_int_distribution<int> few(-3, 3);
    for (int round = 0; round < 3; ++round) {
        std::vector<double> a(70001 + round * 1000), b(50000);
        for (auto& v : a) v = round == 1 ? few(rng) : g(rng);          // round 1: heavy ties
        for (auto& v : b) v = round == 1 ? few(rng) * 0.5 : g(rng) + 0.05;
        if (round == 2) a[0] = -0.0, b[0] = 0.0;                         // one value, two signs
        const auto want = reference(a, b);
        for (unsigned threads : {1u, 5u}) {
            const auto got = native(a, b, threads);
            EXPECT_EQ(got.max_diff, want.max_diff) << round << " " << threads;
            EXPECT_EQ(got.min_diff, want.min_diff) << round << " " << threads;
        }
    }
}

TEST(KolmogorovSmirnov, IntegerOrdersAndMissingValues) {
    // Signed keys order negative numbers first; unsigned keys order the largest values last.
    const int64_t s[] = {5, -7, 0};
    bool nan = false;
    auto k = ks::keys(columns::View{reinterpret_cast<const char*>(s), 8, columns::Type::I64, 3}, ks::Order::Signed, nan);
    EXPECT_LT(k[1], k[2]);
    EXPECT_LT(k[2], k[0]);
    const uint64_t u[] = {UINT64_MAX, 1};
    auto ku = ks::keys(columns::View{reinterpret_cast<const char*>(u), 8, columns::Type::U64, 2}, ks::Order::Unsigned, nan);
    EXPECT_GT(ku[0], ku[1]);
    std::vector<double> with_nan{1.0, NAN};
    ks::keys(view(with_nan), ks::Order::Float, nan);
    EXPECT_TRUE(nan);
    EXPECT_DOUBLE_EQ(ks::two_sided({0.25, -0.5}), 0.5);
    EXPECT_DOUBLE_EQ(ks::two_sided({0.25, 0.1}), 0.25);  // clip(-0.1) is 0
}
