// The frame the identify pipelines share (see identify_frame.hpp).
#include "kirv/pipelines/identify_frame.hpp"

#include "kirv/pipeline.hpp"
#include "kirv/pipelines/bias_pipelines.hpp"

namespace kirv::identify {

using namespace kirv::interp;

namespace {

py::object none() { return py::none(); }

}  // namespace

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

py::dict bias_source_thresholds() {
    py::dict t;
    t["proxy_issue"] = py::make_tuple(0.0, 0.5);
    t["correlation_issue"] = py::make_tuple(0.0, 0.2);
    t["skew_threshold"] = py::make_tuple(0.0, 0.2);
    t["limited_features_threshold"] = py::make_tuple(0.0, 0.2);
    t["sampling_threshold"] = py::make_tuple(0.8, 1.0);
    return t;
}

py::object default_model() { return import_from("kirv.model", "DefaultRandomForestClassifier")(); }

void warn_if_fitted(py::handle pipeline, py::handle model) {
    if (!model.is_none() && truthy(model.attr("model_fitted")))
        pipeline.attr("log").attr("warning")(bias_pipelines::kFittedModelWarning);
}

void take_parent_model(py::handle pipeline) {
    py::object parent = pipeline.attr("parent");
    if (parent.is_none() || !py::hasattr(parent, "model")) return;
    pipeline.attr("log").attr("info")("Using parent model");
    py::object model = parent.attr("model");
    pipeline.attr("model") = model;
    py::object steps = pipeline.attr("steps");
    if (steps.is_none()) return;
    for (auto step : steps)
        if (py::hasattr(step, "model")) step.attr("model") = model;
}

void base_run(py::handle pipeline) { kirv::pipeline::pipeline_class().attr("run")(pipeline); }

void save_group_segments(py::handle pipeline, py::handle tags) {
    py::object builder = import_from("kirv.pipeline_output", "SegmentBuilder")();
    py::object store = pipeline.attr("store");
    for (auto label : store.attr("segment_masks")) {
        py::object segment = builder.attr("reset")()
                                 .attr("add_name")(label)
                                 .attr("add_tag")(builtin("set")(tags))
                                 .attr("add_business_rule")(store.attr("segment_business_rules")[label])
                                 .attr("add_mask")(store.attr("segment_masks")[label])
                                 .attr("build")();
        pipeline.attr("add_segment")(segment);
    }
}

py::object own_default(py::handle value, py::handle shared) {
    if (value.is(shared)) return builtin("list")(value);
    return py::reinterpret_borrow<py::object>(value);
}

void add_getters(py::dict& ns, const std::string& module, const char* cls, const std::vector<const char*>& issues_all) {
    auto entry = [&](const char* name, const char* key, const char* doc = nullptr) {
        std::string k = key;
        ns[name] = method(module, cls, name, {p("self")}, [k](Args& a) {
            return py::object(a[0].attr("store").attr(k.c_str()));
        }, doc);
    };
    ns["get_debias_params_by_key"] = method(module, cls, "get_debias_params_by_key", {p("self"), p("key")}, [](Args& a) {
        return py::getattr(a[0].attr("store").attr("bias_params"), a.named("key"), none());
    }, "used to return bias params artefacts logged by Name");
    entry("get_debias_params_all", "bias_params", "used to return all bias params artefacts in project");
    entry("get_issues", "issues_summary");
    entry("get_profile", "profiler_dataframe_top5");
    entry("get_dataset", "dataset");
    ns["auto_debias"] = method(module, cls, "auto_debias", {p("self")}, [](Args&) { return none(); });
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
            store.attr("dataset") = debias.attr("store").attr("repaired_datasets")[py::int_(-1)];
            py::dict kw;
            kw["pipeline"] = debias.attr("data_pipeline");
            kw["identify_model"] = a.named("identify_model");
            kw["store"] = store;
            for (auto item : a.dict_at(a.size() - 1)) {
                if (kw.contains(item.first))
                    raise(PyExc_TypeError, "from_debias_pipeline() got multiple values for keyword argument '" +
                                               py::str(item.first).cast<std::string>() + "'");
                kw[item.first] = item.second;
            }
            PyObject* r = PyObject_Call(a[0].ptr(), py::tuple().ptr(), kw.ptr());
            if (!r) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        },
        "A pipeline of this class over the newest repaired dataset of a debias run; without a model, a new default "
        "model."));
}

}  // namespace kirv::identify
