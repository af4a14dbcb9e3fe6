// The concept-drift scan: per feature, how far the distribution of the target within each class of
// the feature has moved between a base and a comparison dataset (the largest value of each
// concept-drift measure over the classes), tested against a threshold interval.
#include "interp/counts.hpp"
#include "kirv/drift_measures.hpp"
#include "kirv/pipelines/steps_common.hpp"
#include "kirv/pipelines/threshold_scans.hpp"

namespace kirv::concept_drift_scans {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

// Set once by `init` and read by `module_attr`. It is a plain pointer that holds no reference, so
// it relies on the module staying loaded.
PyObject* g_module = nullptr;

py::object none() { return py::none(); }
// Looks a name up in this module when it is needed, so rebinding the name on the module changes
// what the pipeline uses.
py::object module_attr(const char* name) { return py::handle(g_module).attr(name); }

// The largest of a measure's values over the classes of a feature, NaN values (classes without
// rows on a side) left out; NaN only when every value is NaN. The name is the one the measure
// gives for the first class.
std::pair<py::object, py::object> largest_over_classes(py::handle measure, py::handle base_columns,
                                                       py::handle comparison_columns, Py_ssize_t classes) {
    // All three start as null objects. The test `!best` below asks whether a value was kept yet,
    // not whether it is zero, so a largest drift of 0.0 is held like any other.
    py::object name, best, first;
    for (Py_ssize_t i = 0; i < classes; ++i) {
        py::object result = measure(base_columns[py::int_(i)], comparison_columns[py::int_(i)]);
        py::object value;
        if (i == 0) {
            // The first result is unpacked in full because it supplies the measure's name. From
            // the later ones only `value` is needed.
            auto [n, v] = scans::unpack2(result);
            name = n;
            value = first = v;
        } else {
            value = result.attr("value");
        }
        // NaN must be skipped before the comparison: kept as `best`, it would make every later
        // "greater" test false. Values NaN, 0.1, 0.3, NaN thus give 0.3.
        if (scans::is_nan(value)) continue;
        if (!best) {
            best = value;
            continue;
        }
        // Python's own comparison is used, so the values may be of any type that supports it. A
        // negative result stands for a Python error raised on the way.
        int greater = PyObject_RichCompareBool(value.ptr(), best.ptr(), Py_GT);
        if (greater < 0) throw py::error_already_set();
        if (greater) best = value;
    }
    // Without classes the measure was never called and has given no name, so the name of the
    // function itself is used, with NaN as the value.
    if (classes == 0) return {measure.attr("__name__"), py::float_(std::nan(""))};
    // `best` is null only if every value was NaN, and then `first` is one of those NaN values.
    return {name, best ? best : first};
}

// The same for a built-in measure, whose values over every class come in one array; a divergence
// that only a target class absent from the comparison makes infinite is untestable (NaN).
std::pair<py::object, py::object> largest_of_builtin(drift_measures::ConceptMeasure which, py::handle measure,
                                                     const py::array& base, const py::array& comparison) {
    // No per-class result exists to take a name from, so the name is the function's own.
    return {measure.attr("__name__"), drift_measures::largest_concept_value(which, base, comparison)};
}

// Builds the conditional tables of both datasets, applies each measure to each feature and stores
// a dictionary of the form feature, then measure name, then value.
void calculate(py::handle self, py::handle log, py::handle pipeline) {
    py::object datasets = self.attr("datasets");
    py::object base = datasets[py::int_(0)], comparison = datasets[py::int_(1)];
    py::object store = pipeline.attr("store");
    // The sample count is passed as a callable, so it is read when the helper asks for it and not
    // at this point.
    scans::ensure_whole_data_segment(store, [&] { return py::object(base.attr("number_of_samples")); });
    py::object table = module_attr("calculate_conditional_probs")(base, comparison,
                                                                  py::arg("number_of_bins") = self.attr("number_of_bins"));
    py::object measures = self.attr("concept_drift_measures");
    py::object asarray = cached_attr("numpy", "asarray");
    py::dict result;
    for (auto item : table.attr("items")()) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
        py::object feature = entry[0];
        py::dict values;
        // The inner dictionary is entered while still empty. Both names refer to the same Python
        // object, so the values added below appear in `result`.
        result[feature] = values;
        auto [base_matrix, comparison_matrix] = scans::unpack2(entry[1]);
        // Both tables are made arrays so that their shapes can be compared. The dimension count is
        // tested ahead of `shape(1)`, which would itself fail on a one-dimensional array.
        py::array b = asarray(base_matrix), c = asarray(comparison_matrix);
        // The columns of both tables stand for the same classes, the union of both datasets'
        // classes: a class one dataset lacks is a column of NaN there, never a shifted column.
        if (b.ndim() != 2 || c.ndim() != 2 || b.shape(1) != c.shape(1))
            raise(PyExc_ValueError, "The conditional tables of " + py::repr(feature).cast<std::string>() +
                                        " do not cover the same classes in both datasets");
        // Indexing an array picks rows, so the tables are transposed to make index `i` pick class
        // `i`. A table of 3 rows and 4 classes gives 4 columns of 3 values each.
        py::object base_columns = b.attr("T"), comparison_columns = c.attr("T");
        for (auto measure : measures) {
            // The built-in measures take every class at once: a feature of many classes costs no
            // call per class.
            auto which = drift_measures::builtin_concept_measure(measure);
            // Built-in measures take the untransposed arrays, and any other callable is called
            // once per class. Both ways return a name and a value, so the rest of the loop need
            // not know which was used.
            auto [name, value] = which != drift_measures::ConceptMeasure::None
                                     ? largest_of_builtin(which, measure, b, c)
                                     : largest_over_classes(measure, base_columns, comparison_columns, b.shape(1));
            // Keyed by name alone: if two measures report the same name for a feature, the later
            // one replaces the earlier.
            values[name] = value;
        }
    }
    // Stored once all features are done, so an error in any measure leaves no half-filled result
    // in the store.
    store.attr("concept_drift_measure_values") = result;
    log.attr("info")("Calculated concept drift measures");
}

// Reads `AbstractDataset` from the module, so `init` must have set it before this is called.
py::object datasets_type(py::module_& m) {
    return typing_attr("Tuple")[py::make_tuple(m.attr("AbstractDataset"), m.attr("AbstractDataset"))];
}

// The type of a list of measures, each taking two lists of floats (one class's column from either
// dataset) and returning a `DriftMeasure`.
py::object measures_type(py::module_& m) {
    py::object floats = typing_attr("List")[builtin("float")];
    return typing_attr("List")[typing_attr("Callable")[py::make_tuple(py::make_tuple(floats, floats),
                                                                      m.attr("DriftMeasure"))]];
}

void define_steps(py::module_& m) {
    py::object float_t = builtin("float"), bool_t = builtin("bool");
    py::object interval_t = typing_attr("Tuple")[py::make_tuple(float_t, float_t)];

    kirv::pipeline::StepClass test;
    test.name = "TestConceptDriftMeasureIssue";
    test.init_params = {p("self"),
                        p("threshold_interval").def(py::make_tuple(scans::kDriftInterval.lower,
                                                                   scans::kDriftInterval.upper)).ann(interval_t),
                        p("threshold_lookup").def(none()).ann(builtin("dict")),
                        p("concept_drift_measures").def(none()).ann(measures_type(m)),
                        p("ignore_upper_threshold", false).ann(bool_t),
                        p("ignore_lower_threshold", false).ann(bool_t)};
    // The constructor and the test come from the shared threshold helpers. What makes this step
    // one for concept drift is the `kConceptDriftTest` passed to `run_threshold_test`.
    test.init = scans::threshold_step_init();
    test.execute = [](py::handle self, py::handle log, py::handle pipeline) {
        scans::run_threshold_test(scans::kConceptDriftTest, self, log, pipeline);
    };
    kirv::pipeline::def_step(m, test);

    kirv::pipeline::StepClass calc;
    calc.name = "CalculateConceptDriftMetricsStep";
    calc.init_params = {p("self"), p("datasets").def(none()).ann(datasets_type(m)),
                        p("concept_drift_measures").def(none()).ann(measures_type(m)),
                        p("threshold_on_significance", false), p("number_of_bins", 10), p_kwargs()};
    // The datasets and measures are only kept here. They are first used in `calculate`, so a None
    // default for either goes unnoticed until the step runs.
    calc.init = [](Args& a) {
        py::object self = a[0];
        self.attr("datasets") = a.named("datasets");
        self.attr("concept_drift_measures") = a.named("concept_drift_measures");
        self.attr("threshold_on_siginificance") = a.named("threshold_on_significance");
        // `construct` makes the same check, but the step can also be created without the pipeline,
        // and then this is the one that applies.
        check_bin_count(a.named("number_of_bins"), false, true);
        self.attr("number_of_bins") = a.named("number_of_bins");
        self.attr("kwargs") = a.named("kwargs");
        return none();
    };
    calc.execute = calculate;
    calc.execute_params = {p("self"), p("log"), p("pipeline")};
    kirv::pipeline::def_step(m, calc);
}

// Checks the arguments, resolves the defaults and puts on `self` what `init_steps` later reads.
// These attributes must therefore be set before `init_pipeline` is called at the end.
py::object construct(Args& a) {
    py::object self = a[0], datasets = a.named("datasets");
    // Refuses None and an empty sequence alike. The parameter has a default of None, so leaving it
    // out also ends here.
    if (!truthy(datasets))
        raise(PyExc_ValueError,
              "An IdentifyConceptDriftPipeline object needs a pair of Dataset objects from which to read data.");
    // Ignoring both sides would leave no bound to test a value against.
    if (truthy(a.named("ignore_upper")) && truthy(a.named("ignore_lower")))
        raise(PyExc_ValueError, "Both thresholds cannot be ignored.");
    // The pair for all measures and the intervals of single measures are checked together, before
    // anything is stored on `self`.
    scans::check_thresholds(py::make_tuple(a.named("threshold_lower"), a.named("threshold_upper")),
                            a.named("threshold_lookup"));
    py::object measures = a.named("concept_drift_measures");
    // An empty list is treated like None and gives the registered measures. The choice is made
    // once here, so both steps work with the same measures.
    self.attr("concept_drift_measures") = truthy(measures) ? measures : module_attr("REGISTERED_DRIFT_MEASURES");
    py::object kwargs = a.named("kwargs");
    self.attr("kwargs") = kwargs;
    // The quantile bins of a continuous column: fewer than one would merge all its values.
    check_bin_count(a.named("number_of_bins"), false, true);
    self.attr("number_of_bins") = a.named("number_of_bins");
    py::list steps;
    py::object store = a.named("store");
    // Runs on the store as the caller passed it. After the next line a store is always present,
    // and one given by the caller could no longer be told from a new one.
    kirv::pipeline::check_store_and_parent(store, a.named("pipeline"), "pipeline");
    if (!truthy(store)) store = module_attr("Store")();
    self.attr("datasets") = datasets;
    auto [first, second] = scans::unpack2(datasets);
    self.attr("dataset1") = first;
    self.attr("dataset2") = second;
    self.attr("threshold_lookup") = a.named("threshold_lookup");
    self.attr("threshold_interval") = py::make_tuple(a.named("threshold_lower"), a.named("threshold_upper"));
    self.attr("ignore_lower") = a.named("ignore_lower");
    self.attr("ignore_upper") = a.named("ignore_upper");
    store.attr("set_default")("concept_drift_measures", py::dict());
    kirv::pipeline::PipelineInit base;
    // Still empty at this point: the steps are built by `init_steps`.
    base.steps = steps;
    base.store = store;
    base.parent_pipeline = a.named("pipeline");
    kirv::pipeline::init_pipeline(self, base, kwargs);
    return none();
}

py::object init_steps(py::handle self) {
    // Steps that already exist are kept, so a second call neither replaces nor doubles them. An
    // empty list counts as none.
    if (truthy(self.attr("steps"))) return none();
    py::object measures = self.attr("concept_drift_measures");
    py::dict kw;
    kw["datasets"] = self.attr("datasets");
    kw["concept_drift_measures"] = measures;
    kw["number_of_bins"] = self.attr("number_of_bins");
    // The pipeline's extra keywords go to the calculation step alone, which accepts arbitrary
    // ones. This is how `threshold_on_significance` reaches it, since the pipeline has no
    // parameter of that name.
    scans::merge_keywords(kw, self.attr("kwargs"), "CalculateConceptDriftMetricsStep");
    py::list steps;
    // The calculation comes first because it puts the measure values in the store, and they have
    // to exist before they can be tested.
    steps.append(module_attr("CalculateConceptDriftMetricsStep")(**kw));
    // The step names its flags differently: `ignore_lower` is passed as `ignore_lower_threshold`
    // and `ignore_upper` as `ignore_upper_threshold`.
    steps.append(module_attr("TestConceptDriftMeasureIssue")(
        py::arg("threshold_interval") = self.attr("threshold_interval"),
        py::arg("threshold_lookup") = self.attr("threshold_lookup"),
        py::arg("ignore_lower_threshold") = self.attr("ignore_lower"),
        py::arg("ignore_upper_threshold") = self.attr("ignore_upper"), py::arg("concept_drift_measures") = measures));
    self.attr("steps") = steps;
    return none();
}

void define_pipeline(py::module_& m) {
    kirv::pipeline::PipelineClass cls;
    cls.name = "IdentifyConceptDriftPipeline";
    cls.type = "identify-concept-drift";
    cls.doc = "The Concept Drift Pipeline\n\n"
              "    Each concept-drift measure is tested against its interval in `threshold_lookup`, else against\n"
              "    (threshold_lower, threshold_upper), by default (0.0, 0.2) on the upper side: a drift above\n"
              "    0.2 is an issue, no drift never is. A value that cannot be computed (NaN) is reported as an\n"
              "    issue.\n    ";
    py::object float_t = builtin("float"), bool_t = builtin("bool");
    // The bounds come from the same `kDriftInterval` as the test step's default. The ignore flags
    // differ: here they come from that interval too, while a test step made directly ignores
    // neither side unless told to.
    cls.init_params = {p("self"),
                       p("pipeline").def(none()).ann(m.attr("Pipeline")),
                       p("datasets").def(none()).ann(datasets_type(m)),
                       p("concept_drift_measures").def(none()).ann(measures_type(m)),
                       p("threshold_lower", scans::kDriftInterval.lower).ann(float_t),
                       p("threshold_upper", scans::kDriftInterval.upper).ann(float_t),
                       p("threshold_lookup").def(none()).ann(builtin("dict")),
                       p("store").def(none()).ann(m.attr("Store")),
                       p("number_of_bins", 10).ann(builtin("int")),
                       p("ignore_lower", scans::kDriftInterval.ignore_lower).ann(bool_t),
                       p("ignore_upper", scans::kDriftInterval.ignore_upper).ann(bool_t),
                       p_kwargs()};
    cls.init = construct;
    cls.init_steps = [](Args& a) { return init_steps(a[0]); };
    kirv::pipeline::def_pipeline(m, cls);
}

void init(py::module_& m) {
    // Has to be set before any pipeline or step is made, because `module_attr` reads it.
    g_module = m.ptr();
    m.attr("__doc__") = none();
    // More than names for importers: `calculate` fetches `calculate_conditional_probs` from this
    // module at run time, as `construct` does with `REGISTERED_DRIFT_MEASURES` and `Store`.
    for (const char* name : {"AbstractDataset", "calculate_conditional_probs"})
        m.attr(name) = import_from("kirv.datasets", name);
    m.attr("REGISTERED_DRIFT_MEASURES") = import_from("kirv.drift_measures", "CONCEPT_DRIFT_MEASURES");
    m.attr("DriftMeasure") = import_from("kirv.drift_measures", "DriftMeasure");
    for (const char* name : {"Pipeline", "Step"}) m.attr(name) = import_from("kirv.pipeline", name);
    for (const char* name : {"IssueAggregate", "IssueBuilder", "SegmentBuilder"})
        m.attr(name) = import_from("kirv.pipeline_output", name);
    m.attr("Store") = import_from("kirv.store", "Store");
    m.attr("np") = mod("numpy");
    for (const char* name : {"Callable", "Dict", "List", "Tuple"}) m.attr(name) = typing_attr(name);

    // Both definitions read types such as `AbstractDataset` and `DriftMeasure` back from the
    // module for their annotations, so they come after all the assignments above.
    define_steps(m);
    define_pipeline(m);
}

}  // namespace

KIRV_MODULE("kirv.pipelines.identify_concept_drift_pipeline", init);

}  // namespace kirv::concept_drift_scans
