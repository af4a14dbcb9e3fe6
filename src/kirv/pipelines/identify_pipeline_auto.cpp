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

// The module path given to the method helpers; it has to match the name registered with
// KIRV_MODULE below.
const char* kModule = "kirv.pipelines.identify_pipeline_auto";

py::object none() { return py::none(); }

// A falsy store counts as none given.
py::object given_store(Args& a) { return truthy(a.named("store")) ? a.named("store") : py::object(none()); }

// Follows the order of the non-automatic constructor: settings, steps, base initialiser, then the
// fitted-model check that reads the model from self. The difference is the first step, which
// labels rows by issue-tree segment, so there are no nr_groups, cluster_labels or group_def
// arguments to read.
py::object bias_sources_auto_init(Args& a) {
    py::object self = a[0];
    // Must come first, because the loop over kMeasureSettings below reads the measures back from
    // self.
    bias_source_settings(self, a, true);
    py::object steps = a.named("steps");
    if (!truthy(steps)) {
        // One value serves two places, the tree's group_threshold and the later bias-source steps.
        // With min_cluster_size=500 both receive 500, so the two stay in line.
        py::object size = a.named("min_cluster_size");
        py::dict tree;
        // The tree's thresholds and depth are fixed here and are not constructor arguments; a
        // caller who needs others passes a complete steps list. The leakage pipeline below uses
        // 0.6 for the proxy threshold instead of 0.5.
        tree["proxy_threshold"] = 0.5;
        tree["skew_threshold"] = 0.2;
        tree["correlation_threshold"] = 0.2;
        tree["group_threshold"] = size;
        tree["max_tree_depth"] = 5;
        // Attribute name and step keyword are the same string, so every name in kMeasureSettings
        // must be both an attribute of self and a parameter of the tree step.
        for (const char* name : kMeasureSettings) tree[name] = self.attr(name);
        py::list list;
        list.append(call_kw(step_class("GetTreeSegmentLabelStep"), tree));
        add_bias_source_steps(self, a, list, size);
        steps = list;
    }
    // given_store turns any falsy store into None first, so identify_store sees a single form of
    // "no store".
    init_base(self, steps, a, identify_store(a.named("pipeline"), given_store(a)));
    warn_if_fitted(self, self.attr("model"));
    return none();
}

// The segment and leakage thresholds are literals in this constructor, so issue_metric is the only
// argument that reaches the default steps. A caller's own steps list is taken as it is, and
// issue_metric is then only stored on self.
py::object feature_leak_auto_init(Args& a) {
    py::object self = a[0];
    py::object metric = a.named("issue_metric");
    // Resolved once, before the steps are built, so self and both leakage steps hold the same
    // function.
    if (!truthy(metric)) metric = mod("numpy").attr("corrcoef");
    self.attr("issue_metric") = metric;
    self.attr("random_seed") = a.named("random_seed");
    py::object steps = a.named("steps");
    if (!truthy(steps)) {
        py::list list;
        // The tree step leads the list because the two leakage steps test features within the
        // segments it labels. Its group_threshold of 1000 is the same number the leakage steps
        // receive.
        list.append(step_class("GetTreeSegmentLabelStep")(py::arg("proxy_threshold") = 0.6, py::arg("skew_threshold") = 0.2,
                                                      py::arg("correlation_threshold") = 0.2,
                                                      py::arg("group_threshold") = 1000, py::arg("max_tree_depth") = 5));
        for (const char* step : {"TargetLeakageStep", "DemographicLeakageStep"})
            list.append(step_class(step)(py::arg("issue_metric") = metric, py::arg("issue_threshold") = 0.9,
                                     py::arg("group_threshold") = 1000));
        steps = list;
    }
    py::object store = identify_store(a.named("pipeline"), given_store(a));
    init_base(self, steps, a, store);
    // This tag differs from the IdentifyDataLeakage of the cluster and feature-level pipelines, so
    // automatic scans can be told apart by tag.
    self.attr("add_tag")("IdentifyDataLeakageAuto");
    return none();
}

void init(py::module_& m) {
    // Comes before the lookups below, since Measure is read back from the module as an annotation.
    import_names(m, "GetTreeSegmentLabelStep", "Measure");

    py::object Pipeline = m.attr("Pipeline"), Optional = m.attr("Optional"), List = m.attr("List");
    py::object Measure = m.attr("Measure");

    // IdentifyBiasSourcesAuto
    {
        const char* C = "IdentifyBiasSourcesAuto";
        kirv::pipeline::PipelineClass spec;
        spec.name = C;
        spec.doc = "Identify the sources of bias on the segments the bias-source issue trees find: fit and measure the "
                   "model per segment, flag the biased ones, profile them and compute the protected-group statistics.";
        spec.type = "identify";
        // min_cluster_size is the one size setting, and cutoff and the measures carry the same
        // defaults as in IdentifyBiasSources.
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
        x["run"] = run_method(kModule, C, false, true);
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
        // issue_metric defaults to None, and the constructor swaps in numpy's corrcoef.
        spec.init_params = {p("self"),
                            p("pipeline").def(none()).ann(Pipeline),
                            p("steps").def(none()).ann(List[m.attr("Union")[py::make_tuple(Pipeline, m.attr("Step"))]]),
                            p("store").def(none()),
                            p("issue_metric").def(none()),
                            p("random_seed", 4),
                            p_kwargs()};
        spec.init = feature_leak_auto_init;
        // Names both store entries because the default list holds a target and a demographic
        // leakage step.
        add_getters(spec.extra, kModule, C, {"target_leakage_data", "demographic_leakage_data"});
        kirv::pipeline::def_pipeline(m, spec);
    }
}

}  // namespace

KIRV_MODULE("kirv.pipelines.identify_pipeline_auto", init);

}  // namespace kirv::identify
