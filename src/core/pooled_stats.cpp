#include "core/pooled_stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kirv::core {

namespace {

constexpr std::size_t kBlock = 2048;

// The moments of one block (two passes while it is in cache), merged into `total`. Sums are taken
// from the block's first value, and the squared deviations corrected by the deviations' own sum,
// so that data far from zero keeps its digits.
void add_block(const double* v, std::size_t n, Moments& total) {
    std::size_t first = 0;
    while (first < n && std::isnan(v[first])) ++first;
    if (first == n) return;
    const double shift = v[first];
    std::size_t count = 0;
    double sum = 0.0, lo = shift, hi = shift;
    for (std::size_t i = first; i < n; ++i) {
        double x = v[i];
        if (std::isnan(x)) continue;
        ++count;
        sum += x - shift;
        lo = x < lo ? x : lo;
        hi = x > hi ? x : hi;
    }
    const double mean = shift + sum / static_cast<double>(count);
    double m2 = 0.0, dsum = 0.0;
    for (std::size_t i = first; i < n; ++i) {
        double x = v[i];
        if (std::isnan(x)) continue;
        double d = x - mean;
        dsum += d;
        m2 += d * d;
    }
    m2 -= dsum * dsum / static_cast<double>(count);
    if (total.count == 0) {
        total = Moments{count, lo, hi, mean, m2};
        return;
    }
    const double na = static_cast<double>(total.count), nb = static_cast<double>(count), n_all = na + nb;
    const double delta = mean - total.mean;
    total.mean += delta * (nb / n_all);
    total.m2 += m2 + delta * delta * (na * nb / n_all);
    total.count += count;
    total.min = std::min(total.min, lo);
    total.max = std::max(total.max, hi);
}

}  // namespace

double Moments::population_std() const {
    if (count == 0) return std::numeric_limits<double>::quiet_NaN();
    return std::sqrt(m2 / static_cast<double>(count));
}

Moments pooled_moments(const double* a, std::size_t na, const double* b, std::size_t nb) {
    Moments total;
    for (auto [v, n] : {std::pair{a, na}, std::pair{b, nb}})
        for (std::size_t i = 0; i < n; i += kBlock) add_block(v + i, std::min(kBlock, n - i), total);
    return total;
}

std::vector<double> scott_edges(double amin, double amax, double std, double num_samples) {
    const double width = 3.49 * std / std::pow(num_samples, 0.3333333333333333);
    const double bins = (amax - amin) / width;
    if (!(bins > 0) || !std::isfinite(bins) || !std::isfinite(amin) || !std::isfinite(amax)) return {};
    const double count = std::ceil(bins + 1.0);  // the whole numbers k with k < bins + 1
    if (!(count < 1e9)) return {};
    const std::size_t n = static_cast<std::size_t>(count);
    std::vector<double> edges(n);
    for (std::size_t k = 0; k < n; ++k) edges[k] = static_cast<double>(k) / bins * 100.0;
    const double scale = (amax - amin) / edges[n - 1];
    for (double& e : edges) e = e * scale + amin;
    edges[n - 1] = amax;
    return edges;
}

}  // namespace kirv::core
