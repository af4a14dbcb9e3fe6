#include "core/exact_sum.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

using kirv::core::exact_sum;
using kirv::core::ExactSum;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kTiny = std::numeric_limits<double>::denorm_min();
const double kMax = std::numeric_limits<double>::max();
const double k53 = 9007199254740992.0;  // 2^53: above it doubles are even whole numbers

struct Case {
    const char* what;
    std::vector<double> values;
    double sum;
};

// Sums whose exact value is known by hand, where adding in order loses or invents digits.
const Case kCases[] = {
    {"nothing", {}, 0.0},
    {"cancelling large values keep the small one", {1e100, 1.0, -1e100}, 1.0},
    {"two halves of a unit in the last place add up", {k53, 1.0, 1.0}, k53 + 2},
    {"a tie rounds to the even neighbour", {k53, 1.0}, k53},
    {"a tie to the odd side rounds up", {k53 + 2, 1.0}, k53 + 4},
    {"a bit far below breaks the tie upwards", {k53, 1.0, std::ldexp(1.0, -60)}, k53 + 2},
    {"a bit far below, negative, breaks the tie downwards", {k53 + 2, 1.0, -std::ldexp(1.0, -60)}, k53 + 2},
    {"subnormals", {kTiny, kTiny, 3 * kTiny}, 5 * kTiny},
    {"a subnormal beside a normal value", {1.0, kTiny, -1.0}, kTiny},
    {"overflow on the way, not at the end", {kMax, kMax, -kMax}, kMax},
    {"beyond the largest double", {kMax, kMax}, kInf},
    {"beyond the largest double, negative", {-kMax, -kMax}, -kInf},
    {"a negative total", {-3.5, 1.25, -0.25}, -2.5},
    {"the extremes of the range at once", {kMax, kTiny, -kMax}, kTiny},
    {"NaN and infinities are left out", {1.0, kNaN, kInf, -kInf, 2.0}, 3.0},
    {"0.1 ten times is 1 (added in order: 0.9999999999999999)", {0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1}, 1.0},
};

}  // namespace

TEST(ExactSum, KnownSums) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(exact_sum(c.values.data(), c.values.size()), c.sum);
        // Backwards too.
        std::vector<double> reversed(c.values.rbegin(), c.values.rend());
        EXPECT_EQ(exact_sum(reversed.data(), reversed.size()), c.sum);
    }
}

TEST(ExactSum, RoundsOnceLikeAWholeNumberConversion) {
    // Values m * 2^(s - 20) with m below 2^53: their sum in units of 2^-20 is a whole number that a
    // 128-bit integer holds exactly, and converting it to a double rounds it once, to nearest even.
    std::mt19937_64 rng(11);
    for (int round = 0; round < 200; ++round) {
        const std::size_t n = 1 + rng() % 3000;
        std::vector<double> values(n);
        __int128 units = 0;
        for (double& v : values) {
            const auto m = static_cast<std::int64_t>(rng() >> 11) * ((rng() & 1) ? 1 : -1);
            const int s = static_cast<int>(rng() % 11);
            v = std::ldexp(static_cast<double>(m), s - 20);
            units += static_cast<__int128>(m) << s;
        }
        const double expected = std::ldexp(static_cast<double>(units), -20);
        ASSERT_EQ(exact_sum(values.data(), n), expected) << "round " << round << ", " << n << " values";
    }
}

TEST(ExactSum, SameDigitsInAnyOrderAndAnySplit) {
    // Values over many magnitudes and both signs, far more than one carry interval.
    std::mt19937_64 rng(3);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> values(20000);
    for (double& v : values) v = normal(rng) * std::ldexp(1.0, static_cast<int>(rng() % 120) - 60);
    const double first = exact_sum(values.data(), values.size());
    for (int k = 0; k < 10; ++k) {
        std::shuffle(values.begin(), values.end(), rng);
        ASSERT_EQ(exact_sum(values.data(), values.size()), first);
        // Split into two accumulators at an arbitrary point, merged.
        const std::size_t cut = rng() % values.size();
        ExactSum left, right;
        left.add(values.data(), cut);
        right.add(values.data() + cut, values.size() - cut);
        left.merge(right);
        ASSERT_EQ(left.value(), first);
    }
}
