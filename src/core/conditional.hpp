// Classes of columns and conditional class probabilities: the kernels behind the conditional
// target probabilities between a base and a comparison dataset.
//
// A column's values (both datasets pooled) are turned into class codes 0..K-1 in ascending class
// order; a missing value gets a class of its own, after every other class, which the conditional
// matrices leave out. Both datasets are coded against the pool, so code k is the same class in each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kirv::core {

struct Classes {
    std::vector<int32_t> codes;  // one per pooled value
    int32_t count = 0;           // number of classes
    int32_t missing = -1;        // the code of the missing class (the last one), -1 when no value is missing
};

// The classes without the missing class: its rows coded -1, `count` the classes of present values.
Classes without_missing(Classes classes);

// Distinct values as classes. `missing` (may be null) marks missing values; for doubles a NaN is
// missing too. -0.0 and 0.0 are one class.
Classes classes_of_doubles(const double* values, size_t n, const uint8_t* missing);
Classes classes_of_ints(const int64_t* values, size_t n, const uint8_t* missing);
// Strings ordered by code point (their UTF-8 bytes compare in the same order).
Classes classes_of_strings(const std::vector<std::string_view>& values, const uint8_t* missing);
// Values known by an identity (an object's address): rows of one identity hold one value, so the
// values are read once per identity. `of_row[i]` numbers the identity of row i (-1 when missing)
// and `first_row[u]` is the first row of identity u.
struct Identities {
    std::vector<int32_t> of_row;
    std::vector<size_t> first_row;
};
Identities distinct_identities(const std::uintptr_t* ids, size_t n, const uint8_t* missing);
// The classes of the rows, given the classes of the distinct identities' values; missing rows get
// the missing class of those values, or a class of their own after them.
Classes classes_through(const Identities& ids, const Classes& of_distinct);
// Codes of a factorization (-1: missing) with `rank[u]` the ascending position of unique u.
Classes classes_of_codes(const int64_t* codes, size_t n, const std::vector<int32_t>& rank);

// Quantile bin edges: the quantiles at k / bins, k = 0..bins-1, of the finite values by linear
// interpolation between closest ranks (as NumPy's default quantile computes them). Infinite values
// count on their own side: -inf lies below every edge, and when a value is +inf a last edge at +inf
// gives it a bin of its own above the others.
std::vector<double> quantile_edges(const double* values, size_t n, int bins);
// The bin of `x`: the number of edges that are <= x (1..edges.size() for x at or above the first edge).
int32_t bin_of(double x, const std::vector<double>& edges);
// Quantile bins of the non-missing values as classes: the bins occupied by any value of the pool, in
// ascending order, then the missing class. `edges_out` (may be null) receives the edges. Returns
// false when the pool has no values at all.
bool classes_of_bins(const double* values, size_t n, const uint8_t* missing, int bins, Classes& out,
                     std::vector<double>* edges_out = nullptr);

// The conditional matrix of one dataset (row-major, T x F): entry (r, c) is
// (n_rc / N) / (n_c / N), each quotient rounded on its own, over the N rows whose codes are both
// classes (a negative code, a missing value, leaves its row out); a class c without such rows gives
// NaN in its column. `target` and `feature` hold n codes each.
std::vector<double> conditional_matrix(const int32_t* target, int32_t n_target_classes, const int32_t* feature,
                                       int32_t n_feature_classes, size_t n);

// The earth mover's distance between column c of `a` and column c of `b` (both row-major, rows x
// cols), each column a distribution of weights over the positions 0..rows-1, for every column: what
// SciPy's `wasserstein_distance(arange(rows), arange(rows), a[:, c], b[:, c])` gives, with its digits
// (cumulative weights over their total, the absolute differences summed as NumPy sums). NaN for a
// column that holds a NaN or whose weights do not sum to a positive number on either side, and for
// every column when there are no rows.
void earth_mover_columns(const double* a, const double* b, size_t rows, size_t cols, double* out);

}  // namespace kirv::core
