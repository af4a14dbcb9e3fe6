// Quantile binning of a numeric column: the thresholds are NumPy's linear quantiles (`np.quantile`
// with its default method, bit for bit) of the column's finite values, and a value's bin is the
// number of thresholds below it (`np.digitize(x, thresholds, right=True)`), a missing value keeping
// no bin. Infinite values shape no threshold: they fall in the lowest and the highest bin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kirv::core::bins {

// A strided read-only column of doubles (a NumPy float64 buffer of any stride).
struct Values {
    const char* base = nullptr;
    std::size_t size = 0;
    std::ptrdiff_t stride = sizeof(double);
    double operator[](std::size_t i) const {
        double v;
        std::memcpy(&v, base + static_cast<std::ptrdiff_t>(i) * stride, sizeof(double));
        return v;
    }
};

// NumPy's linear quantiles at the probabilities `q` (each in [0, 1]) of the finite values, as
// `np.quantile(x[np.isfinite(x)], q)` computes them: the virtual index (m - 1) * q between order
// statistics, and NumPy's two-sided interpolation. `integer_q`: the probabilities were whole
// numbers (an integer array), which NumPy reads off the order statistics without interpolating.
// Empty when no value is finite (or there are none).
std::vector<double> linear_quantiles(const Values& values, const std::vector<double>& q, bool integer_q = false);

// The direction of thresholds as NumPy's digitize checks it: 1 when they never decrease (all equal
// included), -1 when they never increase, 0 otherwise.
int monotonicity(const std::vector<double>& thresholds);

// `np.digitize(x, thresholds, right=True)` for monotonic thresholds of `direction` (1 or -1) into
// `out` (contiguous): with increasing thresholds, the number of thresholds strictly below the
// value. A NaN value stays NaN (it lies in no bin).
void digitize_right(const Values& x, const std::vector<double>& thresholds, int direction, double* out);

}  // namespace kirv::core::bins
