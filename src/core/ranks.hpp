// Rank statistics over a coded categorical variable and a numeric one: pairwise rank-biserial
// correlations and the Kruskal-Wallis H statistic, each from one sort of the numeric values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kirv::core::ranks {

// For every pair of categories (a, b), a < b, in the order (0,1), (0,2), ..., (1,2), ...: the
// rank-biserial correlation r = 2U / (n_a n_b) - 1, U being the Mann-Whitney statistic of the
// values of a against those of b (pairs where a's value is larger, ties counting one half).
// `codes[i]` is row i's category in 0 .. n_categories - 1, negative for no category. A pair one of
// whose categories holds a missing value, or has no rows, gets NaN. Cost: one sort plus, per pair,
// one merge of the two categories' sorted values.
std::vector<double> rank_biserial_pairs(const int64_t* codes, const double* y, std::size_t n,
                                        std::size_t n_categories);

// The pair's correlation of largest magnitude, as max(r, key=abs) picks it: the first of equal
// magnitudes wins, and a NaN neither replaces nor is replaced (NaN for no pair).
double largest_magnitude(const std::vector<double>& r);
// The Kruskal-Wallis H statistic of the groups given by the codes (rows with a negative code are
// left out), ranks over the pooled groups with ties at the mean rank, tie-corrected. NaN when a
// value is missing or every value is equal.
double kruskal_h(const int64_t* codes, const double* y, std::size_t n, std::size_t n_categories);

// Average ranks (1-based, ties at the mean rank) of `v`, which must hold no missing value.
std::vector<double> average_ranks(const double* v, std::size_t n);

}  // namespace kirv::core::ranks
