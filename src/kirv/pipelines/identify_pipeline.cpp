// The identify pipelines behind a snapshot's bias-source and leakage scans.
//
// `IdentifyBiasSources` groups the training rows (clusters, feature levels or the caller's labels),
// fits and measures the model per group, flags the biased groups, profiles them and computes the
// protected-group statistics that become its issues, aggregates and segments. The leakage pipelines
// group the rows and test every feature of every group for association with the target and the
// protected attribute: `IdentifyLeakagePipeline` with one correlation function for both, the target
// and demographic pipelines with the custom-measure leakage steps; each group becomes a segment.
//
// Every pipeline built without a model makes its own default model, and when one runs inside
// another pipeline it works with that pipeline's model (the model under test), as do its steps.
#include "kirv/pipeline.hpp"
#include "kirv/pipelines/identify_frame.hpp"

namespace kirv::identify {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

const char* kModule = "kirv.pipelines.identify_pipeline";

py::object none() { return py::none(); }

struct Globals {
    PyObject* cluster_feature_default = nullptr;  // the leakage pipelines' default group definitions
    PyObject* group_default = nullptr;             // IdentifyBiasSources' default group definitions
} g;

py::module_ steps_module() { return require("kirv.pipelines.steps"); }

// `cls(**kw)`.
py::object call_kw(py::handle cls, const py::dict& kw) {
    PyObject* r = PyObject_Call(cls.ptr(), py::tuple().ptr(), kw.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The base constructor with the step list, the parent pipeline and the store; further keywords
// as the caller gave them.
void init_base(py::handle self, py::handle steps, Args& a, py::handle store) {
    kirv::pipeline::PipelineInit base;
    base.steps = py::reinterpret_borrow<py::object>(steps);
    base.store = py::reinterpret_borrow<py::object>(store);
    base.parent_pipeline = a.named("pipeline");
    kirv::pipeline::init_pipeline(self, base, a.named("kwargs"));
}

py::object group_label_step(Args& a, py::handle shared_default) {
    py::dict kw;
    kw["group_def"] = own_default(a.named("group_def"), shared_default);
    kw["nr_groups"] = a.named("nr_groups");
    kw["cluster_labels"] = a.named("cluster_labels");
    return call_kw(steps_module().attr("GetGroupLabelStep"), kw);
}

// ---------------------------------------------------------------------------------------------
// Bias sources
// ---------------------------------------------------------------------------------------------

const char* const kMeasureSettings[] = {"continuous_continuous_measure", "categorical_categorical_measure",
                                        "binary_continuous_measure", "categorical_continuous_measure"};

py::object bias_sources_init(Args& a) {
    py::object self = a[0];
    py::object model = a.named("identify_model");
    self.attr("model") = model.is_none() ? default_model() : model;
    py::object fit_metrics = a.named("fit_metrics");
    if (!truthy(fit_metrics)) {
        fit_metrics = py::list();
        fit_metrics.attr("append")(import_from("kirv.metrics", "accuracy"));
    }
    self.attr("fit_metrics") = fit_metrics;
    py::object bias_metric = a.named("bias_metric");
    self.attr("bias_metric") = bias_metric.is_none() ? import_from("kirv.metrics", "true_pos_rate") : bias_metric;
    self.attr("random_seed") = a.named("random_seed");
    for (const char* name : kMeasureSettings) py::setattr(self, name, a.named(name));
    self.attr("thresholds") = bias_source_thresholds();

    py::object steps = a.named("steps");
    if (!truthy(steps)) {
        py::module_ s = steps_module();
        py::list list;
        list.append(group_label_step(a, g.group_default));
        list.append(s.attr("FitSegmentStep")(py::arg("model") = self.attr("model"),
                                             py::arg("fit_metrics") = self.attr("fit_metrics"),
                                             py::arg("bias_metric") = self.attr("bias_metric"),
                                             py::arg("train_model_segment") = a.named("train_model_segment")));
        list.append(s.attr("RankBiasedSegmentsStep")(py::arg("cutoff") = a.named("cutoff")));
        list.append(s.attr("ProfilerStep")(py::arg("descriptive_metric") = mod("numpy").attr("mean"),
                                           py::arg("index_threshold") = 20, py::arg("limited_features_threshold") = 0.2,
                                           py::arg("group_threshold") = 1000));
        py::dict stats;
        stats["low_priv_sample_threshold"] = 0.8;
        stats["low_unpriv_sample_threshold"] = 0.8;
        stats["priv_skew_threshold"] = 0.2;
        stats["unpriv_skew_threshold"] = 0.2;
        stats["limited_features_threshold"] = 0.2;
        stats["correlation_threshold"] = 0.2;
        stats["proxy_threshold"] = 0.5;
        stats["group_threshold"] = a.named("min_cluster_size");
        // The measures the caller chose are the ones the statistics use.
        for (const char* name : kMeasureSettings) stats[name] = self.attr(name);
        list.append(call_kw(s.attr("ProtectedStatsStep"), stats));
        steps = list;
    }
    py::object store = identify_store(a.named("pipeline"), a.named("store"));
    init_base(self, steps, a, store);
    warn_if_fitted(self, self.attr("model"));
    return none();
}

// ---------------------------------------------------------------------------------------------
// Leakage
// ---------------------------------------------------------------------------------------------

py::object leakage_init(Args& a) {
    py::object self = a[0];
    py::object metric = a.named("issue_metric");
    if (!truthy(metric)) metric = mod("numpy").attr("corrcoef");
    self.attr("issue_metric") = metric;
    for (const char* name : {"random_seed", "issue_threshold", "group_threshold"}) py::setattr(self, name, a.named(name));
    py::object steps = a.named("steps");
    if (!truthy(steps)) {
        py::module_ s = steps_module();
        py::list list;
        list.append(group_label_step(a, g.cluster_feature_default));
        for (const char* step : {"TargetLeakageStep", "DemographicLeakageStep"})
            list.append(s.attr(step)(py::arg("issue_metric") = metric, py::arg("issue_threshold") = self.attr("issue_threshold"),
                                     py::arg("group_threshold") = self.attr("group_threshold")));
        steps = list;
    }
    py::object store = identify_store(a.named("pipeline"), a.named("store"));
    init_base(self, steps, a, store);
    self.attr("add_tag")("IdentifyDataLeakage");
    return none();
}

// The twins of custom-measure leakage.
struct Twin {
    const char* cls;
    const char* step;         // the leakage step class of kirv.pipelines.pipeline_steps
    const char* threshold;    // the constructor's threshold parameter
    const char* issues_all;   // the store entry of get_issues_all
    const char* doc;
};

const Twin kTargetTwin{"IdentifyTargetLeakagePipeline", "TargetCustomMetricLeakageStep", "leak_threshold",
                       "target_leakage_data",
                       "Target leakage per group: each feature measured against the target with the measure its kind "
                       "calls for."};
const Twin kDemographicTwin{"IdentifyDemographicLeakagePipeline", "DemographicCustomMetricLeakageStep", "issue_threshold",
                            "demographic_leakage_data",
                            "Demographic leakage per group: each feature measured against the protected attribute with "
                            "the measure its kind calls for."};

py::object twin_init(const Twin& t, Args& a) {
    py::object self = a[0];
    self.attr("random_seed") = a.named("random_seed");
    self.attr("issue_threshold") = a.named(t.threshold);
    self.attr("group_threshold") = a.named("group_threshold");
    py::object steps = a.named("steps");
    if (!truthy(steps)) {
        self.attr("label_step") = group_label_step(a, g.cluster_feature_default);
        py::dict kw;
        for (const char* name : {"cont_cont_measure", "cat_cat_measure", "cat_cont_measure", "binary_cont_measure"})
            kw[name] = a.named(name);
        kw["issue_threshold"] = self.attr("issue_threshold");
        kw["group_threshold"] = self.attr("group_threshold");
        self.attr("leakage_step") = call_kw(import_from("kirv.pipelines.pipeline_steps.leakage_steps", t.step), kw);
        py::list list;
        list.append(self.attr("label_step"));
        list.append(self.attr("leakage_step"));
        steps = list;
    }
    py::object store = identify_store(a.named("pipeline"), a.named("store"));
    init_base(self, steps, a, store);
    self.attr("add_tag")("IdentifyDataLeakage");
    return none();
}

// The measure the leakage step used last: of the pipeline's own leakage step, else of the last step
// of a caller's list that records one; none when no step has measured anything.
py::object measure_used(py::handle self) {
    if (py::hasattr(self, "leakage_step")) return self.attr("leakage_step").attr("issue_measure_used");
    py::object found = none();
    py::object steps = self.attr("steps");
    if (!steps.is_none())
        for (auto step : steps)
            if (py::hasattr(step, "issue_measure_used")) found = step.attr("issue_measure_used");
    return found;
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

void init(py::module_& m) {
    py::module_ typing = mod("typing");
    for (const char* name : {"Callable", "List", "Optional", "Union"}) m.attr(name) = typing.attr(name);
    m.attr("np") = mod("numpy");
    m.attr("Pipeline") = kirv::pipeline::pipeline_class();
    m.attr("Step") = kirv::pipeline::step_class();
    m.attr("Store") = import_from("kirv.store", "Store");
    m.attr("Model") = import_from("kirv.model", "Model");
    m.attr("DefaultRandomForestClassifier") = import_from("kirv.model", "DefaultRandomForestClassifier");
    for (const char* name : {"accuracy", "true_pos_rate"}) m.attr(name) = import_from("kirv.metrics", name);
    for (const char* name : {"MeasureCallback", "cramersv", "pearsons", "pointbiserial", "rankbiserial"})
        m.attr(name) = import_from("kirv.measures", name);
    py::module_ s = steps_module();
    for (const char* name : {"GetGroupLabelStep", "FitSegmentStep", "RankBiasedSegmentsStep", "ProfilerStep",
                             "ProtectedStatsStep", "TargetLeakageStep", "DemographicLeakageStep"})
        m.attr(name) = s.attr(name);
    for (const char* name : {"TargetCustomMetricLeakageStep", "DemographicCustomMetricLeakageStep"})
        m.attr(name) = import_from("kirv.pipelines.pipeline_steps.leakage_steps", name);

    py::object Pipeline = m.attr("Pipeline"), Model = m.attr("Model"), int_t = builtin("int");
    py::object steps_t = m.attr("List")[m.attr("Union")[py::make_tuple(Pipeline, m.attr("Step"))]];
    py::list group_default;
    group_default.append("unsupervised");
    group_default.append("feature_level");
    g.group_default = group_default.inc_ref().ptr();
    py::list cluster_feature_default;
    cluster_feature_default.append("cluster_level");
    cluster_feature_default.append("feature_level");
    g.cluster_feature_default = cluster_feature_default.inc_ref().ptr();
    auto meth = [](const char* cls, const char* name, Impl impl, const char* doc = nullptr, py::object returns = py::object()) {
        return method(kModule, cls, name, {p("self")}, std::move(impl), doc, std::move(returns));
    };
    auto run_doc = "Run this pipeline, executing each step in turn";

    // IdentifyBiasSources
    {
        const char* C = "IdentifyBiasSources";
        kirv::pipeline::PipelineClass spec;
        spec.name = C;
        spec.doc = "Identify the sources of bias: group the training rows, fit and measure the model per group, flag "
                   "the biased groups, profile them and compute the protected-group statistics.";
        spec.type = "identify";
        spec.init_params = {p("self"),
                            p("pipeline").def(none()).ann(Pipeline),
                            p("identify_model").def(none()).ann(Model),
                            p("train_model_segment", false),
                            p("nr_groups").def(none()),
                            p("cluster_labels").def(none()),
                            p("group_def").def(group_default),
                            p("steps").def(none()).ann(steps_t),
                            p("store").def(none()),
                            p("fit_metrics").def(none()),
                            p("bias_metric").def(none()),
                            p("cutoff", 0.4),
                            p("random_seed", 4),
                            p("continuous_continuous_measure").def(m.attr("pearsons")),
                            p("categorical_categorical_measure").def(m.attr("cramersv")),
                            p("binary_continuous_measure").def(m.attr("pointbiserial")),
                            p("categorical_continuous_measure").def(m.attr("rankbiserial")),
                            p("min_cluster_size", 1000).ann(int_t),
                            p_kwargs()};
        spec.init = bias_sources_init;
        py::dict& x = spec.extra;
        x["run"] = meth(C, "run", [](Args& a) {
            take_parent_model(a[0]);
            base_run(a[0]);
            return none();
        }, run_doc);
        x["get_algorithm_class_name"] = meth(C, "get_algorithm_class_name", [](Args& a) {
            py::object parent = a[0].attr("parent");
            return parent.is_none() ? none() : py::object(parent.attr("get_algorithm_class_name")());
        }, "The algorithm class of the model of the pipeline this one serves", m.attr("Optional")[builtin("str")]);
        add_getters(x, kModule, C, {});
        add_from_debias_pipeline(x, kModule, C, Model);
        kirv::pipeline::def_pipeline(m, spec);
    }

    // IdentifyLeakagePipeline
    {
        const char* C = "IdentifyLeakagePipeline";
        kirv::pipeline::PipelineClass spec;
        spec.name = C;
        spec.doc = "Feature leakage per group: each feature correlated with the target and with the protected attribute "
                   "by one correlation function.";
        spec.type = "identify-feature-leak";
        spec.init_params = {p("self"),
                            p("pipeline").def(none()).ann(Pipeline),
                            p("nr_groups").def(none()),
                            p("cluster_labels").def(none()),
                            p("group_def").def(cluster_feature_default),
                            p("steps").def(none()).ann(steps_t),
                            p("store").def(none()),
                            p("issue_metric").def(none()),
                            p("random_seed", 4),
                            p("issue_threshold", 0.9),
                            p("group_threshold", 1000),
                            p_kwargs()};
        spec.init = leakage_init;
        py::dict& x = spec.extra;
        x["run"] = meth(C, "run", [](Args& a) {
            take_parent_model(a[0]);
            base_run(a[0]);
            a[0].attr("save_segments")();
            return none();
        }, run_doc);
        x["save_segments"] = meth(C, "save_segments", [](Args& a) {
            py::set tags;
            tags.add(a[0].attr("issue_metric").attr("__name__"));
            save_group_segments(a[0], tags);
            return none();
        }, "One segment per group, tagged with the name of the correlation function");
        add_getters(x, kModule, C, {"target_leakage_data", "demographic_leakage_data"});
        kirv::pipeline::def_pipeline(m, spec);
    }

    // The custom-measure twins
    py::object measure_t = m.attr("MeasureCallback");
    for (const Twin* t : {&kTargetTwin, &kDemographicTwin}) {
        kirv::pipeline::PipelineClass spec;
        spec.name = t->cls;
        spec.doc = t->doc;
        spec.type = "identify-feature-leak";
        spec.init_params = {p("self"),
                            p("pipeline").def(none()).ann(Pipeline),
                            p("nr_groups").def(none()),
                            p("cluster_labels").def(none()),
                            p("group_def").def(cluster_feature_default),
                            p("steps").def(none()).ann(steps_t),
                            p("store").def(none()),
                            p("cont_cont_measure").def(m.attr("pearsons")).ann(measure_t),
                            p("cat_cat_measure").def(m.attr("cramersv")).ann(measure_t),
                            p("cat_cont_measure").def(m.attr("rankbiserial")).ann(measure_t),
                            p("binary_cont_measure").def(m.attr("pointbiserial")).ann(measure_t),
                            p("random_seed", 4),
                            p(t->threshold, 0.9),
                            p("group_threshold", 1000),
                            p_kwargs()};
        spec.init = [t](Args& a) { return twin_init(*t, a); };
        py::dict& x = spec.extra;
        x["run"] = meth(t->cls, "run", [](Args& a) {
            take_parent_model(a[0]);
            base_run(a[0]);
            a[0].attr("save_segments")();
            return none();
        }, run_doc);
        x["save_segments"] = meth(t->cls, "save_segments", [](Args& a) {
            py::set tags;
            py::object used = measure_used(a[0]);
            if (!used.is_none()) tags.add(used.attr("__name__"));
            save_group_segments(a[0], tags);
            return none();
        }, "One segment per group, tagged with the name of the measure the leakage step used last");
        add_getters(x, kModule, t->cls, {t->issues_all});
        kirv::pipeline::def_pipeline(m, spec);
    }
}

}  // namespace

KIRV_MODULE("kirv.pipelines.identify_pipeline", init);

}  // namespace kirv::identify
