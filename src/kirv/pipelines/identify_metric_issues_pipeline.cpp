// The metric scans: a model's accuracy metrics, or its bias metrics as differences between the
// privileged and the unprivileged group, computed on a dataset's validation rows and tested against
// a threshold interval.
#include "kirv/biasparams.hpp"
#include "kirv/pipelines/steps_common.hpp"
#include "kirv/pipelines/threshold_scans.hpp"

namespace kirv::metric_scans {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

// Defines two scan pipelines and their steps as Python classes, both driven by one set of
// functions that take a MetricScan record. Constructing a pipeline checks the arguments and fills
// a new store; init_steps then lines up an optional model fit, the calculation step and the
// threshold test. At run time the calculation step obtains predictions if it has none, computes
// the chosen metrics and writes them to the store as `metrics`. The fit therefore has to come
// before the calculation, and the calculation before the test. Classes are looked up by name on
// the module, so init publishes those names before it defines anything.
const char* kModule = "kirv.pipelines.identify_metric_issues_pipeline";
// Borrowed pointer set once in init; no reference is taken here. module_attr works only after that
// assignment.
PyObject* g_module = nullptr;

py::object none() { return py::none(); }
// Looks the name up at call time, so a name replaced on the Python module takes effect at the next
// call.
py::object module_attr(const char* name) { return py::handle(g_module).attr(name); }

const char* kLeakWarning =
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you used to "
    "train the model and you pass on just the training/validation/test split without passing on which was your "
    "validation dataset when you fitted the model, some observations that were previously in train can now be in "
    "test - which can skew your results";

// What tells the two scans (and their calculation steps) apart.
struct MetricScan {
    const char* pipeline;       // class names
    const char* step;
    const char* type;           // `TYPE`
    // Put on the pipeline after the base constructor has run.
    const char* tag;
    const char* registry;       // the metric registry the scan tests
    // Logged by construct when a bias dataset's features lack the protected attribute.
    const char* protected_note;
    const char* no_features;    // the calculation step's errors
    const char* no_labels;
    const char* computed;       // the calculation step's log text
    // Switches on the dataset checks of construct, the `protected` argument of the calculation
    // step, and the comparison of the two groups instead of a plain metric value.
    bool bias;
    scans::Interval defaults;   // the interval and sides of a metric `threshold_lookup` does not name
    const char* doc;
};

// With `bias` false the metrics are called with None for `protected`, `privileged` and
// `unprivileged`, and the value is stored as it comes, sign included.
const MetricScan kAccuracy = {
    "AccuracyMetricsScanPipeline", "CalculateAccuracyMetrics", "accuracy-metrics-issue",
    "scan accuracy metrics pipeline", "ACCURACY_METRICS",
    "Kirv removed the column encoding the protected attribute values from the dataset. The models are fitted and "
    "metrics are computed on a dataset without the protected attribute column. The protected attribute values can be "
    "found in the protected_train or protected_valid fields of each dataset (read them as dataset.protected_training and "
    "dataset.protected_validation)",
    "Input feature(s) need to be specified in order to calculate accuracy metrics.",
    "Output labels/values need to be specified in order to  calculate accuracy metrics.",
    "Computed acurracy metrics for the dataset ", false, scans::kAccuracyInterval,
    "The Data Pipeline\n\n"
    "    Tests the accuracy metrics of the model on the dataset's validation rows. A metric that\n"
    "    `threshold_lookup` does not name is tested against (threshold_lower, threshold_upper), by\n"
    "    default (0.5, 1.0) on the lower side: a rate below 0.5 is an issue. A metric without a value\n"
    "    (NaN) cannot be tested and is reported as an issue.\n    "};

// The interval is the one for absolute gaps, since calculate drops the sign. The root-cause search
// keeps the sign and so takes a different interval, kSignedBiasInterval; the two cannot be
// swapped.
const MetricScan kBias = {
    "BiasMetricsScanPipeline", "CalculateBiasMetrics", "bias-metrics-issue", "scan bias metrics pipeline",
    "BIAS_METRICS",
    "Kirv removed the column encoding the protected attribute values from the dataset. The models are fitted  and "
    "metrics are computed on a dataset without the protected attribute column. The protected attribute values can be "
    "found in the  protected_train or protected_valid fields of each dataset (read them as dataset.protected_training and "
    "dataset.protected_validation)",
    "Input feature(s) need to be specified in order to calculate bias metrics.",
    "Output labels/values need to be specified in order to calculate bias metrics.",
    "Computed bias metrics for the dataset ", true, scans::kBiasInterval,
    "The Data Pipeline\n\n"
    "    Tests the bias metrics of the model on the dataset's validation rows, each as the absolute\n"
    "    difference |privileged - unprivileged| of the metric between the two groups (which group is\n"
    "    ahead is not kept). A metric that `threshold_lookup` does not name is tested against\n"
    "    (threshold_lower, threshold_upper), by default (0.0, 0.1) on the upper side: a gap of more\n"
    "    than 0.1 is an issue, parity never is. A metric without a value (NaN, such as a rate of a\n"
    "    group without the rows it counts) cannot be tested and is reported as an issue.\n    "};

// ---------------------------------------------------------------------------------------------
// Calculation steps
// ---------------------------------------------------------------------------------------------

// Predictions for the step's rows: a "predictions" handler registered for the exact type of the
// features (which may also give the table to score), otherwise the pipeline model's.
void obtain_predictions(const MetricScan& scan, py::handle self, py::handle pipeline) {
    // Works on the step's own attributes: on return `pred` holds the predictions, and `x` may have
    // been replaced by the table the handler gave back. The handler is asked for first, so a model
    // is required only when no handler is registered.
    py::object x = self.attr("x");
    py::object handler = module_attr("get_calculation_handler")("predictions", py::type::handle_of(x));
    if (!handler.is_none()) {
        // A fresh uuid in the label keeps the prediction column from clashing with a column of the
        // table or with one left by an earlier run.
        py::object name = py::str("predictions_") + py::str(cached_attr("uuid", "uuid4")());
        self.attr("pred") = name;
        py::object pair = handler(pipeline.attr("model"), x, py::arg("prediction_label") = name,
                                  py::arg("target_label") = self.attr("label"),
                                  py::arg("exclude_labels") = self.attr("exclude_features"));
        // The handler answers with a pair, table first. Both parts are stored together because the
        // predictions belong to the returned table, which may differ from the one passed in.
        auto [table, pred] = scans::unpack2(pair);
        self.attr("x") = table;
        self.attr("pred") = pred;
        return;
    }
    py::object model = pipeline.attr("model");
    // Reached when init_steps found neither stored predictions nor a model: it adds no fit step
    // then, and the lack shows up here, at run time, rather than in the constructor.
    if (model.is_none())
        raise(PyExc_ValueError, std::string(scan.step) +
                                    ": the dataset holds no predictions and the pipeline has no model to make them");
    self.attr("pred") = steps::predictions(model, x, scan.step);
}

void calculate(const MetricScan& scan, py::handle self, py::handle log, py::handle pipeline) {
    // Predictions not given to the step are made afresh at every run, from the features it was
    // given: a model refitted since the last run is measured as it is now.
    if (!truthy(py::getattr(self, "_predictions_given", py::bool_(true)))) {
        // `x` has to be put back too, because a handler may have replaced it in the previous run.
        // Clearing `pred` is what makes the next check call obtain_predictions again. A step
        // without the `_predictions_given` mark counts as having been given its predictions.
        self.attr("x") = self.attr("_features_given");
        self.attr("pred") = none();
    }
    if (self.attr("pred").is_none()) obtain_predictions(scan, self, pipeline);
    steps::warn_unshared_predictions(scan.step, self.attr("pred"), self.attr("label"));
    py::object registry = module_attr(scan.registry);
    py::object filter = self.attr("metric_filter");
    // Follows the order of the registry, not of the filter. A filter of None keeps every metric,
    // while an empty list keeps none and leads to an empty `metrics` dictionary.
    py::list chosen;
    for (auto metric : registry) {
        if (!filter.is_none()) {
            int in = PySequence_Contains(filter.ptr(), metric.attr("__name__").ptr());
            // A negative result means the membership test itself raised, so the pending Python
            // exception is passed on instead of being read as "not contained".
            if (in < 0) throw py::error_already_set();
            if (!in) continue;
        }
        chosen.append(metric);
    }
    self.attr("metrics") = chosen;

    py::dict values;
    for (auto metric : chosen) {
        py::object params = self.attr("bias_params");
        // Metrics and metric_diff are called with the same keywords in both scans, so a new metric
        // must accept the whole set. The group keywords are None in the accuracy scan; `metric` is
        // added for metric_diff alone.
        py::dict kw;
        kw["data"] = self.attr("x");
        kw["pred"] = self.attr("pred");
        kw["label"] = self.attr("label");
        kw["positive_outcome_label"] = params.attr("positive_outcome_label");
        kw["negative_outcome_label"] = params.attr("negative_outcome_label");
        kw["protected"] = scan.bias ? py::object(self.attr("protected")) : none();
        kw["privileged"] = scan.bias ? py::object(params.attr("privileged")) : none();
        kw["unprivileged"] = scan.bias ? py::object(params.attr("unprivileged")) : none();
        py::object name = metric.attr("__name__");
        py::object value;
        if (scan.bias) {
            kw["metric"] = metric;
            // The result is a mapping from metric name to value, hence the lookup by name. With
            // 0.60 for the privileged and 0.75 for the unprivileged group the difference is -0.15
            // and 0.15 is stored, which lies above the default upper bound of 0.1. NaN stays NaN.
            PyObject* magnitude = PyNumber_Absolute(py::object(module_attr("metric_diff")(**kw)[name]).ptr());
            if (!magnitude) throw py::error_already_set();
            // PyNumber_Absolute returns a new reference, so it is stolen here; borrowing it would
            // leak one object per metric.
            value = py::reinterpret_steal<py::object>(magnitude);
        } else {
            value = metric(**kw)[name];
        }
        values[name] = value;
    }
    py::object store = pipeline.attr("store");
    // Assigned as a whole after the loop, so a metric that raises leaves the store's earlier
    // `metrics` in place.
    store.attr("metrics") = values;
    // The rows the metrics describe: the size of the whole-data segment of this scan.
    Py_ssize_t rows = PyObject_Length(self.attr("label").ptr());
    // Labels without a length leave the size unset. The error must be cleared, or it would stay
    // pending and surface from an unrelated later Python call.
    if (rows < 0) PyErr_Clear();
    else store.attr("set_default")("global_segment_size", py::int_(rows));
    log.attr("info")(py::str(scan.computed) + py::str(store.attr("metrics")));
}

// Builds one step class per scan. The parameter names declared here become the attribute names
// that calculate and obtain_predictions read, so renaming one means changing those as well.
void define_calculation_step(py::module_& m, const MetricScan& scan) {
    kirv::pipeline::StepClass step;
    step.name = scan.step;
    py::object opt_list = typing_attr("Optional")[typing_attr("List")[builtin("str")]];
    step.init_params = {p("self"), p("metric_filter").def(none()).ann(opt_list), p("x").def(none()),
                        p("pred").def(none()), p("label").def(none())};
    // Sits between `label` and `exclude_features` in the bias step alone, which shifts the
    // positions after it. init_steps passes its arguments by keyword and is not affected.
    if (scan.bias) step.init_params.push_back(p("protected").def(none()));
    step.init_params.push_back(p("exclude_features").def(none()).ann(opt_list));
    step.init_params.push_back(p("bias_params").def(none()).ann(m.attr("BiasParams")));
    // The lambdas outlive this call and keep a bare pointer. That holds because kAccuracy and
    // kBias are namespace constants; a MetricScan made on the stack would dangle.
    const MetricScan* s = &scan;
    step.init = [s](Args& a) {
        py::object self = a[0];
        const auto& params = a.spec().params;
        // Starts at 1 to skip `self`. Going through the declared parameters lets one initialiser
        // serve both scans, with or without `protected`.
        for (size_t i = 1; i < params.size(); ++i) py::setattr(self, params[i].name.c_str(), a[i]);
        // A new list for each step, so that changing one step's exclusions does not reach
        // another's.
        if (a.named("exclude_features").is_none()) self.attr("exclude_features") = py::list();
        // Records what the caller passed, before a run fills `pred` and perhaps replaces `x`.
        // calculate relies on these two marks to tell given predictions from ones it made itself.
        self.attr("_predictions_given") = py::bool_(!a.named("pred").is_none());
        self.attr("_features_given") = a.named("x");
        if (a.named("x").is_none()) raise(PyExc_ValueError, s->no_features);
        if (a.named("label").is_none()) raise(PyExc_ValueError, s->no_labels);
        return none();
    };
    step.execute = [s](py::handle self, py::handle log, py::handle pipeline) { calculate(*s, self, log, pipeline); };
    kirv::pipeline::def_step(m, step);
}

// One class serves both scans and is registered once; what sets them apart arrives as arguments
// from init_steps, namely the interval, the ignored sides and the registry. Only
// `threshold_interval` has no default.
void define_test_step(py::module_& m) {
    kirv::pipeline::StepClass step;
    step.name = "TestMetricIssue";
    py::object float_t = builtin("float"), bool_t = builtin("bool");
    step.init_params = {p("self"),
                        p("threshold_interval").ann(typing_attr("Tuple")[py::make_tuple(float_t, float_t)]),
                        p("threshold_lookup").def(none()).ann(builtin("dict")),
                        p("metrics_list").def(none()).ann(typing_attr("List")[typing_attr("Callable")]),
                        p("ignore_lower_threshold", false).ann(bool_t),
                        p("ignore_upper_threshold", false).ann(bool_t)};
    step.init = scans::threshold_step_init();
    step.execute = [](py::handle self, py::handle log, py::handle pipeline) {
        scans::run_threshold_test(scans::kMetricTest, self, log, pipeline);
    };
    kirv::pipeline::def_step(m, step);
}

// ---------------------------------------------------------------------------------------------
// Pipelines
// ---------------------------------------------------------------------------------------------

py::object construct(const MetricScan& scan, Args& a) {
    // Checks first, then the store, then the base constructor, then the log messages. No attribute
    // is set on the pipeline until the checks have passed.
    py::object self = a[0];
    py::object dataset = a.named("dataset");
    const bool both_ignored = truthy(a.named("ignore_lower_threshold")) && truthy(a.named("ignore_upper_threshold"));
    auto check_ignores = [&] {
        if (both_ignored) raise(PyExc_ValueError, "Both the upper and lower threshold cannot be ignored.");
    };
    auto check_dataset = [&] {
        // Tests truth rather than None, so a dataset object that Python counts as false is refused
        // as well.
        if (!truthy(dataset))
            raise(PyExc_ValueError, "A " + py::str(py::type::handle_of(self).attr("__name__")).cast<std::string>() +
                                        " object needs a Dataset object to read data from.");
    };
    // The two scans check in a different order, which decides the error seen when both things are
    // wrong: the bias scan complains about the dataset first, the accuracy scan about the ignored
    // thresholds.
    if (scan.bias) {
        check_dataset();
        steps::require_bias_dataset(scan.pipeline, dataset);
        steps::require_protected_named(scan.pipeline, dataset, a.named("bias_params"), false);
        check_ignores();
    } else {
        check_ignores();
        check_dataset();
    }
    scans::check_thresholds(py::make_tuple(a.named("threshold_lower"), a.named("threshold_upper")),
                            a.named("threshold_lookup"));
    py::object model = a.named("model");
    self.attr("model") = model;
    self.attr("metric_filter") = a.named("metric_filter");
    // A new store per pipeline, without a parent. The dataset, bias parameters and model go into
    // it before it is handed to the base constructor, and init_steps reads the first two back from
    // there.
    py::object store = module_attr("Store")();
    self.attr("threshold_lookup") = a.named("threshold_lookup");
    store.attr("dataset") = dataset;
    // Outcome labels and groups as the dataset holds its target and protected column.
    py::object bias_params = biasparams::as_held(a.named("bias_params"), dataset);
    store.attr("bias_params") = bias_params;
    self.attr("refit") = a.named("refit");
    self.attr("threshold_interval") = py::make_tuple(a.named("threshold_lower"), a.named("threshold_upper"));
    self.attr("ignore_lower_threshold") = a.named("ignore_lower_threshold");
    self.attr("ignore_upper_threshold") = a.named("ignore_upper_threshold");
    store.attr("model") = model;
    kirv::pipeline::PipelineInit base;
    base.store = store;
    // The settings init_steps needs are already on the object at this point. The tag and the log
    // come after, since they belong to the base pipeline.
    kirv::pipeline::init_pipeline(self, base, a.named("kwargs"));
    self.attr("add_tag")(scan.tag);
    py::object log = self.attr("log");
    if (!model.is_none() && truthy(model.attr("model_fitted"))) log.attr("warning")(kLeakWarning);
    // Said only when a column was removed: a bias dataset keeps the protected attribute's values
    // apart from its features (the bias parameters' attribute, else its own), and its features lack it.
    py::object attribute = bias_params.attr("protected");
    // The accuracy scan can also be given a bias dataset, so the type is tested here instead of
    // relying on `scan.bias`.
    const bool bias_dataset = py::isinstance(dataset, import_from("kirv.datasets", "BiasDataset"));
    if (attribute.is_none() && bias_dataset) attribute = dataset.attr("protected_name");
    if (!attribute.is_none() && bias_dataset) {
        int named = PySequence_Contains(dataset.attr("feature_names").ptr(), attribute.ptr());
        if (named < 0) throw py::error_already_set();
        // For example, with bias parameters that name no attribute and a dataset whose
        // `protected_name` is "group", the note is logged if "group" is absent from
        // `feature_names` and left out if it is still there.
        if (!named) log.attr("warning")(scan.protected_note);
    }
    return none();
}

py::object init_steps(const MetricScan& scan, py::handle self) {
    // Steps already present are kept, so a second call neither rebuilds nor doubles the list.
    if (truthy(self.attr("steps"))) return none();
    py::object store = self.attr("store");
    py::object dataset = store.attr("dataset");
    // Four values in a fixed order: features, predictions, labels, features to exclude. The
    // predictions may be None, and that decides about the fit step below.
    auto params = scans::unpack(dataset.attr("get_metric_calculation_params")(), 4);
    py::object protected_ = scan.bias ? py::object(dataset.attr("get_protected_metric_calculation_params")()) : none();
    py::list steps;
    py::object model = self.attr("model");
    // Stored predictions make a fit pointless, since the calculation step would use them and never
    // ask the model. The fit uses the training rows, and it must stand before the calculation
    // step.
    if (!model.is_none() && params[1].is_none())
        steps.append(module_attr("FitModelStep")(dataset.attr("features_training"), dataset.attr("target_training"),
                                                 py::arg("refit") = self.attr("refit")));
    py::dict kw;
    kw["x"] = params[0];
    kw["metric_filter"] = self.attr("metric_filter");
    kw["pred"] = params[1];
    kw["label"] = params[2];
    if (scan.bias) kw["protected"] = protected_;
    kw["exclude_features"] = params[3];
    kw["bias_params"] = store.attr("bias_params");
    steps.append(module_attr(scan.step)(**kw));
    // Gets the full registry even when `metric_filter` is set; the filter is applied in the
    // calculation step, which chooses what enters the store's `metrics`.
    steps.append(module_attr("TestMetricIssue")(
        py::arg("threshold_interval") = self.attr("threshold_interval"),
        py::arg("threshold_lookup") = self.attr("threshold_lookup"),
        py::arg("ignore_lower_threshold") = self.attr("ignore_lower_threshold"),
        py::arg("ignore_upper_threshold") = self.attr("ignore_upper_threshold"),
        py::arg("metrics_list") = module_attr(scan.registry)));
    // Set last, so an error while building a step leaves the pipeline without a half-filled list.
    self.attr("steps") = steps;
    return none();
}

// The side switches and bounds default to the scan's own interval. Arguments not named here fall
// into `kwargs`, which construct passes to the base constructor.
void define_pipeline(py::module_& m, const MetricScan& scan) {
    kirv::pipeline::PipelineClass cls;
    cls.name = scan.pipeline;
    cls.doc = scan.doc;
    cls.type = scan.type;
    py::object float_t = builtin("float"), bool_t = builtin("bool");
    cls.init_params = {
        p("self"),
        p("dataset").def(none()).ann(m.attr(scan.bias ? "BiasDataset" : "AbstractDataset")),
        p("model").def(none()).ann(m.attr("Model")),
        p("refit", false).ann(bool_t),
        p("bias_params").def(none()).ann(m.attr("BiasParams")),
        p("threshold_lower", scan.defaults.lower).ann(float_t),
        p("threshold_upper", scan.defaults.upper).ann(float_t),
        p("ignore_lower_threshold", scan.defaults.ignore_lower).ann(bool_t),
        p("ignore_upper_threshold", scan.defaults.ignore_upper).ann(bool_t),
        p("metric_filter").def(none()).ann(typing_attr("List")[builtin("str")]),
        p("threshold_lookup").def(none()).ann(builtin("dict")),
        p_kwargs()};
    const MetricScan* s = &scan;
    cls.init = [s](Args& a) { return construct(*s, a); };
    cls.init_steps = [s](Args& a) { return init_steps(*s, a[0]); };
    // The outer lambda may capture by reference because it is used only inside this function. The
    // method it creates lives on with the class, so `fn` is copied into it. The getters must be in
    // `cls.extra` before def_pipeline builds the class.
    auto getter = [&](const char* name, const char* doc, std::function<py::object(py::handle)> fn,
                      py::object returns = py::object()) {
        cls.extra[name] = method(kModule, scan.pipeline, name, {p("self")}, [fn](Args& a) { return fn(a[0]); }, doc,
                                 returns);
    };
    // The getters read the live model at each call, so they show a fit made by the run. Without a
    // model this one and `get_model_fit` raise AttributeError, while `get_model` returns None.
    getter("get_model_architecture", "Return the model's architecture",
           [](py::handle self) { return py::object(self.attr("model").attr("model_architecture")); });
    getter("get_model_fit", "Return the model's fit",
           [](py::handle self) { return py::object(self.attr("model").attr("model_fitted")); });
    getter("get_model", "Get the model from the pipeline", [](py::handle self) { return py::object(self.attr("model")); },
           m.attr("Model"));
    getter("get_issues_summary", nullptr,
           [](py::handle self) { return py::object(self.attr("store").attr("issues_summary")); });
    kirv::pipeline::def_pipeline(m, cls);
}

void init(py::module_& m) {
    // Must come first, as module_attr depends on it.
    g_module = m.ptr();
    m.attr("__doc__") = none();
    m.attr("uuid") = mod("uuid");
    for (const char* name : {"Callable", "Dict", "List", "Optional", "Tuple"}) m.attr(name) = typing_attr(name);
    m.attr("np") = mod("numpy");
    m.attr("pd") = mod("pandas");
    m.attr("BiasParams") = import_from("kirv.biasparams", "BiasParams");
    m.attr("get_calculation_handler") = import_from("kirv.calculation_handlers", "get_calculation_handler");
    for (const char* name : {"AbstractDataset", "BiasDataset"}) m.attr(name) = import_from("kirv.datasets", name);
    for (const char* name : {"ACCURACY_METRICS", "BIAS_METRICS", "metric_diff"})
        m.attr(name) = import_from("kirv.metrics", name);
    m.attr("Model") = import_from("kirv.model", "Model");
    for (const char* name : {"Pipeline", "Step"}) m.attr(name) = import_from("kirv.pipeline", name);
    for (const char* name : {"IssueAggregate", "IssueBuilder", "SegmentBuilder"})
        m.attr(name) = import_from("kirv.pipeline_output", name);
    m.attr("Store") = import_from("kirv.store", "Store");
    m.attr("FitModelStep") = import_from("kirv.pipelines.steps", "FitModelStep");

    // The definitions read annotation types such as `BiasParams`, `Model` and `BiasDataset` from
    // the module, so they have to follow the imports above.
    define_test_step(m);
    define_calculation_step(m, kAccuracy);
    define_calculation_step(m, kBias);
    define_pipeline(m, kAccuracy);
    define_pipeline(m, kBias);
}

}  // namespace

// The same dotted name as kModule, which the getters are created with; the two have to change
// together.
KIRV_MODULE("kirv.pipelines.identify_metric_issues_pipeline", init);

}  // namespace kirv::metric_scans
