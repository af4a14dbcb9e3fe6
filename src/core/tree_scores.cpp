/*
 * Computes the side scores that the split search compares: correlation, association,
 * rank-biserial, skew and concept drift. Except for the rank-biserial score, which works from the
 * rows themselves, a side is gathered into a flat record of doubles by `add` (and `add_other` for
 * the comparison table), and `score` reads that record. The scorers that compare two groups keep
 * or derive one statistic per group and score the absolute difference. A statistic that cannot be
 * computed comes out as NaN or as an absent score, neither of which is usable in a comparison.
 */
#include "core/tree_scores.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "core/conditional.hpp"
#include "core/contingency.hpp"
#include "core/pooled_stats.hpp"
#include "core/rca_scores.hpp"
#include "core/ranks.hpp"

namespace kirv::core::tree_scores {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// fabs keeps NaN, so an undefined statistic becomes a score that is present but not usable.
Score absolute(double v) { return Score::of(std::fabs(v)); }
}  // namespace

// ------------------------------------------------------------------------------------------
// Moments
// ------------------------------------------------------------------------------------------

// m = {n, mean a, mean b, sum (a - mean a)^2, sum (b - mean b)^2, sum (a - mean a)(b - mean b)}
void moments_add(double* m, double a, double b) {
    double n = m[0] + 1.0;
    // The deviations are taken from the old means; the sums below multiply them by deviations from
    // the new means, which gives the exact growth of each sum. For a = 1 then 3: da = 2, the mean
    // becomes 2, and m[3] grows by 2 * 1 = 2, which is (1 - 2)^2 + (3 - 2)^2. Updating the sums
    // before the means would break this.
    double da = a - m[1], db = b - m[2];
    m[0] = n;
    m[1] += da / n;
    m[2] += db / n;
    m[3] += da * (a - m[1]);
    m[4] += db * (b - m[2]);
    m[5] += da * (b - m[2]);
}

// Joins the moments of two disjoint sets of rows without revisiting the rows. Means and centred
// sums do not simply add up, so an element-wise sum would be wrong here.
void moments_merge(double* into, const double* from) {
    double na = into[0], nb = from[0];
    if (nb == 0) return;
    // Copying keeps the other record bit for bit, where the formulas below could round.
    if (na == 0) {
        std::copy(from, from + kMoments, into);
        return;
    }
    double n = na + nb;
    double da = from[1] - into[1], db = from[2] - into[2];
    // The weight turns the gap between the two means into the extra spread of the joined set. For
    // the single values 1 and 3: w = 0.5, da = 2, and the sum of squares gains 4 * 0.5 = 2, the
    // same as adding the rows one by one.
    double w = na * nb / n;
    into[3] += from[3] + da * da * w;
    into[4] += from[4] + db * db * w;
    into[5] += from[5] + da * db * w;
    into[1] += da * nb / n;
    into[2] += db * nb / n;
    into[0] = n;
}

double moments_r(const double* m) {
    double n = m[0];
    if (n < 2) return kNaN;
    // corrcoef: the covariance matrix (divided by n - 1), then each entry divided by both deviations.
    double cov = m[5] / (n - 1), sa = std::sqrt(m[3] / (n - 1)), sb = std::sqrt(m[4] / (n - 1));
    double r = cov / sa / sb;
    // A constant column has zero deviation and zero covariance, so r is 0 / 0. NaN must leave
    // before the clamp, because std::min(1.0, NaN) returns 1.0 and would report a perfect
    // correlation.
    if (std::isnan(r)) return r;
    return std::max(-1.0, std::min(1.0, r));
}

// A NaN in either column enters the means and stays in the record through later adds and merges,
// so the side then scores NaN.
void Correlation::add(double* record, const Row* rows, std::size_t n) const {
    for (std::size_t i = 0; i < n; ++i) moments_add(record, a_[rows[i]], b_[rows[i]]);
}

void Correlation::merge(double* into, const double* from) const { moments_merge(into, from); }

Score Correlation::score(const double* record) const { return absolute(moments_r(record)); }

// The record is two moment records back to back, privileged first. A row flagged in both masks
// counts in both, and a row flagged in neither is left out.
void GroupCorrelation::add(double* record, const Row* rows, std::size_t n) const {
    for (std::size_t i = 0; i < n; ++i) {
        Row r = rows[i];
        if (priv_[r]) moments_add(record, a_[r], b_[r]);
        if (unpriv_[r]) moments_add(record + kMoments, a_[r], b_[r]);
    }
}

void GroupCorrelation::merge(double* into, const double* from) const {
    moments_merge(into, from);
    moments_merge(into + kMoments, from + kMoments);
}

// The signs are kept until after the subtraction: correlations of 0.8 and -0.1 score 0.9, not 0.7.
// If one group has no defined correlation, the difference is NaN.
Score GroupCorrelation::score(const double* record) const {
    return absolute(moments_r(record) - moments_r(record + kMoments));
}

// ------------------------------------------------------------------------------------------
// Association
// ------------------------------------------------------------------------------------------

double cramers_v(const double* table, std::size_t rows, std::size_t cols, double size) {
    // `size` is the side's row count including rows with a missing code, so it can exceed the sum
    // of the table.
    if (size < 2) return kNaN;
    return contingency::cramers_v(table, rows, cols);
}

Association::Association(const std::int32_t* a, std::int32_t ka, const std::int32_t* b, std::int32_t kb,
                         const std::uint8_t* privileged, const std::uint8_t* unprivileged)
    : a_(a), b_(b), ka_(static_cast<std::size_t>(std::max(ka, 0))), kb_(static_cast<std::size_t>(std::max(kb, 0))),
      priv_(privileged), unpriv_(unprivileged) {}

// A record: the side's row count, then the table (twice, one per group, with groups).
std::size_t Association::width() const { return (priv_ ? 2 : 1) * (1 + ka_ * kb_); }

// The row count grows even when a code is missing, but a cell grows only when both codes are
// present. With kb_ = 3, codes x = 1 and y = 2 land in table[1 + 3 + 2], that is table[6].
void Association::add_to(double* table, Row r) const {
    table[0] += 1;
    std::int32_t x = a_[r], y = b_[r];
    if (x >= 0 && y >= 0) table[1 + static_cast<std::size_t>(x) * kb_ + static_cast<std::size_t>(y)] += 1;
}

void Association::add(double* record, const Row* rows, std::size_t n) const {
    std::size_t one = 1 + ka_ * kb_;
    for (std::size_t i = 0; i < n; ++i) {
        Row r = rows[i];
        // Without a privileged mask there is one table for the whole side, and the unprivileged
        // mask is not read.
        if (!priv_) {
            add_to(record, r);
            continue;
        }
        if (priv_[r]) add_to(record, r);
        if (unpriv_[r]) add_to(record + one, r);
    }
}

Score Association::score(const double* record) const {
    double v = cramers_v(record + 1, ka_, kb_, record[0]);
    if (!priv_) return absolute(v);
    // Skips the first group's row count and table: with ka_ = 2 and kb_ = 3 the second record
    // starts at index 7, its own row count first.
    const double* second = record + 1 + ka_ * kb_;
    return absolute(v - cramers_v(second + 1, ka_, kb_, second[0]));
}

// ------------------------------------------------------------------------------------------
// Rank-biserial
// ------------------------------------------------------------------------------------------

double rank_biserial(const std::int32_t* a, const double* b, const Row* rows, std::size_t n) {
    if (n < 2) return kNaN;
    // Categories numbered in their order of first appearance; missing values get no category.
    std::unordered_map<std::int32_t, std::int64_t> number;
    std::vector<std::int64_t> codes(n);
    std::vector<double> values(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::int32_t c = a[rows[i]];
        values[i] = b[rows[i]];
        if (c < 0) {
            codes[i] = -1;
            continue;
        }
        // The size is read before the insertion, so a new category gets the next free number and a
        // known one keeps its own: codes 7, 3, 7 become 0, 1, 0.
        auto it = number.emplace(c, static_cast<std::int64_t>(number.size())).first;
        codes[i] = it->second;
    }
    // The statistic compares pairs of categories, so it needs at least two among the rows.
    if (number.size() < 2) return kNaN;
    return ranks::largest_magnitude(ranks::rank_biserial_pairs(codes.data(), values.data(), n, number.size()));
}

Score RankBiserial::score_rows(RowSpan base, RowSpan) const {
    std::vector<Row> rows(base.rows, base.rows + base.count);
    // Sweeps hand over rows sorted by the split column. Since categories are numbered by first
    // appearance, row order is restored so that the numbering does not depend on the column being
    // swept. Sorting a copy leaves the caller's span alone.
    std::sort(rows.begin(), rows.end());
    if (!priv_) return absolute(rank_biserial(a_, b_, rows.data(), rows.size()));
    std::vector<Row> p, u;
    for (Row r : rows) {
        if (priv_[r]) p.push_back(r);
        if (unpriv_[r]) u.push_back(r);
    }
    return absolute(rank_biserial(a_, b_, p.data(), p.size()) - rank_biserial(a_, b_, u.data(), u.size()));
}

// ------------------------------------------------------------------------------------------
// Skew
// ------------------------------------------------------------------------------------------

// record = {privileged rows, privileged positives, unprivileged rows, unprivileged positives}
void Skew::add(double* record, const Row* rows, std::size_t n) const {
    for (std::size_t i = 0; i < n; ++i) {
        Row r = rows[i];
        double positive = pos_[r] ? 1.0 : 0.0;
        if (priv_[r]) {
            record[0] += 1;
            record[1] += positive;
        }
        if (unpriv_[r]) {
            record[2] += 1;
            record[3] += positive;
        }
    }
}

Score Skew::score(const double* record) const {
    // A side holding one group only has no gap between the groups to measure.
    if (record[0] == 0 || record[2] == 0) return Score{};
    // With 6 of 10 privileged and 3 of 10 unprivileged rows positive, the score is |0.3 - 0.6| =
    // 0.3.
    return Score::of(std::fabs(record[3] / record[2] - record[1] / record[0]));
}

// ------------------------------------------------------------------------------------------
// Concept drift
// ------------------------------------------------------------------------------------------

double kl_divergence(const double* p, const double* q, std::size_t n) {
    // The inputs need not sum to 1, as each is divided by its own total: counts {1, 3} are
    // compared as {0.25, 0.75}.
    const double sp = numpy_sum(p, n), sq = numpy_sum(q, n);
    std::vector<double> terms(n);
    for (std::size_t i = 0; i < n; ++i) terms[i] = rca_scores::rel_entr(1.0 * p[i] / sp, 1.0 * q[i] / sq);
    return numpy_sum(terms.data(), n);
}

double jensen_shannon_distance(const double* p, const double* q, std::size_t n) {
    return rca_scores::jensen_shannon(p, q, n);
}

// Tells whether the infinite terms, those with p > 0 and q = 0, come only from target classes
// marked in `lacking`. For p = {0.5, 0.5} and q = {1, 0} the answer is lacking[1]. With no such
// term the result is false.
bool divergence_untestable(const double* p, const double* q, std::size_t n, const std::uint8_t* lacking) {
    bool infinite = false;
    for (std::size_t t = 0; t < n; ++t) {
        if (!(p[t] > 0) || q[t] != 0) continue;
        // This class does occur elsewhere in the comparison rows, so its absence here is a real
        // difference and the infinity stands.
        if (!lacking[t]) return false;
        infinite = true;
    }
    return infinite;
}

// The table is laid out by target class, then feature class, the reverse of a `ConceptDrift`
// record. NaN cells count as empty, and a row's scan stops at its first filled cell.
std::vector<std::uint8_t> lacking_target_classes(const double* comparison, std::size_t T, std::size_t F) {
    std::vector<std::uint8_t> lacking(T, 1);
    for (std::size_t t = 0; t < T; ++t)
        for (std::size_t f = 0; f < F && lacking[t]; ++f) {
            const double v = comparison[t * F + f];
            if (!std::isnan(v) && v != 0) lacking[t] = 0;
        }
    return lacking;
}

double with_untestable(double largest, bool any_untestable) {
    // An infinite divergence stays the largest whatever the untestable ones might have been. A
    // finite one, say 0.4, cannot be known to be the largest and gives NaN.
    if (!any_untestable || largest == std::numeric_limits<double>::infinity()) return largest;
    return kNaN;
}

double concept_measure(ConceptMeasure measure, const double* p, const double* q, std::size_t n) {
    switch (measure) {
        case ConceptMeasure::KullbackLeibler:
            return kl_divergence(p, q, n);
        case ConceptMeasure::JensenShannon:
            return jensen_shannon_distance(p, q, n);
        case ConceptMeasure::EarthMover:
            break;
    }
    double out = 0.0;
    earth_mover_columns(p, q, n, 1, &out);
    return out;
}

// record = {base counts [feature class][target class], comparison counts [feature class][target class]}
void ConceptDrift::add(double* record, const Row* rows, std::size_t n) const {
    for (std::size_t i = 0; i < n; ++i) {
        // Rows missing either class are not counted, so they are absent from the totals and the
        // distributions too.
        std::int32_t f = bf_[rows[i]], t = bt_[rows[i]];
        if (f >= 0 && t >= 0) record[static_cast<std::size_t>(f) * nt_ + static_cast<std::size_t>(t)] += 1;
    }
}

void ConceptDrift::add_other(double* record, const Row* rows, std::size_t n) const {
    // Comparison counts fill the second half of the record. With nf_ = 2 and nt_ = 3, feature
    // class 1 and target class 2 are cell 5 for a base row and cell 11 for a comparison row.
    double* other = record + nf_ * nt_;
    for (std::size_t i = 0; i < n; ++i) {
        std::int32_t f = of_[rows[i]], t = ot_[rows[i]];
        if (f >= 0 && t >= 0) other[static_cast<std::size_t>(f) * nt_ + static_cast<std::size_t>(t)] += 1;
    }
}

void ConceptDrift::totals(const double* record, double& base, double& other) const {
    base = other = 0;
    for (std::size_t i = 0; i < nf_ * nt_; ++i) {
        base += record[i];
        other += record[nf_ * nt_ + i];
    }
}

bool ConceptDrift::conditional(const double* record, std::size_t f, double total_b, double total_o,
                               std::vector<double>& base, std::vector<double>& other) const {
    const double* b = record + f * nt_;
    const double* o = record + nf_ * nt_ + f * nt_;
    double nb = 0, no = 0;
    for (std::size_t t = 0; t < nt_; ++t) {
        nb += b[t];
        no += o[t];
    }
    // A feature class absent from either table has no distribution to compare. The output vectors
    // are then left as they were, so a caller must check the result before reading them.
    if (nb == 0 || no == 0) return false;
    base.resize(nt_);
    other.resize(nt_);
    // Joint share over class share: for counts {1, 3} of 10 rows, class_b is 0.4 and the result
    // {0.25, 0.75}. Dividing by nb directly is equal in algebra but can round differently in the
    // last bits.
    const double class_b = nb / total_b, class_o = no / total_o;
    for (std::size_t t = 0; t < nt_; ++t) {
        base[t] = (b[t] / total_b) / class_b;
        other[t] = (o[t] / total_o) / class_o;
    }
    return true;
}

// Serves a single feature class and sums the totals itself; `score` sums them once and calls
// `conditional` directly.
bool ConceptDrift::distributions(const double* record, std::size_t f, std::vector<double>& base,
                                 std::vector<double>& other) const {
    double total_b, total_o;
    totals(record, total_b, total_o);
    return conditional(record, f, total_b, total_o, base, other);
}

Score ConceptDrift::score(const double* record) const {
    double nb, no;
    totals(record, nb, no);
    if (nb == 0 || no == 0) return Score{};
    double best = 0.0;
    bool untestable = false;
    std::vector<double> p, q;
    // The target classes without a comparison row in the segment, found when a divergence is first
    // infinite.
    std::vector<std::uint8_t> lacking;
    for (std::size_t f = 0; f < nf_; ++f) {
        if (!conditional(record, f, nb, no, p, q)) continue;
        double d = concept_measure(measure_, p.data(), q.data(), nt_);
        if (measure_ == ConceptMeasure::KullbackLeibler && std::isinf(d)) {
            if (lacking.empty()) {
                lacking.assign(nt_, 1);
                const double* other = record + nf_ * nt_;
                for (std::size_t i = 0; i < nf_ * nt_; ++i)
                    if (other[i] > 0) lacking[i % nt_] = 0;
            }
            if (divergence_untestable(p.data(), q.data(), nt_, lacking.data())) {
                untestable = true;
                continue;
            }
        }
        // Not the same as d >= best: the negated test also holds when either side is NaN, so a NaN
        // is taken and the next measured class replaces it. Feature class `first_` sets the value
        // whatever came before.
        if (static_cast<std::int32_t>(f) == first_ || !(best > d)) best = d;
    }
    return Score::of(with_untestable(best, untestable));
}

}  // namespace kirv::core::tree_scores
