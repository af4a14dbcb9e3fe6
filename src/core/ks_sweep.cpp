#include "core/ks_sweep.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "core/simd.hpp"

namespace kirv::core::ks_sweep {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The running state of one side of every candidate: the largest exact distance |c1 * n2 - c2 * n1|
// seen so far and the largest float distance among the positions where it was reached. A side whose
// statistic is NaN starts at +inf, so it never changes.
struct Track {
    std::vector<double> n1, n2, exact, d;
};

void init_track(Track& t, std::size_t k) {
    t.n1.assign(k, 0.0);
    t.n2.assign(k, 0.0);
    t.exact.assign(k, 0.0);
    t.d.assign(k, 0.0);
}

inline void offer(Track& t, std::size_t k, double c1, double c2) {
    const double e = std::fabs(c1 * t.n2[k] - c2 * t.n1[k]);
    if (e < t.exact[k]) return;
    const double f = std::fabs(c1 / t.n1[k] - c2 / t.n2[k]);
    if (e > t.exact[k]) {
        t.exact[k] = e;
        t.d[k] = f;
    } else if (f > t.d[k]) {
        t.d[k] = f;
    }
}

// One group of equal ranks has been added: every candidate's sides are measured at that value.
// `l1`, `l2`: the left sides' counts so far; `t1`, `t2`: the node's.
KIRV_VECTOR_CLONES void measure(Track& left, Track& right, const double* l1, const double* l2, double t1, double t2,
                                std::size_t k_count, std::vector<std::uint8_t>& touch) {
    // First the exact distances of every candidate (a loop the compiler vectorises), then the few
    // candidates whose largest distance may change.
    for (std::size_t k = 0; k < k_count; ++k) {
        const double el = std::fabs(l1[k] * left.n2[k] - l2[k] * left.n1[k]);
        const double r1 = t1 - l1[k], r2 = t2 - l2[k];
        const double er = std::fabs(r1 * right.n2[k] - r2 * right.n1[k]);
        touch[k] = static_cast<std::uint8_t>((el >= left.exact[k]) | ((er >= right.exact[k]) << 1));
    }
    for (std::size_t k = 0; k < k_count; ++k) {
        if (!touch[k]) continue;
        if (touch[k] & 1) offer(left, k, l1[k], l2[k]);
        if (touch[k] & 2) offer(right, k, t1 - l1[k], t2 - l2[k]);
    }
}

}  // namespace

std::vector<Candidate> sweep(const Table& base, const Table& other, std::size_t k_count, Layout layout,
                             bool missing_is_nan) {
    if (base.n + base.n_missing > kMaxRows || other.n + other.n_missing > kMaxRows)
        throw std::length_error("a table too large for the statistic sweep");
    const std::size_t slots = k_count + 1;  // the last: rows on no candidate's left
    auto slot = [&](std::uint32_t c) { return std::min<std::size_t>(c, k_count); };
    std::vector<double> present1(slots, 0), present2(slots, 0), missing1(slots, 0), missing2(slots, 0);
    for (std::size_t i = 0; i < base.n; ++i) ++present1[slot(base.chunk[i])];
    for (std::size_t i = 0; i < other.n; ++i) ++present2[slot(other.chunk[i])];
    for (std::size_t i = 0; i < base.n_missing; ++i) ++missing1[slot(base.missing_chunk[i])];
    for (std::size_t i = 0; i < other.n_missing; ++i) ++missing2[slot(other.missing_chunk[i])];

    // The left side of candidate k from per-chunk counts.
    auto left_of = [&](const std::vector<double>& per_chunk, std::size_t k, double& running) {
        if (layout == Layout::Single) return per_chunk[k];
        running += per_chunk[k];
        return running;
    };
    double all1 = 0, all2 = 0, all_missing1 = 0, all_missing2 = 0;
    for (std::size_t s = 0; s < slots; ++s) {
        all1 += present1[s];
        all2 += present2[s];
        all_missing1 += missing1[s];
        all_missing2 += missing2[s];
    }

    std::vector<Candidate> out(k_count);
    Track left, right;
    init_track(left, k_count);
    init_track(right, k_count);
    double run_p1 = 0, run_p2 = 0, run_m1 = 0, run_m2 = 0;
    const double inf = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < k_count; ++k) {
        const double p1 = left_of(present1, k, run_p1), p2 = left_of(present2, k, run_p2);
        const double m1 = left_of(missing1, k, run_m1), m2 = left_of(missing2, k, run_m2);
        Candidate& c = out[k];
        c.nl = static_cast<std::uint64_t>(p1 + m1);
        c.nr = static_cast<std::uint64_t>(all1 + all_missing1) - c.nl;
        const bool nan_left = missing_is_nan && (m1 + m2 > 0);
        const bool nan_right = missing_is_nan && (all_missing1 - m1 + all_missing2 - m2 > 0);
        c.left.n1 = static_cast<std::uint64_t>(p1);
        c.left.n2 = static_cast<std::uint64_t>(p2);
        c.right.n1 = static_cast<std::uint64_t>(all1 - p1);
        c.right.n2 = static_cast<std::uint64_t>(all2 - p2);
        left.n1[k] = p1;
        left.n2[k] = p2;
        right.n1[k] = all1 - p1;
        right.n2[k] = all2 - p2;
        if (nan_left || p1 == 0 || p2 == 0) left.exact[k] = inf;
        if (nan_right || all1 - p1 == 0 || all2 - p2 == 0) right.exact[k] = inf;
    }

    // One pass over both tables' rows in rank order, a group of equal ranks at a time.
    std::vector<double> chunk1(slots, 0), chunk2(slots, 0), l1(k_count, 0), l2(k_count, 0);
    std::vector<std::uint8_t> touch(k_count, 0);
    double t1 = 0, t2 = 0;
    std::size_t i = 0, j = 0;
    while (i < base.n || j < other.n) {
        std::int32_t r = i < base.n ? base.rank[i] : other.rank[j];
        if (j < other.n && other.rank[j] < r) r = other.rank[j];
        for (; i < base.n && base.rank[i] == r; ++i, ++t1) ++chunk1[slot(base.chunk[i])];
        for (; j < other.n && other.rank[j] == r; ++j, ++t2) ++chunk2[slot(other.chunk[j])];
        if (layout == Layout::Single) {
            std::copy(chunk1.begin(), chunk1.begin() + static_cast<std::ptrdiff_t>(k_count), l1.begin());
            std::copy(chunk2.begin(), chunk2.begin() + static_cast<std::ptrdiff_t>(k_count), l2.begin());
        } else {
            double a = 0, b = 0;
            for (std::size_t k = 0; k < k_count; ++k) {
                a += chunk1[k];
                b += chunk2[k];
                l1[k] = a;
                l2[k] = b;
            }
        }
        measure(left, right, l1.data(), l2.data(), t1, t2, k_count, touch);
    }
    for (std::size_t k = 0; k < k_count; ++k) {
        out[k].left.d = left.exact[k] == inf ? kNaN : left.d[k];
        out[k].right.d = right.exact[k] == inf ? kNaN : right.d[k];
    }
    return out;
}

double statistic(std::vector<std::int32_t> a, std::vector<std::int32_t> b) {
    if (a.empty() || b.empty()) return kNaN;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::vector<std::uint32_t> ca(a.size(), 0), cb(b.size(), 0);
    Table ta{a.data(), ca.data(), a.size(), nullptr, 0}, tb{b.data(), cb.data(), b.size(), nullptr, 0};
    // One candidate holding everything on its left.
    return sweep(ta, tb, 1, Layout::Single, false).front().left.d;
}

// ------------------------------------------------------------------------------------------
// The p-value
// ------------------------------------------------------------------------------------------

double asymptotic_size(std::uint64_t n1, std::uint64_t n2) {
    const double m = static_cast<double>(std::max(n1, n2)), n = static_cast<double>(std::min(n1, n2));
    return std::nearbyint(m * n / (m + n));  // NumPy's round: half to even, the default rounding mode
}

double known_pvalue(std::uint64_t n1, std::uint64_t n2, double d) {
    if (std::isnan(d) || n1 == 0 || n2 == 0) return kNaN;
    if (d <= 0.0) return 1.0;
    if (std::max(n1, n2) <= kExactUpTo) return kNaN;
    const double n = asymptotic_size(n1, n2), t = n * d;
    if (d >= 1.0) return 0.0;
    if (t <= 0.5 || (t <= 1.0 && n > 140)) return 1.0;
    if (n > 140 && t < n - 1 && d < 0.5 && t * d >= 370.0) return 0.0;
    return kNaN;
}

namespace {

// The most terms a tail sum adds.
constexpr int kTailTerms = 1 << 14;

double log_choose(double n, double k) { return std::lgamma(n + 1) - std::lgamma(k + 1) - std::lgamma(n - k + 1); }

// The sum of `pmf` over c = from, from + step, ... while c stays in [lo, hi], `next(c)` being
// pmf(c + step) / pmf(c); stops where the terms no longer add to the sum.
template <class Log, class Ratio>
double tail(std::int64_t from, int step, std::int64_t lo, std::int64_t hi, const Log& log_pmf, const Ratio& next) {
    if (from < lo || from > hi) return 0.0;
    double sum = 0.0, term = std::exp(log_pmf(from));
    std::int64_t c = from;
    for (int i = 0; i < kTailTerms && c >= lo && c <= hi; ++i, c += step) {
        sum += term;
        if (term <= sum * 1e-17) break;
        term *= next(c);
    }
    return sum;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// P(X <= a) + P(X >= b) for X hypergeometric: `draws` of `total` items, `marked` of them marked.
double hypergeometric_tails(std::int64_t total, std::int64_t marked, std::int64_t draws, std::int64_t a,
                            std::int64_t b) {
    const std::int64_t lo = std::max<std::int64_t>(0, draws - (total - marked)), hi = std::min(draws, marked);
    const double norm = log_choose(static_cast<double>(total), static_cast<double>(draws));
    const double K = static_cast<double>(marked), M = static_cast<double>(total - marked), t = static_cast<double>(draws);
    auto log_pmf = [&](std::int64_t c) {
        const double x = static_cast<double>(c);
        return log_choose(K, x) + log_choose(M, t - x) - norm;
    };
    auto up = [&](std::int64_t c) {
        const double x = static_cast<double>(c);
        return (K - x) * (t - x) / ((x + 1) * (M - t + x + 1));
    };
    auto down = [&](std::int64_t c) {
        const double x = static_cast<double>(c);
        return x * (M - t + x) / ((K - x + 1) * (t - x + 1));
    };
    return tail(std::max(b, lo), 1, lo, hi, log_pmf, up) + tail(std::min(a, hi), -1, lo, hi, log_pmf, down);
}

// P(|B - n/2| >= x) for B binomial(n, 1/2).
double binomial_tails(double n, double x) {
    const auto count = static_cast<std::int64_t>(n);
    const double half = std::log(0.5) * n;
    auto log_pmf = [&](std::int64_t k) { return log_choose(n, static_cast<double>(k)) + half; };
    auto up = [&](std::int64_t k) { return (n - static_cast<double>(k)) / (static_cast<double>(k) + 1); };
    auto down = [&](std::int64_t k) { return static_cast<double>(k) / (n - static_cast<double>(k) + 1); };
    const double a = std::floor(n / 2 - x), b = std::ceil(n / 2 + x);
    double sum = 0.0;
    if (b <= n) sum += tail(static_cast<std::int64_t>(b), 1, 0, count, log_pmf, up);
    if (a >= 0) sum += tail(static_cast<std::int64_t>(a), -1, 0, count, log_pmf, down);
    return sum;
}

}  // namespace

double lower_bound(std::uint64_t n1, std::uint64_t n2, double d, const Margins& margins) {
    if (std::isnan(d) || !(d > 0) || n1 == 0 || n2 == 0) return 0.0;
    const double n = asymptotic_size(n1, n2);
    const bool exact = std::max(n1, n2) <= kExactUpTo;
    // A hair larger a statistic: a smaller probability, so still a bound whatever the rounding of n * d.
    double bound = binomial_tails(n, n * d * (1 + 1e-12));
    if (exact) {
        // In the exact method's units: |c1 / n1 - c2 / n2| >= d where h = round(d * lcm) distances of
        // 1 / lcm, that is |c1 * N - t * n1| >= h * g for c1 of the first sample among the first t of N.
        const auto a = static_cast<std::int64_t>(n1), b = static_cast<std::int64_t>(n2);
        const std::int64_t g = std::gcd(a, b), lcm = (a / g) * b;
        const double h = std::nearbyint(d * static_cast<double>(lcm));
        if (h == 0) return 0.0;
        const std::int64_t total = a + b, t = total / 2, reach = static_cast<std::int64_t>(h) * g;
        const std::int64_t below = floor_div(t * a - reach, total), above = floor_div(t * a + reach + total - 1, total);
        bound = std::min(bound, hypergeometric_tails(total, a, t, below, above));
    }
    bound *= 1.0 - margins.relative;
    if (exact) bound -= margins.rounding;
    if (n * d * d < 2.2) bound -= margins.approximation;
    return std::max(0.0, bound);
}

double upper_bound(std::uint64_t n1, std::uint64_t n2, double d, const Margins& margins) {
    if (std::isnan(d) || !(d > 0)) return 1.0;
    const double n = asymptotic_size(n1, n2);
    const bool exact = std::max(n1, n2) <= kExactUpTo;
    double bound;
    if (!exact) {
        bound = 2.0 * std::exp(-2.0 * n * d * d);
    } else {
        const double a = static_cast<double>(n1), b = static_cast<double>(n2);
        const double root = std::sqrt(a) + std::sqrt(b);
        bound = 4.0 * std::exp(-2.0 * a * b * d * d / (root * root));
    }
    bound *= 1.0 + margins.relative;
    if (n * d * d < 2.2) bound += margins.approximation;
    else if (exact) bound += margins.rounding;
    return std::min(1.0, bound);
}

}  // namespace kirv::core::ks_sweep
