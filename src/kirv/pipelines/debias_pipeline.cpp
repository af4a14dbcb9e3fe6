// The debias pipeline: over a finished baseline data pipeline it runs an identify pipeline and/or a
// repair pipeline, then fits, measures and compares the model; its getters hand out the tables the
// identify run left, its threshold table pairs the recorded thresholds with their definitions, and
// its lookups list the identified segments and their training rows. Also the step that evaluates a
// debias run by identifying the sources of bias again on its repaired dataset.
//
// The pipeline works on its own copy of the baseline's model (the estimator cloned, the fit shared
// until a step refits it), so the baseline keeps its model and predictions and the change
// statistics compare two models.
#include "interp/names.hpp"
#include "kirv/pipeline.hpp"
#include "kirv/pipelines/bias_pipelines.hpp"
#include "kirv/pipelines/steps_common.hpp"

namespace kirv::bias_pipelines {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

const char* kModule = "kirv.pipelines.debias_pipeline";
const char* kClass = "DebiasPipeline";

py::object none() { return py::none(); }

const char* kNoDataPipeline = "The DebiasPipeline needs a DataPipeline object that stores the dataset to be evaluated";

// The thresholds the table explains, with their definitions, in table order.
const std::pair<const char*, const char*> kDefinitions[] = {
    {"index_threshold",
     "%, used in profiler method: if a group indexes for a feature above this threshold relative to the average, "
     "then it is highlighted as such"},
    {"limited_features_threshold",
     "ratio, used in IdentifyBiasSources pipeline: if the true positive rate for unprivileged class is lower than "
     "that for the privileged class by more than this threshold, then issue detected"},
    {"group_threshold",
     "integer, used in IdentifyBiasSources pipeline: if the group volume is lower than this threshold, then any "
     "findings for this group are inconclusive"},
    {"low_priv_sample_threshold",
     "ratio, used in IdentifyBiasSources pipeline: if the % volume of privileged class in this group is outside this "
     "threshold then issue found"},
    {"low_unpriv_sample_threshold",
     "ratio, used in IdentifyBiasSources pipeline: if the % volume of unprivileged class in this group is outside "
     "this threshold then issue found"},
    {"priv_skew_threshold",
     "ratio, Used in IdentifyBiasSources pipeline: if the % volume positive unprivileged out of total unprivileged "
     "vs. its privileged equivalent is outside this threshold of difference then issue found"},
    {"unpriv_skew_threshold",
     "ratio, Used in IdentifyBiasSources pipeline: if the % volume positive privileged out of total privileged vs. its "
     "unprivileged equivalent is outside this threshold of difference then issue found"},
    {"correlation_threshold",
     "ratio, Used in IdentifyBiasSources pipeline: if correlation between feature and target for unprivileged group "
     "vs. privileged group outside this threshold then issue identified, see docs"},
    {"proxy_threshold",
     "ratio, Used in IdentifyBiasSources pipeline: if correlation between feature and demographic outside this "
     "threshold then feature possible proxy for demographic, see docs"},
};

bool is_pipeline(py::handle x) {
    int r = PyObject_IsInstance(x.ptr(), kirv::pipeline::pipeline_class().ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Raises `type(*args)` from within the handling of `cause` (kept as its context and cause).
[[noreturn]] void raise_during(py::error_already_set& cause, PyObject* type, const char* message) {
    py::raise_from(cause, type, message);
    throw py::error_already_set();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared with the other bias pipelines
// ---------------------------------------------------------------------------------------------

py::object fresh_copy(py::handle pipeline) {
    py::object copy = cached_attr("copy", "copy")(pipeline);
    for (const char* list : {"issues", "dataissues", "aggregate_issues", "segments", "child_pipelines"})
        if (py::hasattr(copy, list)) copy.attr(list) = py::list();
    py::object steps = py::getattr(copy, "steps", none());
    if (py::isinstance<py::list>(steps)) copy.attr("steps") = py::list(steps);
    return copy;
}

py::object identify_segment_all_labels(py::handle self) {
    try {
        return self.attr("store").attr("all_segment_labels");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        raise_during(e, PyExc_AttributeError, "there is no mask available for the segment");
    }
}

py::object identify_segment_by_label(py::handle self, py::handle name) {
    int listed = PySequence_Contains(self.attr("store").attr("all_segment_labels").ptr(), name.ptr());
    if (listed < 0) throw py::error_already_set();
    if (!listed) {
        py::object error = builtin("ValueError")(py::str(name), " not in the segments definedby the identify method");
        PyErr_SetObject(PyExc_ValueError, error.ptr());
        throw py::error_already_set();
    }
    try {
        py::object store = self.attr("store");
        py::object mask = cached_attr("numpy", "asarray")(store.attr("segment_masks")[name], py::arg("dtype") = "bool");
        py::object x = store.attr("dataset").attr("features_training");
        py::object rows = x[mask];
        py::object y = store.attr("dataset").attr("target_training")[mask];
        py::object s = store.attr("dataset").attr("protected_training")[mask];
        return py::make_tuple(rows, y, s);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        raise_during(e, PyExc_AttributeError, "There is no mask available for the segment");
    }
}

void refuse_one_group(py::handle self, const char* who) {
    py::object store = self.attr("store");
    py::object dataset = steps::entry_or_null(store, "dataset"), bias_params = steps::entry_or_null(store, "bias_params");
    if (!dataset || !bias_params) return;
    try {
        steps::require_protected_named(who, dataset, bias_params, false);
        steps::require_both_groups_in_source(who, dataset, bias_params);
    } catch (...) {
        self.attr("state") = kirv::pipeline::pipeline_state("FAILED");
        throw;
    }
}

namespace {

// What a debias pipeline's nested pipelines of each kind must be, as the refusal says it.
std::string kind_wanted(const std::string& parameter, const std::string& kind) {
    if (kind == "identify")
        return "the " + parameter + " must search the baseline's rows for segments, as the bias-source searches "
               "IdentifyBiasSources() and IdentifyBiasSourcesAuto() and the leakage searches IdentifyLeakagePipeline(), "
               "IdentifyFeatureLeakPipelineAuto(), IdentifyTargetLeakagePipeline() and "
               "IdentifyDemographicLeakagePipeline() do (or be a pipeline of your own whose steps leave segments in the "
               "store)";
    return "the " + parameter + " must make repaired datasets, as RepairResamplePipeline() does (or be a pipeline of "
           "your own whose steps add them to the store's repaired_datasets)";
}

// The kinds of library pipeline a nested pipeline of `kind` may be: an identify pipeline is a
// bias-source search or a leakage search.
bool kind_taken(const std::string& type_kind, const std::string& kind) {
    if (type_kind == kind) return true;
    return kind == "identify" && (type_kind == "identify-feature-leak" || type_kind == "identify-feature-leak-auto");
}

}  // namespace

void require_pipeline_kind(const char* who, const char* parameter, py::handle pipeline, const char* kind) {
    if (!truthy(pipeline)) return;
    py::object base = kirv::pipeline::pipeline_class();
    if (PyType_Check(pipeline.ptr())) {
        const int sub = PyObject_IsSubclass(pipeline.ptr(), base.ptr());
        if (sub < 0) throw py::error_already_set();
        if (sub == 0) return;
        const std::string name = py::str(pipeline.attr("__qualname__")).cast<std::string>();
        raise(PyExc_TypeError, std::string(who) + ": " + parameter + " must be a pipeline, not the class " + name +
                                   ": call it, as in " + parameter + "=" + name + "()");
    }
    if (!is_pipeline(pipeline)) return;  // a step of the caller's: run as it is
    py::handle type = py::type::handle_of(pipeline);
    const std::string module = py::str(py::getattr(type, "__module__", py::str(""))).cast<std::string>();
    if (module.rfind("kirv.", 0) != 0) return;  // a pipeline class of the caller's own
    const std::string type_kind = py::str(py::getattr(pipeline, "TYPE", py::str(""))).cast<std::string>();
    // The plain Pipeline is the caller's own list of steps, whatever they find or make: only a
    // library pipeline of another named kind is out of place here.
    if (kind_taken(type_kind, kind) || type_kind == base.attr("TYPE").cast<std::string>()) return;
    const std::string name = type_name(pipeline, false);
    raise(PyExc_TypeError, std::string(who) + ": " + parameter + " is a pipeline of the kind '" + type_kind + "' (" +
                               name + "), not '" + kind + "': " + kind_wanted(parameter, kind) + ".");
}

namespace {

// The steps of a pipeline and of the pipelines nested in it, depth first; false when some step list
// cannot be read as a list (a pipeline whose steps are made when it runs).
bool all_steps(py::handle pipeline, std::vector<py::object>& out, int depth = 0) {
    py::object listed = py::getattr(pipeline, "steps", none());
    if (!PyList_Check(listed.ptr()) || depth > 8) return false;
    for (auto step : listed) {
        if (is_pipeline(step)) {
            if (!all_steps(step, out, depth + 1)) return false;
        } else {
            out.push_back(py::reinterpret_borrow<py::object>(step));
        }
    }
    return true;
}

bool from_library(py::handle object) {
    const std::string module =
        py::str(py::getattr(py::type::handle_of(object), "__module__", py::str(""))).cast<std::string>();
    return module.rfind("kirv.", 0) == 0;
}

// A repair whose resampling takes its segments from the identify run's ranking (the segments ranked
// biased, or all segments but those) needs an identify pipeline that ranks them. An identify
// pipeline made of the library's steps alone, none of which ranks segments (a leakage search labels
// its groups but ranks none), leaves the repair nothing to read: refused, naming both, before
// anything runs. A store that already holds a ranking, or steps of the caller's own, are left to
// the run.
void refuse_repair_without_ranking(py::handle identify, py::handle repair, py::handle store) {
    if (!is_pipeline(identify) || !is_pipeline(repair)) return;
    py::module_ library = require("kirv.pipelines.steps");
    std::vector<py::object> repair_steps, identify_steps;
    if (!all_steps(repair, repair_steps) || !all_steps(identify, identify_steps)) return;
    std::string reader;
    for (const py::object& step : repair_steps) {
        for (const char* name : {"ResampleBiasedSegmentsStep", "ResampleUnbiasedSegmentsStep"})
            if (reader.empty() && py::isinstance(step, library.attr(name)) &&
                py::getattr(step, "feature_list", none()).is_none())
                reader = name;
    }
    if (reader.empty()) return;
    if (!from_library(identify) && py::type::handle_of(identify).ptr() != kirv::pipeline::pipeline_class().ptr())
        return;  // a pipeline class of the caller's own
    py::object ranker = library.attr("RankBiasedSegmentsStep");
    for (const py::object& step : identify_steps) {
        if (!from_library(step) || py::isinstance(step, ranker)) return;
    }
    if (steps::entry_or_null(store, "biased_segment_labels")) return;
    const std::string identify_name = type_name(identify, false), repair_name = type_name(repair, false);
    const std::string what = std::string(reader) == "ResampleBiasedSegmentsStep"
                                 ? "the segments the identify run ranked biased"
                                 : "every segment the identify run did not rank biased";
    raise(PyExc_ValueError,
          std::string(kClass) + ": the repair_pipeline (" + repair_name + ") resamples " + what + " (its " + reader +
              "), but the identify_pipeline (" + identify_name + ") ranks no segment: its steps label segments "
              "without ranking them biased (a leakage search does so), so the repair would have nothing to resample. "
              "Give an identify_pipeline that ranks its segments (IdentifyBiasSources(), IdentifyBiasSourcesAuto(), or "
              "steps of your own with a RankBiasedSegmentsStep), name the segments to resample (" + reader +
              "(feature_list=[...]), ResampleCustomSegmentsStep(segment_masks={...})), or run the identify_pipeline "
              "without a repair_pipeline.");
}

// The repaired dataset of the debias pipeline's last run, else the first of its store's list; an
// IndexError that says why there is none (no run yet, a failed run, a run without repair).
py::object repaired_dataset_of(py::handle debias) {
    py::object made = py::getattr(debias, "repaired_dataset", none());
    if (!made.is_none()) return made;
    py::object made_before = debias.attr("store").attr("repaired_datasets");
    if (py::len(made_before) > 0) return made_before[py::int_(0)];
    py::object state = py::getattr(debias, "state", none());
    std::string why;
    if (state.equal(kirv::pipeline::pipeline_state("FAILED")))
        why = "its last run failed before a repair made one (see the error that run raised)";
    else if (state.equal(kirv::pipeline::pipeline_state("COMPLETE")))
        why = "its last run made none: a repair_pipeline makes it";
    else
        why = "it has not run yet: run() it first";
    raise(PyExc_IndexError, "The " + py::str(py::type::handle_of(debias).attr("__name__")).cast<std::string>() + " " +
                                py::repr(py::getattr(debias, "name", none())).cast<std::string>() +
                                " has no repaired dataset: " + why);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The debias pipeline
// ---------------------------------------------------------------------------------------------

namespace {

py::object construct(Args& a) {
    py::object self = a[0];
    py::object metrics = a.named("metrics");
    if (!truthy(metrics)) {
        metrics = py::list();
        metrics.attr("append")(import_from("kirv.metrics", "true_pos_rate"));
    }
    self.attr("metrics") = metrics;
    py::object data = a.named("data_pipeline");
    if (!truthy(data)) raise(PyExc_ValueError, kNoDataPipeline);
    require_pipeline_kind(kClass, "identify_pipeline", a.named("identify_pipeline"), "identify");
    require_pipeline_kind(kClass, "repair_pipeline", a.named("repair_pipeline"), "repair");
    py::object baseline_model = data.attr("get_model")();
    self.attr("model") = baseline_model.is_none() ? none() : steps::model_work_copy(baseline_model);
    self.attr("random_seed") = a.named("random_seed");
    self.attr("data_pipeline") = data;
    py::object identify = a.named("identify_pipeline"), repair = a.named("repair_pipeline");
    self.attr("identify_pipeline") = identify;
    self.attr("repair_pipeline") = repair;
    self.attr("repaired_dataset") = none();
    py::object store = a.named("store");
    if (!truthy(store)) store = import_from("kirv.store", "Store")(py::arg("parent_store") = data.attr("store"));

    py::module_ steps = require("kirv.pipelines.steps");
    py::object list = a.named("steps");
    const bool with_identify = truthy(identify), with_repair = truthy(repair);
    auto repair_tail = [&](py::list& l) {
        l.append(steps.attr("FitRepairedModelStep")());
        l.append(steps.attr("CalculateRepairedMetricsStep")());
        l.append(steps.attr("CalculatePipelineChangeStatsStep")(py::arg("baseline_pipeline") = data));
    };
    if (with_identify && with_repair) {
        py::list l;
        l.append(identify);
        l.append(repair);
        repair_tail(l);
        l.append(steps.attr("DebiasPipelineKPIsStep")());
        list = l;
    } else if (with_identify) {
        py::object dataset = store.attr("dataset");
        py::list l;
        l.append(identify);
        l.append(steps.attr("FitModelStep")(dataset.attr("features_training"), dataset.attr("target_training"),
                                            py::arg("refit") = a.named("refit")));
        l.append(steps.attr("CalculateMetricsStep")(
            py::arg("x") = dataset.attr("features_validation"), py::arg("pred") = none(),
            py::arg("label") = dataset.attr("target_validation"),
            py::arg("protected") = dataset.attr("protected_validation"),
            py::arg("bias_params") = store.attr("bias_params"), py::arg("metrics") = metrics));
        l.append(steps.attr("DebiasPipelineKPIsStep")());
        list = l;
    } else if (with_repair) {
        py::list l;
        l.append(repair);
        repair_tail(l);
        list = l;
    }
    if (with_identify && with_repair) refuse_repair_without_ranking(identify, repair, store);
    store.attr("set_default")("repaired_datasets", py::list());
    store.attr("set_default")("thresholds", py::list());
    for (const char* entry : {"computed_metrics", "protected_metrics", "diff_metrics", "compared_pred_metrics"})
        store.attr("set_default")(entry, py::dict());

    kirv::pipeline::PipelineInit base;
    base.steps = list;
    base.parent_pipeline = data;
    base.store = store;
    kirv::pipeline::init_pipeline(self, base, a.named("kwargs"));
    for (py::handle nested : {py::handle(identify), py::handle(repair)}) {
        if (!is_pipeline(nested)) continue;
        py::object parent = nested.attr("parent_id");
        if (parent.is_none() || parent.equal(py::int_(0))) nested.attr("parent_id") = self.attr("id");
    }
    self.attr("add_tag")("debias pipeline");
    if (!self.attr("model").is_none() && truthy(self.attr("model").attr("model_fitted")))
        self.attr("log").attr("warning")(kFittedModelWarning);
    return none();
}

// Whether `repair` is the library's resampling repair with steps of the library alone: its repaired
// training rows are drawn from the baseline's, and every class of those rows stays among them.
bool resamples_only(py::handle repair) {
    if (!py::type::handle_of(repair).is(import_from("kirv.pipelines.repair_pipeline", "RepairResamplePipeline")))
        return false;
    py::object listed = py::getattr(repair, "steps", none());
    if (!PyList_Check(listed.ptr())) return false;
    py::module_ library = require("kirv.pipelines.steps");
    for (auto step : listed) {
        bool resampling = false;
        for (const char* name :
             {"ResampleBiasedSegmentsStep", "ResampleUnbiasedSegmentsStep", "ResampleCustomSegmentsStep"})
            resampling = resampling || py::type::handle_of(step).is(library.attr(name));
        if (!resampling) return false;
    }
    return true;
}

// A run that is bound to fit the model on a training target of one class is refused before
// anything runs: the model fitting step of the identify list on the baseline's training rows, and
// the refit on a resampling of those rows (which holds the classes they hold).
void refuse_one_class(py::handle self) {
    py::object model = self.attr("model");
    if (model.is_none() || py::getattr(model, "model_architecture", none()).is_none()) return;
    py::object fit_model = require("kirv.pipelines.steps").attr("FitModelStep");
    py::object repair = self.attr("repair_pipeline");
    try {
        if (truthy(repair)) {
            if (!resamples_only(repair)) return;
            py::object dataset = steps::entry_or_null(self.attr("store"), "dataset");
            if (!dataset || py::int_(dataset.attr("number_of_training_samples")) <= py::int_(0)) return;
            steps::refuse_single_class_training(kClass, dataset, false);
            return;
        }
        for (auto step : self.attr("steps")) {
            if (!py::isinstance(step, fit_model)) continue;
            const bool refit = truthy(step.attr("refit"));
            if (!steps::is_fitted(model) || refit) {
                py::object y = step.attr("y");
                steps::refuse_single_class_target(kClass, y, py::getattr(y, "name", none()), !refit);
            }
        }
    } catch (...) {
        self.attr("state") = kirv::pipeline::pipeline_state("FAILED");
        throw;
    }
}

// The run of the base class; afterwards the pipeline remembers the repaired dataset its run made
// (the one its refit step fitted: the newest in the store's list), which the evaluation uses.
//
// A pipeline built with an identify or repair pipeline starts each run with a repaired-dataset list
// of its own: debias runs over one baseline share the baseline's store, and the refit, the repaired
// metrics and the KPIs of a run must see only what that run's repair made (a repair that makes
// nothing fails the run). Both groups of the protected attribute, and the classes of a target the
// run will fit the model on, are checked before anything runs.
py::object run(py::handle self) {
    // Without an identify pipeline, a repair pipeline or steps there is nothing to run: the run
    // fails at once, as a run whose steps cannot be read does.
    if (self.attr("steps").is_none()) {
        self.attr("state") = kirv::pipeline::pipeline_state("FAILED");
        raise(PyExc_TypeError, "The DebiasPipeline has nothing to run: give it an identify_pipeline, a "
                               "repair_pipeline or a list of steps");
    }
    py::object store = self.attr("store");
    self.attr("repaired_dataset") = none();
    if (truthy(self.attr("identify_pipeline")) || truthy(self.attr("repair_pipeline"))) {
        refuse_one_group(self, kClass);
        refuse_one_class(self);
        store.attr("repaired_datasets") = py::list();
    }
    steps::RepairedWatch watch(store);
    std::vector<py::object> lent;
    auto finish = [&] {
        for (auto& pipeline : lent)
            if (py::hasattr(pipeline, "random_seed")) py::delattr(pipeline, "random_seed");
        py::object made = watch.newest();
        if (made) self.attr("repaired_dataset") = made;
    };
    try {
        // A nested pipeline of the caller's own steps carries no seed of its own: for this run its
        // clustering and draws take this pipeline's. Whatever ends the run takes the seed back.
        for (const char* nested : {"identify_pipeline", "repair_pipeline"}) {
            py::object pipeline = self.attr(nested);
            if (!is_pipeline(pipeline) || py::hasattr(pipeline, "random_seed")) continue;
            lent.push_back(pipeline);
            pipeline.attr("random_seed") = self.attr("random_seed");
        }
        kirv::pipeline::pipeline_class().attr("run")(self);
    } catch (...) {
        finish();
        throw;
    }
    finish();
    return none();
}

py::object thresholds_table(py::handle self) {
    py::object pd = mod("pandas");
    py::object rows = self.attr("store").attr("thresholds");
    pd.attr("set_option")("max_colwidth", 200);
    py::dict known;
    for (const auto& [name, definition] : kDefinitions) known[name] = definition;
    py::dict pairs;  // (parameter, value) -> None, in order of first record
    for (auto row : rows) {
        py::tuple fields = py::reinterpret_steal<py::tuple>(PySequence_Tuple(row.ptr()));
        if (!fields) throw py::error_already_set();
        if (py::len(fields) != 3)
            raise(PyExc_ValueError, "A thresholds row holds (step name, parameter, value), got " +
                                        std::to_string(py::len(fields)) + " values");
        py::object step = fields[0], parameter = fields[1];
        const bool recorded_by = step.equal(py::str("ProfilerStep")) || step.equal(py::str("ProtectedStatsStep"));
        if (!recorded_by || !known.contains(parameter)) continue;
        pairs[py::make_tuple(parameter, fields[2])] = none();
    }
    py::list values;
    for (auto pair : pairs) values.append(pair.first);
    py::list definitions;
    for (const auto& [name, definition] : kDefinitions) definitions.append(py::make_tuple(name, definition));
    py::object DataFrame = pd.attr("DataFrame");
    py::object defined = DataFrame(definitions, py::arg("columns") = py::make_tuple("threshold", "definition"));
    py::object recorded = DataFrame(values, py::arg("columns") = py::make_tuple("threshold", "value"));
    py::list key;
    key.append("threshold");
    return recorded.attr("merge")(defined, py::arg("how") = "left", py::arg("left_on") = key,
                                  py::arg("right_on") = key);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Evaluation of a debias run
// ---------------------------------------------------------------------------------------------

namespace {

// The entries the evaluation copies from the second identification, in order.
const char* kCopied[] = {"segment_masks",           "all_segment_labels",      "repaired_datasets",
                         "profiler_dataframe_clean", "profiler_dataframe_top5", "sampling_dataframe_clean",
                         "proxy_dataframe_clean",   "corr_dataframe_clean",    "issues_dataframe_final",
                         "issues_summary",          "computed_metrics",        "diff_metrics",
                         "protected_metrics",       "dataset",                 "bias_params"};

// The tables only a bias-source search makes (its profiler and protected-group statistics).
bool is_bias_source_table(const std::string& entry) {
    for (const char* table : {"profiler_dataframe_clean", "profiler_dataframe_top5", "sampling_dataframe_clean",
                              "proxy_dataframe_clean", "corr_dataframe_clean", "issues_dataframe_final"})
        if (entry == table) return true;
    return false;
}

void evaluate_sources_bias(py::handle, py::handle, py::handle pipeline) {
    py::object debias = pipeline.attr("debias_pipeline"), data = pipeline.attr("data_pipeline");
    // The repaired dataset the debias run fitted its model on; the list's first when it made none.
    py::object repaired = repaired_dataset_of(debias);
    py::object baseline = data_pipeline_class()(
        py::arg("dataset") = repaired, py::arg("bias_params") = data.attr("store").attr("bias_params"),
        py::arg("model") = data.attr("model"), py::arg("metrics") = data.attr("metrics"),
        py::arg("encoder") = data.attr("encoder"), py::arg("record_to_db") = false);
    baseline.attr("run")();
    // A copy of the identify pipeline, so the original keeps what it found before the repair.
    py::object identify = pipeline.attr("identify_pipeline");
    if (!identify.is_none()) identify = fresh_copy(identify);
    py::object second = require(kModule).attr(kClass)(
        py::arg("data_pipeline") = baseline, py::arg("metrics") = debias.attr("metrics"),
        py::arg("identify_pipeline") = identify, py::arg("record_to_db") = false);
    py::object debias_store = debias.attr("store");
    if (py::hasattr(debias_store, "encoder")) second.attr("store").attr("encoder") = debias_store.attr("encoder");
    second.attr("run")();

    py::object own = pipeline.attr("store"), theirs = second.attr("store");
    // A leakage search leaves its leakage tables, not the profiler and protected-group tables of a
    // bias-source search: those it did not make keep the evaluation's own (empty) entries.
    const bool leakage = steps::entry_or_null(theirs, "target_leakage_data") ||
                         steps::entry_or_null(theirs, "demographic_leakage_data");
    for (const char* entry : kCopied) {
        if (leakage && is_bias_source_table(entry) && !steps::entry_or_null(theirs, entry)) continue;
        py::setattr(own, entry, theirs.attr(entry));
    }
    py::object tables[3] = {own.attr("computed_metrics"), own.attr("diff_metrics"), own.attr("protected_metrics")};
    py::object from = second.attr("name"), to = pipeline.attr("name");
    for (auto& table : tables) {
        table[to] = table[from];
        table.attr("__delitem__")(from);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

namespace {

void init(py::module_& m) {
    py::module_ typing = mod("typing");
    for (const char* name : {"Callable", "List", "Optional", "Union"}) m.attr(name) = typing.attr(name);
    m.attr("pd") = mod("pandas");
    m.attr("Pipeline") = kirv::pipeline::pipeline_class();
    m.attr("Step") = kirv::pipeline::step_class();
    m.attr("Store") = import_from("kirv.store", "Store");
    m.attr("BaseModel") = import_from("kirv.model", "BaseModel");
    m.attr("true_pos_rate") = import_from("kirv.metrics", "true_pos_rate");
    m.attr("DataPipeline") = data_pipeline_class();
    py::module_ steps = require("kirv.pipelines.steps");
    for (const char* name : {"FitModelStep", "CalculateMetricsStep", "FitRepairedModelStep",
                             "CalculateRepairedMetricsStep", "CalculatePipelineChangeStatsStep",
                             "DebiasPipelineKPIsStep"})
        m.attr(name) = steps.attr(name);

    py::object List = m.attr("List"), Optional = m.attr("Optional"), Pipeline = m.attr("Pipeline");
    py::object steps_t = List[m.attr("Union")[py::make_tuple(Pipeline, m.attr("Step"))]];
    auto meth = [](const char* name, Impl impl, const char* doc = nullptr, py::object returns = py::object()) {
        return method(kModule, kClass, name, {p("self")}, std::move(impl), doc, std::move(returns));
    };
    auto store_entry = [&](const char* name, const char* entry) {
        return meth(name, [entry](Args& a) { return py::object(a[0].attr("store").attr(entry)); });
    };
    auto model_field = [&](const char* name, const char* field) {
        return meth(name, [field](Args& a) { return py::object(a[0].attr("model").attr(field)); });
    };

    kirv::pipeline::PipelineClass spec;
    spec.name = kClass;
    spec.doc = "Identify the sources of bias over a baseline data pipeline, repair them, and measure and compare the "
               "model before and after.";
    spec.type = "debias";
    spec.init_params = {p("self"),
                        p("data_pipeline").def(none()).ann(m.attr("DataPipeline")),
                        p("metrics").def(none()).ann(List[m.attr("Callable")]),
                        p("store").def(none()).ann(m.attr("Store")),
                        p("steps").def(none()).ann(steps_t),
                        p("identify_pipeline").def(none()).ann(Pipeline),
                        p("repair_pipeline").def(none()).ann(Pipeline),
                        p("random_seed", 4).ann(builtin("int")),
                        p("refit", false).ann(builtin("bool")),
                        p_kwargs()};
    spec.init = construct;
    spec.init_steps = [](Args&) { return none(); };
    py::dict& x = spec.extra;
    x["run"] = meth("run", [](Args& a) { return run(a[0]); }, "Run this pipeline, executing each step in turn");
    x["get_debias_params_all"] = store_entry("get_debias_params_all", "bias_params");
    x["get_dataset"] = store_entry("get_dataset", "dataset");
    x["get_repaired_dataset"] = meth("get_repaired_dataset", [](Args& a) { return repaired_dataset_of(a[0]); },
                                     "The repaired dataset of this pipeline's last run (else the store's first)");
    x["get_model"] = meth("get_model", [](Args& a) { return py::object(a[0].attr("model")); }, nullptr,
                          m.attr("BaseModel"));
    x["get_model_architecture"] = model_field("get_model_architecture", "model_architecture");
    x["get_model_fit"] = model_field("get_model_fit", "model_fitted");
    x["get_profiler"] = store_entry("get_profiler", "profiler_dataframe_clean");
    x["get_profiler_top5"] = store_entry("get_profiler_top5", "profiler_dataframe_top5");
    x["get_issues_summary"] = store_entry("get_issues_summary", "issues_summary");
    x["get_issues_list"] = store_entry("get_issues_list", "issues_dataframe_final");
    x["get_sampling_summary"] = store_entry("get_sampling_summary", "sampling_dataframe_clean");
    x["get_proxy_summary"] = store_entry("get_proxy_summary", "proxy_dataframe_clean");
    x["get_corr_summary"] = store_entry("get_corr_summary", "corr_dataframe_clean");
    x["get_kpis"] = store_entry("get_kpis", "kpis");
    x["get_thresholds"] = meth("get_thresholds", [](Args& a) { return thresholds_table(a[0]); },
                               "The thresholds the identify steps ran with, and what each means");
    x["get_thresholds_json"] = meth("get_thresholds_json", [](Args& a) {
        return py::object(a[0].attr("get_thresholds")().attr("to_json")(py::arg("orient") = "split"));
    }, "get_thresholds() as JSON text (orientation \"split\")");
    x["get_identify_segment_all_labels"] =
        meth("get_identify_segment_all_labels", [](Args& a) { return identify_segment_all_labels(a[0]); });
    x["get_identify_segment_by_label"] = method(
        kModule, kClass, "get_identify_segment_by_label", {p("self"), p("name")},
        [](Args& a) { return identify_segment_by_label(a[0], a.named("name")); },
        "\n        Returns the rows in the dataset that were flagged by an identify\n"
        "        method from the training dataset based on the segment label\n        ");
    x["get_debias_params_by_key"] =
        method(kModule, kClass, "get_debias_params_by_key", {p("self"), p("key")}, [](Args&) { return none(); });
    x["auto_debias"] = meth("auto_debias", [](Args&) { return none(); });
    kirv::pipeline::def_pipeline(m, spec);

    kirv::pipeline::StepClass step;
    step.name = "EvaluateSourcesBiasStep";
    step.doc = " Apply an identify method on a repaired dataset";
    step.execute = evaluate_sources_bias;
    step.execute_params = steps::execute_params(false);
    kirv::pipeline::def_step(m, step);
}

}  // namespace

KIRV_MODULE("kirv.pipelines.debias_pipeline", init);

}  // namespace kirv::bias_pipelines
