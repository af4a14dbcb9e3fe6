#include "core/eda_tree.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

namespace kirv::core::eda {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kMaxExact = 10000;  // samples up to this size take the exact method
// A count whose hypergeometric weight falls below this share of the weight met so far ends the walk.
constexpr double kNegligible = 1e-20;

}  // namespace

Target make_target(Metric metric, std::vector<std::int32_t> codes, std::int64_t k, bool undefined) {
    Target t;
    t.metric = metric;
    t.code = std::move(codes);
    t.k = k;
    t.undefined = undefined;
    t.total.assign(static_cast<std::size_t>(k), 0);
    for (std::int32_t c : t.code) ++t.total[static_cast<std::size_t>(c)];
    t.below.assign(static_cast<std::size_t>(k) + 1, 0);
    for (std::int64_t c = 0; c < k; ++c) t.below[c + 1] = t.below[c] + t.total[c];
    return t;
}

double hellinger(const std::int64_t* a, std::int64_t na, const std::int64_t* b, std::int64_t nb, std::int64_t k) {
    if (na == 0 && nb == 0) return 0.0;
    if (na == 0 || nb == 0) return kNaN;
    const double da = static_cast<double>(na), db = static_cast<double>(nb);
    double sum = 0.0;
    for (std::int64_t c = 0; c < k; ++c) {
        double e = std::sqrt(static_cast<double>(a[c]) / da) - std::sqrt(static_cast<double>(b[c]) / db);
        sum += e * e;
    }
    return std::sqrt(sum) / std::sqrt(2.0);
}

double ks_rounded(double d, std::int64_t n, std::int64_t m) {
    if (std::max(n, m) > kMaxExact || std::isnan(d)) return d;
    std::int64_t g = std::gcd(n, m);
    double lcm = static_cast<double>((n / g) * m);
    double h = std::nearbyint(d * lcm);  // round half to even, as the array library rounds
    return h / lcm;
}

double ks_ladder(const std::int64_t* below, std::int64_t n, const std::int32_t* codes, const std::int64_t* counts,
                 std::size_t v, std::int64_t m) {
    if (n <= 0 || m <= 0) return kNaN;
    const double dn = static_cast<double>(n), dm = static_cast<double>(m);
    // Between two codes of the second sample its distribution function stands still while the
    // first's rises: the largest and smallest differences lie at each code of the second sample
    // and at the last value of either sample below it (where neither sample has a value below,
    // both functions are 0, which changes neither extreme).
    double hi = 0.0, lo = 0.0;  // the largest value of both samples gives 1 - 1 = 0
    std::int64_t c = 0;
    for (std::size_t j = 0; j < v; ++j) {
        if (counts[j] == 0) continue;
        const std::size_t code = static_cast<std::size_t>(codes[j]);
        double before = static_cast<double>(below[code]) / dn - static_cast<double>(c) / dm;
        c += counts[j];
        double at = static_cast<double>(below[code + 1]) / dn - static_cast<double>(c) / dm;
        hi = std::max(hi, std::max(before, at));
        lo = std::min(lo, std::min(before, at));
    }
    double max_s = hi;
    double min_s = std::min(1.0, std::max(0.0, -lo));
    return min_s > max_s ? min_s : max_s;
}

double ks(const Target& t, const std::int32_t* codes, const std::int64_t* counts, std::size_t v, std::int64_t m) {
    if (t.undefined || m <= 0) return kNaN;
    return ks_rounded(ks_ladder(t.below.data(), t.n(), codes, counts, v, m), t.n(), m);
}

double ks_single_pvalue(std::int64_t n, std::int64_t h) {
    if (2 * h <= n) return 1.0;
    if (h > n) return 0.0;
    return 2.0 * static_cast<double>(n - h + 1) / static_cast<double>(n + 1);
}

std::int64_t ks_key(double d, std::int64_t n, std::int64_t m) {
    if (std::max(n, m) > kMaxExact) {
        std::int64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        return bits;
    }
    const std::int64_t g = std::gcd(n, m);
    return static_cast<std::int64_t>(std::nearbyint(d * static_cast<double>((n / g) * m)));
}

namespace {

// The node's codes as a ladder: for KS the distinct codes of its rows ascending, for the Hellinger
// distance every code. Fills `s.local` (per row of `rows`) and `s.node` (counts per ladder entry).
void make_ladder(const Target& t, const Row* rows, std::size_t m, Scratch& s) {
    s.local.resize(m);
    if (t.metric == Metric::Hellinger) {
        s.ladder.resize(static_cast<std::size_t>(t.k));
        std::iota(s.ladder.begin(), s.ladder.end(), 0);
        for (std::size_t i = 0; i < m; ++i) s.local[i] = t.code[rows[i]];
    } else {
        if (s.slot.size() < static_cast<std::size_t>(t.k)) s.slot.assign(static_cast<std::size_t>(t.k), -1);
        s.ladder.clear();
        for (std::size_t i = 0; i < m; ++i) {
            std::int32_t c = t.code[rows[i]];
            if (s.slot[c] < 0) {
                s.slot[c] = 0;
                s.ladder.push_back(c);
            }
        }
        std::sort(s.ladder.begin(), s.ladder.end());
        for (std::size_t j = 0; j < s.ladder.size(); ++j) s.slot[s.ladder[j]] = static_cast<std::int32_t>(j);
        for (std::size_t i = 0; i < m; ++i) s.local[i] = s.slot[t.code[rows[i]]];
        for (std::int32_t c : s.ladder) s.slot[c] = -1;
    }
    s.node.assign(s.ladder.size(), 0);
}

double distance(const Target& t, const std::int64_t* counts, std::int64_t size, const Scratch& s) {
    if (t.metric == Metric::Hellinger) return hellinger(t.total.data(), t.n(), counts, size, t.k);
    return ks(t, s.ladder.data(), counts, s.ladder.size(), size);
}

// The distances of a left side and of the rest of `s.node` (`whole` rows), for sides of 2 rows or more.
void measure_sides(const Target& t, std::int64_t n_left, std::int64_t whole, Scratch& s, SideScores& out) {
    std::int64_t n_right = whole - n_left;
    double left = 0.0, right = 0.0;
    if (n_left >= 2 && n_right >= 2) {
        left = distance(t, s.left.data(), n_left, s);
        for (std::size_t j = 0; j < s.node.size(); ++j) s.right[j] = s.node[j] - s.left[j];
        right = distance(t, s.right.data(), n_right, s);
    }
    out.left.push_back(left);
    out.right.push_back(right);
    out.n_left.push_back(n_left);
    out.n_right.push_back(n_right);
}

void clear(SideScores& out) {
    out.left.clear();
    out.right.clear();
    out.n_left.clear();
    out.n_right.clear();
}

}  // namespace

void score_cuts(const Target& t, const Row* sorted_rows, const double* sorted_values, std::size_t m,
                const std::vector<double>& cuts, SideScores& out, Scratch& s) {
    clear(out);
    std::size_t valid = m;
    while (valid > 0 && std::isnan(sorted_values[valid - 1])) --valid;
    make_ladder(t, sorted_rows, m, s);
    for (std::size_t i = 0; i < m; ++i) ++s.node[s.local[i]];
    s.left.assign(s.node.size(), 0);
    s.right.assign(s.node.size(), 0);
    std::size_t at = 0;
    for (double cut : cuts) {
        while (at < valid && sorted_values[at] <= cut) ++s.left[s.local[at++]];
        measure_sides(t, static_cast<std::int64_t>(at), static_cast<std::int64_t>(m), s, out);
    }
}

void score_groups(const Target& t, const Row* rows, const std::int32_t* group, std::size_t m, std::size_t n_groups,
                  SideScores& out, Scratch& s) {
    clear(out);
    make_ladder(t, rows, m, s);
    for (std::size_t i = 0; i < m; ++i) ++s.node[s.local[i]];
    // The node's positions by group (a counting sort).
    std::vector<std::size_t> start(n_groups + 1, 0);
    for (std::size_t i = 0; i < m; ++i)
        if (group[i] >= 0) ++start[static_cast<std::size_t>(group[i]) + 1];
    for (std::size_t g = 0; g < n_groups; ++g) start[g + 1] += start[g];
    s.order.resize(start[n_groups]);
    {
        std::vector<std::size_t> next(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < m; ++i)
            if (group[i] >= 0) s.order[next[static_cast<std::size_t>(group[i])]++] = static_cast<Row>(i);
    }
    s.left.assign(s.node.size(), 0);
    s.right.assign(s.node.size(), 0);
    for (std::size_t g = 0; g < n_groups; ++g) {
        for (std::size_t k = start[g]; k < start[g + 1]; ++k) ++s.left[s.local[s.order[k]]];
        measure_sides(t, static_cast<std::int64_t>(start[g + 1] - start[g]), static_cast<std::int64_t>(m), s, out);
        for (std::size_t k = start[g]; k < start[g + 1]; ++k) s.left[s.local[s.order[k]]] = 0;
    }
}

void count_codes(const Target& t, const Row* rows, std::size_t m, std::vector<std::int64_t>& out) {
    out.assign(static_cast<std::size_t>(t.k), 0);
    for (std::size_t i = 0; i < m; ++i) ++out[static_cast<std::size_t>(t.code[rows[i]])];
}

double score_rows(const Target& t, const Row* rows, std::size_t m, Scratch& s) {
    if (m == 0) return 0.0;
    make_ladder(t, rows, m, s);
    for (std::size_t i = 0; i < m; ++i) ++s.node[s.local[i]];
    return distance(t, s.node.data(), static_cast<std::int64_t>(m), s);
}

void cumulative_codes(const Target& t, const Row* rows, std::size_t m, std::vector<std::int64_t>& below) {
    below.assign(static_cast<std::size_t>(t.k) + 1, 0);
    for (std::size_t i = 0; i < m; ++i) ++below[static_cast<std::size_t>(t.code[rows[i]]) + 1];
    for (std::size_t c = 1; c < below.size(); ++c) below[c] += below[c - 1];
}

double ks_between(const Target& t, const std::int64_t* below, std::int64_t n, const Row* rows, std::size_t m,
                  Scratch& s) {
    if (t.undefined || n <= 0 || m == 0) return kNaN;
    make_ladder(t, rows, m, s);
    for (std::size_t i = 0; i < m; ++i) ++s.node[s.local[i]];
    const auto dm = static_cast<std::int64_t>(m);
    return ks_rounded(ks_ladder(below, n, s.ladder.data(), s.node.data(), s.ladder.size(), dm), n, dm);
}

double hellinger_tail_two_classes(std::int64_t pool, std::int64_t pool0, std::int64_t m, double d) {
    const std::int64_t pool1 = pool - pool0;
    const std::int64_t lo = std::max<std::int64_t>(0, m - pool1), hi = std::min(m, pool0);
    const std::int64_t whole[2] = {pool0, pool1};
    auto dist = [&](std::int64_t x) {
        const std::int64_t sub[2] = {x, m - x};
        return hellinger(whole, pool, sub, m, 2);
    };
    if (lo >= hi) return dist(lo) >= d ? 1.0 : 0.0;
    // The distance falls towards the count of the pool's own frequency and rises beyond it, so the
    // counts at distance d or more are those at or below `below` and at or above `above`: found by
    // bisection, then checked one count further each way against rounding.
    const double centre_d = static_cast<double>(m) * static_cast<double>(pool0) / static_cast<double>(pool);
    const std::int64_t centre = std::min(hi, std::max(lo, static_cast<std::int64_t>(std::floor(centre_d))));
    std::int64_t below = lo - 1, above = hi + 1;  // none yet
    {
        std::int64_t a = lo, b = centre;  // dist falls on [lo, centre]
        if (dist(a) >= d) {
            while (a < b) {  // the last count with dist >= d
                std::int64_t mid = a + (b - a + 1) / 2;
                if (dist(mid) >= d) a = mid;
                else b = mid - 1;
            }
            below = a;
        }
        while (below + 1 <= hi && dist(below + 1) >= d && below + 1 <= centre + 1) ++below;
    }
    {
        std::int64_t a = std::min(hi, centre + 1), b = hi;  // dist rises on [centre + 1, hi]
        if (dist(b) >= d) {
            while (a < b) {  // the first count with dist >= d
                std::int64_t mid = a + (b - a) / 2;
                if (dist(mid) >= d) b = mid;
                else a = mid + 1;
            }
            above = a;
        }
        while (above - 1 >= lo && above - 1 > below && dist(above - 1) >= d && above - 1 >= centre) --above;
    }
    if (below + 1 >= above) return 1.0;  // every count qualifies
    if (below < lo && above > hi) return 0.0;
    // Weights relative to the mode, walked down and then up while they matter.
    double mode_d = std::floor((static_cast<double>(m) + 1.0) * (static_cast<double>(pool0) + 1.0) /
                               (static_cast<double>(pool) + 2.0));
    std::int64_t mode = std::min(hi, std::max(lo, static_cast<std::int64_t>(mode_d)));
    double total = 0.0, tail = 0.0;
    auto add = [&](std::int64_t x, double w) {
        total += w;
        if (x <= below || x >= above) tail += w;
    };
    const double other = static_cast<double>(pool1 - m);  // N - K - m
    add(mode, 1.0);
    double w = 1.0;
    for (std::int64_t x = mode; x > lo; --x) {
        // w(x - 1) = w(x) * x (N - K - m + x) / ((K - x + 1)(m - x + 1))
        w *= static_cast<double>(x) * (other + static_cast<double>(x)) /
             ((static_cast<double>(pool0 - x) + 1.0) * (static_cast<double>(m - x) + 1.0));
        if (!(w > kNegligible * total)) break;
        add(x - 1, w);
    }
    w = 1.0;
    for (std::int64_t x = mode; x < hi; ++x) {
        // w(x + 1) = w(x) * (K - x)(m - x) / ((x + 1)(N - K - m + x + 1))
        w *= static_cast<double>(pool0 - x) * static_cast<double>(m - x) /
             ((static_cast<double>(x) + 1.0) * (other + static_cast<double>(x) + 1.0));
        if (!(w > kNegligible * total)) break;
        add(x + 1, w);
    }
    return std::min(1.0, tail / total);
}

}  // namespace kirv::core::eda
