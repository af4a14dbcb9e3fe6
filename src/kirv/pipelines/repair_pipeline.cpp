// The resample repair pipeline: one step that resamples the segments not found to be biased into a
// repaired dataset, over the store of the pipeline it repairs. A run checks first that the rows hold
// both protected groups, and fails when its steps made no repaired dataset: a repair that makes
// nothing must not pass for one.
#include "kirv/pipeline.hpp"
#include "kirv/pipelines/bias_pipelines.hpp"
#include "kirv/pipelines/steps_common.hpp"

namespace kirv::bias_pipelines {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

// Used both for the method definitions below and, in the case of kClass, at the start of the error
// text of run, so renaming the class here changes both.
const char* kModule = "kirv.pipelines.repair_pipeline";
const char* kClass = "RepairResamplePipeline";

py::object none() { return py::none(); }

// Fills in what the caller left out, a store and a list of steps, before the base initialiser
// runs, since init_pipeline receives both ready made.
py::object construct(Args& a) {
    py::object self = a[0], pipeline = a.named("pipeline");
    self.attr("debias_metrics") = a.named("debias_metrics");
    self.attr("random_seed") = a.named("random_seed");
    py::object store = a.named("store");
    py::object Store = import_from("kirv.store", "Store");
    // A store that tests false, None included, is replaced by a new one. With a parent pipeline
    // the new store is linked to that pipeline's store as its parent; without one it stands alone.
    if (!truthy(store)) store = truthy(pipeline) ? Store(py::arg("parent_store") = pipeline.attr("store")) : Store();
    // A new dict is built on each turn of the loop, so the three entries don't share one object.
    for (const char* entry : {"computed_metrics", "protected_metrics", "diff_metrics"})
        store.attr("set_default")(entry, py::dict());
    py::object steps = a.named("steps");
    // None and an empty list are treated alike: the default step goes into a new list, and an
    // empty list of the caller's is not filled in place.
    if (!truthy(steps)) {
        steps = py::list();
        steps.attr("append")(
            import_from("kirv.pipelines.steps", "ResampleUnbiasedSegmentsStep")(py::arg("ratio_resample") = 1));
    }
    kirv::pipeline::PipelineInit base;
    base.steps = steps;
    base.store = store;
    base.parent_pipeline = pipeline;
    kirv::pipeline::init_pipeline(self, base, a.named("kwargs"));
    return none();
}

// The group check comes first, so a refusal leaves the steps unrun. An error raised by the steps
// passes straight through, and the state is then not set here.
py::object run(py::handle self) {
    refuse_one_group(self, kClass);
    // The watch is made before the steps run and asked afterwards, so this order has to stay.
    steps::RepairedWatch watch(self.attr("store"));
    // Called on the base class with self passed explicitly: self.run() would come back to this
    // override and recurse without end.
    kirv::pipeline::pipeline_class().attr("run")(self);
    if (!watch.newest()) {
        // Set before the raise, because nothing after it runs; a caller that catches the error
        // finds the state already at FAILED.
        self.attr("state") = kirv::pipeline::pipeline_state("FAILED");
        raise(PyExc_ValueError, std::string(kClass) + ": its steps made no repaired dataset (no segment was resampled)");
    }
    return none();
}

// The module attributes are set first because the parameter annotations below read them back with
// m.attr.
void init(py::module_& m) {
    m.attr("List") = typing_attr("List");
    m.attr("Pipeline") = kirv::pipeline::pipeline_class();
    m.attr("Step") = kirv::pipeline::step_class();
    m.attr("Store") = import_from("kirv.store", "Store");
    m.attr("ResampleUnbiasedSegmentsStep") = import_from("kirv.pipelines.steps", "ResampleUnbiasedSegmentsStep");

    auto meth = [](const char* name, std::vector<Param> params, Impl impl) {
        return method(kModule, kClass, name, std::move(params), std::move(impl));
    };
    kirv::pipeline::PipelineClass spec;
    spec.name = kClass;
    spec.doc = "Repair a dataset by resampling the protected groups of the segments not found to be biased.";
    spec.type = "repair";
    spec.init_params = {p("self"),
                        p("pipeline").def(none()).ann(m.attr("Pipeline")),
                        p("steps").def(none()).ann(m.attr("List")[m.attr("Step")]),
                        p("store").def(none()).ann(m.attr("Store")),
                        p("debias_metrics").def(none()),
                        p("random_seed", 4),
                        p_kwargs()};
    spec.init = construct;
    spec.extra["run"] = meth("run", {p("self")}, [](Args& a) { return run(a[0]); });
    // Looks the dataset up in the store at each call and keeps no copy on the pipeline, so the
    // answer follows whatever the store holds at that moment.
    spec.extra["get_dataset"] =
        meth("get_dataset", {p("self")}, [](Args& a) { return py::object(a[0].attr("store").attr("dataset")); });
    // A new empty list per call, so a caller may append to it without changing later answers.
    spec.extra["get_debias_params_all"] = meth("get_debias_params_all", {p("self")}, [](Args&) {
        return py::object(py::list());
    });
    // The key is accepted but not looked at; the result is None whatever is asked for.
    spec.extra["get_debias_params_by_key"] = meth("get_debias_params_by_key", {p("self"), p("key")}, [](Args&) {
        return none();
    });
    spec.extra["auto_debias"] = meth("auto_debias", {p("self")}, [](Args&) { return none(); });
    kirv::pipeline::def_pipeline(m, spec);
}

}  // namespace

KIRV_MODULE("kirv.pipelines.repair_pipeline", init);

}  // namespace kirv::bias_pipelines
