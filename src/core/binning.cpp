/*
 * Cuts samples into bins and counts what falls in them. Edges can come from grid mapped onto a
 * value range by scale_range, or from percentiles over the output of sorted_values. histogram
 * finds bins by binary search, so its edges must be ascending numbers, which edges_valid tests and
 * histogram itself does not. category_counts tallies integer codes directly.
 */
#include "core/binning.hpp"

#include <algorithm>
#include <cmath>

namespace kirv::core::binning {

int bin_count_rule(std::size_t n) {
    // log10(0) is minus infinity, which has no int form. For n = 1000 the rule gives 1 + 9.966 =
    // 10.966, so 11; n = 100 gives 8, raised to 10.
    if (n == 0) return 10;
    double bins = std::nearbyint(1.0 + 3.322 * std::log10(static_cast<double>(n)));  // ties to even
    return std::max(10, static_cast<int>(bins));
}

std::vector<double> grid(std::size_t k) {
    std::vector<double> out(k + 1);
    for (std::size_t i = 0; i <= k; ++i) out[i] = static_cast<double>(i) / static_cast<double>(k) * 100.0;
    return out;
}

void scale_range(double* v, std::size_t n, double min, double max) {
    if (n == 0) return;
    double lo = v[0];
    for (std::size_t i = 1; i < n; ++i) lo = std::min(lo, v[i]);
    double neg = -lo;
    for (std::size_t i = 0; i < n; ++i) v[i] += neg;
    double hi = v[0];
    for (std::size_t i = 1; i < n; ++i) hi = std::max(hi, v[i]);
    // Equal elements leave hi at 0, so the factor is infinite or NaN and 0 * factor makes them
    // NaN; the isfinite test below keeps that result. {2, 4, 6} onto [10, 20] shifts to {0, 2, 4},
    // takes factor 2.5 and gives {10, 15, 20}.
    double factor = (max - min) / hi;
    for (std::size_t i = 0; i < n; ++i) {
        bool top = v[i] == hi;
        v[i] = v[i] * factor + min;
        if (top && std::isfinite(factor)) v[i] = max;
    }
}

bool finite_range(const double* v, std::size_t n, double& min, double& max) {
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
        double x = v[i];
        if (std::isnan(x)) continue;
        if (!any) {
            min = max = x;
            any = true;
        } else {
            if (x < min) min = x;
            if (x > max) max = x;
        }
    }
    return any;
}

std::vector<double> sorted_values(const double* v, std::size_t n) {
    std::vector<double> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isnan(v[i])) out.push_back(v[i]);
    // NaN had to go first: it breaks the ordering std::sort relies on.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<double> percentiles(const std::vector<double>& sorted, const std::vector<double>& q) {
    std::vector<double> out;
    if (sorted.empty()) return out;
    const double count = static_cast<double>(sorted.size());
    const std::size_t last = sorted.size() - 1;
    out.reserve(q.size());
    for (double pos : q) {
        double quantile = pos / 100.0;
        double virtual_index = (count - 1.0) * quantile;
        double previous = std::floor(virtual_index);
        std::size_t prev_i, next_i;
        // The top position uses the last element twice, since prev_i + 1 would run past the end.
        if (virtual_index >= count - 1.0) {
            prev_i = next_i = last;
        } else if (virtual_index < 0) {
            prev_i = next_i = 0;
        } else {
            prev_i = static_cast<std::size_t>(previous);
            next_i = prev_i + 1;
        }
        double gamma = virtual_index - previous;
        double a = sorted[prev_i], b = sorted[next_i];
        double diff = b - a;
        // Measures from the nearer neighbour. Median of {10, 20, 30, 40}: index 1.5, gamma 0.5, so
        // 30 - 10 * 0.5 = 25.
        double value = gamma >= 0.5 ? b - diff * (1.0 - gamma) : a + diff * gamma;
        out.push_back(value);
    }
    return out;
}

bool edges_valid(const double* edges, std::size_t n_edges) {
    for (std::size_t i = 0; i < n_edges; ++i)
        if (std::isnan(edges[i])) return false;
    // NaN is ruled out first because comparisons with it are false and would pass here.
    for (std::size_t i = 1; i < n_edges; ++i)
        if (edges[i - 1] > edges[i]) return false;
    return true;
}

void histogram(const double* v, std::size_t n, const double* edges, std::size_t n_edges, int64_t* counts) {
    if (n_edges < 2) return;
    const std::size_t bins = n_edges - 1;
    std::fill(counts, counts + bins, 0);
    const double first = edges[0], last = edges[bins];
    const double* end = edges + n_edges;
    for (std::size_t i = 0; i < n; ++i) {
        double x = v[i];
        if (!(x >= first && x <= last)) continue;  // also drops NaN
        // The last edge whose value is <= x opens x's bin; x == last belongs to the last bin.
        std::size_t j = static_cast<std::size_t>(std::upper_bound(edges, end, x) - edges) - 1;
        // With edges {0, 1, 2}, x = 2 finds j = 2 and is pulled back into bin 1.
        if (j >= bins) j = bins - 1;
        ++counts[j];
    }
}

void category_counts(const int64_t* codes, std::size_t n, std::size_t n_first, std::size_t n_categories,
                     int64_t* first_counts, int64_t* second_counts) {
    std::fill(first_counts, first_counts + n_categories, 0);
    std::fill(second_counts, second_counts + n_categories, 0);
    for (std::size_t i = 0; i < n; ++i) {
        int64_t c = codes[i];
        if (c < 0 || static_cast<std::size_t>(c) >= n_categories) continue;
        ++(i < n_first ? first_counts : second_counts)[c];
    }
}

}  // namespace kirv::core::binning
