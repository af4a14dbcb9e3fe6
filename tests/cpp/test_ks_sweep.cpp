#include "core/ks_sweep.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace kirv::core::ks_sweep;

namespace {

// The statistic as SciPy's ks_2samp forms it: both samples sorted, each empirical function at every
// value of either sample by a right-sided search, a count over the sample size in doubles.
double scipy_statistic(std::vector<int> a, std::vector<int> b) {
    if (a.empty() || b.empty()) return std::nan("");
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::vector<int> all(a);
    all.insert(all.end(), b.begin(), b.end());
    double max_diff = 0, min_diff = 0;
    for (int v : all) {
        double f1 = static_cast<double>(std::upper_bound(a.begin(), a.end(), v) - a.begin()) / static_cast<double>(a.size());
        double f2 = static_cast<double>(std::upper_bound(b.begin(), b.end(), v) - b.begin()) / static_cast<double>(b.size());
        max_diff = std::max(max_diff, f1 - f2);
        min_diff = std::min(min_diff, f1 - f2);
    }
    return -min_diff > max_diff ? -min_diff : max_diff;
}

bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }

struct Rows {
    std::vector<int> rank;    // -1: missing score value
    std::vector<unsigned> chunk;
};

Rows random_rows(std::mt19937& rng, std::size_t n, int ranks, unsigned chunks, double missing) {
    Rows r;
    std::uniform_int_distribution<int> value(0, ranks - 1);
    std::uniform_int_distribution<unsigned> chunk(0, chunks);
    std::bernoulli_distribution absent(missing);
    for (std::size_t i = 0; i < n; ++i) {
        r.rank.push_back(absent(rng) ? -1 : value(rng));
        r.chunk.push_back(chunk(rng));
    }
    return r;
}

// The table of a set of rows: those with a score value by ascending rank, then the others.
struct Built {
    std::vector<std::int32_t> rank;
    std::vector<std::uint32_t> chunk, missing;
    Table table() const { return Table{rank.data(), chunk.data(), rank.size(), missing.data(), missing.size()}; }
};

Built build(const Rows& r) {
    Built b;
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < r.rank.size(); ++i) {
        if (r.rank[i] < 0) b.missing.push_back(r.chunk[i]);
        else order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return r.rank[x] < r.rank[y]; });
    for (std::size_t i : order) {
        b.rank.push_back(r.rank[i]);
        b.chunk.push_back(r.chunk[i]);
    }
    return b;
}

}  // namespace

// Every side of every candidate against the statistic of the side's own samples, to the bit: cut
// points and categories, ties among many or few values, missing score values left out or making
// the side NaN, rows on no candidate's left, empty sides.
TEST(KsSweep, EverySideMatchesTheStatisticOfItsSamples) {
    std::mt19937 rng(7);
    for (int round = 0; round < 60; ++round) {
        const std::size_t n1 = 1 + rng() % 300, n2 = 1 + rng() % 300;
        const int ranks = round % 3 == 0 ? 3 : round % 3 == 1 ? 40 : 5000;
        const unsigned k = 1 + rng() % 12;
        const double missing = round % 4 == 0 ? 0.0 : 0.05;
        Rows base = random_rows(rng, n1, ranks, k, missing), other = random_rows(rng, n2, ranks, k, missing);
        Built bb = build(base), bo = build(other);
        for (Layout layout : {Layout::Cumulative, Layout::Single}) {
            for (bool missing_is_nan : {false, true}) {
                auto got = sweep(bb.table(), bo.table(), k, layout, missing_is_nan);
                ASSERT_EQ(got.size(), k);
                for (unsigned c = 0; c < k; ++c) {
                    auto left = [&](unsigned chunk) { return layout == Layout::Single ? chunk == c : chunk <= c; };
                    std::vector<int> l1, l2, r1, r2;
                    bool l_missing = false, r_missing = false;
                    std::uint64_t nl = 0;
                    for (std::size_t i = 0; i < n1; ++i) {
                        bool on_left = left(base.chunk[i]);
                        nl += on_left;
                        if (base.rank[i] < 0) (on_left ? l_missing : r_missing) = true;
                        else (on_left ? l1 : r1).push_back(base.rank[i]);
                    }
                    for (std::size_t i = 0; i < n2; ++i) {
                        bool on_left = left(other.chunk[i]);
                        if (other.rank[i] < 0) (on_left ? l_missing : r_missing) = true;
                        else (on_left ? l2 : r2).push_back(other.rank[i]);
                    }
                    double dl = missing_is_nan && l_missing ? std::nan("") : scipy_statistic(l1, l2);
                    double dr = missing_is_nan && r_missing ? std::nan("") : scipy_statistic(r1, r2);
                    EXPECT_EQ(got[c].nl, nl);
                    EXPECT_EQ(got[c].nr, n1 - nl);
                    EXPECT_EQ(got[c].left.n1, l1.size());
                    EXPECT_EQ(got[c].left.n2, l2.size());
                    EXPECT_EQ(got[c].right.n1, r1.size());
                    EXPECT_EQ(got[c].right.n2, r2.size());
                    EXPECT_TRUE(same(got[c].left.d, dl)) << got[c].left.d << " vs " << dl;
                    EXPECT_TRUE(same(got[c].right.d, dr)) << got[c].right.d << " vs " << dr;
                }
            }
        }
    }
}

// Sizes whose quotients round: the largest float distance among positions of one exact distance.
TEST(KsSweep, StatisticOfTwoSamplesMatchesTheDefinition) {
    std::mt19937 rng(11);
    for (int round = 0; round < 200; ++round) {
        std::vector<int> a(1 + rng() % 50), b(1 + rng() % 70);
        for (int& v : a) v = static_cast<int>(rng() % 9);
        for (int& v : b) v = static_cast<int>(rng() % 9);
        EXPECT_TRUE(same(statistic(a, b), scipy_statistic(a, b)));
    }
    EXPECT_TRUE(std::isnan(statistic({}, {1, 2})));
}

TEST(KsSweep, RefusesTablesBeyondItsSize) {
    Table big{nullptr, nullptr, kMaxRows + 1, nullptr, 0}, small{};
    EXPECT_THROW(sweep(big, small, 1, Layout::Single, false), std::length_error);
}

TEST(KsSweep, KnownPvalues) {
    struct Case {
        std::uint64_t n1, n2;
        double d, expected;
    };
    const double nan = std::nan("");
    for (const Case& c : std::vector<Case>{
             {10, 12, 0.0, 1.0},             // identical distributions
             {10, 12, 0.3, nan},             // the exact distribution must be evaluated
             {20000, 30000, 1.0, 0.0},       // the largest distance
             {20000, 30000, 0.2, 0.0},       // n d^2 >= 370
             {20000, 30000, 4e-5, 1.0},      // n d <= 0.5
             {20000, 30000, 8e-5, 1.0},      // n d <= 1 with n > 140
             {20000, 30000, 0.01, nan},
             {0, 30000, 0.01, nan},
         })
        EXPECT_TRUE(same(known_pvalue(c.n1, c.n2, c.d), c.expected)) << c.n1 << " " << c.n2 << " " << c.d;
    EXPECT_DOUBLE_EQ(asymptotic_size(20000, 30000), 12000.0);
    EXPECT_DOUBLE_EQ(asymptotic_size(3, 1), 1.0);  // 0.75 rounds to 1
}

TEST(KsSweep, UpperBounds) {
    Margins none{0.0, 0.0, 0.0};
    // Beyond the exact method: Massart's bound at the asymptotic size.
    EXPECT_DOUBLE_EQ(upper_bound(20000, 30000, 0.02, none), 2.0 * std::exp(-2.0 * 12000.0 * 0.02 * 0.02));
    // The exact method: two one-sample bounds at the split where their exponents are equal.
    const double e = 2.0 * 400.0 * 900.0 * 0.1 * 0.1 / ((20.0 + 30.0) * (20.0 + 30.0));
    EXPECT_NEAR(upper_bound(400, 900, 0.1, none), 4.0 * std::exp(-e), 1e-15);
    // Never above 1; margins only raise it; NaN and 0 statistics bound nothing.
    EXPECT_EQ(upper_bound(400, 900, 0.01), 1.0);
    EXPECT_GT(upper_bound(20000, 30000, 0.02), upper_bound(20000, 30000, 0.02, none));
    EXPECT_EQ(upper_bound(400, 900, std::nan("")), 1.0);
    EXPECT_EQ(upper_bound(400, 900, 0.0), 1.0);
}
