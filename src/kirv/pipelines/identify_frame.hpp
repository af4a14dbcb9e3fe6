// What the bias-source and leakage identify pipelines share (identify_pipeline.cpp,
// identify_pipeline_auto.cpp): their store set-up, the thresholds dictionary of the bias-source
// pipelines, the hand-over of the parent pipeline's model, the getters of their store entries, the
// factory over a debias run, and one segment per labelled group.
#pragma once

#include <string>
#include <vector>

#include "interp/interp.hpp"

namespace kirv::identify {

namespace py = pybind11;

// The names an identify module takes from the others: typing helpers, NumPy, the pipeline, store
// and model classes, the default metrics, the measure type `measure_type` of `kirv.measures` and the
// default measures, and the steps it builds (`grouping` first).
void import_names(py::module_& m, const char* grouping, const char* measure_type);

// `cls(**kw)`.
py::object call_kw(py::handle cls, const py::dict& kw);

// The class `name` of the step library.
py::object step_class(const char* name);

// The base pipeline constructor with the step list, the parent pipeline (the argument `pipeline`)
// and the store; further keywords (the argument `kwargs`) as the caller gave them.
void init_base(py::handle self, py::handle steps, interp::Args& a, py::handle store);

// The four correlation-measure settings of the bias-source pipelines.
extern const char* const kMeasureSettings[4];

// The settings of a bias-source pipeline from its arguments: `model` (a new default model when none
// is given), `fit_metrics` ([accuracy] when none or empty), `bias_metric` (true_pos_rate when none),
// `random_seed`, the four measures and the thresholds dictionary. With `falsy_is_missing`, any false
// model or bias metric counts as none given.
void bias_source_settings(py::handle self, interp::Args& a, bool falsy_is_missing);

// The steps after the grouping step of a bias-source pipeline, appended to `steps`: the segment fit
// with the pipeline's model and metrics, the ranking by `cutoff`, the profiler with the group
// threshold `profiler_threshold`, and the protected-group statistics with `min_cluster_size` and
// the pipeline's measures.
void add_bias_source_steps(py::handle self, interp::Args& a, py::list& steps, py::handle profiler_threshold);

// `run()`: with `protected_groups` (steps that group or measure the protected groups a bias dataset
// keeps), a dataset of the store that is no bias dataset refused; with it or `reads_protected`
// (steps that measure the protected attribute's values), bias parameters of the store that name
// another of the dataset's columns as the protected attribute refused; the parent's model taken
// over (`take_parent_model`), the base run, then, with `save_segments`, the pipeline's `save_segments()`.
py::object run_method(const std::string& module, const char* cls, bool save_segments, bool protected_groups,
                      bool reads_protected = false);

// The pipeline's store: the given one; else a new store under the parent pipeline's store when a
// parent is given, a new store without parent otherwise. The store then holds (itself or through
// its parents) the dictionaries `computed_metrics`, `protected_metrics` and `diff_metrics`.
py::object identify_store(py::handle parent_pipeline, py::handle store);

// A new copy of the issue thresholds of the bias-source pipelines (issue name -> (lower, upper)).
py::dict bias_source_thresholds();

// A new default identify model (each pipeline built without a model gets its own).
py::object default_model();

// Logs the warning about evaluating a fitted model when `model` is fitted.
void warn_if_fitted(py::handle pipeline, py::handle model);

// At the start of a run: when the pipeline's parent has a `model` attribute, logs "Using parent
// model" and gives that model to the pipeline and to every step or nested pipeline of its step list
// that has a `model` attribute.
void take_parent_model(py::handle pipeline);

// The base pipeline run.
void base_run(py::handle pipeline);

// One segment per group of the store's `segment_masks`, in its order, with the rule of
// `segment_business_rules` and the tag set `tags`, added to the pipeline (`add_segment`).
void save_group_segments(py::handle pipeline, py::handle tags);

// A copy of the list `value` when it is the very default object `shared`, so no pipeline changes
// another's default list.
py::object own_default(py::handle value, py::handle shared);

// The getters every identify pipeline offers and `auto_debias`, added to a class namespace; with
// `issues_all`, also `get_issues_all` over those store entries (one entry: the entry itself; two: a
// pair).
void add_getters(py::dict& ns, const std::string& module, const char* cls, const std::vector<const char*>& issues_all);

// `from_debias_pipeline(cls, debias_pipeline, identify_model=None, **kwargs)`: a pipeline of the
// class it is called on over the debias run's newest repaired dataset.
void add_from_debias_pipeline(py::dict& ns, const std::string& module, const char* cls, py::handle model_type);

}  // namespace kirv::identify
