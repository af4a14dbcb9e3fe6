// Snapshots: a named pairing, inside a project, of a base dataset, an optional comparison dataset
// and a model, with bias parameters, stage and status. Every scan is an operation of a snapshot
// and runs inside one frame (`run_scan`). The snapshot manager makes new snapshots of its project
// and rebuilds stored ones from the local database and the dashboard.
#include "interp/interp.hpp"
#include "interp/interrupts.hpp"
#include "interp/names.hpp"

#include <pybind11/numpy.h>

#include "kirv/dashboard.hpp"
#include "kirv/pipelines/steps_common.hpp"
#include "kirv/db/handlers.hpp"
#include "kirv/db/models/records.hpp"
#include "kirv/snapshots.hpp"

namespace kirv::snapshots {

using namespace kirv::interp;

namespace {

// The module name under which the classes are made and then found again by snapshot_class and
// pipeline_class. It must stay equal to the name given to KIRV_MODULE at the end of the file.
const char* kModule = "kirv.snapshots";

// Events are fetched from kirv.db.events, not from the names that init copies onto this module, so
// replacing `kirv.snapshots.handle_event` does not change what these helpers return.
py::object handle_event() { return import_from("kirv.db.events", "handle_event"); }
py::object event(const char* member) { return import_from("kirv.db.events", "Events").attr(member); }
py::object snapshot_record_class() { return import_from("kirv.db.models", "Snapshot"); }
// Reads the class from the module attribute, so it works only after init has set `Snapshot`. The
// manager's methods and snapshot_eq depend on it.
py::object snapshot_class() { return require(kModule).attr("Snapshot"); }

// For defaults that instances can share, such as None or an enum member. `store` and
// `significant_features` need a new object for each snapshot and go through field_factory instead.
Field with_default(const char* name, py::object type, py::object value) {
    Field f{name, std::move(type)};
    f.default_value = std::move(value);
    return f;
}

// The fields that `create` sets itself.
const std::vector<const char*> kCreateSets = {"id", "name", "dataset", "comparison_dataset", "model", "project",
                                              "generate_data_profiles", "enable_significance_calculation",
                                              "pipeline_id", "run_id"};

// A stored significant-features text as a list of names: "" and None give an empty list.
py::list split_features(py::handle value) {
    py::list out;
    if (value.is_none()) return out;
    py::str text = py::str(value);
    // Without this return an empty text would give a list with one empty name, because splitting
    // "" on a comma yields [""].
    if (py::len(text) == 0) return out;
    // The parts are taken as they stand: "age,income" gives ["age", "income"], but "age, income"
    // gives a second name that starts with a space.
    for (auto part : text.attr("split")(",")) out.append(part);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The scan frame
// ---------------------------------------------------------------------------------------------

namespace {

// The longest error text kept in a failed scan's log.
const std::size_t kLogLimit = 4000;

// "<error type>: <message>" of what made a scan fail, at most `kLogLimit` characters.
py::object error_text(const std::exception* error) {
    // A null error comes from the `catch (...)` of run_scan, where nothing is known of what was
    // thrown; the text is then None.
    if (!error) return py::none();
    std::string text;
    // The what() of a Python error also carries its traceback, so the type's name and the message
    // are read separately. ValueError("bad label") gives "ValueError: bad label", and an error
    // with an empty message gives the type's name alone.
    if (auto* e = dynamic_cast<const py::error_already_set*>(error)) {
        text = py::str(e->type().attr("__name__")).cast<std::string>();
        std::string message = py::str(e->value()).cast<std::string>();
        if (!message.empty()) text += ": " + message;
    } else {
        text = error->what();
    }
    // The cut is made on the Python string, which counts characters. Cutting the std::string at
    // the same number of bytes could split a UTF-8 sequence.
    py::str s = py::str(text);
    if (py::len(s) > kLogLimit) s = py::str(s[py::slice(0, kLogLimit, 1)]);
    return s;
}

// The record of the scan, once it is stored; none before.
py::object stored_record(py::handle scan_ref) {
    // A borrowed reference, null when the key is missing, which is the case when the start event
    // failed before a record was put into the dictionary.
    PyObject* rec = PyDict_GetItemString(scan_ref.ptr(), "scan");
    if (!rec) return py::none();
    // SQLAlchemy gives an object an identity once its row has been written. A record that was only
    // built has no row to mark as failed.
    if (!truthy(cached_attr("sqlalchemy", "inspect")(py::handle(rec)).attr("has_identity"))) return py::none();
    return py::reinterpret_borrow<py::object>(rec);
}

// Records a stopped scan as failed, with its configuration and its error, whatever comes meanwhile:
// an interrupt that comes during the write, or that came just before and waits to be handled, is
// handed on once the record is written, in place of the scan's error (which it names as its
// context); one raised within the write does not end it either (the write is made once more). A
// failure to record the scan must not hide the scan's own error.
void complete_failed(py::handle scan_ref, const char* method_name, const std::exception* error) {
    // With no stored record there is nothing to complete, and run_scan rethrows the scan's error
    // by itself.
    py::object scan_record = stored_record(scan_ref);
    if (scan_record.is_none()) return;
    auto* scan_error = dynamic_cast<const py::error_already_set*>(error);
    try {
        HeldInterrupts held(HeldInterrupts::Waiting::Hold);
        std::optional<py::error_already_set> interrupt;
        // Success and an ordinary failure both leave the loop at once; only an interrupt leads to
        // the second attempt. When both attempts are interrupted, the first interrupt is the one
        // kept and thrown after the loop.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                py::object name = method_name ? py::object(py::str(method_name)) : py::object(py::none());
                import_from("kirv.db.handlers", "scan_failed")(scan_record, name, error_text(error));
                break;
            } catch (py::error_already_set& e) {
                // KeyboardInterrupt and SystemExit derive from BaseException but not from
                // Exception, so this test tells an interrupt from a plain failure to write, which
                // is logged and then dropped.
                if (!e.matches(PyExc_Exception)) {
                    if (!interrupt) interrupt = e;
                    continue;
                }
                get_logger(kModule).attr("warning")("Could not record the failed scan: %s", py::str(e.value()));
                break;
            }
        }
        // The hold ends inside the outer try, so an interrupt handed over at this point passes
        // through the catch below and gets the scan's error as its context, just like the one
        // thrown on the next line.
        held.end();
        if (interrupt) throw *interrupt;
    } catch (py::error_already_set& interrupt) {
        // The context is set only where none is present, so one that Python has already attached
        // stays. The identity test keeps an exception from becoming its own context when the
        // interrupt is the very error that stopped the scan. For a plain C++ exception scan_error
        // is null, and there is no Python value to attach.
        if (scan_error && !interrupt.value().is(scan_error->value()) && interrupt.value().attr("__context__").is_none())
            interrupt.value().attr("__context__") = scan_error->value();
        throw;
    }
}

}  // namespace

// Takes one scan from its start event to its result tables. The start event leaves the scan's
// record in `scan_ref`, `body` does the work, and the finish event receives the record with the
// pipelines that ran. Whatever is thrown in between goes through complete_failed and on to the
// caller. The result is a tuple of three data frames in fixed order: segments, issues, aggregate
// issues.
py::object run_scan(py::handle snapshot, const char* scan_type, const char* method_name,
                    const std::function<ScanRun()>& body) {
    // Declared outside the try because the catch blocks read it: the dictionary is how they learn
    // whether the start got as far as a record.
    py::dict scan_ref;
    // Looked up before the try, so a scan type that does not exist raises before any event is sent
    // and leaves no record behind.
    py::object type = import_from("kirv.db.models.scan", "ScanType_").attr(scan_type);
    ScanRun run;
    // From the record's write on, whatever stops the scan (an error, an interrupt, also in another
    // handler of the start) completes the record as failed.
    try {
        handle_event()(event("SCAN_STARTED"), snapshot, scan_ref, type);
        // Raises KeyError when the start event left no record under this key, so `body` does not
        // run without one.
        py::object scan_record = scan_ref[py::str("scan")];
        // The scan's first predictions are compared with the labels, in the scan's name.
        steps::ScanChecks checks(method_name);
        run = body();
        py::list pipelines(run.pipelines);
        // A scan without a method name leaves the argument out instead of passing None, so the
        // handling of SCAN_FINISHED has to accept both forms of the call.
        if (method_name)
            handle_event()(event("SCAN_FINISHED"), snapshot, scan_record, pipelines, method_name);
        else
            handle_event()(event("SCAN_FINISHED"), snapshot, scan_record, pipelines);
    } catch (const std::exception& e) {
        // Python errors arrive here too, since error_already_set derives from std::exception. The
        // bare `throw` then passes on the original error, unless complete_failed has already
        // thrown an interrupt in its place.
        complete_failed(scan_ref, method_name, &e);
        throw;
    } catch (...) {
        complete_failed(scan_ref, method_name, nullptr);
        throw;
    }
    // From here on the code is outside the try and after the finish event: an error while the
    // tables are built reaches the caller but does not mark the scan as failed.
    py::object reported = run.reported;
    py::tuple frames = output_to_dataframe(py::make_tuple(
        reported.attr("get_segments")(), reported.attr("get_issues_output")(), reported.attr("get_aggregate_issues")()));
    // A table of nothing found still has its record's columns, so callers can select and sort it.
    const char* records[] = {"Segment", "Issue", "IssueAggregate"};
    py::list out;
    // The names in `records` pair with the frames by position: 0 segments, 1 issues, 2 aggregate
    // issues. Changing the order of one without the other would give an empty table the columns of
    // another record.
    for (std::size_t i = 0; i < 3; ++i) {
        py::object frame = frames[i];
        // Both lengths must be zero. A frame with columns and no rows already has its layout, and
        // a frame with rows holds data that must not be replaced.
        if (py::len(frame.attr("columns")) == 0 && py::len(frame) == 0) {
            py::list columns;
            for (auto f : cached_attr("dataclasses", "fields")(import_from("kirv.pipeline_output", records[i])))
                columns.append(f.attr("name"));
            frame = cached_attr("pandas", "DataFrame")(py::arg("columns") = columns);
        }
        out.append(frame);
    }
    return py::tuple(out);
}

// Looks for the class on this module first, then binds it from kirv.pipelines, and otherwise
// raises NotImplementedError naming the scan method that asked for it. Because the module's own
// attribute comes first, a class set on kirv.snapshots under that name is the one returned.
py::object pipeline_class(const char* method, const char* name) {
    py::module_ m = require(kModule);
    if (py::hasattr(m, name)) return m.attr(name);
    if (bind_from(m, "kirv.pipelines", name)) return m.attr(name);
    raise(PyExc_NotImplementedError, std::string(method) + " needs the pipeline " + name +
                                         ", which this build of kirv does not have yet.");
}

// Ends in a ValueError for whatever it is given: the caller decides that the dataset is of the
// wrong kind, and this function only words the refusal. It must not be called as a test.
void refuse_dataset_kind(py::handle dataset) {
    py::object cls = py::reinterpret_borrow<py::object>((PyObject*)Py_TYPE(dataset.ptr()));
    raise(PyExc_ValueError,
          "The snapshot (class " + py::str(cls).cast<std::string>() +
              ") does  not contain an appropriate dataset for this scan. The scan compares the groups of a protected "
              "attribute, which a bias dataset keeps: create the snapshot with "
              "dataset=kirv.BiasDatasetBuilder.dataset(frame, label=..., bias_params=...).");
}

// ---------------------------------------------------------------------------------------------
// Result tables
// ---------------------------------------------------------------------------------------------

namespace {

// Values that a cell can share with its record because they cannot change. The exact checks leave
// subclasses out: numpy.float64 derives from float, yet fails PyFloat_CheckExact and is copied by
// a later branch of cell_copy. PyBool_Check is needed because True and False fail
// PyLong_CheckExact.
bool is_scalar(py::handle v) {
    PyObject* o = v.ptr();
    return o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyUnicode_CheckExact(o);
}

// Looks one level deep, which is what makes a shallow copy enough: [1, "a"] passes, while [1, [2]]
// fails because a shallow copy would share the inner list. An empty container passes too.
bool all_scalars(py::handle seq) {
    for (auto item : seq)
        if (!is_scalar(item)) return false;
    return true;
}

// A cell's copy of a field value: a record becomes the dictionary of its fields, an array is
// copied once, a list or tuple of plain values item by item, anything else deep-copied.
py::object cell_copy(py::handle v) {
    if (is_scalar(v)) return py::reinterpret_borrow<py::object>(v);
    // The frame gets its own buffer, so writing to the record's array later does not change the
    // table.
    if (py::isinstance<py::array>(v)) return v.attr("copy")();
    PyObject* o = v.ptr();
    if ((PyList_CheckExact(o) || PyTuple_CheckExact(o)) && all_scalars(v))
        return builtin(PyList_CheckExact(o) ? "list" : "tuple")(v);
    if ((PySet_CheckExact(o) || PyFrozenSet_CheckExact(o)) && all_scalars(v))
        return builtin(PySet_CheckExact(o) ? "set" : "frozenset")(v);
    // is_dataclass is true for a data class itself as well as for its instances, and asdict
    // refuses a class. Types are therefore kept out here and fall through to deepcopy, which
    // returns a class unchanged.
    if (!PyType_Check(o) && cached_attr("dataclasses", "is_dataclass")(v).cast<bool>())
        return cached_attr("dataclasses", "asdict")(v);
    return cached_attr("copy", "deepcopy")(v);
}

// One element of the output as a frame: a list of records of one data-class type gives one row
// per record and one column per field, in declaration order; anything else is left to the
// frame constructor.
py::object element_frame(py::handle element) {
    py::object DataFrame = cached_attr("pandas", "DataFrame");
    // An empty list has no first record to take the fields from, so its frame comes out without
    // columns; run_scan adds them afterwards.
    if (!PyList_Check(element.ptr()) || py::len(element) == 0) return DataFrame(element);
    py::handle first = PyList_GET_ITEM(element.ptr(), 0);
    PyTypeObject* type = Py_TYPE(first.ptr());
    if (!cached_attr("dataclasses", "is_dataclass")(first).cast<bool>()) return DataFrame(element);
    // One item of another type sends the whole list to the frame constructor. The comparison is
    // exact, so a subclass counts as another type: the columns come from the first record, and any
    // fields the subclass adds would be lost.
    for (auto item : element)
        if (Py_TYPE(item.ptr()) != type) return DataFrame(element);
    std::vector<py::str> names;
    for (auto f : cached_attr("dataclasses", "fields")(first)) names.push_back(f.attr("name"));
    py::list rows;
    for (auto item : element) {
        py::dict row;
        // Only the outer record is spread over columns. A field that holds a record of its own
        // becomes a single cell with a dictionary in it.
        for (auto& name : names) row[name] = cell_copy(item.attr(name));
        rows.append(row);
    }
    py::list columns;
    for (auto& name : names) columns.append(name);
    // Naming the columns ties their order to the order in which the fields are declared, rather
    // than to what pandas derives from the row dictionaries.
    return DataFrame(rows, py::arg("columns") = columns);
}

}  // namespace

// Each element becomes one frame and the order is kept, so a tuple of three lists gives three
// frames. run_scan relies on this when it matches frames to record names by position.
py::tuple output_to_dataframe(py::handle output) {
    py::list frames;
    for (auto element : output) frames.append(element_frame(element));
    return py::tuple(frames);
}

// ---------------------------------------------------------------------------------------------
// Snapshot
// ---------------------------------------------------------------------------------------------

namespace {

// The features that matter most to the model, most important first (at most twenty), by
// permutation importance on the validation split. A new ranking replaces the old one. A model not
// fitted yet is fitted on the training rows first (a target of one class is refused before).
void calculate_significant_features(py::handle self) {
    py::object dataset = self.attr("dataset");
    py::object backend = import_from("kirv.datasets.backend", "DataBackend");
    // Only a pandas dataset is ranked. With another backend, no dataset or no model, the function
    // returns quietly and leaves significant_features as it was.
    if (dataset.is_none() || !py::object(dataset.attr("data_backend")).equal(backend.attr("PANDAS"))) return;
    py::object model = self.attr("model");
    if (!truthy(model)) return;
    if (!truthy(model.attr("model_fitted"))) {
        // The one-class check is made only for a model that has a `model_architecture`; `fit` is
        // called either way. It fits the snapshot's own model object, not a copy, so the caller's
        // model is changed.
        if (!py::getattr(model, "model_architecture", py::none()).is_none())
            steps::refuse_single_class_training("snapshots.create with enable_significance_calculation=True", dataset);
        model.attr("fit")(dataset.attr("features_training"), dataset.attr("target_training"));
    }
    // Each feature is shuffled 30 times and its loss of score averaged; the fixed random_state
    // makes the shuffles the same from run to run. No scorer is passed, so scikit-learn uses the
    // model's own `score` method, which the wrapper must therefore have.
    py::object result = cached_attr("sklearn.inspection", "permutation_importance")(
        model, dataset.attr("features_validation"), dataset.attr("target_validation"), py::arg("n_repeats") = 30,
        py::arg("random_state") = 0);
    // argsort puts the least important feature first, so the loop below walks from the end.
    // Importances 0.1, 0.5 and 0.3 give the positions 0, 2, 1 and so the ranking 1, 2, 0. The
    // positions count the columns of features_validation, so feature_names must list the features
    // in that same order.
    py::object order = cached_attr("numpy", "argsort")(result.attr("importances_mean"));
    py::object names = builtin("list")(dataset.attr("feature_names"));
    py::list ranking;
    py::list positions = order.attr("tolist")();
    for (Py_ssize_t k = py::len(positions) - 1; k >= 0 && py::len(ranking) < 20; --k) ranking.append(names[positions[k]]);
    py::object features = self.attr("significant_features");
    if (PyList_Check(features.ptr())) {
        // The contents are replaced in place, so code that already holds this list sees the new
        // ranking. The end PY_SSIZE_T_MAX is clipped to the list's length, which makes the slice
        // cover the whole list. Any other value, such as None, is replaced by assignment.
        if (PyList_SetSlice(features.ptr(), 0, PY_SSIZE_T_MAX, ranking.ptr()) != 0) throw py::error_already_set();
    } else {
        self.attr("significant_features") = ranking;
    }
}

// What a new snapshot must hold to be stored and scanned: a dataset of the library, a comparison
// dataset of the library (or None) and a model wrapper instance (or None). Refused with a message that
// says what to pass instead, before anything is recorded.
void check_parts(py::handle self) {
    db::handlers::check_storable_snapshot(self);
    if (self.attr("dataset").is_none())
        raise(PyExc_ValueError,
              "Snapshot has no base dataset: the snapshot " + py::repr(self.attr("name")).cast<std::string>() +
                  " was given dataset=None, and every scan reads its dataset. Pass the data as a kirv dataset: "
                  "dataset=kirv.BiasDatasetBuilder.dataset(frame, label=..., bias_params=...) for the bias scans, "
                  "or kirv.SimpleDatasetBuilder.dataset(frame, label=...)");
    py::object abstract_dataset = import_from("kirv.datasets", "AbstractDataset");
    for (const char* field : {"dataset", "comparison_dataset"}) {
        py::object value = self.attr(field);
        // None can only be the comparison dataset here, since a missing base dataset was refused
        // above.
        if (value.is_none() || py::isinstance(value, abstract_dataset)) continue;
        std::string hint = py::isinstance(value, cached_attr("pandas", "DataFrame"))
                               ? " (wrap a data frame with kirv.SimpleDatasetBuilder.dataset or kirv.BiasDatasetBuilder.dataset)"
                               : "";
        raise(PyExc_TypeError, std::string(field) + " must be a kirv dataset (an AbstractDataset) or None, not " +
                                   type_name(value) + hint);
    }
    py::object model = self.attr("model");
    py::object base_model = import_from("kirv.model", "BaseModel");
    if (model.is_none() || py::isinstance(model, base_model)) return;
    // Catches `model=Model` written where `model=Model(...)` was meant. PyObject_IsSubclass
    // answers 1, 0 or, on an error, -1, so the result is compared with 1 and not merely tested for
    // being nonzero.
    if (PyType_Check(model.ptr()) && PyObject_IsSubclass(model.ptr(), base_model.ptr()) == 1)
        raise(PyExc_TypeError, "model must be a model instance, not the class " +
                                   py::str(model.attr("__qualname__")).cast<std::string>() + ": call it, as in " +
                                   py::str(model.attr("__qualname__")).cast<std::string>() + "()");
    // An answer of -1 above leaves a Python error pending. It is cleared so that the TypeError
    // below is the one the caller sees.
    PyErr_Clear();
    raise(PyExc_TypeError, "model must be a kirv model (a kirv.model.BaseModel such as kirv.model.Model, which wraps "
                           "an estimator: Model(model_architecture=estimator)) or None, not " + type_name(model));
}

// Turns a newly built object into a recorded snapshot: checks first, then the optional ranking,
// then the SNAPSHOT_CREATED event. This order matters, because a refusal in the first two steps
// happens before the event and has no records to take back.
void post_init(py::handle self) {
    // An id means that the snapshot is already stored. from_record and from_json pass one, and
    // their dataset=None would be refused by check_parts; only id=None, which create passes, goes
    // on from here.
    if (!self.attr("id").is_none()) return;
    check_parts(self);
    check_readings(self);
    // The ranking is made before the event is sent, so whatever handles SNAPSHOT_CREATED already
    // finds the names in significant_features.
    if (truthy(self.attr("enable_significance_calculation"))) calculate_significant_features(self);
    // A snapshot is stored whole or not at all: when a handler fails after others stored their
    // records (the snapshot's, a histogram summary, a data profile), every record this creation
    // stored goes again, so a failed creation leaves no row and a retry under the same name stands
    // alone.
    db::handlers::CreationRecords made;
    // `made` is declared just before the try so that it exists while the handlers store their
    // records and is still there for the catch block to discard them.
    try {
        handle_event()(event("SNAPSHOT_CREATED"), self);
    } catch (...) {
        // An interrupt does not stop the removal: it is handed on once the records are gone.
        HeldInterrupts held(HeldInterrupts::Waiting::Hold);
        // A failed removal is only logged, so the error that stopped the creation remains the one
        // the caller gets.
        try {
            made.discard(self);
        } catch (py::error_already_set& undo) {
            get_logger("kirv.snapshots").attr("warning")(
                "Could not remove the records of the snapshot whose creation failed: " + std::string(undo.what()));
        }
        // When an interrupt is handed on here, the `throw` below is not reached and the interrupt
        // leaves in place of the creation's error.
        held.end();
        throw;
    }
}

// Rebuilds a stored snapshot's description without its contents: dataset, model,
// comparison_dataset and bias_params are None and must be set before anything reads them. Passing
// the stored id is what keeps post_init from checking and recording the snapshot a second time.
// Stage and status are passed on as the record holds them.
py::object from_record(py::handle cls, py::handle record, py::handle project) {
    return cls(py::arg("id") = record.attr("id"), py::arg("name") = record.attr("name"), py::arg("dataset") = py::none(),
               py::arg("model") = py::none(), py::arg("project") = project, py::arg("comparison_dataset") = py::none(),
               py::arg("bias_params") = py::none(), py::arg("stage") = record.attr("stage"),
               py::arg("status") = record.attr("status"),
               py::arg("significant_features") = split_features(record.attr("significant_features")),
               py::arg("pipeline_id") = record.attr("pipeline_id"), py::arg("run_id") = record.attr("run_id"));
}

// The counterpart of from_record for an item of the dashboard, with the same fields left as None.
py::object from_json(py::handle cls, py::handle item, py::handle project) {
    // Keys are read by subscript, so a missing one raises KeyError. get_all names the same seven
    // keys to fetch_items, and the two lists must change together.
    auto at = [&](const char* key) { return py::object(item[py::str(key)]); };
    return cls(py::arg("id") = at("id"), py::arg("name") = at("name"), py::arg("dataset") = py::none(),
               py::arg("model") = py::none(), py::arg("project") = project, py::arg("comparison_dataset") = py::none(),
               py::arg("bias_params") = py::none(), py::arg("stage") = at("stage"), py::arg("status") = at("status"),
               py::arg("significant_features") = split_features(at("significant_features")),
               py::arg("pipeline_id") = at("pipeline_id"), py::arg("run_id") = at("run_id"));
}

// Identity goes by id alone: two objects with the same id are equal even when their other fields
// differ, as a local and a dashboard copy may. A snapshot without an id equals nothing, not even
// itself.
py::object snapshot_eq(py::handle a, py::handle b) {
    if (!py::isinstance(b, snapshot_class())) return py::bool_(false);
    if (a.attr("id").is_none()) return py::bool_(false);
    // When only `b` lacks an id, a string's `__eq__` returns NotImplemented. Python then asks `b`
    // in turn, whose own test for None answers False.
    return a.attr("id").attr("__eq__")(b.attr("id"));
}

py::object get_validator(py::handle self) {
    return import_from("kirv.expectations", "get_validator")(self.attr("dataset"));
}

// ---------------------------------------------------------------------------------------------
// SnapshotManager
// ---------------------------------------------------------------------------------------------

py::object create(py::handle manager, Args& a) {
    py::object details = import_from("kirv.config", "get_pipeline_details")();
    py::object pipeline_id = a.named("pipeline_id"), run_id = a.named("pipeline_run_id");
    // The two values fall back separately, so a caller can give pipeline_id and still take the run
    // id from the enclosing block. A value the caller gives is never replaced.
    if (pipeline_id.is_none() && !details.is_none()) pipeline_id = details.attr("name");
    if (run_id.is_none() && !details.is_none()) run_id = details.attr("run_id");
    py::dict params = py::reinterpret_borrow<py::dict>(a.named("params"));
    // The loop further down copies `params` over the values set here. Without this refusal a
    // caller could pass id and so skip the checks and the recording in post_init, or pass project
    // and attach the snapshot to another project.
    for (auto* name : kCreateSets)
        if (params.contains(name)) raise(PyExc_TypeError, std::string("create() got an unexpected keyword argument '") + name + "'");
    py::dict kwargs;
    // No id marks the snapshot as new, which is what makes post_init check and record it.
    kwargs["id"] = py::none();
    kwargs["name"] = a.named("name");
    kwargs["dataset"] = a.named("dataset");
    kwargs["comparison_dataset"] = a.named("comparison_dataset");
    kwargs["model"] = a.named("model");
    kwargs["project"] = manager.attr("_project");
    kwargs["generate_data_profiles"] = a.named("generate_data_profiles");
    kwargs["enable_significance_calculation"] = a.named("enable_significance_calculation");
    kwargs["pipeline_id"] = pipeline_id;
    kwargs["run_id"] = run_id;
    for (auto item : params) kwargs[item.first] = item.second;
    // Checks, ranking and recording all happen inside this call, through `__post_init__`. Null
    // means that one of them raised; otherwise the call returns a new reference, which
    // reinterpret_steal takes over without counting it again.
    PyObject* made = PyObject_Call(snapshot_class().ptr(), py::tuple().ptr(), kwargs.ptr());
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

py::object get_by_id(py::handle manager, py::handle snapshot_id) {
    // Gives None for an unknown id. The snapshot is built inside the callback, while the session
    // that loaded the record is still at hand.
    return db::models::reading([&](py::handle session) {
        py::object record = session.attr("get")(snapshot_record_class(), snapshot_id);
        if (record.is_none()) return py::object(py::none());
        return from_record(snapshot_class(), record, manager.attr("_project"));
    });
}

// The project's first snapshot of that name, oldest first.
py::object get_by_name(py::handle manager, py::handle name) {
    py::object Record = snapshot_record_class();
    py::object project = manager.attr("_project");
    return db::models::reading([&](py::handle session) {
        // On a mapped column `__eq__` builds an SQL condition instead of a truth value, and filter
        // joins the two with AND. Ordering by id after `created` settles ties, so among rows with
        // the same creation time the same one comes first on every call.
        py::object record = session.attr("query")(Record)
                                .attr("filter")(Record.attr("name").attr("__eq__")(name),
                                                Record.attr("project_id").attr("__eq__")(project.attr("id")))
                                .attr("order_by")(Record.attr("created"), Record.attr("id"))
                                .attr("first")();
        if (record.is_none()) return py::object(py::none());
        return from_record(snapshot_class(), record, project);
    });
}

// Lists the stored snapshots, oldest first, and then those that only the dashboard has. The first
// snapshot seen for an id is kept, so the local one wins over the dashboard's: stored a and b with
// b and c from the dashboard give a, b, c.
py::list get_all(py::handle manager) {
    py::object Record = snapshot_record_class();
    py::object project = manager.attr("_project");
    py::object cls = snapshot_class();
    // The rows become snapshots inside the callback, so the request to the dashboard further down
    // no longer needs the session.
    py::list stored = db::models::reading([&](py::handle session) {
        py::list made;
        for (auto record : session.attr("query")(Record)
                               .attr("filter")(Record.attr("project_id").attr("__eq__")(project.attr("id")))
                               .attr("order_by")(Record.attr("created"), Record.attr("id"))
                               .attr("all")())
            made.append(from_record(cls, record, project));
        return py::object(made);
    });
    py::list out;
    py::set ids;
    auto add = [&](py::object snapshot) {
        py::object id = snapshot.attr("id");
        // Snapshots without an id cannot be matched with one another, so they are all kept.
        if (!id.is_none()) {
            if (ids.contains(id)) return;
            ids.add(id);
        }
        out.append(snapshot);
    };
    for (auto snapshot : stored) add(py::reinterpret_borrow<py::object>(snapshot));
    py::dict args;
    args["project"] = project.attr("id");
    using dashboard::Member;
    for (auto item : dashboard::fetch_items("/api/sync/snapshot", "snapshots",
                                            {{"id", Member::Id}, {"name", Member::Text}, {"stage", Member::Any},
                                             {"status", Member::Any}, {"significant_features", Member::OptionalText},
                                             {"pipeline_id", Member::OptionalText}, {"run_id", Member::OptionalText}},
                                            args))
        add(from_json(cls, item, project));
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

namespace {

// The order of the steps matters. The imported names are set first because the field types read
// them back from `m`; Snapshot comes next because the manager's annotations name it;
// SnapshotManager follows.
void init(py::module_& m) {
    m.doc() = "Define the Kirv Snapshot class";
    for (auto* name : {"Any", "Dict", "List", "Optional", "Tuple"}) m.attr(name) = typing_attr(name);
    m.attr("pd") = mod("pandas");
    m.attr("dataclass") = cached_attr("dataclasses", "dataclass");
    m.attr("field") = cached_attr("dataclasses", "field");
    m.attr("Events") = import_from("kirv.db.events", "Events");
    m.attr("handle_event") = import_from("kirv.db.events", "handle_event");
    m.attr("SnapshotRecord") = snapshot_record_class();
    m.attr("get_session") = import_from("kirv.db.models", "get_session");
    m.attr("ScanType_") = import_from("kirv.db.models.scan", "ScanType_");
    m.attr("BiasParams") = import_from("kirv.biasparams", "BiasParams");
    m.attr("Store") = import_from("kirv.store", "Store");
    m.attr("DEFAULT_ISSUE_LIMIT") = import_from("kirv.pipeline", "DEFAULT_ISSUE_LIMIT");
    m.attr("BiasDataset") = import_from("kirv.datasets", "BiasDataset");
    m.attr("AbstractDataset") = import_from("kirv.datasets", "AbstractDataset");
    m.attr("DataBackend") = import_from("kirv.datasets.backend", "DataBackend");
    m.attr("BaseModel") = import_from("kirv.model", "BaseModel");
    m.attr("use_config_for_missing_args") = import_from("kirv.config", "use_config_for_missing_args");
    py::object stage = import_from("kirv.snapshot_stage", "SnapshotStage");
    py::object status = import_from("kirv.snapshot_stage", "SnapshotStatus");
    m.attr("SnapshotStage") = stage;
    m.attr("SnapshotStatus") = status;
    // The result is not looked at: a pipeline that cannot be bound now is tried again by
    // pipeline_class when a scan needs it, and only then does its absence raise.
    for (auto* name : {"AccuracyMetricsScanPipeline", "BiasMetricsScanPipeline", "IdentifyFeatureDriftPipeline",
                       "IdentifyTargetDriftPipeline", "IdentifyConceptDriftPipeline"})
        bind_from(m, "kirv.pipelines", name);

    py::object opt = typing_attr("Optional");
    py::object str_t = builtin("str"), bool_t = builtin("bool");
    auto fn = [](const char* name, std::vector<Param> params, Impl impl, const char* doc = nullptr,
                 py::object returns = py::object()) {
        return method(kModule, "Snapshot", name, std::move(params), std::move(impl), doc, std::move(returns));
    };
    auto none_result = []() { return py::object(py::none()); };

    py::dict ns;
    // A data class calls this at the end of its generated `__init__`, when every field is set, so
    // post_init can read them all.
    ns["__post_init__"] = fn("__post_init__", {p("self")}, [none_result](Args& a) {
        post_init(a[0]);
        return none_result();
    }, "Update and store *new* snapshots to the database");
    ns["__eq__"] = fn("__eq__", {p("self"), p("b")}, [](Args& a) { return snapshot_eq(a[0], a.named("b")); });
    // Agrees with `__eq__`: equal snapshots share an id and therefore a hash. Those without an id
    // all hash like None and still compare unequal. The hash follows the id, so the id must not
    // change while the snapshot is in a set or is a dictionary key.
    ns["__hash__"] = fn("__hash__", {p("self")}, [](Args& a) { return py::object(py::int_(py::hash(a[0].attr("id")))); });
    ns["from_record"] = classmethod(fn("from_record", {p("cls"), p("record"), p("project").ann("Project")},
                                       [](Args& a) { return from_record(a[0], a.named("record"), a.named("project")); },
                                       "Create a snapshot from a db record"));
    ns["from_json"] = classmethod(fn("from_json", {p("cls"), p("record_json").ann(builtin("dict")), p("project").ann("Project")},
                                     [](Args& a) { return from_json(a[0], a.named("record_json"), a.named("project")); },
                                     "Create a snapshot from json"));
    ns["get_validator"] = fn("get_validator", {p("self")}, [](Args& a) { return get_validator(a[0]); },
                             "Get Great Expectations validator. Requires GE Python module to be installed");
    // Both metric getters return the whole store; neither picks out the metrics of its own kind.
    ns["get_bias_metrics"] = fn("get_bias_metrics", {p("self")}, [](Args& a) { return py::object(a[0].attr("store")); },
                                "Get Bias Metrics");
    ns["get_accuracy_metrics"] = fn("get_accuracy_metrics", {p("self")},
                                    [](Args& a) { return py::object(a[0].attr("store")); }, "Get Accuracy Metrics");
    ns["evaluate_bias"] = fn("evaluate_bias", {p("self")}, [none_result](Args&) { return none_result(); },
                             "Evaluate Snapshot Bias");
    ns["evaluate_data_leakage"] = fn("evaluate_data_leakage", {p("self")}, [none_result](Args&) { return none_result(); },
                                     "Evaluate Data Leakage");
    // Lets a caller rank again on an existing snapshot. Unlike creation, this sends no event, so
    // the new ranking is only set on the object.
    ns["calculate_significant_features"] = fn("calculate_significant_features", {p("self")}, [none_result](Args& a) {
        calculate_significant_features(a[0]);
        return none_result();
    });
    // Has to come before make_dataclass, which takes the methods of the class from `ns`.
    add_scan_methods(ns);

    py::object opt_dataset = opt[m.attr("AbstractDataset")];
    // The order here is the order of positional arguments, and a data class wants the fields
    // without a default first. The first six have none, comparison_dataset among them, which is
    // why from_record and from_json pass it even though it is None.
    std::vector<Field> fields = {
        field("id", opt[str_t]),
        field("name", str_t),
        field("dataset", opt_dataset),
        field("model", opt[m.attr("BaseModel")]),
        field("project", py::str("Project")),
        field("comparison_dataset", opt_dataset),
        with_default("bias_params", opt[m.attr("BiasParams")], py::none()),
        with_default("stage", stage, stage.attr("PRE_PRODUCTION")),
        with_default("status", status, status.attr("INITIAL")),
        field_factory("store", m.attr("Store"), m.attr("Store")),
        field_factory("significant_features", typing_attr("List")[str_t], builtin("list")),
        field("generate_data_profiles", bool_t, false),
        field("enable_significance_calculation", bool_t, false),
        with_default("pipeline_id", opt[str_t], py::none()),
        with_default("run_id", opt[str_t], py::none()),
    };
    DataclassOptions options;
    // No field-by-field comparison is wanted: equality and hash are the two id-based functions put
    // into `ns` above.
    options.eq = false;
    m.attr("Snapshot") = make_dataclass(kModule, "Snapshot", fields, ns, options);

    static const char* const kCreateDoc =
        "Create a snapshot instance: record a dataset and a model of this project to scan.\n\n"
        "        Every argument is given by name; `name`, `dataset` and `model` have no default and must\n"
        "        always be given (`model=None` where the scans need no model).\n\n"
        "        :param name: the snapshot's name; each call records a new snapshot, so a second one of\n"
        "            the same name is listed beside the first (`get_by_name` finds the oldest)\n"
        "        :param dataset: the kirv dataset to scan (`kirv.BiasDatasetBuilder.dataset` or\n"
        "            `kirv.SimpleDatasetBuilder.dataset`); the metric scans measure its validation rows\n"
        "        :param model: (required) a kirv model: `kirv.model.DefaultRandomForestClassifier()` (or\n"
        "            `DefaultXGBoostClassifier`, `DefaultLogisticRegression`), fitted on the dataset's\n"
        "            training rows by the first scan that needs it; `kirv.model.Model(model_architecture=\n"
        "            estimator)` for an estimator of your own; `kirv.model.PrecalculatedModel(frame, column)`\n"
        "            for predictions made elsewhere; or `model=None`, given explicitly, for the drift, leakage\n"
        "            and data-issue scans and for metric scans of a dataset that holds its predictions\n"
        "            (`prediction=`)\n"
        "        :param comparison_dataset: a second dataset (later data, say) for the drift and data-issue\n"
        "            scans to compare with `dataset`\n"
        "        :param bias_params: a `kirv.biasparams.BiasParams` naming the protected column, its\n"
        "            privileged and unprivileged values and the outcome labels; the bias, root-cause bias,\n"
        "            bias-source and leakage scans need it (given here: the dataset's own are not read)\n"
        "        :param generate_data_profiles: record a profile of each feature too\n"
        "        :param enable_significance_calculation: rank the features by the model's importances into\n"
        "            `significant_features` (fits the model now when it is not fitted)\n"
        "        :param pipeline_id, pipeline_run_id: the pipeline run the snapshot belongs to (default: the\n"
        "            enclosing `kirv.config.kirv_pipeline_details` block, if any)\n"
        "        Further keyword arguments (`bias_params` among them) set the snapshot's fields of those\n"
        "        names, such as `stage` (a `kirv.snapshot_stage.SnapshotStage`) and `status`.\n"
        "        :return: the new `Snapshot`, stored; an argument refused stores nothing.\n\n"
        "        Example::\n\n"
        "            snapshot = project.snapshots.create(name=\"q3\", dataset=first, comparison_dataset=later,\n"
        "                                                model=DefaultRandomForestClassifier(), bias_params=params)\n"
        "        ";
    auto mfn = [](const char* name, std::vector<Param> params, Impl impl, const char* doc = nullptr,
                  py::object returns = py::object()) {
        return method(kModule, "SnapshotManager", name, std::move(params), std::move(impl), doc, std::move(returns));
    };
    py::dict mns;
    // The project is all that a manager holds. Each of its methods reads it when called, so new
    // and rebuilt snapshots alike get this same project object.
    mns["__init__"] = mfn("__init__", {p("self"), p("_project").ann("Project")}, [none_result](Args& a) {
        a[0].attr("_project") = a.named("_project");
        return none_result();
    });
    // name, dataset and model have no default, so leaving out model is an error even where None
    // would do. The argument pipeline_run_id ends up in the field run_id, and `params` collects
    // the remaining keywords for create to check.
    mns["create"] = mfn("create",
                        {p("self"), p_kwonly("name").ann(str_t), p_kwonly("dataset").ann(m.attr("AbstractDataset")),
                         p_kwonly("model").ann(m.attr("BaseModel")),
                         p_kwonly("comparison_dataset").def(py::none()).ann(opt_dataset),
                         p_kwonly("generate_data_profiles", false).ann(bool_t),
                         p_kwonly("enable_significance_calculation", false).ann(bool_t),
                         p_kwonly("pipeline_id").def(py::none()).ann(opt[str_t]),
                         p_kwonly("pipeline_run_id").def(py::none()).ann(opt[str_t]), p_kwargs("params")},
                        [](Args& a) { return create(a[0], a); }, kCreateDoc, m.attr("Snapshot"));
    mns["get_by_id"] = mfn("get_by_id", {p("self"), p("snapshot_id").ann(str_t)},
                           [](Args& a) { return get_by_id(a[0], a.named("snapshot_id")); }, "Get a snapshot by ID",
                           opt[m.attr("Snapshot")]);
    mns["get_by_name"] = mfn("get_by_name", {p("self"), p("name").ann(str_t)},
                             [](Args& a) { return get_by_name(a[0], a.named("name")); }, "Get a snapshot by name",
                             opt[m.attr("Snapshot")]);
    mns["get_all"] = mfn("get_all", {p("self")}, [](Args& a) { return py::object(get_all(a[0])); }, "List all snapshots",
                         typing_attr("List")[m.attr("Snapshot")]);
    m.attr("SnapshotManager") = make_class(kModule, "SnapshotManager", py::tuple(), mns);

    // Python callers get the same conversion that run_scan applies, but without its filling in of
    // columns: an empty list comes back as a frame with none.
    def(m, "output_to_dataframe", {p("output").ann(typing_attr("Tuple")[py::make_tuple(typing_attr("Any"), py::ellipsis())])},
        [](Args& a) { return py::object(output_to_dataframe(a.named("output"))); });
}

}  // namespace

}  // namespace kirv::snapshots

// Stands outside the namespace, so init is named in full.
KIRV_MODULE("kirv.snapshots", kirv::snapshots::init);
