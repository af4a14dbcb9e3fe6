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
        if (std::isinf(v)) {
            ++(v < 0 ? b.neg_inf : b.pos_inf);
            continue;
        }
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
        if (!std::isfinite(v)) continue;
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

// ---------------------------------------------------------------------------------------------
// Whole numbers in exact arithmetic
// ---------------------------------------------------------------------------------------------

WholeRange whole_range(const WholeColumn& c) {
    WholeRange r;
    const __int128 limit = static_cast<__int128>(1) << 53;
    for (std::size_t k = 0; k < c.n; ++k) {
        if (!c.present(k)) continue;
        __int128 v = c.at(k);
        if (!r.found) { r.min = r.max = v; r.found = true; }
        r.min = v < r.min ? v : r.min;
        r.max = v > r.max ? v : r.max;
        if (v > limit || v < -limit) r.beyond_double = true;
    }
    return r;
}

std::size_t whole_distinct(const WholeColumn& c, std::size_t limit, bool& over) {
    std::set<__int128> seen;
    over = false;
    for (std::size_t k = 0; k < c.n; ++k) {
        if (!c.present(k)) continue;
        seen.insert(c.at(k));
        if (seen.size() > limit) { over = true; break; }
    }
    return seen.size();
}

std::vector<std::int64_t> whole_counts(const WholeColumn& c, const WholeRange& r, std::size_t nbins) {
    std::vector<std::int64_t> out(nbins, 0);
    if (nbins == 0 || !r.found) return out;
    const __int128 range = r.max - r.min;
    const __int128 bins = static_cast<__int128>(nbins);
    for (std::size_t k = 0; k < c.n; ++k) {
        if (!c.present(k)) continue;
        __int128 off = c.at(k) - r.min;
        std::size_t bin = 0;
        if (range > 0 && off > 0) {
            // The bin i with i * range < off * nbins <= (i + 1) * range.
            __int128 scaled = off * bins;
            bin = static_cast<std::size_t>((scaled + range - 1) / range - 1);
        } else if (range == 0) {
            // A single value sits in the middle of its small range.
            bin = nbins / 2;
        }
        ++out[bin < nbins ? bin : nbins - 1];
    }
    return out;
}

namespace {
// num / den rounded to the nearest integer, ties to even (den > 0).
__int128 round_half_even(__int128 num, __int128 den) {
    __int128 q = num / den, rem = num % den;
    if (rem < 0) { rem += den; q -= 1; }
    __int128 twice = 2 * rem;
    if (twice > den || (twice == den && (q & 1))) q += 1;
    return q;
}
std::string int128_text(__int128 v) {
    if (v == 0) return "0";
    bool neg = v < 0;
    unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
    std::string out;
    while (u > 0) { out.push_back(static_cast<char>('0' + static_cast<int>(u % 10))); u /= 10; }
    if (neg) out.push_back('-');
    return std::string(out.rbegin(), out.rend());
}
}  // namespace

std::string whole_midpoint_label(const WholeRange& r, std::size_t nbins, std::size_t bin) {
    const __int128 range = r.max - r.min, bins = static_cast<__int128>(nbins);
    // Midpoint = min + range * m / (2000 * nbins): m = 1000 * (2 * bin + 1), less nbins for the
    // lowest bin, whose left edge lies 0.1% of the range below the minimum.
    __int128 m = 1000 * (2 * static_cast<__int128>(bin) + 1) - (bin == 0 ? bins : 0);
    return int128_text(r.min + round_half_even(range * m, 2000 * bins));
}

std::string whole_left_label(const WholeRange& r, std::size_t nbins, std::size_t bin) {
    const __int128 range = r.max - r.min;
    long double left = static_cast<long double>(r.min) +
                       static_cast<long double>(range) * static_cast<long double>(bin) / static_cast<long double>(nbins);
    if (bin == 0) left -= static_cast<long double>(range) * 0.001L;
    return left_label(static_cast<double>(left));
}

}  // namespace kirv::core::cut
