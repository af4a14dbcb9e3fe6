#include "core/cut.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "core/condition.hpp"

namespace kirv::core::cut {

Bounds bounds(const double* values, std::size_t n) {
    Bounds b;
    for (std::size_t k = 0; k < n; ++k) {
        double v = values[k];
        if (std::isnan(v)) continue;
        if (std::isinf(v)) b.infinite = true;
        if (!b.found) { b.min = b.max = v; b.found = true; continue; }
        if (v < b.min) b.min = v;
        if (v > b.max) b.max = v;
    }
    return b;
}

namespace {
// Evenly spaced values as the array library's linspace computes them.
std::vector<double> linspace(double start, double stop, int num) {
    std::vector<double> y(static_cast<std::size_t>(num));
    int div = num - 1;
    double delta = stop - start;
    double step = div > 0 ? delta / div : delta;
    for (int k = 0; k < num; ++k) {
        if (div > 0 && step == 0) y[k] = (static_cast<double>(k) / div) * delta + start;
        else y[k] = static_cast<double>(k) * step + start;
    }
    if (num > 1) y[num - 1] = stop;
    return y;
}

double power_of_ten(int n) {
    static const double p10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7};
    if (n < 8) return p10[n];
    double r = 1e8;
    while (n-- > 8) r *= 10.0;
    return r;
}

// The array library's round(x, digits) for digits >= 0.
double around(double x, int digits) {
    double f = power_of_ten(digits);
    return std::nearbyint(x * f) / f;
}

double round_frac(double x, int precision) {
    if (!std::isfinite(x) || x == 0) return x;
    double whole;
    double frac = std::modf(x, &whole);
    int digits;
    if (whole == 0) digits = -static_cast<int>(std::floor(std::log10(std::fabs(frac)))) - 1 + precision;
    else digits = precision;
    return around(x, digits);
}
}  // namespace

std::vector<double> edges(double mn, double mx, int nbins) {
    if (mn == mx) {
        mn -= mn != 0 ? 0.001 * std::fabs(mn) : 0.001;
        mx += mx != 0 ? 0.001 * std::fabs(mx) : 0.001;
        return linspace(mn, mx, nbins + 1);
    }
    auto e = linspace(mn, mx, nbins + 1);
    e[0] -= (mx - mn) * 0.001;
    return e;
}

std::vector<std::int64_t> counts(const double* values, std::size_t n, const std::vector<double>& e) {
    std::vector<std::int64_t> c(e.size() > 0 ? e.size() - 1 : 0, 0);
    if (e.size() < 2) return c;
    for (std::size_t k = 0; k < n; ++k) {
        double v = values[k];
        if (std::isnan(v)) continue;
        // First edge >= v (searchsorted, side left).
        auto id = static_cast<std::size_t>(std::lower_bound(e.begin(), e.end(), v) - e.begin());
        if (v == e[0]) id = 1;
        if (id == 0 || id == e.size()) continue;
        ++c[id - 1];
    }
    return c;
}

std::vector<double> label_breaks(const std::vector<double>& e) {
    int precision = 3;
    for (int p = 3; p < 20; ++p) {
        std::vector<double> levels;
        for (double b : e) levels.push_back(round_frac(b, p));
        std::sort(levels.begin(), levels.end());
        if (std::unique(levels.begin(), levels.end()) - levels.begin() == static_cast<std::ptrdiff_t>(e.size())) {
            precision = p;
            break;
        }
    }
    std::vector<double> out;
    for (double b : e) out.push_back(round_frac(b, precision));
    if (!out.empty()) out[0] = out[0] - std::pow(10.0, -precision);
    return out;
}

std::vector<double> distinct(const double* values, std::size_t n, std::size_t limit, bool& over) {
    std::set<double> seen;
    over = false;
    for (std::size_t k = 0; k < n; ++k) {
        double v = values[k];
        if (std::isnan(v)) continue;
        seen.insert(v == 0 ? 0.0 : v);
        if (seen.size() > limit) { over = true; break; }
    }
    return std::vector<double>(seen.begin(), seen.end());
}

bool all_whole(const std::vector<double>& values) {
    for (double v : values)
        if (!std::isfinite(v) || v != std::trunc(v)) return false;
    return true;
}

std::string midpoint_label(double left, double right) {
    double mid = std::nearbyint(left + (right - left) / 2);
    char buf[400];
    std::snprintf(buf, sizeof(buf), "%.0f", mid == 0 ? 0.0 : mid);
    return buf;
}

std::string left_label(double left) {
    // The bounds are the array library's doubles, rounded the way it rounds them.
    if (!std::isfinite(left)) return condition::float_repr(left);
    return condition::float_repr(around(left, 2));
}

}  // namespace kirv::core::cut
