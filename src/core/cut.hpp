// Equal-width binning of a numeric column the way the frame library's `cut` bins it with a number
// of bins (right-closed intervals, the lowest interval also holding its lower edge), with the
// library's rounded interval labels, and the counts of each value of a column of few whole numbers.
// Used for dataset histograms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kirv::core::cut {

// The range the edges span is that of the finite values (`finite_range` of histogram.hpp): infinite
// values shape no edge, they are counted apart beside the bins.

// The `nbins + 1` edges between min and max: evenly spaced, the lowest moved down by 0.1% of the
// range (a single value gets a range of 0.1% of its size around it).
std::vector<double> edges(double min, double max, int nbins);

// The edges of `edges(min, max, nbins)` with every repeat left out, as the frame library's `cut`
// leaves them out when told to drop duplicates: a range so narrow that several of its equal-width
// edges are one double (values a few units of their last digit apart) gets the fewer bins whose
// edges exist. A single value too small for its widening keeps one bin, both edges the value.
std::vector<double> distinct_edges(double min, double max, int nbins);

// Counts per bin: a value belongs to bin i when edges[i] < v <= edges[i+1]; a value equal to the
// lowest edge belongs to bin 0; NaN and values outside the edges are not counted.
std::vector<std::int64_t> counts(const double* values, std::size_t n, const std::vector<double>& edges);

// The interval bounds the library shows for the edges: each rounded to the fewest significant
// digits (at least 3) that keep them distinct, the lowest lowered by one unit of that precision.
std::vector<double> label_breaks(const std::vector<double>& edges);

// The distinct finite values, ascending, and how many times each occurs; at most `limit` of them,
// `over` set (and the counts incomplete) when there are more. -0.0 counts as 0.
struct ValueCounts {
    std::vector<double> values;
    std::vector<std::int64_t> counts;
    bool over = false;
};
ValueCounts value_counts(const double* values, std::size_t n, std::size_t limit);

// Whether every value is finite and whole.
bool all_whole(const std::vector<double>& values);

// Whole-number columns hold values a double cannot always tell apart (beyond 2^53). When any value
// lies there the column is binned in exact arithmetic instead: the same right-closed intervals
// between the exact minimum and maximum, the lowest reaching 0.1% of the range below the minimum.
struct WholeColumn {
    const std::int64_t* i64 = nullptr;   // one of the two
    const std::uint64_t* u64 = nullptr;
    const std::uint8_t* missing = nullptr;  // may be null
    std::size_t n = 0;
    __int128 at(std::size_t k) const { return i64 ? static_cast<__int128>(i64[k]) : static_cast<__int128>(u64[k]); }
    bool present(std::size_t k) const { return !missing || !missing[k]; }
};
struct WholeRange {
    __int128 min = 0, max = 0;
    bool found = false;
    bool beyond_double = false;  // a value of magnitude above 2^53
};
WholeRange whole_range(const WholeColumn& c);
// The distinct present values, ascending, and their counts; as `value_counts`, at most `limit`.
struct WholeValueCounts {
    std::vector<__int128> values;
    std::vector<std::int64_t> counts;
    bool over = false;
};
WholeValueCounts whole_value_counts(const WholeColumn& c, std::size_t limit);
// Counts per bin of `nbins` equal intervals of the range.
std::vector<std::int64_t> whole_counts(const WholeColumn& c, const WholeRange& r, std::size_t nbins);
// The label of a whole number: its decimal digits.
std::string whole_label(__int128 v);
// The label of bin `bin` of other whole numbers: its left bound as `left_label` writes it.
std::string whole_left_label(const WholeRange& r, std::size_t nbins, std::size_t bin);

// Label of a whole number held as a double: its decimal digits ("0" for -0.0).
std::string whole_label(double v);
// Label of an interval of other values: its left bound rounded to two decimals as the array library
// rounds (scaled, rounded half to even, scaled back), written as the interpreter writes a float.
std::string left_label(double left);

}  // namespace kirv::core::cut
