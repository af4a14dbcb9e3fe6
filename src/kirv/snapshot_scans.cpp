// The scan methods of `kirv.snapshots.Snapshot`: each fills its missing arguments from the
// configuration section named after it, checks what it can before the scan starts, and runs its
// pipelines inside the scan frame (`run_scan`).
#include "interp/interp.hpp"
#include "interp/names.hpp"

#include "kirv/biasparams.hpp"
#include "kirv/config.hpp"
#include "kirv/drift_measures.hpp"
#include "kirv/pipeline.hpp"
#include "kirv/pipelines/ge_pipeline.hpp"
#include "kirv/pipelines/rca_steps.hpp"
#include "kirv/pipelines/scan_checks.hpp"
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

// What a scan picks by name from a registry, checked before the scan starts: `names` (the scan's
// parameter `names_param`: None, a name, or a list of names) and the keys of `thresholds` (a
// dictionary, or None). Names that no member of the registry has are ignored, as callers passing a
// wider table may expect, but a misspelt name would otherwise test less than asked without a word:
// a warning names the unknown names, the closest known ones and the available ones. When `names`
// leaves nothing to test (every name unknown, or an empty list where `empty_is_all` is false), the
// scan is refused with a ValueError; `none_known`, when given, starts its message. Returns the names
// as a list (None when none were given).
py::object check_names(const char* method, const Registry& r, const char* names_param, py::handle names,
                       py::handle thresholds, const char* none_known = nullptr, bool empty_is_all = false) {
    py::list registry(import_from(r.module, r.attribute));
    py::list known;
    for (auto member : registry) known.append(member.attr("__name__"));
    const std::string kinds = std::string(r.kind) + "s";
    auto refuse = [&](const std::string& what) {
        raise(PyExc_ValueError, (none_known ? std::string(none_known) + " " : std::string()) + method + ": " + what +
                                    ". Give names among them, or leave " + names_param + " out (None) to test them all.");
    };
    auto unknown_text = [&](const char* param, py::handle unknown) {
        return std::string(param) + " names no " + r.kind + " " + checks::quoted_with_closest(unknown, known) + "; the " +
               kinds + " are " + quoted_names(known);
    };
    py::object chosen = py::none();
    if (names_param) {
        chosen = checks::name_list(method, names_param, names, r.kind, true);
        if (!chosen.is_none() && py::len(chosen) == 0 && !empty_is_all)
            refuse(std::string(names_param) + " is empty, so no " + r.kind + " would be tested; the " + kinds + " are " +
                   quoted_names(known));
        if (!chosen.is_none()) {
            py::list unknown = unknown_names(chosen, known);
            if (!unknown.empty()) {
                if (unknown_names(chosen, unknown).empty())  // every name unknown: nothing left to test
                    refuse(unknown_text(names_param, unknown) + ", so nothing is left to test");
                std::string what = std::string(method) + ": " + unknown_text(names_param, unknown) +
                                   " (the unknown names are ignored)";
                if (PyErr_WarnEx(PyExc_UserWarning, what.c_str(), 1) < 0) throw py::error_already_set();
            }
        }
    }
    checks::check_threshold_table(method, r.kind, thresholds);
    if (!thresholds.is_none()) {
        py::list unknown = unknown_names(thresholds, known);
        if (!unknown.empty()) {
            std::string what = std::string(method) + ": " + unknown_text("thresholds", unknown) +
                               " (the unknown names are ignored)";
            if (PyErr_WarnEx(PyExc_UserWarning, what.c_str(), 1) < 0) throw py::error_already_set();
        }
    }
    return chosen;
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

// Warns before the scan starts of outcome labels that no label or prediction of the dataset holds.
void warn_absent_outcomes(const char* method, py::handle dataset, py::handle bias_params, const char* positive_name = "positive_outcome_label",
                          const char* negative_name = "negative_outcome_label") {
    if (dataset.is_none() || bias_params.is_none()) return;
    biasparams::warn_absent_outcomes(method, dataset, positive_name, bias_params.attr("positive_outcome_label"),
                                     negative_name, bias_params.attr("negative_outcome_label"), 1);
}

// The names `callable` takes by keyword (its parameters other than *args and **kwargs), added to
// `into`; the first `skip` parameters (the samples a measure is called with) are left out. True
// when it takes keywords of any name as well (a parameter such as **options).
bool add_parameter_names(py::set& into, py::handle callable, std::size_t skip = 0) {
    PyObject* sig = PyObject_CallOneArg(cached_attr("inspect", "signature").ptr(), callable.ptr());
    if (!sig) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            throw py::error_already_set();
        PyErr_Clear();  // no signature to read: its names are not known
        return false;
    }
    py::object held = py::reinterpret_steal<py::object>(sig);
    py::object kinds = cached_attr("inspect", "Parameter");
    std::size_t position = 0;
    bool any_name = false;
    for (auto prm : held.attr("parameters").attr("values")()) {
        py::object kind = prm.attr("kind");
        any_name = any_name || kind.equal(kinds.attr("VAR_KEYWORD"));
        if (!kind.equal(kinds.attr("POSITIONAL_OR_KEYWORD")) && !kind.equal(kinds.attr("KEYWORD_ONLY"))) continue;
        if (position++ < skip) continue;
        into.add(prm.attr("name"));
    }
    return any_name;
}

// The further keyword arguments of a scan (`extra`) are handed on to parts that take them by name
// (`used`). A name the scan's pipeline sets itself on every tree (`reserved`) would clash with it
// there, and a name no part takes would be dropped without effect (a typo of one of the scan's own
// parameters would run the defaults): both are refused before the scan starts, the second as the
// interpreter refuses an unexpected keyword, each with the closest name the scan takes. The message
// lists the further keywords the scan hands on: those of `used` that are neither reserved nor
// `hidden` (names the scan or its pipeline fill in themselves). When a part they reach takes any
// keyword (`any_name`: a histogram calculator of the caller's with further options), only the
// reserved names are refused.
void check_further_keywords(const char* method, py::handle snapshot, py::handle extra, const py::set& used,
                            std::initializer_list<const char*> reserved = {}, const py::set& hidden = py::set(),
                            const char* reserved_where = "on every tree it grows", bool any_name = false) {
    if (!extra || py::len(extra) == 0) return;
    py::set own;
    add_parameter_names(own, snapshot.attr(method));
    own.attr("discard")(py::str("self"));
    py::set listed = builtin("set")(used);
    for (const char* r : reserved) listed.attr("discard")(py::str(r));
    for (auto name : hidden) listed.attr("discard")(name);
    py::list offered = builtin("sorted")(listed);
    // The names a caller can give: the scan's own parameters and the further keywords it hands on.
    py::list known = builtin("sorted")(own);
    for (auto name : offered) known.append(name);
    auto hint = [&](py::handle name, py::handle among) {
        py::list others;
        for (auto k : among)
            if (!k.equal(name)) others.append(k);
        if (!PyUnicode_Check(name.ptr())) return std::string();
        py::list matches = closest_texts(name, others, 1);
        return matches.empty() ? std::string() : " (did you mean " + py::repr(matches[0]).cast<std::string>() + "?)";
    };
    const std::string call = std::string("Snapshot.") + method + "()";
    py::list all = builtin("list")(known);  // with the names the scan fills in itself
    for (auto name : used) all.append(name);
    py::list unused;
    for (auto item : py::reinterpret_borrow<py::dict>(extra)) {
        for (const char* r : reserved)
            if (py::str(item.first).equal(py::str(r)))
                raise(PyExc_TypeError, std::string(method) + "() got the keyword argument '" + text(item.first) +
                                           "', which the scan sets itself " + reserved_where + hint(item.first, all));
        if (!any_name && !used.contains(item.first)) unused.append(item.first);
    }
    if (unused.empty()) return;
    // Each keyword named with the closest name the scan takes: "'max_tree_dept' (did you mean 'max_tree_depth'?)".
    std::string named;
    for (auto name : unused) named += (named.empty() ? "" : ", ") + py::repr(name).cast<std::string>() + hint(name, known);
    const bool several = py::len(unused) > 1;
    std::string what = call + (several ? " got unexpected keyword arguments " : " got an unexpected keyword argument ") +
                       named + ": no part of the scan takes " + (several ? "them" : "it") +
                       ". The further keyword arguments it hands on are " + quoted_names(offered) + ".";
    raise(PyExc_TypeError, what);
}

// The keywords of `Pipeline` itself that a scan's pipeline passes on (its issue limit is a parameter
// of every scan).
void add_pipeline_keywords(py::set& used) {
    for (const char* k : {"name", "inherit_store", "record_to_db"}) used.add(py::str(k));
}

// The keywords the drift measures of a scan take beyond their two samples, and, when one of them bins
// its samples, those of the histogram calculator that bins them (`number_of_bins`, `bucket_type` of
// the default one): every further keyword reaches each measure call, and a binning measure hands its
// keywords to the calculator. The bin edges and the kind of the column are set by the scan itself.
// True when that calculator is one of the caller's that takes further options (**options): every
// keyword then reaches a part that may read it. The default calculator takes further keywords only
// to leave them unread.
bool add_measure_keywords(py::set& used, py::handle measures, py::handle sample_type) {
    bool binned = false;
    for (auto measure : measures) {
        py::object own = drift_measures::binned_measure(measure);
        add_parameter_names(used, own ? own : py::reinterpret_borrow<py::object>(measure), 2);
        binned = binned || own;
    }
    if (!binned) return false;
    py::object calculator = require("kirv.drift_measures").attr("get_histogram_calculator")(sample_type);
    py::set names;
    const bool any_name = add_parameter_names(names, calculator, 2);
    for (auto name : names)
        if (!py::str(name).equal(py::str("is_categorical")) && !py::str(name).equal(py::str("breakpoints"))) used.add(name);
    return any_name && !calculator.is(import_from("kirv.calculation_handlers", "default_histogram_handler"));
}

// ---------------------------------------------------------------------------------------------
// Metric scans
// ---------------------------------------------------------------------------------------------

// Bias parameters that name the outcome classes only, for scans of a snapshot without its own.
py::object outcome_only_bias_params(py::handle positive, py::handle negative) {
    return import_from("kirv.biasparams", "BiasParams")(
        py::arg("protected") = py::none(), py::arg("privileged") = py::none(), py::arg("unprivileged") = py::none(),
        py::arg("positive_outcome_label") = positive, py::arg("negative_outcome_label") = negative);
}

// The outcome labels a scan takes as arguments are used only when the snapshot has no bias
// parameters: the snapshot's own override them. A label the call gives (or its configuration) that
// differs from the snapshot's would be dropped without a word: warned of, naming both values.
// `positive` and `negative` are the scan's parameters for the two labels.
void warn_overridden_labels(const char* method, Args& a, py::handle snapshot, const char* positive,
                            const char* negative) {
    py::object params = snapshot.attr("bias_params");
    if (params.is_none()) return;
    const std::pair<const char*, const char*> labels[] = {{positive, "positive_outcome_label"},
                                                          {negative, "negative_outcome_label"}};
    for (const auto& [param, field] : labels) {
        if (!a.given(param)) continue;
        py::object given = a.named(param), own = params.attr(field);
        int same = PyObject_RichCompareBool(given.ptr(), own.ptr(), Py_EQ);
        if (same < 0) PyErr_Clear();  // labels that do not compare as one value are not the same label
        if (same == 1) continue;
        std::string what = std::string(method) + ": " + param + " " + py::repr(given).cast<std::string>() +
                           " is not used: the snapshot's bias parameters name the outcomes, and the scan counts their " +
                           field + " " + py::repr(own).cast<std::string>() +
                           ". Leave the label out, or create the snapshot with bias parameters of the labels you mean.";
        if (PyErr_WarnEx(PyExc_UserWarning, what.c_str(), 1) < 0) throw py::error_already_set();
    }
}

// Whether running a scan's pipeline fits `model` (None: the default model a pipeline makes): a model
// that is not fitted and has an estimator to fit.
bool fits(py::handle model) {
    if (model.is_none()) return true;
    return !truthy(model.attr("model_fitted")) && !py::getattr(model, "model_architecture", py::none()).is_none();
}

py::object scan_accuracy_metrics(Args& a) {
    py::object self = a[0];
    py::object dataset = self.attr("dataset"), model = self.attr("model");
    if (model.is_none() && !truthy(dataset.attr("has_predictions")))
        raise(PyExc_ValueError, "Unable to scan for accuracy issues on this snapshot as it has no model and the dataset "
                                "does not provide predictions.");
    py::object metric_filter = check_names("scan_accuracy_metrics", kAccuracyMetrics, "metric_filter",
                                           a.named("metric_filter"), a.named("thresholds"));
    py::object cls = pipeline_class("scan_accuracy_metrics", "AccuracyMetricsScanPipeline");
    // The model is fitted on the training rows first when the dataset holds no predictions.
    if (!model.is_none() && !truthy(dataset.attr("has_predictions")) && fits(model))
        steps::refuse_single_class_training("scan_accuracy_metrics", dataset);
    warn_overridden_labels("scan_accuracy_metrics", a, self, "positive_outcome_label", "negative_outcome_label");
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
        kw["metric_filter"] = metric_filter;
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
    py::object metric_filter = check_names("scan_bias_metrics", kBiasMetrics, "metric_filter", a.named("metric_filter"),
                                           a.named("thresholds"));
    // The metrics compare the groups on the validation rows.
    steps::require_both_groups("scan_bias_metrics", dataset.attr("protected_validation"),
                               biasparams::as_held(self.attr("bias_params"), dataset),
                               "validation rows");
    steps::require_protected_named("scan_bias_metrics", dataset, self.attr("bias_params"), true);
    py::object cls = pipeline_class("scan_bias_metrics", "BiasMetricsScanPipeline");
    checks::require_bias_params("scan_bias_metrics", self);
    if (!model.is_none() && !truthy(dataset.attr("has_predictions")) && fits(model))
        steps::refuse_single_class_training("scan_bias_metrics", dataset);
    warn_absent_outcomes("scan_bias_metrics", dataset, self.attr("bias_params"));
    return run_scan(self, "BIAS_METRICS", "scan_bias_metrics", [&] {
        py::dict kw;
        kw["dataset"] = dataset;
        kw["bias_params"] = self.attr("bias_params");
        kw["metric_filter"] = metric_filter;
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

// The features of `dataset`, in its order, that `comparison` holds too.
py::list common_features(py::handle dataset, py::handle comparison) {
    py::list common;
    py::object other = comparison.attr("feature_names");
    for (auto name : dataset.attr("feature_names"))
        if (rca::contains(other, name)) common.append(name);
    return common;
}

// The features a drift scan of `method` compares (`given`: None, a name or a list of names), checked
// before it starts against those both datasets hold (`common`). Names that neither holds are
// ignored with a warning that names them; a list that leaves no feature to compare is refused, the
// message led by `lead` when given. Returns the features as a list (None when none were given).
py::object check_features(const char* method, py::handle given, const py::list& common, const char* lead = nullptr) {
    py::object features = checks::name_list(method, "features", given, "feature", false);
    if (features.is_none()) return features;
    py::list unknown = unknown_names(features, common);
    if (py::len(features) == 0 || unknown_names(features, unknown).empty())
        raise(PyExc_ValueError, (lead ? std::string(lead) + " " : std::string()) + method + ": " +
                                    checks::unknown_features_text(unknown, common));
    if (unknown.empty()) return features;
    std::string what = std::string(method) + ": features names no feature that both datasets hold: " +
                       checks::quoted_with_closest(unknown, common) + "; the features both datasets hold are " +
                       quoted_names(common) + " (the unknown names are ignored)";
    if (PyErr_WarnEx(PyExc_UserWarning, what.c_str(), 1) < 0) throw py::error_already_set();
    // The pipeline gets the features it can compare, in the order given.
    py::list known;
    for (auto name : features)
        if (!contains(unknown, name)) known.append(name);
    return std::move(known);
}

// The features only one of two datasets holds, as " only the base dataset holds 'c'; only the
// comparison dataset holds 'd'"; empty when both hold the same features.
std::string unlike_features(py::handle dataset, py::handle comparison) {
    py::list base(dataset.attr("feature_names")), other(comparison.attr("feature_names"));
    auto missing_from = [](const py::list& from, const py::list& in) {
        py::list out;
        for (auto name : in)
            if (!contains(from, name)) out.append(name);
        return out;
    };
    py::list only_base = missing_from(other, base), only_comparison = missing_from(base, other);
    std::string what;
    if (py::len(only_base)) what += " only the base dataset holds " + quoted_names(only_base) + ";";
    if (py::len(only_comparison)) what += " only the comparison dataset holds " + quoted_names(only_comparison) + ";";
    if (!what.empty()) what.pop_back();
    return what;
}

// The segment trees of a root-cause drift scan cut both datasets by the same columns, and the concept
// drift scan reads every feature of the base dataset in the comparison dataset: features that only
// one of them holds are refused, by name, before the scan starts.
void refuse_unlike_features(const char* method, py::handle dataset, py::handle comparison) {
    std::string what = unlike_features(dataset, comparison);
    if (what.empty()) return;
    raise(PyExc_ValueError, std::string(method) + ": the base and comparison datasets must hold the same features;" + what);
}

// The feature drift scan compares the features both datasets hold: features that only one of them
// holds are neither tested nor reported, which a warning names before the scan starts.
void warn_unlike_features(const char* method, py::handle dataset, py::handle comparison, const py::list& common) {
    std::string what = unlike_features(dataset, comparison);
    if (what.empty()) return;
    what = std::string(method) + ": the features that only one dataset holds are not compared:" + what +
           ". The scan compares the features both hold, " + quoted_names(common) + ".";
    if (PyErr_WarnEx(PyExc_UserWarning, what.c_str(), 1) < 0) throw py::error_already_set();
}

py::object drift_scan(const DriftScan& s, Args& a) {
    py::object self = a[0];
    py::object dataset = self.attr("dataset"), comparison = self.attr("comparison_dataset");
    if (s.bins && !dataset.is_none() && !py::object(dataset.attr("data_backend")).equal(backend_pandas()))
        refuse_backend(s.method, dataset.attr("data_backend"));
    if (dataset.is_none() || comparison.is_none()) raise(PyExc_ValueError, s.two_datasets_message);
    py::object names = check_names(s.method, *s.registry, s.names_param, a.named(s.names_param), a.named("thresholds"),
                                   s.empty_message, true);
    if (s.registry == &kConceptDriftMeasures) refuse_unlike_features(s.method, dataset, comparison);
    py::object registry = import_from(s.registry->module, s.registry->attribute);
    py::object measures = select_measures(registry, names);
    if (py::len(measures) == 0) raise(PyExc_ValueError, s.empty_message);
    py::object features = py::none();
    if (s.features) {
        // The features both datasets hold are the ones the scan can compare.
        py::list common = common_features(dataset, comparison);
        features = check_features(s.method, a.named("features"), common,
                                  "Cannot run feature drift as the datasets  have no features in common present in  "
                                  "specified feature list.");
        if (features.is_none() && common.empty())
            raise(PyExc_ValueError, std::string("Cannot run feature drift as the datasets  have no features in common. ") +
                                        s.method + ": the base dataset's features are " +
                                        quoted_names(dataset.attr("feature_names")) + "; the comparison dataset's are " +
                                        quoted_names(comparison.attr("feature_names")));
        if (features.is_none()) warn_unlike_features(s.method, dataset, comparison, common);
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
    py::object cls = pipeline_class(s.method, s.pipeline);
    if (s.extra) {
        py::object extra = a.named("kwargs");
        refuse_repeated(s.pipeline, extra, kw);
        // The scan hands its further keywords to its pipeline, which takes its own parameters and
        // those of `Pipeline` (the target pipeline hands the others to its measures).
        py::set used;
        add_pipeline_keywords(used);
        add_parameter_names(used, import_from("kirv.pipelines", s.pipeline));
        for (auto item : kw) used.attr("discard")(item.first);
        if (s.features) {
            check_further_keywords(s.method, self, extra, used);
        } else {
            // Every further keyword reaches each measure call; the target's bin edges and kind are set
            // by the scan there.
            const bool any_name = add_measure_keywords(used, measures, py::type::handle_of(dataset.attr("target")));
            check_further_keywords(s.method, self, extra, used, {"is_categorical", "breakpoints"}, py::set(),
                                   "on every measure call", any_name);
        }
        for (auto item : py::reinterpret_borrow<py::dict>(extra)) kw[item.first] = item.second;
    }
    // Made before the scan starts: a refusal of its arguments leaves no scan record.
    py::object pipeline = call_kw(cls, kw);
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

// The arguments the two metric root-cause scans share; `metric_filter` as `check_names` returned it.
py::dict metric_rca_arguments(const char* method, Args& a, py::handle model, py::handle dataset, py::handle bias_params,
                              py::handle metric_filter) {
    py::dict kw;
    kw["model"] = model;
    kw["dataset"] = dataset;
    kw["bias_params"] = bias_params;
    kw["threshold_lookup"] = a.named("thresholds");
    kw["ignore_lower_threshold"] = a.named("ignore_lower_threshold");
    kw["ignore_upper_threshold"] = a.named("ignore_upper_threshold");
    kw["metric_filter"] = metric_filter;
    py::object size = checks::checked_segment_size(a.named("minimum_segment_size"), "minimum_segment_size", true);
    // The trees divide the validation rows.
    checks::refuse_segment_size_above_rows(method, "minimum_segment_size", size,
                                           dataset.attr("number_of_validation_samples"), "validation rows");
    kw["min_segment_size"] = size;
    kw["find_most_granular"] = a.named("find_most_granular");
    kw["encoders"] = a.named("encoders");
    kw["issue_storage_limit"] = a.named("issue_storage_limit");
    return kw;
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

// The segment trees ask the model as it is for the predictions of each candidate segment: a model
// that is not fitted gives none. Refused, naming the model and how to fit it.
void refuse_unfitted_model(const char* method, py::handle model) {
    if (truthy(model.attr("model_fitted"))) return;
    raise(PyExc_ValueError,
          std::string(method) + ": the snapshot's model " +
              py::repr(py::getattr(model, "model_label", py::none())).cast<std::string>() + " (" + type_name(model, false) +
              ") is not fitted, and the search asks the model as it is for the predictions of each segment. Fit it "
              "first: snapshot.model.fit(snapshot.dataset.features_training, snapshot.dataset.target_training), or run "
              "a threshold scan such as scan_accuracy_metrics, which fits it on the training rows.");
}

py::object scan_accuracy_metrics_rca(Args& a) {
    py::object self = a[0];
    py::object model = self.attr("model");
    if (model.is_none())
        refuse_without_model("Unable to scan for accuracy issues on this snapshot as it has no model.", self.attr("dataset"));
    py::object metric_filter = check_names("scan_accuracy_metrics_rca", kAccuracyMetrics, "metric_filter",
                                           a.named("metric_filter"), a.named("thresholds"));
    py::object cls = pipeline_class("scan_accuracy_metrics_rca", "IdentifyAccuracyMetricIssuesRCA");
    refuse_unfitted_model("scan_accuracy_metrics_rca", model);
    py::object bias_params = self.attr("bias_params");
    // Without the snapshot's own, bias parameters of this call's outcome classes only.
    if (bias_params.is_none())
        bias_params = outcome_only_bias_params(a.named("positive_outcome_class"), a.named("negative_outcome_class"));
    warn_overridden_labels("scan_accuracy_metrics_rca", a, self, "positive_outcome_class", "negative_outcome_class");
    if (self.attr("bias_params").is_none())
        warn_absent_outcomes("scan_accuracy_metrics_rca", self.attr("dataset"), bias_params, "positive_outcome_class",
                             "negative_outcome_class");
    else
        warn_absent_outcomes("scan_accuracy_metrics_rca", self.attr("dataset"), bias_params);
    py::object pipeline = call_kw(cls, metric_rca_arguments("scan_accuracy_metrics_rca", a, model, self.attr("dataset"),
                                                            bias_params, metric_filter));
    return run_built(self, "ACCURACY_METRICS_RCA", "scan_accuracy_metrics_rca", pipeline);
}

py::object scan_bias_metrics_rca(Args& a) {
    py::object self = a[0];
    py::object dataset = self.attr("dataset"), model = self.attr("model");
    if (!is_bias_dataset(dataset)) refuse_dataset_kind(dataset);
    if (model.is_none()) refuse_without_model("Unable to scan for bias issues on this snapshot as it has no model.", dataset);
    py::object metric_filter = check_names("scan_bias_metrics_rca", kBiasMetrics, "metric_filter",
                                           a.named("metric_filter"), a.named("thresholds"));
    steps::require_both_groups("scan_bias_metrics_rca", dataset.attr("protected_validation"),
                               biasparams::as_held(self.attr("bias_params"), dataset),
                               "validation rows");
    steps::require_protected_named("scan_bias_metrics_rca", dataset, self.attr("bias_params"), true);
    py::object cls = pipeline_class("scan_bias_metrics_rca", "IdentifyBiasMetricIssuesRCA");
    refuse_unfitted_model("scan_bias_metrics_rca", model);
    py::object pipeline = call_kw(cls, metric_rca_arguments("scan_bias_metrics_rca", a, model, dataset,
                                                            self.attr("bias_params"), metric_filter));
    checks::require_bias_params("scan_bias_metrics_rca", self);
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
    const char* step_module;  // the module that defines it
};

py::object drift_rca_scan(const DriftRcaScan& s, Args& a) {
    py::object self = a[0];
    py::object dataset = self.attr("dataset"), comparison = self.attr("comparison_dataset");
    if (s.concept) {
        if (!dataset.is_none() && !py::object(dataset.attr("data_backend")).equal(backend_pandas()))
            refuse_backend(s.method, dataset.attr("data_backend"));
        if (dataset.is_none() || comparison.is_none())
            raise(PyExc_ValueError, "Unable to run RCA on concept drift scan on a snapshot  that does not have two datasets");
    }
    py::object names = check_names(s.method, *s.registry, s.names_param, a.named(s.names_param), a.named("thresholds"),
                                   s.empty_message, true);
    const bool both = !dataset.is_none() && !comparison.is_none();
    if (both) refuse_unlike_features(s.method, dataset, comparison);
    py::object measures = select_measures(import_from(s.registry->module, s.registry->attribute), names);
    if (py::len(measures) == 0) raise(PyExc_ValueError, s.empty_message);
    py::dict kw;
    kw["base_dataset"] = dataset;
    kw["comparison_dataset"] = comparison;
    kw["drift_measures"] = measures;
    if (s.features) {
        // Without a comparison dataset the pipeline refuses the scan, naming what is missing.
        py::object features = both ? check_features(s.method, a.named("features"), common_features(dataset, comparison))
                                   : checks::name_list(s.method, "features", a.named("features"), "feature", false);
        py::object significant = self.attr("significant_features");
        if (features.is_none() && py::len(significant) > 0) features = significant;
        kw["features"] = features;
    }
    kw["ignore_lower_threshold"] = a.named("ignore_lower_threshold");
    kw["ignore_upper_threshold"] = a.named("ignore_upper_threshold");
    kw["threshold_lower"] = scans::kDriftInterval.lower;
    kw["threshold_upper"] = scans::kDriftInterval.upper;
    kw["threshold_lookup"] = a.named("thresholds");
    py::object size = checks::checked_segment_size(a.named("minimum_segment_size"), "minimum_segment_size", true);
    // The trees divide the rows of the base dataset.
    if (!dataset.is_none())
        checks::refuse_segment_size_above_rows(s.method, "minimum_segment_size", size, dataset.attr("number_of_samples"),
                                               "rows of the base dataset");
    kw["min_segment_size"] = size;
    kw["find_most_granular"] = a.named("find_most_granular");
    kw["encoders"] = a.named("encoders");
    kw["issue_storage_limit"] = a.named("issue_storage_limit");
    py::object cls = pipeline_class(s.method, s.pipeline);
    if (s.features) {
        py::object extra = a.named("kwargs");
        refuse_repeated(s.pipeline, extra, kw);
        // The pipeline hands its further keywords to `Pipeline` and to every tree it grows; the drift
        // trees hand theirs on to the measures.
        py::set used;
        add_pipeline_keywords(used);
        // What the scan passes and what the pipeline hands its step itself are not for the caller.
        py::set hidden;
        for (auto item : kw) hidden.add(item.first);
        for (const char* name : {"min_segment_size", "ignore_upper", "ignore_lower", "drift_measures_list"})
            hidden.add(py::str(name));
        // The pipeline's own parameters (its parent pipeline and store) besides those the scan passes.
        add_parameter_names(used, import_from("kirv.pipelines", s.pipeline));
        add_parameter_names(used, import_from(s.step_module, s.step));
        py::module_ trees = require("kirv.algorithms");
        if (s.concept) {
            add_parameter_names(used, trees.attr("KirvConceptDriftDecisionTree"));
            add_parameter_names(used, import_from("kirv.algorithms.abstract_decision_tree", "KirvBaseDecisionTree"));
            check_further_keywords(s.method, self, extra, used,
                                   {"x", "y", "continuous", "categorical", "score_feature", "target_feature", "threshold",
                                    "min_samples", "measure", "maximize", "find_most_granular", "encoders"},
                                   hidden);
        } else {
            const bool pandas = !dataset.is_none() && rca::is_pandas(dataset);
            add_parameter_names(used, trees.attr(pandas ? "KirvDriftDecisionTreePandas" : "KirvDriftDecisionTreeDataset"));
            add_parameter_names(used, import_from(pandas ? "kirv.algorithms.abstract_decision_tree"
                                                         : "kirv.algorithms.abstract_dataset_decision_tree",
                                                  "KirvBaseDecisionTree"));
            // The trees over a frame hand the measures each side's values as NumPy arrays.
            const bool any_name =
                add_measure_keywords(used, measures, pandas ? mod("numpy").attr("ndarray") : builtin("object"));
            check_further_keywords(s.method, self, extra, used,
                                   {"x", "y", "continuous", "categorical", "base_dataset", "comparison_dataset",
                                    "score_feature", "threshold", "min_samples", "measure", "maximize",
                                    "find_most_granular", "breakpoints", "is_categorical", "encoders"},
                                   hidden, "on every tree it grows", any_name);
        }
        for (auto item : py::reinterpret_borrow<py::dict>(extra)) kw[item.first] = item.second;
    }
    return run_built(self, s.scan_type, s.method, call_kw(cls, kw));
}

const DriftRcaScan kFeatureDriftRca = {"scan_drift_metrics_rca", "DRIFT_METRICS_RCA", "IdentifyFeatureDriftIssuesRCA",
                                       &kDriftMeasures, "drift_measures", "No appplicable drift measures available.",
                                       true, false, "RCAFeatureDriftSegmentsStep",
                                       "kirv.pipelines.identify_rca_drift_pipeline"};
const DriftRcaScan kTargetDriftRca = {"scan_target_drift_metrics_rca", "DRIFT_METRICS_RCA",
                                      "IdentifyTargetDriftIssuesRCA", &kDriftMeasures, "drift_measures",
                                      "No appplicable drift measures available.", false, false,
                                      "RCATargetDriftSegmentsStep", "kirv.pipelines.identify_rca_drift_pipeline"};
const DriftRcaScan kConceptDriftRca = {"scan_concept_drift_metrics_rca", "CONCEPT_DRIFT_METRICS_RCA",
                                       "IdentifyConceptDriftIssuesRCA", &kConceptDriftMeasures,
                                       "concept_drift_measures", "No appplicable concept drift measures available.",
                                       true, true, "RCAConceptDriftSegmentsStep",
                                       "kirv.pipelines.identify_rca_concept_drift_pipeline"};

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
// registered measure of a name wins); the first unknown name is refused with the scan's text. Any
// registered measure may be named for any parameter: what a measure can read is decided by the
// columns it will be given.
std::vector<py::object> resolve_measures(Args& a, const MeasureTexts& t) {
    py::list registry(import_from("kirv.measures", "CORRELATION_MEASURES"));
    py::list names;
    for (auto measure : registry) names.append(measure.attr("__name__"));
    std::vector<py::object> out;
    for (int i = 0; i < 4; ++i) {
        py::object name = a.named(kMeasureParams[i]);
        if (!contains(names, name)) raise(PyExc_ValueError, std::string(t.texts[i]) + " \"" + text(name) + "\"");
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

// The baseline data pipeline needs bias parameters; refused before the scan starts, with the text
// the pipeline would give first.
void check_bias_params(const char* method, py::handle snapshot) {
    checks::require_bias_params(method, snapshot,
                                "A DataPipeline object needs bias parameters passed in the bias_params variable");
}

// The rows the bias-source and leakage scans group: the training rows, the validation rows when
// there are none; with the words that name them.
std::pair<py::object, const char*> grouped_rows(py::handle dataset) {
    py::object rows = dataset.attr("number_of_training_samples");
    if (compare(rows, py::int_(0), Py_GT)) return {rows, "training rows"};
    return {dataset.attr("number_of_validation_samples"), "validation rows"};
}

// The default smallest segment: 2% of the rows the scan groups.
py::object default_segment_size(py::handle dataset) { return grouped_rows(dataset).first * py::float_(0.02); }

// A smallest segment larger than the rows the scan groups: no group can reach it.
void refuse_segment_size_above_rows(const char* method, Args& a, py::handle dataset) {
    auto [rows, which] = grouped_rows(dataset);
    checks::refuse_segment_size_above_rows(method, "minimum_segment_size", a.named("minimum_segment_size"), rows, which);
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

// The groups of a bias-source scan are clusters of the training rows, and each group is measured
// on rows apart from those its model is fitted on, so only a group of two rows or more is measured.
// As many groups as rows leave a group of one row to every distinct row, so with distinct rows
// none is measured; more groups than rows cannot be formed at all. Both are refused, naming the two
// numbers, before the scan starts; fewer groups than rows leave at least one group two rows.
// `groups` (checked: None or a whole number) None is the clustering's own number.
void refuse_groups_of_single_rows(const char* method, py::handle groups, py::ssize_t rows) {
    py::object count = groups.is_none() ? py::object(py::int_(steps::kDefaultClusterCount))
                                        : py::reinterpret_steal<py::object>(PyNumber_Index(groups.ptr()));
    if (!count) throw py::error_already_set();
    if (compare(count, py::int_(rows), Py_LT)) return;
    const bool more = compare(count, py::int_(rows), Py_GT);
    const std::string given = groups.is_none() ? "nr_groups None (the clustering's default of " +
                                                     std::to_string(steps::kDefaultClusterCount) + " groups)"
                                               : "nr_groups " + py::repr(groups).cast<std::string>();
    const std::string training = std::to_string(rows) + (rows == 1 ? " training row" : " training rows");
    std::string what = std::string(method) + ": " + given;
    what += more ? " is more than the " + training + " that are grouped into clusters"
                 : " is as many as the " + training + " that are grouped into clusters, so each group could hold a "
                                                      "single row";
    what += "; a group is measured on rows apart from those its model is fitted on, so it needs two rows at least: ";
    what += rows >= 2 ? "give nr_groups of at most " + std::to_string(rows - 1)
                      : std::string("the dataset needs more training rows");
    raise(PyExc_ValueError, what);
}

py::object scan_bias_sources(Args& a) {
    const char* method_name = "scan_bias_sources";
    py::object self = a[0], dataset = self.attr("dataset");
    check_dataset(method_name, dataset, true);
    const py::ssize_t training_rows = py::len(dataset.attr("features_training"));
    if (training_rows == 0)
        raise(PyExc_ValueError, "The snapshot contains no training data to scan for bias sources.");
    check_bias_params(method_name, self);
    // Names are checked before anything runs: a typo costs no model fit and leaves no scan record.
    std::vector<py::object> measures = resolve_measures(a, kBiasSourceTexts);
    // The automatic search finds its segments with trees and forms no clusters: it ignores nr_groups.
    if (!truthy(a.named("auto"))) {
        checks::check_group_count(a.named("nr_groups"), method_name);
        refuse_groups_of_single_rows(method_name, a.named("nr_groups"), training_rows);
    }
    checks::checked_segment_size(a.named("minimum_segment_size"), "minimum_segment_size", false);
    refuse_segment_size_above_rows(method_name, a, dataset);
    steps::require_both_groups_in_source(method_name, dataset, self.attr("bias_params"));
    steps::require_protected_named(method_name, dataset, self.attr("bias_params"), true);
    // The baseline fits the snapshot's model (a default one when it has none) on the training rows.
    if (fits(self.attr("model"))) steps::refuse_single_class_training(method_name, dataset);
    const bool automatic = truthy(a.named("auto"));
    // The automatic search's issue trees hand the measures the features' values as they are (the
    // clusters' statistics measure categories by their codes): a built-in measure given a column it
    // cannot read is refused here, not after the baseline has run.
    if (automatic) {
        std::array<py::object, 4> chosen;
        for (std::size_t i = 0; i < 4; ++i) chosen[i] = measures[i];
        steps::refuse_measures_the_issue_trees_cannot_feed(
            method_name, dataset, self.attr("bias_params").attr("protected"), chosen,
            " With auto=False the groups are clusters, whose statistics measure categories by their codes.");
    }
    warn_absent_outcomes(method_name, dataset, self.attr("bias_params"));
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

py::object scan_leakage(Args& a) {
    const char* method_name = "scan_leakage";
    py::object self = a[0], dataset = self.attr("dataset");
    checks::check_leakage_threshold(method_name, a.named("leakage_threshold"));
    check_dataset(method_name, dataset, true);
    check_bias_params(method_name, self);
    steps::require_protected_named(method_name, dataset, self.attr("bias_params"), true);
    if (fits(self.attr("model"))) steps::refuse_single_class_training(method_name, dataset);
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
    checks::check_leakage_threshold(s.method, a.named("leakage_threshold"));
    check_dataset(s.method, dataset, s.bias_dataset);
    // The demographic scan measures the dataset's protected attribute, which bias parameters given
    // to the snapshot must name.
    if (s.bias_dataset) steps::require_protected_named(s.method, dataset, self.attr("bias_params"), true);
    std::vector<py::object> measures = resolve_measures(a, *s.texts);
    checks::checked_segment_size(a.named("minimum_segment_size"), "minimum_segment_size", false);
    refuse_segment_size_above_rows(s.method, a, dataset);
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
        // The target is read through the snapshot's outcome labels, where it has bias parameters.
        py::object params = biasparams::as_held(self.attr("bias_params"), dataset);
        if (!params.is_none()) pipeline.attr("store").attr("bias_params") = params;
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

// The names a comparison of two datasets reads of one of them: its features and its target, and
// which of them are categorical and continuous (as the comparison tells them).
struct ComparedColumns {
    explicit ComparedColumns(py::handle dataset) {
        names = builtin("list")(dataset.attr("all_feature_names"));
        names.append(dataset.attr("target_name"));
        categorical = builtin("list")(dataset.attr("categorical_features"));
        if (truthy(dataset.attr("target_categorical"))) categorical.append(dataset.attr("target_name"));
        continuous = builtin("list")(dataset.attr("continuous_features"));
    }
    py::list names, categorical, continuous;
};

// The filters of the comparison of two datasets, checked before the scan starts and returned by
// name as lists, for the pipeline. Each filter names the columns one check examines: a name that
// neither dataset has is refused, naming it and the closest one; a name the check passes over (a
// column only one dataset holds, or not of the check's kind) is warned of, and a filter left with
// nothing its check examines is refused. A scan whose searches and filters leave nothing to compare
// at all is refused too.
py::dict check_comparison_filters(Args& a, py::handle base_dataset, py::handle comparison_dataset) {
    const char* method = "scan_data_issues";
    ComparedColumns base(base_dataset), comparison(comparison_dataset);
    py::list all = base.names, both, categorical, continuous;
    for (auto name : comparison.names)
        if (!rca::contains(all, name)) all.append(name);
    for (auto name : base.names) {
        if (!rca::contains(comparison.names, name)) continue;
        both.append(name);
        if (rca::contains(base.categorical, name) && rca::contains(comparison.categorical, name)) categorical.append(name);
        if (rca::contains(base.continuous, name) && rca::contains(comparison.continuous, name)) continuous.append(name);
    }
    struct Filter {
        const char* param;
        const char* check;
        const char* kind;
        const py::list& examined;
    };
    const Filter filters[] = {
        {"identical_feature_filter", "identical-values check", "feature or target", both},
        {"missing_category_feature_filter", "missing-category check", "categorical feature or target", categorical},
        {"unknown_category_feature_filter", "unknown-category check", "categorical feature or target", categorical},
        {"range_feature_filter", "range check", "continuous feature", continuous},
    };
    py::dict out;
    bool compares = truthy(a.named("search_for_missing_features")) || truthy(a.named("search_for_unknown_features"));
    for (const Filter& f : filters) {
        py::object given = a.named(f.param);
        if (given.is_none()) {
            out[f.param] = given;
            compares = compares || py::len(f.examined) > 0;
            continue;
        }
        if (PyUnicode_Check(given.ptr()) || PyBytes_Check(given.ptr()) ||
            !py::isinstance(given, cached_attr("collections.abc", "Iterable")))
            raise(PyExc_TypeError, std::string(method) + ": " + f.param + " must be a list of feature names, not " +
                                       type_name(given, false));
        py::list names = builtin("list")(given);
        py::list unknown = unknown_names(names, all);
        if (!unknown.empty())
            raise(PyExc_ValueError, std::string(method) + ": " + f.param + " names no feature or target " +
                                        checks::quoted_with_closest(unknown, all) + "; the features and target are " +
                                        quoted_names(all));
        py::list passed_over = unknown_names(names, f.examined);
        const std::string examines = py::len(f.examined) ? "examines " + quoted_names(f.examined) : std::string("examines none");
        if (!passed_over.empty() && unknown_names(names, passed_over).empty())
            raise(PyExc_ValueError, std::string(method) + ": " + f.param + " names no " + f.kind +
                                        " that both datasets hold, so the " + f.check + " would test nothing: " +
                                        quoted_names(passed_over) + "; the " + f.check + " " + examines + ". Give names among " +
                                        "them, or leave " + f.param + " out (None) to check all of them.");
        if (!passed_over.empty()) {
            std::string what = std::string(method) + ": the " + f.check + " passes over " + quoted_names(passed_over) + " of " +
                               f.param + ", which both datasets do not hold as a " + f.kind + "; it " + examines;
            if (PyErr_WarnEx(PyExc_UserWarning, what.c_str(), 1) < 0) throw py::error_already_set();
        }
        compares = compares || py::len(names) > 0;
        out[f.param] = names;
    }
    if (!compares)
        raise(PyExc_ValueError, std::string(method) + ": nothing is left to compare: the searches for missing and unknown "
                                                      "features are switched off and the filters leave no column to check");
    return out;
}

// The id features whose missing values the checks of one dataset report (`filter_ids`): a name that
// is no id feature of the dataset would be passed over without a word, so it is refused before the
// scan starts. Returns the names as a list for the pipeline; what is no list of names is left to the
// pipeline, which refuses it.
py::object check_id_filter(py::handle dataset, py::handle filter_ids) {
    if (filter_ids.is_none() || PyUnicode_Check(filter_ids.ptr()) || PyBytes_Check(filter_ids.ptr()) ||
        !py::isinstance(filter_ids, cached_attr("collections.abc", "Iterable")))
        return py::reinterpret_borrow<py::object>(filter_ids);
    py::list names = builtin("list")(filter_ids), ids = builtin("list")(dataset.attr("id_feature_names"));
    py::list unknown = unknown_names(names, ids);
    if (unknown.empty()) return std::move(names);
    raise(PyExc_ValueError, "scan_data_issues: filter_ids names no id feature " +
                                checks::quoted_with_closest(unknown, ids) + "; " +
                                (ids.empty() ? std::string("the dataset has no id features (id_col when it is built)")
                                             : "the id features are " + quoted_names(ids)));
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
        for (const char* name : {"search_for_missing_features", "search_for_unknown_features"}) kw[name] = a.named(name);
        for (auto item : check_comparison_filters(a, dataset, comparison)) kw[item.first] = item.second;
        warn_unused(a, {"orderings", "filter_ids", "duplicate_features_subset"},
                    "they belong to the checks of one dataset, and the snapshot has a comparison dataset");
    } else if (truthy(dataset)) {
        cls = pipeline_class("scan_data_issues", "IdentifySoloDatasetIssuesPipeline");
        kw["adataset"] = dataset;
        for (const char* name : {"orderings", "duplicate_features_subset"}) kw[name] = a.named(name);
        kw["filter_ids"] = check_id_filter(dataset, a.named("filter_ids"));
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
    pipelines::ge_pipeline::check_validator_data("scan_expectations", self.attr("dataset"), a.named("validator"),
                                                 a.named("results"));
    return run_scan(self, "DATA_ISSUES", nullptr, [&] {
        py::dict kw;
        kw["dataset"] = self.attr("dataset");
        for (const char* name : {"validator", "context", "suite_name", "results"}) kw[name] = a.named(name);
        return run_one(call_kw(cls, kw));
    });
}

// Whether the scan's parameter table has `name`.
bool takes(Args& a, const char* name) {
    for (const Param& prm : a.spec().params)
        if (prm.name == name) return true;
    return false;
}

// The switches of a scan, checked before anything else of it: booleans (None too for the sides of
// the drift scans, which may leave each measure its own side), and not both sides of the threshold
// interval switched off, which would leave nothing to test.
void check_switches(const char* method, Args& a) {
    const bool drift = std::string(method).find("drift") != std::string::npos;
    for (const char* name : {"ignore_lower_threshold", "ignore_upper_threshold"})
        if (takes(a, name)) checks::check_flag(method, name, a.named(name), drift);
    if (takes(a, "find_most_granular")) checks::check_flag(method, "find_most_granular", a.named("find_most_granular"), false);
    // The searches for missing and unknown features compare two datasets: the checks of a snapshot
    // without a comparison dataset ignore them.
    if (takes(a, "search_for_missing_features") && !a[0].attr("comparison_dataset").is_none())
        for (const char* name : {"search_for_missing_features", "search_for_unknown_features"})
            checks::check_flag(method, name, a.named(name), false);
    if (!takes(a, "ignore_lower_threshold")) return;
    // The metric threshold scans' pipelines say it in words of their own.
    const std::string m = method;
    checks::refuse_both_ignored(a.named("ignore_lower_threshold"), a.named("ignore_upper_threshold"),
                                m == "scan_accuracy_metrics" || m == "scan_bias_metrics"
                                    ? "Both the upper and lower threshold cannot be ignored."
                                    : "Both thresholds cannot be ignored.");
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
    "    issue.\n"
    "    `positive_outcome_label` and `negative_outcome_label` name the outcomes only when the snapshot\n"
    "    has no bias parameters: the snapshot's own labels are used otherwise, and a label given that\n"
    "    differs from them is warned of.\n" KIRV_UNTESTABLE;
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
    "    than 0.1). The search needs the snapshot's model, fitted; recorded predictions are scanned\n"
    "    through a `kirv.model.PrecalculatedModel`.\n    ";
const char* const kAccuracyRcaDoc =
    "Search the segments of the snapshot's dataset where an accuracy metric crosses its threshold.\n\n"
    "    Each metric is tested against its (lower, upper) interval in `thresholds`, else against\n"
    "    (0.5, 1.0), on the side the ignore flags leave (by default the lower). The search needs the\n"
    "    snapshot's model, fitted; recorded predictions are scanned through a\n"
    "    `kirv.model.PrecalculatedModel`. `positive_outcome_class` and `negative_outcome_class` name the\n"
    "    outcomes only when the snapshot has no bias parameters: the snapshot's own labels are used\n"
    "    otherwise, and a class given that differs from them is warned of.\n    ";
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

// The documentation of the scans that a user starts with and that say nothing of thresholds above.
const char* const kConceptDriftRcaDoc =
    "Search the segments of the snapshot's datasets where the target's relation to a feature changes\n"
    "    between the dataset and its comparison dataset (concept drift).\n\n"
    "    :param thresholds: {measure name: (lower, upper)}; a measure without an entry is tested against\n"
    "        (0.0, 0.2)\n"
    "    :param concept_drift_measures: the measures by name (\"earth_mover_distance\",\n"
    "        \"jensen_shannon_distance\", \"kl_divergence\"); None uses every registered one\n"
    "    :param ignore_lower_threshold, ignore_upper_threshold: leave that side of each interval untested\n"
    "    :param features: the features to search; None searches every feature\n"
    "    :param minimum_segment_size: the fewest rows of a segment (None: 2% of the rows; 0 or less: no\n"
    "        minimum); small segments cross a threshold by chance, so read a flagged segment's size beside\n"
    "        its value\n"
    "    :param find_most_granular: keep splitting a segment beyond its threshold and report the finer\n"
    "        segments below it too\n"
    "    :param encoders: the label encoders of the categorical features (as\n"
    "        `kirv.transforms.EncodeLabels.encode` returns them), so that rules name categories by label\n"
    "    :param issue_storage_limit: the most issues kept\n"
    "    Further keyword arguments go to the search, such as `max_tree_depth`.\n"
    "    :return: (segments, issues, aggregates), three data frames: each segment's rules\n"
    "        (`business_rule`, `raw_business_rule`), row `mask` and size; one issue per measure and\n"
    "        feature beyond its threshold in a segment; the counts tested and found per measure.\n\n"
    "    The snapshot needs a comparison dataset with the same features as its dataset.\n\n"
    "    Example::\n\n"
    "        segments, issues, _ = snapshot.scan_concept_drift_metrics_rca(minimum_segment_size=200)\n    ";

const char* const kBiasSourcesDoc =
    "Run the internal pipelines: find the segments of the training rows where the protected groups\n"
    "    fare differently, and the features behind it.\n\n"
    "    The snapshot needs bias parameters (`create(..., bias_params=BiasParams(...))`) and a model (a\n"
    "    default one when it has none), which is fitted and measured on the rows and on each segment.\n\n"
    "    :param auto: True groups the rows by the segments of the bias-source issue trees; False by\n"
    "        KMeans clusters of the rows\n"
    "    :param nr_groups: the number of clusters when `auto` is False, fewer than the training rows\n"
    "        (a cluster is measured on rows apart from those the model is fitted on, so it needs two\n"
    "        rows at least)\n"
    "    :param minimum_segment_size: the fewest rows of a segment (None: 2% of the training rows; 0 or\n"
    "        less: no minimum); in small segments a gap between two groups of a few dozen rows is often\n"
    "        chance, so raise it (to a tenth of the rows, say) before reading a gap as a finding\n"
    "    :param continuous_continuous_measure, categorical_categorical_measure,\n"
    "        categorical_continuous_measure, binary_continuous_measure: the association measure, by name,\n"
    "        for each pair of column kinds\n"
    "    :param issue_storage_limit: the most issues kept\n"
    "    :return: (segments, issues, aggregates), three data frames. Each issue names a segment and what\n"
    "        it shows: \"missing_sample\" (a group or an outcome without rows), \"low_priv_sample\" and\n"
    "        \"low_unpriv_sample\" (a group that is a small share of the segment), \"skewed_priv_sample\"\n"
    "        and \"skewed_unpriv_sample\" (the groups' positive-outcome rates far apart),\n"
    "        \"low_volume_group\", \"limited_features_issue\", \"proxy_issue\" (a feature associated with\n"
    "        the protected attribute above 0.5) and \"correlation_issue\" (a feature whose association\n"
    "        with the target differs by 0.2 or more between the groups).\n\n"
    "    Example::\n\n"
    "        segments, issues, aggregates = snapshot.scan_bias_sources(auto=True, minimum_segment_size=160)\n    ";

const char* const kLeakageDoc =
    "Find the features that carry the target or the protected attribute (leakage) by their\n"
    "    correlation coefficient.\n\n"
    "    The snapshot needs a bias dataset and bias parameters; its model (a default one when it has\n"
    "    none) is fitted and measured first, as in the metric scans.\n\n"
    "    :param leakage_threshold: the absolute correlation above which a feature leaks (default 0.9;\n"
    "        at least 0 and below 1, as no absolute correlation exceeds 1)\n"
    "    :param issue_storage_limit: the most issues kept\n"
    "    :return: (segments, issues, aggregates), three data frames; each issue names a leaking feature.\n\n"
    "    `scan_target_leakage` and `scan_demographic_leakage` take the measures and the group size.\n\n"
    "    Example::\n\n"
    "        segments, issues, _ = snapshot.scan_leakage(leakage_threshold=0.8)\n    ";

#define KIRV_CUSTOM_LEAKAGE_PARAMS                                                                         \
    "    :param leakage_threshold: the absolute association above which a feature leaks (default 0.9)\n"     \
    "    :param minimum_segment_size: a group of fewer rows is marked \"low_volume_group\" and its leaks\n"  \
    "        are listed without an issue (None: 2% of the training rows; 0 or less: no minimum)\n"          \
    "    :param continuous_continuous_measure, categorical_categorical_measure,\n"                         \
    "        categorical_continuous_measure, binary_continuous_measure: the association measure, by name,\n" \
    "        for each pair of column kinds\n"                                                               \
    "    :param issue_storage_limit: the most issues kept\n"
const char* const kTargetLeakageDoc =
    "Find the features whose association with the target is so strong that they carry it (target\n"
    "    leakage: a feature recorded from the outcome, or after it).\n\n"
    "    Needs no model and no bias parameters.\n\n" KIRV_CUSTOM_LEAKAGE_PARAMS
    "    :return: (segments, issues, aggregates), three data frames; each issue names a leaking feature\n"
    "        and its association with the target.\n\n"
    "    Example::\n\n"
    "        segments, issues, _ = snapshot.scan_target_leakage(leakage_threshold=0.8)\n    ";
const char* const kDemographicLeakageDoc =
    "Find the features whose association with the protected attribute is so strong that they carry it\n"
    "    (a model that sees them sees the protected attribute).\n\n"
    "    Needs a bias dataset (`kirv.BiasDatasetBuilder.dataset`); no model.\n\n" KIRV_CUSTOM_LEAKAGE_PARAMS
    "    :return: (segments, issues, aggregates), three data frames; each issue names a leaking feature\n"
    "        and its association with the protected attribute.\n\n"
    "    Example::\n\n"
    "        segments, issues, _ = snapshot.scan_demographic_leakage(leakage_threshold=0.8)\n    ";
#undef KIRV_CUSTOM_LEAKAGE_PARAMS

const char* const kDataIssuesDoc =
    "Check the snapshot's data itself, without a model.\n\n"
    "    With a comparison dataset, the scan compares it with the base dataset:\n"
    "    :param search_for_missing_features: report base features the comparison lacks\n"
    "    :param search_for_unknown_features: report comparison features the base lacks\n"
    "    :param missing_category_feature_filter: the features checked for base categories the comparison\n"
    "        lacks (None: every categorical feature)\n"
    "    :param unknown_category_feature_filter: the features checked for comparison categories the base\n"
    "        does not know (None: every categorical feature)\n"
    "    :param range_feature_filter: the features checked for values outside the base's range (None:\n"
    "        every continuous feature)\n"
    "    :param identical_feature_filter: the features checked for holding the same values, row by row,\n"
    "        on both sides (None: every feature)\n"
    "    Without one, it checks the base dataset alone:\n"
    "    :param orderings: pairs (first, second) of features whose values must keep that order in every\n"
    "        row (None: no ordering)\n"
    "    :param filter_ids: the id features checked for missing values (None: the dataset's id features)\n"
    "    :param duplicate_features_subset: the features over which duplicated rows are looked for (None:\n"
    "        every feature)\n"
    "    Arguments of the other case are warned of as unused.\n"
    "    :param issue_storage_limit: the most issues kept\n"
    "    :return: (segments, issues, aggregates), three data frames; each issue names its check\n"
    "        (\"feature_value_above_maximum\", ...), the feature and the value found.\n\n"
    "    Example::\n\n"
    "        segments, issues, _ = snapshot.scan_data_issues(range_feature_filter=[\"income\"])\n    ";

// A scan method of `Snapshot`. A misspelt keyword is refused as the interpreter refuses it, with the
// closest parameter name.
py::object scan_method(const char* name, std::vector<Param> params, Impl impl, const char* doc) {
    FunctionSpec spec;
    spec.name = name;
    spec.qualname = std::string("Snapshot.") + name;
    spec.module = kModule;
    if (doc) {
        spec.doc = doc;
        spec.has_doc = true;
    }
    spec.params = std::move(params);
    spec.suggest_keywords = true;
    return make_function(std::move(spec), std::move(impl));
}

void add_scan_methods(py::dict& ns) {
    py::object lim = limit();
    py::object opt = typing_attr("Optional"), list_of_str = typing_attr("List")[builtin("str")];
    py::object thresholds_t = typing_attr("Dict")[py::make_tuple(builtin("str"), typing_attr("Tuple")[py::make_tuple(builtin("float"), builtin("float"))])];
    py::object bool_t = builtin("bool"), int_t = builtin("int"), str_t = builtin("str");
    auto scan = [&](const char* name, std::vector<Param> params, Impl impl, const char* doc = nullptr) {
        params.insert(params.begin(), p("self"));
        // What every scan needs is checked first: data to scan, a storage limit it can keep issues
        // by and switches that are booleans.
        Impl checked = [name, impl = std::move(impl)](Args& a) {
            const bool data_scan = std::string(name) == "scan_data_issues";
            refuse_without_data(name, a[0], data_scan ? "The data scan requires at least a base dataset." : nullptr);
            pipeline::checked_issue_storage_limit(a.named("issue_storage_limit"));
            check_switches(name, a);
            return impl(a);
        };
        ns[name] = config::use_config_for_missing_args(scan_method(name, std::move(params), std::move(checked), doc));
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
         [](Args& a) { return drift_rca_scan(kConceptDriftRca, a); }, kConceptDriftRcaDoc);

    scan("scan_bias_sources",
         {p("auto", false), p("nr_groups", 20), opt_int("minimum_segment_size"),
          measure("continuous_continuous_measure", "pearsons"), measure("categorical_categorical_measure", "cramersv"),
          measure("categorical_continuous_measure", "rankbiserial"), p("binary_continuous_measure", "pointbiserial"),
          issue_limit()},
         scan_bias_sources, kBiasSourcesDoc);
    scan("scan_leakage", {p("leakage_threshold", 0.9).ann(builtin("float")), issue_limit()}, scan_leakage,
         kLeakageDoc);
    auto leakage_params = [&]() {
        return std::vector<Param>{p("leakage_threshold", 0.9).ann(builtin("float")), opt_int("minimum_segment_size"),
                                  measure("continuous_continuous_measure", "pearsons"),
                                  measure("categorical_categorical_measure", "cramersv"),
                                  measure("categorical_continuous_measure", "rankbiserial"),
                                  measure("binary_continuous_measure", "pointbiserial"), issue_limit()};
    };
    scan("scan_target_leakage", leakage_params(), [](Args& a) { return custom_leakage_scan(kTargetLeakage, a); },
         kTargetLeakageDoc);
    scan("scan_demographic_leakage", leakage_params(),
         [](Args& a) { return custom_leakage_scan(kDemographicLeakage, a); }, kDemographicLeakageDoc);
    scan("scan_data_issues",
         {p("orderings").def(py::none()), p("filter_ids").def(py::none()), flag("search_for_missing_features", true),
          flag("search_for_unknown_features", true), p("identical_feature_filter").def(py::none()),
          p("missing_category_feature_filter").def(py::none()), p("unknown_category_feature_filter").def(py::none()),
          p("range_feature_filter").def(py::none()), p("duplicate_features_subset").def(py::none()), issue_limit()},
         scan_data_issues, kDataIssuesDoc);
    ns["scan_expectations"] = scan_method(
        "scan_expectations",
        {p("self"), p_kwonly("validator").def(py::none()), p_kwonly("context").def(py::none()),
         p_kwonly("suite_name").def(py::none()).ann(opt[str_t]), p_kwonly("results").def(py::none())},
        scan_expectations,
        "Run each of the given expectations against the current data source");
}

}  // namespace kirv::snapshots
