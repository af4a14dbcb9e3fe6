#include "core/cut.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>

#include "core/condition.hpp"

namespace kirv::core::cut {

namespace {
// Evenly spaced values as the array library's linspace computes them. A span wider than the
// largest double (ends of opposite signs near it) is spaced in halves: the same steps between
// start / 2 and stop / 2, each point doubled.
std::vector<double> linspace(double start, double stop, int num) {
    if (std::isinf(stop - start) && std::isfinite(start) && std::isfinite(stop)) {
        std::vector<double> y = linspace(start * 0.5, stop * 0.5, num);
        for (double& v : y) v = std::min(std::max(v * 2.0, start), stop);
        if (num > 1) y[num - 1] = stop;
        return y;
    }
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

// The array library's round(x, digits) for digits >= 0; x itself where x * 10^digits overflows (a
// number that large has no fraction left to round).
double around(double x, int digits) {
    double f = power_of_ten(digits);
    double y = x * f;
    if (std::isinf(y) && std::isfinite(x)) return x;
    return std::nearbyint(y) / f;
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
    constexpr double largest = std::numeric_limits<double>::max();
    if (mn == mx) {
        // Widened within the doubles: a value at the largest one keeps it as its bound.
        mn = std::max(mn - (mn != 0 ? 0.001 * std::fabs(mn) : 0.001), -largest);
        mx = std::min(mx + (mx != 0 ? 0.001 * std::fabs(mx) : 0.001), largest);
        return linspace(mn, mx, nbins + 1);
    }
    auto e = linspace(mn, mx, nbins + 1);
    if (std::isinf(mx - mn)) e[0] = std::max((mn * 0.5 - (mx * 0.5 - mn * 0.5) * 0.001) * 2.0, -largest);
    else e[0] -= (mx - mn) * 0.001;
    return e;
}

std::vector<double> distinct_edges(double mn, double mx, int nbins) {
    std::vector<double> e = edges(mn, mx, nbins);
    if (e.size() < 2) return e;
    // The edges never decrease, so repeats stand side by side.
    e.erase(std::unique(e.begin(), e.end()), e.end());
    if (e.size() < 2) e.push_back(e.front());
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

namespace {
// The position of `v` among the sorted `values`, inserted (with a zero count) when it is new.
template <class T>
std::size_t slot(std::vector<T>& values, std::vector<std::int64_t>& counts, T v) {
    auto at = std::lower_bound(values.begin(), values.end(), v);
    auto k = static_cast<std::size_t>(at - values.begin());
    if (at == values.end() || *at != v) {
        values.insert(at, v);
        counts.insert(counts.begin() + static_cast<std::ptrdiff_t>(k), 0);
    }
    return k;
}
}  // namespace

ValueCounts value_counts(const double* values, std::size_t n, std::size_t limit) {
    ValueCounts out;
    double last = NAN;
    std::size_t last_slot = 0;
    for (std::size_t k = 0; k < n; ++k) {
        double v = values[k];
        if (!std::isfinite(v)) continue;
        // Runs of one value (sorted or constant columns) skip the search.
        if (v == last) {
            ++out.counts[last_slot];
            continue;
        }
        last_slot = slot(out.values, out.counts, v == 0 ? 0.0 : v);
        last = v;
        if (out.values.size() > limit) {
            out.over = true;
            break;
        }
        ++out.counts[last_slot];
    }
    return out;
}

bool all_whole(const std::vector<double>& values) {
    for (double v : values)
        if (!std::isfinite(v) || v != std::trunc(v)) return false;
    return true;
}

std::string whole_label(double v) {
    char buf[400];
    std::snprintf(buf, sizeof(buf), "%.0f", v == 0 ? 0.0 : v);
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

WholeValueCounts whole_value_counts(const WholeColumn& c, std::size_t limit) {
    WholeValueCounts out;
    for (std::size_t k = 0; k < c.n; ++k) {
        if (!c.present(k)) continue;
        std::size_t at = slot(out.values, out.counts, c.at(k));
        if (out.values.size() > limit) {
            out.over = true;
            break;
        }
        ++out.counts[at];
    }
    return out;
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

std::string whole_label(__int128 v) { return int128_text(v); }

std::string whole_left_label(const WholeRange& r, std::size_t nbins, std::size_t bin) {
    const __int128 range = r.max - r.min;
    long double left = static_cast<long double>(r.min) +
                       static_cast<long double>(range) * static_cast<long double>(bin) / static_cast<long double>(nbins);
    if (bin == 0) left -= static_cast<long double>(range) * 0.001L;
    return left_label(static_cast<double>(left));
}

}  // namespace kirv::core::cut
