#include "core/eda_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

using namespace kirv::core::eda;

namespace {

// The reference two-sample statistic, step by step as the array library computes it: both samples
// sorted, the distribution functions evaluated at every value of either by counting values at or
// below it, their largest differences either way, then the exact method's rounding.
double reference_ks(std::vector<double> a, std::vector<double> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::vector<double> all(a);
    all.insert(all.end(), b.begin(), b.end());
    double max_s = -INFINITY, min_d = INFINITY;
    for (double v : all) {
        double ca = static_cast<double>(std::upper_bound(a.begin(), a.end(), v) - a.begin()) / a.size();
        double cb = static_cast<double>(std::upper_bound(b.begin(), b.end(), v) - b.begin()) / b.size();
        max_s = std::max(max_s, ca - cb);
        min_d = std::min(min_d, ca - cb);
    }
    double min_s = std::min(1.0, std::max(0.0, -min_d));
    double d = min_s > max_s ? min_s : max_s;
    return ks_rounded(d, static_cast<std::int64_t>(a.size()), static_cast<std::int64_t>(b.size()));
}

// Values with many ties, coded by rank among the distinct values.
struct Coded {
    std::vector<double> values;
    Target target;
};

Coded ranked(std::size_t n, int distinct, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> pick(0, distinct - 1);
    Coded c;
    for (std::size_t i = 0; i < n; ++i) c.values.push_back(0.25 * pick(gen));
    std::vector<double> uniq(c.values);
    std::sort(uniq.begin(), uniq.end());
    uniq.erase(std::unique(uniq.begin(), uniq.end()), uniq.end());
    std::vector<std::int32_t> codes;
    for (double v : c.values)
        codes.push_back(static_cast<std::int32_t>(std::lower_bound(uniq.begin(), uniq.end(), v) - uniq.begin()));
    c.target = make_target(Metric::KS, codes, static_cast<std::int64_t>(uniq.size()));
    return c;
}

std::vector<Row> every(std::size_t n, std::size_t step, std::size_t offset = 0) {
    std::vector<Row> rows;
    for (std::size_t i = offset; i < n; i += step) rows.push_back(static_cast<Row>(i));
    return rows;
}

std::vector<double> values_of(const Coded& c, const std::vector<Row>& rows) {
    std::vector<double> out;
    for (Row r : rows) out.push_back(c.values[r]);
    return out;
}

double brute_hellinger(const std::vector<double>& p, const std::vector<double>& q) {
    double s = 0;
    for (std::size_t i = 0; i < p.size(); ++i) s += std::pow(std::sqrt(p[i]) - std::sqrt(q[i]), 2);
    return std::sqrt(s) / std::sqrt(2.0);
}

}  // namespace

TEST(EdaKs, EqualsTheReferenceBitForBit) {
    struct Case {
        std::size_t n;
        int distinct;
        std::size_t step, offset;
    };
    // Exact-method sizes (rounded statistic) and larger ones (raw statistic); ties everywhere.
    const Case cases[] = {{50, 3, 2, 0}, {301, 40, 3, 1}, {2000, 7, 7, 3}, {9999, 500, 2, 1},
                          {12000, 900, 5, 2}, {12000, 4, 1, 0}, {20001, 20001, 13, 4}};
    Scratch s;
    for (const Case& k : cases) {
        Coded c = ranked(k.n, k.distinct, static_cast<unsigned>(k.n + k.distinct));
        std::vector<Row> rows = every(k.n, k.step, k.offset);
        double expected = reference_ks(c.values, values_of(c, rows));
        double got = score_rows(c.target, rows.data(), rows.size(), s);
        EXPECT_EQ(got, expected) << "n=" << k.n << " distinct=" << k.distinct;
    }
}

TEST(EdaKs, SubsetOfTheWholeItselfIsZeroAndUndefinedTargetIsNaN) {
    Coded c = ranked(500, 20, 3);
    std::vector<Row> all = every(500, 1);
    Scratch s;
    EXPECT_EQ(score_rows(c.target, all.data(), all.size(), s), 0.0);
    Target undefined = make_target(Metric::KS, c.target.code, c.target.k, true);
    EXPECT_TRUE(std::isnan(score_rows(undefined, all.data(), all.size(), s)));
}

TEST(EdaKs, BetweenTwoSetsOfRowsEqualsTheReferenceBitForBit) {
    struct Case {
        std::size_t n;
        int distinct;
        std::size_t step_a, offset_a;  // the first set: every step_a-th row from offset_a
        std::size_t step_b, offset_b;  // the second: every step_b-th row of the first (nested), or of all rows
        bool nested;
    };
    // Exact-method sizes (rounded statistic) and larger ones (raw statistic); ties everywhere; the
    // second set inside the first, as the summary tests them, and overlapping it only.
    const Case cases[] = {{60, 3, 1, 0, 2, 1, true},       {500, 40, 2, 1, 3, 0, true},     {3000, 7, 1, 0, 1, 5, true},
                          {3000, 2999, 3, 2, 7, 3, true},  {800, 25, 2, 0, 3, 1, false},    {24000, 900, 2, 1, 3, 0, true},
                          {30000, 30000, 1, 0, 5, 2, true}, {21000, 6, 1, 0, 2, 0, false}, {400, 400, 1, 0, 399, 7, true}};
    Scratch s;
    std::vector<std::int64_t> below;
    for (const Case& k : cases) {
        Coded c = ranked(k.n, k.distinct, static_cast<unsigned>(k.n * 7 + k.distinct));
        std::vector<Row> a = every(k.n, k.step_a, k.offset_a), b;
        if (k.nested) {
            for (std::size_t i = k.offset_b; i < a.size(); i += k.step_b) b.push_back(a[i]);
        } else {
            b = every(k.n, k.step_b, k.offset_b);
        }
        std::reverse(b.begin(), b.end());  // any order
        double expected = reference_ks(values_of(c, a), values_of(c, b));
        cumulative_codes(c.target, a.data(), a.size(), below);
        double got = ks_between(c.target, below.data(), static_cast<std::int64_t>(a.size()), b.data(), b.size(), s);
        EXPECT_EQ(got, expected) << "n=" << k.n << " |a|=" << a.size() << " |b|=" << b.size();
    }
    Coded c = ranked(100, 5, 1);
    std::vector<Row> a = every(100, 1);
    cumulative_codes(c.target, a.data(), a.size(), below);
    EXPECT_TRUE(std::isnan(ks_between(c.target, below.data(), 100, a.data(), 0, s)));
    EXPECT_EQ(ks_between(c.target, below.data(), 100, a.data(), a.size(), s), 0.0);
}

TEST(EdaKs, KeysCountUnitsOfTheExactLatticeAndKeepOtherStatisticsWhole) {
    // Exact sizes: the statistic in units of 1 / lcm(n, m); the unit count of a statistic given by
    // its rounded value is its integer, and neighbouring statistics get neighbouring keys.
    struct Case {
        std::int64_t n, m, h;
    };
    for (const Case& k : {Case{10, 4, 7}, Case{10000, 9999, 12345}, Case{6, 6, 5}, Case{7, 1, 0}, Case{9973, 10000, 99729999}}) {
        const std::int64_t g = std::gcd(k.n, k.m), lcm = k.n / g * k.m;
        const double d = static_cast<double>(k.h) / static_cast<double>(lcm);
        EXPECT_EQ(ks_key(d, k.n, k.m), k.h) << k.n << " " << k.m;
        EXPECT_EQ(ks_key(ks_rounded(std::nextafter(d, 1.0), k.n, k.m), k.n, k.m), k.h);
    }
    // Beyond: the bits of the statistic, so that statistics a bit apart are told apart.
    const double d = 0.123;
    EXPECT_NE(ks_key(d, 10001, 5), ks_key(std::nextafter(d, 1.0), 10001, 5));
    EXPECT_EQ(ks_key(d, 5, 20000), ks_key(0.123, 5, 20000));
}

TEST(EdaKs, SingleValueAgainstManyHasTheShareOfPlacesAsFarOut) {
    // The single value at each of the n + 1 places among the others, counted.
    for (std::int64_t n : {1, 2, 3, 10, 11, 400, 9999}) {
        for (std::int64_t h = 0; h <= n + 1; h += std::max<std::int64_t>(1, n / 37)) {
            std::int64_t far = 0;
            for (std::int64_t j = 0; j <= n; ++j) far += std::max(j, n - j) >= h ? 1 : 0;
            EXPECT_DOUBLE_EQ(ks_single_pvalue(n, h), static_cast<double>(far) / static_cast<double>(n + 1))
                << "n=" << n << " h=" << h;
        }
    }
}

TEST(EdaHellinger, MatchesTheFormulaAndItsEdges) {
    const std::int64_t a[] = {2, 2, 0}, b[] = {4, 0, 0}, c[] = {0, 0, 3}, z[] = {0, 0, 0};
    EXPECT_NEAR(hellinger(a, 4, b, 4, 3), std::sqrt(1 - std::sqrt(0.5)), 1e-15);
    EXPECT_DOUBLE_EQ(hellinger(a, 4, c, 3, 3), 1.0);
    EXPECT_EQ(hellinger(a, 4, a, 4, 3), 0.0);
    EXPECT_EQ(hellinger(z, 0, z, 0, 3), 0.0);
    EXPECT_TRUE(std::isnan(hellinger(a, 4, z, 0, 3)));
    EXPECT_NEAR(hellinger(a, 4, b, 4, 3), brute_hellinger({0.5, 0.5, 0}, {1, 0, 0}), 1e-15);
}

// Every cut and every group, swept at once, equals the sides measured one by one.
TEST(EdaSweep, CutsAndGroupsEqualSidesMeasuredAlone) {
    for (Metric metric : {Metric::KS, Metric::Hellinger}) {
        const std::size_t n = 3000;
        Coded c = ranked(n, metric == Metric::KS ? 60 : 3, 11);
        Target t = make_target(metric, c.target.code, c.target.k);
        std::mt19937 gen(5);
        std::uniform_real_distribution<double> u(0, 10);
        std::vector<double> column(n);
        for (auto& v : column) v = std::floor(u(gen) * 4) / 4;
        for (std::size_t i = 0; i < n; i += 17) column[i] = NAN;
        std::vector<Row> node = every(n, 2, 1);
        std::vector<Row> sorted(node);
        std::stable_sort(sorted.begin(), sorted.end(), [&](Row a, Row b) {
            double x = column[a], y = column[b];
            if (std::isnan(y)) return !std::isnan(x);
            return !std::isnan(x) && x < y;
        });
        std::vector<double> sorted_values;
        for (Row r : sorted) sorted_values.push_back(column[r]);
        const std::vector<double> cuts = {0.0, 1.5, 5.0, 9.75, 10.0};
        SideScores out;
        Scratch s, alone;
        score_cuts(t, sorted.data(), sorted_values.data(), sorted.size(), cuts, out, s);
        ASSERT_EQ(out.left.size(), cuts.size());
        for (std::size_t k = 0; k < cuts.size(); ++k) {
            std::vector<Row> left, right;
            for (Row r : node) (column[r] <= cuts[k] ? left : right).push_back(r);  // missing: right
            EXPECT_EQ(out.n_left[k], static_cast<std::int64_t>(left.size()));
            EXPECT_EQ(out.n_right[k], static_cast<std::int64_t>(right.size()));
            double l = left.size() >= 2 && right.size() >= 2 ? score_rows(t, left.data(), left.size(), alone) : 0.0;
            double r = left.size() >= 2 && right.size() >= 2 ? score_rows(t, right.data(), right.size(), alone) : 0.0;
            EXPECT_EQ(out.left[k], l) << "cut " << cuts[k];
            EXPECT_EQ(out.right[k], r) << "cut " << cuts[k];
        }

        // Groups: four categories by value band, missing values in no group (right side only).
        std::vector<std::int32_t> group;
        for (Row r : node) group.push_back(std::isnan(column[r]) ? -1 : static_cast<std::int32_t>(column[r] / 2.6));
        score_groups(t, node.data(), group.data(), node.size(), 4, out, s);
        for (std::int32_t g = 0; g < 4; ++g) {
            std::vector<Row> left, right;
            for (std::size_t i = 0; i < node.size(); ++i) (group[i] == g ? left : right).push_back(node[i]);
            EXPECT_EQ(out.left[g], score_rows(t, left.data(), left.size(), alone));
            EXPECT_EQ(out.right[g], score_rows(t, right.data(), right.size(), alone));
        }
    }
}

TEST(EdaSweep, SplitScoreTakesTheLargerSideAndNaNAsTheRulesSay) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(split_score(0.2, 0.3), 0.3);
    EXPECT_EQ(split_score(-0.2, -0.3), 0.0);
    EXPECT_EQ(split_score(nan, 0.3), 0.3);
    EXPECT_TRUE(std::isnan(split_score(0.3, nan)));
}

// The tail share against the hypergeometric law summed in full.
TEST(EdaPermutation, TwoClassTailEqualsTheFullSum) {
    struct Case {
        std::int64_t pool, pool0, m;
    };
    const Case cases[] = {{50, 20, 7}, {1000, 600, 999}, {200000, 120000, 40}, {200000, 120000, 150000}, {30, 1, 29}};
    for (const Case& k : cases) {
        const std::int64_t whole[2] = {k.pool0, k.pool - k.pool0};
        auto h = [&](std::int64_t x) {
            const std::int64_t sub[2] = {x, k.m - x};
            return hellinger(whole, k.pool, sub, k.m, 2);
        };
        auto log_choose = [](double a, double b) { return std::lgamma(a + 1) - std::lgamma(b + 1) - std::lgamma(a - b + 1); };
        std::int64_t lo = std::max<std::int64_t>(0, k.m - (k.pool - k.pool0)), hi = std::min(k.m, k.pool0);
        double mean = static_cast<double>(k.m) * k.pool0 / k.pool;
        for (double shift : {0.0, 1.0, 3.0, 8.0}) {
            std::int64_t x_obs = std::min(hi, static_cast<std::int64_t>(mean + shift * std::sqrt(mean + 1)));
            double d = h(x_obs);
            double expected = 0;
            for (std::int64_t x = lo; x <= hi; ++x)
                if (h(x) >= d)
                    expected += std::exp(log_choose(k.pool0, x) + log_choose(k.pool - k.pool0, k.m - x) -
                                         log_choose(k.pool, k.m));
            double got = hellinger_tail_two_classes(k.pool, k.pool0, k.m, d);
            EXPECT_NEAR(got, expected, 1e-9 + 1e-9 * expected) << k.pool << " " << k.pool0 << " " << k.m << " " << shift;
        }
    }
    // Every count at or beyond a distance of 0; none beyond the largest possible distance.
    EXPECT_EQ(hellinger_tail_two_classes(1000, 400, 300, 0.0), 1.0);
    EXPECT_EQ(hellinger_tail_two_classes(1000, 400, 300, 2.0), 0.0);
    // The whole pool as the subset: one count, at distance 0.
    EXPECT_EQ(hellinger_tail_two_classes(10, 4, 10, 0.0), 1.0);
    EXPECT_EQ(hellinger_tail_two_classes(10, 4, 10, 0.1), 0.0);
}
