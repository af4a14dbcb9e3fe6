// The scan methods of `kirv.snapshots.Snapshot`: each fills its missing arguments from the
// configuration section named after it, checks what it can before the scan starts, and runs its
// pipelines inside the scan frame (`run_scan`).
#include "interp/interp.hpp"

#include "kirv/biasparams.hpp"
#include "kirv/config.hpp"
#include "kirv/drift_measures.hpp"
#include "kirv/pipeline.hpp"
#include "kirv/pipelines/ge_pipeline.hpp"
#include "kirv/pipelines/rca_steps.hpp"
#include "kirv/pipelines/steps_common.hpp"
#include "kirv/pipelines/threshold_scans.hpp"
#include "kirv/snapshots.hpp"

namespace kirv::snapshots {

using namespace kirv::interp;

namespace {

const char* kModule = "kirv.snapshots";

py::object limit() { return import_from("kirv.pipeline", "DEFAULT_ISSUE_LIMIT"); }
py::object backend_pandas() { return import_from("kirv.datasets.backend", "DataBackend").attr("PANDAS"); }
bool is_bias_dataset(py::handle dataset) { return py::isinstance(dataset, import_from("kirv.datasets", "BiasDataset")); }

std::string text(py::handle h) { return py::str(h).cast<std::string>(); }

// `cls(**kwargs)`.
py::object call_kw(py::handle cls, const py::dict& kwargs) {
    PyObject* r = PyObject_Call(cls.ptr(), py::tuple().ptr(), kwargs.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Runs one pipeline and reports it.
ScanRun run_one(py::object pipeline) {
    pipeline.attr("run")();
    return ScanRun{py::make_tuple(pipeline), pipeline};
}

// A list of names as given, a single name as a list of one.
py::object name_list(py::handle names) {
    if (!PyUnicode_Check(names.ptr())) return py::reinterpret_borrow<py::object>(names);
    py::list one;
    one.append(names);
    return one;
}

// What a scan picks from by name: the registry of `module` and the kind of its members for messages.
struct Registry {
    const char* module;
    const char* attribute;
    const char* kind;  // "accuracy metric", "drift measure", ...
};

const Registry kAccuracyMetrics{"kirv.metrics", "ACCURACY_METRICS", "accuracy metric"};
const Registry kBiasMetrics{"kirv.metrics", "BIAS_METRICS", "bias metric"};
const Registry kDriftMeasures{"kirv.drift_measures", "DRIFT_MEASURES", "drift measure"};
const Registry kConceptDriftMeasures{"kirv.drift_measures", "CONCEPT_DRIFT_MEASURES", "concept drift measure"};

// The names as their representations, joined by commas.
std::string quoted(py::handle names) {
    py::list out;
    for (auto name : names) out.append(py::repr(name));
    return text(py::str(", ").attr("join")(out));
}

// Says, before the scan starts, what the scan can only ignore: names in `names` (the scan's
// parameter `names_param`: a list of names, or None) and keys of `thresholds` (a dictionary, or
// None) that no member of the registry has. The scan ignores them, as callers passing a wider table
// may expect, but a misspelt name would otherwise test less than asked without a word: a warning
// names the unknown names and the available ones. When no name in `names` is known and `none_known`
// is given, nothing is left to test: the scan is refused with a ValueError that starts with that text.
void check_names(const char* method, const Registry& r, const char* names_param, py::handle names,
                 py::handle thresholds, const char* none_known = nullptr) {
    py::list registry(import_from(r.module, r.attribute));
    py::list known;
    for (auto member : registry) known.append(member.attr("__name__"));
    auto report_unknown = [&](const char* param, py::handle given, bool measure_names) {
        py::list unknown;
        for (auto name : given) {
            int found = PySequence_Contains(known.ptr(), name.ptr());
            if (found < 0) throw py::error_already_set();
            if (!found) unknown.append(name);
        }
        if (unknown.empty()) return;
        std::string what = std::string(method) + ": " + param + " names no " + r.kind + " " + quoted(unknown) +
                           "; the " + r.kind + "s are " + quoted(known);
        if (none_known && measure_names && py::len(unknown) == py::len(given)) {
            // The refusal's own text stays as it is; which names were unknown comes as a note.
            py::object error = py::handle(PyExc_ValueError)(none_known);
            error.attr("add_note")(what);
            PyErr_SetObject(PyExc_ValueError, error.ptr());
            throw py::error_already_set();
        }
        what += " (the unknown names are ignored)";
        if (PyErr_WarnEx(PyExc_UserWarning, what.c_str(), 1) < 0) throw py::error_already_set();
    };
    if (names_param && !names.is_none()) report_unknown(names_param, name_list(names), true);
    if (thresholds.is_none()) return;
    if (!py::isinstance(thresholds, cached_attr("collections.abc", "Mapping")))
        raise(PyExc_TypeError, std::string(method) + ": thresholds must be a dictionary from " + r.kind +
                                   " names to (lower, upper) pairs, not " +
                                   text(py::type::handle_of(thresholds).attr("__name__")));
    report_unknown("thresholds", thresholds, false);
    // Every interval is checked before the scan starts, as its pipeline checks it when it is made.
    for (auto item : thresholds.attr("items")()) {
        auto [name, interval] = scans::unpack2(item);
        scans::checked_interval(name, interval);
    }
}

// The measures of `registry` chosen by name: every member whose function name the list holds, in
// registry order; the registry itself when no names are given.
py::object select_measures(py::handle registry, py::handle names) {
    if (!truthy(names)) return py::reinterpret_borrow<py::object>(registry);
    py::list chosen;
    for (auto measure : registry)
        if (names.attr("__contains__")(measure.attr("__name__")).cast<bool>()) chosen.append(measure);
    return chosen;
}

// Further keyword arguments may not repeat one the scan passes to `pipeline` itself.
void refuse_repeated(const char* pipeline, py::handle extra, const py::dict& passed) {
    for (auto item : py::reinterpret_borrow<py::dict>(extra))
        if (passed.contains(item.first))
            raise(PyExc_TypeError, std::string(pipeline) + "() got multiple values for keyword argument '" +
                                       text(item.first) + "'");
}

[[noreturn]] void refuse_backend(const char* method, py::handle backend) {
    raise(PyExc_NotImplementedError, std::string(method) + " not implemented for " + text(backend) + " backend.");
}

// A snapshot read back from the database holds its record only: refused by every scan before it
// starts, saying how to scan it. `lead` opens the message when the scan has a text of its own.
void refuse_without_data(const char* method, py::handle snapshot, const char* lead = nullptr) {
    if (!snapshot.attr("dataset").is_none()) return;
    std::string what = lead ? std::string(lead) + " " : std::string(method) + ": ";
    what += "The snapshot " + py::repr(snapshot.attr("name")).cast<std::string>() +
            " holds no dataset in this process. A snapshot read back from the database (get_by_name, get_all) keeps "
            "its record only, not the data and model it was made with: to scan it, create it in this process with "
            "project.snapshots.create(name=..., dataset=..., model=...) and scan the snapshot that create returns.";
    raise(PyExc_ValueError, what);
}

// The bias scans compare the groups the snapshot's bias parameters name: without them there is
// nothing to compare, refused before the scan starts.
void require_bias_params(const char* method, py::handle snapshot) {
    if (!snapshot.attr("bias_params").is_none()) return;
    raise(PyExc_ValueError, std::string(method) + ": the snapshot has no bias parameters, so there are no groups to "
                                                  "compare; give them when creating the snapshot "
                                                  "(project.snapshots.create(..., bias_params=BiasParams(...)))");
}

// Warns before the scan starts of outcome labels that no label or prediction of the dataset holds.
void warn_absent_outcomes(const char* method, py::handle dataset, py::handle bias_params, const char* positive_name = "positive_outcome_label",
                          const char* negative_name = "negative_outcome_label") {
    if (dataset.is_none() || bias_params.is_none()) return;
    biasparams::warn_absent_outcomes(method, dataset, positive_name, bias_params.attr("positive_outcome_label"),
                                     negative_name, bias_params.attr("negative_outcome_label"), 1);
}

// The names `callable` takes by keyword (its parameters other than *args and **kwargs), added to
// `into`; the first `skip` parameters (the samples a measure is called with) are left out.
void add_parameter_names(py::set& into, py::handle callable, std::size_t skip = 0) {
    PyObject* sig = PyObject_CallOneArg(cached_attr("inspect", "signature").ptr(), callable.ptr());
    if (!sig) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            throw py::error_already_set();
        PyErr_Clear();  // no signature to read: its names are not known
        return;
    }
    py::object held = py::reinterpret_steal<py::object>(sig);
    py::object kinds = cached_attr("inspect", "Parameter");
    std::size_t position = 0;
    for (auto prm : held.attr("parameters").attr("values")()) {
        py::object kind = prm.attr("kind");
        if (!kind.equal(kinds.attr("POSITIONAL_OR_KEYWORD")) && !kind.equal(kinds.attr("KEYWORD_ONLY"))) continue;
        if (position++ < skip) continue;
        into.add(prm.attr("name"));
    }
}

// The further keyword arguments of a scan (`extra`) are handed on to parts that take them by name
// (`used`). A name the scan's pipeline sets itself on every tree (`reserved`) would clash with it
// there: refused before the scan starts. A name no part takes would be dropped without effect (a
// typo of one of the scan's own parameters runs the defaults): warned of, with the closest names.
void check_further_keywords(const char* method, py::handle snapshot, py::handle extra, const py::set& used,
                            std::initializer_list<const char*> reserved = {}) {
    if (!extra || py::len(extra) == 0) return;
    py::list known;
    py::set own;
    add_parameter_names(own, snapshot.attr(method));
    for (auto name : own) known.append(name);
    for (auto name : used) known.append(name);
    py::object close = cached_attr("difflib", "get_close_matches");
    auto hint = [&](py::handle name) {
        py::list others;
        for (auto k : known)
            if (!k.equal(name)) others.append(k);
        py::list matches = close(name, others, py::arg("n") = 1);
        return matches.empty() ? std::string() : " (did you mean " + py::repr(matches[0]).cast<std::string>() + "?)";
    };
    py::list unused;
    for (auto item : py::reinterpret_borrow<py::dict>(extra)) {
        for (const char* r : reserved)
            if (py::str(item.first).equal(py::str(r)))
                raise(PyExc_TypeError, std::string(method) + "() got the keyword argument '" + text(item.first) +
                                           "', which the scan sets itself on every tree it grows" + hint(item.first));
        if (!used.contains(item.first)) unused.append(item.first);
    }
    if (unused.empty()) return;
    std::string what = std::string(method) + ": no part of the scan takes the keyword argument" +
                       (py::len(unused) > 1 ? "s " : " ") + quoted(unused) + ", so it is ignored";
    for (auto name : unused) {
        std::string h = hint(name);
        if (!h.empty()) what += "; " + py::repr(name).cast<std::string>() + h.substr(1, h.size() - 2);
    }
    py::list sorted_used = builtin("sorted")(used);
    what += ". The further keywords it takes are " + quoted(sorted_used) + ".";
    if (PyErr_WarnEx(PyExc_UserWarning, what.c_str(), 1) < 0) throw py::error_already_set();
}

// The keywords of `Pipeline` itself that a scan's pipeline passes on (its issue limit is a parameter
// of every scan).
void add_pipeline_keywords(py::set& used) {
    for (const char* k : {"name", "inherit_store", "record_to_db"}) used.add(py::str(k));
}

// The keywords the drift measures of a scan take beyond their two samples, and, when one of them bins
// its samples with a calculator of the caller's own, those of the calculator (the default one is
// handed its bins by the scan).
void add_measure_keywords(py::set& used, py::handle measures, py::handle sample_type) {
    bool binned = false;
    for (auto measure : measures) {
        py::object own = drift_measures::binned_measure(measure);
        add_parameter_names(used, own ? own : py::reinterpret_borrow<py::object>(measure), 2);
        binned = binned || own;
    }
    if (!binned) return;
    py::object calculator = require("kirv.drift_measures").attr("get_histogram_calculator")(sample_type);
    if (calculator.is(import_from("kirv.calculation_handlers", "default_histogram_handler"))) return;
    py::set names;
    add_parameter_names(names, calculator, 2);
    for (auto name : names)
        if (!py::str(name).equal(py::str("is_categorical")) && !py::str(name).equal(py::str("breakpoints"))) used.add(name);
}

// ---------------------------------------------------------------------------------------------
// Metric scans
// ---------------------------------------------------------------------------------------------

// The metric names the pipeline computes: None for all, a single name as a list of one.
py::object metric_filter(Args& a) {
    py::object names = a.named("metric_filter");
    return names.is_none() ? names : name_list(names);
}

// Bias parameters that name the outcome classes only, for scans of a snapshot without its own.
py::object outcome_only_bias_params(py::handle positive, py::handle negative) {
    return import_from("kirv.biasparams", "BiasParams")(
        py::arg("protected") = py::none(), py::arg("privileged") = py::none(), py::arg("unprivileged") = py::none(),
        py::arg("positive_outcome_label") = positive, py::arg("negative_outcome_label") = negative);
}

py::object scan_accuracy_metrics(Args& a) {
    py::object self = a[0];
    py::object dataset = self.attr("dataset"), model = self.attr("model");
    if (model.is_none() && !truthy(dataset.attr("has_predictions")))
        raise(PyExc_ValueError, "Unable to scan for accuracy issues on this snapshot as it has no model and the dataset "
                                "does not provide predictions.");
    check_names("scan_accuracy_metrics", kAccuracyMetrics, "metric_filter", a.named("metric_filter"), a.named("thresholds"));
    py::object cls = pipeline_class("scan_accuracy_metrics", "AccuracyMetricsScanPipeline");
    py::object bias_params = self.attr("bias_params");
    if (bias_params.is_none())
        bias_params = outcome_only_bias_params(a.named("positive_outcome_label"), a.named("negative_outcome_label"));
    warn_absent_outcomes("scan_accuracy_metrics", dataset, bias_params);
    return run_scan(self, "ACCURACY_METRICS", "scan_accuracy_metrics", [&] {
        py::dict kw;
        kw["dataset"] = dataset;
        kw["bias_params"] = bias_params;
        kw["ignore_lower_threshold"] = a.named("ignore_lower_threshold");
        kw["ignore_upper_threshold"] = a.named("ignore_upper_threshold");
        kw["metric_filter"] = metric_filter(a);
        kw["model"] = model;
        kw["threshold_lookup"] = a.named("thresholds");
        kw["issue_storage_limit"] = a.named("issue_storage_limit");
        return run_one(call_kw(cls, kw));
    });
}

py::object scan_bias_metrics(Args& a) {
    py::object self = a[0];
    py::object dataset = self.attr("dataset"), model = self.attr("model");
    if (!is_bias_dataset(dataset)) refuse_dataset_kind(dataset);
    if (model.is_none() && !truthy(dataset.attr("has_predictions")))
        raise(PyExc_ValueError, "Unable to scan for bias issues on this snapshot as it has no model and the dataset "
                                "does not provide predictions.");
    check_names("scan_bias_metrics", kBiasMetrics, "metric_filter", a.named("metric_filter"), a.named("thresholds"));
    // The metrics compare the groups on the validation rows.
    steps::require_both_groups("scan_bias_metrics", dataset.attr("protected_validation"), self.attr("bias_params"),
                               "validation rows");
    py::object cls = pipeline_class("scan_bias_metrics", "BiasMetricsScanPipeline");
    require_bias_params("scan_bias_metrics", self);
    warn_absent_outcomes("scan_bias_metrics", dataset, self.attr("bias_params"));
    return run_scan(self, "BIAS_METRICS", "scan_bias_metrics", [&] {
        py::dict kw;
        kw["dataset"] = dataset;
        kw["bias_params"] = self.attr("bias_params");
        kw["metric_filter"] = metric_filter(a);
        kw["model"] = model;
        kw["threshold_lookup"] = a.named("thresholds");
        kw["ignore_lower_threshold"] = a.named("ignore_lower_threshold");
        kw["ignore_upper_threshold"] = a.named("ignore_upper_threshold");
        kw["issue_storage_limit"] = a.named("issue_storage_limit");
        return run_one(call_kw(cls, kw));
    });
}

// ---------------------------------------------------------------------------------------------
// Drift scans
// ---------------------------------------------------------------------------------------------

py::object run_built(py::handle snapshot, const char* scan_type, const char* method, py::object pipeline);

// What the drift scans share: the comparison dataset and the measures are checked before the
// scan starts, then one pipeline over [base, comparison] with its default intervals.
struct DriftScan {
    const char* method;
    const char* scan_type;
    const char* pipeline;
    const Registry* registry;
    const char* names_param;     // the scan's measure-name parameter
    const char* measures_kw;     // the pipeline's measure keyword
    const char* empty_message;
    const char* two_datasets_message;
    bool features;               // takes `features` (significant features by default)
    bool bins;                   // takes `number_of_bins`
    bool extra;                  // takes further keyword arguments
};

py::object drift_scan(const DriftScan& s, Args& a) {
    py::object self = a[0];
    py::object dataset = self.attr("dataset"), comparison = self.attr("comparison_dataset");
    if (s.bins && !dataset.is_none() && !py::object(dataset.attr("data_backend")).equal(backend_pandas()))
        refuse_backend(s.method, dataset.attr("data_backend"));
    if (dataset.is_none() || comparison.is_none()) raise(PyExc_ValueError, s.two_datasets_message);
    check_names(s.method, *s.registry, s.names_param, a.named(s.names_param), a.named("thresholds"), s.empty_message);
    py::object registry = import_from(s.registry->module, s.registry->attribute);
    py::object measures = select_measures(registry, name_list(a.named(s.names_param)));
    if (py::len(measures) == 0) raise(PyExc_ValueError, s.empty_message);
    py::object features = py::none();
    if (s.features) {
        features = name_list(a.named("features"));
        py::object significant = self.attr("significant_features");
        if (features.is_none() && py::len(significant) > 0) features = significant;
    }
    py::dict kw;
    py::list datasets;
    datasets.append(dataset);
    datasets.append(comparison);
    kw["datasets"] = datasets;
    kw[s.measures_kw] = measures;
    kw["ignore_lower"] = a.named("ignore_lower_threshold");
    kw["ignore_upper"] = a.named("ignore_upper_threshold");
    kw["threshold_lower"] = scans::kDriftInterval.lower;
    kw["threshold_upper"] = scans::kDriftInterval.upper;
    kw["threshold_lookup"] = a.named("thresholds");
    if (s.features) kw["features"] = features;
    if (s.bins) kw["number_of_bins"] = a.named("number_of_bins");
    kw["issue_storage_limit"] = a.named("issue_storage_limit");
    if (s.extra) {
        py::object extra = a.named("kwargs");
        refuse_repeated(s.pipeline, extra, kw);
        if (!s.features) {
            // The target scan hands its further keywords to `Pipeline` and to its measures.
            py::set used;
            add_pipeline_keywords(used);
            add_measure_keywords(used, measures, py::type::handle_of(dataset.attr("target")));
            check_further_keywords(s.method, self, extra, used);
        }
        for (auto item : py::reinterpret_borrow<py::dict>(extra)) kw[item.first] = item.second;
    }
    // Made before the scan starts: a refusal of its arguments leaves no scan record.
    py::object pipeline = call_kw(pipeline_class(s.method, s.pipeline), kw);
    return run_built(self, s.scan_type, s.method, pipeline);
}

const DriftScan kFeatureDrift = {"scan_drift_metrics", "DRIFT_METRICS", "IdentifyFeatureDriftPipeline",
                                 &kDriftMeasures, "drift_measures", "drift_measures",
                                 "No appplicable drift measures available.",
                                 "Unable to run drift scan on a snapshot that does not have two datasets",
                                 true, false, true};
const DriftScan kTargetDrift = {"scan_target_drift_metrics", "DRIFT_METRICS", "IdentifyTargetDriftPipeline",
                                &kDriftMeasures, "drift_measures", "drift_measures",
                                "No appplicable drift measures available.",
                                "Unable to run target drift scan on a snapshot that does not have two datasets",
                                false, false, true};
const DriftScan kConceptDrift = {"scan_concept_drift_metrics", "CONCEPT_DRIFT_METRICS", "IdentifyConceptDriftPipeline",
                                 &kConceptDriftMeasures, "concept_drift_measures", "concept_drift_measures",
                                 "No appplicable concept drift measures available.",
                                 "Unable to run RCA on concept drift scan on a snapshot  that does not have two datasets",
                                 false, true, false};

// ---------------------------------------------------------------------------------------------
// Root-cause scans
// ---------------------------------------------------------------------------------------------

// A root-cause scan's pipeline is built before the scan starts (its step checks the datasets and
// the threshold sides), so that a refusal leaves no scan record; the scan runs it.
py::object run_built(py::handle snapshot, const char* scan_type, const char* method, py::object pipeline) {
    return run_scan(snapshot, scan_type, method, [&] { return run_one(pipeline); });
}

// The arguments the two metric root-cause scans share.
py::dict metric_rca_arguments(Args& a, py::handle model, py::handle dataset, py::handle bias_params) {
    py::dict kw;
    kw["model"] = model;
    kw["dataset"] = dataset;
    kw["bias_params"] = bias_params;
    kw["threshold_lookup"] = a.named("thresholds");
    kw["ignore_lower_threshold"] = a.named("ignore_lower_threshold");
    kw["ignore_upper_threshold"] = a.named("ignore_upper_threshold");
    kw["metric_filter"] = metric_filter(a);
    kw["min_segment_size"] = rca::checked_segment_size(a.named("minimum_segment_size"), "minimum_segment_size", true, false);
    kw["find_most_granular"] = a.named("find_most_granular");
    kw["encoders"] = a.named("encoders");
    kw["issue_storage_limit"] = a.named("issue_storage_limit");
    return kw;
}

// The segment trees cut features at numbers or categories: a date or time feature would give cut
// points no condition can read back. Refused by name before the scan starts.
void refuse_date_time_features(const char* method, py::handle dataset) {
    if (dataset.is_none() || !py::hasattr(dataset, "features_training")) return;
    py::object frame = dataset.attr("features_training");
    if (!py::hasattr(frame, "select_dtypes")) return;
    py::list kinds;
    for (const char* kind : {"datetime", "datetimetz", "timedelta"}) kinds.append(kind);
    py::list found(frame.attr("select_dtypes")(py::arg("include") = kinds).attr("columns"));
    if (py::len(found) == 0) return;
    raise(PyExc_ValueError, std::string(method) + ": the segment trees cannot cut the date and time features " +
                                quoted(found) + "; give them as date columns (date_col) or leave them out of the features");
}

// The root-cause metric scans grow segment trees that ask a model for each candidate segment's
// predictions: without a model they are refused, with a note of the way to scan recorded predictions
// when the dataset holds some.
[[noreturn]] void refuse_without_model(const char* message, py::handle dataset) {
    py::object error = py::handle(PyExc_ValueError)(message);
    if (!dataset.is_none() && truthy(py::getattr(dataset, "has_predictions", py::bool_(false))))
        error.attr("add_note")(
            "The dataset holds recorded predictions; to scan them, create the snapshot with "
            "model=kirv.model.PrecalculatedModel(features, prediction_label): a frame of the feature columns and "
            "the prediction column, whose rows the model looks up by their features.");
    PyErr_SetObject(PyExc_ValueError, error.ptr());
    throw py::error_already_set();
}

py::object scan_accuracy_metrics_rca(Args& a) {
    py::object self = a[0];
    py::object model = self.attr("model");
    if (model.is_none())
        refuse_without_model("Unable to scan for accuracy issues on this snapshot as it has no model.", self.attr("dataset"));
    check_names("scan_accuracy_metrics_rca", kAccuracyMetrics, "metric_filter", a.named("metric_filter"),
                a.named("thresholds"));
    refuse_date_time_features("scan_accuracy_metrics_rca", self.attr("dataset"));
    py::object cls = pipeline_class("scan_accuracy_metrics_rca", "IdentifyAccuracyMetricIssuesRCA");
    py::object bias_params = self.attr("bias_params");
    // Without the snapshot's own, bias parameters of this call's outcome classes only.
    if (bias_params.is_none())
        bias_params = outcome_only_bias_params(a.named("positive_outcome_class"), a.named("negative_outcome_class"));
    if (self.attr("bias_params").is_none())
        warn_absent_outcomes("scan_accuracy_metrics_rca", self.attr("dataset"), bias_params, "positive_outcome_class",
                             "negative_outcome_class");
    else
        warn_absent_outcomes("scan_accuracy_metrics_rca", self.attr("dataset"), bias_params);
    py::object pipeline = call_kw(cls, metric_rca_arguments(a, model, self.attr("dataset"), bias_params));
    return run_built(self, "ACCURACY_METRICS_RCA", "scan_accuracy_metrics_rca", pipeline);
}

py::object scan_bias_metrics_rca(Args& a) {
    py::object self = a[0];
    py::object dataset = self.attr("dataset"), model = self.attr("model");
    if (!is_bias_dataset(dataset)) refuse_dataset_kind(dataset);
    if (model.is_none()) refuse_without_model("Unable to scan for bias issues on this snapshot as it has no model.", dataset);
    check_names("scan_bias_metrics_rca", kBiasMetrics, "metric_filter", a.named("metric_filter"), a.named("thresholds"));
    refuse_date_time_features("scan_bias_metrics_rca", dataset);
    steps::require_both_groups("scan_bias_metrics_rca", dataset.attr("protected_validation"), self.attr("bias_params"),
                               "validation rows");
    py::object cls = pipeline_class("scan_bias_metrics_rca", "IdentifyBiasMetricIssuesRCA");
    py::object pipeline = call_kw(cls, metric_rca_arguments(a, model, dataset, self.attr("bias_params")));
    require_bias_params("scan_bias_metrics_rca", self);
    warn_absent_outcomes("scan_bias_metrics_rca", dataset, self.attr("bias_params"));
    return run_built(self, "BIAS_METRICS_RCA", "scan_bias_metrics_rca", pipeline);
}

struct DriftRcaScan {
    const char* method;
    const char* scan_type;
    const char* pipeline;
    const Registry* registry;
    const char* names_param;  // the scan's measure-name parameter
    const char* empty_message;
    bool features;            // takes `features` (significant features by default) and further keywords
    bool concept;             // refuses other backends and a snapshot without two datasets
    const char* step;         // the pipeline's step, which takes further keywords of its own
};

// The segment trees of a root-cause drift scan cut both datasets by the same columns: features that
// only one of them holds are refused, by name, before the scan starts.
void refuse_unlike_features(const char* method, py::handle dataset, py::handle comparison) {
    py::list base(dataset.attr("feature_names")), other(comparison.attr("feature_names"));
    auto missing_from = [](const py::list& from, const py::list& in) {
        py::list out;
        for (auto name : in) {
            int found = PySequence_Contains(from.ptr(), name.ptr());
            if (found < 0) throw py::error_already_set();
            if (!found) out.append(name);
        }
        return out;
    };
    py::list only_base = missing_from(other, base), only_comparison = missing_from(base, other);
    if (py::len(only_base) == 0 && py::len(only_comparison) == 0) return;
    std::string what = std::string(method) + ": the base and comparison datasets must hold the same features;";
    if (py::len(only_base)) what += " only the base dataset holds " + quoted(only_base) + ";";
    if (py::len(only_comparison)) what += " only the comparison dataset holds " + quoted(only_comparison) + ";";
    what.pop_back();
    raise(PyExc_ValueError, what);
}

py::object drift_rca_scan(const DriftRcaScan& s, Args& a) {
    py::object self = a[0];
    py::object dataset = self.attr("dataset"), comparison = self.attr("comparison_dataset");
    if (s.concept) {
        if (!dataset.is_none() && !py::object(dataset.attr("data_backend")).equal(backend_pandas()))
            refuse_backend(s.method, dataset.attr("data_backend"));
        if (dataset.is_none() || comparison.is_none())
            raise(PyExc_ValueError, "Unable to run RCA on concept drift scan on a snapshot  that does not have two datasets");
    }
    check_names(s.method, *s.registry, s.names_param, a.named(s.names_param), a.named("thresholds"), s.empty_message);
    if (!dataset.is_none() && !comparison.is_none()) refuse_unlike_features(s.method, dataset, comparison);
    refuse_date_time_features(s.method, dataset);
    refuse_date_time_features(s.method, comparison);
    py::object measures = select_measures(import_from(s.registry->module, s.registry->attribute),
                                          name_list(a.named(s.names_param)));
    if (py::len(measures) == 0) raise(PyExc_ValueError, s.empty_message);
    py::dict kw;
    kw["base_dataset"] = dataset;
    kw["comparison_dataset"] = comparison;
    kw["drift_measures"] = measures;
    if (s.features) {
        py::object features = name_list(a.named("features"));
        py::object significant = self.attr("significant_features");
        if (features.is_none() && py::len(significant) > 0) features = significant;
        kw["features"] = features;
    }
    kw["ignore_lower_threshold"] = a.named("ignore_lower_threshold");
    kw["ignore_upper_threshold"] = a.named("ignore_upper_threshold");
    kw["threshold_lower"] = scans::kDriftInterval.lower;
    kw["threshold_upper"] = scans::kDriftInterval.upper;
    kw["threshold_lookup"] = a.named("thresholds");
    kw["min_segment_size"] = rca::checked_segment_size(a.named("minimum_segment_size"), "minimum_segment_size", true, false);
    kw["find_most_granular"] = a.named("find_most_granular");
    kw["encoders"] = a.named("encoders");
    kw["issue_storage_limit"] = a.named("issue_storage_limit");
    if (s.features) {
        py::object extra = a.named("kwargs");
        refuse_repeated(s.pipeline, extra, kw);
        // The pipeline hands its further keywords to `Pipeline` and to every tree it grows; the drift
        // trees hand theirs on to the measures.
        py::set used;
        add_pipeline_keywords(used);
        py::object cls = pipeline_class(s.method, s.pipeline);
        py::object home = py::module_::import("sys").attr("modules").attr("get")(py::getattr(cls, "__module__", py::none()));
        py::object step = home.is_none() ? py::object(py::none()) : py::getattr(home, s.step, py::none());
        if (!step.is_none()) add_parameter_names(used, step);
        py::module_ trees = require("kirv.algorithms");
        if (s.concept) {
            add_parameter_names(used, trees.attr("KirvConceptDriftDecisionTree"));
            add_parameter_names(used, import_from("kirv.algorithms.abstract_decision_tree", "KirvBaseDecisionTree"));
            check_further_keywords(s.method, self, extra, used,
                                   {"x", "y", "continuous", "categorical", "score_feature", "target_feature", "threshold",
                                    "min_samples", "measure", "maximize", "find_most_granular", "encoders"});
        } else {
            const bool pandas = !dataset.is_none() && rca::is_pandas(dataset);
            add_parameter_names(used, trees.attr(pandas ? "KirvDriftDecisionTreePandas" : "KirvDriftDecisionTreeDataset"));
            add_parameter_names(used, import_from(pandas ? "kirv.algorithms.abstract_decision_tree"
                                                         : "kirv.algorithms.abstract_dataset_decision_tree",
                                                  "KirvBaseDecisionTree"));
            add_measure_keywords(used, measures, builtin("object"));
            check_further_keywords(s.method, self, extra, used,
                                   {"x", "y", "continuous", "categorical", "base_dataset", "comparison_dataset",
                                    "score_feature", "threshold", "min_samples", "measure", "maximize",
                                    "find_most_granular", "breakpoints", "is_categorical", "encoders"});
        }
        for (auto item : py::reinterpret_borrow<py::dict>(extra)) kw[item.first] = item.second;
    }
    py::object cls = pipeline_class(s.method, s.pipeline);
    return run_built(self, s.scan_type, s.method, call_kw(cls, kw));
}

const DriftRcaScan kFeatureDriftRca = {"scan_drift_metrics_rca", "DRIFT_METRICS_RCA", "IdentifyFeatureDriftIssuesRCA",
                                       &kDriftMeasures, "drift_measures", "No appplicable drift measures available.",
                                       true, false, "RCAFeatureDriftSegmentsStep"};
const DriftRcaScan kTargetDriftRca = {"scan_target_drift_metrics_rca", "DRIFT_METRICS_RCA",
                                      "IdentifyTargetDriftIssuesRCA", &kDriftMeasures, "drift_measures",
                                      "No appplicable drift measures available.", false, false,
                                      "RCATargetDriftSegmentsStep"};
const DriftRcaScan kConceptDriftRca = {"scan_concept_drift_metrics_rca", "CONCEPT_DRIFT_METRICS_RCA",
                                       "IdentifyConceptDriftIssuesRCA", &kConceptDriftMeasures,
                                       "concept_drift_measures", "No appplicable concept drift measures available.",
                                       true, true, "RCAConceptDriftSegmentsStep"};

// ---------------------------------------------------------------------------------------------
// Bias-source and leakage scans
// ---------------------------------------------------------------------------------------------

// The texts of a scan's refusals of measure names, in the order the names are resolved:
// continuous/continuous, categorical/categorical, categorical/continuous, binary/continuous.
struct MeasureTexts {
    const char* texts[4];
};

const char* const kMeasureParams[] = {"continuous_continuous_measure", "categorical_categorical_measure",
                                      "categorical_continuous_measure", "binary_continuous_measure"};

const MeasureTexts kBiasSourceTexts{{"Unable to find continuous/continuous correlation  measure",
                                     "Unable to find categorical/categorical correlation measure",
                                     "Unable to find categorical/continuous correlation measure",
                                     "Unable to find binary/continuous correlation measure"}};
const MeasureTexts kTargetLeakageTexts{{"Unable to find continuous/continuous correlation measure",
                                        "Unable to find categorical/categorical correlation measure",
                                        "Unable to find categorical/continuous correlation measure",
                                        "Unable to find binary/continuous correlation measure"}};
const MeasureTexts kDemographicLeakageTexts{{"Unable to find continuous/continuous correlation measure",
                                             "Unable to find categorical/categorical correlation  measure",
                                             "Unable to find categorical/continuous correlation  measure",
                                             "Unable to find binary/continuous correlation measure"}};

// The four correlation measures the scan names, resolved in order from the registry (the first
// registered measure of a name wins); the first unknown name is refused with the scan's text.
std::vector<py::object> resolve_measures(Args& a, const MeasureTexts& t) {
    py::list registry(import_from("kirv.measures", "CORRELATION_MEASURES"));
    py::list names;
    for (auto measure : registry) names.append(measure.attr("__name__"));
    std::vector<py::object> out;
    for (int i = 0; i < 4; ++i) {
        py::object name = a.named(kMeasureParams[i]);
        int found = PySequence_Contains(names.ptr(), name.ptr());
        if (found < 0) throw py::error_already_set();
        if (!found) raise(PyExc_ValueError, std::string(t.texts[i]) + " \"" + text(name) + "\"");
        out.push_back(registry[names.attr("index")(name)]);
    }
    return out;
}

// The checks every bias-source and leakage scan makes before it starts: the backend, and for
// `bias_dataset` the kind of the dataset.
void check_dataset(const char* method, py::handle dataset, bool bias_dataset) {
    py::object backend = dataset.attr("data_backend");
    if (!backend.equal(backend_pandas())) refuse_backend(method, backend);
    if (bias_dataset && !is_bias_dataset(dataset)) refuse_dataset_kind(dataset);
}

// The baseline needs bias parameters; refused before the scan starts.
void check_bias_params(py::handle snapshot) {
    if (!truthy(snapshot.attr("bias_params")))
        raise(PyExc_ValueError, "A DataPipeline object needs bias parameters passed in the bias_params variable");
}

// The default smallest segment: 2% of the training rows, of the validation rows when there are none.
py::object default_segment_size(py::handle dataset) {
    py::object rows = dataset.attr("number_of_training_samples");
    int some = PyObject_RichCompareBool(rows.ptr(), py::int_(0).ptr(), Py_GT);
    if (some < 0) throw py::error_already_set();
    if (!some) rows = dataset.attr("number_of_validation_samples");
    return rows * py::float_(0.02);
}

py::list scan_metrics() {
    py::list metrics;
    metrics.append(import_from("kirv.metrics", "accuracy"));
    metrics.append(import_from("kirv.metrics", "equal_opportunity"));
    return metrics;
}

// The baseline data pipeline of the snapshot, run.
py::object run_baseline(py::handle cls, py::handle snapshot, const py::list& metrics, py::handle issue_storage_limit) {
    py::dict kw;
    kw["dataset"] = snapshot.attr("dataset");
    kw["model"] = snapshot.attr("model");
    kw["bias_params"] = snapshot.attr("bias_params");
    kw["metrics"] = metrics;
    if (issue_storage_limit) kw["issue_storage_limit"] = issue_storage_limit;
    py::object baseline = call_kw(cls, kw);
    baseline.attr("run")();
    return baseline;
}

py::object scan_bias_sources(Args& a) {
    const char* method_name = "scan_bias_sources";
    py::object self = a[0], dataset = self.attr("dataset");
    check_dataset(method_name, dataset, true);
    if (py::len(dataset.attr("features_training")) == 0)
        raise(PyExc_ValueError, "The snapshot contains no training data to scan for bias sources.");
    // Names are checked before anything runs: a typo costs no model fit and leaves no scan record.
    std::vector<py::object> measures = resolve_measures(a, kBiasSourceTexts);
    rca::checked_segment_size(a.named("minimum_segment_size"), "minimum_segment_size", false, false);
    check_bias_params(self);
    steps::require_both_groups_in_source(method_name, dataset, self.attr("bias_params"));
    warn_absent_outcomes(method_name, dataset, self.attr("bias_params"));
    const bool automatic = truthy(a.named("auto"));
    py::object identify_cls = pipeline_class(method_name, automatic ? "IdentifyBiasSourcesAuto" : "IdentifyBiasSources");
    py::object data_cls = pipeline_class(method_name, "DataPipeline");
    py::object debias_cls = pipeline_class(method_name, "DebiasPipeline");
    return run_scan(self, "BIAS_SOURCES", method_name, [&] {
        py::object limit = a.named("issue_storage_limit");
        py::list metrics = scan_metrics();
        py::object baseline = run_baseline(data_cls, self, metrics, limit);
        py::object size = a.named("minimum_segment_size");
        if (size.is_none()) size = default_segment_size(dataset);
        py::dict kw;
        if (!automatic) kw["nr_groups"] = a.named("nr_groups");
        kw["train_model_segment"] = false;
        if (!automatic) {
            py::list groups;
            groups.append("unsupervised");
            kw["group_def"] = groups;
        }
        kw["fit_metrics"] = metrics;
        kw["min_cluster_size"] = size;
        for (int i = 0; i < 4; ++i) kw[kMeasureParams[i]] = measures[static_cast<std::size_t>(i)];
        kw["issue_storage_limit"] = limit;
        py::object identify = call_kw(identify_cls, kw);
        py::object debias = debias_cls(py::arg("data_pipeline") = baseline, py::arg("metrics") = metrics,
                                       py::arg("identify_pipeline") = identify, py::arg("issue_storage_limit") = limit);
        debias.attr("run")();
        return ScanRun{py::make_tuple(baseline, identify, debias), identify};
    });
}

// The association above which a feature leaks: a real number, refused otherwise before the scan starts.
void check_leakage_threshold(const char* method, py::handle threshold) {
    if (!PyBool_Check(threshold.ptr()) && py::isinstance(threshold, cached_attr("numbers", "Real"))) {
        if (!scans::is_nan(threshold)) return;
        raise(PyExc_ValueError, std::string(method) + ": leakage_threshold is NaN; no association could be compared "
                                                      "with it: give the absolute association above which a feature "
                                                      "leaks, for example 0.9");
    }
    raise(PyExc_TypeError, std::string(method) + ": leakage_threshold must be a number (the absolute association above "
                                                 "which a feature leaks), not " +
                               text(py::type::handle_of(threshold).attr("__name__")));
}

py::object scan_leakage(Args& a) {
    const char* method_name = "scan_leakage";
    py::object self = a[0], dataset = self.attr("dataset");
    check_leakage_threshold(method_name, a.named("leakage_threshold"));
    check_dataset(method_name, dataset, true);
    check_bias_params(self);
    warn_absent_outcomes(method_name, dataset, self.attr("bias_params"));
    py::object leak_cls = pipeline_class(method_name, "IdentifyLeakagePipeline");
    py::object data_cls = pipeline_class(method_name, "DataPipeline");
    py::object debias_cls = pipeline_class(method_name, "DebiasPipeline");
    return run_scan(self, "LEAKAGE_SOURCES", method_name, [&] {
        py::object limit = a.named("issue_storage_limit");
        py::list metrics = scan_metrics();
        py::object baseline = run_baseline(data_cls, self, metrics, py::object());
        py::list groups;
        groups.append("unsupervised");
        // The smallest group worth an issue is 2% of the rows, as in the other leakage scans.
        py::object leak = leak_cls(py::arg("nr_groups") = 1, py::arg("group_def") = groups,
                                   py::arg("issue_threshold") = a.named("leakage_threshold"),
                                   py::arg("group_threshold") = default_segment_size(dataset),
                                   py::arg("issue_storage_limit") = limit);
        py::list steps;
        steps.append(leak);
        py::object debias = debias_cls(baseline, py::arg("metrics") = metrics, py::arg("steps") = steps,
                                       py::arg("issue_storage_limit") = limit);
        debias.attr("run")();
        return ScanRun{py::make_tuple(baseline, leak, debias), leak};
    });
}

// The target and demographic leakage scans: one custom-measure leakage pipeline over the dataset.
struct LeakageScan {
    const char* method;
    const char* pipeline;
    const char* threshold_keyword;
    bool bias_dataset;
    const MeasureTexts* texts;
};

const LeakageScan kTargetLeakage{"scan_target_leakage", "IdentifyTargetLeakagePipeline", "leak_threshold", false,
                                 &kTargetLeakageTexts};
const LeakageScan kDemographicLeakage{"scan_demographic_leakage", "IdentifyDemographicLeakagePipeline", "issue_threshold",
                                      true, &kDemographicLeakageTexts};

py::object custom_leakage_scan(const LeakageScan& s, Args& a) {
    py::object self = a[0], dataset = self.attr("dataset");
    check_leakage_threshold(s.method, a.named("leakage_threshold"));
    check_dataset(s.method, dataset, s.bias_dataset);
    std::vector<py::object> measures = resolve_measures(a, *s.texts);
    rca::checked_segment_size(a.named("minimum_segment_size"), "minimum_segment_size", false, false);
    py::object cls = pipeline_class(s.method, s.pipeline);
    return run_scan(self, "LEAKAGE_SOURCES", s.method, [&] {
        py::object size = a.named("minimum_segment_size");
        if (size.is_none()) size = default_segment_size(dataset);
        py::list groups;
        groups.append("unsupervised");
        py::dict kw;
        kw[s.threshold_keyword] = a.named("leakage_threshold");
        kw["nr_groups"] = 1;
        kw["group_def"] = groups;
        kw["group_threshold"] = size;
        kw["cont_cont_measure"] = measures[0];
        kw["cat_cat_measure"] = measures[1];
        kw["cat_cont_measure"] = measures[2];
        kw["binary_cont_measure"] = measures[3];
        kw["issue_storage_limit"] = a.named("issue_storage_limit");
        py::object pipeline = call_kw(cls, kw);
        pipeline.attr("store").attr("dataset") = dataset;
        return run_one(pipeline);
    });
}

// ---------------------------------------------------------------------------------------------
// Data-issue and expectation scans
// ---------------------------------------------------------------------------------------------

// Warns that the arguments in `names` that were given (not None) play no part in this case.
void warn_unused(Args& a, std::initializer_list<const char*> names, const char* why) {
    py::list given;
    for (const char* name : names)
        if (!a.named(name).is_none()) given.append(py::str(name));
    if (given.empty()) return;
    std::string what = "scan_data_issues: " + text(py::str(", ").attr("join")(given)) + " not used: " + why;
    if (PyErr_WarnEx(PyExc_UserWarning, what.c_str(), 2) < 0) throw py::error_already_set();
}

// The comparison of the two datasets when the snapshot has both, else the checks of the base
// dataset alone. The pipeline is built before the scan starts: a refusal leaves no scan record.
py::object scan_data_issues(Args& a) {
    py::object self = a[0];
    py::object dataset = self.attr("dataset"), comparison = self.attr("comparison_dataset");
    py::dict kw;
    py::object cls;
    if (!dataset.is_none() && !comparison.is_none()) {
        cls = pipeline_class("scan_data_issues", "IdentifyDataIssuesPipeline");
        py::list datasets;
        datasets.append(dataset);
        datasets.append(comparison);
        kw["datasets"] = datasets;
        for (const char* name : {"identical_feature_filter", "search_for_missing_features", "search_for_unknown_features",
                                 "missing_category_feature_filter", "unknown_category_feature_filter",
                                 "range_feature_filter"})
            kw[name] = a.named(name);
        warn_unused(a, {"orderings", "filter_ids", "duplicate_features_subset"},
                    "they belong to the checks of one dataset, and the snapshot has a comparison dataset");
    } else if (truthy(dataset)) {
        cls = pipeline_class("scan_data_issues", "IdentifySoloDatasetIssuesPipeline");
        kw["adataset"] = dataset;
        for (const char* name : {"orderings", "filter_ids", "duplicate_features_subset"}) kw[name] = a.named(name);
        warn_unused(a, {"identical_feature_filter", "missing_category_feature_filter", "unknown_category_feature_filter",
                        "range_feature_filter"},
                    "they belong to the comparison with a comparison dataset, and the snapshot has none");
    } else {
        raise(PyExc_ValueError, "The data scan requires at least a base dataset.");
    }
    kw["issue_storage_limit"] = a.named("issue_storage_limit");
    py::object pipeline = call_kw(cls, kw);
    return run_scan(self, "DATA_ISSUES", "scan_data_issues", [&] { return run_one(pipeline); });
}

// The expectation suite run over the base dataset; the pipeline checks its sources once the scan
// has started. The scan's end is announced without the method's name.
py::object scan_expectations(Args& a) {
    py::object self = a[0];
    refuse_without_data("scan_expectations", self);
    py::object cls = pipeline_class("scan_expectations", "GEPipeline");
    pipelines::ge_pipeline::check_source_types(a.named("validator"), a.named("context"), a.named("suite_name"),
                                               a.named("results"));
    return run_scan(self, "DATA_ISSUES", nullptr, [&] {
        py::dict kw;
        kw["dataset"] = self.attr("dataset");
        for (const char* name : {"validator", "context", "suite_name", "results"}) kw[name] = a.named(name);
        return run_one(call_kw(cls, kw));
    });
}

}  // namespace


// What the drift scans' own documentation says of their default intervals and sides.
#define KIRV_DRIFT_INTERVALS                                                                              \
    "\n\n    Each measure is tested against its (lower, upper) interval in `thresholds`, else against\n"     \
    "    (0.0, 0.2). The Kolmogorov-Smirnov measure is a p-value, small when the two distributions differ:\n" \
    "    without an entry of its own in `thresholds` it is tested against (0.05, 1.0). With the ignore\n"  \
    "    flags left None each measure is tested on the side where it signals drift: a p-value below\n"    \
    "    0.05 is drift, and so is a PSI or Jensen-Shannon value above 0.2. A flag set to True or False\n"  \
    "    applies to every measure as given (a side the other flag ignores is tested). The\n"             \
    "    Kolmogorov-Smirnov test ranks the values, so it is left out for categorical columns\n"           \
    "    (categories have no order). An interval the caller gives is used as given. A value that\n"       \
    "    cannot be computed (NaN, such as a measure over a column without values on one side) is\n"      \
    "    reported as an issue.\n    "

// What the metric scans' own documentation says of their default intervals and untestable values.
#define KIRV_UNTESTABLE                                                                                    \
    "    A value that cannot be computed (NaN, such as a rate over a group without the rows it counts)\n"  \
    "    cannot be tested and is reported as an issue, with a warning that names it.\n    "

const char* const kAccuracyDoc =
    "Test the accuracy metrics of the snapshot's model on its dataset's validation rows.\n\n"
    "    Each metric is tested against its (lower, upper) interval in `thresholds`, else against\n"
    "    (0.5, 1.0), on the side the ignore flags leave (by default the lower): a rate below 0.5 is an\n"
    "    issue.\n" KIRV_UNTESTABLE;
const char* const kBiasDoc =
    "Test the bias metrics of the snapshot's model on its dataset's validation rows.\n\n"
    "    Each metric is the absolute difference |privileged - unprivileged| of the metric between the\n"
    "    groups of the protected attribute: which group is ahead is not kept. It is tested against its\n"
    "    (lower, upper) interval in `thresholds`, else against (0.0, 0.1), on the side the ignore flags\n"
    "    leave (by default the upper): a gap above 0.1 is an issue, parity never is.\n" KIRV_UNTESTABLE;
const char* const kBiasRcaDoc =
    "Search the segments of the snapshot's dataset where a bias metric crosses its threshold.\n\n"
    "    A segment's metric is the signed difference privileged minus unprivileged. It is tested\n"
    "    against its (lower, upper) interval in `thresholds`, else against (-0.1, 0.1), on the side the\n"
    "    ignore flags leave (by default the upper: segments where the privileged group is ahead by more\n"
    "    than 0.1). The search needs the snapshot's model; recorded predictions are scanned through a\n"
    "    `kirv.model.PrecalculatedModel`.\n    ";
const char* const kAccuracyRcaDoc =
    "Search the segments of the snapshot's dataset where an accuracy metric crosses its threshold.\n\n"
    "    Each metric is tested against its (lower, upper) interval in `thresholds`, else against\n"
    "    (0.5, 1.0), on the side the ignore flags leave (by default the lower). The search needs the\n"
    "    snapshot's model; recorded predictions are scanned through a `kirv.model.PrecalculatedModel`.\n    ";
const char* const kConceptDriftDoc =
    "Scan each feature of the snapshot's dataset for concept drift against its comparison dataset.\n\n"
    "    Each measure is tested against its (lower, upper) interval in `thresholds`, else against\n"
    "    (0.0, 0.2), on the side the ignore flags leave (by default the upper).\n" KIRV_UNTESTABLE;
#undef KIRV_UNTESTABLE

const char* const kFeatureDriftDoc =
    "Scan each feature of the snapshot's dataset for drift against its comparison dataset." KIRV_DRIFT_INTERVALS;
const char* const kTargetDriftDoc =
    "Scan the target of the snapshot's dataset for drift against its comparison dataset." KIRV_DRIFT_INTERVALS;
// What the root-cause drift scans add: a side no value can cross is not searched.
#define KIRV_UNREACHABLE                                                                               \
    "A side whose threshold no value of the measure can cross (a p-value above 1.0, a drift\n"          \
    "    below 0.0) is not searched: only the segment of all rows is scored there, counted as tested.\n    "
const char* const kFeatureDriftRcaDoc =
    "Search the segments of the snapshot's datasets whose features drift between the dataset and\n"
    "    its comparison dataset." KIRV_DRIFT_INTERVALS KIRV_UNREACHABLE;
const char* const kTargetDriftRcaDoc =
    "Search the segments of the snapshot's datasets whose target drifts between the dataset and\n"
    "    its comparison dataset." KIRV_DRIFT_INTERVALS KIRV_UNREACHABLE;
#undef KIRV_UNREACHABLE
#undef KIRV_DRIFT_INTERVALS

void add_scan_methods(py::dict& ns) {
    py::object lim = limit();
    py::object opt = typing_attr("Optional"), list_of_str = typing_attr("List")[builtin("str")];
    py::object thresholds_t = typing_attr("Dict")[py::make_tuple(builtin("str"), typing_attr("Tuple")[py::make_tuple(builtin("float"), builtin("float"))])];
    py::object bool_t = builtin("bool"), int_t = builtin("int"), str_t = builtin("str");
    auto scan = [&](const char* name, std::vector<Param> params, Impl impl, const char* doc = nullptr) {
        params.insert(params.begin(), p("self"));
        // What every scan needs is checked first: data to scan and a storage limit it can keep issues by.
        Impl checked = [name, impl = std::move(impl)](Args& a) {
            const bool data_scan = std::string(name) == "scan_data_issues";
            refuse_without_data(name, a[0], data_scan ? "The data scan requires at least a base dataset." : nullptr);
            pipeline::checked_issue_storage_limit(a.named("issue_storage_limit"));
            return impl(a);
        };
        ns[name] = config::use_config_for_missing_args(method(kModule, "Snapshot", name, std::move(params), std::move(checked), doc));
    };
    auto thresholds = [&]() { return p("thresholds").ann(thresholds_t); };
    auto opt_thresholds = [&]() { return p("thresholds").def(py::none()).ann(opt[thresholds_t]); };
    auto flag = [&](const char* name, bool value) { return p(name, value).ann(bool_t); };
    // A drift scan's side switch: None tests each measure on its own side.
    auto side = [&](const char* name) { return p(name).def(py::none()).ann(opt[bool_t]); };
    auto names = [&](const char* name) { return p(name).def(py::none()).ann(opt[list_of_str]); };
    auto issue_limit = [&]() { return p("issue_storage_limit").def(lim).ann(int_t); };
    auto opt_int = [&](const char* name) { return p(name).def(py::none()).ann(opt[int_t]); };
    auto measure = [&](const char* name, const char* value) { return p(name, value).ann(str_t); };

    scan("scan_accuracy_metrics",
         {thresholds(), flag("ignore_lower_threshold", false), flag("ignore_upper_threshold", true), names("metric_filter"),
          p("positive_outcome_label", 1).ann(int_t), p("negative_outcome_label", 0).ann(int_t), issue_limit()},
         scan_accuracy_metrics, kAccuracyDoc);
    scan("scan_bias_metrics",
         {thresholds(), flag("ignore_lower_threshold", true), flag("ignore_upper_threshold", false), names("metric_filter"),
          issue_limit()},
         scan_bias_metrics, kBiasDoc);
    scan("scan_drift_metrics",
         {opt_thresholds(), names("drift_measures"), side("ignore_lower_threshold"), side("ignore_upper_threshold"),
          names("features"), issue_limit(), p_kwargs()},
         [](Args& a) { return drift_scan(kFeatureDrift, a); }, kFeatureDriftDoc);
    scan("scan_target_drift_metrics",
         {thresholds(), names("drift_measures"), side("ignore_lower_threshold"), side("ignore_upper_threshold"),
          issue_limit(), p_kwargs()},
         [](Args& a) { return drift_scan(kTargetDrift, a); }, kTargetDriftDoc);
    scan("scan_concept_drift_metrics",
         {thresholds(), names("concept_drift_measures"), flag("ignore_lower_threshold", true),
          flag("ignore_upper_threshold", false), p("number_of_bins", 10).ann(int_t), issue_limit()},
         [](Args& a) { return drift_scan(kConceptDrift, a); }, kConceptDriftDoc);

    scan("scan_accuracy_metrics_rca",
         {opt_thresholds(), flag("ignore_lower_threshold", false), flag("ignore_upper_threshold", true),
          names("metric_filter"), opt_int("minimum_segment_size"), p("positive_outcome_class", 1).ann(int_t),
          p("negative_outcome_class", 0).ann(int_t), p("encoders").def(py::none()), flag("find_most_granular", false),
          issue_limit()},
         scan_accuracy_metrics_rca, kAccuracyRcaDoc);
    scan("scan_bias_metrics_rca",
         {opt_thresholds(), flag("ignore_lower_threshold", true), flag("ignore_upper_threshold", false),
          names("metric_filter"), opt_int("minimum_segment_size"), p("encoders").def(py::none()),
          flag("find_most_granular", false), issue_limit()},
         scan_bias_metrics_rca, kBiasRcaDoc);
    scan("scan_drift_metrics_rca",
         {opt_thresholds(), names("drift_measures"), side("ignore_lower_threshold"), side("ignore_upper_threshold"),
          names("features"), opt_int("minimum_segment_size"),
          flag("find_most_granular", false), p("encoders").def(py::none()), issue_limit(), p_kwargs()},
         [](Args& a) { return drift_rca_scan(kFeatureDriftRca, a); }, kFeatureDriftRcaDoc);
    scan("scan_target_drift_metrics_rca",
         {opt_thresholds(), names("drift_measures"), side("ignore_lower_threshold"), side("ignore_upper_threshold"),
          opt_int("minimum_segment_size"), flag("find_most_granular", false),
          p("encoders").def(py::none()), issue_limit()},
         [](Args& a) { return drift_rca_scan(kTargetDriftRca, a); }, kTargetDriftRcaDoc);
    scan("scan_concept_drift_metrics_rca",
         {opt_thresholds(), names("concept_drift_measures"), flag("ignore_lower_threshold", true),
          flag("ignore_upper_threshold", false), names("features"), opt_int("minimum_segment_size"),
          flag("find_most_granular", false), p("encoders").def(py::none()), issue_limit(), p_kwargs()},
         [](Args& a) { return drift_rca_scan(kConceptDriftRca, a); });

    scan("scan_bias_sources",
         {p("auto", false), p("nr_groups", 20), opt_int("minimum_segment_size"),
          measure("continuous_continuous_measure", "pearsons"), measure("categorical_categorical_measure", "cramersv"),
          measure("categorical_continuous_measure", "rankbiserial"), p("binary_continuous_measure", "pointbiserial"),
          issue_limit()},
         scan_bias_sources, "Run the internal pipelines");
    scan("scan_leakage", {p("leakage_threshold", 0.9).ann(builtin("float")), issue_limit()}, scan_leakage);
    auto leakage_params = [&]() {
        return std::vector<Param>{p("leakage_threshold", 0.9).ann(builtin("float")), opt_int("minimum_segment_size"),
                                  measure("continuous_continuous_measure", "pearsons"),
                                  measure("categorical_categorical_measure", "cramersv"),
                                  measure("categorical_continuous_measure", "rankbiserial"),
                                  measure("binary_continuous_measure", "pointbiserial"), issue_limit()};
    };
    scan("scan_target_leakage", leakage_params(), [](Args& a) { return custom_leakage_scan(kTargetLeakage, a); });
    scan("scan_demographic_leakage", leakage_params(),
         [](Args& a) { return custom_leakage_scan(kDemographicLeakage, a); });
    scan("scan_data_issues",
         {p("orderings").def(py::none()), p("filter_ids").def(py::none()), flag("search_for_missing_features", true),
          flag("search_for_unknown_features", true), p("identical_feature_filter").def(py::none()),
          p("missing_category_feature_filter").def(py::none()), p("unknown_category_feature_filter").def(py::none()),
          p("range_feature_filter").def(py::none()), p("duplicate_features_subset").def(py::none()), issue_limit()},
         scan_data_issues);
    ns["scan_expectations"] = method(
        kModule, "Snapshot", "scan_expectations",
        {p("self"), p_kwonly("validator").def(py::none()), p_kwonly("context").def(py::none()),
         p_kwonly("suite_name").def(py::none()).ann(opt[str_t]), p_kwonly("results").def(py::none())},
        scan_expectations,
        "Run each of the given expectations against the current data source");
}

}  // namespace kirv::snapshots
