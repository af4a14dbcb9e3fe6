// Pearson's product-moment correlation of two numeric columns, in two passes (means, then centred
// sums of products), split over threads.
#pragma once

#include "core/columns.hpp"

namespace kirv::core::correlation {

// Pearson's r of the paired values of `x` and `y` (equal sizes, at least two values), computed as
// NumPy's `corrcoef` does: the covariance over the product of the standard deviations, each with
// n - 1 in the denominator, clipped to [-1, 1]. NaN when a value is missing or a column has no
// spread. Columns of an extreme magnitude, whose sums of squares would overflow or vanish, give the
// coefficient of their values times a power of two (which is theirs).
double pearson(const columns::View& x, const columns::View& y, unsigned threads = 0);

}  // namespace kirv::core::correlation
