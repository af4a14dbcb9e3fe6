// Steps of the step library that measure a model: the metric calculation step (a model's metrics
// overall, per protected group and as privileged-minus-unprivileged differences), the same after a
// repair, and the comparison of a baseline model's predictions with a repaired one's.
//
// Predictions a step makes are made afresh at every execution: only predictions given to the
// constructor stay on the step.
#include "kirv/pipelines/steps_common.hpp"

#include <string>

namespace kirv::steps {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

py::object none() { return py::none(); }

const char* kNoRepairedDataset = " There is no repaired dataset available for CalculateRepairedMetricsStep";
const char* kNoRepairedToCompare = "There are no repaired datasets to compare to the initial dataset";
const char* kLengthsDiffer =
    "The length of the array with model predictions for the baseline pipeline validation dataset is different than "
    "the length of the array with model predictions for the pipeline validation dataset. The two arrays with "
    "predictions cannot be compared";

// The list a `CalculateMetricsStep` built without `metrics` starts from (each step gets a copy).
PyObject* g_default_metrics = nullptr;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Metrics overall, per group and as differences
// ---------------------------------------------------------------------------------------------

namespace {

// Which calculations a metric gets, by its name.
struct Calculations {
    bool overall = true, groups = true, difference = true;
};

Calculations calculations_of(py::handle metric) {
    py::object name = metric.attr("__name__");
    Calculations c;
    if (!PyUnicode_Check(name.ptr())) return c;
    const std::string n = name.cast<std::string>();
    if (n == "equal_opportunity" || n == "equal_odds_tpr" || n == "equal_odds_tnr") c.overall = false;
    if (n == "individual_fairness_cf") c.groups = false;
    if (n == "accuracy" || n == "true_pos_rate" || n == "true_neg_rate" || n == "individual_fairness_cf")
        c.difference = false;
    return c;
}

struct MetricRows {
    py::object pred, label, protected_, data;
};

struct MetricResults {
    py::list overall, groups, differences;
};

// The metric steps' calculations, metric by metric; the bias parameters are read for each metric.
// `difference_first`: a metric's difference is computed before its per-group values.
MetricResults calculate(py::handle metrics, const MetricRows& rows, const std::function<py::object()>& bias_params,
                        bool difference_first) {
    MetricResults out;
    for (auto metric : metrics) {
        Calculations c = calculations_of(metric);
        py::object params = bias_params();
        py::dict kw;
        kw["pred"] = rows.pred;
        kw["label"] = rows.label;
        kw["protected"] = rows.protected_;
        kw["data"] = rows.data;
        for (const char* name : {"positive_outcome_label", "negative_outcome_label", "privileged", "unprivileged"})
            kw[name] = params.attr(name);
        auto compared = [&](const char* comparison) {
            py::dict call(kw);
            call["metric"] = metric;
            return module_attr(comparison)(**call);
        };
        if (c.overall) out.overall.append(metric(**kw));
        if (difference_first && c.difference) out.differences.append(compared("metric_diff"));
        if (c.groups) out.groups.append(compared("metric_protected"));
        if (!difference_first && c.difference) out.differences.append(compared("metric_diff"));
    }
    return out;
}

// Files the lists under the pipeline's name in the three store dictionaries, in the given order.
void file_results(py::handle pipeline, const MetricResults& r, bool difference_first) {
    py::object name = pipeline.attr("name");
    py::object store = pipeline.attr("store");
    store.attr("computed_metrics")[name] = r.overall;
    if (difference_first) {
        store.attr("diff_metrics")[name] = r.differences;
        store.attr("protected_metrics")[name] = r.groups;
    } else {
        store.attr("protected_metrics")[name] = r.groups;
        store.attr("diff_metrics")[name] = r.differences;
    }
}

}  // namespace

void calculate_metrics(py::handle self, py::handle log, py::handle pipeline) {
    py::object x = self.attr("x");
    py::object pred = self.attr("pred");
    if (pred.is_none()) pred = predictions(pipeline.attr("model"), x, "CalculateMetricsStep");
    warn_unshared_predictions("CalculateMetricsStep", pred, self.attr("label"));
    MetricRows rows{pred, self.attr("label"), self.attr("protected"), x};
    MetricResults results = calculate(self.attr("metrics"), rows, [&] { return py::object(self.attr("bias_params")); },
                                      false);
    file_results(pipeline, results, false);
    log.attr("info")("Computed metrics for the initial dataset");
}

// The pipeline's metrics, with the step's own added once each when it has any: the pipeline's
// first, in their order, then the step's that the pipeline does not have.
py::list repaired_metric_list(py::handle pipeline_metrics, py::handle step_metrics) {
    if (!truthy(step_metrics)) return py::reinterpret_borrow<py::list>(pipeline_metrics);
    py::list out;
    py::set seen;
    for (py::handle list : {pipeline_metrics, step_metrics})
        for (auto metric : list)
            if (!seen.contains(metric)) {
                seen.add(metric);
                out.append(metric);
            }
    return out;
}

void calculate_repaired_metrics(py::handle self, py::handle log, py::handle pipeline) {
    py::object dataset = repaired_dataset_of(self, log, pipeline, kNoRepairedDataset, kNoRepairedDataset);
    if (!dataset) return;
    py::object x = dataset.attr("features_validation");
    py::object pred = self.attr("pred");
    if (pred.is_none()) pred = predictions(pipeline.attr("model"), x, "CalculateRepairedMetricsStep");
    py::object metrics = pipeline.attr("metrics");
    py::object step_metrics = self.attr("step_metrics");
    py::object chosen = truthy(step_metrics) ? py::object(repaired_metric_list(metrics, step_metrics)) : metrics;
    MetricRows rows{pred, dataset.attr("target_validation"), dataset.attr("protected_validation"), x};
    MetricResults results =
        calculate(chosen, rows, [&] { return py::object(pipeline.attr("store").attr("bias_params")); }, true);
    file_results(pipeline, results, true);
    log.attr("info")("Computed metrics for the repaired dataset");
}

// ---------------------------------------------------------------------------------------------
// Prediction changes between a baseline and a repaired model
// ---------------------------------------------------------------------------------------------

void compare_pipeline_predictions(py::handle self, py::handle log, py::handle pipeline) {
    py::object repaired;
    if (!guarded(log, PyExc_IndexError, kNoRepairedToCompare,
                 [&] { repaired = pipeline.attr("store").attr("repaired_datasets")[py::int_(-1)]; }))
        return;
    // The running pipeline's model, fitted on the repaired rows when it is not fitted yet: as a copy
    // that becomes the pipeline's own, so a wrapper shared with the baseline keeps the baseline's fit.
    py::object final_model;
    if (!guarded(log, PyExc_AttributeError, kNoPipelineModel, [&] {
            final_model = pipeline.attr("get_model")();
            if (!is_fitted(final_model)) {
                log.attr("info")("Fitting model on the repaired dataset");
                final_model = fit_on_repaired(pipeline, final_model, repaired, "CalculatePipelineChangeStatsStep");
            }
        }))
        return;
    py::object predf = predictions(final_model, repaired.attr("features_validation"), "CalculatePipelineChangeStatsStep");

    py::object baseline = self.attr("baseline_pipeline");
    py::object initial_dataset;
    if (!guarded(log, PyExc_AttributeError, kNoBaselineDataset,
                 [&] { initial_dataset = baseline.attr("store").attr("dataset"); }))
        return;
    py::object initial_model;
    if (!guarded(log, PyExc_AttributeError, kNoBaselineModel, [&] {
            initial_model = baseline.attr("get_model")();
            if (!is_fitted(initial_model)) {
                log.attr("info")("Fitting model on the baseline pipeline dataset");
                if (!py::getattr(initial_model, "model_architecture", py::none()).is_none())
                    refuse_single_class_training("CalculatePipelineChangeStatsStep", initial_dataset);
                initial_model.attr("fit")(initial_dataset.attr("features_training"),
                                          initial_dataset.attr("target_training"));
            }
        }))
        return;
    py::object predi =
        predictions(initial_model, initial_dataset.attr("features_validation"), "CalculatePipelineChangeStatsStep");
    if (py::len(predf) != py::len(predi)) raise(PyExc_IndexError, kLengthsDiffer);

    py::object store = pipeline.attr("store");
    for (auto metric : self.attr("metrics")) {
        py::object params = store.attr("bias_params");
        py::object result = metric(py::arg("predi") = predi, py::arg("predf") = predf,
                                   py::arg("positive_outcome_label") = params.attr("positive_outcome_label"),
                                   py::arg("negative_outcome_label") = params.attr("negative_outcome_label"));
        store.attr("compared_pred_metrics") = result;
        log.attr("info")("Compare pipeline predictions: %s", result);
    }
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

void define_calculate_metrics_step(py::module_& m) {
    py::list defaults;
    defaults.append(m.attr("true_pos_rate"));
    g_default_metrics = defaults.inc_ref().ptr();

    kirv::pipeline::StepClass step;
    step.name = "CalculateMetricsStep";
    step.init_params = {p("self"), p("x").def(none()), p("pred").def(none()), p("label").def(none()),
                        p("protected").def(none()), p("bias_params").def(none()),
                        p("metrics").def(defaults).ann(m.attr("List"))};
    step.init = [](Args& a) {
        py::object metrics = a.named("metrics");
        // Steps built without metrics each get their own list: adding to one step's list changes no other.
        if (metrics.ptr() == g_default_metrics) metrics = builtin("list")(metrics);
        a[0].attr("metrics") = metrics;
        for (const char* name : {"x", "pred", "label", "protected", "bias_params"}) py::setattr(a[0], name, a.named(name));
        return none();
    };
    step.execute = calculate_metrics;
    step.execute_params = execute_params(true);
    kirv::pipeline::def_step(m, step);
}

void define_calculate_repaired_metrics_step(py::module_& m) {
    kirv::pipeline::StepClass step;
    step.name = "CalculateRepairedMetricsStep";
    step.init_params = {p("self"), p("repaired_dataset_index").def(none()), p("repaired_dataset_id").def(none()),
                        p("pred").def(none()), p("step_metrics").def(none()).ann(m.attr("List"))};
    step.init = [](Args& a) {
        for (const char* name : {"step_metrics", "pred", "repaired_dataset_index", "repaired_dataset_id"})
            py::setattr(a[0], name, a.named(name));
        return none();
    };
    step.execute = calculate_repaired_metrics;
    step.execute_params = execute_params(true, m.attr("Logger"));
    kirv::pipeline::def_step(m, step);
}

void define_calculate_pipeline_change_stats_step(py::module_& m) {
    kirv::pipeline::StepClass step;
    step.name = "CalculatePipelineChangeStatsStep";
    step.doc = "Summarize changes in predictions for the validation dataset between a baseline_pipeline and a pipeline "
               "with a repaired dataset.";
    step.init_params = {p("self"), p("baseline_pipeline").def(none()), p("metrics").def(none()).ann(m.attr("List"))};
    step.init = [](Args& a) {
        py::object metrics = a.named("metrics");
        new_list_if_false(metrics, {module_attr("predictions_changed")});
        a[0].attr("metrics") = metrics;
        a[0].attr("baseline_pipeline") = a.named("baseline_pipeline");
        return none();
    };
    step.execute = compare_pipeline_predictions;
    step.execute_params = execute_params(true);
    kirv::pipeline::def_step(m, step);
}

}  // namespace kirv::steps
