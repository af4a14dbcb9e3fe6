#include "core/pooled_stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/exact_sum.hpp"
#include "core/parallel.hpp"
#include "core/scaled.hpp"

namespace kirv::core {

namespace {

constexpr std::size_t kChunk = 8192;  // NumPy's reduction buffer
constexpr std::size_t kPairwiseBlock = 128;

// NumPy's pairwise summation of one buffer: eight running sums over blocks of up to 128 values,
// halves summed separately above that.
double pairwise(const double* a, std::size_t n) {
    if (n < 8) {
        double r = 0.0;
        for (std::size_t i = 0; i < n; ++i) r += a[i];
        return r;
    }
    if (n <= kPairwiseBlock) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise(a, n2) + pairwise(a + n2, n - n2);
}

// NumPy's sum of `transform(v)` over the values of `a` followed by those of `b`.
template <class Transform>
double joined_sum(const double* a, std::size_t na, const double* b, std::size_t nb, Transform transform) {
    const std::size_t n = na + nb;
    double buffer[kChunk];
    double total = 0.0;
    for (std::size_t start = 0; start < n; start += kChunk) {
        const std::size_t len = std::min(kChunk, n - start);
        for (std::size_t i = 0; i < len; ++i) {
            const std::size_t at = start + i;
            buffer[i] = transform(at < na ? a[at] : b[at - na]);
        }
        total += pairwise(buffer, len);
    }
    return total;
}

}  // namespace

double numpy_sum(const double* values, std::size_t n) {
    return joined_sum(values, n, nullptr, 0, [](double v) { return v; });
}

double Moments::scaled_population_std() const {
    if (count == 0) return std::numeric_limits<double>::quiet_NaN();
    return std::sqrt(m2 / static_cast<double>(count));
}

double Moments::population_std() const { return std::ldexp(scaled_population_std(), exponent); }

namespace {

// The exactly rounded sum of `transform(v)` over the values v of `a` followed by those of `b`, the
// results that are NaN or infinite left out: the same digits for the same values in any order. Long
// columns are summed in parts on several threads; being exact, the parts add up to the same digits.
template <class Transform>
double exact_joined_sum(const double* a, std::size_t na, const double* b, std::size_t nb, Transform transform) {
    const std::size_t n = na + nb;
    const unsigned parts = thread_count(n, std::size_t(1) << 18);
    std::vector<ExactSum> sums(parts);
    parallel_ranges(n, parts, [&](unsigned part, std::size_t begin, std::size_t end) {
        ExactSum& sum = sums[part];
        if (begin < na) sum.add_each(a + begin, std::min(end, na) - begin, transform);
        if (end > na) {
            const std::size_t from = std::max(begin, na);
            sum.add_each(b + (from - na), end - from, transform);
        }
    });
    for (unsigned part = 1; part < parts; ++part) sums[0].merge(sums[part]);
    return sums[0].value();
}

}  // namespace

Moments pooled_moments(const double* a, std::size_t na, const double* b, std::size_t nb) {
    Moments m;
    std::size_t count = 0;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const auto& [values, n] : {std::pair{a, na}, std::pair{b, nb}}) {
        for (std::size_t i = 0; i < n; ++i) {
            const double x = values[i];
            if (!std::isfinite(x)) continue;
            ++count;
            lo = x < lo ? x : lo;
            hi = x > hi ? x : hi;
        }
    }
    if (count == 0) return m;
    m.count = count;
    m.min = lo;
    m.max = hi;
    const int exponent = scaled::exponent_for(scaled::largest_of(lo, hi));
    if (exponent == 0) {
        m.mean = exact_joined_sum(a, na, b, nb, [](double x) { return x; }) / static_cast<double>(count);
        const double mean = m.mean;
        m.m2 = exact_joined_sum(a, na, b, nb, [mean](double x) {
            const double d = mean - x;
            return d * d;
        });
        return m;
    }
    // Values whose sums or squares would leave a double's range: the same sums on the values times
    // 2^-exponent.
    const double mean =
        exact_joined_sum(a, na, b, nb, [exponent](double x) { return std::ldexp(x, -exponent); }) /
        static_cast<double>(count);
    m.mean = std::clamp(std::ldexp(mean, exponent), lo, hi);
    m.exponent = exponent;
    m.m2 = exact_joined_sum(a, na, b, nb, [mean, exponent](double x) {
        const double d = mean - std::ldexp(x, -exponent);
        return d * d;
    });
    return m;
}

std::vector<double> scott_edges(double amin, double amax, double std, double num_samples, int std_exponent) {
    if (!std::isfinite(amin) || !std::isfinite(amax)) return {};
    // The rule is homogeneous in the values: worked out on them times 2^-exponent, edges scaled back.
    const int exponent = scaled::exponent_for(scaled::largest_of(amin, amax));
    const double lo = std::ldexp(amin, -exponent), hi = std::ldexp(amax, -exponent);
    const double width = 3.49 * std::ldexp(std, std_exponent - exponent) / std::pow(num_samples, 0.3333333333333333);
    const double bins = (hi - lo) / width;
    if (!(bins > 0) || !std::isfinite(bins)) return {};
    const double count = std::ceil(bins + 1.0);  // the whole numbers k with k < bins + 1
    if (!(count < 1e9)) return {};
    const std::size_t n = static_cast<std::size_t>(count);
    // m equal steps from amin to amax: edge k is amin + (amax - amin) * k / m, worked out from the
    // number of bins m alone. Rescaling the positions k / bins onto the range gives the same edges
    // in exact arithmetic, but in floating point their digits follow those of the deviation.
    const double m = static_cast<double>(n - 1), range = hi - lo;
    std::vector<double> edges(n);
    for (std::size_t k = 0; k < n; ++k)
        edges[k] = std::clamp(std::ldexp(lo + range * static_cast<double>(k) / m, exponent), amin, amax);
    edges[0] = amin;
    edges[n - 1] = amax;
    return edges;
}

}  // namespace kirv::core
