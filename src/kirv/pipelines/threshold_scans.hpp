// What the threshold scans share: the whole-data segment entries of the store, the one threshold
// test that the metric, feature-drift, target-drift and concept-drift scans run with their own
// names and log lines, and the drift of one column between a base and a comparison dataset
// (Scott's bin edges over both, every measure on the same binning).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "interp/interp.hpp"
#include "kirv/pipeline.hpp"
#include "kirv/pipelines/scan_checks.hpp"

namespace kirv::scans {

namespace py = pybind11;

// `a, b, ... = value` into exactly `n` items, with the interpreter's unpacking errors.
std::vector<py::object> unpack(py::handle value, std::size_t n);
std::pair<py::object, py::object> unpack2(py::handle value);

// Adds the entries of the dict `extra` (may be None) to `into`; a name `into` holds already raises the
// interpreter's TypeError for a keyword argument given twice to `who`.
void merge_keywords(py::dict& into, py::handle extra, const std::string& who);

// The default threshold intervals, (lower, upper). Each can flag a real effect and none flags its
// absence:
// - accuracy metrics (accuracy, true positive and true negative rates) fall below 0.5 (the lower
//   side is the one tested by default);
// - bias metrics, absolute differences between the privileged and the unprivileged group, exceed
//   0.1 (upper side); parity, 0.0, is inside;
// - the root-cause bias search scores a segment by the signed difference privileged minus
//   unprivileged: segments where the privileged group is ahead by more than 0.1 (upper side of
//   (-0.1, 0.1)); testing the lower side too finds those where the unprivileged group is;
// - drift and concept-drift measures exceed 0.2 (upper side); no drift, 0.0, is inside;
// - the Kolmogorov-Smirnov drift measure is a p-value, small when the samples differ: below 0.05
//   (lower side of (0.05, 1.0)). The drift scans test each measure on its own side by default (see
//   `tested_sides`); the concept-drift scans the upper side.
struct Interval {
    double lower, upper;
    bool ignore_lower, ignore_upper;  // the sides left untested by default
};
constexpr Interval kAccuracyInterval{0.5, 1.0, false, true};
constexpr Interval kBiasInterval{0.0, 0.1, true, false};
constexpr Interval kSignedBiasInterval{-0.1, 0.1, true, false};
constexpr Interval kDriftInterval{0.0, 0.2, true, false};
constexpr double kKsLower = 0.05, kKsUpper = 1.0;

// The sides of a measure's interval that are tested, from the two switches as a caller gives them
// (true: the side is ignored; false: it is tested). For a drift measure (`drift`) a switch left None
// tests the measure on the side where it signals drift: below for the Kolmogorov-Smirnov p-value,
// above for the others (drift_measures::drifts_below); and it tests its side whenever the other
// switch ignores the other side. Elsewhere None reads as false.
struct TestedSides {
    bool lower, upper;
};
TestedSides tested_sides(py::handle ignore_lower, py::handle ignore_upper, py::handle measure, bool drift);

// `thresholds` (a dict of intervals by measure name, or None) with the Kolmogorov-Smirnov measure's
// default interval added when it is among `measures` (may be None) and has no interval of its own.
// `thresholds` itself is returned unchanged when nothing is added.
py::object drift_threshold_lookup(py::handle thresholds, py::handle measures);

// The interval checks live with the other argument checks the scans share (scan_checks.hpp).
using checks::check_thresholds;
using checks::checked_interval;
using checks::is_nan;

// The whole-data segment of the store: `segment_masks` and `segment_business_rules` made empty
// when the store chain holds no `segment_masks`, then the label "all" added to both (an empty mask,
// the rule "all") when missing, an existing "all" left as it is. When it adds "all" and `size` is
// given, `global_segment_size` is set to what `size` returns.
void ensure_whole_data_segment(py::handle store, const std::function<py::object()>& size = {});

// What tells the threshold tests of the scans apart.
struct ThresholdTest {
    const char* prefix;        // "feature_drift", "target_drift", "concept_drift"; null: the metric scans
    const char* values_entry;  // the store entry that holds the values
    bool by_feature;           // values nested by feature: feature -> name -> value
    const char* callables;     // the step attribute with the metrics or measures
    const char* first_line;    // logged first (null: nothing)
    const char* feature_line;  // logged before each feature's values with the feature's name (null: nothing)
    bool value_lines;          // "<name> for <feature> = <value>" and "Threshold = <interval>" per value
};
extern const ThresholdTest kMetricTest, kFeatureDriftTest, kTargetDriftTest, kConceptDriftTest;

// The test step's `execute`: records the store's segments ("all" global, with the store's
// `global_segment_size` rows when it holds one), tests every value against its interval, records
// an issue on segment "all" for each value outside it and one aggregate per name and tested side.
// The sides each value is tested on follow from the step's switches (`tested_sides`). A NaN value
// cannot be tested and is never a pass: it is reported as an issue on the side tested (above unless
// only the lower side is), with a warning that names it.
void run_threshold_test(const ThresholdTest& kind, py::handle self, py::handle log, py::handle pipeline);

// The test steps' constructor: `threshold_interval`, `threshold_lookup` (a new dict when false), the
// callables and the two switches, stored under their names.
interp::Impl threshold_step_init();

// The bin edges of a continuous column by Scott's rule over both datasets (`name` is a feature or
// the target of `base`), the one rule of every drift scan, threshold and root-cause alike: equal
// bins from the smallest to the largest finite value. Infinite values shape no edge (the binned
// measures count them in bins of their own). One bin, logged, when the finite values have no
// spread. `s1`, `s2` are the column's values over all rows of each dataset; the data-frame
// datasets' statistics are computed from them natively in one pass, other datasets are asked for
// theirs. Dates and durations are cut as the seconds they count (interp::times_as_seconds).
py::object scott_breakpoints(py::handle log, py::handle base, py::handle comparison, py::handle name, py::handle s1,
                             py::handle s2, bool target);

// Every measure that applies to the column (drift_measures::applies_to) on it: measure name ->
// value, in measure order. Each measure is called
// `measure(s1, s2, is_categorical=..., breakpoints=..., **kwargs)`; the measures that bin their
// samples get the shares of one binning of the two samples. `before_each` runs before each call.
py::dict measure_column(py::handle s1, py::handle s2, py::handle is_categorical, py::handle breakpoints,
                        py::handle measures, py::handle kwargs, const std::function<void()>& before_each = {});

}  // namespace kirv::scans
