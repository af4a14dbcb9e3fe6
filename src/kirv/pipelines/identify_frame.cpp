// The frame the identify pipelines share (see identify_frame.hpp).
#include "kirv/pipelines/identify_frame.hpp"

#include "kirv/pipeline.hpp"
#include "kirv/pipelines/bias_pipelines.hpp"
#include "kirv/pipelines/steps_common.hpp"

namespace kirv::identify {

using namespace kirv::interp;

namespace {

py::object none() { return py::none(); }

}  // namespace

// Each string serves three purposes: constructor argument, attribute on the pipeline, and keyword
// of ProtectedStatsStep. A name has to be changed in all three places together.
// bias_source_settings copies argument to attribute, and add_bias_source_steps copies attribute to
// keyword.
const char* const kMeasureSettings[4] = {"continuous_continuous_measure", "categorical_categorical_measure",
                                         "binary_continuous_measure", "categorical_continuous_measure"};

// Binds the names an identify pipeline module exposes. The two parameters are what varies between
// modules: grouping must name a step in kirv.pipelines.steps, and measure_type must name something
// in kirv.measures.
void import_names(py::module_& m, const char* grouping, const char* measure_type) {
    py::module_ typing = mod("typing");
    for (const char* name : {"Callable", "List", "Optional", "Union"}) m.attr(name) = typing.attr(name);
    m.attr("np") = mod("numpy");
    m.attr("Pipeline") = kirv::pipeline::pipeline_class();
    m.attr("Step") = kirv::pipeline::step_class();
    m.attr("Store") = import_from("kirv.store", "Store");
    m.attr("Model") = import_from("kirv.model", "Model");
    m.attr("DefaultRandomForestClassifier") = import_from("kirv.model", "DefaultRandomForestClassifier");
    for (const char* name : {"accuracy", "true_pos_rate"}) m.attr(name) = import_from("kirv.metrics", name);
    for (const char* name : {measure_type, "cramersv", "pearsons", "pointbiserial", "rankbiserial"})
        m.attr(name) = import_from("kirv.measures", name);
    for (const char* name : {grouping, "FitSegmentStep", "RankBiasedSegmentsStep", "ProfilerStep", "ProtectedStatsStep",
                             "TargetLeakageStep", "DemographicLeakageStep"})
        m.attr(name) = step_class(name);
}

// Calls cls with keywords alone. PyObject_Call returns null with the Python error set, which is
// turned into a C++ exception here; on success it returns a new reference, which is taken over
// without another increment.
py::object call_kw(py::handle cls, const py::dict& kw) {
    PyObject* r = PyObject_Call(cls.ptr(), py::tuple().ptr(), kw.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object step_class(const char* name) { return require("kirv.pipelines.steps").attr(name); }

// Hands the steps, store and parent to the base initialiser. The constructor using it must declare
// both a pipeline parameter and a catch-all kwargs, since both are read by name.
void init_base(py::handle self, py::handle steps, Args& a, py::handle store) {
    kirv::pipeline::PipelineInit base;
    base.steps = py::reinterpret_borrow<py::object>(steps);
    base.store = py::reinterpret_borrow<py::object>(store);
    base.parent_pipeline = a.named("pipeline");
    kirv::pipeline::init_pipeline(self, base, a.named("kwargs"));
}

// Fills the attributes that add_bias_source_steps reads later, so it has to run first.
// falsy_is_missing decides when the model and bias metric get their defaults: for any falsy value
// when true, for None alone when false.
void bias_source_settings(py::handle self, Args& a, bool falsy_is_missing) {
    auto missing = [&](py::handle v) { return falsy_is_missing ? !truthy(v) : v.is_none(); };
    for (const char* name : kMeasureSettings) py::setattr(self, name, a.named(name));
    py::object model = a.named("identify_model");
    self.attr("model") = missing(model) ? default_model() : model;
    py::object fit_metrics = a.named("fit_metrics");
    // Tested by truthiness whatever falsy_is_missing says, so an empty list also becomes accuracy.
    // The default is a new list each time, which keeps one pipeline's changes out of another's.
    if (!truthy(fit_metrics)) {
        fit_metrics = py::list();
        fit_metrics.attr("append")(import_from("kirv.metrics", "accuracy"));
    }
    self.attr("fit_metrics") = fit_metrics;
    py::object bias_metric = a.named("bias_metric");
    self.attr("bias_metric") = missing(bias_metric) ? import_from("kirv.metrics", "true_pos_rate") : bias_metric;
    self.attr("random_seed") = a.named("random_seed");
    self.attr("thresholds") = bias_source_thresholds();
}

// Appends fitting, ranking, profiling and protected statistics, in that order, after whatever
// steps the caller has already put in the list. The model and metrics come from self, where
// defaults are already filled in, while the cutoff and sizes come straight from the constructor
// arguments.
void add_bias_source_steps(py::handle self, Args& a, py::list& steps, py::handle profiler_threshold) {
    steps.append(step_class("FitSegmentStep")(py::arg("model") = self.attr("model"),
                                              py::arg("fit_metrics") = self.attr("fit_metrics"),
                                              py::arg("bias_metric") = self.attr("bias_metric"),
                                              py::arg("train_model_segment") = a.named("train_model_segment")));
    steps.append(step_class("RankBiasedSegmentsStep")(py::arg("cutoff") = a.named("cutoff")));
    steps.append(step_class("ProfilerStep")(py::arg("descriptive_metric") = mod("numpy").attr("mean"),
                                            py::arg("index_threshold") = 20, py::arg("limited_features_threshold") = 0.2,
                                            py::arg("group_threshold") = profiler_threshold));
    // A dict is used because four of the keywords are known just through kMeasureSettings. The
    // numbers match the bounds in bias_source_thresholds, for example 0.8 with the sampling
    // interval (0.8, 1.0) and 0.5 with the proxy interval (0.0, 0.5), so a change here belongs
    // there as well.
    py::dict stats;
    stats["low_priv_sample_threshold"] = 0.8;
    stats["low_unpriv_sample_threshold"] = 0.8;
    stats["priv_skew_threshold"] = 0.2;
    stats["unpriv_skew_threshold"] = 0.2;
    stats["limited_features_threshold"] = 0.2;
    stats["correlation_threshold"] = 0.2;
    stats["proxy_threshold"] = 0.5;
    // This step takes min_cluster_size, whereas ProfilerStep above takes the profiler_threshold
    // argument, so the two group thresholds can differ.
    stats["group_threshold"] = a.named("min_cluster_size");
    // The statistics measure with the measures the caller chose.
    for (const char* name : kMeasureSettings) stats[name] = self.attr(name);
    steps.append(call_kw(step_class("ProtectedStatsStep"), stats));
}

// Builds the Python run method. Requested checks come first, so a bad dataset stops the run before
// any step executes. The parent's model is taken next, so the steps use it, and segments are saved
// last, after the steps have run. protected_groups requests both checks, reads_protected just the
// second.
py::object run_method(const std::string& module, const char* cls, bool save_segments, bool protected_groups,
                      bool reads_protected) {
    std::string name = cls;
    return method(module, cls, "run", {p("self")}, [save_segments, protected_groups, reads_protected, name](Args& a) {
        py::object store = a[0].attr("store");
        if (protected_groups || reads_protected) {
            // A store without a dataset yields None, so the checks below decide how that is
            // reported instead of an attribute error arising here.
            py::object dataset = py::getattr(store, "dataset", none());
            if (protected_groups) steps::require_bias_dataset(name, dataset);
            steps::require_protected_named(name, dataset, py::getattr(store, "bias_params", none()), false);
        }
        take_parent_model(a[0]);
        base_run(a[0]);
        if (save_segments) a[0].attr("save_segments")();
        return none();
    }, "Run this pipeline, executing each step in turn");
}

// A store given by the caller is used as it is, even when there is a parent pipeline. Otherwise a
// new one is made, linked to the parent's store if there is a parent. The test is for None and not
// truthiness, so a given store that evaluates as false is still kept.
py::object identify_store(py::handle parent_pipeline, py::handle store) {
    py::object s = py::reinterpret_borrow<py::object>(store);
    if (s.is_none()) {
        py::object Store = import_from("kirv.store", "Store");
        s = truthy(parent_pipeline) ? Store(py::arg("parent_store") = parent_pipeline.attr("store")) : Store();
    }
    for (const char* entry : {"computed_metrics", "protected_metrics", "diff_metrics"})
        s.attr("set_default")(entry, py::dict());
    return s;
}

// Builds a new dict on each call, so a pipeline can alter its own thresholds without affecting
// others.
py::dict bias_source_thresholds() {
    py::dict t;
    t["proxy_issue"] = py::make_tuple(0.0, 0.5);
    t["correlation_issue"] = py::make_tuple(0.0, 0.2);
    t["skew_threshold"] = py::make_tuple(0.0, 0.2);
    t["limited_features_threshold"] = py::make_tuple(0.0, 0.2);
    t["sampling_threshold"] = py::make_tuple(0.8, 1.0);
    return t;
}

// Returns a new instance on each call, so fitting one pipeline's default model does not change
// another's.
py::object default_model() { return import_from("kirv.model", "DefaultRandomForestClassifier")(); }

// Logs a warning and lets the pipeline continue. A None model is skipped, since it has no
// model_fitted to read.
void warn_if_fitted(py::handle pipeline, py::handle model) {
    if (!model.is_none() && truthy(model.attr("model_fitted")))
        pipeline.attr("log").attr("warning")(bias_pipelines::kFittedModelWarning);
}

// Replaces the pipeline's model with its parent's, even if the caller supplied one. Without a
// parent, or with a parent that has no model attribute, nothing changes.
void take_parent_model(py::handle pipeline) {
    py::object parent = pipeline.attr("parent");
    if (parent.is_none() || !py::hasattr(parent, "model")) return;
    pipeline.attr("log").attr("info")("Using parent model");
    py::object model = parent.attr("model");
    pipeline.attr("model") = model;
    py::object steps = pipeline.attr("steps");
    if (steps.is_none()) return;
    // Steps received their model when they were built, so changing the pipeline's attribute alone
    // would leave them holding the old one. Steps without a model attribute are not given one.
    for (auto step : steps)
        if (py::hasattr(step, "model")) step.attr("model") = model;
}

// Calls run on the base class explicitly. The method built by run_method calls this function, so
// pipeline.run() here would enter that method again and recurse without end.
void base_run(py::handle pipeline) { kirv::pipeline::pipeline_class().attr("run")(pipeline); }

// Adds one segment for each label in segment_masks. Each label also needs an entry in
// segment_business_rules, because both are looked up by the same key.
void save_group_segments(py::handle pipeline, py::handle tags) {
    py::object builder = import_from("kirv.pipeline_output", "SegmentBuilder")();
    py::object store = pipeline.attr("store");
    for (auto label : store.attr("segment_masks")) {
        // The one builder is reset for each label, so that nothing carries over from the previous
        // segment, and each segment gets its own set of tags.
        py::object segment = builder.attr("reset")()
                                 .attr("add_name")(label)
                                 .attr("add_tag")(builtin("set")(tags))
                                 .attr("add_business_rule")(store.attr("segment_business_rules")[label])
                                 .attr("add_mask")(store.attr("segment_masks")[label])
                                 .attr("build")();
        pipeline.attr("add_segment")(segment);
    }
}

// Copies the value if it is the shared default object itself, so that a pipeline changing its list
// leaves the default intact. The test is identity: an equal list supplied by the caller is
// returned as the same object.
py::object own_default(py::handle value, py::handle shared) {
    if (value.is(shared)) return builtin("list")(value);
    return py::reinterpret_borrow<py::object>(value);
}

// Adds accessor methods to a class namespace. They read the store at the time of the call, so they
// reflect its latest contents and keep no copy.
void add_getters(py::dict& ns, const std::string& module, const char* cls, const std::vector<const char*>& issues_all) {
    auto entry = [&](const char* name, const char* key, const char* doc = nullptr) {
        // The closure owns a string copy of the key, so it does not depend on how long the
        // caller's pointer stays valid.
        std::string k = key;
        ns[name] = method(module, cls, name, {p("self")}, [k](Args& a) {
            return py::object(a[0].attr("store").attr(k.c_str()));
        }, doc);
    };
    ns["get_debias_params_by_key"] = method(module, cls, "get_debias_params_by_key", {p("self"), p("key")}, [](Args& a) {
        // A key that bias_params lacks gives None instead of an attribute error.
        return py::getattr(a[0].attr("store").attr("bias_params"), a.named("key"), none());
    }, "used to return bias params artefacts logged by Name");
    entry("get_debias_params_all", "bias_params", "used to return all bias params artefacts in project");
    entry("get_issues", "issues_summary");
    entry("get_profile", "profiler_dataframe_top5");
    entry("get_dataset", "dataset");
    ns["auto_debias"] = method(module, cls, "auto_debias", {p("self")}, [](Args&) { return none(); });
    // No keys means no get_issues_all method. One key makes it return that store entry itself, and
    // several make it return a tuple in the given order: keys a and b give (store.a, store.b).
    if (issues_all.empty()) return;
    std::vector<std::string> keys(issues_all.begin(), issues_all.end());
    ns["get_issues_all"] = method(module, cls, "get_issues_all", {p("self")}, [keys](Args& a) {
        py::object store = a[0].attr("store");
        if (keys.size() == 1) return py::object(store.attr(keys[0].c_str()));
        py::list out;
        for (const auto& k : keys) out.append(store.attr(k.c_str()));
        return py::object(py::tuple(out));
    });
}

void add_from_debias_pipeline(py::dict& ns, const std::string& module, const char* cls, py::handle model_type) {
    ns["from_debias_pipeline"] = classmethod(method(
        module, cls, "from_debias_pipeline",
        {p("cls"), p("debias_pipeline").ann("debias_pipeline.DebiasPipeline"),
         p("identify_model").def(none()).ann(py::reinterpret_borrow<py::object>(model_type)), p_kwargs()},
        [](Args& a) {
            py::object debias = a.named("debias_pipeline");
            py::object store = import_from("kirv.store", "Store")(py::arg("parent_store") = debias.attr("store"));
            // Set on the new child store, so the debias run's own store keeps its dataset. Index
            // -1 picks the last repaired dataset.
            store.attr("dataset") = debias.attr("store").attr("repaired_datasets")[py::int_(-1)];
            py::dict kw;
            kw["pipeline"] = debias.attr("data_pipeline");
            kw["identify_model"] = a.named("identify_model");
            kw["store"] = store;
            // The catch-all keywords are the last argument. One that repeats a key set above, such
            // as store or pipeline, raises a TypeError as a Python call would, instead of silently
            // replacing the value.
            for (auto item : a.dict_at(a.size() - 1)) {
                if (kw.contains(item.first))
                    raise(PyExc_TypeError, "from_debias_pipeline() got multiple values for keyword argument '" +
                                               py::str(item.first).cast<std::string>() + "'");
                kw[item.first] = item.second;
            }
            // Calls the class the method was invoked on, so a subclass produces an instance of
            // itself.
            PyObject* r = PyObject_Call(a[0].ptr(), py::tuple().ptr(), kw.ptr());
            if (!r) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        },
        "A pipeline of this class over the newest repaired dataset of a debias run; without a model, a new default "
        "model."));
}

}  // namespace kirv::identify
