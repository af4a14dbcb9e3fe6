/*
 * Checks the two-sample Kolmogorov-Smirnov statistic against slow, direct computations of the same
 * distance. Small tied samples and class counts are compared with a quadratic count over both
 * samples, and the large samples with a sorted merge, since the quadratic count would take far too
 * long there. The key mapping, the radix sort and the code counting have tests of their own, so a
 * failure can be told apart from one in the statistic. Seeds are fixed, so each run sees the same
 * data.
 */
#include "core/ks_2samp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

using namespace kirv::core;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The statistic as SciPy defines it: at every value of either sample, the distance between the
// two empirical distribution functions (counts of values at or below it).
double reference(const std::vector<double>& a, const std::vector<double>& b) {
    // Both samples must be non-empty: a zero size makes the quotient 0/0, and std::max keeps d
    // when compared with NaN, so the result would be 0 instead of NaN.
    double d = 0;
    for (const auto* sample : {&a, &b})
        for (double v : *sample) {
            auto le = [v](const std::vector<double>& s) {
                return static_cast<double>(std::count_if(s.begin(), s.end(), [v](double x) { return x <= v; }));
            };
            d = std::max(d, std::fabs(le(a) / a.size() - le(b) / b.size()));
        }
    return d;
}

}  // namespace

TEST(KsKeys, KeepOrderAndJoinSignedZeros) {
    std::vector<double> values = {-std::numeric_limits<double>::infinity(), -1e300, -2.5, -1e-300, -0.0, 0.0,
                                  1e-300, 3.0, 1e300, std::numeric_limits<double>::infinity()};
    // The list ascends, so comparing neighbours covers the whole order. Only -0.0 and 0.0 compare
    // equal, and they must share one key to count as a tie.
    for (std::size_t i = 1; i < values.size(); ++i) {
        if (values[i - 1] == values[i])
            EXPECT_EQ(order_key(values[i - 1]), order_key(values[i]));
        else
            EXPECT_LT(order_key(values[i - 1]), order_key(values[i]));
    }
    EXPECT_LT(order_key(std::int64_t{-5}), order_key(std::int64_t{0}));
    // Bits of signed integers read as unsigned would place the minimum above the maximum, so this
    // pair catches a key that leaves the sign bit as it is.
    EXPECT_LT(order_key(std::numeric_limits<std::int64_t>::min()), order_key(std::numeric_limits<std::int64_t>::max()));
}

TEST(KsRadixSort, SortsLikeStdSort) {
    std::mt19937_64 rng(7);
    for (std::size_t n : {0u, 1u, 100u, 5000u, 100000u}) {
        std::vector<std::uint64_t> keys(n), scratch(n);
        for (auto& k : keys) k = (n % 2) ? rng() : rng() % 1000;  // wide keys and keys sharing high digits
        std::vector<std::uint64_t> expected = keys;
        std::sort(expected.begin(), expected.end());
        // The result is read from keys, so it must end there whichever buffer the last pass wrote.
        // With n = 0 both pointers may be null.
        radix_sort(keys.data(), n, scratch.data());
        EXPECT_EQ(keys, expected) << n;
    }
}

TEST(KsStatistic, MatchesTheDefinitionWithTies) {
    struct Case {
        std::vector<double> a, b;
    };
    std::vector<Case> cases = {
        {{1, 2, 3, 4}, {2, 4, 6, 8}},
        {{1, 1, 1}, {1, 1}},
        {{0.0, -0.0, 1}, {0.0, 2}},
        {{5}, {1, 2, 3, 4, 5, 6}},
    };
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> small(0, 20);
    Case random_case;
    for (int i = 0; i < 3000; ++i) random_case.a.push_back(small(rng));
    // The shift by one gives a range of 1 to 21 against 0 to 20, so the distance is near 1/21 with
    // heavy ties.
    for (int i = 0; i < 7000; ++i) random_case.b.push_back(small(rng) + 1);
    cases.push_back(random_case);
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(ks_statistic(c.a.data(), c.a.size(), c.b.data(), c.b.size()), reference(c.a, c.b));
        // The integer overload must agree on the same samples; values with a fraction would be
        // truncated here, hence the check below.
        std::vector<std::int64_t> ia(c.a.begin(), c.a.end()), ib(c.b.begin(), c.b.end());
        if (std::all_of(c.a.begin(), c.a.end(), [](double v) { return v == std::floor(v); }))
            EXPECT_DOUBLE_EQ(ks_statistic(ia.data(), ia.size(), ib.data(), ib.size()), reference(c.a, c.b));
    }
}

TEST(KsStatistic, LargeSamplesOnTwoThreads) {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> normal;
    std::vector<double> a(200000), b(150000);
    for (double& v : a) v = normal(rng);
    for (double& v : b) v = normal(rng) + 0.01;
    std::vector<double> sa = a, sb = b;
    std::sort(sa.begin(), sa.end());
    std::sort(sb.begin(), sb.end());
    // Distinct continuous values: the distance at each merged value, by a plain merge.
    double d = 0;
    std::size_t i = 0, j = 0;
    while (i < sa.size() || j < sb.size()) {
        // The order of the tests keeps both indexes in range: sb[j] is read only while j is valid,
        // and once sb is used up the loop condition guarantees that i is.
        if (j == sb.size() || (i < sa.size() && sa[i] <= sb[j])) ++i; else ++j;
        d = std::max(d, std::fabs(static_cast<double>(i) / sa.size() - static_cast<double>(j) / sb.size()));
    }
    EXPECT_DOUBLE_EQ(ks_statistic(a.data(), a.size(), b.data(), b.size()), d);
}

TEST(KsStatistic, NaNOrEmptyGiveNaN) {
    std::vector<double> a = {1, kNaN, 3}, b = {1, 2};
    EXPECT_TRUE(std::isnan(ks_statistic(a.data(), a.size(), b.data(), b.size())));
    EXPECT_TRUE(std::isnan(ks_statistic(b.data(), 0, b.data(), b.size())));
}

TEST(KsStatistic, FromClassCounts) {
    // Classes a < b < c: first sample a,a,b; second b,c,c,c. Empty classes are not values.
    std::vector<std::int64_t> first = {2, 0, 1, 0}, second = {0, 0, 1, 3};
    // The same samples written out with class indexes as values. The distance is 2/3 after class
    // 0, 1 - 1/4 = 0.75 after class 2 and 0 after class 3, so 0.75 is expected.
    std::vector<double> a = {0, 0, 2}, b = {2, 3, 3, 3};
    EXPECT_DOUBLE_EQ(ks_statistic_counts(first.data(), second.data(), 4), reference(a, b));
    std::vector<std::int64_t> codes = {0, 3, 3, 1}, counts(4, 0);
    EXPECT_TRUE(count_codes(codes.data(), codes.size(), 4, counts.data()));
    EXPECT_EQ(counts, (std::vector<std::int64_t>{1, 1, 0, 2}));
    std::vector<std::int64_t> bad = {0, -1};
    // A code outside 0 to 3 is reported by the return value; what counts holds afterwards is not
    // checked.
    EXPECT_FALSE(count_codes(bad.data(), bad.size(), 4, counts.data()));
}
