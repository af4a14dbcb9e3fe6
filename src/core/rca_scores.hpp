// Side scores of the root-cause segment trees, as split-sweep scorers over whole-table columns
// indexed by row position, and the bin edges of their drift measures.
//
// Metric trees: a rate metric is a ratio of two counts of a side's rows (accuracy: correct / rows,
// true positive rate: true positives / actual positives, true negative rate: true negatives /
// actual negatives, positive rate: predicted positives / rows). Each row contributes 0 or 1 to the
// numerator and to the denominator, so a side's record is two counts (four with the privileged and
// unprivileged groups of a comparison), added up in one sweep over the rows sorted by a column.
//
// Drift trees: the score column is binned once per tree (fixed edges, or its categories), so a
// side's record is a histogram of its base rows and one of its comparison rows, from which the
// population stability index or the Jensen-Shannon distance of the two samples' shares follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/split_sweep.hpp"

namespace kirv::core::rca_scores {

using split_sweep::Row;
using split_sweep::Score;

// ------------------------------------------------------------------------------------------
// Metric trees
// ------------------------------------------------------------------------------------------

// What a rate is a ratio of.
enum class Rate { Accuracy, TruePos, TrueNeg, Positive };

// NumPy's `round(x, 2)` of a float64: x * 100 rounded half to even, divided by 100.
double numpy_round2(double x);

// The value of a rate from its counts: NaN for an empty denominator; accuracy rounded to 2 places,
// as the accuracy metric reports it.
double rate_value(Rate rate, double numerator, double denominator);

class RateScorer : public split_sweep::Scorer {
public:
    // `numerator[r]` and `denominator[r]` (0 or 1) are row r's contributions. With `privileged` and
    // `unprivileged` (byte masks, possibly overlapping) the score is the privileged group's rate
    // minus the unprivileged group's rate; otherwise the rate of all the side's rows.
    RateScorer(Rate rate, const std::uint8_t* numerator, const std::uint8_t* denominator,
               const std::uint8_t* privileged = nullptr, const std::uint8_t* unprivileged = nullptr);
    std::size_t width() const override { return groups_ ? 4 : 2; }
    bool counts() const override { return true; }
    void add(double* record, const Row* rows, std::size_t n) const override;
    Score score(const double* record) const override;

private:
    Rate rate_;
    const std::uint8_t *num_, *den_, *priv_, *unpriv_;
    bool groups_;
};

// Individual fairness compared between groups: each group's rows of a side standardised on their own,
// each row's 10 nearest rows of its group, the consistency of predictions among them (see
// neighbors.hpp) rounded as NumPy rounds to 2 places; the score is the privileged group's value
// minus the unprivileged group's, NaN when either group has fewer than 10 rows. A side's rows
// are searched anew for every side (the standardisation, and so the neighbours, depend on them);
// a group whose predictions all agree scores 1 without a search, and a side with a group under
// 10 rows is not searched at all.
class FairnessScorer : public split_sweep::Scorer {
public:
    // `columns`: the features, column-major, `rows` values per column; `pred`: the prediction of
    // every row; `privileged`, `unprivileged`: byte masks of the groups (possibly overlapping).
    FairnessScorer(const double* columns, std::size_t rows, std::size_t cols, const double* pred,
                   const std::uint8_t* privileged, const std::uint8_t* unprivileged);
    bool additive() const override { return false; }
    bool concurrent() const override { return true; }
    std::size_t width() const override { return 0; }
    void add(double*, const Row*, std::size_t) const override {}
    Score score(const double*) const override { return Score{}; }
    Score score_rows(split_sweep::RowSpan base, split_sweep::RowSpan other) const override;

private:
    // The rounded value of one group of a side's rows (ascending), NaN under 10 rows.
    double group_value(std::vector<Row>& rows) const;
    const double* columns_;
    std::size_t rows_, cols_;
    const double* pred_;
    const std::uint8_t *priv_, *unpriv_;
};

// ------------------------------------------------------------------------------------------
// Drift trees
// ------------------------------------------------------------------------------------------

enum class Drift { Psi, JensenShannon };

// The population stability index of two share vectors of `n` bins, summed in bin order: for each
// bin (e - a) * ln(e / a), a share of 0 counting as 0.0001.
double psi(const double* expected, const double* actual, std::size_t n);
// SciPy's `rel_entr(x, y)`, with its care for close and for extreme ratios.
double rel_entr(double x, double y);
// SciPy's `jensenshannon(p, q)`: both normalised by their NumPy sums, then the square root of half
// the sum of the relative entropies of each against their mean; 0 where that sum rounds below zero.
double jensen_shannon(const double* p, const double* q, std::size_t n);

// The bin code of a missing value (as category codes give it); kOutsideBin: a value outside the edges.
constexpr std::int32_t kMissingBin = -1;
constexpr std::int32_t kOutsideBin = -2;

class BinnedDrift : public split_sweep::Scorer {
public:
    // `base_bins[r]` and `other_bins[r]` are the bins (0 .. bins-1; kMissingBin: a missing value, in
    // no bin and not counted; any other negative code: a value outside the edges, in no bin but
    // counted in the sample's size) of the base and comparison rows. A share is a bin's count over
    // the side's values of that sample that are not missing. With `only_present` the
    // bins that neither sample of the side holds are left out of the measure (categories, which a
    // side only knows when it holds them); otherwise every bin takes part (fixed edges).
    BinnedDrift(Drift measure, const std::int32_t* base_bins, const std::int32_t* other_bins, std::size_t bins,
                bool only_present);
    std::size_t width() const override { return 2 * (bins_ + 1); }
    bool counts() const override { return true; }
    void add(double* record, const Row* rows, std::size_t n) const override;
    void add_other(double* record, const Row* rows, std::size_t n) const override;
    // NaN when either sample of the side holds no value (the measures' value for an empty sample).
    Score score(const double* record) const override;

private:
    Drift measure_;
    const std::int32_t *base_, *other_;
    std::size_t bins_;
    bool only_present_;
};

// The bin of each value among `edges` (ascending, at least two), as NumPy's `histogram` counts it:
// a bin holds its lower edge, the last bin also its upper edge; NaN: kMissingBin, values outside
// the edges: kOutsideBin.
std::vector<std::int32_t> bin_codes(const double* values, std::size_t n, const double* edges, std::size_t n_edges);

// The bins of a drift tree's base and comparison values over `edges`, as the drift measures' histogram
// calculator bins the two samples (`core::drift_bins`): the edges' bins as `bin_codes` numbers them,
// after a bin of -inf and before a bin of +inf when the values hold such an infinity outside the edges.
struct DriftCodes {
    std::vector<std::int32_t> base, other;
    std::size_t bins = 0;
};
DriftCodes drift_codes(const double* base, std::size_t n_base, const double* other, std::size_t n_other,
                       const double* edges, std::size_t n_edges);

// Category codes (0 .. n_codes-1; negative: missing) renumbered in the order in which the categories
// first appear in `base` and then in `other`: the order in which the drift measures' histogram
// calculator lists the categories of two samples, so that a tree sums a measure over them as the
// measure itself does.
void appearance_order(std::vector<std::int32_t>& base, std::vector<std::int32_t>& other, std::size_t n_codes);

}  // namespace kirv::core::rca_scores
