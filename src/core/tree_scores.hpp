// Side scores of the bias and concept-drift segment trees, as split-sweep scorers over whole-table
// columns indexed by row position.
//
// Each scorer reproduces the measure its tree would call on the side's values: Pearson's r as
// NumPy's `corrcoef` gives it (point-biserial is the same coefficient of a 0/1 variable), Cramér's V
// without corrections, the rank-biserial correlation of the pair of categories with the largest
// magnitude, the gap between two groups' positive rates, and the largest Kullback-Leibler divergence
// between the conditional target distributions of two tables, class by class of a feature.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/split_sweep.hpp"

namespace kirv::core::tree_scores {

using split_sweep::Row;
using split_sweep::RowSpan;
using split_sweep::Score;

// ------------------------------------------------------------------------------------------
// Running moments of two variables (count, means, centred sums of squares and products), updated
// one row at a time and merged exactly as the parallel formulas of Chan et al. do.
// ------------------------------------------------------------------------------------------

constexpr std::size_t kMoments = 6;
void moments_add(double* m, double a, double b);
void moments_merge(double* into, const double* from);
// Pearson's r of the rows in `m` as NumPy's corrcoef computes it from the covariance matrix: NaN for
// fewer than two rows or a variable without spread.
double moments_r(const double* m);

// |r| of `a` and `b`.
class Correlation : public split_sweep::Scorer {
public:
    Correlation(const double* a, const double* b) : a_(a), b_(b) {}
    std::size_t width() const override { return kMoments; }
    void add(double* record, const Row* rows, std::size_t n) const override;
    void merge(double* into, const double* from) const override;
    Score score(const double* record) const override;

private:
    const double *a_, *b_;
};

// |r(privileged rows) - r(unprivileged rows)| of `a` and `b`; a row may be in both groups or neither.
class GroupCorrelation : public split_sweep::Scorer {
public:
    GroupCorrelation(const double* a, const double* b, const std::uint8_t* privileged, const std::uint8_t* unprivileged)
        : a_(a), b_(b), priv_(privileged), unpriv_(unprivileged) {}
    std::size_t width() const override { return 2 * kMoments; }
    void add(double* record, const Row* rows, std::size_t n) const override;
    void merge(double* into, const double* from) const override;
    Score score(const double* record) const override;

private:
    const double *a_, *b_;
    const std::uint8_t *priv_, *unpriv_;
};

// ------------------------------------------------------------------------------------------
// Cramér's V of two coded variables (negative codes: missing; the row counts towards the side's
// size, not the table).
// ------------------------------------------------------------------------------------------

// V of a table of counts (`rows` x `cols`, row-major) whose side held `size` rows: NaN for fewer than
// two rows, or fewer than two categories of either variable with counts.
double cramers_v(const double* table, std::size_t rows, std::size_t cols, double size);

class Association : public split_sweep::Scorer {
public:
    // With `privileged` and `unprivileged` set, the score is |V(privileged) - V(unprivileged)|.
    Association(const std::int32_t* a, std::int32_t ka, const std::int32_t* b, std::int32_t kb,
                const std::uint8_t* privileged = nullptr, const std::uint8_t* unprivileged = nullptr);
    std::size_t width() const override;
    void add(double* record, const Row* rows, std::size_t n) const override;
    Score score(const double* record) const override;

private:
    void add_to(double* table, Row r) const;
    const std::int32_t *a_, *b_;
    std::size_t ka_, kb_;
    const std::uint8_t *priv_, *unpriv_;
};

// ------------------------------------------------------------------------------------------
// Rank-biserial correlation of a coded variable `a` and a numeric one `b` (not additive: each side
// is ranked on its own). Categories are paired in their order of first appearance in the side's
// rows, in row order.
// ------------------------------------------------------------------------------------------

// The value of the rank-biserial measure over values at `rows` (ascending row positions).
double rank_biserial(const std::int32_t* a, const double* b, const Row* rows, std::size_t n);

class RankBiserial : public split_sweep::Scorer {
public:
    RankBiserial(const std::int32_t* a, const double* b, const std::uint8_t* privileged = nullptr,
                 const std::uint8_t* unprivileged = nullptr)
        : a_(a), b_(b), priv_(privileged), unpriv_(unprivileged) {}
    bool additive() const override { return false; }
    std::size_t width() const override { return 0; }
    void add(double*, const Row*, std::size_t) const override {}
    Score score(const double*) const override { return Score{}; }
    Score score_rows(RowSpan base, RowSpan other) const override;

private:
    const std::int32_t* a_;
    const double* b_;
    const std::uint8_t *priv_, *unpriv_;
};

// ------------------------------------------------------------------------------------------
// Skew: |positive rate of the unprivileged rows - positive rate of the privileged rows|; no score
// when either group has no row.
// ------------------------------------------------------------------------------------------

class Skew : public split_sweep::Scorer {
public:
    Skew(const std::uint8_t* privileged, const std::uint8_t* unprivileged, const std::uint8_t* positive)
        : priv_(privileged), unpriv_(unprivileged), pos_(positive) {}
    std::size_t width() const override { return 4; }
    void add(double* record, const Row* rows, std::size_t n) const override;
    Score score(const double* record) const override;

private:
    const std::uint8_t *priv_, *unpriv_, *pos_;
};

// ------------------------------------------------------------------------------------------
// Concept drift: per feature class, the target's distribution among the base rows of that class
// against its distribution among the comparison rows. Classes are fixed codes over both tables
// (negative: missing, left out of the counts).
// ------------------------------------------------------------------------------------------

// SciPy's `entropy(p, q)` of two distributions of `n` shares (each normalised to sum 1 first), with
// its digits: NumPy's sums and SciPy's `rel_entr`.
double kl_divergence(const double* p, const double* q, std::size_t n);

// SciPy's `jensenshannon(p, q)` with its digits, except that a divergence that rounding leaves a
// little below 0 (two equal distributions computed from different counts) is a distance of 0, not
// the square root of a negative number (NaN).
double jensen_shannon_distance(const double* p, const double* q, std::size_t n);

// The built-in measures between two conditional distributions of the target.
enum class ConceptMeasure { KullbackLeibler, JensenShannon, EarthMover };

// A measure's value between two distributions of `n` target classes, as the registered measure gives
// it for the two lists: SciPy's `entropy`, `jensen_shannon_distance` above, or `wasserstein_distance`
// over the positions 0 .. n-1.
double concept_measure(ConceptMeasure measure, const double* p, const double* q, std::size_t n);

// Untestable divergences. The Kullback-Leibler divergence of a feature class is infinite where the
// comparison's distribution has a zero that the base's has not. When the comparison holds the target
// class nowhere (no counted row of its table or segment has it), every class that the base has it in
// is infinite through it: that says the class is absent, not how the target depends on the feature,
// and the divergence is untestable there (a class the comparison holds elsewhere but not in this
// feature class is a change of concept, and its infinity stands).
//
// Whether the divergence of p from q (n target classes), infinite, is so only through target
// classes that `lacking` marks.
bool divergence_untestable(const double* p, const double* q, std::size_t n, const std::uint8_t* lacking);
// The target classes that the comparison's conditional table (T x F, row-major; a feature class
// without comparison rows is a column of NaN) holds in no column.
std::vector<std::uint8_t> lacking_target_classes(const double* comparison, std::size_t T, std::size_t F);
// The largest value over the classes once the untestable ones are known: an infinite value of a
// class that can be tested stands; otherwise any untestable class makes the largest value unknown
// (NaN).
double with_untestable(double largest, bool any_untestable);

class ConceptDrift : public split_sweep::Scorer {
public:
    // `first_class` is the lowest feature class that any row of either table holds: the class a
    // side's largest value starts from, whatever it is.
    ConceptDrift(const std::int32_t* base_feature, const std::int32_t* base_target, const std::int32_t* other_feature,
                 const std::int32_t* other_target, std::int32_t feature_classes, std::int32_t target_classes,
                 ConceptMeasure measure = ConceptMeasure::KullbackLeibler, std::int32_t first_class = 0)
        : bf_(base_feature), bt_(base_target), of_(other_feature), ot_(other_target),
          nf_(static_cast<std::size_t>(feature_classes)), nt_(static_cast<std::size_t>(target_classes)),
          measure_(measure), first_(first_class) {}
    std::size_t width() const override { return 2 * nf_ * nt_; }
    bool counts() const override { return true; }
    void add(double* record, const Row* rows, std::size_t n) const override;
    void add_other(double* record, const Row* rows, std::size_t n) const override;
    // No score when either table counts no row; otherwise the measure of the first class, raised by
    // any later class's value that the best so far does not exceed, over the classes with rows in
    // both tables and a testable value (NaN when a divergence is untestable, see above).
    Score score(const double* record) const override;
    // The two conditional distributions of one feature class, each P(target class | feature class)
    // computed as the conditional tables compute it ((n_tf / N) / (n_f / N), N the table's counted
    // rows); false when a table has no row of the class.
    bool distributions(const double* record, std::size_t feature_class, std::vector<double>& base,
                       std::vector<double>& other) const;

private:
    // The counted rows of each table.
    void totals(const double* record, double& base, double& other) const;
    bool conditional(const double* record, std::size_t f, double total_b, double total_o, std::vector<double>& base,
                     std::vector<double>& other) const;
    const std::int32_t *bf_, *bt_, *of_, *ot_;
    std::size_t nf_, nt_;
    ConceptMeasure measure_;
    std::int32_t first_;
};

}  // namespace kirv::core::tree_scores
