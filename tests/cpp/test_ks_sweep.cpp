#include "core/ks_sweep.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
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
namespace {

// The sweep of random tables against the statistic of each side's own samples.
void check_every_side(std::mt19937& rng, std::size_t n1, std::size_t n2, int ranks, unsigned k, double missing) {
    {
        Rows base = random_rows(rng, n1, ranks, k, missing), other = random_rows(rng, n2, ranks, k, missing);
        Built bb = build(base), bo = build(other);
        for (Layout layout : {Layout::Cumulative, Layout::Single}) {
            auto got = sweep(bb.table(), bo.table(), k, layout);
            ASSERT_EQ(got.size(), k);
            for (unsigned c = 0; c < k; ++c) {
                auto left = [&](unsigned chunk) { return layout == Layout::Single ? chunk == c : chunk <= c; };
                std::vector<int> l1, l2, r1, r2;
                std::uint64_t nl = 0;
                for (std::size_t i = 0; i < n1; ++i) {
                    bool on_left = left(base.chunk[i]);
                    nl += on_left;
                    if (base.rank[i] >= 0) (on_left ? l1 : r1).push_back(base.rank[i]);
                }
                for (std::size_t i = 0; i < n2; ++i) {
                    bool on_left = left(other.chunk[i]);
                    if (other.rank[i] >= 0) (on_left ? l2 : r2).push_back(other.rank[i]);
                }
                double dl = scipy_statistic(l1, l2);
                double dr = scipy_statistic(r1, r2);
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

}  // namespace

TEST(KsSweep, EverySideMatchesTheStatisticOfItsSamples) {
    std::mt19937 rng(7);
    for (int round = 0; round < 60; ++round) {
        const std::size_t n1 = 1 + rng() % 300, n2 = 1 + rng() % 300;
        const int ranks = round % 3 == 0 ? 3 : round % 3 == 1 ? 40 : 5000;
        const unsigned k = 1 + rng() % 12;
        check_every_side(rng, n1, n2, ranks, k, round % 4 == 0 ? 0.0 : 0.05);
    }
}

// Nodes of thousands of rows and a hundred candidates, where most positions of a side cannot reach
// its largest distance and are passed over: the statistic of every side still to the bit.
TEST(KsSweep, LargeNodesMatchTheStatisticOfEverySide) {
    std::mt19937 rng(11);
    for (int round = 0; round < 6; ++round) {
        const std::size_t n1 = 2000 + rng() % 3000, n2 = 1000 + rng() % 4000;
        const int ranks = round % 3 == 0 ? 30 : round % 3 == 1 ? 800 : 100000;
        check_every_side(rng, n1, n2, ranks, 60 + rng() % 60, round % 2 == 0 ? 0.0 : 0.02);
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
    EXPECT_THROW(sweep(big, small, 1, Layout::Single), std::length_error);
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

namespace {

// The share of the C(m + n, m) orders of the pooled sample of m and n values whose path leaves
// |c1 * n - c2 * m| < h * g at a position i + j that `watched` marks (every position when empty),
// counted over the lattice with the probability of each step.
double counted_exit(int m, int n, long long h, const std::vector<char>& watched = {}) {
    const long long g = std::gcd(m, n), reach = h * g;
    // Paths through (c1, c2) that stayed inside, as a share of all paths.
    std::vector<double> inside(static_cast<std::size_t>(n + 1), 0.0), next;
    for (int i = 0; i <= m; ++i) {
        next.assign(static_cast<std::size_t>(n + 1), 0.0);
        for (int j = 0; j <= n; ++j) {
            if (i == 0 && j == 0) {
                next[0] = 1.0;
                continue;
            }
            const bool watching = watched.empty() || watched[static_cast<std::size_t>(i + j)];
            if (watching && std::llabs(static_cast<long long>(i) * n - static_cast<long long>(j) * m) >= reach) continue;
            // From (i - 1, j) with probability (m - i + 1) / (N - i - j + 1), from (i, j - 1) likewise.
            const double rest = static_cast<double>(m + n - i - j + 1);
            double v = 0.0;
            if (i > 0) v += inside[static_cast<std::size_t>(j)] * (m - i + 1) / rest;
            if (j > 0) v += next[static_cast<std::size_t>(j - 1)] * (n - j + 1) / rest;
            next[static_cast<std::size_t>(j)] = v;
        }
        inside.swap(next);
    }
    return 1.0 - inside[static_cast<std::size_t>(n)];
}

// The exact two-sided p-value P(D >= h / lcm) of samples of m and n values: a path leaving anywhere.
double counted_pvalue(int m, int n, long long h) { return counted_exit(m, n, h); }

// The probability that the path leaves at one of the monitored positions t = (m + n) * i / (points + 1),
// i = 1..points, of the pooled sample. The walk bound must not exceed it.
double monitored_exit(int m, int n, long long h, int points) {
    const long long total = m + n;
    std::vector<char> watched(static_cast<std::size_t>(total + 1), 0);
    for (int i = 1; i <= points; ++i) watched[static_cast<std::size_t>(total * i / (points + 1))] = 1;
    return counted_exit(m, n, h, watched);
}

}  // namespace

// Samples large enough that the walk carries each step's masses from one count to the next over
// bands wider than it carries them at once: never above the walk's own exit, counted.
TEST(KsSweep, WalkBoundsNeverExceedTheMonitoredExit) {
    Margins none{0.0, 0.0, 0.0};
    for (auto [m, n] : std::vector<std::pair<int, int>>{{300, 280}, {1500, 1400}, {2000, 1999}}) {
        const double scale = std::sqrt(static_cast<double>(m) * n / (m + n));
        const long long lcm = static_cast<long long>(m) / std::gcd(m, n) * n;
        for (double lambda : {0.8, 1.3, 1.8, 2.6}) {
            const long long h = std::llround(lambda / scale * static_cast<double>(lcm));
            const double d = static_cast<double>(h) / static_cast<double>(lcm);
            for (int points : {15, 45}) {
                const double exit = monitored_exit(m, n, h, points), walk = walk_lower_bound(m, n, d, points, none);
                EXPECT_LE(walk, exit + 1e-12) << m << " " << n << " " << lambda << " " << points;
                EXPECT_GT(walk, 0.0) << m << " " << n << " " << lambda << " " << points;
            }
        }
    }
}

TEST(KsSweep, LowerBoundsNeverExceedTheExactPValue) {
    Margins none{0.0, 0.0, 0.0};
    for (auto [m, n] : std::vector<std::pair<int, int>>{{7, 5}, {20, 13}, {40, 40}, {60, 45}, {150, 90}, {300, 280}}) {
        const long long lcm = static_cast<long long>(m) / std::gcd(m, n) * n;
        for (long long h = 1; h <= lcm; h += std::max<long long>(1, lcm / 200)) {
            const double d = static_cast<double>(h) / static_cast<double>(lcm), p = counted_pvalue(m, n, h);
            const double single = lower_bound(m, n, d, none), walk = walk_lower_bound(m, n, d, 15, none);
            EXPECT_LE(single, p * (1 + 1e-9) + 1e-12) << m << " " << n << " " << h;
            EXPECT_LE(walk, p * (1 + 1e-9) + 1e-12) << m << " " << n << " " << h;
            EXPECT_GE(walk, single) << m << " " << n << " " << h;
        }
    }
}

// A bound asked only to pass some level stops walking once it does: still below the exact p-value,
// above the level whenever the whole walk is, and at or below it only where the whole walk is too.
TEST(KsSweep, WalksStoppedAtALevelStillBoundTheExactPValue) {
    Margins none{0.0, 0.0, 0.0};
    for (auto [m, n] : std::vector<std::pair<int, int>>{{150, 90}, {300, 280}, {400, 410}}) {
        const long long lcm = static_cast<long long>(m) / std::gcd(m, n) * n;
        for (long long h = 1; h <= lcm; h += std::max<long long>(1, lcm / 60)) {
            const double d = static_cast<double>(h) / static_cast<double>(lcm), p = counted_pvalue(m, n, h);
            for (int points : {15, 45}) {
                const double whole = walk_lower_bound(m, n, d, points, none);
                EXPECT_LE(whole, p * (1 + 1e-9) + 1e-12) << m << " " << n << " " << h << " " << points;
                for (double level : {p / 8, p / 2, p * 0.9, p * 2}) {
                    const double stopped = walk_lower_bound(m, n, d, points, none, level);
                    EXPECT_LE(stopped, p * (1 + 1e-9) + 1e-12) << m << " " << n << " " << h << " " << points;
                    EXPECT_LE(stopped, whole + 1e-15) << m << " " << n << " " << h << " " << points;
                    EXPECT_EQ(stopped > level, whole > level) << m << " " << n << " " << h << " " << points << " " << level;
                }
            }
        }
    }
}

TEST(KsSweep, LowerBoundsAreCloseEnoughToPrune) {
    // Around the 5 % level the one-point bound is within a factor 10 of the p-value, the walk's
    // within 3; both are 0 for a statistic of 0 or NaN; margins only lower them.
    const int m = 300, n = 280;
    const long long lcm = 4200;
    const long long h = std::llround(1.36 / std::sqrt(300.0 * 280.0 / 580.0) * lcm);
    const double d = static_cast<double>(h) / lcm, p = counted_pvalue(m, n, h);
    EXPECT_GT(p, 0.03);
    EXPECT_LT(p, 0.07);
    EXPECT_GT(lower_bound(m, n, d), p / 10);
    EXPECT_GT(walk_lower_bound(m, n, d, 15), p / 3);
    EXPECT_GT(walk_lower_bound(m, n, d, 45), p / 1.8);  // over more positions: closer
    EXPECT_LT(lower_bound(m, n, d), lower_bound(m, n, d, Margins{0.0, 0.0, 0.0}));
    for (double nothing : {0.0, std::nan("")}) {
        EXPECT_EQ(lower_bound(m, n, nothing), 0.0);
        EXPECT_EQ(walk_lower_bound(m, n, nothing, 15), 0.0);
    }
    // Beyond the exact method the one-sample walk: at least the one-point bound, and below the
    // one-sample p-value (SciPy's kstwo.sf(0.01, 12000) = 0.18009691678286865).
    EXPECT_GE(walk_lower_bound(20000, 30000, 0.01, 15), lower_bound(20000, 30000, 0.01));
    EXPECT_LT(walk_lower_bound(20000, 30000, 0.01, 15, Margins{0.0, 0.0, 0.0}), 0.18009691678286865);
    EXPECT_GT(walk_lower_bound(20000, 30000, 0.01, 15, Margins{0.0, 0.0, 0.0}), 0.18009691678286865 / 3);
    // Beyond the exact method: the binomial tails of the one-sample distribution at the asymptotic
    // size, 12,000 here, beyond a distance of 120 (a hair more): P(B <= 5879) + P(B >= 6121) for B
    // binomial(12000, 1/2), 0.02780138876231927 by SciPy's binom.
    EXPECT_NEAR(lower_bound(20000, 30000, 0.01, Margins{0.0, 0.0, 0.0}), 0.02780138876231927, 1e-12);
}
