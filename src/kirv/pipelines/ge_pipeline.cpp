// Experimental Great Expectations pipeline: one step runs an expectation suite in a checkpoint (or
// reads checkpoint results the caller already has) and reports one issue aggregate per expectation
// and one issue per failed expectation, all on the whole-dataset segment "all".
#include <cmath>

#include "interp/names.hpp"
#include "kirv/pipeline.hpp"
#include "kirv/pipelines/data_steps.hpp"
#include "kirv/pipelines/ge_pipeline.hpp"

namespace kirv::pipelines::ge_pipeline {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

const char* kModule = "kirv.pipelines.ge_pipeline";
const char* kNoSource = "Scan requires either a validator, context and suite name or checkpoint results";
// The parameter names `GEPipeline` hands on to `GEStep` by keyword. They have to match the names
// in `source_params`, since the step requires all five.
const char* const kSources[] = {"dataset", "validator", "context", "suite_name", "results"};

py::object none() { return py::none(); }
// Looks the name up in the module on every call, so the binding found there at that moment is the
// one used.
py::object bridge(const char* name) { return require("kirv.expectations").attr(name); }

// Being `[[noreturn]]`, it can end a branch of `run_checkpoint` that assigns no checkpoint. The
// exception type is the one from `ctypes`, which the module also exposes as `ArgumentError`.
[[noreturn]] void no_source() { raise(cached_attr("ctypes", "ArgumentError"), kNoSource); }

// Tells objects apart by the members they offer, so no Great Expectations class has to be imported
// for the checks. A lookup that fails with an error counts as a missing member.
bool has(py::handle value, const char* member) { return PyObject_HasAttrString(value.ptr(), member) == 1; }

}  // namespace

// Tests the sources in the order in which they win over each other and returns at the first one
// present. A validator passed beside good results is thus not looked at, and neither is a context
// beside a good validator.
void check_source_types(py::handle validator, py::handle context, py::handle suite_name, py::handle results) {
    // The suite's name is text whichever source the run takes: a name given beside a validator or
    // results is checked as one given with a context.
    if (!suite_name.is_none() && !PyUnicode_Check(suite_name.ptr()))
        raise(PyExc_TypeError, "suite_name must be the name (str) of an expectation suite, not " + type_name(suite_name));
    if (!results.is_none()) {
        if (has(results, "list_validation_results")) return;
        // An object with `results` and `statistics` but no `list_validation_results` is the
        // outcome of a single validation, not of a checkpoint run, so the message points the
        // caller to `validator=`.
        std::string hint = has(results, "results") && has(results, "statistics")
                               ? "; for what validator.validate() checks, pass validator= instead"
                               : "";
        raise(PyExc_TypeError, "results must be the result of a Great Expectations checkpoint run (a CheckpointResult), "
                               "not " + type_name(results) + hint);
    }
    if (!validator.is_none()) {
        // These are the two members `run_checkpoint` uses on a validator, so a wrong object is
        // refused here and not halfway through a run.
        if (has(validator, "save_expectation_suite") && has(validator, "data_context")) return;
        raise(PyExc_TypeError, "validator must be a Great Expectations Validator, such as snapshot.get_validator() "
                               "returns, not " + type_name(validator));
    }
    // A context and a suite name count only as a pair. With one of them None there is no source of
    // this kind to check, and the caller decides whether that is an error.
    if (suite_name.is_none() || context.is_none()) return;
    if (py::len(suite_name) == 0) return;  // no source: the step says so
    if (!has(context, "add_or_update_checkpoint"))
        raise(PyExc_TypeError, "context must be a Great Expectations data context, not " + type_name(context));
}

// Finds the dataset a validator belongs to by searching the registry of made validators backwards,
// from value to key, and compares that dataset with the one being scanned.
void check_validator_data(const char* who, py::handle dataset, py::handle validator, py::handle results) {
    if (validator.is_none() || !results.is_none() || dataset.is_none()) return;
    // The validators `get_validator` made, by the dataset object each is over.
    py::object made = py::getattr(require("kirv.expectations"), "_VALIDATORS_BY_DATASET", none());
    // Without a registry there is no known owner to compare with, so the validator is accepted.
    if (made.is_none()) return;
    py::object owner;
    // The items are copied into a list first, so a change to the registry during the loop cannot
    // disturb the iteration.
    for (auto item : py::list(made.attr("items")())) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        // Compared by identity, because the question is whether this very object was registered,
        // not whether an equal one was.
        if (py::object(pair[1]).ptr() == validator.ptr()) owner = pair[0];
    }
    // No owner means the validator was not made by `get_validator`, and it is taken as given. The
    // dataset is also compared by identity: an equal copy of the owner is still refused.
    if (!owner || owner.is(dataset)) return;
    // Describes a dataset for the message by name and type. One without a `name` shows up as None
    // instead of raising a second error.
    auto named = [](py::handle d) {
        return "the dataset " + py::repr(py::getattr(d, "name", none())).cast<std::string>() + " (" +
               type_name(d, false) + ")";
    };
    raise(PyExc_ValueError, std::string(who) + ": the validator is over the data of " + named(owner) + ", not of " +
                                named(dataset) + ", which the scan checks: its expectations would be checked on the "
                                "other data and reported as this scan's. Pass the validator of the dataset scanned "
                                "(snapshot.get_validator() of its snapshot) and declare the expectations on it.");
}

namespace {

// A bound as an issue threshold holds it: a real number, or NaN for an open or non-numeric bound.
py::object numeric_bound(py::handle bound) {
    double nan = std::numeric_limits<double>::quiet_NaN();
    // Python counts bool as a `Real`, so it has to be excluded by hand: True becomes NaN, not 1.
    // None, text and dates become NaN as well, while 5 or 2.5 passes through unchanged.
    if (bound.is_none() || PyBool_Check(bound.ptr()) || !py::isinstance(bound, cached_attr("numbers", "Real")))
        return py::float_(nan);
    return py::reinterpret_borrow<py::object>(bound);
}

// The threshold of a failed expectation's issue: its bounds as numbers. Reversed bounds (an
// expectation no value can meet, which the library evaluates as failed) make no range an issue can
// hold: both sides are NaN, and the issue is reported all the same.
py::tuple issue_threshold(py::handle lower, py::handle upper) {
    py::object low = numeric_bound(lower), high = numeric_bound(upper);
    // A comparison with NaN is false, so an open side never looks reversed: (None, 10) becomes
    // (NaN, 10) and is kept. Bounds (5, 3) give 5 > 3 and end up as (NaN, NaN). A negative result
    // means the comparison itself raised a Python error, which is passed on.
    int reversed = PyObject_RichCompareBool(low.ptr(), high.ptr(), Py_GT);
    if (reversed < 0) throw py::error_already_set();
    if (!reversed) return py::make_tuple(low, high);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return py::make_tuple(nan, nan);
}

// Runs the checkpoint of the step's validator or context and returns its flattened results. The
// checkpoint exists only while it runs: it is removed again, also when the run fails.
py::list run_checkpoint(py::handle self, py::handle log, py::handle pipeline) {
    // The same name creates the checkpoint and later deletes it, so it must not change in between.
    // Pipelines with equal names use equal checkpoint names.
    std::string name = py::str(pipeline.attr("name")).cast<std::string>() + " checkpoint";
    py::object validator = self.attr("validator"), context = self.attr("context");
    py::object checkpoint, checkpoint_context;
    // The validator wins over the context, in line with the order in `check_source_types`.
    if (truthy(validator)) {
        // The checkpoint receives its suite by name only, so the expectations declared on the
        // validator must be saved before it runs.
        validator.attr("save_expectation_suite")();
        checkpoint = validator.attr("data_context").attr("add_or_update_checkpoint")(
            py::arg("name") = name, py::arg("validator") = validator,
            py::arg("expectation_suite_name") = bridge("EXPECTATION_SUITE_NAME"));
        // Remembers which context holds the checkpoint, so that the clean-up below is the same for
        // both kinds of source.
        checkpoint_context = validator.attr("data_context");
    } else if (truthy(context)) {
        // A context has no data of its own choice here: the batch request ties the run to the
        // step's dataset.
        py::object request = bridge("_get_batch_request")(self.attr("dataset"), context);
        checkpoint = context.attr("add_or_update_checkpoint")(py::arg("name") = name, py::arg("batch_request") = request,
                                                               py::arg("expectation_suite_name") = self.attr("suite_name"));
        checkpoint_context = context;
    } else {
        no_source();  // the step's sources were emptied after it was made
    }
    log.attr("info")("Running Great Expectation scans");
    py::object results;
    try {
        // The results are flattened inside the `try`, so an error while reading them removes the
        // checkpoint just as a failed run does.
        results = bridge("get_expectation_results")(checkpoint.attr("run")());
    } catch (py::error_already_set&) {
        try {
            checkpoint_context.attr("checkpoint_store").attr("delete_checkpoint")(name);
        } catch (py::error_already_set&) {
            // The run's own error is the one to report.
        }
        // The inner handler has finished by now, so the bare `throw` passes on the error of the
        // run and not that of the deletion.
        throw;
    }
    // After a successful run a failed deletion is not swallowed: its error leaves the function in
    // place of the results.
    checkpoint_context.attr("checkpoint_store").attr("delete_checkpoint")(name);
    return results;
}

// Turns expectation results into issues. With three expectations of which one fails, the pipeline
// receives three aggregates and one issue.
void execute(py::handle self, py::handle log, py::handle pipeline) {
    py::object given = self.attr("results");
    py::list results = given.is_none() ? run_checkpoint(self, log, pipeline)
                                       : py::list(bridge("get_expectation_results")(given));
    // Comes before the loop because the issues made there refer to the segment "all" by name.
    data_steps::add_whole_dataset_segment(pipeline, self.attr("dataset"));
    py::object IssueAggregate = import_from("kirv.pipeline_output", "IssueAggregate");
    py::object Issue = import_from("kirv.pipeline_output", "Issue");
    for (auto result : results) {
        py::object name = result.attr("name"), column = result.attr("column");
        py::set features;
        features.add(column);
        py::object aggregate = IssueAggregate(py::arg("name") = name, py::arg("features") = features);
        // Added before the outcome is looked at, so a passed expectation is reported too. The
        // calls below record the outcome on this same aggregate.
        pipeline.attr("add_aggregate_issue")(aggregate);
        // A passed expectation is only counted as tested. Its bounds are not read, and no issue is
        // made.
        if (truthy(result.attr("success"))) {
            aggregate.attr("add_issue_tested")();
            continue;
        }
        py::object bounds = result.attr("threshold");
        py::object threshold = issue_threshold(bounds[py::int_(0)], bounds[py::int_(1)]);
        py::object issue = Issue(py::arg("name") = name, py::arg("feature") = column, py::arg("segment") = "all",
                                 py::arg("threshold") = threshold);
        // The issue goes to two places: its aggregate, which records the finding, and the
        // pipeline's own issues.
        aggregate.attr("add_issue_found")(issue);
        pipeline.attr("add_issue")(issue);
    }
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

std::vector<Param> source_params(py::object dataset_t, bool with_defaults) {
    // Builds the parameters shared by the step and the pipeline, all keyword-only after `self`.
    // The Great Expectations types are given as strings, which `Optional` keeps as forward
    // references, so the library need not be imported for the annotations.
    py::object Optional = typing_attr("Optional");
    std::vector<Param> params = {p("self"), p_kwonly("dataset").ann(dataset_t)};
    const std::pair<const char*, py::object> optional[] = {{"validator", Optional["Validator"]},
                                                           {"context", Optional["Context"]},
                                                           {"suite_name", Optional[builtin("str")]},
                                                           {"results", Optional["CheckpointResult"]}};
    for (auto& [name, annotation] : optional) {
        Param param = p_kwonly(name).ann(annotation);
        // The pipeline lets its caller leave out everything but the dataset, while the step wants
        // all sources spelled out, even as None.
        if (with_defaults) param.def(none());
        params.push_back(param);
    }
    return params;
}

void init(py::module_& m) {
    m.attr("__doc__") = "Experimental Great Expectations pipeline.";
    m.attr("Logger") = cached_attr("logging", "Logger");
    m.attr("Optional") = typing_attr("Optional");
    m.attr("ArgumentError") = cached_attr("ctypes", "ArgumentError");
    py::object dataset_t = import_from("kirv.datasets", "AbstractDataset");
    m.attr("AbstractDataset") = dataset_t;
    m.attr("Pipeline") = kirv::pipeline::pipeline_class();
    m.attr("Step") = kirv::pipeline::step_class();
    for (const char* name : {"Issue", "IssueAggregate", "SegmentBuilder"})
        m.attr(name) = import_from("kirv.pipeline_output", name);
    for (const char* name : {"EXPECTATION_SUITE_NAME", "_get_batch_request", "get_expectation_results"})
        m.attr(name) = import_from("kirv.expectations", name);

    // The step is made directly: its `execute` takes the logger and the pipeline and nothing more.
    const char* step_cls = "GEStep";
    py::dict ns;
    ns["__doc__"] = "Great Expectations Pipeline Step";
    // The checks go from the kind of each source, to the data behind the validator, to whether any
    // source is usable at all. The four source fields are set only after all of them pass.
    ns["__init__"] = method(kModule, step_cls, "__init__", source_params(dataset_t, false), [](Args& a) {
        py::object self = a[0];
        self.attr("dataset") = a.named("dataset");
        check_source_types(a.named("validator"), a.named("context"), a.named("suite_name"), a.named("results"));
        check_validator_data("GEStep", a.named("dataset"), a.named("validator"), a.named("results"));
        // A context is enough only together with a non-empty suite name: a context with "" passes
        // the type check and is turned down here with the ArgumentError.
        bool accepted = truthy(a.named("validator")) || (truthy(a.named("context")) && truthy(a.named("suite_name"))) ||
                        truthy(a.named("results"));
        if (!accepted) no_source();
        for (const char* field : {"validator", "context", "suite_name", "results"}) self.attr(field) = a.named(field);
        // This `__init__` replaces the inherited one, so the base class has to be initialised by
        // an explicit call.
        kirv::pipeline::step_class().attr("__init__")(self);
        return none();
    }, nullptr, none());
    ns["execute"] = method(
        kModule, step_cls, "execute",
        {p("self"), p("log").ann(cached_attr("logging", "Logger")), p("pipeline").ann(kirv::pipeline::pipeline_class())},
        [](Args& a) {
            execute(a[0], a.named("log"), a.named("pipeline"));
            return none();
        },
        "Execute the expectations and log results", none());
    m.attr(step_cls) = make_class(kModule, step_cls, py::make_tuple(kirv::pipeline::step_class()), ns);

    kirv::pipeline::PipelineClass pipeline;
    pipeline.name = "GEPipeline";
    pipeline.doc = "Pipeline for running GE expectations against the dataset";
    pipeline.type = "data";
    pipeline.init_params = source_params(dataset_t, true);
    // The sources are not checked here but in the constructor of `GEStep`, which runs before
    // `init_pipeline`, so unusable sources stop the pipeline while it is being made and not when
    // it is run.
    pipeline.init = [](Args& a) {
        py::dict kwargs;
        for (const char* name : kSources) kwargs[name] = a.named(name);
        py::list steps;
        // The class is fetched from the module at call time, and every source is passed by
        // keyword, the omitted ones as None.
        steps.append(require(kModule).attr("GEStep")(**kwargs));
        kirv::pipeline::PipelineInit base;
        base.steps = steps;
        kirv::pipeline::init_pipeline(a[0], base);
        return none();
    };
    kirv::pipeline::def_pipeline(m, pipeline);
}

}  // namespace

KIRV_MODULE("kirv.pipelines.ge_pipeline", init);

}  // namespace kirv::pipelines::ge_pipeline
