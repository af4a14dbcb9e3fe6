// The two-sample Kolmogorov-Smirnov statistic of both sides of every candidate split of a node, in
// one pass over the node's rows in the order of the score column, and what is known of the test's
// p-value from the sample sizes and the statistic alone.
//
// A candidate's sides hold the node's rows of some "chunks": the rows are grouped by the split
// column (the interval between two cut points, or a category), and candidate k holds on its left
// the chunks 0..k (cut points, ascending) or chunk k alone (categories); every other row of the node
// is on its right. The statistic of a side is the one SciPy's `ks_2samp` reports, to the last bit:
// the largest |c1 / n1 - c2 / n2| over the values of either sample, each quotient a float64 division
// of counts. Each distance is also known exactly as the integer |c1 * n2 - c2 * n1|: the largest
// float distance lies among the positions where that integer is largest, and is the largest float
// among them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace kirv::core::ks_sweep {

// One side of a candidate: the sizes of its two samples (its rows with a score value) and their
// statistic; NaN when a sample is empty or the side holds a missing value the test does not leave
// out.
struct Side {
    std::uint64_t n1 = 0, n2 = 0;
    double d = std::numeric_limits<double>::quiet_NaN();
};

struct Candidate {
    std::uint64_t nl = 0, nr = 0;  // the base table's rows on each side, with a score value or not
    Side left, right;
};

// The node's rows of one table: those with a score value by ascending rank (`rank` and `chunk`
// aligned, n of each), and the chunks of those without one.
struct Table {
    const std::int32_t* rank = nullptr;
    const std::uint32_t* chunk = nullptr;
    std::size_t n = 0;
    const std::uint32_t* missing_chunk = nullptr;
    std::size_t n_missing = 0;
};

enum class Layout {
    Cumulative,  // candidate k: chunks 0..k on the left
    Single,      // candidate k: chunk k on the left
};

// The largest table the sweep takes: every count and every product of two sample sizes stays exact
// in a float64, and distinct distances stay apart after rounding.
constexpr std::uint64_t kMaxRows = std::uint64_t{1} << 25;

// The candidates 0..k_count-1 of a node. A chunk of k_count or more is on no candidate's left (rows
// without a value in the split column). Rows without a score value are left out of their side's
// samples, as the test leaves them out. Tables of more than kMaxRows rows are refused (std::length_error).
std::vector<Candidate> sweep(const Table& base, const Table& other, std::size_t k_count, Layout layout);

// The statistic of two samples given by their ranks (any order), as `sweep` computes a side's.
double statistic(std::vector<std::int32_t> a, std::vector<std::int32_t> b);

// ------------------------------------------------------------------------------------------
// The p-value
// ------------------------------------------------------------------------------------------

// SciPy's `ks_2samp` computes the two-sided p-value exactly while neither sample exceeds this size,
// and from the distribution of the one-sample statistic of round(n1 * n2 / (n1 + n2)) values beyond.
constexpr std::uint64_t kExactUpTo = 10000;

// The sample size of that one-sample distribution, as SciPy rounds it.
double asymptotic_size(std::uint64_t n1, std::uint64_t n2);

// A p-value known from the sizes and the statistic alone, without evaluating the distribution: 1.0
// when the statistic is 0; beyond the exact method, 0.0 when d >= 1 or n * d^2 >= 370 (n > 140), and
// 1.0 when n * d <= 0.5, or n * d <= 1 with n > 140 (where SciPy's sum for 1 - p underflows). NaN
// when unknown.
double known_pvalue(std::uint64_t n1, std::uint64_t n2, double d);

// What a bound of the p-value adds for the errors of its evaluation: a share of the bound (the
// rounding of sums evaluated to full relative precision), an amount where the exact two-sample sum
// gives p as 1 less a sum near 1, and an amount where n * d^2 < 2.2 (SciPy evaluates approximations
// there, its values above 0.02).
struct Margins {
    double relative = 1e-6;
    double rounding = 1e-9;
    double approximation = 1e-3;
};

// An upper bound of the p-value, proven for the distribution SciPy evaluates, with `margins` added;
// never above 1. Beyond the exact method, P(D_n >= d) <= 2 exp(-2 n d^2) (Massart's form of the
// Dvoretzky-Kiefer-Wolfowitz inequality). For the exact two-sample distribution: the null
// distribution is that of two samples of one continuous distribution F, and D_{n1,n2} <= D_n1 + D_n2
// (each sample against F), so P <= 2 exp(-2 n1 a^2) + 2 exp(-2 n2 (d - a)^2) for any a, taken where
// both exponents are equal; this also bounds the asymptotic value SciPy falls back on.
double upper_bound(std::uint64_t n1, std::uint64_t n2, double d, const Margins& margins = Margins{});

// A lower bound of the p-value, proven for the distribution SciPy evaluates, with `margins` taken
// off; never below 0. The statistic is at least the distance of the two empirical distributions at
// any one point: at the middle of the pooled sample the first sample's share of it is
// hypergeometric under the null, so P(D >= d) is at least the two tails of that share beyond d (the
// exact two-sample distribution). For the one-sample distribution of the asymptotic size n (SciPy's
// distribution beyond the exact method, and its fallback within it), the empirical distribution at
// the median is binomial(n, 1/2), and its two tails beyond d bound P(D_n >= d) likewise. Within
// the exact method the smaller of the two bounds is taken. Each tail is summed outward from its
// boundary (at most 16384 terms: a part of a tail bounds it too).
double lower_bound(std::uint64_t n1, std::uint64_t n2, double d, const Margins& margins = Margins{});

// A tighter lower bound within the exact method, at a cost of about points * w^2 steps, w the width
// in counts of the band |c1 / n1 - c2 / n2| < d (about 2 d n1 n2 / (n1 + n2)): the probability
// that the walk of the first sample's count leaves the band at one of `points` evenly spaced
// positions of the pooled sample (its distribution carried from one position to the next by
// hypergeometric steps); the smaller of that and the same for the one-sample distribution of the
// asymptotic size (binomial steps at evenly spaced quantiles, for SciPy's fallback), less the
// rounding of the walk (10**-9: it sums masses near 1, each evaluated to some 10**-10). Beyond the exact method the one-sample walk alone (up to an asymptotic size
// of 2 * kExactUpTo; `lower_bound` beyond). Never below `lower_bound`. A bound above `enough` is
// all the caller needs: the walks stop as soon as they prove one (a weaker bound, still above it),
// and where one walk ends at or below it the other is not walked.
double walk_lower_bound(std::uint64_t n1, std::uint64_t n2, double d, int points, const Margins& margins = Margins{},
                        double enough = std::numeric_limits<double>::infinity());

}  // namespace kirv::core::ks_sweep
