#include "core/quantile_bins.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/scaled.hpp"
#include "core/simd.hpp"

namespace kirv::core::bins {

namespace {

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

// The order statistics `kth` (increasing, distinct) of `values` (finite, between `low` and `high`),
// in the order of `kth`. Many values are first counted in equal-width buckets between the two ends
// (a bucket's number never decreases as the value grows, so every value of a bucket lies between
// those of the buckets around it); only the buckets holding a wanted statistic are copied out and
// searched. `values` may be reordered.
std::vector<double> order_statistics(std::vector<double>& values, const std::vector<std::size_t>& kth, double low,
                                     double high) {
    const std::size_t m = values.size();
    std::vector<double> out(kth.size());
    if (low == high) {  // one value throughout
        std::fill(out.begin(), out.end(), low);
        return out;
    }
    const std::size_t buckets = std::min<std::size_t>(4096, m / 64);
    const double scale = static_cast<double>(buckets) / (high - low);
    if (buckets < 2 || !std::isfinite(scale) || !(scale > 0)) {
        select_all(values, kth);
        for (std::size_t k = 0; k < kth.size(); ++k) out[k] = values[kth[k]];
        return out;
    }
    const auto bucket_of = [&](double v) {
        const double at = (v - low) * scale;  // from 0 up, never decreasing in v
        return at >= static_cast<double>(buckets - 1) ? buckets - 1 : static_cast<std::size_t>(at);
    };
    std::vector<std::size_t> start(buckets + 1, 0);
    for (double v : values) ++start[bucket_of(v) + 1];
    for (std::size_t b = 0; b < buckets; ++b) start[b + 1] += start[b];
    // The buckets of the wanted statistics, and where each one's values go in the copy.
    std::vector<std::size_t> home(kth.size()), place(buckets, SIZE_MAX);
    std::size_t copied = 0;
    for (std::size_t k = 0; k < kth.size(); ++k) {
        const std::size_t b = static_cast<std::size_t>(std::upper_bound(start.begin(), start.end(), kth[k]) - start.begin()) - 1;
        home[k] = b;
        if (place[b] == SIZE_MAX) {
            place[b] = copied;
            copied += start[b + 1] - start[b];
        }
    }
    std::vector<double> chosen(copied);
    std::vector<std::size_t> fill(place);
    for (double v : values) {
        const std::size_t b = bucket_of(v);
        if (place[b] != SIZE_MAX) chosen[fill[b]++] = v;
    }
    // Each bucket searched for its statistics, ranked within it.
    for (std::size_t k = 0; k < kth.size();) {
        const std::size_t b = home[k];
        std::size_t end = k;
        std::vector<std::size_t> ranks;
        while (end < kth.size() && home[end] == b) ranks.push_back(kth[end++] - start[b]);
        std::vector<double> part(chosen.begin() + static_cast<std::ptrdiff_t>(place[b]),
                                 chosen.begin() + static_cast<std::ptrdiff_t>(place[b] + start[b + 1] - start[b]));
        select_all(part, ranks);
        for (std::size_t j = k; j < end; ++j) out[j] = part[ranks[j - k]];
        k = end;
    }
    return out;
}

}  // namespace

std::vector<double> linear_quantiles(const Values& values, const std::vector<double>& q, bool integer_q) {
    std::vector<double> sorted;
    sorted.reserve(values.size);
    double low = std::numeric_limits<double>::infinity(), high = -low;
    for (std::size_t i = 0; i < values.size; ++i) {
        const double v = values[i];
        if (std::isfinite(v)) {
            sorted.push_back(v);
            low = std::min(low, v);
            high = std::max(high, v);
        }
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
    const std::vector<double> stats = order_statistics(sorted, kth, low, high);
    const auto statistic = [&](std::size_t k) {
        return stats[static_cast<std::size_t>(std::lower_bound(kth.begin(), kth.end(), k) - kth.begin())];
    };

    std::vector<double> out;
    out.reserve(q.size());
    for (const Need& n : needs) {
        const double a = statistic(n.previous), b = statistic(n.next);
        out.push_back(integer_q ? a : scaled::lerp(a, b, n.gamma));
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

namespace {

// The bins of a contiguous run of values against a few ascending thresholds: each threshold
// compared with every value in turn, so that the comparisons run in vector lanes; a NaN is below
// no threshold here and made NaN after.
KIRV_VECTOR_CLONES void count_below(const double* x, std::size_t n, const double* t, std::size_t m, double direction,
                                    double count, double* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
        const double threshold = t[k];
        for (std::size_t i = 0; i < n; ++i) out[i] += threshold < x[i] ? 1.0 : 0.0;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 0; i < n; ++i) {
        const double b = direction < 0 ? count - out[i] : out[i];
        out[i] = x[i] != x[i] ? nan : b;
    }
}

}  // namespace

void digitize_right(const Values& x, const std::vector<double>& thresholds, int direction, double* out) {
    std::vector<double> ascending(thresholds);
    if (direction < 0) std::reverse(ascending.begin(), ascending.end());
    const double count = static_cast<double>(ascending.size());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double* t = ascending.data();
    const std::size_t m = ascending.size();
    // A few thresholds are counted one by one over blocks of values (the count of those below a
    // value is what a binary search finds in sorted thresholds); many are searched.
    if (m <= 32) {
        constexpr std::size_t kBlock = 1024;
        double x_block[kBlock], out_block[kBlock];
        const bool contiguous = x.stride == static_cast<std::ptrdiff_t>(sizeof(double));
        for (std::size_t at = 0; at < x.size; at += kBlock) {
            const std::size_t n = std::min(kBlock, x.size - at);
            const double* xs = reinterpret_cast<const double*>(x.base) + at;
            if (!contiguous || reinterpret_cast<std::uintptr_t>(x.base) % alignof(double) != 0) {
                for (std::size_t i = 0; i < n; ++i) x_block[i] = x[at + i];
                xs = x_block;
            }
            // Written through a block of its own: `out` may be the values themselves.
            count_below(xs, n, t, m, direction, count, out_block);
            std::memcpy(out + at, out_block, n * sizeof(double));
        }
        return;
    }
    for (std::size_t i = 0; i < x.size; ++i) {
        const double v = x[i];
        if (std::isnan(v)) {
            out[i] = nan;
            continue;
        }
        // The thresholds strictly below v (NumPy's searchsorted, side "left").
        const auto below = static_cast<double>(std::lower_bound(t, t + m, v) - t);
        out[i] = direction < 0 ? count - below : below;
    }
}

}  // namespace kirv::core::bins
