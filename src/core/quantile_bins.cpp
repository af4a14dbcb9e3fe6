#include "core/quantile_bins.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace kirv::core::bins {

namespace {

// NumPy's `_lerp`: a + (b - a) * t, or from the other end, b - (b - a) * (1 - t), when t >= 0.5.
// Each operation is rounded on its own (no fused multiply-add), as NumPy's element-wise ufuncs do.
double lerp(double a, double b, double t) {
    volatile double diff = b - a;
    volatile double step = diff * t;
    double r = a + step;
    if (t >= 0.5) {
        volatile double back = diff * (1.0 - t);
        r = b - back;
    }
    return r;
}

// Puts the order statistics `kth` (increasing, distinct) of `values` in their places: the middle
// one first, then those below it among the smaller values and those above among the larger, so
// that each value takes part in about log2(kth.size()) selections instead of one per statistic.
// An explicit stack of ranges keeps the depth off the call stack.
void select_all(std::vector<double>& values, const std::vector<std::size_t>& kth) {
    struct Range {
        std::size_t first, last;    // rows [first, last) of `values`
        std::size_t k_first, k_last;  // statistics [k_first, k_last) of `kth`, all inside the rows
    };
    std::vector<Range> pending{{0, values.size(), 0, kth.size()}};
    while (!pending.empty()) {
        const Range r = pending.back();
        pending.pop_back();
        if (r.k_first >= r.k_last) continue;
        const std::size_t middle = r.k_first + (r.k_last - r.k_first) / 2;
        const std::size_t k = kth[middle];
        const auto base = values.begin();
        if (r.last - r.first == 1 || k == r.first) {
            // The smallest of the rows: one pass, no partition.
            std::iter_swap(base + static_cast<std::ptrdiff_t>(r.first),
                           std::min_element(base + static_cast<std::ptrdiff_t>(r.first), base + static_cast<std::ptrdiff_t>(r.last)));
        } else {
            std::nth_element(base + static_cast<std::ptrdiff_t>(r.first), base + static_cast<std::ptrdiff_t>(k),
                             base + static_cast<std::ptrdiff_t>(r.last));
        }
        pending.push_back({r.first, k, r.k_first, middle});
        pending.push_back({k + 1, r.last, middle + 1, r.k_last});
    }
}

}  // namespace

std::vector<double> linear_quantiles(const Values& values, const std::vector<double>& q, bool integer_q) {
    std::vector<double> sorted;
    sorted.reserve(values.size);
    for (std::size_t i = 0; i < values.size; ++i) {
        const double v = values[i];
        if (std::isfinite(v)) sorted.push_back(v);
    }
    const std::size_t m = sorted.size();
    if (m == 0) return {};

    // The order statistics each probability needs, as NumPy's `_get_indexes` finds them.
    struct Need {
        std::size_t previous, next;
        double gamma;
    };
    std::vector<Need> needs;
    needs.reserve(q.size());
    std::vector<std::size_t> kth;
    const double last = static_cast<double>(m - 1);
    for (double p : q) {
        const double virtual_index = last * p;
        Need n{};
        double previous_index;
        if (virtual_index >= last || std::isnan(virtual_index)) {
            n.previous = n.next = m - 1;
            previous_index = -1.0;  // NumPy's index -1, the last order statistic
        } else if (virtual_index < 0) {
            n.previous = n.next = 0;
            previous_index = 0.0;
        } else {
            previous_index = std::floor(virtual_index);
            n.previous = static_cast<std::size_t>(previous_index);
            n.next = n.previous + 1;
        }
        n.gamma = integer_q ? 0.0 : virtual_index - previous_index;
        needs.push_back(n);
        kth.push_back(n.previous);
        kth.push_back(n.next);
    }
    std::sort(kth.begin(), kth.end());
    kth.erase(std::unique(kth.begin(), kth.end()), kth.end());
    select_all(sorted, kth);

    std::vector<double> out;
    out.reserve(q.size());
    for (const Need& n : needs) {
        const double a = sorted[n.previous], b = sorted[n.next];
        out.push_back(integer_q ? a : lerp(a, b, n.gamma));
    }
    return out;
}

int monotonicity(const std::vector<double>& t) {
    const std::size_t n = t.size();
    if (n == 0) return 1;
    double last = t[0];
    std::size_t i = 1;
    while (i < n && t[i] == last) ++i;
    if (i == n) return 1;
    double next = t[i];
    const bool increasing = last < next;
    for (++i; i < n; ++i) {
        last = next;
        next = t[i];
        if (increasing ? last > next : last < next) return 0;
    }
    return increasing ? 1 : -1;
}

void digitize_right(const Values& x, const std::vector<double>& thresholds, int direction, double* out) {
    std::vector<double> ascending(thresholds);
    if (direction < 0) std::reverse(ascending.begin(), ascending.end());
    const double count = static_cast<double>(ascending.size());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double* t = ascending.data();
    const std::size_t m = ascending.size();
    // A few thresholds are counted one by one without branches (the count of those below v is
    // what a binary search finds in sorted thresholds); many are searched.
    const bool few = m <= 32;
    for (std::size_t i = 0; i < x.size; ++i) {
        const double v = x[i];
        if (std::isnan(v)) {
            out[i] = nan;
            continue;
        }
        // The thresholds strictly below v (NumPy's searchsorted, side "left").
        std::size_t below = 0;
        if (few) {
            for (std::size_t k = 0; k < m; ++k) below += t[k] < v ? 1 : 0;
        } else {
            below = static_cast<std::size_t>(std::lower_bound(t, t + m, v) - t);
        }
        const auto b = static_cast<double>(below);
        out[i] = direction < 0 ? count - b : b;
    }
}

}  // namespace kirv::core::bins
