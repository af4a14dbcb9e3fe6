#include "core/quantile_bins.hpp"

#include <gtest/gtest.h>

#include "case_names.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

using namespace kirv::core::bins;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

Values view(const std::vector<double>& v) { return Values{reinterpret_cast<const char*>(v.data()), v.size()}; }

std::vector<double> one_to(int n) {
    std::vector<double> v;
    for (int i = n; i >= 1; --i) v.push_back(i);  // descending: the kernel must order them itself
    return v;
}

const std::vector<double> kDeciles = {0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};

}  // namespace

struct QuantileCase {
    const char* what;
    std::vector<double> values;
    std::vector<double> q;
    bool integer_q;
    std::vector<double> expected;  // np.nanquantile(values, q), printed with repr
};

void PrintTo(const QuantileCase& c, std::ostream* os) {
    using case_print::text;
    case_print::fields(os, {{"what", text(c.what)},
                            {"values", text(c.values)},
                            {"q", text(c.q)},
                            {"integer_q", text(c.integer_q)},
                            {"expected", text(c.expected)}});
}

class LinearQuantiles : public ::testing::TestWithParam<QuantileCase> {};

TEST_P(LinearQuantiles, EqualNumPyBitForBit) {
    const auto& c = GetParam();
    std::vector<double> got = linear_quantiles(view(c.values), c.q, c.integer_q);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.expected[i]) << "quantile " << c.q[i];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinearQuantiles,
    ::testing::Values(
        // 1 to 100: the deciles interpolate (1, 10.9, 20.8, ...), each rounded as NumPy rounds it.
        QuantileCase{"deciles of 1 to 100", one_to(100), kDeciles, false,
                     {1.0, 10.9, 20.8, 30.7, 40.6, 50.5, 60.4, 70.3, 80.2, 90.10000000000001}},
        QuantileCase{"missing values are left out, not sorted last", {3, kNaN, 1, 2, kNaN}, {0, 0.5, 1}, false, {1, 2, 3}},
        QuantileCase{"gamma of at least one half interpolates from the upper neighbour", {0, 1e16, 3}, {0.75, 0.25}, false, {5000000000000002.0, 1.5}},
        QuantileCase{"whole number probabilities read the order statistics", {5, -1, 2}, {0, 1}, true, {-1, 5}},
        QuantileCase{"one value", {7}, {0, 0.3, 1}, false, {7, 7, 7}},
        // Infinite values shape no threshold: the quantiles of the finite values.
        QuantileCase{"infinite values shape no threshold", {-INFINITY, 3, 1, INFINITY, 2, INFINITY}, {0, 0.5, 1},
                     false, {1, 2, 3}}),
    case_names::ByWhat());

TEST(LinearQuantiles, NothingToCutWhenEveryValueIsMissing) {
    EXPECT_TRUE(linear_quantiles(view({kNaN, kNaN}), kDeciles).empty());
    EXPECT_TRUE(linear_quantiles(view({INFINITY, -INFINITY, kNaN}), kDeciles).empty());
    EXPECT_TRUE(linear_quantiles(view({}), kDeciles).empty());
}

TEST(LinearQuantiles, ReadsStridedColumns) {
    std::vector<double> table = {4, 100, 2, 100, 3, 100};  // the first column of a 3 x 2 table
    Values column{reinterpret_cast<const char*>(table.data()), 3, 2 * sizeof(double)};
    EXPECT_EQ(linear_quantiles(column, {0.5}), std::vector<double>({3}));
}

struct MonotonicityCase {
    std::vector<double> thresholds;
    int expected;
};

void PrintTo(const MonotonicityCase& c, std::ostream* os) {
    using case_print::text;
    case_print::fields(os, {{"thresholds", text(c.thresholds)}, {"expected", text(c.expected)}});
}

class Monotonicity : public ::testing::TestWithParam<MonotonicityCase> {};

TEST_P(Monotonicity, AsNumPyDigitizeChecks) {
    EXPECT_EQ(monotonicity(GetParam().thresholds), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Monotonicity,
                         ::testing::Values(MonotonicityCase{{}, 1}, MonotonicityCase{{2, 2, 2}, 1},
                                           MonotonicityCase{{1, 1, 2, 2, 3}, 1}, MonotonicityCase{{3, 3, 2, 1, 1}, -1},
                                           MonotonicityCase{{1, 2, 1}, 0}, MonotonicityCase{{2, 2, 1, 3}, 0}),
                         [](const ::testing::TestParamInfo<MonotonicityCase>& info) {
                             return "thresholds_" + case_names::numbers(info.param.thresholds);
                         });

struct DigitizeCase {
    const char* what;
    std::vector<double> x;
    std::vector<double> thresholds;
    std::vector<double> expected;  // np.digitize(x, thresholds, right=True), NaN where x is NaN
};

void PrintTo(const DigitizeCase& c, std::ostream* os) {
    using case_print::text;
    case_print::fields(os, {{"what", text(c.what)},
                            {"x", text(c.x)},
                            {"thresholds", text(c.thresholds)},
                            {"expected", text(c.expected)}});
}

class DigitizeRight : public ::testing::TestWithParam<DigitizeCase> {};

TEST_P(DigitizeRight, CountsThresholdsBelowAndKeepsMissingValues) {
    const auto& c = GetParam();
    std::vector<double> out(c.x.size());
    digitize_right(view(c.x), c.thresholds, monotonicity(c.thresholds), out.data());
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (std::isnan(c.expected[i])) EXPECT_TRUE(std::isnan(out[i])) << i;
        else EXPECT_EQ(out[i], c.expected[i]) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DigitizeRight,
    ::testing::Values(
        // A value equal to a threshold belongs below it; the minimum is bin 0, above the last is 3.
        DigitizeCase{"a value equal to a threshold belongs below it", {1, 1.5, 2, 3, 9, kNaN}, {1, 2, 3}, {0, 1, 1, 2, 3, kNaN}},
        DigitizeCase{"repeated thresholds give the lowest position of the run", {5, 6, 4}, {5, 5, 5}, {0, 3, 0}},
        DigitizeCase{"decreasing thresholds count from the other end", {1, 2, 2.5, 3, 4}, {3, 2, 1}, {3, 2, 1, 1, 0}},
        DigitizeCase{"infinite values", {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()},
                     {0}, {0, 1}}),
    case_names::ByWhat());

// Many probabilities over many values, ties among them: each quantile is the one a full sort gives.
TEST(LinearQuantiles, ManyProbabilitiesAgreeWithASortedCopy) {
    std::vector<double> values;
    unsigned state = 12345;
    for (int i = 0; i < 5000; ++i) {
        state = state * 1103515245u + 12345u;
        values.push_back(static_cast<double>((state >> 8) % 700));  // many repeated values
    }
    std::vector<double> q, integer_q = {0, 1};
    for (int k = 0; k <= 40; ++k) q.push_back(k / 40.0);
    q.push_back(0.999);
    q.push_back(0.0001);
    std::vector<double> sorted(values);
    std::sort(sorted.begin(), sorted.end());
    const std::vector<double> got = linear_quantiles(view(values), q);
    ASSERT_EQ(got.size(), q.size());
    for (std::size_t i = 0; i < q.size(); ++i) {
        const double index = (sorted.size() - 1) * q[i];
        const auto below = static_cast<std::size_t>(std::floor(index));
        const double a = sorted[below], b = sorted[std::min(below + 1, sorted.size() - 1)];
        // Neighbouring order statistics of whole numbers: the interpolation lies between them.
        EXPECT_GE(got[i], a) << q[i];
        EXPECT_LE(got[i], b) << q[i];
        if (a == b) EXPECT_EQ(got[i], a) << q[i];
    }
    const std::vector<double> ends = linear_quantiles(view(values), integer_q, true);
    EXPECT_EQ(ends, std::vector<double>({sorted.front(), sorted.back()}));
}

// Few and many thresholds (counted one by one, or searched), increasing and decreasing: the bin is
// the number of thresholds strictly below the value, as counted here.
TEST(DigitizeRight, FewAndManyThresholdsCountTheSame) {
    for (int m : {3, 32, 33, 200}) {
        std::vector<double> t;
        for (int k = 0; k < m; ++k) t.push_back(k / 2);  // runs of equal thresholds
        std::vector<double> x;
        for (int i = -3; i < m + 3; ++i) x.push_back(i * 0.25);
        x.push_back(-0.0);
        for (int direction : {1, -1}) {
            std::vector<double> given(t);
            if (direction < 0) std::reverse(given.begin(), given.end());
            std::vector<double> out(x.size());
            digitize_right(view(x), given, monotonicity(given), out.data());
            for (std::size_t i = 0; i < x.size(); ++i) {
                const auto below = static_cast<double>(std::count_if(t.begin(), t.end(), [&](double v) { return v < x[i]; }));
                EXPECT_EQ(out[i], direction > 0 ? below : m - below) << m << " " << x[i];
            }
        }
    }
}

// Probabilities that fall on order statistics exactly, over values whose spread puts them in few
// buckets or none: each quantile is the value a sorted copy holds at that rank.
TEST(LinearQuantiles, OrderStatisticsOfUnevenValues) {
    const std::size_t m = 4001;
    std::vector<std::vector<double>> cases(5);
    unsigned state = 7;
    for (std::size_t i = 0; i < m; ++i) {
        state = state * 1103515245u + 12345u;
        const double u = static_cast<double>((state >> 8) % 100000) / 1000.0;
        cases[0].push_back(u);                                     // spread evenly
        cases[1].push_back(i == 17 ? 1e300 : u);                   // one far value: most in one bucket
        cases[2].push_back(3.5);                                   // one value throughout
        cases[3].push_back(i % 2 ? -0.0 : 0.0);                    // two zeros that compare equal
        cases[4].push_back(i == 3 ? -1e308 : i == 9 ? 1e308 : u);  // a spread beyond the doubles
    }
    std::vector<double> q;
    for (int k = 0; k <= 40; ++k) q.push_back(k / 40.0);
    for (const auto& values : cases) {
        std::vector<double> sorted(values);
        std::sort(sorted.begin(), sorted.end());
        const std::vector<double> got = linear_quantiles(view(values), q);
        ASSERT_EQ(got.size(), q.size());
        for (std::size_t k = 0; k < q.size(); ++k) EXPECT_EQ(got[k], sorted[k * 100]) << q[k];
    }
}
