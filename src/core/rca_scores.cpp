/*
 * Scores one side of a candidate split, either by a rate, by prediction consistency between two
 * groups, or by the drift between two samples. The rate and drift scorers add rows into a flat
 * record of counts and later compute the score from that record alone, so the slot layout must
 * agree between adding and scoring. The fairness scorer keeps no record and works from the side's
 * row list each time. Drift codes are prepared beforehand by the binning functions at the end, and
 * undefined scores are passed on as NaN.
 */
#include "core/rca_scores.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/histogram.hpp"
#include "core/neighbors.hpp"
#include "core/pooled_stats.hpp"

namespace kirv::core::rca_scores {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// ------------------------------------------------------------------------------------------
// Metric trees
// ------------------------------------------------------------------------------------------

double numpy_round2(double x) {
    // NumPy multiplies, rounds half to even (rint) and divides, each step rounded on its own.
    return std::nearbyint(x * 100.0) / 100.0;
}

// The zero test comes before the division, so an empty group yields NaN and never an infinity.
double rate_value(Rate rate, double numerator, double denominator) {
    if (denominator == 0) return kNaN;
    double v = numerator / denominator;
    return rate == Rate::Accuracy ? numpy_round2(v) : v;
}

// The arrays are kept as pointers, not copied, so they must outlive the scorer. Groups are
// compared only when both masks are given; a single mask is ignored.
RateScorer::RateScorer(Rate rate, const std::uint8_t* numerator, const std::uint8_t* denominator,
                       const std::uint8_t* privileged, const std::uint8_t* unprivileged)
    : rate_(rate), num_(numerator), den_(denominator), priv_(privileged), unpriv_(unprivileged),
      groups_(privileged != nullptr && unprivileged != nullptr) {}

// Adds to what the record already holds instead of setting it, so batches of rows can be added one
// after another. Counting in integers first leaves one floating-point addition per slot and call.
void RateScorer::add(double* record, const Row* rows, std::size_t n) const {
    if (!groups_) {
        std::int64_t a = 0, b = 0;
        for (std::size_t i = 0; i < n; ++i) {
            Row r = rows[i];
            a += num_[r];
            b += den_[r];
        }
        record[0] += static_cast<double>(a);
        record[1] += static_cast<double>(b);
        return;
    }
    std::int64_t c[4] = {0, 0, 0, 0};
    for (std::size_t i = 0; i < n; ++i) {
        Row r = rows[i];
        // Mask bytes are reduced to 0 or 1 because they are combined bitwise below: a mask byte of
        // 2 would give 2 & 1 = 0 and lose the row. A row in both groups counts in both.
        std::int64_t p = priv_[r] != 0, u = unpriv_[r] != 0;
        c[0] += p & num_[r];
        c[1] += p & den_[r];
        c[2] += u & num_[r];
        c[3] += u & den_[r];
    }
    for (int k = 0; k < 4; ++k) record[k] += static_cast<double>(c[k]);
}

Score RateScorer::score(const double* record) const {
    if (!groups_) return Score::of(rate_value(rate_, record[0], record[1]));
    return Score::of(rate_value(rate_, record[0], record[1]) - rate_value(rate_, record[2], record[3]));
}

FairnessScorer::FairnessScorer(const double* columns, std::size_t rows, std::size_t cols, const double* pred,
                               const std::uint8_t* privileged, const std::uint8_t* unprivileged)
    : columns_(columns), rows_(rows), cols_(cols), pred_(pred), priv_(privileged), unpriv_(unprivileged) {}

namespace {
constexpr std::size_t kFairnessMinRows = 10, kFairnessNeighbours = 10, kFairnessAveraged = 5;
}

// Sorts the caller's list in place, then tries the shortcut for equal predictions before paying
// for the neighbour search. NaN predictions never compare equal, so they take the search.
double FairnessScorer::group_value(std::vector<Row>& rows) const {
    const std::size_t n = rows.size();
    if (n < kFairnessMinRows) return kNaN;
    std::sort(rows.begin(), rows.end());
    // Predictions that all agree deviate from no neighbour mean, when the mean of equal values is
    // the value itself.
    const double first = pred_[rows[0]];
    bool same = true;
    for (std::size_t i = 1; i < n && same; ++i) same = pred_[rows[i]] == first;
    if (same) {
        double s = 0;
        // Repeats the rounding of a real mean: five times 0.1 sums to 0.5 and divides back to 0.1,
        // so the shortcut applies. If the sum overflows or the mean is off by a digit, the full
        // search decides.
        for (std::size_t j = 0; j < kFairnessAveraged; ++j) s += first;
        if (std::fabs(first - s / static_cast<double>(kFairnessAveraged)) == 0.0) return numpy_round2(1.0);
    }
    // Asks for one thread when sides are already being scored concurrently, so that searches do
    // not multiply the threads.
    const unsigned threads = split_sweep::in_concurrent_sweep() ? 1 : 0;
    return numpy_round2(neighbors::consistency(columns_, rows_, cols_, rows.data(), n, pred_, kFairnessNeighbours,
                                               kFairnessAveraged, threads));
}

// Only the base rows matter; the second span is ignored. The lists are local to the call and a row
// in both groups enters both, which lets group_value reorder them freely.
Score FairnessScorer::score_rows(split_sweep::RowSpan base, split_sweep::RowSpan) const {
    std::vector<Row> priv, unpriv;
    for (std::size_t i = 0; i < base.count; ++i) {
        const Row r = base.rows[i];
        if (priv_[r]) priv.push_back(r);
        if (unpriv_[r]) unpriv.push_back(r);
    }
    // A group under 10 rows makes the difference NaN whatever the other group's value.
    if (priv.size() < kFairnessMinRows || unpriv.size() < kFairnessMinRows) return Score::of(kNaN);
    const double p = group_value(priv);
    const double u = group_value(unpriv);
    return Score::of(p - u);
}

// ------------------------------------------------------------------------------------------
// Drift trees
// ------------------------------------------------------------------------------------------

double psi(const double* expected, const double* actual, std::size_t n) {
    double total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double e = expected[i], a = actual[i];
        // Keeps the logarithm finite: e = 0.5 against a = 0 adds 0.4999 * ln(5000), about 4.26.
        // For positive shares both factors have the same sign, so no term is negative.
        if (a == 0) a = 0.0001;
        if (e == 0) e = 0.0001;
        total += (e - a) * std::log(e / a);
    }
    return total;
}

double rel_entr(double x, double y) {
    if (std::isnan(x) || std::isnan(y)) return kNaN;
    // A zero x adds nothing even when y is zero too; a negative argument, or a positive x over a
    // zero y, gives infinity.
    if (x <= 0 || y <= 0) return x == 0 && y >= 0 ? 0.0 : std::numeric_limits<double>::infinity();
    const double ratio = x / y;
    // Near a ratio of 1 the logarithm is tiny and the rounding of x / y would dominate it; log1p
    // works from the difference instead.
    if (0.5 < ratio && ratio < 2) return x * std::log1p((x - y) / y);
    if (std::numeric_limits<double>::min() < ratio && ratio < std::numeric_limits<double>::infinity())
        return x * std::log(ratio);
    // Reached when the ratio overflows or drops below the normal range: 1e200 over 1e-200 is
    // infinite, yet the two logarithms differ by about 921.
    return x * (std::log(x) - std::log(y));
}

double jensen_shannon(const double* p, const double* q, std::size_t n) {
    const double sp = numpy_sum(p, n), sq = numpy_sum(q, n);
    std::vector<double> left(n), right(n);
    for (std::size_t i = 0; i < n; ++i) {
        // An all-zero input gives 0 / 0 here, and the NaN carries through to the result.
        const double pi = p[i] / sp, qi = q[i] / sq;
        const double m = (pi + qi) / 2.0;
        left[i] = rel_entr(pi, m);
        right[i] = rel_entr(qi, m);
    }
    const double js = numpy_sum(left.data(), n) + numpy_sum(right.data(), n);
    // Two distributions that agree to their last digits can sum to a hair below zero: distance 0
    // (SciPy's square root would make it NaN).
    if (js < 0) return 0.0;
    // Shares {1, 0} and {0, 1} have the mean {0.5, 0.5}; each side sums to ln 2, so the distance
    // is sqrt(ln 2), about 0.83.
    return std::sqrt(js / 2.0);
}

namespace {

// Adds the rows' bins to `record` (one count per bin, then the number of values not missing).
void count_bins(double* record, const std::int32_t* codes, std::size_t bins, const Row* rows, std::size_t n) {
    const std::int64_t top = static_cast<std::int64_t>(bins);
    std::size_t missing = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t b = codes[rows[i]];
        if (b >= 0 && b < top) record[b] += 1.0;
        // With 3 bins, the codes 0, 2, 2, -1, -2 add 1, 0, 2 to the bins and 4 to the size: the
        // value outside the edges still counts, the missing one does not.
        missing += b == kMissingBin;
    }
    record[bins] += static_cast<double>(n - missing);
}

}  // namespace

BinnedDrift::BinnedDrift(Drift measure, const std::int32_t* base_bins, const std::int32_t* other_bins,
                         std::size_t bins, bool only_present)
    : measure_(measure), base_(base_bins), other_(other_bins), bins_(bins), only_present_(only_present) {}

void BinnedDrift::add(double* record, const Row* rows, std::size_t n) const {
    count_bins(record, base_, bins_, rows, n);
}

// The comparison histogram follows the base one and its size slot: with 3 bins, base uses slots 0
// to 3 and comparison 4 to 7.
void BinnedDrift::add_other(double* record, const Row* rows, std::size_t n) const {
    count_bins(record + bins_ + 1, other_, bins_, rows, n);
}

Score BinnedDrift::score(const double* record) const {
    const double* base = record;
    const double* other = record + bins_ + 1;
    const double nb = base[bins_], no = other[bins_];
    if (nb == 0 || no == 0) return Score::of(kNaN);
    std::vector<double> e, a;
    e.reserve(bins_);
    a.reserve(bins_);
    for (std::size_t i = 0; i < bins_; ++i) {
        // Tests counts of both samples, so a bin held by just one of them stays in, and the two
        // share vectors stay aligned.
        if (only_present_ && base[i] == 0 && other[i] == 0) continue;
        e.push_back(base[i] / nb);
        a.push_back(other[i] / no);
    }
    double v = measure_ == Drift::Psi ? psi(e.data(), a.data(), e.size()) : jensen_shannon(e.data(), a.data(), e.size());
    return Score::of(v);
}

std::vector<std::int32_t> bin_codes(const double* values, std::size_t n, const double* edges, std::size_t n_edges) {
    std::vector<std::int32_t> out(n, kOutsideBin);
    for (std::size_t i = 0; i < n; ++i)
        if (std::isnan(values[i])) out[i] = kMissingBin;
    // Fewer than two edges form no bin, and n_edges - 2 below would wrap around.
    if (n_edges < 2) return out;
    const double lo = edges[0], hi = edges[n_edges - 1];
    const std::int32_t last = static_cast<std::int32_t>(n_edges - 2);
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[i];
        // The negated test also skips NaN, which keeps the missing code set above.
        if (!(v >= lo && v <= hi)) continue;
        // The last edge not above v; the upper edge belongs to the last bin.
        std::size_t k = static_cast<std::size_t>(std::upper_bound(edges, edges + n_edges, v) - edges) - 1;
        // With edges {0, 1, 2}, the value 1 gets k = 1, while 2 gets k = 2 and is pulled back to
        // bin 1.
        out[i] = std::min(static_cast<std::int32_t>(k), last);
    }
    return out;
}

DriftCodes drift_codes(const double* base, std::size_t n_base, const double* other, std::size_t n_other,
                       const double* edges, std::size_t n_edges) {
    // Both samples share one layout, taken from their combined range, so equal codes mean the same
    // bin even if only one sample holds an infinity.
    const Range range = combined(finite_range(base, n_base), finite_range(other, n_other));
    const DriftBins layout = drift_bins(edges, n_edges, range);
    auto codes = [&](const double* values, std::size_t n) {
        std::vector<std::int32_t> out = bin_codes(values, n, edges, n_edges);
        const auto below = static_cast<std::int32_t>(layout.below);
        const auto top = static_cast<std::int32_t>(layout.total()) - 1;
        for (std::size_t i = 0; i < n; ++i) {
            // With edges {0, 1, 2} and infinities of both signs, -inf becomes 0, the edges' bins 1
            // and 2, and +inf 3. Finite values outside the edges keep kOutsideBin.
            if (out[i] >= 0) out[i] += below;
            else if (out[i] == kOutsideBin && layout.below && values[i] < 0 && std::isinf(values[i])) out[i] = 0;
            else if (out[i] == kOutsideBin && layout.above && values[i] > 0 && std::isinf(values[i])) out[i] = top;
        }
        return out;
    };
    DriftCodes out;
    out.base = codes(base, n_base);
    out.other = codes(other, n_other);
    out.bins = layout.total();
    return out;
}

// Rewrites both vectors in place through one shared table: base {2, 0, 2} and other {1, 0} become
// {0, 1, 0} and {2, 1}. Codes that are negative or not below n_codes stay as they are.
void appearance_order(std::vector<std::int32_t>& base, std::vector<std::int32_t>& other, std::size_t n_codes) {
    std::vector<std::int32_t> renumbered(n_codes, -1);
    std::int32_t next = 0;
    for (auto* codes : {&base, &other})
        for (std::int32_t& c : *codes) {
            if (c < 0 || static_cast<std::size_t>(c) >= n_codes) continue;
            if (renumbered[static_cast<std::size_t>(c)] < 0) renumbered[static_cast<std::size_t>(c)] = next++;
            c = renumbered[static_cast<std::size_t>(c)];
        }
}

}  // namespace kirv::core::rca_scores
