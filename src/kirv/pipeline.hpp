// Native steps and pipelines: what a C++ module includes to define `Step` and `Pipeline` subclasses
// that behave exactly as classes written in Python (abstract-class checks, `inspect.signature`,
// pickling by module and name, further subclassing from Python).
//
//     kirv::pipeline::StepClass fit;
//     fit.name = "FitModelStep";
//     fit.init_params = {p("self"), p("x"), p("y")};
//     fit.init = [](Args& a) {
//         a[0].attr("x") = a.named("x");
//         a[0].attr("y") = a.named("y");
//         return py::object(py::none());
//     };
//     fit.execute = [](py::handle self, py::handle log, py::handle pipeline) { ... };
//     kirv::pipeline::def_step(m, fit);
//
//     kirv::pipeline::PipelineClass scan;
//     scan.name = "AccuracyMetricsScanPipeline";
//     scan.type = "accuracy-metrics-issue";
//     scan.init_params = {p("self"), p("model"), p_kwargs()};
//     scan.init = [](Args& a) {
//         a[0].attr("model") = a.named("model");          // kept by the base constructor
//         kirv::pipeline::PipelineInit base;
//         base.steps = py::list();                        // ... the steps
//         kirv::pipeline::init_pipeline(a[0], base, a.named("kwargs"));
//         return py::object(py::none());
//     };
//     kirv::pipeline::def_pipeline(m, scan);
//
// The classes are bound on `m` under their names, with `m`'s name as their module. Steps report
// through the running pipeline's methods (`pipeline.attr("add_issue")(issue)`, ...) and store entries
// (`pipeline.attr("store")`), and build their records with the builders of `kirv.pipeline_output`.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "interp/interp.hpp"

namespace kirv::pipeline {

namespace py = pybind11;

// The classes of `kirv.pipeline` (the module is initialised on first use).
py::object step_class();
py::object pipeline_class();
// A member of `PipelineState`: "IDLE", "RUNNING", "FAILED" or "COMPLETE".
py::object pipeline_state(const char* member);

// Room left for issues on `pipeline` before its storage limit, when it adds issues with the base
// `add_issue` and its limit is an integer; -1 when it keeps issues its own way. Steps that find many
// issues build only as many as will be kept, and report the others with `note_dropped_issues`.
Py_ssize_t issue_room(py::handle pipeline);
// The most issues a pipeline keeps, as given: a whole number, where 0 and every negative number keep
// none (TypeError for anything else, a flag included).
py::object checked_issue_storage_limit(py::handle limit);
// Counts `count` issues found and not stored, as the base `add_issue` counts those it drops.
void note_dropped_issues(py::handle pipeline, Py_ssize_t count);

// `execute(log, pipeline)` of a native step; what it returns is ignored, as for every step.
using Execute = std::function<void(py::handle self, py::handle log, py::handle pipeline)>;

struct StepClass {
    std::string name;                       // the class name
    std::string doc;                        // help text (empty: none)
    std::vector<interp::Param> init_params; // `__init__`, `self` first; empty: no constructor of its own
    interp::Impl init;                      // returns None
    Execute execute;                        // required
    // `execute`'s own parameter table, `self` first, with `log` and `pipeline` (empty: the base's,
    // `(self, log: Logger, pipeline: Type[Pipeline], **kwargs) -> None`); a table without `**kwargs`
    // refuses extra keyword arguments.
    std::vector<interp::Param> execute_params;
    py::object execute_returns;             // with `execute_params`: the return annotation (null: none)
    py::dict extra;                         // further class attributes and methods
    py::tuple bases;                        // empty: (Step,)
};

// Makes the `Step` subclass, binds it on `m` under its name and returns it.
py::object def_step(py::module_& m, StepClass spec);

struct PipelineClass {
    std::string name;
    std::string doc;
    std::string type;                       // `TYPE` (empty: inherited)
    std::vector<interp::Param> init_params; // `__init__`, `self` first; empty: the base constructor
    interp::Impl init;                      // must call `init_pipeline` (or the base `__init__`)
    interp::Impl init_steps;                // optional: builds `steps` before every run
    py::dict extra;
    py::tuple bases;                        // empty: (Pipeline,)
};

// Makes the `Pipeline` subclass, binds it on `m` under its name and returns it.
py::object def_pipeline(py::module_& m, PipelineClass spec);

// The arguments of the base constructor; null handles take the defaults of `Pipeline.__init__`.
struct PipelineInit {
    py::object name, steps, store, inherit_store, parent_pipeline, record_to_db, issue_storage_limit;
};

// A pipeline's `store` (None, or a kirv.store.Store) and parent pipeline (None, or a Pipeline; the
// parameter `parent_param` names it), for constructors that read them before the base constructor
// does: anything else raises TypeError naming the parameter.
void check_store_and_parent(py::handle store, py::handle parent, const char* parent_param);

// `Pipeline.__init__(self, ...)`: the base constructor, for the constructors of native subclasses.
// `kwargs` (may be null) supplies further base arguments by name, as `**kwargs` passed on would.
void init_pipeline(py::handle self, const PipelineInit& args, py::handle kwargs = py::handle());

}  // namespace kirv::pipeline
