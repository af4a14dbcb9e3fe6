// What the files of the step library share: the module handle, the definer of each name of the
// module (called by the module file in the order of its namespace), the conventions of the steps
// (guarded store entries logged through `log.exception`, the parameter tables of `execute`), model
// helpers, and the native selection of rows by mask and position.
//
// The definers live in files by subject: steps_fit.cpp, steps_metrics.cpp and steps_kpis.cpp (model
// fitting, metrics, KPIs), steps_protected.cpp (protected-group statistics and leakage),
// steps_profiler.cpp (profiling), steps_repair.cpp (resampling repair), steps_segments.cpp
// (segment labelling) and steps_binning.cpp (binning, neighbours).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

#include "interp/interp.hpp"
#include "kirv/pipeline.hpp"

namespace kirv::steps {

namespace py = pybind11;

// ---------------------------------------------------------------------------------------------
// The module
// ---------------------------------------------------------------------------------------------

// `kirv.pipelines.steps` (set by the module's initialisation before any definer runs).
py::module_ steps_module();
void set_steps_module(py::module_ m);
// A name of the module's namespace, read at each call: the steps call the functions the module
// imported (`metric_diff`, `split_dataset`, ...) through it.
py::object module_attr(const char* name);

// The number of clusters `generate_cluster_labels` forms when it is not told one (nr_groups None).
constexpr int kDefaultClusterCount = 10;

// The definers, in the order the module defines the names.
void define_fit_model_step(py::module_& m);                       // model fitting
void define_calculate_metrics_step(py::module_& m);               // metrics
void define_get_group_label_step(py::module_& m);                 // repair
void define_generate_cluster_labels(py::module_& m);              // repair
void define_fit_segment_step(py::module_& m);                     // model fitting
void define_rank_biased_segments_step(py::module_& m);            // model fitting
void define_resample_biased_segments_step(py::module_& m);        // repair
void define_resample_unbiased_segments_step(py::module_& m);      // repair
void define_resample_group(py::module_& m);                       // repair
void define_make_repaired_dataset(py::module_& m);                // repair
void define_resample_custom_segments_step(py::module_& m);        // repair
void define_fit_repaired_model_step(py::module_& m);              // model fitting
void define_calculate_repaired_metrics_step(py::module_& m);      // metrics
void define_calculate_pipeline_change_stats_step(py::module_& m); // metrics
void define_binning_step(py::module_& m);                         // repair
void define_make_binned_dataset(py::module_& m);                  // repair
void define_nearest_neighbors_step(py::module_& m);               // repair
void define_profiler_step(py::module_& m);                        // profiler
void define_protected_stats_step(py::module_& m);                 // protected
void define_data_pipeline_kpis_step(py::module_& m);              // KPIs
void define_debias_pipeline_kpis_step(py::module_& m);            // KPIs
void define_target_leakage_step(py::module_& m);                  // protected
void define_demographic_leakage_step(py::module_& m);             // protected
void define_get_tree_segment_label_step(py::module_& m);          // repair

// ---------------------------------------------------------------------------------------------
// Step conventions
// ---------------------------------------------------------------------------------------------

// Texts the steps log when what they need is missing (several steps share them).
inline constexpr const char* kNoPipelineModel = "The pipeline does not have an available model";
inline constexpr const char* kNoBaselineDataset = "There is no dataset available for the baseline pipeline";
inline constexpr const char* kNoBaselineModel = "There is no model available for the baseline pipeline";

// `numpy.asarray(x)`.
py::array as_array(py::handle x);

// `execute`'s parameters: (self, log, pipeline), then `**kwargs` when the step accepts (and ignores)
// extra keyword arguments; `log` annotated when `log_annotation` is given.
std::vector<interp::Param> execute_params(bool extra_keywords, py::object log_annotation = py::object());

// A constructor that stores its parameters (all but `self`) as attributes of the same names, in
// table order; `adjust` may replace values first (for example a false default by a new list).
interp::Impl store_parameters(std::function<void(interp::Args&)> adjust = {});

// The store entry `name` (through the store's parents), or null when no store of the chain holds it.
py::object entry_or_null(py::handle store, const char* name);

// Whether the caught interpreter error is of `type`.
bool is_error(const py::error_already_set& e, PyObject* type);

// `log.exception(text)` for the caught error: the text at ERROR level with the error's traceback.
void log_exception(py::handle log, const char* text, const py::error_already_set& e);

// Runs `fn`; an interpreter error of `type` raised by it is logged with `text` (`log_exception`)
// and gives false, any other error passes. A guarded store entry, in the steps' words.
template <class Fn>
bool guarded(py::handle log, PyObject* type, const char* text, Fn&& fn) {
    try {
        fn();
        return true;
    } catch (py::error_already_set& e) {
        if (!is_error(e, type)) throw;
        log_exception(log, text, e);
        return false;
    }
}

// A false `value` (None, an empty list) replaced by a new list of `items`.
void new_list_if_false(py::object& value, std::initializer_list<py::object> items);

// A step whose work is not part of this build yet: its constructor stores its parameters (as
// `store_parameters` does) and its `execute` raises NotImplementedError naming `missing`.
py::object def_pending_step(py::module_& m, const char* name, std::vector<interp::Param> init_params,
                            bool extra_keywords, py::object execute_returns, const char* missing,
                            const char* doc = nullptr, std::function<void(interp::Args&)> adjust = {});
// A module function of the same kind: calling it raises NotImplementedError naming `missing`.
py::object def_pending_function(py::module_& m, const char* name, std::vector<interp::Param> params,
                                const char* missing, py::object returns = py::object());

// ---------------------------------------------------------------------------------------------
// Models
// ---------------------------------------------------------------------------------------------

// Whether the model wrapper holds a fitted estimator (the truth value of its `model_fitted`).
bool is_fitted(py::handle model);

// The model's predictions for `x`. A model that gives none (a wrapper not fitted) raises a
// ValueError naming `who`: metrics of no predictions would be numbers about nothing. What it gives
// is read by `prediction_values`. Errors of the model pass through as they are.
py::object predictions(py::handle model, py::handle x, const char* who);

// `pred`, what a model's `predict(x)` returned, as the steps, metrics and trees read predictions: an
// array or a series as it is, any other sequence (a list, a tuple, a frame library's array) as the
// NumPy array it holds (NA read as NaN). Refused, naming `who`: a value that is not one per row
// (TypeError), predictions of more than one dimension (ValueError), and a number of predictions
// other than the rows of `x` (kirv.utils.LengthMismatchError, "pred has .. entries but label has
// ..").
py::object prediction_values(py::handle pred, py::handle x, const char* who);

// A classifier learns to tell classes apart: a target of fewer than two classes (missing values left
// out) cannot be fitted on, and the estimators fail in words of their own ("needs samples of at least
// 2 classes", XGBoost's "base_score must be in (0,1)") or predict the one class everywhere. Refused
// (ValueError) before the fit, naming `who`, the target `name` (None: not named) and what it holds.
// `fitted_helps`: a model given fitted would not be fitted here, and the message says so.
void refuse_single_class_target(const std::string& who, py::handle target, py::handle name, bool fitted_helps = true);

// The same for the training rows of `dataset`, which a model is about to be fitted on.
void refuse_single_class_training(const std::string& who, py::handle dataset, bool fitted_helps = true);

// A pipeline or step `who` that compares the protected groups reads the protected values a bias
// dataset keeps apart from its features: any other dataset (a simple dataset has none) is refused
// (ValueError) naming its class and how to make a bias dataset.
void require_bias_dataset(const std::string& who, py::handle dataset);

// The parameters of the four correlation measures of the bias-source searches, in their order:
// continuous/continuous, categorical/categorical, categorical/continuous, binary/continuous.
extern const char* const kTreeMeasureParameters[4];

// The bias-source issue trees of the tree-segment labelling step measure every training feature
// against the protected attribute and the target with the measure their kinds choose, handing it
// the feature's values as the table holds them. A built-in measure that would be given a column it
// cannot read (a measure of numbers and a column of texts) is refused (ValueError) naming `who`,
// the parameter, the column, what the measure reads and the built-in measures that read every
// column that parameter is given, followed by `advice`. `measures` in the order of
// kTreeMeasureParameters; measures of the caller's own are not examined.
void refuse_measures_the_issue_trees_cannot_feed(const std::string& who, py::handle dataset, py::handle protected_label,
                                                 const std::array<py::object, 4>& measures, const std::string& advice);

// Warns (UserWarning) when the predictions `pred` share no class with the labels `labels`, missing
// values left out: no prediction can then equal its label, and the metrics that compare them count
// every prediction wrong (a model predicting 1 and 0 for labels "1" and "0"). Predictions and labels
// of two classes between them (all 0 for labels that are all 1) may be those of one model, and pass.
// The warning names `who` and the classes each holds. Predictions or labels given by a column's name, not as values,
// are not compared. Within a `ScanChecks` scope only the scan's first predictions are compared, and
// the warning names the scan instead.
void warn_unshared_predictions(const char* who, py::handle pred, py::handle labels);

// While it lives, the checks of predictions on this thread belong to the snapshot scan `method`:
// its first predictions are compared with the labels, once, in the scan's name.
class ScanChecks {
public:
    explicit ScanChecks(const char* method);
    ~ScanChecks();
    ScanChecks(const ScanChecks&) = delete;
    ScanChecks& operator=(const ScanChecks&) = delete;

private:
    const char* outer_method_;
    bool outer_checked_;
};

// A copy of the model wrapper to work on: its estimator to fit is a fresh, unfitted clone
// (`sklearn.base.clone`, a deep copy for other estimators), while its fitted estimator is the
// wrapper's own until the copy is fitted; fitting the copy leaves the wrapper given as it was.
py::object model_work_copy(py::handle model);

// A work copy of the model wrapper (`model_work_copy`) fitted on `x`, `y`.
py::object fitted_copy(py::handle model, py::handle x, py::handle y);

// The running pipeline's model fitted on the training rows of `dataset` (a repaired one): the
// fitted copy (`fitted_copy`) becomes the pipeline's `model`, which is what its `get_model()`
// answers, while the wrapper it replaces (which a debias pipeline shares with its baseline)
// keeps the baseline's fit. Returns the fitted copy. A repaired target of one class is refused
// first (`refuse_single_class_target`, the target named by its rows' name), naming `who`.
py::object fit_on_repaired(py::handle pipeline, py::handle model, py::handle dataset, const char* who);

// ---------------------------------------------------------------------------------------------
// Repaired datasets
// ---------------------------------------------------------------------------------------------

// The repaired dataset a step holding `repaired_dataset_index` and `repaired_dataset_id` is set to
// work on, from the running pipeline's store: the one whose `id` equals the id when that is not
// None, else the one at that position when the index is not None, else the last one. A choice that
// names no dataset of a non-empty list raises (ValueError for an id, IndexError for a position).
// Null after logging `missing_entry` (no `repaired_datasets` in the store chain) or `empty` (an
// empty list) through `log.exception`.
py::object repaired_dataset_of(py::handle step, py::handle log, py::handle pipeline, const char* missing_entry,
                               const char* empty);

// What a run adds to the store's `repaired_datasets`: made before the run, `newest()` answers the
// last dataset the store's list gained since (a list the run put in place counts as gained
// entirely), null when it gained none.
class RepairedWatch {
public:
    explicit RepairedWatch(py::handle store);
    py::object newest() const;

private:
    py::object store_, before_;
    std::size_t count_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Protected groups
// ---------------------------------------------------------------------------------------------

// Refuses, with ValueError, bias parameters that name another protected attribute than the bias
// `dataset` keeps: its groups would be read from the values of the wrong column (a dataset made
// without bias parameters keeps a random 0/1 column as its protected attribute and the real one
// among its features). With `any_other` every other name is refused (a snapshot's bias parameters
// are the ones its dataset was made with); without it only a name of another column the dataset
// holds, so that an attribute inferred into the dataset's protected values may go by its own name.
// A dataset or bias parameters of None, or without a protected name, are not checked.
void require_protected_named(const std::string& who, py::handle dataset, py::handle bias_params, bool any_other);

// Refuses, with ValueError, protected values that hold no row of the privileged group or none of
// the unprivileged group of `bias_params`, naming the group missing, the values present and
// `rows` (which rows were read: "training rows", ...); `who` names the scan or pipeline that
// compares the two groups. Bias parameters without both groups are not checked.
void require_both_groups(const char* who, py::handle protected_values, py::handle bias_params, const char* rows);

// The same for the rows a step works on: the dataset's training rows, or its validation rows when
// it has no training rows.
void require_both_groups_in_source(const char* who, py::handle dataset, py::handle bias_params);

// ---------------------------------------------------------------------------------------------
// Rows by mask and position
// ---------------------------------------------------------------------------------------------

// The positions of the rows a boolean mask selects among `n` rows. A mask that is not boolean
// raises TypeError; one of another length raises NumPy's IndexError for boolean indexing.
std::vector<std::int64_t> mask_positions(py::handle mask, std::size_t n);

// Positions as a NumPy int64 array.
py::array_t<std::int64_t> position_array(const std::vector<std::int64_t>& positions);

// The split a step works on: the dataset's training rows, or its validation rows when it has no
// training rows (the split the labelling steps segment). `protected_` is None for a dataset without
// a protected attribute.
struct SourceSplit {
    py::object features, target, protected_;
    const char* name;  // "training" or "validation"
};
SourceSplit source_split(py::handle dataset);

// `outer[inner[i]]` for each i: positions within a selection turned into positions of the whole.
// An inner position outside the selection raises IndexError.
std::vector<std::int64_t> compose_positions(const std::vector<std::int64_t>& outer, py::handle inner);

// The rows of a feature table (data frame or two-dimensional array) or of a column (series or
// one-dimensional array), copied out by position. Columns of fixed-width NumPy types are copied
// natively from their buffers; other columns (objects, pandas extension types) through their own
// `take`, so every column keeps its type.
class Rows {
public:
    explicit Rows(py::handle values);
    std::size_t size() const { return n_; }
    // The rows at `positions`, in that order: a data frame (same columns, a fresh RangeIndex) for a
    // frame, a NumPy array otherwise. A position outside the rows raises IndexError.
    py::object take(const std::vector<std::int64_t>& positions) const;

private:
    struct Column {
        std::size_t width = 0;  // bytes per row of `buffer`; 0: the values are in `other`
        py::array buffer;       // fixed-width values read natively (one-dimensional; or whole rows)
        py::object other;       // an object whose `take(positions)` gives the rows
    };
    py::object frame_;    // the data frame, when the rows are one
    py::object columns_;  // its column index
    std::vector<Column> parts_;
    bool frame_take_ = false;  // a frame whose column names repeat: taken by the frame itself
    std::size_t n_ = 0;
};

}  // namespace kirv::steps
