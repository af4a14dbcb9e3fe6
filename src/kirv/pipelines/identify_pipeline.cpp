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

// Passed to every method helper below as the module the bound methods belong to, so it has to stay
// the same dotted path that KIRV_MODULE registers at the end of the file.
const char* kModule = "kirv.pipelines.identify_pipeline";

py::object none() { return py::none(); }

// Raw pointers, so no destructor touches a Python object when the process shuts down. Both are
// null until init fills them, which happens on module import, before a constructor defined here
// can run.
struct Globals {
    PyObject* cluster_feature_default = nullptr;  // the leakage pipelines' default group definitions
    PyObject* group_default = nullptr;             // IdentifyBiasSources' default group definitions
} g;

// Builds the first step of a default list. It reads group_def, nr_groups and cluster_labels by
// name, so it only suits constructors that declare all three. The caller picks the shared default
// that matches its own signature: group_default for bias sources, cluster_feature_default for the
// leakage pipelines.
py::object group_label_step(Args& a, py::handle shared_default) {
    py::dict kw;
    // The shared list goes in next to the argument because a caller who omits group_def hands over
    // the very list that sits in the signature, one object for all instances.
    kw["group_def"] = own_default(a.named("group_def"), shared_default);
    kw["nr_groups"] = a.named("nr_groups");
    kw["cluster_labels"] = a.named("cluster_labels");
    return call_kw(step_class("GetGroupLabelStep"), kw);
}

// ---------------------------------------------------------------------------------------------
// Bias sources
// ---------------------------------------------------------------------------------------------

py::object bias_sources_init(Args& a) {
    py::object self = a[0];
    bias_source_settings(self, a, false);
    py::object steps = a.named("steps");
    // The test is on truth, not on None, so an empty list also gets the default steps. A non-empty
    // list is used as given and no step is built here.
    if (!truthy(steps)) {
        py::list list;
        list.append(group_label_step(a, g.group_default));
        // The profiler keeps its own group threshold here.
        add_bias_source_steps(self, a, list, py::int_(1000));
        steps = list;
    }
    // The base initialiser comes after the step list is complete, and the check on the next line
    // reads the model back from self, so it stays last.
    init_base(self, steps, a, identify_store(a.named("pipeline"), a.named("store")));
    warn_if_fitted(self, self.attr("model"));
    return none();
}

// ---------------------------------------------------------------------------------------------
// Leakage
// ---------------------------------------------------------------------------------------------

py::object leakage_init(Args& a) {
    py::object self = a[0];
    py::object metric = a.named("issue_metric");
    // The signature default is None and numpy's function is looked up at construction, so any
    // falsy issue_metric ends up as corrcoef.
    if (!truthy(metric)) metric = mod("numpy").attr("corrcoef");
    // The resolved function is stored, not the raw argument, because save_segments later reads its
    // __name__ for the tag. With the default that tag is "corrcoef"; a callable passed in instead
    // needs a __name__ too.
    self.attr("issue_metric") = metric;
    // Set before the steps are built, since the step constructors below read both thresholds back
    // from self.
    for (const char* name : {"random_seed", "issue_threshold", "group_threshold"}) py::setattr(self, name, a.named(name));
    py::object steps = a.named("steps");
    if (!truthy(steps)) {
        py::list list;
        // The label step goes first because both leakage steps work on the groups it assigns.
        list.append(group_label_step(a, g.cluster_feature_default));
        for (const char* step : {"TargetLeakageStep", "DemographicLeakageStep"})
            list.append(step_class(step)(py::arg("issue_metric") = metric, py::arg("issue_threshold") = self.attr("issue_threshold"),
                                     py::arg("group_threshold") = self.attr("group_threshold")));
        steps = list;
    }
    py::object store = identify_store(a.named("pipeline"), a.named("store"));
    init_base(self, steps, a, store);
    // The two custom-measure pipelines add this same tag, so it marks the kind of scan and does
    // not tell the three classes apart.
    self.attr("add_tag")("IdentifyDataLeakage");
    return none();
}

// The twins of custom-measure leakage.
struct Twin {
    const char* cls;
    const char* step;         // the leakage step class of kirv.pipelines.pipeline_steps
    // The two classes spell this parameter differently, but twin_init stores either one as
    // issue_threshold. For example, leak_threshold=0.8 on the target pipeline becomes
    // self.issue_threshold 0.8 and reaches its step as issue_threshold=0.8.
    const char* threshold;    // the constructor's threshold parameter
    const char* issues_all;   // the store entry of get_issues_all
    const char* doc;
};

// Both descriptors live at namespace scope because the constructor lambdas in init keep a pointer
// to them for as long as the classes exist.
const Twin kTargetTwin{"IdentifyTargetLeakagePipeline", "TargetCustomMetricLeakageStep", "leak_threshold",
                       "target_leakage_data",
                       "Target leakage per group: each feature measured against the target with the measure its kind "
                       "calls for."};
const Twin kDemographicTwin{"IdentifyDemographicLeakagePipeline", "DemographicCustomMetricLeakageStep", "issue_threshold",
                            "demographic_leakage_data",
                            "Demographic leakage per group: each feature measured against the protected attribute with "
                            "the measure its kind calls for."};

// One constructor body for both classes; the descriptor supplies only the threshold's parameter
// name and the step class. The attributes label_step and leakage_step are set only when the
// default list is built, and measure_used relies on that to recognise a caller's own list.
py::object twin_init(const Twin& t, Args& a) {
    py::object self = a[0];
    self.attr("random_seed") = a.named("random_seed");
    self.attr("issue_threshold") = a.named(t.threshold);
    self.attr("group_threshold") = a.named("group_threshold");
    py::object steps = a.named("steps");
    if (!truthy(steps)) {
        self.attr("label_step") = group_label_step(a, g.cluster_feature_default);
        py::dict kw;
        // Constructor and step use the same four keyword names, so one string both reads the
        // argument and passes it on. Renaming one side alone breaks the hand-over.
        for (const char* name : {"cont_cont_measure", "cat_cat_measure", "cat_cont_measure", "binary_cont_measure"})
            kw[name] = a.named(name);
        kw["issue_threshold"] = self.attr("issue_threshold");
        kw["group_threshold"] = self.attr("group_threshold");
        self.attr("leakage_step") = call_kw(import_from("kirv.pipelines.pipeline_steps.leakage_steps", t.step), kw);
        // The list holds the same two objects as the attributes, so what the leakage step records
        // while it runs can be read back through leakage_step.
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
    // With the default list the answer comes straight from the pipeline's own step, and it may be
    // None, which save_segments checks for.
    if (py::hasattr(self, "leakage_step")) return self.attr("leakage_step").attr("issue_measure_used");
    py::object found = none();
    py::object steps = self.attr("steps");
    // Each step that has the attribute overwrites the result, so the last one in the list decides.
    // A pipeline whose steps are None skips the scan.
    if (!steps.is_none())
        for (auto step : steps)
            if (py::hasattr(step, "issue_measure_used")) found = step.attr("issue_measure_used");
    return found;
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

void init(py::module_& m) {
    // Has to run before the m.attr lookups further down, which read names such as MeasureCallback
    // from the module.
    import_names(m, "GetGroupLabelStep", "MeasureCallback");
    // Makes the two step classes reachable as attributes of this module. twin_init imports the
    // class from leakage_steps itself, so replacing these attributes does not change which step a
    // pipeline builds.
    for (const char* name : {"TargetCustomMetricLeakageStep", "DemographicCustomMetricLeakageStep"})
        m.attr(name) = import_from("kirv.pipelines.pipeline_steps.leakage_steps", name);

    py::object Pipeline = m.attr("Pipeline"), Model = m.attr("Model"), int_t = builtin("int");
    py::object steps_t = m.attr("List")[m.attr("Union")[py::make_tuple(Pipeline, m.attr("Step"))]];
    py::list group_default;
    group_default.append("unsupervised");
    group_default.append("feature_level");
    // The extra reference is never given back, which keeps the raw pointer valid after the local
    // list goes out of scope at the end of init. The same list is also the group_def default in
    // the signature below.
    g.group_default = group_default.inc_ref().ptr();
    py::list cluster_feature_default;
    cluster_feature_default.append("cluster_level");
    cluster_feature_default.append("feature_level");
    g.cluster_feature_default = cluster_feature_default.inc_ref().ptr();
    // Shorthand for methods that take nothing but self. The default for returns is an empty C++
    // handle, not Python's None, so a missing annotation stays distinct from one of None.
    auto meth = [](const char* cls, const char* name, Impl impl, const char* doc = nullptr, py::object returns = py::object()) {
        return method(kModule, cls, name, {p("self")}, std::move(impl), doc, std::move(returns));
    };

    // IdentifyBiasSources
    {
        const char* C = "IdentifyBiasSources";
        kirv::pipeline::PipelineClass spec;
        spec.name = C;
        spec.doc = "Identify the sources of bias: group the training rows, fit and measure the model per group, flag "
                   "the biased groups, profile them and compute the protected-group statistics.";
        spec.type = "identify";
        // The names must match those that bias_sources_init and the helpers it calls read with
        // a.named, and the trailing p_kwargs takes further keywords.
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
        // A reference, so methods added through x land in the spec itself. They have to be there
        // before def_pipeline builds the class from it.
        py::dict& x = spec.extra;
        x["run"] = run_method(kModule, C, false, true);
        // The question goes to the parent at call time, so the answer follows whichever pipeline
        // this one currently serves. Without a parent the result is None instead of an error.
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
        // group_def defaults to the cluster_level and feature_level list here, not the
        // unsupervised one of IdentifyBiasSources; leakage_init passes the same list to
        // group_label_step.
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
        x["run"] = run_method(kModule, C, true, true);
        x["save_segments"] = meth(C, "save_segments", [](Args& a) {
            py::set tags;
            tags.add(a[0].attr("issue_metric").attr("__name__"));
            save_group_segments(a[0], tags);
            return none();
        }, "One segment per group, tagged with the name of the correlation function");
        // Two store entries are named because the default list runs a target and a demographic
        // leakage step; each twin below names only its own.
        add_getters(x, kModule, C, {"target_leakage_data", "demographic_leakage_data"});
        kirv::pipeline::def_pipeline(m, spec);
    }

    // The custom-measure twins
    py::object measure_t = m.attr("MeasureCallback");
    // Iterates over pointers to the static descriptors, so the t captured below stays valid after
    // the loop ends.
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
        // Captures the pointer by value. Capturing by reference would leave the constructor with a
        // dangling loop variable.
        spec.init = [t](Args& a) { return twin_init(*t, a); };
        py::dict& x = spec.extra;
        // The last flag is true for the demographic pipeline only.
        x["run"] = run_method(kModule, t->cls, true, false, t == &kDemographicTwin);
        x["save_segments"] = meth(t->cls, "save_segments", [](Args& a) {
            py::set tags;
            py::object used = measure_used(a[0]);
            // When no measure was recorded the tag set stays empty and the segments are still
            // saved, just without a measure tag.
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
