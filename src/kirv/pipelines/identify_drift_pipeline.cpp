// The drift scans: how far each feature's distribution, or the target's, has moved between a base
// dataset and a comparison dataset, by every drift measure, tested against a threshold interval.
#include <memory>

#include "interp/counts.hpp"
#include "interp/names.hpp"
#include "interp/time_values.hpp"
#include "kirv/drift_measures.hpp"
#include "kirv/pipelines/scan_checks.hpp"
#include "kirv/pipelines/steps_common.hpp"
#include "kirv/pipelines/threshold_scans.hpp"

namespace kirv::drift_scans {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

// A borrowed pointer: init stores m.ptr() without taking a reference. It has to be set before
// module_attr is first called, which is why init assigns it before anything else.
PyObject* g_module = nullptr;

py::object none() { return py::none(); }
// Looks the name up on the Python module at call time, so construct and init_steps use whatever
// the module holds under that name when they run, including a replacement bound after import.
py::object module_attr(const char* name) { return py::handle(g_module).attr(name); }

// The base pipeline's own keywords, which the target pipeline hands to `Pipeline`.
const char* const kBaseKeywords[] = {"name", "inherit_store", "record_to_db", "issue_storage_limit"};

// ---------------------------------------------------------------------------------------------
// Calculation steps
// ---------------------------------------------------------------------------------------------

// The features of the base dataset, in its order, that the comparison dataset has too (each once),
// narrowed to `wanted` when given.
py::list common_features(py::handle datasets, py::handle wanted) {
    py::object comparison_names = datasets[py::int_(1)].attr("feature_names");
    py::list out;
    py::set seen;
    for (auto name : datasets[py::int_(0)].attr("feature_names")) {
        // With base names a, b, b, c and comparison names b, c, d, the result is b, c: a is not in
        // the comparison, the second b is already in seen, and d is not visited because the loop
        // walks the base names.
        if (seen.contains(name) || !contains(comparison_names, name)) continue;
        if (!wanted.is_none() && !contains(wanted, name)) continue;
        seen.add(name);
        out.append(name);
    }
    return out;
}

// Settles the feature list when the step is built, so calculate_feature_drift meets just the
// columns that both datasets have. A given list that matches in part is accepted and its other
// names are dropped: asking for age and zip when the datasets share age but not zip leaves age. An
// error is raised when nothing remains, with a separate message for the case where no list was
// given.
py::object feature_step_init(Args& a) {
    py::object self = a[0], datasets = a.named("datasets"), wanted = a.named("features");
    self.attr("kwargs") = a.named("kwargs");
    self.attr("datasets") = datasets;
    self.attr("drift_measures") = a.named("drift_measures");
    py::list features = common_features(datasets, wanted);
    if (features.empty() && wanted.is_none())
        raise(PyExc_ValueError, "Cannot run feature drift as the datasets  have no features in common.");
    if (features.empty()) {
        // Which of the given names both datasets lack, and the features they do share.
        py::list common = common_features(datasets, py::none()), given;
        // A bare string stands for one feature name. Passing it to list() would split it into
        // characters and the message would then report single letters as unknown features.
        if (PyUnicode_Check(wanted.ptr())) given.append(wanted);
        else given = builtin("list")(wanted);
        raise(PyExc_ValueError, "Cannot run feature drift as the datasets  have no features in common present in  "
                                "specified feature list. " +
                                    checks::unknown_features_text(unknown_names(given, common), common));
    }
    self.attr("features") = features;
    return none();
}

// Works in two passes over the features. The first collects the columns, the second measures them,
// because the Kolmogorov-Smirnov batch between them needs the columns of all continuous features
// before the first measure is called. The result maps each feature name to what measure_column
// returns for it.
void calculate_feature_drift(py::handle self, py::handle log, py::handle pipeline) {
    auto [base, comparison] = scans::unpack2(self.attr("datasets"));
    py::dict result;
    py::object store = pipeline.attr("store");
    // The sample count is passed as a callable, so number_of_samples is read from the base dataset
    // just when the helper asks for it.
    scans::ensure_whole_data_segment(store, [&] { return py::object(base.attr("number_of_samples")); });
    py::object measures = self.attr("drift_measures"), kwargs = self.attr("kwargs");
    py::object categorical_features = base.attr("categorical_features");
    std::vector<py::object> names;
    // Each feature's columns as the datasets hold them, and as the measures take them: a continuous
    // column of dates or durations as the seconds it counts.
    std::vector<std::pair<py::object, py::object>> columns, samples;
    for (auto name : self.attr("features")) {
        names.push_back(py::reinterpret_borrow<py::object>(name));
        columns.emplace_back(base.attr("feature")(name), comparison.attr("feature")(name));
        // These references point into the last element of columns and hold until the next
        // emplace_back, which may move the vector's storage. They are used within this iteration
        // and must not be kept beyond it.
        const auto& [c1, c2] = columns.back();
        if (contains(categorical_features, name))
            samples.emplace_back(c1, c2);
        else
            samples.emplace_back(times_as_seconds(c1), times_as_seconds(c2));
    }
    // The Kolmogorov-Smirnov p-values of all features it applies to at once, on every core.
    std::unique_ptr<drift_measures::KsBatch> ks;
    for (auto measure : measures)
        if (drift_measures::is_builtin_ks(measure)) {
            // Categorical features are left out of the batch. The pairs refer to the same Python
            // objects that measure_column is given later, so no column data is copied here.
            std::vector<std::pair<py::object, py::object>> ordered;
            for (std::size_t i = 0; i < names.size(); ++i)
                if (!contains(categorical_features, names[i])) ordered.push_back(samples[i]);
            ks = std::make_unique<drift_measures::KsBatch>(ordered);
            // One batch covers all the features, so a second listing of the same measure must not
            // build another.
            break;
        }
    for (std::size_t i = 0; i < names.size(); ++i) {
        const py::object& name = names[i];
        const auto& [s1, s2] = samples[i];
        result[name] = py::dict();
        const bool categorical = contains(categorical_features, name);
        // Stays None for a categorical feature, which is measured without breakpoints.
        py::object breakpoints = none();
        if (!categorical) {
            // The breakpoints are derived from the columns as the datasets hold them, while the
            // measures receive the converted samples. The two vectors are filled together, so
            // index i means the same feature in names, columns and samples. The last argument is
            // false for a feature and true in the target scan.
            breakpoints = scans::scott_breakpoints(log, base, comparison, name, columns[i].first, columns[i].second, false);
            log.attr("info")(py::str("Calculated breakpoints for ") + py::str(name));
        }
        result[name] = scans::measure_column(s1, s2, py::bool_(categorical), breakpoints, measures, kwargs);
    }
    // Written once, after all features are measured. If a measure raises halfway, the store keeps
    // the drift_measures entry it had and no partial result appears.
    store.attr("drift_measures") = result;
    log.attr("info")("Calculated drift measures.");
}

// The single-column counterpart of calculate_feature_drift. It writes under its own store key,
// target_drift_measure_values, so feature and target results can sit in one store without
// overwriting each other. With no measures the target columns are not read and an empty dict is
// stored.
void calculate_target_drift(py::handle self, py::handle log, py::handle pipeline) {
    auto [base, comparison] = scans::unpack2(self.attr("datasets"));
    py::object store = pipeline.attr("store");
    scans::ensure_whole_data_segment(store, [&] { return py::object(base.attr("number_of_samples")); });
    py::dict result;
    py::object target_name = base.attr("target_name");
    // Copying into a list lets the measures be tested for emptiness and then iterated again, even
    // if they were given as a one-shot iterable.
    py::list measures = builtin("list")(self.attr("drift_measures"));
    if (!measures.empty()) {
        py::object s1 = base.attr("target"), s2 = comparison.attr("target");
        py::object categorical = base.attr("target_categorical");
        py::object breakpoints = none();
        // Stays empty for a categorical target, which has no breakpoints to report. Otherwise the
        // lambda holds log and target_name by reference, so it must not be kept after this
        // function returns.
        std::function<void()> before_each;
        if (!truthy(categorical)) {
            breakpoints = scans::scott_breakpoints(log, base, comparison, target_name, s1, s2, true);
            before_each = [&] { log.attr("info")(py::str("Calculated breakpoints for ") + py::str(target_name)); };
        }
        result = scans::measure_column(s1, s2, categorical, breakpoints, measures, self.attr("kwargs"), before_each);
    }
    store.attr("target_drift_measure_values") = result;
    log.attr("info")("Calculated target drift measures.");
}

// Reads in Python as List[Callable[[List[float], List[float]], DriftMeasure]]. It is used as a
// parameter annotation on the feature step and on both pipelines.
py::object measures_type() {
    py::object floats = typing_attr("List")[builtin("float")];
    return typing_attr("List")[typing_attr("Callable")[py::make_tuple(py::make_tuple(floats, floats),
                                                                      import_from("kirv.drift_measures", "DriftMeasure"))]];
}

// Takes AbstractDataset from the module itself, so init has to bind that name before any step or
// pipeline is defined.
py::object datasets_type(py::module_& m) {
    return typing_attr("Tuple")[py::make_tuple(m.attr("AbstractDataset"), m.attr("AbstractDataset"))];
}

// Defines the two test steps and the two calculation steps. init_steps later finds them on the
// module by these exact names, so renaming a step here means changing the lookup there too.
void define_steps(py::module_& m) {
    py::object float_t = builtin("float"), bool_t = builtin("bool"), str_t = builtin("str");
    py::object interval_t = typing_attr("Tuple")[py::make_tuple(float_t, float_t)];
    py::object lookup_t = typing_attr("Dict")[py::make_tuple(str_t, interval_t)];
    py::object value_measures =
        typing_attr("List")[typing_attr("Callable")[py::make_tuple(
            py::make_tuple(typing_attr("List")[float_t], typing_attr("List")[float_t]),
            typing_attr("Dict")[py::make_tuple(str_t, float_t)])]];
    // Both test steps share their parameters and initialiser and differ just in the ThresholdTest
    // they run.
    for (auto [name, kind] : {std::pair{"TestDriftMeasureIssue", &scans::kFeatureDriftTest},
                              std::pair{"TestTargetDriftMeasureIssue", &scans::kTargetDriftTest}}) {
        kirv::pipeline::StepClass step;
        step.name = name;
        step.init_params = {p("self"),
                            p("threshold_interval").def(py::make_tuple(scans::kDriftInterval.lower,
                                                                       scans::kDriftInterval.upper)).ann(interval_t),
                            p("threshold_lookup").def(none()).ann(lookup_t),
                            p("ignore_upper_threshold", false).ann(bool_t),
                            p("ignore_lower_threshold", false).ann(bool_t),
                            p("drift_measures").def(none()).ann(value_measures)};
        step.init = scans::threshold_step_init();
        // A plain copy of the pointer, because a C++17 lambda cannot capture a structured binding.
        // The step holds the pointer and not the object, so the ThresholdTest has to outlive the
        // class; taking the address of a namespace-level object ensures that.
        const scans::ThresholdTest* k = kind;
        step.execute = [k](py::handle self, py::handle log, py::handle pipeline) {
            scans::run_threshold_test(*k, self, log, pipeline);
        };
        kirv::pipeline::def_step(m, step);
    }

    kirv::pipeline::StepClass feature;
    feature.name = "CalculateDriftMetricsStep";
    feature.doc = "Step for calculating drift metrics";
    // number_of_bins is not declared here. When init_steps passes it, it lands in kwargs, which
    // feature_step_init stores and calculate_feature_drift hands to measure_column.
    feature.init_params = {p("self"), p("datasets").def(none()).ann(datasets_type(m)),
                           p("drift_measures").def(none()).ann(measures_type()),
                           p("features").def(none()).ann(typing_attr("List")[str_t]), p_kwargs()};
    feature.init = feature_step_init;
    feature.execute = calculate_feature_drift;
    kirv::pipeline::def_step(m, feature);

    kirv::pipeline::StepClass target;
    target.name = "CalculateTargetDriftMetricsStep";
    target.doc = "Step for calculating target drift metrics";
    target.init_params = {p("self"), p("datasets").def(none()).ann(datasets_type(m)),
                          p("drift_measures").def(none()).ann(value_measures), p_kwargs()};
    // calculate_target_drift reads datasets, drift_measures and kwargs back from the step, so the
    // initialiser must leave each of them on self under that name.
    target.init = steps::store_parameters();
    target.execute = calculate_target_drift;
    kirv::pipeline::def_step(m, target);
}

// ---------------------------------------------------------------------------------------------
// Pipelines
// ---------------------------------------------------------------------------------------------

struct DriftScan {
    // The fields in which the two pipelines differ. One constructor and one step builder serve
    // both and branch on the last field.
    const char* name;
    const char* doc;
    const char* type;
    // The ValueError text used when datasets is falsy, such as None or an empty tuple.
    const char* no_datasets;
    // True for the feature scan. It adds the features and number_of_bins parameters, selects which
    // calculation and test steps are built, and decides how extra keywords are divided.
    bool feature;
};

// A macro and not a constant, because the compiler joins adjacent string literals but cannot join
// a literal with a variable. Each pipeline's title is written directly in front of it.
#define KIRV_DRIFT_DEFAULTS                                                                             \
    "\n\n    Each measure is tested against its interval in `threshold_lookup`, else against\n"                \
    "    (threshold_lower, threshold_upper), by default (0.0, 0.2): a drift above 0.2 is an issue, no\n"     \
    "    drift never is. The Kolmogorov-Smirnov measure, a p-value, is tested against (0.05, 1.0)\n"        \
    "    unless `threshold_lookup` names it: a p-value below 0.05 is an issue. With `ignore_lower` and\n"   \
    "    `ignore_upper` left None each measure is tested on the side where it signals drift (the lower\n"  \
    "    for the p-value, the upper for the others); a switch set to True or False applies to every\n"    \
    "    measure as given. A value that cannot be computed (NaN, such as a measure over a column\n"         \
    "    without values on one side) is reported as an issue.\n    "

const DriftScan kFeature = {"IdentifyFeatureDriftPipeline", "The Feature Drift Pipeline" KIRV_DRIFT_DEFAULTS,
                            "identify-feature-drift",
                            "An IdentifyFeatureDriftPipeline object needs a pair of Dataset objects from which to read "
                            "data.",
                            true};
const DriftScan kTarget = {"IdentifyTargetDriftPipeline", "The Target Drift Pipeline" KIRV_DRIFT_DEFAULTS,
                           "identify-target-drift",
                           "An IdentifyTargetDriftPipeline object needs a pair of Dataset objects  from which to read "
                           "data.",
                           false};

// The constructor of both pipelines. The dataset and threshold checks run before the first
// attribute is set, and the attributes that init_steps reads are in place before init_pipeline is
// called.
py::object construct(const DriftScan& scan, Args& a) {
    py::object self = a[0], datasets = a.named("datasets");
    if (!truthy(datasets)) raise(PyExc_ValueError, scan.no_datasets);
    // None counts as not ignoring, so leaving both switches unset passes, as does True beside
    // None. Two true values are refused because no side would be left to test.
    if (truthy(a.named("ignore_upper")) && truthy(a.named("ignore_lower")))
        raise(PyExc_ValueError, "Both thresholds cannot be ignored.");
    scans::check_thresholds(py::make_tuple(a.named("threshold_lower"), a.named("threshold_upper")),
                            a.named("threshold_lookup"));
    self.attr("ignore_lower") = a.named("ignore_lower");
    self.attr("ignore_upper") = a.named("ignore_upper");
    py::object measures = a.named("drift_measures");
    // None and an empty list both select the registered measures. That object is stored as it is,
    // not copied.
    self.attr("drift_measures") = truthy(measures) ? measures : module_attr("REGISTERED_DRIFT_MEASURES");
    // The base pipeline's keywords go to `Pipeline`; the target scan's others go to its measures.
    py::dict kwargs = a.named("kwargs"), base_kwargs;
    if (scan.feature) {
        // Handed to every measure call; None leaves the count to the histogram's own rule.
        check_bin_count(a.named("number_of_bins"), true, false);
        // Both names refer to one dict here. number_of_bins is a declared parameter of this scan,
        // so it is absent from kwargs and is carried separately on self.
        base_kwargs = kwargs;
        self.attr("kwargs") = kwargs;
        self.attr("number_of_bins") = a.named("number_of_bins");
    } else {
        py::dict rest;
        for (auto item : kwargs) {
            bool base = false;
            // With name="q1" and number_of_bins=20, name goes to base_kwargs and number_of_bins
            // goes to rest. A keyword that is not one of the four base names therefore ends up
            // with the target measures instead of being passed to Pipeline.
            for (const char* k : kBaseKeywords) base = base || py::str(item.first).equal(py::str(k));
            (base ? base_kwargs : rest)[item.first] = item.second;
        }
        // Handed to every measure call, as the feature pipeline hands its own count on.
        if (rest.contains("number_of_bins")) check_bin_count(rest["number_of_bins"], true, false);
        self.attr("kwargs") = rest;
    }
    py::list steps;
    py::object store = a.named("store");
    // Runs before the default store is created, so that the check sees the store the caller passed
    // and not one made here.
    kirv::pipeline::check_store_and_parent(store, a.named("pipeline"), "pipeline");
    if (!truthy(store)) store = module_attr("Store")();
    self.attr("datasets") = datasets;
    auto [first, second] = scans::unpack2(datasets);
    self.attr("dataset1") = first;
    self.attr("dataset2") = second;
    self.attr("threshold_lookup") = a.named("threshold_lookup");
    self.attr("threshold_interval") = py::make_tuple(a.named("threshold_lower"), a.named("threshold_upper"));
    if (scan.feature) {
        py::object features = a.named("features");
        // Without a list the base dataset's names are used, so the step receives a list either
        // way. It drops the names the comparison dataset lacks.
        self.attr("features") = features.is_none() ? py::object(first.attr("feature_names")) : features;
    }
    // Gives the store a drift_measures entry before any step has run.
    store.attr("set_default")("drift_measures", py::dict());
    kirv::pipeline::PipelineInit base;
    // The list is still empty at this point, which is the state in which init_steps builds the
    // default steps.
    base.steps = steps;
    base.store = store;
    base.parent_pipeline = a.named("pipeline");
    kirv::pipeline::init_pipeline(self, base, base_kwargs);
    return none();
}

// Builds the calculation step followed by the test step, in that order because the drift values
// have to exist before they can be tested. A pipeline that already has steps keeps them, so a
// repeated call adds no duplicates.
py::object init_steps(const DriftScan& scan, py::handle self) {
    if (truthy(self.attr("steps"))) return none();
    py::list steps;
    py::object measures = self.attr("drift_measures");
    if (scan.feature) {
        steps.append(module_attr("CalculateDriftMetricsStep")(
            py::arg("datasets") = self.attr("datasets"), py::arg("drift_measures") = measures,
            py::arg("features") = self.attr("features"), py::arg("number_of_bins") = self.attr("number_of_bins")));
    } else {
        py::dict kw;
        kw["datasets"] = self.attr("datasets");
        kw["drift_measures"] = measures;
        // The keywords that construct kept back from Pipeline join the step's arguments here. With
        // number_of_bins=20 the step takes it into its kwargs, and calculate_target_drift passes
        // those to measure_column.
        scans::merge_keywords(kw, self.attr("kwargs"), "CalculateTargetDriftMetricsStep");
        steps.append(module_attr("CalculateTargetDriftMetricsStep")(**kw));
    }
    // The switches are passed explicitly even when they are None, since the step's own default is
    // False and the pipeline gives None a different meaning: each measure is tested on the side
    // where it signals drift. The lookup is built from the caller's entries and the measures, and
    // is given to the step without being assigned back to the pipeline.
    steps.append(module_attr(scan.feature ? "TestDriftMeasureIssue" : "TestTargetDriftMeasureIssue")(
        py::arg("threshold_interval") = self.attr("threshold_interval"),
        py::arg("ignore_lower_threshold") = self.attr("ignore_lower"),
        py::arg("ignore_upper_threshold") = self.attr("ignore_upper"),
        py::arg("threshold_lookup") = scans::drift_threshold_lookup(self.attr("threshold_lookup"), measures),
        py::arg("drift_measures") = measures));
    self.attr("steps") = steps;
    return none();
}

// Builds one pipeline class from a DriftScan. The parameters are pushed in signature order:
// features comes before store, number_of_bins after it, and the catch-all keywords last, as Python
// requires. Moving one would change what a positional argument binds to.
void define_pipeline(py::module_& m, const DriftScan& scan) {
    kirv::pipeline::PipelineClass cls;
    cls.name = scan.name;
    cls.doc = scan.doc;
    cls.type = scan.type;
    py::object float_t = builtin("float");
    cls.init_params = {p("self"),
                       p("pipeline").def(none()).ann(m.attr("Pipeline")),
                       p("datasets").def(none()).ann(datasets_type(m)),
                       p("drift_measures").def(none()).ann(measures_type()),
                       p("threshold_lower", scans::kDriftInterval.lower).ann(float_t),
                       p("threshold_upper", scans::kDriftInterval.upper).ann(float_t),
                       p("threshold_lookup").def(none()).ann(builtin("dict")),
                       p("ignore_upper").def(none()),
                       p("ignore_lower").def(none())};
    if (scan.feature) cls.init_params.push_back(p("features").def(none()).ann(typing_attr("List")[builtin("str")]));
    cls.init_params.push_back(p("store").def(none()).ann(m.attr("Store")));
    if (scan.feature) cls.init_params.push_back(p("number_of_bins", 10).ann(builtin("int")));
    cls.init_params.push_back(p_kwargs());
    // Both closures keep this pointer for as long as the class exists. That holds because kFeature
    // and kTarget have static storage; a DriftScan local to a caller would leave it dangling.
    const DriftScan* s = &scan;
    cls.init = [s](Args& a) { return construct(*s, a); };
    cls.init_steps = [s](Args& a) { return init_steps(*s, a[0]); };
    kirv::pipeline::def_pipeline(m, cls);
}

// Imports come first and definitions second: the annotations read AbstractDataset, Pipeline and
// Store from the module, and would fail if those names were not yet bound.
void init(py::module_& m) {
    g_module = m.ptr();
    m.attr("__doc__") = none();
    m.attr("np") = mod("numpy");
    m.attr("AbstractDataset") = import_from("kirv.datasets", "AbstractDataset");
    m.attr("DriftMeasure") = import_from("kirv.drift_measures", "DriftMeasure");
    for (const char* name : {"Pipeline", "Step"}) m.attr(name) = import_from("kirv.pipeline", name);
    for (const char* name : {"IssueAggregate", "IssueBuilder", "SegmentBuilder"})
        m.attr(name) = import_from("kirv.pipeline_output", name);
    m.attr("Store") = import_from("kirv.store", "Store");
    for (const char* name : {"Callable", "Dict", "List", "Tuple"}) m.attr(name) = typing_attr(name);
    // The module's name for the registry differs from the one in kirv.drift_measures. construct
    // looks it up under the name bound here.
    m.attr("REGISTERED_DRIFT_MEASURES") = import_from("kirv.drift_measures", "DRIFT_MEASURES");

    define_steps(m);
    define_pipeline(m, kFeature);
    define_pipeline(m, kTarget);
}

}  // namespace

KIRV_MODULE("kirv.pipelines.identify_drift_pipeline", init);

}  // namespace kirv::drift_scans
