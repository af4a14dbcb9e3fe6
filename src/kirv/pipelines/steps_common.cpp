// The step library's shared pieces (see steps_common.hpp).
#include "kirv/pipelines/steps_common.hpp"
#include "interp/distinct.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/take_rows.hpp"
#include "interp/names.hpp"
#include "interp/numpy_util.hpp"
#include "kirv/biasparams.hpp"
#include "kirv/datasets/value_order.hpp"
#include "kirv/numeric_column.hpp"

namespace kirv::steps {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

// A bare pointer that keeps its own reference, taken in `set_steps_module`. It has no destructor,
// so nothing touches the reference count at process exit, when the interpreter may already be
// gone.
PyObject* g_module = nullptr;

py::object none() { return py::none(); }

// Goes through Python's `str()`, so a string comes back without quotes. The messages below pass
// `py::repr(value)` first where 1 and "1" must look different.
std::string text(py::handle h) { return py::str(h).cast<std::string>(); }

// Fixed-width NumPy types, copied byte for byte (byte order and all) by the native take.
bool fixed_width(const py::dtype& dt) {
    // Kind 'O' has to stay out: its bytes are pointers to Python objects, and copying them raw
    // would leave their reference counts short. Text kinds ('U', 'S') are left out as well and go
    // through the values' own `take`.
    const char k = dt.kind();
    return k == 'b' || k == 'i' || k == 'u' || k == 'f' || k == 'c' || k == 'm' || k == 'M';
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The module
// ---------------------------------------------------------------------------------------------

py::array as_array(py::handle x) { return py::reinterpret_borrow<py::array>(cached_attr("numpy", "asarray")(x)); }

py::module_ steps_module() {
    // The pointer is null until `set_steps_module` has run, so the module is required first. The
    // borrow below takes a new reference for the caller and leaves the one held by `g_module` in
    // place.
    if (!g_module) require("kirv.pipelines.steps");
    return py::reinterpret_borrow<py::module_>(g_module);
}

void set_steps_module(py::module_ m) { g_module = m.inc_ref().ptr(); }

// Looks the name up on the module at each call and keeps nothing, so a caller gets whatever the
// module holds under that name at that moment.
py::object module_attr(const char* name) { return steps_module().attr(name); }

// ---------------------------------------------------------------------------------------------
// Step conventions
// ---------------------------------------------------------------------------------------------

std::vector<Param> execute_params(bool extra_keywords, py::object log_annotation) {
    std::vector<Param> params = {p("self"), p("log"), p("pipeline")};
    // Tests for a null object, not for None: a `py::none()` passed here is set as the annotation.
    // Index 1 is `log`, so the order of the list above matters.
    if (log_annotation) params[1].ann(std::move(log_annotation));
    if (extra_keywords) params.push_back(p_kwargs());
    return params;
}

// Builds a constructor body that stores each argument on `self` under its parameter's name. The
// callback is captured by value because the returned function outlives this call.
Impl store_parameters(std::function<void(Args&)> adjust) {
    return [adjust](Args& a) {
        // Runs before the loop so that whatever it changes in the arguments is what gets stored.
        // An empty function means no adjustment.
        if (adjust) adjust(a);
        const auto& params = a.spec().params;
        // Starts at 1 because parameter 0 is `self`, the object written to. With parameters (self,
        // a, b) this does self.a = a[1] and self.b = a[2].
        for (size_t i = 1; i < params.size(); ++i) py::setattr(a[0], params[i].name.c_str(), a[i]);
        return none();
    };
}

// A null object means the store has no such entry, while an entry that holds None comes back as
// None. Callers must therefore test the object itself before they use it.
py::object entry_or_null(py::handle store, const char* name) {
    try {
        return store.attr(name);
    } catch (py::error_already_set& e) {
        // Only a missing attribute counts as absent; an error of another kind raised while the
        // entry is read goes on to the caller.
        if (!e.matches(PyExc_AttributeError)) throw;
        return py::object();
    }
}

bool is_error(const py::error_already_set& e, PyObject* type) {
    // Matches subclasses too, as an `except` clause does. It works on the type held by `e`,
    // because pybind11 has already taken the error out of the interpreter's own error state.
    return PyErr_GivenExceptionMatches(e.type().ptr(), type) != 0;
}

void log_exception(py::handle log, const char* message, const py::error_already_set& e) {
    // Python's logging accepts an exception instance as `exc_info` and prints its traceback, so
    // this works outside a Python `except` block, where `exc_info=True` would find no current
    // exception.
    log.attr("exception")(message, py::arg("exc_info") = e.value());
}

namespace {

// `log_exception` for an entry found missing without an interpreter error: an error of `type` with
// `why` is raised and logged as the guards log theirs.
void log_missing(py::handle log, const char* message, PyObject* type, const std::string& why) {
    // The error is raised and caught at once so that a real exception object exists to hand to
    // `log_exception`.
    try {
        raise(type, why);
    } catch (py::error_already_set& e) {
        log_exception(log, message, e);
    }
}

}  // namespace

// Registers a step that can be constructed and holds its parameters like a finished one; only
// `execute` fails, with NotImplementedError. A pipeline can thus be put together before the error
// appears.
py::object def_pending_step(py::module_& m, const char* name, std::vector<Param> init_params, bool extra_keywords,
                            py::object execute_returns, const char* missing, const char* doc,
                            std::function<void(Args&)> adjust) {
    kirv::pipeline::StepClass step;
    step.name = name;
    if (doc) step.doc = doc;
    // Callers list the parameters without `self`. It must be first, since `store_parameters` skips
    // index 0 and writes to argument 0.
    init_params.insert(init_params.begin(), p("self"));
    step.init_params = std::move(init_params);
    step.init = store_parameters(std::move(adjust));
    std::string message = std::string(name) + ".execute is not available in this build: " + missing;
    // The text is captured as a std::string copy, so the step does not depend on how long the
    // `name` and `missing` pointers stay valid.
    step.execute = [message](py::handle, py::handle, py::handle) { raise(PyExc_NotImplementedError, message); };
    step.execute_params = execute_params(extra_keywords);
    step.execute_returns = std::move(execute_returns);
    return kirv::pipeline::def_step(m, step);
}

py::object def_pending_function(py::module_& m, const char* name, std::vector<Param> params, const char* missing,
                                py::object returns) {
    std::string message = std::string(name) + " is not available in this build: " + missing;
    return def(
        m, name, std::move(params), [message](Args&) -> py::object { raise(PyExc_NotImplementedError, message); },
        nullptr, std::move(returns));
}

// ---------------------------------------------------------------------------------------------
// Models
// ---------------------------------------------------------------------------------------------

bool is_fitted(py::handle model) { return truthy(model.attr("model_fitted")); }

// Raises ValueError when the target holds fewer than two distinct values that are not missing, and
// returns silently otherwise. It counts classes from the values themselves, so it can run before
// an estimator is fitted.
void refuse_single_class_target(const std::string& who, py::handle target, py::handle name, bool fitted_helps) {
    py::object values = numpy_values(target);
    // A table of one column is flattened and checked like a plain target: shape (100, 1) becomes
    // (100,).
    if (py::len(values.attr("shape")) == 2 && py::int_(values.attr("shape")[py::int_(1)]).cast<py::ssize_t>() == 1)
        values = values.attr("ravel")();
    // A target of several columns has no single set of classes to count, so it passes without a
    // check.
    if (py::len(values.attr("shape")) != 1) return;
    py::object distinct = interp::unique(values);
    // Missing values are dropped before counting. Otherwise a target of 1, 1, NaN could count as
    // two classes and pass.
    distinct = distinct[cached_attr("numpy", "logical_not")(cached_attr("pandas", "isna")(distinct))];
    const py::ssize_t classes = py::len(distinct);
    if (classes >= 2) return;
    const std::string target_text =
        name.is_none() ? std::string("the training target") : "the training target " + py::repr(name).cast<std::string>();
    std::string what = who + ": " + target_text;
    // Zero classes means an empty target or one whose values are all missing. There is then no
    // `distinct[0]` to show, hence the separate wording.
    what += classes == 1 ? " holds one class only, " + py::repr(distinct[py::int_(0)]).cast<std::string>() + ","
                         : std::string(" holds no class (no training row has a target value),");
    what += " so no classifier can be fitted on it: a model learns to tell two classes or more apart. Give training "
            "rows of both outcomes";
    what += fitted_helps ? ", or a model fitted already." : ".";
    raise(PyExc_ValueError, what);
}

void refuse_single_class_training(const std::string& who, py::handle dataset, bool fitted_helps) {
    // A dataset without `target_name` gives None here, and the message then says "the training
    // target" without a name.
    refuse_single_class_target(who, dataset.attr("target_training"), py::getattr(dataset, "target_name", none()),
                               fitted_helps);
}

void require_bias_dataset(const std::string& who, py::handle dataset) {
    // Only a kirv dataset of another kind is refused: an object of the caller's own is read as it is.
    if (dataset.is_none() || !py::isinstance(dataset, import_from("kirv.datasets", "AbstractDataset")) ||
        py::isinstance(dataset, import_from("kirv.datasets", "BiasDataset")))
        return;
    raise(PyExc_ValueError,
          who + ": the dataset is a " + type_name(dataset, false) +
              ", which keeps no protected attribute, and the pipeline compares the groups of one: give it a dataset "
              "made by kirv.BiasDatasetBuilder.dataset(frame, label=..., bias_params=BiasParams(protected=..., ...))");
}

// Checks a prediction in three steps: it must be a countable collection, have one dimension, and
// be as long as `x`. An array or a series is returned as the same object; other collections come
// back converted by `numpy_values`.
py::object prediction_values(py::handle pred, py::handle x, const char* who) {
    const std::string by = std::string(who) + ": the model's predict(x) returned ";
    py::object values = py::reinterpret_borrow<py::object>(pred);
    // An array or a series is kept as the model gave it (its type chooses the calculation handlers).
    if (!py::isinstance<py::array>(pred) && !py::isinstance(pred, cached_attr("pandas", "Series"))) {
        // A mapping has a length but iterates over its keys, so it would pass the row count with
        // keys in place of predictions; it is refused by type.
        if (numeric::rows_of(pred) < 0 || py::isinstance(pred, cached_attr("collections.abc", "Mapping")))
            raise(PyExc_TypeError, by + type_name(pred) + ", not one prediction per row of x (an array, a list or a "
                                        "series of labels)");
        values = numpy_values(pred);
    }
    // Runs before the row count: a (100, 2) result for 100 rows has the right length and would
    // otherwise get through. Values without a `shape` are judged by their length alone.
    const py::object shape = py::getattr(values, "shape", py::none());
    if (!shape.is_none() && py::len(shape) != 1)
        raise(PyExc_ValueError, by + "predictions of shape " + text(shape) + ", not one prediction per row of x: it "
                                     "must return a one-dimensional array of labels (predict, not predict_proba)");
    // A negative count for `x` means that its rows cannot be counted, and the comparison is then
    // skipped.
    const long long given = numeric::rows_of(values), asked = numeric::rows_of(x);
    if (asked >= 0 && given != asked)
        numeric::raise_length_mismatch(who, "pred", given, "label", asked,
                                       "The model's predict(x) returned " + std::to_string(given) +
                                           " predictions for the " + std::to_string(asked) +
                                           " rows of x; it must return one prediction per row, in the rows' order");
    return values;
}

py::object predictions(py::handle model, py::handle x, const char* who) {
    py::object pred = model.attr("predict")(x);
    // None is caught here, before `prediction_values`, so that the caller reads about an unfitted
    // model and not about a wrong return type.
    if (pred.is_none())
        raise(PyExc_ValueError, std::string(who) + ": the model gave no predictions, it is not fitted; fit it first: "
                                                    "model.fit(dataset.features_training, dataset.target_training)");
    return prediction_values(pred, x, who);
}

namespace {

// The snapshot scan running on this thread, and whether its predictions have been compared.
thread_local const char* t_scan = nullptr;
// Has a meaning only while `t_scan` is set. Both are per thread, so a scan on one thread does not
// silence the comparison on another.
thread_local bool t_checked = false;

// The distinct values of one value per row, missing values left out; null when the values are not
// one per row (a column's name, a table of several columns).
py::object present_classes(py::handle values) {
    // Text and bytes have a length too, so they are turned away before the length test could take
    // a column's name for a column of values.
    if (PyUnicode_Check(values.ptr()) || PyBytes_Check(values.ptr()) || !py::hasattr(values, "__len__")) return {};
    py::object array = numpy_values(values);
    const py::ssize_t ndim = py::len(array.attr("shape"));
    // A one-column table is flattened and goes on; any other shape that is not one-dimensional
    // gives null, which tells the caller not to compare.
    if (ndim == 2 && py::int_(array.attr("shape")[py::int_(1)]).cast<py::ssize_t>() == 1) array = array.attr("ravel")();
    else if (ndim != 1) return {};
    py::object distinct = interp::unique(array);
    return distinct[cached_attr("numpy", "logical_not")(cached_attr("pandas", "isna")(distinct))];
}

}  // namespace

// Saves the state of an enclosing scan before it sets its own, so scans may nest. Only the pointer
// `method` is kept, so the text must stay valid as long as this object lives.
ScanChecks::ScanChecks(const char* method) : outer_method_(t_scan), outer_checked_(t_checked) {
    t_scan = method;
    t_checked = false;
}

// Puts the enclosing scan's state back, also when an exception ends the scan. The object must be
// destroyed on the thread that made it, and nested ones in reverse order, or a wrong state is
// restored.
ScanChecks::~ScanChecks() {
    t_scan = outer_method_;
    t_checked = outer_checked_;
}

// Warns when predictions and labels have no class in common. Labels {0, 1} with predictions {"no",
// "yes"} make four classes and warn; labels {1} with predictions {0} make two and stay silent.
// Outside a scan each call compares; inside one, a single comparison is made and the message names
// the scan's method.
void warn_unshared_predictions(const char* who, py::handle pred, py::handle labels) {
    if (t_scan && t_checked) return;
    py::object predicted = present_classes(pred), held = present_classes(labels);
    if (!predicted || !held) return;
    // Set only once both sides could be read, so a call with unreadable values leaves the
    // comparison to a later call of the same scan. Empty sides do use it up.
    if (t_scan) t_checked = true;
    if (py::len(predicted) == 0 || py::len(held) == 0) return;  // nothing to compare
    // Classes are equal as the interpreter's `==` has them (1 and 1.0 are one class, 1 and "1" two).
    py::set label_classes, predicted_classes;
    try {
        for (auto v : held) label_classes.add(v);
        for (auto v : predicted) {
            // One shared class is enough to end the check, so the message is built only for sets
            // that are fully apart.
            if (label_classes.contains(v)) return;
            predicted_classes.add(v);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return;  // values that cannot be told apart by hashing: not compared
    }
    // Two classes between them may be the two of one model: a model predicting the one class that
    // rows of the other class lack (0 for labels that are all 1) is wrong, not of other classes.
    if (py::len(label_classes) + py::len(predicted_classes) <= 2) return;
    std::string message = std::string(t_scan ? t_scan : who) +
                          ": the predictions share no class with the labels of the dataset, so no prediction equals "
                          "its label and the metrics that compare them count every prediction wrong. The predictions "
                          "hold " + biasparams::held_values(predicted) + " and the labels hold " +
                          biasparams::held_values(held) + ".";
    // A warnings filter may turn the warning into an exception. The call then returns -1 with the
    // error set, and it has to be thrown on from here.
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) throw py::error_already_set();
}

py::object model_work_copy(py::handle model) {
    // The copy is shallow: it shares its attributes with the original. The estimator is therefore
    // replaced by a clone below, since fitting a shared one would change the caller's model.
    // `safe=False` lets `clone` deep-copy an object that is not a scikit-learn estimator instead
    // of raising.
    py::object copy = cached_attr("copy", "copy")(model);
    py::object architecture = py::getattr(model, "model_architecture", none());
    if (!architecture.is_none())
        copy.attr("model_architecture") = cached_attr("sklearn.base", "clone")(architecture, py::arg("safe") = false);
    return copy;
}

py::object fitted_copy(py::handle model, py::handle x, py::handle y) {
    py::object copy = model_work_copy(model);
    // The shallow copy carries the original's fitted mark, while the cloned estimator has lost
    // what it learned. Without the reset, `is_fitted` would report the copy as fitted before `fit`
    // has run. A wrapper without an estimator keeps its mark.
    if (!py::getattr(copy, "model_architecture", none()).is_none()) copy.attr("model_fitted") = none();
    copy.attr("fit")(x, y);
    return copy;
}

py::object fit_on_repaired(py::handle pipeline, py::handle model, py::handle dataset, const char* who) {
    // A wrapper without an estimator to fit (recorded predictions) fits nothing. A repaired dataset
    // keeps its target's name on the target's rows (its `target_name` is the constructor's default).
    if (!py::getattr(model, "model_architecture", none()).is_none()) {
        py::object target = dataset.attr("target_training");
        py::object name = py::getattr(target, "name", none());
        if (name.is_none()) name = py::getattr(dataset, "target_name", none());
        // The last argument is false because this function fits again in any case, so the message
        // must not offer a fitted model as a way out.
        refuse_single_class_target(who, target, name, false);
    }
    py::object fitted = fitted_copy(model, dataset.attr("features_training"), dataset.attr("target_training"));
    // Assigned only after the fit has succeeded; if it raises, the pipeline keeps the model it
    // had.
    pipeline.attr("model") = fitted;
    return fitted;
}

// ---------------------------------------------------------------------------------------------
// Repaired datasets
// ---------------------------------------------------------------------------------------------

namespace {

// Null for an empty list.
py::object chosen_repaired_dataset(py::handle datasets, py::handle index, py::handle id) {
    const auto n = static_cast<py::ssize_t>(py::len(datasets));
    if (n == 0) return py::object();
    // An id takes precedence over an index, and with neither the last dataset is chosen. An id
    // that matches nothing raises and does not fall back to the index.
    if (!id.is_none()) {
        for (auto d : datasets) {
            // The comparison can itself raise, which is reported as -1; that must be tested before
            // the result is used as a truth value.
            int same = PyObject_RichCompareBool(d.attr("id").ptr(), id.ptr(), Py_EQ);
            if (same < 0) throw py::error_already_set();
            if (same) return py::reinterpret_borrow<py::object>(d);
        }
        raise(PyExc_ValueError, "No repaired dataset has the id " + text(py::repr(id)));
    }
    if (!index.is_none()) {
        PyObject* i = PyNumber_Index(index.ptr());  // integers only, as for list positions
        if (!i) throw py::error_already_set();
        py::object position = py::reinterpret_steal<py::object>(i);
        const auto k = PyLong_AsSsize_t(position.ptr());
        // -1 is both a valid position and the error return, so the error state decides. An integer
        // too large for the type has its OverflowError cleared and ends in the IndexError below.
        // With n = 3, positions -3 to 2 are accepted.
        if (k == -1 && PyErr_Occurred()) PyErr_Clear();
        else if (k >= -n && k < n) return py::reinterpret_borrow<py::object>(datasets)[py::int_(k)];
        raise(PyExc_IndexError, "repaired_dataset_index " + text(position) + " is out of range: the store holds " +
                                    std::to_string(n) + " repaired datasets");
    }
    return py::reinterpret_borrow<py::object>(datasets)[py::int_(-1)];
}

}  // namespace

// Returns null when the store has no `repaired_datasets` entry or when the list is empty, and the
// caller must test for it. An unknown id or an index out of range raises instead.
py::object repaired_dataset_of(py::handle step, py::handle log, py::handle pipeline, const char* missing_entry,
                               const char* empty) {
    py::object datasets;
    if (!guarded(log, PyExc_AttributeError, missing_entry,
                 [&] { datasets = pipeline.attr("store").attr("repaired_datasets"); }))
        return py::object();
    py::object dataset =
        chosen_repaired_dataset(datasets, step.attr("repaired_dataset_index"), step.attr("repaired_dataset_id"));
    if (!dataset) log_missing(log, empty, PyExc_IndexError, "the store's repaired_datasets list is empty");
    return dataset;
}

// Has to be constructed before the code that may add a repaired dataset, because it records the
// state that `newest` compares with.
RepairedWatch::RepairedWatch(py::handle store) : store_(py::reinterpret_borrow<py::object>(store)) {
    before_ = entry_or_null(store_, "repaired_datasets");
    // The length is stored separately because an append changes the same list that `before_`
    // refers to; its length read later would already include the new entry.
    count_ = before_ ? py::len(before_) : 0;
}

py::object RepairedWatch::newest() const {
    py::object after = entry_or_null(store_, "repaired_datasets");
    if (!after || py::len(after) == 0) return py::object();
    // The same list counts as news only if it has grown: 2 entries then 3 gives the last one, 2
    // then 2 gives null. A different list object counts whatever its length, so replacing the list
    // is noticed too.
    if (before_ && after.is(before_) && py::len(after) <= count_) return py::object();
    return after[py::int_(-1)];
}

// ---------------------------------------------------------------------------------------------
// Protected groups
// ---------------------------------------------------------------------------------------------

namespace {

// The distinct values, in order, as text: at most ten of them, then how many more there are.
std::string some_values(py::handle values) {
    py::list distinct = kirv::datasets::value_order::sorted_total(interp::unique(values));
    // With 12 distinct values the text shows ten and ends in "... (2 more)", so a column of many
    // values cannot flood an error message.
    const std::size_t n = py::len(distinct), shown = std::min<std::size_t>(n, 10);
    std::string out = "[";
    for (std::size_t i = 0; i < shown; ++i) out += (i ? ", " : "") + text(py::repr(distinct[py::int_(i)]));
    if (n > shown) out += ", ... (" + std::to_string(n - shown) + " more)";
    return out + "]";
}

// Why a dataset keeps another protected attribute than the bias parameters name, and what to do.
std::string other_protected_advice(py::handle named) {
    return " (a dataset made without bias_params has a random 0/1 column named \"protected_feature\" and four "
           "digits as its protected attribute, and keeps every column of the frame as a feature): make the dataset "
           "with bias_params=BiasParams(protected=" + text(py::repr(named)) + ", ...)";
}

}  // namespace

// Compares the protected attribute named in the bias parameters with the one the dataset keeps. A
// mismatch raises if the name is another column of the dataset, or in any case when `any_other` is
// true. When either name is unknown, nothing is checked.
void require_protected_named(const std::string& who, py::handle dataset, py::handle bias_params, bool any_other) {
    if (dataset.is_none() || bias_params.is_none()) return;
    py::object named = py::getattr(bias_params, "protected", none());
    py::object kept = py::getattr(dataset, "protected_name", none());
    if (named.is_none() || kept.is_none() || named.equal(kept)) return;
    // Whether the name is one of the columns the dataset holds besides its protected attribute.
    bool holds = false;
    // The first list that exists decides: `feature_names` is read only when `all_feature_names` is
    // absent or None, even if the name is not found in the latter.
    for (const char* names : {"all_feature_names", "feature_names"}) {
        py::object listed = py::getattr(dataset, names, none());
        if (listed.is_none()) continue;
        holds = contains(listed, named);
        break;
    }
    for (const char* single : {"target_name", "prediction_name"}) {
        if (holds) break;
        py::object column = py::getattr(dataset, single, none());
        holds = !column.is_none() && compare(column, named, Py_EQ);
    }
    if (!holds && !any_other) return;
    raise(PyExc_ValueError,
          who + ": the bias parameters name the protected attribute " + text(py::repr(named)) +
              ", but the dataset's protected attribute is " + text(py::repr(kept)) +
              (holds ? ", and " + text(py::repr(named)) + " is one of its other columns" : std::string()) +
              ": every measure of the protected attribute would read the values of " + text(py::repr(kept)) +
              ", not those of " + text(py::repr(named)) + other_protected_advice(named));
}

// Raises unless at least one row belongs to each group. When the parameters leave either group as
// None there is nothing to compare, and the check is skipped.
void require_both_groups(const char* who, py::handle protected_values, py::handle bias_params, const char* rows) {
    if (bias_params.is_none()) return;
    py::object privileged = py::getattr(bias_params, "privileged", py::none());
    py::object unprivileged = py::getattr(bias_params, "unprivileged", py::none());
    if (privileged.is_none() || unprivileged.is_none()) return;
    py::array values = as_array(py::hasattr(protected_values, "to_numpy") ? protected_values.attr("to_numpy")()
                                                                          : py::reinterpret_borrow<py::object>(protected_values));
    py::object isin = cached_attr("numpy", "isin");
    const bool has_privileged = truthy(isin(values, interp::comparable(privileged)).attr("any")());
    const bool has_unprivileged = truthy(isin(values, interp::comparable(unprivileged)).attr("any")());
    if (has_privileged && has_unprivileged) return;
    auto group = [](const char* name, py::handle values) { return std::string("the ") + name + " group " + text(py::repr(values)); };
    // Continues the phrase "holds no row of", so with both groups absent it reads "the privileged
    // group 1 nor of the unprivileged group 0"; otherwise only the absent group is named.
    std::string missing = !has_privileged && !has_unprivileged
                              ? group("privileged", privileged) + " nor of " + group("unprivileged", unprivileged)
                              : !has_privileged ? group("privileged", privileged) : group("unprivileged", unprivileged);
    py::object name = py::getattr(bias_params, "protected", py::none());
    // The dataset's protected column may be another than the one the bias parameters name: then that
    // is why none of the groups is there.
    py::object held = py::getattr(protected_values, "name", py::none());
    std::string cause;
    if (!held.is_none() && !name.is_none() && !held.equal(name))
        cause = "; the dataset's protected attribute is " + text(py::repr(held)) + ", not " + text(py::repr(name)) +
                other_protected_advice(name);
    raise(PyExc_ValueError, std::string(who) + ": the protected attribute " + text(py::repr(name)) +
                                " holds no row of " + missing + " among the " + rows + " (the values there: " +
                                some_values(values) + "); comparing the privileged and the unprivileged group " +
                                "needs rows of both" + cause);
}

void require_both_groups_in_source(const char* who, py::handle dataset, py::handle bias_params) {
    // One training row is enough to choose the training split; the validation split is checked
    // only when there are none. The same choice picks the word for the rows in the message.
    const bool training = truthy(dataset.attr("number_of_training_samples"));
    require_both_groups(who, dataset.attr(training ? "protected_training" : "protected_validation"),
                        biasparams::as_held(bias_params, dataset),
                        training ? "training rows" : "validation rows");
}

// Replaces None or an empty list by a new list holding `items`. The variable is rebound and the
// old object is not filled, so an empty list shared with other code stays empty, and each call
// gets a list of its own.
void new_list_if_false(py::object& value, std::initializer_list<py::object> items) {
    if (truthy(value)) return;
    py::list fresh;
    for (const auto& item : items) fresh.append(item);
    value = fresh;
}

// ---------------------------------------------------------------------------------------------
// Rows by mask and position
// ---------------------------------------------------------------------------------------------

py::array_t<std::int64_t> position_array(const std::vector<std::int64_t>& positions) {
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(positions.size()));
    // Skipped for an empty vector, whose `data()` may be null, a pointer `memcpy` must not be
    // given even for zero bytes.
    if (!positions.empty()) std::memcpy(out.mutable_data(), positions.data(), positions.size() * sizeof(std::int64_t));
    return out;
}

SourceSplit source_split(py::handle dataset) {
    // The splits are not mixed: features, target and protected values all come from the one chosen
    // here, so their rows correspond.
    const bool training = py::int_(dataset.attr("number_of_training_samples")) > py::int_(0);
    // A dataset without a protected attribute (a simple dataset) can still be segmented.
    if (training)
        return {dataset.attr("features_training"), dataset.attr("target_training"),
                py::getattr(dataset, "protected_training", py::none()), "training"};
    return {dataset.attr("features_validation"), dataset.attr("target_validation"),
            py::getattr(dataset, "protected_validation", py::none()), "validation"};
}

// Turns a boolean mask into the ascending positions of its true rows: [true, false, true] gives
// {0, 2}.
std::vector<std::int64_t> mask_positions(py::handle mask, std::size_t n) {
    py::array a = as_array(mask);
    // Integers are refused even when they are all 0 and 1, because NumPy indexing would read them
    // as row positions and not as a mask.
    if (a.dtype().kind() != 'b')
        raise(PyExc_TypeError, "A segment mask must be a boolean array, got one of dtype " + text(a.dtype()));
    if (a.ndim() != 1 || static_cast<std::size_t>(a.shape(0)) != n) {
        const std::string size = a.ndim() == 0 ? "0" : std::to_string(a.shape(0));
        raise(PyExc_IndexError, "boolean index did not match indexed array along dimension 0; dimension is " +
                                    std::to_string(n) + " but corresponding boolean dimension is " + size);
    }
    // The stride is passed along because the mask may be a view with gaps: for `mask[::2]`
    // neighbouring values lie two bytes apart.
    return core::nonzero_positions(static_cast<const std::uint8_t*>(a.data()), n, a.strides(0));
}

// Translates positions within a selection into positions of the underlying rows, keeping order and
// repeats: outer {4, 7, 9} with inner [2, 0] gives {9, 4}. Negative positions raise and do not
// count from the end.
std::vector<std::int64_t> compose_positions(const std::vector<std::int64_t>& outer, py::handle inner) {
    std::vector<std::int64_t> out;
    out.reserve(static_cast<size_t>(py::len(inner)));
    const auto n = static_cast<std::int64_t>(outer.size());
    for (auto item : inner) {
        const auto k = py::cast<std::int64_t>(item);
        if (k < 0 || k >= n)
            raise(PyExc_IndexError, "position " + std::to_string(k) + " is outside a selection of " +
                                        std::to_string(n) + " rows");
        out.push_back(outer[static_cast<size_t>(k)]);
    }
    return out;
}

// Sorts out once how each column can be copied, so that `take` can be called for many selections
// without repeating it. In each part a width above zero means `buffer` is used, and zero means
// `other`. An array given here is not copied first, so later changes to it show in `take`.
Rows::Rows(py::handle values) {
    py::object pd_frame = cached_attr("pandas", "DataFrame");
    if (py::isinstance(values, pd_frame)) {
        frame_ = py::reinterpret_borrow<py::object>(values);
        columns_ = frame_.attr("columns");
        n_ = py::len(frame_);
        // `take` rebuilds a frame from a dict keyed by column name, in which two columns of one
        // name would collapse into one. Such a frame is left whole and taken by pandas.
        if (!truthy(columns_.attr("is_unique"))) {
            frame_take_ = true;
            return;
        }
        py::object iloc = frame_.attr("iloc");
        py::object all_rows = py::slice(py::none(), py::none(), py::none());
        py::object np_dtype = cached_attr("numpy", "dtype");
        const auto width = static_cast<py::ssize_t>(py::len(columns_));
        for (py::ssize_t j = 0; j < width; ++j) {
            py::object column = iloc[py::make_tuple(all_rows, py::int_(j))];
            py::object dtype = column.attr("dtype");
            Column c;
            // Extension types of pandas (categories, nullable integers) are not NumPy dtypes; they
            // fail the first test and keep their own array.
            if (py::isinstance(dtype, np_dtype) && fixed_width(py::reinterpret_borrow<py::dtype>(dtype))) {
                c.buffer = as_array(column.attr("to_numpy")());
                c.width = static_cast<std::size_t>(c.buffer.itemsize());
            } else {
                c.other = column.attr("array");  // the column's own values, whose `take` keeps their type
            }
            parts_.push_back(std::move(c));
        }
        return;
    }
    py::array a = as_array(values);
    if (a.ndim() == 0) raise(PyExc_TypeError, "Rows need at least one dimension, got a single value");
    n_ = static_cast<std::size_t>(a.shape(0));
    Column c;
    // A row of a table can be copied as one run of bytes only if its values lie side by side. A
    // C-ordered float64 table of 3 columns passes with a width of 24 bytes; a Fortran-ordered one
    // of several rows does not.
    const bool whole_rows = a.ndim() == 1 || (a.ndim() == 2 && a.strides(1) == a.itemsize());
    const std::size_t width =
        static_cast<std::size_t>(a.itemsize()) * (a.ndim() == 2 ? static_cast<std::size_t>(a.shape(1)) : 1);
    // A table without columns has width 0, which `take` reads as "use `other`", so it must not be
    // stored as a buffer.
    if (fixed_width(a.dtype()) && whole_rows && width > 0) {
        c.buffer = a;
        c.width = width;
    } else {
        c.other = a;
    }
    parts_.push_back(std::move(c));
}

namespace {

py::object take_part(const py::array& buffer, std::size_t width, std::size_t n, const std::vector<std::int64_t>& positions) {
    std::vector<py::ssize_t> shape = {static_cast<py::ssize_t>(positions.size())};
    if (buffer.ndim() == 2) shape.push_back(buffer.shape(1));
    // Newly allocated, so its rows are packed one after another, `width` bytes each, while the
    // source rows may be spaced by `strides(0)`.
    py::array out(buffer.dtype(), shape);
    if (!core::take_rows(static_cast<const char*>(buffer.data()), n, buffer.strides(0), width, positions.data(),
                         positions.size(), static_cast<char*>(out.mutable_data())))
        raise(PyExc_IndexError, "row position out of range for " + std::to_string(n) + " rows");
    return std::move(out);
}

}  // namespace

py::object Rows::take(const std::vector<std::int64_t>& positions) const {
    // Checked up front for each path below. NumPy and pandas count negative positions from the end
    // in their own `take`, so without this the outcome would depend on the column's type.
    for (auto k : positions)
        if (k < 0 || static_cast<std::size_t>(k) >= n_)
            raise(PyExc_IndexError, "row position " + std::to_string(k) + " out of range for " + std::to_string(n_) +
                                        " rows");
    auto take_other = [&](const py::object& other) {
        // Arrays of NumPy are taken along their rows (their own `take` would flatten a table).
        if (py::isinstance<py::array>(other)) return other.attr("take")(position_array(positions), py::arg("axis") = 0);
        return other.attr("take")(position_array(positions));
    };
    if (!frame_) {
        const Column& c = parts_.front();
        if (c.width) return take_part(c.buffer, c.width, n_, positions);
        return take_other(c.other);
    }
    // The result is numbered from 0 in the order of `positions`; the frame's own row labels are
    // not carried over.
    py::object index = cached_attr("pandas", "RangeIndex")(py::int_(positions.size()));
    if (frame_take_) {
        py::object taken = frame_.attr("take")(position_array(positions));
        taken.attr("index") = index;
        return taken;
    }
    py::dict data;
    const auto width = static_cast<py::ssize_t>(parts_.size());
    for (py::ssize_t j = 0; j < width; ++j) {
        const Column& c = parts_[static_cast<size_t>(j)];
        data[columns_[py::int_(j)]] = c.width ? take_part(c.buffer, c.width, n_, positions) : take_other(c.other);
    }
    // The index also fixes the number of rows when the frame has no columns, and `columns_` keeps
    // their order and the column index itself. The parts were just taken for this result, so
    // pandas is told not to copy them again.
    return cached_attr("pandas", "DataFrame")(data, py::arg("index") = index, py::arg("columns") = columns_,
                                              py::arg("copy") = false);
}

}  // namespace kirv::steps
