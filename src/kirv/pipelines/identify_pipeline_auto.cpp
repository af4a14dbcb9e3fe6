// The automatic identify pipelines: the groups are the segments the bias-source issue trees find
// (proxies of the protected attribute, correlation differences, skews) rather than clusters or
// feature levels. `IdentifyBiasSourcesAuto` fits, measures, ranks, profiles and examines those
// segments as `IdentifyBiasSources` does its groups; `IdentifyFeatureLeakPipelineAuto` tests each
// of their features for target and demographic leakage with one correlation function.
#include "kirv/pipeline.hpp"
#include "kirv/pipelines/identify_frame.hpp"

namespace kirv::identify {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

const char* kModule = "kirv.pipelines.identify_pipeline_auto";

py::object none() { return py::none(); }

py::module_ steps_module() { return require("kirv.pipelines.steps"); }

py::object call_kw(py::handle cls, const py::dict& kw) {
    PyObject* r = PyObject_Call(cls.ptr(), py::tuple().ptr(), kw.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

void init_base(py::handle self, py::handle steps, Args& a, py::handle store) {
    kirv::pipeline::PipelineInit base;
    base.steps = py::reinterpret_borrow<py::object>(steps);
    base.store = py::reinterpret_borrow<py::object>(store);
    base.parent_pipeline = a.named("pipeline");
    kirv::pipeline::init_pipeline(self, base, a.named("kwargs"));
}

const char* const kMeasureSettings[] = {"continuous_continuous_measure", "categorical_continuous_measure",
                                        "binary_continuous_measure", "categorical_categorical_measure"};

// A falsy store counts as none given.
py::object given_store(Args& a) { return truthy(a.named("store")) ? a.named("store") : py::object(none()); }

py::object bias_sources_auto_init(Args& a) {
    py::object self = a[0];
    for (const char* name : kMeasureSettings) py::setattr(self, name, a.named(name));
    py::object model = a.named("identify_model");
    self.attr("model") = truthy(model) ? model : default_model();
    py::object fit_metrics = a.named("fit_metrics");
    if (!truthy(fit_metrics)) {
        fit_metrics = py::list();
        fit_metrics.attr("append")(import_from("kirv.metrics", "accuracy"));
    }
    self.attr("fit_metrics") = fit_metrics;
    py::object bias_metric = a.named("bias_metric");
    self.attr("bias_metric") = truthy(bias_metric) ? bias_metric : import_from("kirv.metrics", "true_pos_rate");
    self.attr("random_seed") = a.named("random_seed");
    self.attr("thresholds") = bias_source_thresholds();

    py::object steps = a.named("steps");
    if (!truthy(steps)) {
        py::module_ s = steps_module();
        py::object size = a.named("min_cluster_size");
        auto with_measures = [&](py::dict kw) {
            for (const char* name : kMeasureSettings) kw[name] = self.attr(name);
            return kw;
        };
        py::dict tree;
        tree["proxy_threshold"] = 0.5;
        tree["skew_threshold"] = 0.2;
        tree["correlation_threshold"] = 0.2;
        tree["group_threshold"] = size;
        tree["max_tree_depth"] = 5;
        py::list list;
        list.append(call_kw(s.attr("GetTreeSegmentLabelStep"), with_measures(tree)));
        list.append(s.attr("FitSegmentStep")(py::arg("model") = self.attr("model"),
                                             py::arg("fit_metrics") = self.attr("fit_metrics"),
                                             py::arg("bias_metric") = self.attr("bias_metric"),
                                             py::arg("train_model_segment") = a.named("train_model_segment")));
        list.append(s.attr("RankBiasedSegmentsStep")(py::arg("cutoff") = a.named("cutoff")));
        list.append(s.attr("ProfilerStep")(py::arg("descriptive_metric") = mod("numpy").attr("mean"),
                                           py::arg("index_threshold") = 20, py::arg("limited_features_threshold") = 0.2,
                                           py::arg("group_threshold") = size));
        py::dict stats;
        stats["low_priv_sample_threshold"] = 0.8;
        stats["low_unpriv_sample_threshold"] = 0.8;
        stats["priv_skew_threshold"] = 0.2;
        stats["unpriv_skew_threshold"] = 0.2;
        stats["limited_features_threshold"] = 0.2;
        stats["correlation_threshold"] = 0.2;
        stats["proxy_threshold"] = 0.5;
        stats["group_threshold"] = size;
        // The statistics measure with the caller's measures, as the tree step does.
        list.append(call_kw(s.attr("ProtectedStatsStep"), with_measures(stats)));
        steps = list;
    }
    py::object store = identify_store(a.named("pipeline"), given_store(a));
    init_base(self, steps, a, store);
    warn_if_fitted(self, self.attr("model"));
    return none();
}

py::object feature_leak_auto_init(Args& a) {
    py::object self = a[0];
    py::object metric = a.named("issue_metric");
    if (!truthy(metric)) metric = mod("numpy").attr("corrcoef");
    self.attr("issue_metric") = metric;
    self.attr("random_seed") = a.named("random_seed");
    py::object steps = a.named("steps");
    if (!truthy(steps)) {
        py::module_ s = steps_module();
        py::list list;
        list.append(s.attr("GetTreeSegmentLabelStep")(py::arg("proxy_threshold") = 0.6, py::arg("skew_threshold") = 0.2,
                                                      py::arg("correlation_threshold") = 0.2,
                                                      py::arg("group_threshold") = 1000, py::arg("max_tree_depth") = 5));
        for (const char* step : {"TargetLeakageStep", "DemographicLeakageStep"})
            list.append(s.attr(step)(py::arg("issue_metric") = metric, py::arg("issue_threshold") = 0.9,
                                     py::arg("group_threshold") = 1000));
        steps = list;
    }
    py::object store = identify_store(a.named("pipeline"), given_store(a));
    init_base(self, steps, a, store);
    self.attr("add_tag")("IdentifyDataLeakageAuto");
    return none();
}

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
    for (const char* name : {"Measure", "cramersv", "pearsons", "pointbiserial", "rankbiserial"})
        m.attr(name) = import_from("kirv.measures", name);
    py::module_ s = steps_module();
    for (const char* name : {"GetTreeSegmentLabelStep", "FitSegmentStep", "RankBiasedSegmentsStep", "ProfilerStep",
                             "ProtectedStatsStep", "TargetLeakageStep", "DemographicLeakageStep"})
        m.attr(name) = s.attr(name);

    py::object Pipeline = m.attr("Pipeline"), Optional = m.attr("Optional"), List = m.attr("List");
    py::object Measure = m.attr("Measure");
    auto meth = [](const char* cls, const char* name, Impl impl, const char* doc = nullptr) {
        return method(kModule, cls, name, {p("self")}, std::move(impl), doc);
    };

    // IdentifyBiasSourcesAuto
    {
        const char* C = "IdentifyBiasSourcesAuto";
        kirv::pipeline::PipelineClass spec;
        spec.name = C;
        spec.doc = "Identify the sources of bias on the segments the bias-source issue trees find: fit and measure the "
                   "model per segment, flag the biased ones, profile them and compute the protected-group statistics.";
        spec.type = "identify";
        spec.init_params = {p("self"),
                            p("pipeline").def(none()).ann(Pipeline),
                            p("identify_model").def(none()).ann(m.attr("Model")),
                            p("train_model_segment", false).ann(builtin("bool")),
                            p("steps").def(none()).ann(Optional[List[m.attr("Step")]]),
                            p("store").def(none()).ann(Optional[m.attr("Store")]),
                            p("fit_metrics").def(none()).ann(Optional[List[m.attr("Callable")]]),
                            p("bias_metric").def(none()).ann(Optional[m.attr("Callable")]),
                            p("cutoff", 0.4).ann(builtin("float")),
                            p("random_seed", 4).ann(builtin("int")),
                            p("min_cluster_size", 1000).ann(builtin("int")),
                            p("continuous_continuous_measure").def(m.attr("pearsons")).ann(Measure),
                            p("categorical_categorical_measure").def(m.attr("cramersv")).ann(Measure),
                            p("binary_continuous_measure").def(m.attr("pointbiserial")).ann(Measure),
                            p("categorical_continuous_measure").def(m.attr("rankbiserial")).ann(Measure),
                            p_kwargs()};
        spec.init = bias_sources_auto_init;
        py::dict& x = spec.extra;
        // The segments are fitted and measured with the model under test, as IdentifyBiasSources does.
        x["run"] = meth(C, "run", [](Args& a) {
            take_parent_model(a[0]);
            base_run(a[0]);
            return none();
        }, "Run this pipeline, executing each step in turn");
        add_getters(x, kModule, C, {});
        add_from_debias_pipeline(x, kModule, C, m.attr("Model"));
        kirv::pipeline::def_pipeline(m, spec);
    }

    // IdentifyFeatureLeakPipelineAuto
    {
        const char* C = "IdentifyFeatureLeakPipelineAuto";
        kirv::pipeline::PipelineClass spec;
        spec.name = C;
        spec.doc = "Feature leakage on the segments the bias-source issue trees find: each feature correlated with the "
                   "target and with the protected attribute.";
        spec.type = "identify-feature-leak-auto";
        spec.init_params = {p("self"),
                            p("pipeline").def(none()).ann(Pipeline),
                            p("steps").def(none()).ann(List[m.attr("Union")[py::make_tuple(Pipeline, m.attr("Step"))]]),
                            p("store").def(none()),
                            p("issue_metric").def(none()),
                            p("random_seed", 4),
                            p_kwargs()};
        spec.init = feature_leak_auto_init;
        add_getters(spec.extra, kModule, C, {"target_leakage_data", "demographic_leakage_data"});
        kirv::pipeline::def_pipeline(m, spec);
    }
}

}  // namespace

KIRV_MODULE("kirv.pipelines.identify_pipeline_auto", init);

}  // namespace kirv::identify
