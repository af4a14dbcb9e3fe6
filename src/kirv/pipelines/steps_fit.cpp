// Steps of the step library that fit models: the model fitting step, the segment fitting step
// (the model fitted and measured segment by segment), the biased-segment ranking step and the
// repaired-model fitting step.
//
// Models are fitted and asked for predictions with the feature tables as the datasets give them
// (data frames), so an estimator sees one form of input throughout.
#include "kirv/pipelines/steps_common.hpp"

#include <optional>

namespace kirv::steps {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

py::object none() { return py::none(); }

// The first two messages are handed to repaired_dataset_of, the third heads the log entry of a
// segment whose measuring failed, and the last is used when rank_biased_segments finds no metrics
// in the store.
const char* kNoRepairedEntry =
    "No repaired datasets are available in the                pipeline store for the FitRepairedModelStep";
const char* kNoRepairedDataset = "There were no repaired datasets available";
const char* kSegmentFailed = "Failed to calculate failed_fit_segment_labels";
const char* kNoSegmentBiasMetrics =
    "There is no segment_bias_metrics in pipeline.store during the execution of the RankBiasedSegmentsStep";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Model fitting
// ---------------------------------------------------------------------------------------------

void fit_model(py::handle self, py::handle log, py::handle pipeline) {
    py::object model = pipeline.attr("get_model")();
    // Only a fitted model with a false `refit` is left as it is. Since `refit` defaults to true, a
    // model fitted earlier is normally fitted again.
    if (is_fitted(model) && !truthy(self.attr("refit"))) return;
    if (!is_fitted(model)) log.attr("info")("Fitting model");
    else if (truthy(self.attr("refit"))) log.attr("info")("Refitting model");
    py::object y = self.attr("y");
    // A wrapper without an estimator to fit (recorded predictions) fits nothing.
    if (!py::getattr(model, "model_architecture", none()).is_none())
        refuse_single_class_target("FitModelStep", y, py::getattr(y, "name", none()));
    // Fits the pipeline's model object in place, on the x and y the step was constructed with, not
    // on the store's dataset. An earlier fit of that object is replaced, unlike in
    // fit_repaired_model.
    model.attr("fit")(self.attr("x"), y);
}

// ---------------------------------------------------------------------------------------------
// Segment fitting
// ---------------------------------------------------------------------------------------------

namespace {

// The validation rows of one segment, as the metrics are called with them.
struct SegmentRows {
    // The three are taken with the same positions, so row i of each belongs to the same sample.
    // The trailing underscore is there because `protected` is a C++ keyword.
    py::object x, y, protected_;
};

// `metric(pred, label, protected, data, <bias parameters>)`'s keyword arguments; the bias
// parameters are read afresh from the store.
py::dict metric_keywords(py::handle store, py::handle pred, const SegmentRows& rows) {
    py::dict kw;
    kw["pred"] = pred;
    kw["label"] = rows.y;
    kw["protected"] = rows.protected_;
    kw["data"] = rows.x;
    py::object params = store.attr("bias_params");
    for (const char* name : {"positive_outcome_label", "negative_outcome_label", "privileged", "unprivileged"})
        kw[name] = params.attr(name);
    return kw;
}

py::object call_with(py::handle fn, py::dict kw) { return fn(**kw); }

py::object compared(const char* comparison, py::handle metric, py::dict kw) {
    // Adds to the caller's own dictionary: passing a py::dict by value copies the reference, not
    // the contents. Callers therefore build new keywords for each call; a shared dictionary would
    // carry `metric` into a later direct call of the metric.
    kw["metric"] = metric;
    return module_attr(comparison)(**kw);
}

// `split_dataset` of a segment's rows into (training, validation) positions within the segment.
std::pair<py::object, py::object> split_segment(std::size_t rows) {
    // Training gets 70 % and validation 30 %. The third part has a ratio of 0 and is dropped
    // below.
    py::list ratios;
    ratios.append(0.7);
    ratios.append(0.3);
    ratios.append(0.0);
    // What is split is the range 0 to rows - 1, not the dataset's row numbers, so the caller has
    // to map the parts back with compose_positions.
    py::object parts = module_attr("split_dataset")(builtin("range")(rows), ratios, 4);
    py::tuple three(parts);
    if (py::len(three) != 3)
        raise(PyExc_ValueError, "expected 3 parts of a split, got " + std::to_string(py::len(three)));
    return {three[0], three[1]};
}

// KeyboardInterrupt and SystemExit do not derive from Exception, so the handlers that ask this
// rethrow them and an interrupt ends the step instead of counting as a failed segment.
bool is_exception(const py::error_already_set& e) { return is_error(e, PyExc_Exception); }

}  // namespace

// Splits the rows of each segment mask, predicts on the validation share and measures it, with the
// shared model or a copy refitted on the segment's training share. Results gather in local
// dictionaries keyed by segment label and reach the store only after the loop, so an error that
// leaves the function stores none of them.
void fit_segments(py::handle self, py::handle log, py::handle pipeline) {
    py::dict fit_metrics_by_segment, bias_difference, bias_value, bias_groups, segment_data;
    py::list failed;
    py::object store = pipeline.attr("store");
    py::object dataset = store.attr("dataset");
    py::object model = self.attr("model");
    if (!is_fitted(model)) {
        refuse_single_class_training("FitSegmentStep", dataset);
        model.attr("fit")(dataset.attr("features_training"), dataset.attr("target_training"));
    }

    // A dataset without training samples is measured on its validation rows. The one flag chooses
    // features, target and protected values together, so they come from the same part.
    const bool training = py::int_(dataset.attr("number_of_training_samples")) > py::int_(0);
    Rows x(dataset.attr(training ? "features_training" : "features_validation"));
    Rows y(dataset.attr(training ? "target_training" : "target_validation"));
    Rows protected_(dataset.attr(training ? "protected_training" : "protected_validation"));
    // Masks and positions are applied to all three by row number, and the masks are read against
    // x.size(). With unequal lengths a position could pair a sample with another's label or fall
    // outside a column.
    if (y.size() != x.size() || protected_.size() != x.size())
        raise(PyExc_ValueError, "The dataset's features, target and protected values have different numbers of rows");

    const bool refit_per_segment = truthy(self.attr("train_model_segment"));
    py::object fit_metrics = self.attr("fit_metrics"), bias_metric = self.attr("bias_metric");
    py::object masks = store.attr("segment_masks");
    // A segment measured, and the first error a segment failed with: when the model (or a metric)
    // fails on every segment, that error ends the step, the model's own words in place of the later
    // want of any segment's result.
    bool any_measured = false;
    // Optional because a default-constructed error_already_set would try to take over the current
    // Python error, and none is pending here.
    std::optional<py::error_already_set> first_error;
    py::object first_failed;
    std::size_t errors = 0;
    // Records every label it is given but keeps only the first error. Segments too small to split
    // bypass it: with 5 masks, 2 too small and 3 failing, `failed` holds 5 labels, `errors` is 3
    // and the note reads "3 of 5".
    auto failed_with = [&](py::handle label, const py::error_already_set& e) {
        failed.append(label);
        if (errors++ == 0) {
            first_error = e;
            first_failed = py::reinterpret_borrow<py::object>(label);
        }
    };
    for (auto label_h : masks) {
        py::object label = py::reinterpret_borrow<py::object>(label_h);
        std::vector<std::int64_t> rows = mask_positions(masks[label], x.size());
        std::pair<py::object, py::object> parts;
        try {
            parts = split_segment(rows.size());
        } catch (py::error_already_set& e) {
            // Only a ValueError is taken as a segment that cannot be split; any other error ends
            // the step.
            if (!is_error(e, PyExc_ValueError)) throw;
            failed.append(label);  // too few rows to split
            continue;
        }
        // Turns positions within the segment into dataset rows: for segment rows {5, 9, 12, 20}
        // and validation positions {1, 3}, the rows are {9, 20}.
        std::vector<std::int64_t> valid = compose_positions(rows, parts.second);
        SegmentRows measured{x.take(valid), y.take(valid), protected_.take(valid)};

        // Each segment's refit is a copy of the model: the step's own model keeps its fit.
        py::object segment_model = model;
        if (refit_per_segment) {
            std::vector<std::int64_t> train = compose_positions(rows, parts.first);
            py::object x_train = x.take(train), y_train = y.take(train);
            try {
                segment_model = fitted_copy(model, x_train, y_train);
            } catch (py::error_already_set& e) {
                if (!is_exception(e)) throw;
                failed_with(label, e);  // a segment the model could not be fitted on is not measured
                continue;
            }
        }

        try {
            py::object pred = predictions(segment_model, measured.x, "FitSegmentStep");
            // The stored positions are relative to the segment, not the dataset. This entry and
            // by_metric are entered before the metrics run, so a segment whose metric fails keeps
            // them, with the metrics computed so far, and is also listed in `failed`.
            segment_data[label] = py::make_tuple(parts.first, parts.second, pred);
            py::dict by_metric;
            fit_metrics_by_segment[label] = by_metric;
            for (auto metric : fit_metrics) {
                py::object name = metric.attr("__name__");
                // A metric's result is looked up under the metric's own `__name__`, so a callable
                // passed as a metric needs that attribute and must return a mapping with that key.
                // The same holds for the two comparisons.
                py::object value = call_with(metric, metric_keywords(store, pred, measured))[name];
                py::object groups = compared("metric_protected", metric, metric_keywords(store, pred, measured))[name];
                by_metric[name] = py::make_tuple(value, groups);
            }
            py::object name = bias_metric.attr("__name__");
            // Three views of the bias metric: its value over the segment, its metric_diff result,
            // which rank_biased_segments later reads, and its metric_protected result.
            bias_value[label] = call_with(bias_metric, metric_keywords(store, pred, measured))[name];
            bias_difference[label] = compared("metric_diff", bias_metric, metric_keywords(store, pred, measured))[name];
            bias_groups[label] =
                compared("metric_protected", bias_metric, metric_keywords(store, pred, measured))[name];
            // Reached only when all metrics of the segment succeeded; one such segment is enough
            // to keep the step from raising.
            any_measured = true;
        } catch (py::error_already_set& e) {
            if (!is_exception(e)) throw;
            log_exception(log, kSegmentFailed, e);
            failed_with(label, e);
        }
    }
    // If every segment was merely too small to split, there is no first error and the step ends
    // normally, storing just the failed labels.
    if (!any_measured && first_error) {
        const std::string note = "FitSegmentStep measured no segment: every segment with rows enough to measure (" +
                                 std::to_string(errors) + " of " + std::to_string(py::len(masks)) +
                                 ") failed with an error, this one the first, on segment " +
                                 py::repr(first_failed).cast<std::string>();
        // A note leaves the exception's type and message unchanged, so callers can still catch it
        // by type while the traceback shows the added text.
        first_error->value().attr("add_note")(note);
        throw *first_error;
    }

    const std::pair<const char*, py::object> results[] = {
        {"segment_data", segment_data},           {"segment_fit_metrics", fit_metrics_by_segment},
        {"segment_bias_metrics", bias_difference}, {"failed_fit_segment_labels", failed},
        {"segment_bias_metrics_segment", bias_value}, {"segment_bias_metrics_protected", bias_groups}};
    // Empty results are not written, so an entry may be absent from the store;
    // rank_biased_segments handles that case for segment_bias_metrics.
    for (const auto& [entry, value] : results)
        if (py::len(value) > 0) store.attr(entry) = value;
}

// ---------------------------------------------------------------------------------------------
// Biased-segment ranking
// ---------------------------------------------------------------------------------------------

void rank_biased_segments(py::handle self, py::handle log, py::handle pipeline) {
    py::object store = pipeline.attr("store");
    // The list is created only if there is none yet and then extended, so threshold rows recorded
    // by other steps stay. The cutoff is recorded even when the metrics turn out to be missing.
    store.attr("set_default")("thresholds", py::list());
    py::object cutoff = self.attr("cutoff");
    py::list rows;
    rows.append(py::make_tuple("RankBiasedSegmentsStep", "cutoff", cutoff));
    store.attr("thresholds").attr("extend")(rows);
    py::object metrics;
    if (!guarded(log, PyExc_AttributeError, kNoSegmentBiasMetrics,
                 [&] { metrics = store.attr("segment_bias_metrics"); }))
        return;
    // Judges the metric_diff results fit_segments stored per segment label, not the plain metric
    // values.
    store.attr("biased_segment_labels") = module_attr("flag_biased_groups")(metrics, cutoff);
}

// ---------------------------------------------------------------------------------------------
// Repaired-model fitting
// ---------------------------------------------------------------------------------------------

void fit_repaired_model(py::handle self, py::handle log, py::handle pipeline) {
    py::object dataset = repaired_dataset_of(self, log, pipeline, kNoRepairedEntry, kNoRepairedDataset);
    // A null object means no repaired dataset was found. Leaving before get_model keeps the model
    // untouched.
    if (!dataset) return;
    py::object model = pipeline.attr("get_model")();
    if (!is_fitted(model)) {
        log.attr("info")("Fitting model");
    } else if (truthy(self.attr("refit"))) {
        log.attr("info")("Refitting model");
    } else {
        return;
    }
    // The fit goes into a copy that becomes the pipeline's own model, so the baseline's wrapper
    // keeps its fit.
    fit_on_repaired(pipeline, model, dataset, "FitRepairedModelStep");
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

void define_fit_model_step(py::module_& m) {
    kirv::pipeline::StepClass step;
    step.name = "FitModelStep";
    step.doc = "Step for training the model";
    step.init_params = {p("self"), p("x"), p("y"), p("refit", true)};
    step.init = store_parameters();
    step.execute = fit_model;
    step.execute_params = execute_params(true);
    kirv::pipeline::def_step(m, step);
}

void define_fit_segment_step(py::module_& m) {
    kirv::pipeline::StepClass step;
    step.name = "FitSegmentStep";
    // The annotations and the default bias metric are read from the module now, so Model, List,
    // Callable and true_pos_rate must already be defined in it when this runs.
    step.init_params = {p("self"), p("model").ann(m.attr("Model")),
                        p("fit_metrics").def(none()).ann(m.attr("List")[m.attr("Callable")]),
                        p("bias_metric").def(m.attr("true_pos_rate")), p("train_model_segment", false)};
    // A missing or empty `fit_metrics` becomes a new list holding accuracy for each step, so
    // fit_segments always has something to iterate and steps share no default list.
    step.init = store_parameters([](Args& a) { new_list_if_false(a.named("fit_metrics"), {module_attr("accuracy")}); });
    step.execute = fit_segments;
    step.execute_params = execute_params(false);
    kirv::pipeline::def_step(m, step);
}

void define_rank_biased_segments_step(py::module_& m) {
    kirv::pipeline::StepClass step;
    step.name = "RankBiasedSegmentsStep";
    step.init_params = {p("self"), p("cutoff", 0.4)};
    step.init = store_parameters();
    step.execute = rank_biased_segments;
    step.execute_params = execute_params(true);
    step.execute_returns = none();
    kirv::pipeline::def_step(m, step);
}

void define_fit_repaired_model_step(py::module_& m) {
    kirv::pipeline::StepClass step;
    step.name = "FitRepairedModelStep";
    step.doc = "Fit the model to a repaired dataset in the pipeline store.";
    step.init_params = {p("self"), p("repaired_dataset_index").def(none()), p("repaired_dataset_id").def(none()),
                        p("refit", true)};
    // Sets the attributes by hand on a[0], the step itself, and returns None, as Python requires
    // of `__init__`.
    step.init = [](Args& a) {
        for (const char* name : {"refit", "repaired_dataset_index", "repaired_dataset_id"})
            py::setattr(a[0], name, a.named(name));
        return none();
    };
    step.execute = fit_repaired_model;
    step.execute_params = execute_params(true);
    kirv::pipeline::def_step(m, step);
}

}  // namespace kirv::steps
