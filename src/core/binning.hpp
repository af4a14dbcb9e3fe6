// Binning of samples into shares: bin-count rule, edge grids, percentile edges and histogram
// counts with the conventions of NumPy's `histogram` over an array of edges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kirv::core::binning {

// max(10, round(1 + 3.322 * log10(n))), halves to even; 10 for an empty sample.
int bin_count_rule(std::size_t n);

// The k + 1 grid positions i / k * 100 (i = 0 .. k).
std::vector<double> grid(std::size_t k);

// Maps `v` in place onto [min, max]: shift so the smallest element is 0, scale by
// (max - min) / largest shifted element, add `min`. Elements that were the largest come out as
// exactly `max` (plain arithmetic can land one ulp below, which would leave the maximum outside
// the last bin).
void scale_range(double* v, std::size_t n, double min, double max);

// Smallest and largest non-missing value; false when there is none.
bool finite_range(const double* v, std::size_t n, double& min, double& max);

// Copies the non-missing values of `v` and sorts them ascending.
std::vector<double> sorted_values(const double* v, std::size_t n);

// The q-th percentiles (q in 0..100) of an ascending sample, linear interpolation, computed the
// way NumPy's `percentile` does it (same operations in the same order). Empty sample: empty.
std::vector<double> percentiles(const std::vector<double>& sorted, const std::vector<double>& q);

// True when every edge is a number and edges never decrease.
bool edges_valid(const double* edges, std::size_t n_edges);

// Counts of `v` over the bins of `edges` (n_edges - 1 bins): bin j counts e_j <= x < e_{j+1},
// the last bin also counts x == e_last; values outside [e_0, e_last] and missing values are not
// counted. Equal neighbouring edges give an empty bin. `counts` must hold n_edges - 1 entries.
void histogram(const double* v, std::size_t n, const double* edges, std::size_t n_edges, int64_t* counts);

// Per-category counts of two samples coded together: codes[0 .. n_first) belong to the first
// sample, the rest to the second; a negative code is counted nowhere.
void category_counts(const int64_t* codes, std::size_t n, std::size_t n_first, std::size_t n_categories,
                     int64_t* first_counts, int64_t* second_counts);

}  // namespace kirv::core::binning
