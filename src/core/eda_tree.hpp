// Kernels of the exploratory (target-distribution) segment tree: how far the target values of a set
// of rows lie from the target values of all rows, by the two-sample Kolmogorov-Smirnov statistic or
// by the Hellinger distance of the class frequencies, for every candidate split of a node in one
// sorted sweep per column; and the law of the permutation test of the Hellinger distance.
//
// The target is coded once per tree: for the Kolmogorov-Smirnov statistic a row's code is the rank
// of its value among the distinct target values (ascending), for the Hellinger distance its class.
// A set of rows is then described by its counts per code. Nothing here touches the interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kirv::core::eda {

using Row = std::uint32_t;

enum class Metric : std::uint8_t { KS, Hellinger };

// The coded target of a tree.
struct Target {
    Metric metric = Metric::Hellinger;
    std::vector<std::int32_t> code;   // per row, 0 .. k - 1
    std::int64_t k = 0;               // number of codes
    std::vector<std::int64_t> total;  // rows per code over the whole target
    std::vector<std::int64_t> below;  // k + 1 entries: rows whose code is less than c (KS)
    bool undefined = false;           // KS over a target with a missing value: every statistic is NaN
    std::int64_t n() const { return static_cast<std::int64_t>(code.size()); }
};
// Codes must lie in [0, k).
Target make_target(Metric metric, std::vector<std::int32_t> codes, std::int64_t k, bool undefined = false);

// ---------------------------------------------------------------------------------------------
// Distances of one set of rows
// ---------------------------------------------------------------------------------------------

// sqrt(sum over codes of (sqrt(p) - sqrt(q))^2) / sqrt(2), p = a / na and q = b / nb, summed in
// code order (so equal count vectors give equal distances). Both empty: 0. One empty: NaN (the
// caller reports the division by zero).
double hellinger(const std::int64_t* a, std::int64_t na, const std::int64_t* b, std::int64_t nb, std::int64_t k);

// The Kolmogorov-Smirnov statistic of the array library's two-sample test (two-sided, automatic
// method) of the whole target (first sample) against a subset of its rows (second sample) of
// `m` > 0 rows: the largest distance of the two empirical distribution functions over every value
// of either sample; when both samples have at most 10000 values (the exact method), rounded to the
// nearest multiple of 1 / lcm(n, m) as that method reports it.
//
// The subset is given over a ladder of codes: `codes` (ascending, `v` of them) with the subset's
// count at each (zeros allowed). Bit for bit the value of the reference implementation.
double ks(const Target& t, const std::int32_t* codes, const std::int64_t* counts, std::size_t v, std::int64_t m);

// The exact-method rounding of a statistic of samples of n and m values (n, m > 0): unchanged when
// either exceeds 10000.
double ks_rounded(double d, std::int64_t n, std::int64_t m);

// The same statistic between any two samples of the target's values, unrounded: the first sample
// given by its rows below each code (`below`, k + 1 entries: below[c] counts its values of codes
// less than c; n values), the second over a ladder of codes as above (m values). NaN when either
// sample is empty.
double ks_ladder(const std::int64_t* below, std::int64_t n, const std::int32_t* codes, const std::int64_t* counts,
                 std::size_t v, std::int64_t m);

// The exact method's two-sided p-value when one sample holds a single value and the other n values,
// at the statistic h / n: under the null hypothesis the single value lies at any of the n + 1
// places among the others with equal chance, and the statistic at place j is max(j, n - j) / n, so
// the p-value is 1 for 2 h <= n and 2 (n - h + 1) / (n + 1) beyond (0 for h > n).
double ks_single_pvalue(std::int64_t n, std::int64_t h);

// What the test's p-value depends on besides the sizes n and m, as an exact key: a statistic of the
// exact method (both sizes at most 10000, `d` as `ks_rounded` gives it) as its count of 1 / lcm(n, m),
// any other statistic as its bits.
std::int64_t ks_key(double d, std::int64_t n, std::int64_t m);

// ---------------------------------------------------------------------------------------------
// Candidate splits of a node
// ---------------------------------------------------------------------------------------------

// Reusable buffers of one thread.
struct Scratch {
    std::vector<std::int32_t> slot;      // global code -> local index, -1 when unused
    std::vector<std::int32_t> ladder;    // the node's codes, ascending (KS)
    std::vector<std::int32_t> local;     // per node row: local index of its code
    std::vector<std::int64_t> left, right, node;
    std::vector<Row> order;
};

// The distances of the two sides of a split: the left side holds `n_left` rows, the right side
// `n_right`. A side with fewer than 2 rows is not measured (distance 0).
struct SideScores {
    std::vector<double> left, right;
    std::vector<std::int64_t> n_left, n_right;
};

// Every cut of a numeric column over a node: the rows at or below the cut go left, every other row
// right (above it, or missing: NaN, sorted last). `sorted_rows` / `sorted_values`: the
// node's rows in ascending order of the column; `cuts`: ascending values, none NaN.
void score_cuts(const Target& t, const Row* sorted_rows, const double* sorted_values, std::size_t m,
                const std::vector<double>& cuts, SideScores& out, Scratch& s);

// Every group of a node's rows as the left side, the other rows of the node (missing values
// included) as the right side. `group[i]` is the group of rows[i], -1 for none.
void score_groups(const Target& t, const Row* rows, const std::int32_t* group, std::size_t m, std::size_t n_groups,
                  SideScores& out, Scratch& s);

// The distance of one set of rows (ascending or not) from the whole target; 0 for no row.
double score_rows(const Target& t, const Row* rows, std::size_t m, Scratch& s);
// Counts per code of a set of rows (dense, k entries).
void count_codes(const Target& t, const Row* rows, std::size_t m, std::vector<std::int64_t>& out);

// A set of rows as the first sample of `ks_between`: its rows below each code (k + 1 entries).
void cumulative_codes(const Target& t, const Row* rows, std::size_t m, std::vector<std::int64_t>& below);
// The statistic of the test of one set of the target's rows (`below`, n rows, from
// `cumulative_codes`) against another (`rows`, m of them, any order), the first sample first, with
// the exact method's rounding: what the test reports for the two sets' target values. NaN over an
// undefined target or when either set is empty.
double ks_between(const Target& t, const std::int64_t* below, std::int64_t n, const Row* rows, std::size_t m,
                  Scratch& s);

// The split score of two side distances: the larger, but never below 0 (a NaN left distance gives
// way to the right one; a NaN right distance is the score).
inline double split_score(double left, double right) {
    double best = 0.0;
    if (!(best > left)) best = left;
    if (!(best > right)) best = right;
    return best;
}

// ---------------------------------------------------------------------------------------------
// The permutation test of the Hellinger distance
// ---------------------------------------------------------------------------------------------

// The share of the m-row subsets of a two-class pool (`pool0` rows of the first class among
// `pool` rows) whose class counts lie at Hellinger distance `d` or more from the pool's: the
// hypergeometric probability of that set of counts, summed over every count whose weight is not
// negligible. 1 exactly when every count qualifies, 0 exactly when none does.
double hellinger_tail_two_classes(std::int64_t pool, std::int64_t pool0, std::int64_t m, double d);

}  // namespace kirv::core::eda
