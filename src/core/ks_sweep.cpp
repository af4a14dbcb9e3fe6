#include "core/ks_sweep.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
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

// One row of chunk `from` on the left of candidates `from` on.
KIRV_VECTOR_CLONES void add_from(double* __restrict counts, std::size_t from, std::size_t k_count) {
    for (std::size_t k = from; k < k_count; ++k) counts[k] += 1.0;
}

// One group of equal ranks has been added: every candidate's sides are measured at that value.
// `l1`, `l2`: the left sides' counts so far; `t1`, `t2`: the node's.
KIRV_VECTOR_CLONES void measure(Track& left, Track& right, const double* l1, const double* l2, double t1, double t2,
                               std::size_t k_count, std::vector<std::uint8_t>& touch) {
    // First the exact distances of every candidate (a loop the compiler vectorises), then the few
    // candidates whose largest distance may change, found eight at a time.
    std::uint8_t* __restrict flags = touch.data();
    const double* __restrict a1 = l1;
    const double* __restrict a2 = l2;
    const double *__restrict ln1 = left.n1.data(), *__restrict ln2 = left.n2.data(), *__restrict lex = left.exact.data();
    const double *__restrict rn1 = right.n1.data(), *__restrict rn2 = right.n2.data(),
                 *__restrict rex = right.exact.data();
    for (std::size_t k = 0; k < k_count; ++k) {
        const double el = std::fabs(a1[k] * ln2[k] - a2[k] * ln1[k]);
        const double r1 = t1 - a1[k], r2 = t2 - a2[k];
        const double er = std::fabs(r1 * rn2[k] - r2 * rn1[k]);
        flags[k] = static_cast<std::uint8_t>((el >= lex[k] ? 1 : 0) | (er >= rex[k] ? 2 : 0));
    }
    for (std::size_t from = 0; from < k_count; from += 8) {
        std::uint64_t word;
        std::memcpy(&word, flags + from, sizeof word);  // `touch` has room for a last full word
        if (!word) continue;
        for (std::size_t k = from, to = std::min(k_count, from + 8); k < to; ++k) {
            if (flags[k] & 1) offer(left, k, l1[k], l2[k]);
            if (flags[k] & 2) offer(right, k, t1 - l1[k], t2 - l2[k]);
        }
    }
}

}  // namespace

std::vector<Candidate> sweep(const Table& base, const Table& other, std::size_t k_count, Layout layout) {
    if (base.n + base.n_missing > kMaxRows || other.n + other.n_missing > kMaxRows)
        throw std::length_error("a table too large for the statistic sweep");
    const std::size_t slots = k_count + 1;  // the last: rows on no candidate's left
    auto slot = [&](std::uint32_t c) { return std::min<std::size_t>(c, k_count); };
    // Rows without a score value count on the base's sides (its row counts) and in no sample.
    std::vector<double> present1(slots, 0), present2(slots, 0), missing1(slots, 0);
    for (std::size_t i = 0; i < base.n; ++i) ++present1[slot(base.chunk[i])];
    for (std::size_t i = 0; i < other.n; ++i) ++present2[slot(other.chunk[i])];
    for (std::size_t i = 0; i < base.n_missing; ++i) ++missing1[slot(base.missing_chunk[i])];

    // The left side of candidate k from per-chunk counts.
    auto left_of = [&](const std::vector<double>& per_chunk, std::size_t k, double& running) {
        if (layout == Layout::Single) return per_chunk[k];
        running += per_chunk[k];
        return running;
    };
    double all1 = 0, all2 = 0, all_missing1 = 0;
    for (std::size_t s = 0; s < slots; ++s) {
        all1 += present1[s];
        all2 += present2[s];
        all_missing1 += missing1[s];
    }

    std::vector<Candidate> out(k_count);
    Track left, right;
    init_track(left, k_count);
    init_track(right, k_count);
    double run_p1 = 0, run_p2 = 0, run_m1 = 0;
    const double inf = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < k_count; ++k) {
        const double p1 = left_of(present1, k, run_p1), p2 = left_of(present2, k, run_p2);
        const double m1 = left_of(missing1, k, run_m1);
        Candidate& c = out[k];
        c.nl = static_cast<std::uint64_t>(p1 + m1);
        c.nr = static_cast<std::uint64_t>(all1 + all_missing1) - c.nl;
        c.left.n1 = static_cast<std::uint64_t>(p1);
        c.left.n2 = static_cast<std::uint64_t>(p2);
        c.right.n1 = static_cast<std::uint64_t>(all1 - p1);
        c.right.n2 = static_cast<std::uint64_t>(all2 - p2);
        left.n1[k] = p1;
        left.n2[k] = p2;
        right.n1[k] = all1 - p1;
        right.n2[k] = all2 - p2;
        if (p1 == 0 || p2 == 0) left.exact[k] = inf;
        if (all1 - p1 == 0 || all2 - p2 == 0) right.exact[k] = inf;
    }

    // One pass over both tables' rows in rank order, a group of equal ranks at a time.
    std::vector<double> chunk1(slots, 0), chunk2(slots, 0), l1(k_count, 0), l2(k_count, 0);
    std::vector<std::uint8_t> touch(k_count + 8, 0);
    double t1 = 0, t2 = 0;
    std::size_t i = 0, j = 0;
    while (i < base.n || j < other.n) {
        std::int32_t r = i < base.n ? base.rank[i] : other.rank[j];
        if (j < other.n && other.rank[j] < r) r = other.rank[j];
        const std::size_t i0 = i, j0 = j;
        for (; i < base.n && base.rank[i] == r; ++i, ++t1) ++chunk1[slot(base.chunk[i])];
        for (; j < other.n && other.rank[j] == r; ++j, ++t2) ++chunk2[slot(other.chunk[j])];
        if (layout == Layout::Single) {
            measure(left, right, chunk1.data(), chunk2.data(), t1, t2, k_count, touch);
            continue;
        }
        // The left counts: a row of chunk c adds to candidates c on; a group of few rows is added row
        // by row (no running sum along the candidates), a larger one by the sums of the chunks.
        if (i - i0 + j - j0 <= 4) {
            for (std::size_t q = i0; q < i; ++q) add_from(l1.data(), slot(base.chunk[q]), k_count);
            for (std::size_t q = j0; q < j; ++q) add_from(l2.data(), slot(other.chunk[q]), k_count);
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
    return sweep(ta, tb, 1, Layout::Single).front().left.d;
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

namespace {

// ln k! for k up to the largest pooled sample of the exact method, made once.
const std::vector<double>& log_factorials() {
    static const std::vector<double> table = [] {
        std::vector<double> t(2 * kExactUpTo + 2);
        for (std::size_t k = 0; k < t.size(); ++k) t[k] = std::lgamma(static_cast<double>(k) + 1);
        return t;
    }();
    return table;
}

// ln C(n, k) for whole numbers within the table.
double log_choose_whole(const std::vector<double>& f, std::int64_t n, std::int64_t k) {
    return f[static_cast<std::size_t>(n)] - f[static_cast<std::size_t>(k)] - f[static_cast<std::size_t>(n - k)];
}

// 1 / k for k up to the largest pooled sample of the exact method, made once.
const std::vector<double>& reciprocals() {
    static const std::vector<double> table = [] {
        std::vector<double> t(2 * kExactUpTo + 2, 0.0);
        for (std::size_t k = 1; k < t.size(); ++k) t[k] = 1.0 / static_cast<double>(k);
        return t;
    }();
    return table;
}

// The masses of one step's draws from one position of the walk, by the number j drawn, kept for the
// next position (one count higher) of the same step: those follow from these by a factor each,
// with no running product, so that a row costs a few multiplications per mass. Evaluated afresh
// every kCarried positions, so that the rounding of the factors never adds up.
struct Row {
    static constexpr int kCarried = 32;
    int step = -1, carried = 0;
    std::int64_t c = -2, jlo = 0, jhi = -1;
    std::vector<double> mass;  // mass[j], j in [jlo, jhi]
    // Whether the row of position c of step i can be carried from the one kept, over [jlo, jhi].
    bool follows(int i, std::int64_t position, std::int64_t lo, std::int64_t hi) const {
        return step == i && c == position - 1 && carried < kCarried && lo >= jlo - 1 && lo < hi && hi <= jhi;
    }
    void keep(int i, std::int64_t position, std::int64_t lo, std::int64_t hi, bool fresh) {
        step = i;
        c = position;
        jlo = lo;
        jhi = hi;
        carried = fresh ? 0 : carried + 1;
    }
};

// The probability masses pmf(j) for j in [from, to] into out[0 .. to - from]: evaluated where the
// range comes nearest the mode (where they are largest) and carried outward by the ratios
// up(j) = pmf(j + 1) / pmf(j) and down(j) = pmf(j - 1) / pmf(j), so that no mass that counts
// underflows.
template <class Log, class Up, class Down>
void masses(std::int64_t from, std::int64_t to, std::int64_t mode, const Log& log_pmf, const Up& up, const Down& down,
            double* out) {
    const std::int64_t start = std::clamp(mode, from, to);
    double v = std::exp(log_pmf(start));
    out[start - from] = v;
    for (std::int64_t j = start; j < to; ++j) out[j + 1 - from] = v = v * up(j);
    v = out[start - from];
    for (std::int64_t j = start; j > from; --j) out[j - 1 - from] = v = v * down(j);
}

// 1 - P(the walk stays inside the band at every step): the walk starts at 0; `band(i, lo, hi)`
// gives the values inside the band at step i (1-based; false: none), `step(i, c, from, to, out)`
// the probabilities of moving from c at step i - 1 to each value of [from, to] at step i (it
// narrows the range to the values it can reach; false: none).
template <class Band, class Step>
double walk_exit(int steps, const Band& band, const Step& step, double enough) {
    std::vector<double> inside{1.0}, next, row;
    std::int64_t lo = 0, hi = 0;
    for (int i = 1; i <= steps; ++i) {
        if (i > 1 && enough <= 1.0) {
            // The mass that left by now bounds the whole walk's from below: once it is enough, the
            // rest of the walk can only add to it.
            double kept = 0.0;
            for (double v : inside) kept += v;
            if (1.0 - kept >= enough) return 1.0 - kept;
        }
        std::int64_t nlo, nhi;
        if (!band(i, nlo, nhi)) return 1.0;
        next.assign(static_cast<std::size_t>(nhi - nlo + 1), 0.0);
        row.resize(next.size());
        for (std::int64_t c = lo; c <= hi; ++c) {
            const double mass = inside[static_cast<std::size_t>(c - lo)];
            if (mass == 0.0) continue;
            std::int64_t from = nlo, to = nhi;
            if (!step(i, c, from, to, row.data())) continue;
            for (std::int64_t k = from; k <= to; ++k)
                next[static_cast<std::size_t>(k - nlo)] += mass * row[static_cast<std::size_t>(k - from)];
        }
        inside.swap(next);
        lo = nlo;
        hi = nhi;
    }
    double kept = 0.0;
    for (double v : inside) kept += v;
    return 1.0 - kept;
}

// The walk of the first sample's count among the first t values of the pooled sample, outside
// |c * (m + n) - t * m| < reach, at `points` positions.
double hypergeometric_walk(std::int64_t m, std::int64_t n, std::int64_t reach, int points, double enough) {
    const std::vector<double>& f = log_factorials();
    const std::vector<double>& inv = reciprocals();
    Row row;
    const std::int64_t total = m + n;
    std::vector<std::int64_t> at{0};
    for (int i = 1; i <= points; ++i) {
        const std::int64_t t = total * i / (points + 1);
        if (t > at.back() && t < total) at.push_back(t);
    }
    auto band = [&](int i, std::int64_t& lo, std::int64_t& hi) {
        const std::int64_t t = at[static_cast<std::size_t>(i)];
        lo = std::max<std::int64_t>({floor_div(t * m - reach, total) + 1, 0, t - n});
        hi = std::min<std::int64_t>({floor_div(t * m + reach + total - 1, total) - 1, t, m});
        return lo <= hi;
    };
    auto step = [&](int i, std::int64_t c, std::int64_t& from, std::int64_t& to, double* out) {
        const std::int64_t t = at[static_cast<std::size_t>(i - 1)], dt = at[static_cast<std::size_t>(i)] - t;
        const std::int64_t rest = total - t, marked = m - c;
        // j of the dt values drawn are the first sample's: c + j must lie in [from, to].
        const std::int64_t jlo = std::max<std::int64_t>({from - c, 0, dt - (rest - marked)});
        const std::int64_t jhi = std::min<std::int64_t>({to - c, dt, marked});
        if (jlo > jhi) return false;
        const double R = static_cast<double>(rest), K = static_cast<double>(marked), D = static_cast<double>(dt);
        const double norm = log_choose_whole(f, rest, dt);
        auto log_pmf = [&](std::int64_t j) {
            return log_choose_whole(f, marked, j) + log_choose_whole(f, rest - marked, dt - j) - norm;
        };
        auto up = [&](std::int64_t j) {
            const double x = static_cast<double>(j);
            return (K - x) * (D - x) / ((x + 1) * (R - K - D + x + 1));
        };
        auto down = [&](std::int64_t j) {
            const double x = static_cast<double>(j);
            return x * (R - K - D + x) / ((K - x + 1) * (D - x + 1));
        };
        if (row.follows(i, c, jlo, jhi)) {
            // From the masses of position c - 1, whose count K + 1 of the first sample was one more:
            // pmf_c(j) = pmf_{c-1}(j) (K + 1 - j) / (K + 1) (R - K) / (R - K - D + j).
            const double scale = (R - K) / (K + 1);
            const double* inverse = inv.data() + (rest - marked - dt);  // 1 / (R - K - D + j) at j
            double* h = row.mass.data();
            for (std::int64_t j = std::max(jlo, row.jlo); j <= jhi; ++j)
                h[j] *= (K + 1 - static_cast<double>(j)) * scale * inverse[j];
            if (jlo < row.jlo) h[jlo] = h[jlo + 1] * down(jlo + 1);
            row.keep(i, c, jlo, jhi, false);
        } else {
            if (row.step != i) row.mass.assign(static_cast<std::size_t>(dt + 1), 0.0);
            const auto mode = static_cast<std::int64_t>(std::floor((D + 1) * (K + 1) / (R + 2)));
            masses(jlo, jhi, mode, log_pmf, up, down, row.mass.data() + jlo);
            row.keep(i, c, jlo, jhi, true);
        }
        std::copy(row.mass.begin() + jlo, row.mass.begin() + jhi + 1, out);
        from = c + jlo;
        to = c + jhi;
        return true;
    };
    return walk_exit(static_cast<int>(at.size()) - 1, band, step, enough);
}

// The walk of the count of n uniform values at most q, outside |count - n q| < x, at `points`
// evenly spaced q.
double binomial_walk(std::int64_t n, double x, int points, double enough) {
    const std::vector<double>& f = log_factorials();
    const std::vector<double>& inv = reciprocals();
    Row row;
    const double N = static_cast<double>(n);
    auto q_at = [&](int i) { return static_cast<double>(i) / (points + 1); };
    auto band = [&](int i, std::int64_t& lo, std::int64_t& hi) {
        const double centre = N * q_at(i);
        lo = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(centre - x)) + 1);
        hi = std::min<std::int64_t>(n, static_cast<std::int64_t>(std::ceil(centre + x)) - 1);
        return lo <= hi;
    };
    auto step = [&](int i, std::int64_t c, std::int64_t& from, std::int64_t& to, double* out) {
        const double q = (q_at(i) - q_at(i - 1)) / (1 - q_at(i - 1));
        const std::int64_t rest = n - c;
        const std::int64_t jlo = std::max<std::int64_t>(from - c, 0), jhi = std::min<std::int64_t>(to - c, rest);
        if (jlo > jhi) return false;
        const double R = static_cast<double>(rest), odds = q / (1 - q), lq = std::log(q), lr = std::log1p(-q);
        auto log_pmf = [&](std::int64_t j) {
            const double k = static_cast<double>(j);
            return log_choose_whole(f, rest, j) + k * lq + (R - k) * lr;
        };
        auto up = [&](std::int64_t j) { return (R - static_cast<double>(j)) / (static_cast<double>(j) + 1) * odds; };
        auto down = [&](std::int64_t j) { return static_cast<double>(j) / (R - static_cast<double>(j) + 1) / odds; };
        if (row.follows(i, c, jlo, jhi)) {
            // From the masses of position c - 1, one more value left to draw:
            // pmf_c(j) = pmf_{c-1}(j) (R + 1 - j) / ((R + 1) (1 - q)).
            const double scale = inv[static_cast<std::size_t>(rest + 1)] / (1 - q);
            double* h = row.mass.data();
            for (std::int64_t j = std::max(jlo, row.jlo); j <= jhi; ++j)
                h[j] *= (R + 1 - static_cast<double>(j)) * scale;
            if (jlo < row.jlo) h[jlo] = h[jlo + 1] * down(jlo + 1);
            row.keep(i, c, jlo, jhi, false);
        } else {
            if (row.step != i) row.mass.assign(static_cast<std::size_t>(n + 1), 0.0);
            const auto mode = static_cast<std::int64_t>(std::floor((R + 1) * q));
            masses(jlo, jhi, mode, log_pmf, up, down, row.mass.data() + jlo);
            row.keep(i, c, jlo, jhi, true);
        }
        std::copy(row.mass.begin() + jlo, row.mass.begin() + jhi + 1, out);
        from = c + jlo;
        to = c + jhi;
        return true;
    };
    return walk_exit(points, band, step, enough);
}

}  // namespace

double walk_lower_bound(std::uint64_t n1, std::uint64_t n2, double d, int points, const Margins& margins,
                        double enough) {
    const double single = lower_bound(n1, n2, d, margins);
    const double n = asymptotic_size(n1, n2);
    const bool exact = std::max(n1, n2) <= kExactUpTo;
    // The one-sample walk's table of factorials reaches as far as the exact method's pooled samples.
    if (std::isnan(d) || !(d > 0) || n1 == 0 || n2 == 0 || n > static_cast<double>(2 * kExactUpTo)) return single;
    if (single > enough) return single;
    // The walk's masses start from exponentials of sums of logarithms of factorials (up to about
    // 2 * 10**5), each good to a few parts in 10**10; the mass it keeps, near 1 - p, is off by less
    // than this.
    constexpr double kWalkRounding = 1e-9;
    // What the walks' exit must reach for the bound, its margins taken off, to pass `enough`.
    const double taken = (exact ? margins.rounding : 0.0) + (n * d * d < 2.2 ? margins.approximation : 0.0);
    const double exit_enough =
        std::isinf(enough) ? enough : ((enough + taken) / (1.0 - margins.relative) + kWalkRounding) * (1 + 1e-12);
    auto finish = [&](double bound) {
        bound -= kWalkRounding;
        bound *= 1.0 - margins.relative;
        if (exact) bound -= margins.rounding;
        if (n * d * d < 2.2) bound -= margins.approximation;
        return std::max(single, bound);
    };
    double bound = binomial_walk(static_cast<std::int64_t>(n), n * d * (1 + 1e-12), points, exit_enough);
    if (exact) {
        const auto a = static_cast<std::int64_t>(n1), b = static_cast<std::int64_t>(n2);
        const std::int64_t g = std::gcd(a, b), lcm = (a / g) * b;
        const double h = std::nearbyint(d * static_cast<double>(lcm));
        if (h == 0) return single;
        // The bound is the smaller of the two walks': where the first does not pass `enough`,
        // neither does the bound, and the first alone bounds nothing (the second may be smaller).
        if (!std::isinf(enough) && !(finish(bound) > enough)) return single;
        bound = std::min(bound, hypergeometric_walk(a, b, static_cast<std::int64_t>(h) * g, points, exit_enough));
    }
    return finish(bound);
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
