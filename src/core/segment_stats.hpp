// Per-segment statistics over raw buffers: row sets as bit words (the four group x outcome cells of
// a segment counted with AND and popcount), float columns gathered by row position, rows without
// a missing value, and the profile index of a segment's statistic against the statistic of all
// rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kirv::core::segment_stats {

// ---------------------------------------------------------------------------------------------
// Row sets as bit words: bit i of word i / 64 is row i; the bits past the last row are 0.
// ---------------------------------------------------------------------------------------------

inline std::size_t words_for(std::size_t n) { return (n + 63) / 64; }

// The rows whose byte is non-zero among `n` bytes spaced `stride` bytes apart (a NumPy bool array
// of any stride), into `words_for(n)` words.
void pack_bytes(const std::uint8_t* bytes, std::size_t n, std::ptrdiff_t stride, std::uint64_t* words);

// The rows at `positions` (each in [0, n)), into `words_for(n)` words zeroed first.
void pack_positions(const std::int64_t* positions, std::size_t count, std::size_t n, std::uint64_t* words);

// The four cells of a segment: rows of the privileged and of the unprivileged group with the
// positive and with the negative outcome. A row in both groups counts in both.
struct Cells {
    std::int64_t priv_pos = 0, priv_neg = 0, unpriv_pos = 0, unpriv_neg = 0;
};

// The cells of the segment `seg` over `words` words of the per-row sets of the positive and the
// negative outcome and of the two groups.
Cells count_cells(const std::uint64_t* seg, const std::uint64_t* pos, const std::uint64_t* neg,
                  const std::uint64_t* priv, const std::uint64_t* unpriv, std::size_t words);

// The positions, ascending, of the rows in both `a` and `b`.
std::vector<std::int64_t> positions_of_both(const std::uint64_t* a, const std::uint64_t* b, std::size_t words);

// ---------------------------------------------------------------------------------------------
// Float columns
// ---------------------------------------------------------------------------------------------

// out[i] = column[positions[i]] for i < count (positions already checked against the column).
void gather(const double* column, const std::int64_t* positions, std::size_t count, double* out);

// The pairs (x[i], y[i]) of which both are finite (neither NaN nor infinite), in order, into
// `x_out` and `y_out`; their number.
std::size_t finite_pairs(const double* x, const double* y, std::size_t n, double* x_out, double* y_out);

// The values of `x` that are not NaN, in order, into `out`; their number.
std::size_t non_missing(const double* x, std::size_t n, double* out);

// Whether any of the `n` values is NaN.
bool any_missing(const double* x, std::size_t n);

// Whether any of the `n` values is NaN or infinite.
bool any_non_finite(const double* x, std::size_t n);

// ---------------------------------------------------------------------------------------------
// Profile index
// ---------------------------------------------------------------------------------------------

// A segment's statistic against the statistic of all rows, on a scale where 100 means equal:
// the integer part (toward zero) of 100 * (1 + (segment - all) / |all|), with 0.1 in place of the
// divisor when the statistic of all rows is 0 (so a segment of 0.05 indexes 150). The absolute
// value keeps "above" above for a negative statistic of all rows. Undefined when either statistic
// is not finite, or when the index would not fit a 64-bit integer.
struct ProfileIndex {
    bool defined = false;
    std::int64_t value = 0;
};
ProfileIndex profile_index(double segment_statistic, double all_statistic);

// Where an index lies against the average band 100 - half_width .. 100 + half_width (both ends
// inside the band).
enum class Band { Above, Below, Within, Undefined };
Band band_of(const ProfileIndex& index, double half_width);

}  // namespace kirv::core::segment_stats
