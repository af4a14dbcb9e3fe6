/*
 * Turns category-coded rows and their numeric values into rank statistics. Both public statistics
 * drop rows whose code is outside the category range before looking at the value, so a NaN there
 * has no effect. The pairwise path then sorts each category's values and merges two sorted lists
 * per pair, while the Kruskal-Wallis path ranks all kept values together and sums the ranks by
 * group. NaN must be kept out of the sorts, since it has no place in their ordering.
 */
#include "core/ranks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace kirv::core::ranks {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Twice the Mann-Whitney U of sorted `a` against sorted `b`, as an integer.
int64_t twice_u(const std::vector<double>& a, const std::vector<double>& b) {
    // Doubling keeps ties whole: for a = {2} and b = {1, 2, 3}, lo = 1 and hi = 2 give 2 * 1 + 1 =
    // 3, so U is 1.5.
    int64_t u2 = 0;
    std::size_t lo = 0, hi = 0;  // b values < x, b values <= x
    for (double x : a) {
        while (lo < b.size() && b[lo] < x) ++lo;
        // Values before lo are already known to be below x, so the second scan skips them. Both
        // cursors only move forward, which is why both inputs must be sorted.
        if (hi < lo) hi = lo;
        while (hi < b.size() && b[hi] <= x) ++hi;
        u2 += 2 * static_cast<int64_t>(lo) + static_cast<int64_t>(hi - lo);
    }
    return u2;
}

// Average ranks of `v` and the tie term sum(t^3 - t) over its blocks of equal values.
std::vector<double> ranks_and_ties(const double* v, std::size_t n, double* tie_sum) {
    std::vector<std::pair<double, std::size_t>> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = {v[i], i};
    std::sort(order.begin(), order.end());
    std::vector<double> ranks(n);
    double ties = 0;
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i + 1;
        while (j < n && order[j].first == order[i].first) ++j;
        // For {5, 3, 5} the two fives take sorted places 2 and 3: i = 1 and j = 3 give rank 2.5,
        // and the tie term grows by 8 - 2 = 6.
        double rank = 0.5 * static_cast<double>(i + 1 + j);  // mean of i+1 .. j
        for (std::size_t t = i; t < j; ++t) ranks[order[t].second] = rank;
        double t = static_cast<double>(j - i);
        ties += t * t * t - t;
        i = j;
    }
    if (tie_sum) *tie_sum = ties;
    return ranks;
}

}  // namespace

double largest_magnitude(const std::vector<double>& r) {
    if (r.empty()) return kNaN;
    double best = r[0];
    for (std::size_t i = 1; i < r.size(); ++i)
        if (std::fabs(r[i]) > std::fabs(best)) best = r[i];
    return best;
}

std::vector<double> average_ranks(const double* v, std::size_t n) { return ranks_and_ties(v, n, nullptr); }

std::vector<double> rank_biserial_pairs(const int64_t* codes, const double* y, std::size_t n,
                                        std::size_t n_categories) {
    std::vector<char> has_nan(n_categories, 0);
    std::vector<std::size_t> rows;
    rows.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        int64_t c = codes[i];
        if (c < 0 || static_cast<std::size_t>(c) >= n_categories) continue;
        // One NaN spoils its whole category, but pairs of other categories keep their result.
        if (std::isnan(y[i])) has_nan[c] = 1;
        else rows.push_back(i);
    }
    std::vector<std::vector<double>> sorted(n_categories);
    for (std::size_t i : rows) sorted[codes[i]].push_back(y[i]);
    for (auto& values : sorted) std::sort(values.begin(), values.end());

    std::vector<double> out;
    out.reserve(n_categories * (n_categories > 0 ? n_categories - 1 : 0) / 2);
    for (std::size_t a = 0; a < n_categories; ++a) {
        for (std::size_t b = a + 1; b < n_categories; ++b) {
            // A NaN is still pushed, so that a pair's position in the result depends only on the
            // number of categories.
            if (has_nan[a] || has_nan[b] || sorted[a].empty() || sorted[b].empty()) {
                out.push_back(kNaN);
                continue;
            }
            double u = static_cast<double>(twice_u(sorted[a], sorted[b])) / 2.0;
            double na = static_cast<double>(sorted[a].size()), nb = static_cast<double>(sorted[b].size());
            // Maps U from 0 .. na * nb onto -1 .. 1; U = 1.5 with sizes 1 and 3 gives 0.
            out.push_back(2.0 * u / (na * nb) - 1.0);
        }
    }
    return out;
}

double kruskal_h(const int64_t* codes, const double* y, std::size_t n, std::size_t n_categories) {
    std::vector<double> values;
    std::vector<int64_t> groups;
    values.reserve(n);
    groups.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        int64_t c = codes[i];
        if (c < 0 || static_cast<std::size_t>(c) >= n_categories) continue;
        if (std::isnan(y[i])) return kNaN;
        values.push_back(y[i]);
        groups.push_back(c);
    }
    const std::size_t total = values.size();
    if (total == 0) return kNaN;
    // Tie correction 1 - sum(t^3 - t) / (N^3 - N) over the blocks of equal values.
    double tie_sum = 0;
    std::vector<double> ranks = ranks_and_ties(values.data(), total, &tie_sum);
    double size = static_cast<double>(total);
    // A single value would make the divisor N^3 - N zero, so it gets no correction.
    double ties = size < 2 ? 1.0 : 1.0 - tie_sum / (size * size * size - size);
    if (ties == 0) return kNaN;

    std::vector<double> rank_sum(n_categories, 0.0);
    std::vector<int64_t> count(n_categories, 0);
    for (std::size_t i = 0; i < total; ++i) {
        rank_sum[groups[i]] += ranks[i];
        ++count[groups[i]];
    }
    double ssbn = 0;
    for (std::size_t g = 0; g < n_categories; ++g) {
        // A category without rows makes the whole statistic NaN, and this also avoids dividing by
        // zero.
        if (count[g] == 0) return kNaN;
        ssbn += rank_sum[g] * rank_sum[g] / static_cast<double>(count[g]);
    }
    // Groups {1, 2} and {3, 4} have rank sums 3 and 7, so ssbn = 4.5 + 24.5 = 29 and h = 0.6 * 29
    // - 15 = 2.4.
    double h = 12.0 / (size * (size + 1)) * ssbn - 3 * (size + 1);
    return h / ties;
}

}  // namespace kirv::core::ranks
