// Histogram and category counting over raw buffers.
//
// Binning follows NumPy's `histogram` with explicit edges: a bin holds its lower edge, the last
// bin also its upper edge, values outside the outer edges are not counted. NaN values are never
// counted and never shape an edge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kirv::core {

// Smallest and largest non-NaN value and how many values are not NaN; `found` is false when every
// value is NaN (or n is 0).
struct Range {
    double min = 0.0;
    double max = 0.0;
    bool found = false;
    std::size_t count = 0;
    std::size_t neg_inf = 0, pos_inf = 0;  // the values -inf and +inf that `finite_range` set apart
};
Range nan_range(const double* values, std::size_t n);
// The same with the infinite values set apart: `min` and `max` are those of the finite values
// (`found` false when there is none), `count` still counts every value that is not NaN, and
// `neg_inf` and `pos_inf` count the infinite ones.
Range finite_range(const double* values, std::size_t n);
// The range of two samples taken together.
Range combined(const Range& a, const Range& b);

// The bins of a drift measure over `edges` (at least two): the edges' own bins, with a bin of its own
// before them for -inf and one after them for +inf when the values (`values`, from `finite_range`)
// hold such an infinity and the outer edge does not reach it. So an infinite value counts on its own
// side of the finite range, and a column without infinities keeps exactly the edges' bins.
struct DriftBins {
    std::size_t below = 0;      // 1 when a bin of -inf comes first
    std::size_t edge_bins = 0;  // the bins between the edges
    std::size_t above = 0;      // 1 when a bin of +inf comes last
    std::size_t total() const { return below + edge_bins + above; }
};
DriftBins drift_bins(const double* edges, std::size_t n_edges, const Range& values);

// Counts of `values` (of range `range`, from `finite_range`) in the bins of `layout` over `edges`,
// adding to `counts` (`layout.total()` of them): the edges' bins as `histogram_counts` counts them,
// the infinite values in their own bins.
void drift_counts(const double* values, std::size_t n, const Range& range, const double* edges, std::size_t n_edges,
                  const DriftBins& layout, std::int64_t* counts);

// Whether the edges can bin values: no NaN and never decreasing. Returns an empty string when
// they can, otherwise what is wrong with them.
const char* check_edges(const double* edges, std::size_t n_edges);

// Counts the values of `values` into the `n_edges - 1` bins of `edges` (which must pass
// `check_edges`), adding to `counts`. NaN values are left out.
void histogram_counts(const double* values, std::size_t n, const double* edges, std::size_t n_edges,
                      std::int64_t* counts);

// Percentiles (0 to 100) of the non-NaN values, interpolated linearly between the closest ranks
// exactly as NumPy's default `percentile` method does. Every result is NaN when no value is.
std::vector<double> nan_percentiles(const double* values, std::size_t n, const std::vector<double>& qs);
// The same over the values of two samples taken together.
std::vector<double> nan_percentiles(const double* a, std::size_t na, const double* b, std::size_t nb,
                                    const std::vector<double>& qs);
// Quantiles at fractions (0 to 1) of the non-NaN values of two samples taken together, as NumPy's
// default `quantile` method computes them.
std::vector<double> nan_quantiles(const double* a, std::size_t na, const double* b, std::size_t nb,
                                  const std::vector<double>& fractions);

// Counts of each distinct value in two samples. Keys are numbered in order of first appearance,
// over the first sample and then the second.
struct CategoryCounts {
    std::vector<std::int64_t> first;   // per key, count in the first sample
    std::vector<std::int64_t> second;  // per key, count in the second sample
    std::size_t keys() const { return first.size(); }
};

// A sample held in a contiguous buffer.
template <class T>
struct Span {
    const T* data;
    std::size_t size;
};

// Integer values.
CategoryCounts count_categories(Span<std::int64_t> first, Span<std::int64_t> second);
// Floating-point values: NaN is left out; 0.0 and -0.0 are the same key.
CategoryCounts count_categories(Span<double> first, Span<double> second);
// Fixed-width text items (`itemsize` bytes each, per sample; trailing zero bytes are padding, as in
// NumPy's string and unicode arrays, and do not tell keys apart). `size` counts items.
CategoryCounts count_categories(Span<char> first, std::size_t first_itemsize, Span<char> second,
                                std::size_t second_itemsize);

}  // namespace kirv::core
