// The custom-measure leakage steps: for every segment of the store's `segment_masks` and every
// feature, the association between the feature and a second column (the target, or the protected
// attribute of a bias dataset) by one of four measures chosen by the kinds of the two columns. A
// pair whose absolute value passes the threshold is a leak, and in a segment of enough rows an
// issue; every pair is a row of the store's tables, and a measured one counts in its measure's
// aggregate. A pair whose association cannot be measured (NaN: too few rows of finite values, a
// column without spread) is marked "untested", neither an issue nor a pass, and a warning names
// its feature.
//
// `AbstractCustomMetricLeakageStep` holds the run; its two concrete steps give the hooks (names,
// tag, the dataset kind they accept, the arrays they compare, the kinds of the second column).
// Columns are read once per run as floats (categories by sorted code, two-valued texts as an
// indicator), each segment's rows are gathered once into one block, and the measures receive the
// rows of a pair where both values are finite (a missing or infinite value leaves its row out).
#include "kirv/datasets/builders/builder_common.hpp"
#include "interp/distinct.hpp"
#include "kirv/pipelines/steps_columns.hpp"

#include <cmath>
#include <string>
#include <tuple>
#include <unordered_set>

namespace kirv::leakage_steps {

namespace py = pybind11;
using namespace kirv::interp;
using steps::FloatColumn;

namespace {

const char* kModule = "kirv.pipelines.pipeline_steps.leakage_steps";
const char* kAbstract = "AbstractCustomMetricLeakageStep";
const char* kNoIssue = "no_issue";
const char* kUntested = "untested";

struct Globals {
    PyObject* row = nullptr;  // LeakageIssueParams
    PyObject* target_get_data = nullptr;
    PyObject* demographic_get_data = nullptr;
} g;

py::object none() { return py::none(); }

// The number of distinct values, a missing value not counted.
long long distinct(py::handle values) {
    py::object series = cached_attr("pandas", "Series")(steps::as_array(
        py::hasattr(values, "to_numpy") ? py::object(values.attr("to_numpy")()) : py::reinterpret_borrow<py::object>(values)));
    return interp::nunique(series, true);
}

// ---------------------------------------------------------------------------------------------
// The hooks of the two steps
// ---------------------------------------------------------------------------------------------

// What tells the two steps apart.
struct Kind {
    const char* step;        // get_step_name
    const char* tag;         // get_step_tag
    const char* issue;       // get_issue_name
    const char* training;    // the compared column of the training split
    const char* validation;  // ... of the validation split
};

const Kind kTarget{"TargetLeakageStep", "Identify Data Leakage - Target leakage", "target_leakage", "target_training",
                   "target_validation"};
const Kind kDemographic{"DemographicLeakageStep", "Identify Data Leakage - Demographic leakage", "demographic_leakage",
                        "protected_training", "protected_validation"};

// The split's feature frame and compared column: the training rows when there are any, else the
// validation rows.
std::pair<py::object, py::object> split_data(const Kind& k, py::handle dataset) {
    const bool training = steps::py_gt(dataset.attr("number_of_training_samples"), py::int_(0));
    return {dataset.attr(training ? "features_training" : "features_validation"),
            dataset.attr(training ? k.training : k.validation)};
}

py::object get_data(const Kind& k, py::handle dataset) {
    auto [features, compared] = split_data(k, dataset);
    return py::make_tuple(features.attr("to_numpy")(), compared.attr("to_numpy")());
}

bool target_binary(py::handle dataset) {
    if (!truthy(dataset.attr("target_categorical"))) return false;
    return distinct(dataset.attr("target")) == 2;
}

bool protected_binary(py::handle dataset) { return distinct(split_data(kDemographic, dataset).second) == 2; }

// The protected attribute's own kind: as the dataset lists it when it lists it among its features,
// otherwise guessed from the values of the split the step reads, as a target's kind is guessed.
bool protected_categorical(py::handle dataset) {
    py::object name = dataset.attr("protected_name");
    if (contains(dataset.attr("categorical_features"), name)) return true;
    if (contains(dataset.attr("continuous_features"), name)) return false;
    py::object values = split_data(kDemographic, dataset).second;
    if (!py::isinstance(values, cached_attr("pandas", "Series"))) values = cached_attr("pandas", "Series")(values);
    return datasets::builders::guessed_categorical(values);
}

// ---------------------------------------------------------------------------------------------
// The run
// ---------------------------------------------------------------------------------------------

// The measure for a feature and how it is called: the categorical side first.
struct Choice {
    const char* setting;  // the step's attribute
    bool feature_first;
};

Choice choose(bool feature_categorical, bool feature_binary, bool compared_categorical, bool compared_binary) {
    if (feature_categorical) {
        if (compared_categorical) return {"cat_cat_measure", true};
        return {feature_binary ? "binary_cont_measure" : "cat_cont_measure", true};
    }
    if (compared_categorical) return {compared_binary ? "binary_cont_measure" : "cat_cont_measure", false};
    return {"cont_cont_measure", false};
}

// `result` as the pair (name, value) a measure gives.
std::pair<py::object, py::object> measure_pair(py::handle result) {
    py::object r = py::reinterpret_borrow<py::object>(result);
    if (!PySequence_Check(r.ptr()) || PyUnicode_Check(r.ptr()) || py::len(r) != 2)
        raise(PyExc_TypeError, "A correlation measure must return a (name, value) pair, got " +
                                   py::repr(r).cast<std::string>());
    return {r[py::int_(0)], r[py::int_(1)]};
}

double as_double(py::handle value) { return py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>(); }

// Column i of the features the hook gave: a frame's column, or a column of a two-dimensional array.
py::object column_of(py::handle features, std::size_t i) {
    py::object all_rows = py::slice(py::none(), py::none(), py::none());
    if (py::hasattr(features, "iloc")) return features.attr("iloc")[py::make_tuple(all_rows, py::int_(i))];
    return steps::as_array(features)[py::make_tuple(all_rows, py::int_(i))];
}

// The issues entry's rows taken out of `summary` and `rows` put where the first of them stood (at
// the end when none was there), so a step run again replaces its rows.
py::list replaced(py::handle summary, py::handle previous, const py::list& rows) {
    std::unordered_set<PyObject*> old;
    if (previous) for (auto r : previous) old.insert(r.ptr());
    py::list out;
    bool placed = false;
    for (auto r : summary) {
        if (old.count(r.ptr())) {
            if (!placed) for (auto n : rows) out.append(n);
            placed = true;
            continue;
        }
        out.append(r);
    }
    if (!placed) for (auto n : rows) out.append(n);
    return out;
}

void execute(py::handle self, py::handle log, py::handle pipeline) {
    py::object step_name = self.attr("get_step_name")();
    py::object store = pipeline.attr("store");
    store.attr("set_default")("thresholds", py::list());
    py::list measures;
    for (const char* name : {"cat_cat_measure", "cat_cont_measure", "binary_cont_measure", "cont_cont_measure"})
        measures.append(self.attr(name));
    py::object issue_threshold = self.attr("issue_threshold"), group_threshold = self.attr("group_threshold");
    py::list threshold_rows;
    threshold_rows.append(py::make_tuple(step_name, "group_threshold", group_threshold));
    threshold_rows.append(py::make_tuple(step_name, "issue_threshold", issue_threshold));
    threshold_rows.append(py::make_tuple(step_name, "issue_metric", measures));
    store.attr("thresholds").attr("extend")(threshold_rows);

    py::object stem = self.attr("get_issue_name")();
    py::object issue_name = stem + py::str("_issue");
    pipeline.attr("add_tag")(self.attr("get_step_tag")());
    py::list rows;
    py::dict aggregates;  // measure name -> aggregate
    py::object builder = import_from("kirv.pipeline_output", "IssueBuilder")();
    py::object IssueAggregate = import_from("kirv.pipeline_output", "IssueAggregate");

    if (!truthy(self.attr("verify_dataset")(pipeline)))
        raise(PyExc_ValueError, "Unable to run \"" + py::str(step_name).cast<std::string>() + "\" analysis on pipeline dataset.");
    py::object dataset = store.attr("dataset");
    py::object features, compared;
    py::object hook_fn = py::getattr(py::type::handle_of(self), "get_data", none());
    // The dataset's own target is read through the outcome labels of the bias parameters, where the
    // store has them: text outcomes measure as the same outcomes coded 0/1.
    std::pair<py::object, py::object> outcomes;
    if (hook_fn.ptr() == g.target_get_data) outcomes = steps::outcome_labels(store);
    if (hook_fn.ptr() == g.target_get_data || hook_fn.ptr() == g.demographic_get_data) {
        // The same values as the hook's arrays, read column by column without a matrix of objects.
        std::tie(features, compared) = split_data(hook_fn.ptr() == g.demographic_get_data ? kDemographic : kTarget, dataset);
    } else {
        py::object data = self.attr("get_data")(py::arg("adataset") = dataset);
        if (py::len(data) != 2) raise(PyExc_ValueError, "get_data must give the pair (features, compared values)");
        features = data[py::int_(0)];
        compared = data[py::int_(1)];
    }
    const bool compared_binary = truthy(self.attr("is_target_binary")(py::arg("dataset") = dataset));
    const bool compared_categorical = truthy(self.attr("is_target_categorical")(py::arg("dataset") = dataset));
    py::object masks = store.attr("segment_masks");

    py::array compared_values = steps::as_array(py::hasattr(compared, "to_numpy") ? py::object(compared.attr("to_numpy")()) : compared);
    if (compared_values.ndim() != 1)
        raise(PyExc_ValueError, "The compared values must be one-dimensional, got shape " +
                                    py::str(compared_values.attr("shape")).cast<std::string>());
    const std::size_t n = static_cast<std::size_t>(compared_values.shape(0));
    if (py::len(features) != n)
        raise(PyExc_ValueError, "The features and the compared values must have the same rows: " +
                                    std::to_string(py::len(features)) + " and " + std::to_string(n));

    // The columns, each read once.
    py::object names = dataset.attr("feature_names"), categorical = dataset.attr("categorical_features");
    const std::size_t width = py::len(names);
    std::vector<py::object> feature_names;
    std::vector<FloatColumn> columns;
    std::vector<bool> is_categorical;
    std::vector<int> is_binary(width, -1);  // -1: not yet counted
    bool may_miss = false;
    for (std::size_t i = 0; i < width; ++i) {
        feature_names.push_back(names[py::int_(i)]);
        is_categorical.push_back(contains(categorical, feature_names.back()));
        columns.push_back(steps::float_column(column_of(features, i),
                                              is_categorical.back() ? steps::Codes::Any : steps::Codes::TwoValued));
        if (!columns.back().ok) steps::warn_untested(log, "CustomMetricLeakageStep", feature_names.back());
        may_miss = may_miss || columns.back().non_finite;
    }
    columns.push_back(steps::outcome_column(compared_values, outcomes.first, outcomes.second,
                                            compared_categorical ? steps::Codes::Any : steps::Codes::TwoValued));
    const FloatColumn& second = columns.back();
    if (!second.ok) steps::warn_untested(log, "CustomMetricLeakageStep", py::str("the compared values"));
    may_miss = may_miss || second.non_finite;
    // The segments of each feature whose association could not be measured.
    std::vector<py::list> unmeasured(width);
    std::vector<const FloatColumn*> block_columns;
    for (const FloatColumn& c : columns) block_columns.push_back(&c);

    py::handle row_type = g.row;
    for (const steps::SegmentRows& s : steps::segment_rows(masks, n)) {
        steps::Block block(block_columns, s.positions);
        py::int_ volume(s.positions.size());
        // A segment of exactly `group_threshold` rows is marked as low in volume, yet its leaks are
        // raised as issues.
        const bool large_enough = steps::py_ge(volume, group_threshold);
        const char* volume_issue = steps::py_gt(volume, group_threshold) ? kNoIssue : "low_volume_group";
        for (std::size_t i = 0; i < width; ++i) {
            if (is_categorical[i] && is_binary[i] < 0)
                is_binary[i] = distinct(dataset.attr("feature")(feature_names[i])) == 2 ? 1 : 0;
            Choice c = choose(is_categorical[i], is_binary[i] == 1, compared_categorical, compared_binary);
            py::object measure = self.attr(c.setting);
            self.attr("issue_measure_used") = measure;
            py::object value = py::float_(steps::kNaN);
            const char* verdict = kUntested;
            if (columns[i].ok && second.ok) {
                steps::Pair p = c.feature_first ? steps::complete_pair(block, i, width, may_miss)
                                                : steps::complete_pair(block, width, i, may_miss);
                py::object measure_name;
                // Fewer than two rows have no association.
                if (p.complete >= 2) {
                    auto [name, v] = measure_pair(measure(p.first, p.second));
                    measure_name = name;
                    value = v;
                } else {
                    measure_name = py::getattr(measure, "__name__", py::str(measure));
                }
                if (!aggregates.contains(measure_name)) {
                    py::object aggregate = IssueAggregate(py::arg("name") = issue_name,
                                                          py::arg("threshold") = py::make_tuple(0, issue_threshold),
                                                          py::arg("measure") = measure);
                    aggregates[measure_name] = aggregate;
                    pipeline.attr("add_aggregate_issue")(aggregate);
                }
                py::object aggregate = aggregates[measure_name];
                const double v = as_double(value);
                if (std::isnan(v)) {
                    // No association measured (too few finite rows, a column without spread): the
                    // row stays untested, never a pass.
                    unmeasured[i].append(s.label);
                } else {
                    const bool leaking = steps::py_gt(py::float_(std::fabs(v)), issue_threshold);
                    // A leak keeps the issue name on its row whatever the segment's size: in a
                    // segment too small for an issue the row says so by its volume mark, and lists
                    // the leak in the issues entry and the summary.
                    verdict = leaking ? nullptr : kNoIssue;
                    if (leaking && large_enough)
                        steps::report_leak(pipeline, aggregate, builder, issue_name, feature_names[i], s.label,
                                           issue_threshold, measure, value);
                    else
                        aggregate.attr("add_issue_tested")();
                }
            }
            py::object row_issue = verdict ? py::object(py::str(verdict)) : issue_name;
            rows.append(py::handle(row_type)(s.label, feature_names[i], value, row_issue, volume, volume_issue));
        }
    }

    const std::string stem_text = py::str(stem).cast<std::string>();
    const char* other = stem_text == kTarget.issue        ? "the target"
                        : stem_text == kDemographic.issue ? "the protected attribute"
                                                          : "the compared values";
    const std::string step_text = py::str(step_name).cast<std::string>();
    for (std::size_t i = 0; i < width; ++i)
        steps::warn_unmeasured(log, step_text.c_str(), "association", feature_names[i], other, unmeasured[i]);

    py::list issue_rows;
    for (auto r : rows)
        if (py::object(py::reinterpret_borrow<py::tuple>(r)[3]).equal(issue_name)) issue_rows.append(r);
    std::string data_entry = py::str(stem).cast<std::string>() + "_data";
    std::string issues_entry = py::str(stem).cast<std::string>() + "_issues";
    py::object previous = steps::entry_or_null(store, issues_entry.c_str());
    py::object summary = steps::entry_or_null(store, "issues_summary");
    if (summary && !PyList_Check(summary.ptr()))
        raise(PyExc_TypeError, "The store's issues_summary must be a list of leakage rows to add to, got " +
                                   py::str(py::type::handle_of(summary).attr("__name__")).cast<std::string>());
    py::setattr(store, data_entry.c_str(), rows);
    py::setattr(store, issues_entry.c_str(), issue_rows);
    store.attr("issues_summary") = summary ? replaced(summary, previous, issue_rows) : py::list(issue_rows);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

namespace {

py::object hook(const char* cls, const char* name, std::vector<Param> params, Impl impl, py::object returns,
                const char* doc = nullptr) {
    params.insert(params.begin(), p("self"));
    return method(kModule, cls, name, std::move(params), std::move(impl), doc, std::move(returns));
}

py::object text_hook(const char* cls, const char* name, const char* value) {
    std::string v = value;
    return hook(cls, name, {}, [v](Args&) { return py::object(py::str(v)); }, builtin("str"));
}

py::dict step_hooks(const char* cls, const Kind& k, bool demographic, py::module_& m) {
    py::dict ns;
    py::object bool_t = builtin("bool");
    ns["get_step_name"] = text_hook(cls, "get_step_name", k.step);
    ns["get_step_tag"] = text_hook(cls, "get_step_tag", k.tag);
    ns["get_issue_name"] = text_hook(cls, "get_issue_name", k.issue);
    py::object kind = demographic ? m.attr("BiasDataset") : m.attr("AbstractDataset");
    ns["verify_dataset"] = hook(cls, "verify_dataset", {p("pipeline").ann(m.attr("Pipeline"))}, [kind](Args& a) {
        return py::object(py::bool_(py::isinstance(a.named("pipeline").attr("store").attr("dataset"), kind)));
    }, bool_t);
    const Kind* kp = &k;
    ns["get_data"] = hook(cls, "get_data", {p("adataset").ann(kind)}, [kp](Args& a) {
        return get_data(*kp, a.named("adataset"));
    }, typing_attr("Tuple")[py::make_tuple(m.attr("np").attr("ndarray"), m.attr("np").attr("ndarray"))],
       "The features and the compared values of the training rows (the validation rows when there are none).");
    ns["is_target_binary"] = hook(cls, "is_target_binary", {p("dataset").ann(kind)}, [demographic](Args& a) {
        py::handle d = a.named("dataset");
        return py::object(py::bool_(demographic ? protected_binary(d) : target_binary(d)));
    }, bool_t);
    if (demographic)
        ns["is_target_categorical"] = hook(cls, "is_target_categorical", {p("dataset").ann(kind)}, [](Args& a) {
            return py::object(py::bool_(protected_categorical(a.named("dataset"))));
        }, bool_t, "Whether the protected attribute is categorical: as the dataset lists it, else guessed from its values.");
    return ns;
}

void init(py::module_& m) {
    py::module_ typing = mod("typing");
    for (const char* name : {"Any", "List", "NamedTuple", "Tuple"}) m.attr(name) = typing.attr(name);
    m.attr("ABC") = cached_attr("abc", "ABC");
    m.attr("abstractmethod") = cached_attr("abc", "abstractmethod");
    m.attr("np") = mod("numpy");
    m.attr("Logger") = cached_attr("logging", "Logger");
    for (const char* name : {"AbstractDataset", "BiasDataset"}) m.attr(name) = import_from("kirv.datasets", name);
    for (const char* name : {"MeasureCallback", "cramersv", "pearsons", "pointbiserial", "rankbiserial"})
        m.attr(name) = import_from("kirv.measures", name);
    m.attr("Pipeline") = kirv::pipeline::pipeline_class();
    m.attr("Step") = kirv::pipeline::step_class();
    for (const char* name : {"IssueAggregate", "IssueBuilder"}) m.attr(name) = import_from("kirv.pipeline_output", name);

    // The row of one measured pair.
    py::list fields;
    fields.append(py::make_tuple("segment_label", typing.attr("Any")));
    fields.append(py::make_tuple("feature_name", builtin("str")));
    fields.append(py::make_tuple("issue_measure_value", builtin("float")));
    fields.append(py::make_tuple("issue_name", builtin("str")));
    fields.append(py::make_tuple("group_volume", builtin("int")));
    fields.append(py::make_tuple("group_volume_issue", builtin("str")));
    py::object row = typing.attr("NamedTuple")("LeakageIssueParams", fields);
    row.attr("__module__") = kModule;
    row.attr("__doc__") = "One measured pair of a segment and a feature.";
    m.attr("LeakageIssueParams") = row;
    g.row = row.inc_ref().ptr();

    // The abstract step: its configuration and run; the hooks are the steps'.
    py::object measure_t = m.attr("MeasureCallback");
    py::dict ns;
    ns["__doc__"] = "A leakage step that measures each feature against a second column with the measure its kinds call "
                    "for.";
    ns["__init__"] = method(kModule, kAbstract, "__init__",
                            {p("self"), p("cont_cont_measure").def(m.attr("pearsons")).ann(measure_t),
                             p("cat_cat_measure").def(m.attr("cramersv")).ann(measure_t),
                             p("cat_cont_measure").def(m.attr("rankbiserial")).ann(measure_t),
                             p("binary_cont_measure").def(m.attr("pointbiserial")).ann(measure_t),
                             p("issue_threshold", 0.9).ann(builtin("float")), p("group_threshold", 1000).ann(builtin("int"))},
                            [store = steps::store_parameters()](Args& a) {
                                store(a);
                                a[0].attr("issue_measure_used") = none();
                                return none();
                            });
    py::object bool_t = builtin("bool"), str_t = builtin("str");
    ns["get_step_name"] = abstract(text_hook(kAbstract, "get_step_name", "CustomMetricStep"));
    ns["get_step_tag"] = abstract(text_hook(kAbstract, "get_step_tag", "Identify Data Leakage - Unknown leakage"));
    ns["verify_dataset"] = abstract(hook(kAbstract, "verify_dataset", {p("pipeline").ann(m.attr("Pipeline"))}, [](Args& a) {
        return py::object(py::bool_(py::hasattr(a.named("pipeline").attr("store"), "dataset")));
    }, bool_t));
    ns["get_issue_name"] = abstract(text_hook(kAbstract, "get_issue_name", "leakage"));
    ns["get_data"] = abstract(hook(kAbstract, "get_data", {p("adataset").ann(m.attr("AbstractDataset"))},
                                   [](Args&) { return none(); }, py::object()));
    ns["is_target_binary"] = abstract(hook(kAbstract, "is_target_binary", {p("dataset").ann(m.attr("AbstractDataset"))},
                                           [](Args&) { return py::object(py::bool_(false)); }, bool_t));
    ns["is_target_categorical"] = hook(kAbstract, "is_target_categorical", {p("dataset").ann(m.attr("AbstractDataset"))},
                                       [](Args& a) {
                                           return py::object(py::bool_(truthy(a.named("dataset").attr("target_categorical"))));
                                       },
                                       bool_t, "Whether the compared column is categorical: the dataset's target_categorical.");
    ns["execute"] = method(kModule, kAbstract, "execute", steps::execute_params(false, m.attr("Logger")), [](Args& a) {
        execute(a[0], a.named("log"), a.named("pipeline"));
        return none();
    }, nullptr, none());
    py::object base = make_abc(kModule, kAbstract, ns, py::make_tuple(m.attr("Step")));
    m.attr(kAbstract) = base;

    struct Concrete {
        const char* name;
        const Kind* kind;
        bool demographic;
        const char* doc;
        PyObject** get_data;
    };
    const Concrete concrete[] = {
        {"TargetCustomMetricLeakageStep", &kTarget, false, "Leakage of the target: each feature measured against the target.",
         &g.target_get_data},
        {"DemographicCustomMetricLeakageStep", &kDemographic, true,
         "Demographic leakage: each feature measured against the protected attribute of a bias dataset.",
         &g.demographic_get_data}};
    for (const Concrete& c : concrete) {
        py::dict cns = step_hooks(c.name, *c.kind, c.demographic, m);
        cns["__doc__"] = c.doc;
        py::object cls = make_class(kModule, c.name, py::make_tuple(base), cns);
        m.attr(c.name) = cls;
        *c.get_data = py::object(cls.attr("get_data")).inc_ref().ptr();
    }
}

}  // namespace

KIRV_MODULE("kirv.pipelines.pipeline_steps.leakage_steps", init);

}  // namespace kirv::leakage_steps
