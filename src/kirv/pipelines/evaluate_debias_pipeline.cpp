// The evaluate-debias pipeline: runs the identify method again on the repaired dataset of a
// finished debias run (`EvaluateSourcesBiasStep`) and offers each identify result before the repair
// (from the debias pipeline's store) and after it (from its own store).
#include "kirv/pipeline.hpp"
#include "kirv/pipelines/bias_pipelines.hpp"

namespace kirv::bias_pipelines {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

const char* kModule = "kirv.pipelines.evaluate_debias_pipeline";
const char* kClass = "EvaluateDebiasPipeline";

py::object none() { return py::none(); }

// The store entries a new evaluation starts with: empty lists, then empty dictionaries.
const char* kListEntries[] = {"segment_masks",           "segment_business_rules",   "all_segment_labels",
                              "repaired_datasets",       "profiler_dataframe_clean", "profiler_dataframe_top5",
                              "sampling_dataframe_clean", "proxy_dataframe_clean",   "corr_dataframe_clean",
                              "issues_dataframe_final",  "issues_summary"};
const char* kDictEntries[] = {"computed_metrics", "protected_metrics", "diff_metrics", "compared_pred_metrics"};

// The debias pipeline is the one required source: it is checked first because the data pipeline
// and the identify method fall back to its attributes. The store and the steps get their defaults
// next, and only then does `init_pipeline` receive all of them with the debias pipeline as parent.
py::object construct(Args& a) {
    py::object self = a[0], debias = a.named("debias_pipeline");
    if (!truthy(debias)) raise(PyExc_ValueError, "The debias_pipeline parameter cannot be None");
    self.attr("debias_pipeline") = debias;
    py::object data = a.named("data_pipeline"), identify = a.named("identify_pipeline");
    // Checks the argument as the caller gave it, before the fallback below, so an identify method
    // taken over from the debias pipeline does not go through this check.
    require_pipeline_kind(kClass, "identify_pipeline", identify, "identify");
    // The debias pipeline's attribute is read only when no data pipeline was passed. The explicit
    // `py::object` turns the attribute accessor into the same type as `data`, which the
    // conditional operator needs.
    self.attr("data_pipeline") = truthy(data) ? data : py::object(debias.attr("data_pipeline"));
    self.attr("identify_pipeline") = truthy(identify) ? identify : py::object(debias.attr("identify_pipeline"));
    self.attr("random_seed") = a.named("random_seed");
    py::object store = a.named("store");
    if (!truthy(store)) store = import_from("kirv.store", "Store")();
    py::object steps = a.named("steps");
    // An empty list counts as no steps, just like None, and gets the single default step.
    if (!truthy(steps)) {
        steps = py::list();
        steps.attr("append")(import_from("kirv.pipelines.debias_pipeline", "EvaluateSourcesBiasStep")());
    }
    // Each pass makes a new list, so no two entries are handed the same object and filling one
    // cannot show up in another. The dictionaries below follow the same rule.
    for (const char* entry : kListEntries) store.attr("set_default")(entry, py::list());
    for (const char* entry : kDictEntries) store.attr("set_default")(entry, py::dict());
    kirv::pipeline::PipelineInit base;
    base.steps = steps;
    base.store = store;
    base.parent_pipeline = debias;
    kirv::pipeline::init_pipeline(self, base, a.named("kwargs"));
    return none();
}

// The names set on the module first are read back below for the parameter annotations, so they
// have to be in place before `spec.init_params` is built.
void init(py::module_& m) {
    py::module_ typing = mod("typing");
    for (const char* name : {"List", "Union"}) m.attr(name) = typing.attr(name);
    m.attr("Pipeline") = kirv::pipeline::pipeline_class();
    m.attr("Step") = kirv::pipeline::step_class();
    m.attr("Store") = import_from("kirv.store", "Store");
    m.attr("DataPipeline") = data_pipeline_class();
    py::module_ debias = require("kirv.pipelines.debias_pipeline");
    for (const char* name : {"DebiasPipeline", "EvaluateSourcesBiasStep"}) m.attr(name) = debias.attr(name);

    py::object Pipeline = m.attr("Pipeline");
    auto meth = [](const char* name, Impl impl, const char* doc = nullptr) {
        return method(kModule, kClass, name, {p("self")}, std::move(impl), doc);
    };
    // Makes a getter for an entry of the evaluation's own store, the state after the repair. The
    // store is read on each call, so the getter shows what the entry holds at that moment. The
    // lambda keeps only the `entry` pointer, which must therefore be a string literal or something
    // else that outlives the class.
    auto own = [&](const char* name, const char* entry) {
        return meth(name, [entry](Args& a) { return py::object(a[0].attr("store").attr(entry)); });
    };
    // Makes the counterpart for the state before the repair: it goes through
    // `self.debias_pipeline`, which `construct` sets, and reads the same kind of entry from that
    // pipeline's store.
    auto before = [&](const char* name, const char* entry) {
        return meth(name, [entry](Args& a) {
            return py::object(a[0].attr("debias_pipeline").attr("store").attr(entry));
        });
    };

    kirv::pipeline::PipelineClass spec;
    spec.name = kClass;
    spec.doc = "Evaluate a debias run: identify the sources of bias again on its repaired dataset.";
    spec.type = "evaluate-debias";
    // `debias_pipeline` defaults to None although it is required, so a call without it reaches
    // `construct` and gets the ValueError there rather than an error about a missing argument.
    spec.init_params = {p("self"),
                        p("data_pipeline").def(none()).ann(m.attr("DataPipeline")),
                        p("debias_pipeline").def(none()).ann(m.attr("DebiasPipeline")),
                        p("identify_pipeline").def(none()).ann(Pipeline),
                        p("steps").def(none()).ann(m.attr("List")[m.attr("Union")[py::make_tuple(Pipeline, m.attr("Step"))]]),
                        p("store").def(none()).ann(m.attr("Store")),
                        p("random_seed", 4).ann(builtin("int")),
                        p_kwargs()};
    spec.init = construct;
    // Nothing is left to build here, since `construct` has already settled the steps.
    spec.init_steps = [](Args&) { return none(); };
    // A reference, so the entries added below land in `spec` itself and are there when
    // `def_pipeline` runs.
    py::dict& x = spec.extra;
    x["auto_debias"] = meth("auto_debias", [](Args&) { return none(); });
    x["get_debias_params_all"] = own("get_debias_params_all", "bias_params");
    x["get_dataset"] = own("get_dataset", "dataset");
    // Each pair gives two getters on one store entry. For example, "profiler" with
    // "profiler_dataframe_clean" becomes `get_profiler_before_repair`, reading that entry from the
    // debias pipeline's store, and `get_profiler_after_repair`, reading it from this pipeline's
    // store.
    const std::pair<const char*, const char*> pairs[] = {
        {"issues_list", "issues_dataframe_final"},   {"corr_summary", "corr_dataframe_clean"},
        {"proxy_summary", "proxy_dataframe_clean"},  {"profiler", "profiler_dataframe_clean"},
        {"profiler_top5", "profiler_dataframe_top5"}, {"issues_summary", "issues_summary"}};
    for (const auto& [what, entry] : pairs) {
        std::string b = std::string("get_") + what + "_before_repair", f = std::string("get_") + what + "_after_repair";
        x[py::str(b)] = before(b.c_str(), entry);
        x[py::str(f)] = own(f.c_str(), entry);
    }
    x["get_identify_segment_labels"] = own("get_identify_segment_labels", "segment_masks");
    x["get_identify_segment_all_labels"] =
        meth("get_identify_segment_all_labels", [](Args& a) { return identify_segment_all_labels(a[0]); },
             " Return all segment labels from the Identify method ran on the repaired dataset");
    // Built with `method` directly because `meth` declares `self` as the sole parameter and this
    // getter also takes the label's name.
    x["get_identify_segment_by_label"] = method(
        kModule, kClass, "get_identify_segment_by_label", {p("self"), p("name")},
        [](Args& a) { return identify_segment_by_label(a[0], a.named("name")); },
        " Returns the rows in the dataset that were flagged by the Identify         method ran on the repaired "
        "dataset based on segment label ");
    kirv::pipeline::def_pipeline(m, spec);
}

}  // namespace

KIRV_MODULE("kirv.pipelines.evaluate_debias_pipeline", init);

}  // namespace kirv::bias_pipelines
