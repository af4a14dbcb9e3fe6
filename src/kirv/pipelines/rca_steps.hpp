// What the root-cause steps and pipelines share: the threshold sides they search, the interval of a
// metric or measure, the minimum segment size they derive, one tree grown and its segments numbered
// and recorded, the aggregates per name and side, and the construction of their pipelines.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "interp/interp.hpp"
#include "kirv/drift_measures.hpp"
#include "kirv/pipelines/scan_checks.hpp"

namespace kirv::rca {

namespace py = pybind11;

// One side of a threshold interval: below (the lower threshold, the tree minimising) or above.
struct Side {
    bool maximize;
    const char* suffix;  // "below_threshold", "above_threshold"
    int index;           // of the threshold in the interval
    const char* word;    // "below", "above"
};

// The sides a step searches for the metric or measure `callable`, below first: those its
// `ignore_lower` / `ignore_upper` switches leave (scans::tested_sides; for a drift measure, `drift`,
// a switch left None searches the measure's own side).
std::vector<Side> sides_of(py::handle step, py::handle callable, bool drift);

// The values a metric or measure can take: a built-in rate metric (accuracy, a true positive or
// negative rate, the rates the bias metrics compare) lies in [0, 1], its difference between two
// groups (`difference`) in [-1, 1]; drift measures as drift_measures::value_range; any other
// (-inf, inf).
drift_measures::ValueRange value_range(py::handle callable, bool is_metric, bool difference);

// The interval of a metric or measure: the step's `threshold_lookup` entry for its name, else the
// step's `threshold_interval`.
py::object interval_of(py::handle step, py::handle name);

// The threshold of a side of an interval, with the interpreter's indexing errors.
py::object threshold_of(py::handle interval, const Side& side);

// The default minimum segment size of a root-cause scan: 2 % of `rows`, rounded up (NumPy's ceiling,
// a floating value).
py::object default_min_segment_size(py::handle rows);

// The checks of a minimum segment size and of label encoders live with the other argument checks
// the scans share (scan_checks.hpp).
using checks::check_encoders;
using checks::checked_segment_size;

// The trees' minimum segment size: the step's `group_threshold`, or the default for `rows()` rows.
py::object min_samples_of(py::handle step, const std::function<py::object()>& rows);

// The constructor checks of a step, in order: its datasets (`missing` names what is missing and is
// checked when `datasets_missing`), then the two switches.
void check_step(py::handle self, bool datasets_missing, const char* needs, py::handle ignore_upper,
                py::handle ignore_lower);

// The growth settings a step hands every tree it grows, checked when the step is made so that a
// value no tree can take fails before any search starts: `max_tree_depth` and a further `max_depth`
// (whole numbers, 0 or a negative depth setting no limit), and a further `number_of_bins` (a count
// from 1; None too unless `bins_required`, where the trees bin by it themselves).
void check_tree_settings(py::handle self, py::handle max_tree_depth, py::handle further, bool bins_required);

// The numbers of the segments of one `execute` call: a rule keeps the number it got first.
struct Numbering {
    std::size_t next = 0;
    py::dict numbers;  // rule -> number
};

// Grows `tree`, numbers every segment it reports and records them in the pipeline (`update_segments`
// with the given issue name, interval, aggregate and feature, metric or measure). A segment without a
// score (NaN) cannot be tested: it is recorded, not counted as tested, and the log says how many there
// were. When the segment of all rows has none, the whole search cannot be tested: with
// `reports_untestable` it is an issue (a warning names it), else it counts as tested, as the threshold
// scans count an untestable value on the side that does not report it. `grow`, when given, grows
// the tree in place of its `build_decision_tree` (a tree grown ahead: it waits for it, and raises
// what growing it raised).
void grow_and_record(Numbering& numbering, py::handle tree, py::handle log, py::handle pipeline,
                     py::handle issue_name, py::handle interval, py::handle aggregate, py::handle feature,
                     py::handle metric, py::handle measure, bool reports_untestable,
                     const std::function<void()>& grow = nullptr);

// One tree of a side: logs the search, makes the tree (`make`), grows it and records what it found
// under `issue_name`, counted in the aggregate of the metric (`is_metric`) or measure `callable` and
// the side; the issues name `feature` when given. A threshold beyond every value `range` allows
// cannot be crossed: the tree scores the segment of all rows only (counted as tested, as the
// threshold scans count a value inside its interval). `last`: the last side searched for this
// metric or measure, which reports a segment of all rows without a score. Returns the aggregate.
py::object search_side(Numbering& numbering, py::dict& aggregates, py::handle log, py::handle pipeline, const Side& side,
                       py::handle threshold, py::handle interval, py::handle issue_name, py::handle callable,
                       bool is_metric, py::handle feature, const std::function<py::object()>& make,
                       const drift_measures::ValueRange& range, bool last, const std::function<void()>& grow = nullptr);

// The aggregate of a metric or measure and a side, made (with the interval as its threshold) and
// added to the pipeline the first time it is asked for.
py::object aggregate_of(py::dict& aggregates, py::handle pipeline, py::handle callable, const char* keyword,
                        const Side& side, py::handle issue_name, py::handle interval);

// Whether a dataset keeps its rows in data frames (`DataBackend.PANDAS`).
bool is_pandas(py::handle dataset);

// A data frame of a dataset's feature table with the given columns.
py::object frame_of(py::handle features, py::handle names);

// `frame[name] = values`, by position (the values' own labels play no part).
void set_column(py::handle frame, py::handle name, py::handle values);

// A root-cause pipeline's store: the one given, or a new one whose parent is the parent pipeline's.
py::object store_for(py::handle store, py::handle parent);

// The further keywords of a root-cause pipeline: those of `Pipeline` itself (name, issue limit,
// recording, store inheritance) and the others, which go to its step.
std::pair<py::dict, py::dict> split_keywords(py::handle kwargs);

// `cls(**named, **further)`, with the interpreter's error for a keyword given twice.
py::object call_with(py::handle cls, py::dict named, py::handle further, const std::string& who);

// `key in container`, with the interpreter's errors.
using interp::contains;

// ---------------------------------------------------------------------------------------------
// The drift and concept-drift steps and pipelines, which take the same settings
// ---------------------------------------------------------------------------------------------

// The constructor parameters of such a step (`self` first): the two datasets, the sizes, the
// thresholds and switches, the encoders, the measures, `features` (when `features`), and further
// keywords.
std::vector<interp::Param> drift_step_params(py::handle dataset_type, py::handle measures_type, bool features);
// The constructor of such a step: its checks, then the settings stored under the names the steps read.
// `bins_required`: the step's trees bin by a further `number_of_bins` themselves (concept drift).
py::object init_drift_step(interp::Args& a, bool features, bool bins_required = false);
// The constructor parameters of such a pipeline (`self` first). With `own_sides` the two switches
// default to None (each measure searched on its own side), else to the concept-drift scans' sides.
std::vector<interp::Param> drift_pipeline_params(py::handle pipeline_type, py::handle dataset_type,
                                                 py::handle measures_type, bool features, bool own_sides);
// The constructor of such a pipeline: the minimum segment size (derived from the base dataset's rows
// when none is given), its one step of `step_class` (named `step_name`) with the pipeline's further
// keywords that are not `Pipeline`'s own, then `Pipeline.__init__` with those.
py::object init_drift_pipeline(interp::Args& a, py::handle step_class, const std::string& step_name, bool features);

}  // namespace kirv::rca
