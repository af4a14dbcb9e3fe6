// What the drift scans ask of the drift-measure module besides its registries.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "interp/interp.hpp"

namespace kirv::drift_measures {

namespace py = pybind11;

// The measure that a binning wrapper (a measure registered with automatic binning) calls with the
// two samples' shares; null for any other callable. A scan that has binned two samples once can
// hand the shares to every binned measure through it.
py::object binned_measure(py::handle wrapper);

// Whether `measure` is the built-in Kolmogorov-Smirnov measure.
bool is_builtin_ks(py::handle measure);

// Whether the drift measure applies to a column of that kind: the Kolmogorov-Smirnov test ranks the
// values, and categories have no order (any order would make its p-value depend on how the
// categories are spelled), so it does not apply to categorical columns. The scans leave a measure
// out of a column it does not apply to: not computed, not counted as tested.
bool applies_to(py::handle measure, bool categorical);

// Whether a measure signals drift by falling below its lower threshold: the built-in
// Kolmogorov-Smirnov measure, a p-value that is small when the samples differ. Every other drift
// and concept-drift measure grows with the drift and signals it above its upper threshold.
bool drifts_below(py::handle measure);

// The values a built-in drift or concept-drift measure can take, [lower, upper]: a p-value lies in
// [0, 1], a divergence or distance is at least 0. Other measures: (-inf, inf).
struct ValueRange {
    double lower, upper;
};
ValueRange value_range(py::handle measure);

// The built-in concept-drift measure that `measure` is (the registered callable itself), or `None`.
enum class ConceptMeasure { None, EarthMover, JensenShannon, KullbackLeibler };
ConceptMeasure builtin_concept_measure(py::handle measure);

// The values of a built-in concept-drift measure between column c of `base` and column c of
// `comparison` (two-dimensional arrays of one shape: rows are target classes, columns feature
// classes), for every column at once: what the measure gives for each pair of columns.
py::array concept_measure_columns(ConceptMeasure measure, py::handle base, py::handle comparison);

// The largest of those values over the classes: a class without rows on a side (NaN) is left out,
// and NaN comes back when no class has rows on both sides, or when a divergence is untestable (a
// target class that the comparison holds nowhere) and no testable class's divergence is infinite.
py::object largest_concept_value(ConceptMeasure measure, py::handle base, py::handle comparison);

// The two-sided p-value of SciPy's `ks_2samp(x, y)` for samples too large for its exact method:
// the statistic computed natively, the p-value from SciPy's own distribution (its compiled
// `smirnov` loop where that is what it evaluates); null where SciPy must answer itself.
py::object ks_2samp_large_pvalue(py::handle x, py::handle y);

// The p-value the Kolmogorov-Smirnov measure gives for two samples of n1 and n2 values whose
// statistic is `d` (computed as SciPy's `ks_2samp` computes it): SciPy's exact distribution for
// samples of at most 10,000 values (the function `ks_2samp` itself calls), its asymptotic one
// beyond, as `ks_2samp` chooses. NaN for a NaN statistic or an empty sample. Needs the interpreter.
// `gave_way`, when given, tells whether the exact method failed and the asymptotic one answered
// (where `ks_2samp` warns).
double ks_pvalue(std::uint64_t n1, std::uint64_t n2, double d, bool* gave_way = nullptr);
// Whether the installed SciPy has what `ks_pvalue` calls.
bool ks_pvalue_available();

// The p-values of the Kolmogorov-Smirnov measure for many pairs of samples, computed together
// (statistics and SciPy's `smirnov` sums on worker threads). While the batch lives, the measure
// called in this thread on one of these pairs (the same objects) answers from it. Pairs whose type
// has a "ks_2samp" calculation handler are left to the handler.
struct KsPair;
class KsBatch {
public:
    explicit KsBatch(const std::vector<std::pair<py::object, py::object>>& pairs);
    ~KsBatch();
    KsBatch(const KsBatch&) = delete;
    KsBatch& operator=(const KsBatch&) = delete;
    // The prepared p-value of the pair; null when it was not prepared.
    py::object answer(py::handle x, py::handle y) const;

private:
    struct Answer {
        py::object x, y, pvalue;
    };
    KsBatch* previous_;
    std::vector<Answer> answers_;
};

}  // namespace kirv::drift_measures
