// The recording handlers: projects, datasets, snapshots and scans raise events; the functions here
// turn each event into records of the local database, commit them in one transaction per event and
// hand every new or changed record to the dashboard client.
//
// A handler that fails rolls the thread's session back before the error goes on, so the session
// stays usable and nothing half-assigned is committed later by an unrelated handler; the next call
// reconnects when the connection was lost.
#include "interp/interp.hpp"
#include "interp/interrupts.hpp"
#include "interp/json_values.hpp"
#include "interp/names.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "kirv/config.hpp"
#include "kirv/dashboard.hpp"
#include "kirv/db/handlers.hpp"
#include "kirv/db/models/records.hpp"
#include "kirv/projects.hpp"

namespace kirv::db::handlers {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

const char* kModule = "kirv.db.handlers";

py::module_ models() { return require("kirv.db.models"); }
py::object record(const char* name) { return models().attr(name); }

// The record classes that a scan's results are built from, looked up once per scan.
struct ResultRecords {
    py::object segment = record("Segment"), issue = record("Issue"), aggregate = record("IssueAggregate"),
               metric = record("Metric");
};
py::object events() { return import_from("kirv.db.events", "Events"); }
py::object event(const char* member) { return events().attr(member); }

py::object log() { return get_logger(kModule); }

// Raises `member` for a record, once it is committed. The event's handlers (a post to the dashboard,
// the user's own) are no part of the write: an interrupt reaches them.
void announce(py::object member, py::handle record_obj) {
    interp::PassedInterrupts passed;
    import_from("kirv.db.events", "handle_event")(member, record_obj);
}

py::object utcnow() { return mod("datetime").attr("datetime").attr("utcnow")(); }

bool is_text(py::handle h) { return PyUnicode_Check(h.ptr()); }

// The text a record keeps of a value: its `str`, escaped when it holds a NUL or could be read as
// an escape (`recorded_text`), since data values (a category, a label, an id) reach the texts of
// the scan results.
py::object text_of(py::handle h) { return recorded_text(exact_text(h)); }

// The text a record keeps of a segment's rule: its `str` with a NUL in the escape the rules read
// (`recorded_rule`), so that the recorded rule still selects the segment's rows.
py::object rule_of(py::handle h) { return recorded_rule(exact_text(h)); }

// A real number (an integer, a NumPy scalar, a float) as the interpreter's float; anything else as
// it came. Record columns of floating-point type then hold plain floats on every engine.
py::object as_float(py::handle v) {
    if (v.is_none() || PyFloat_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    if (PyLong_CheckExact(v.ptr()) || PyFloat_Check(v.ptr())) {
        double d = PyFloat_AsDouble(v.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return py::float_(d);
    }
    if (py::isinstance(v, cached_attr("numbers", "Real"))) return builtin("float")(v);
    return py::reinterpret_borrow<py::object>(v);
}

// A threshold bound as the threshold columns hold it: a real number as a float; a date or point in
// time (the interpreter's, pandas' or NumPy's) as seconds since 1970-01-01 UTC (a time without zone
// taken as UTC) and a duration as seconds, so the range of a date column is kept; None as it is;
// anything else, a missing time included, as NaN.
py::object threshold_number(py::handle v) {
    if (v.is_none()) return py::none();
    if (!PyBool_Check(v.ptr()) && py::isinstance(v, cached_attr("numbers", "Real"))) return as_float(v);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const bool time = py::isinstance(v, cached_attr("datetime", "date")) ||
                      py::isinstance(v, cached_attr("numpy", "datetime64"));
    const bool duration = py::isinstance(v, cached_attr("datetime", "timedelta")) ||
                          py::isinstance(v, cached_attr("numpy", "timedelta64"));
    if (!time && !duration) return py::float_(nan);
    py::object value = cached_attr("pandas", time ? "Timestamp" : "Timedelta")(v);
    if (truthy(cached_attr("pandas", "isna")(value))) return py::float_(nan);
    if (!time) return value.attr("total_seconds")();
    if (!value.attr("tzinfo").is_none()) value = value.attr("tz_convert")("UTC").attr("tz_localize")(py::none());
    py::object epoch = cached_attr("pandas", "Timestamp")(py::int_(0));
    return (value - epoch).attr("total_seconds")();
}

// The function name of a metric or measure that is set, "" otherwise.
py::object function_name(py::handle fn) {
    if (!truthy(fn)) return py::str("");
    return recorded_text(fn.attr("__name__"));
}

// Runs `body` with the thread's session as a write (models::writing): on any failure the session is
// rolled back and the error goes on unchanged.
template <class Body>
void recording(Body&& body) {
    models::writing([&](py::handle session) { body(py::reinterpret_borrow<py::object>(session)); });
}

// The data record of a dataset: keyed by name (its id when the name is empty) and checksum.
// `made`, when given, is set when the record is new.
py::object data_record(py::handle session, py::handle dataset, bool* made = nullptr);

py::object find_or_make(py::handle session, py::handle record_type, py::handle kwargs, bool* made);

}  // namespace

// ---------------------------------------------------------------------------------------------
// Record lookup
// ---------------------------------------------------------------------------------------------

py::object get_record(py::handle session, py::handle record_type, py::handle kwargs) {
    PyObject* q = PyObject_Call(session.attr("query")(record_type).attr("filter_by").ptr(), py::tuple().ptr(),
                                kwargs.ptr());
    if (!q) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(q).attr("one_or_none")();
}

// The matching record, or a new one made from the keys and added to the session at once, so that a
// second look-up for the same keys (after the session's automatic flush) finds it. A miss is looked
// up again under the records lock, which the caller's commit releases: another process may have
// made the record in the meantime, and none makes it while the lock is held.
py::object get_or_create(py::handle session, py::handle record_type, py::handle kwargs) {
    return find_or_make(session, record_type, kwargs, nullptr);
}

namespace {

py::object find_or_make(py::handle session, py::handle record_type, py::handle kwargs, bool* made) {
    if (made) *made = false;
    py::object found = get_record(session, record_type, kwargs);
    if (!found.is_none()) return found;
    models::lock_records(session);
    found = get_record(session, record_type, kwargs);
    if (!found.is_none()) return found;
    PyObject* rec = PyObject_Call(record_type.ptr(), py::tuple().ptr(), kwargs.ptr());
    if (!rec) throw py::error_already_set();
    session.attr("add")(py::handle(rec));
    if (made) *made = true;
    return py::reinterpret_steal<py::object>(rec);
}

py::object data_record(py::handle session, py::handle dataset, bool* made) {
    if (dataset.is_none()) raise(PyExc_ValueError, "Snapshot has no base dataset");
    py::object name = dataset.attr("name");
    py::dict keys;
    keys["name"] = (is_text(name) && py::len(name) == 0) ? dataset.attr("id") : name;
    keys["hash"] = dataset.attr("overall_checksum");
    return find_or_make(session, record("Data"), keys, made);
}

}  // namespace

void push_content_to_dashboard(py::handle rec) { dashboard::submit_record(rec); }

// ---------------------------------------------------------------------------------------------
// Projects and datasets
// ---------------------------------------------------------------------------------------------

namespace {

// Keeps a project's KPIs (JSON without NaN) in its row of `projectkpis`, after the project record.
void store_kpis(py::handle session, py::handle project_rec, py::handle kpis) {
    session.attr("flush")();
    py::object Kpis = record("ProjectKpis");
    py::object value = projects::kpis_for_storage(kpis);
    py::object row = session.attr("get")(Kpis, project_rec.attr("id"));
    if (row.is_none())
        session.attr("add")(Kpis(py::arg("project_id") = project_rec.attr("id"), py::arg("kpis") = value));
    else
        row.attr("kpis") = value;
}

}  // namespace

// The local record of a user project. A project known only from the dashboard gets a local record
// under the dashboard's identifier on first use, so that what is recorded for it has a parent row.
py::object project_record(py::handle session, py::handle project, bool* made = nullptr) {
    py::object id = project.attr("id");
    py::object ProjectRecord = record("Project");
    py::object found = id.is_none() ? py::object(py::none()) : session.attr("get")(ProjectRecord, id);
    if (made) *made = found.is_none();
    if (!found.is_none()) return found;
    if (id.is_none()) raise(PyExc_ValueError, "The project " + py::repr(project.attr("name")).cast<std::string>() +
                                                  " has no identifier, so it has no record in the local database");
    py::object rec = ProjectRecord.attr("to_db")(session, project);
    rec.attr("id") = id;
    session.attr("add")(rec);
    store_kpis(session, rec, project.attr("kpis"));
    return rec;
}

void store_created_project(py::handle project) {
    recording([&](py::object session) {
        py::object rec = record("Project").attr("to_db")(session, project);
        session.attr("add")(rec);
        store_kpis(session, rec, project.attr("kpis"));
        session.attr("commit")();
        project.attr("id") = rec.attr("id");
        announce(event("DB_RECORD_CREATED"), rec);
    });
}

void store_updated_project(py::handle project) {
    recording([&](py::object session) {
        py::object rec = project_record(session, project);
        rec.attr("name") = project.attr("name");
        rec.attr("selection_criteria") = project.attr("_selection_criteria");
        session.attr("commit")();
        announce(event("DB_RECORD_CREATED"), rec);
    });
}

void store_created_dataset(py::handle dataset) {
    recording([&](py::object session) {
        // Under the records lock from the look-up on: processes storing the same dataset at once
        // find one data record, and each replaces the configuration the previous one stored.
        models::lock_records(session);
        py::object rec = data_record(session, dataset);
        py::object cfg = kirv::config::get_function_config();
        if (cfg.is_none()) cfg = kirv::config::get_config();
        rec.attr("config") = record("DataConfig")(py::arg("config_details") = cfg);
        py::object details = rec.attr("config").attr("config_details");
        if (!details.is_none() && py::hasattr(details, "get")) {
            py::object entry = details.attr("get")("dataset");
            if (!entry.is_none() && PyDict_Check(entry.ptr())) {
                py::object label = entry.attr("get")("label");
                // A target labelled by a date is recorded by its text, as an argument naming it is.
                if (label.is_none())
                    entry["label"] = json_ready(dataset.attr("target_name"), false, Tables::SettingsOnly, Scalars::AsText);
            }
        }
        session.attr("add")(rec);
        session.attr("commit")();
        announce(event("DB_RECORD_CREATED"), rec);
    });
}

void validate_permissions_to_run_pipeline(py::handle project) {
    recording([&](py::object session) {
        py::object user = record("User").attr("get_current_user")(session);
        if (!truthy(project.attr("id"))) return;
        project.attr("run_validated") = false;
        py::object rec =
            session.attr("query")(record("Project")).attr("filter_by")(py::arg("id") = project.attr("id")).attr("first")();
        if (rec.is_none())
            raise(PyExc_ValueError, "No project with the identifier " + py::repr(project.attr("id")).cast<std::string>() +
                                        " in the local database");
        bool owner = truthy(rec.attr("owner_id").attr("__eq__")(user.attr("id")));
        py::object Contributor = record("Contributor");
        py::object count = session.attr("query")(Contributor)
                               .attr("filter")(Contributor.attr("project_id").attr("__eq__")(rec.attr("id")),
                                               Contributor.attr("user_id").attr("__eq__")(user.attr("id")),
                                               Contributor.attr("read_only").attr("is_")(false))
                               .attr("count")();
        project.attr("run_validated") = owner || count.cast<long long>() != 0;
    });
}

// ---------------------------------------------------------------------------------------------
// Snapshots
// ---------------------------------------------------------------------------------------------

namespace {

// The creation in progress in this thread (the innermost, should a handler create a snapshot).
thread_local CreationRecords::Made* current_creation = nullptr;

// How many rows of `record_type` match `condition`.
long long count_where(py::handle session, py::handle record_type, py::handle condition) {
    return session.attr("query")(record_type).attr("filter")(condition).attr("count")().cast<long long>();
}

}  // namespace

void check_storable_snapshot(py::handle snapshot) {
    check_storable_text("the snapshot name", snapshot.attr("name"));
    check_storable_text("the snapshot's pipeline_id", snapshot.attr("pipeline_id"));
    check_storable_text("the snapshot's run_id", snapshot.attr("run_id"));
    check_storable_texts("the significant feature", snapshot.attr("significant_features"));
    for (const char* field : {"dataset", "comparison_dataset"}) {
        py::object dataset = snapshot.attr(field);
        if (!py::isinstance(dataset, import_from("kirv.datasets", "AbstractDataset"))) continue;  // refused elsewhere
        std::string whose = std::string("the ") + (std::string(field) == "dataset" ? "" : "comparison ") + "dataset's ";
        check_storable_text(whose + "name", py::getattr(dataset, "name", py::none()));
        check_storable_texts(whose + "column name", py::getattr(dataset, "all_feature_names", py::none()));
        check_storable_text(whose + "target name", py::getattr(dataset, "target_name", py::none()));
        check_storable_text(whose + "prediction name", py::getattr(dataset, "prediction_name", py::none()));
    }
    py::object model = snapshot.attr("model");
    if (!py::isinstance(model, import_from("kirv.model", "BaseModel"))) return;  // refused elsewhere
    check_storable_text("the model's NAME", py::getattr(model, "NAME", py::none()));
    check_storable_text("the model_label", py::getattr(model, "model_label", py::none()));
}

struct CreationRecords::Made {
    py::object snapshot_id = py::none(), project_id = py::none();
    std::vector<py::object> data_ids, model_ids, summary_ids, profile_ids;
    Made* outer = nullptr;
};

CreationRecords::CreationRecords() : made_(new Made()) {
    made_->outer = current_creation;
    current_creation = made_;
}

CreationRecords::~CreationRecords() {
    current_creation = made_->outer;
    delete made_;
}

void note_created_summary(py::handle id) {
    if (current_creation) current_creation->summary_ids.push_back(py::reinterpret_borrow<py::object>(id));
}

void note_created_profile(py::handle id) {
    if (current_creation) current_creation->profile_ids.push_back(py::reinterpret_borrow<py::object>(id));
}

void store_created_snapshot(py::handle snapshot) {
    recording([&](py::object session) {
        models::lock_records(session);
        bool data_new = false, comparison_new = false, model_new = false, project_new = false;
        py::object data = data_record(session, snapshot.attr("dataset"), &data_new);
        py::object comparison = snapshot.attr("comparison_dataset");
        py::object comparison_data =
            comparison.is_none() ? py::object(py::none()) : data_record(session, comparison, &comparison_new);
        py::object model = snapshot.attr("model");
        py::object model_rec = py::none();
        if (!model.is_none()) {
            py::dict keys;
            keys["architecture"] = model.attr("NAME");
            keys["label"] = model.attr("model_label");
            model_rec = find_or_make(session, record("Model"), keys, &model_new);
        }
        py::object project = snapshot.attr("project");
        py::object project_rec = project_record(session, project, &project_new);
        // The features by their text, as they are read back: a column labelled by a number is named by
        // the number's text.
        py::list feature_texts;
        for (auto f : snapshot.attr("significant_features")) feature_texts.append(exact_text(f));
        py::str features = py::str(",").attr("join")(feature_texts);
        py::object rec = record("Snapshot")(
            py::arg("name") = snapshot.attr("name"), py::arg("pipeline_id") = snapshot.attr("pipeline_id"),
            py::arg("run_id") = snapshot.attr("run_id"), py::arg("data") = data,
            py::arg("comparison_data") = comparison_data, py::arg("model") = model_rec,
            py::arg("project_id") = project_rec.attr("id"), py::arg("stage") = snapshot.attr("stage"),
            py::arg("status") = snapshot.attr("status"), py::arg("significant_features") = features);
        session.attr("add")(rec);
        session.attr("commit")();
        snapshot.attr("id") = rec.attr("id");
        if (CreationRecords::Made* made = current_creation) {
            made->snapshot_id = rec.attr("id");
            if (data_new) made->data_ids.push_back(data.attr("id"));
            if (comparison_new && !comparison_data.is(data)) made->data_ids.push_back(comparison_data.attr("id"));
            if (model_new) made->model_ids.push_back(model_rec.attr("id"));
            if (project_new) made->project_id = project_rec.attr("id");
        }
        announce(event("DB_RECORD_CREATED"), rec);
    });
}

void CreationRecords::discard(py::handle snapshot) {
    const Made& made = *made_;
    recording([&](py::object session) {
        session.attr("rollback")();
        models::lock_records(session);
        py::object Snapshot = record("Snapshot"), Data = record("Data"), Model = record("Model");
        py::object Summary = record("ChartSubmission"), Profile = record("DataFeatureProfile");
        auto remove = [&](py::handle record_type, py::handle id) {
            py::object found = session.attr("get")(record_type, id);
            if (!found.is_none()) session.attr("delete")(found);
            return !found.is_none();
        };
        if (!made.snapshot_id.is_none()) remove(Snapshot, made.snapshot_id);
        session.attr("flush")();
        // Whether a snapshot (another one: this one is gone) holds a dataset of the content `hash`,
        // asked of the database once per content (the profiles of a dataset share its content).
        py::dict in_use;
        auto content_in_use = [&](py::handle hash) {
            if (in_use.contains(hash)) return truthy(in_use[hash]);
            py::list holders;
            for (auto row : session.attr("query")(Data.attr("id")).attr("filter")(Data.attr("hash").attr("__eq__")(hash)).attr("all")())
                holders.append(row[py::int_(0)]);
            bool used = false;
            if (py::len(holders) > 0) {
                py::object held = Snapshot.attr("data_id").attr("in_")(holders);
                py::object compared = Snapshot.attr("comparison_data_id").attr("in_")(holders);
                used = count_where(session, Snapshot, cached_attr("sqlalchemy", "or_")(held, compared)) > 0;
            }
            in_use[hash] = py::bool_(used);
            return used;
        };
        // The records of `record_type` among `ids` that still exist, loaded by a few hundred at once.
        auto still_there = [&](py::handle record_type, const std::vector<py::object>& ids) {
            const std::size_t per_query = 500;
            py::list found;
            for (std::size_t from = 0; from < ids.size(); from += per_query) {
                py::list some;
                for (std::size_t k = from; k < std::min(ids.size(), from + per_query); ++k) some.append(ids[k]);
                py::object where = record_type.attr("id").attr("in_")(some);
                for (auto row : session.attr("query")(record_type).attr("filter")(where).attr("all")())
                    found.append(row);
            }
            return found;
        };
        for (auto& model_id : made.model_ids) {
            if (count_where(session, Snapshot, Snapshot.attr("model_id").attr("__eq__")(model_id)) == 0)
                remove(Model, model_id);
        }
        // Summaries and profiles are shared by content: those this creation stored go unless another
        // snapshot of the same content has come to rely on them meanwhile.
        for (auto p : still_there(Profile, made.profile_ids))
            if (!content_in_use(p.attr("hash"))) session.attr("delete")(p);
        for (auto c : still_there(Summary, made.summary_ids))
            if (!content_in_use(c.attr("hash"))) session.attr("delete")(c);
        session.attr("flush")();
        for (auto& data_id : made.data_ids) {
            py::object d = session.attr("get")(Data, data_id);
            if (d.is_none() || !d.attr("config").is_none()) continue;
            if (count_where(session, Snapshot, Snapshot.attr("data_id").attr("__eq__")(data_id)) > 0 ||
                count_where(session, Snapshot, Snapshot.attr("comparison_data_id").attr("__eq__")(data_id)) > 0 ||
                count_where(session, Profile, Profile.attr("hash").attr("__eq__")(d.attr("hash"))) > 0)
                continue;
            session.attr("delete")(d);
        }
        if (!made.project_id.is_none() &&
            count_where(session, Snapshot, Snapshot.attr("project_id").attr("__eq__")(made.project_id)) == 0) {
            remove(record("ProjectKpis"), made.project_id);
            session.attr("flush")();
            remove(record("Project"), made.project_id);
        }
        session.attr("commit")();
    });
    if (!made.snapshot_id.is_none()) snapshot.attr("id") = py::none();
}

void record_distributions(py::handle snapshot) {
    py::object dataset = snapshot.attr("dataset");
    if (dataset.is_none()) {
        log().attr("warning")("Snapshot has no base dataset");
        return;
    }
    py::object generate = import_from("kirv.charting", "generate_summary_histograms");
    generate(dataset);
    py::object comparison = snapshot.attr("comparison_dataset");
    if (!comparison.is_none()) generate(comparison);
}

void record_dataprofile(py::handle snapshot) {
    if (!truthy(snapshot.attr("generate_data_profiles"))) return;
    py::object dataset = snapshot.attr("dataset");
    if (dataset.is_none()) {
        log().attr("warning")("Snapshot has no base dataset");
        return;
    }
    py::object generate = import_from("kirv.charting", "generate_data_profile");
    generate(dataset);
    py::object comparison = snapshot.attr("comparison_dataset");
    if (!comparison.is_none()) {
        log().attr("info")("Generating profile for comparison dataset");
        generate(comparison);
    }
}

// ---------------------------------------------------------------------------------------------
// Scan result records
// ---------------------------------------------------------------------------------------------

namespace {

py::object construct(py::handle cls, std::initializer_list<std::pair<const char*, py::object>> fields);

py::object segment_record(const ResultRecords& R, py::handle segment) {
    std::string tag = ":";
    for (auto t : segment.attr("tags")) tag += py::str(t).cast<std::string>() + ":";
    if (tag.size() == 1) tag += ":";
    return construct(R.segment, {{"name", text_of(segment.attr("name"))},
                                 {"business_rule", rule_of(segment.attr("business_rule"))},
                                 {"volume", as_float(segment.attr("volume"))},
                                 {"volume_percent_total", as_float(segment.attr("volume_percent_total"))},
                                 {"metric_tag", recorded_text(py::str(tag))}});
}

// First segment record of each name (the recorded text), for linking issues to segments.
py::dict segments_by_name(py::handle segment_records) {
    py::dict by_name;
    for (auto rec : segment_records) {
        py::object key = exact_text(rec.attr("name"));
        if (!by_name.contains(key)) by_name[key] = rec;
    }
    return by_name;
}

// An interned key, made once per literal.
PyObject* key(const char* name) {
    static auto* keys = new std::unordered_map<const char*, PyObject*>();
    auto found = keys->find(name);
    if (found != keys->end()) return found->second;
    PyObject* k = PyUnicode_InternFromString(name);
    if (!k) throw py::error_already_set();
    keys->emplace(name, k);
    return k;
}

// `cls(**{name: value, ...})` with interned keys: records are made by the thousand.
py::object construct(py::handle cls, std::initializer_list<std::pair<const char*, py::object>> fields) {
    py::dict kwargs;
    for (auto& [name, value] : fields)
        if (PyDict_SetItem(kwargs.ptr(), key(name), value.ptr()) != 0) throw py::error_already_set();
    PyObject* made = PyObject_Call(cls.ptr(), py::tuple().ptr(), kwargs.ptr());
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

py::object issue_record(const ResultRecords& R, py::handle segment, py::handle issue) {
    py::object threshold = issue.attr("threshold");
    py::object feature = issue.attr("feature"), value = issue.attr("value"), rec = issue.attr("record");
    py::str empty("");
    return construct(R.issue, {
        {"issue", text_of(issue.attr("name"))},
        // The column by the text rules name it by: a label 0 is the feature "0", not none.
        {"feature", feature.is_none() ? py::object(empty) : text_of(feature)},
        {"metric", function_name(issue.attr("metric"))},
        {"metric_value", as_float(issue.attr("metric_value"))},
        {"measure", function_name(issue.attr("measure"))},
        {"measure_value", as_float(issue.attr("measure_value"))},
        {"segment", py::reinterpret_borrow<py::object>(segment)},
        {"lower_threshold", threshold_number(threshold[py::int_(0)])},
        {"upper_threshold", threshold_number(threshold[py::int_(1)])},
        {"value", value.is_none() ? empty : text_of(value)},
        {"record", rec.is_none() ? empty : text_of(rec)},
    });
}

py::object aggregate_record(const ResultRecords& R, py::handle aggregate) {
    py::object threshold = aggregate.attr("threshold");
    return R.aggregate(
        py::arg("issue_name") = text_of(aggregate.attr("name")),
        py::arg("feature_count") = py::float_(static_cast<double>(py::len(aggregate.attr("features")))),
        py::arg("segment_count") = py::float_(static_cast<double>(py::len(aggregate.attr("segments")))),
        py::arg("issues_tested_count") = as_float(aggregate.attr("total_issues_tested")),
        py::arg("issues_found_count") = as_float(aggregate.attr("issues_found")),
        py::arg("metric") = function_name(aggregate.attr("metric")),
        py::arg("measure") = function_name(aggregate.attr("measure")),
        py::arg("lower_threshold") = threshold_number(threshold[py::int_(0)]),
        py::arg("upper_threshold") = threshold_number(threshold[py::int_(1)]));
}

// A metric record from {name: result}: a real number is the value (as a float), a tuple of four
// gives the privileged and unprivileged results.
py::object metric_record(const ResultRecords& R, py::handle metric_dict) {
    if (py::len(metric_dict) == 0)
        raise(PyExc_ValueError, "Empty Metric: " + py::str(metric_dict).cast<std::string>());
    py::object first = builtin("next")(builtin("iter")(metric_dict.attr("items")()));
    py::object name = first[py::int_(0)], result = first[py::int_(1)];
    py::object rec = R.metric(py::arg("name") = recorded_text(name));
    if (!result.is_none() && py::isinstance(result, cached_attr("numbers", "Real"))) {
        rec.attr("value") = as_float(result);
    } else if (PyTuple_Check(result.ptr()) && py::len(result) == 4) {
        rec.attr("privileged") = as_float(result[py::int_(1)]);
        rec.attr("unprivileged") = as_float(result[py::int_(3)]);
    } else {
        raise(PyExc_ValueError, "Metric " + py::str(name).cast<std::string>() + " has unknown value: " +
                                    py::repr(result).cast<std::string>() + " (expected float or tuple)");
    }
    return rec;
}

}  // namespace

py::object create_segment_record(py::handle segment) { return segment_record(ResultRecords(), segment); }

py::object create_issue_record(py::handle segment_records, py::handle issue) {
    py::object wanted = text_of(issue.attr("segment"));
    py::object segment = py::none();
    for (auto rec : segment_records)
        if (exact_text(rec.attr("name")).equal(wanted)) {
            segment = py::reinterpret_borrow<py::object>(rec);
            break;
        }
    return issue_record(ResultRecords(), segment, issue);
}

py::object create_issueaggregate_record(py::handle aggregate) { return aggregate_record(ResultRecords(), aggregate); }

py::object create_metric_record(py::handle metric_dict) { return metric_record(ResultRecords(), metric_dict); }

py::object get_metric_from_pipeline(py::handle pipeline, py::handle metric_type) {
    if (pipeline.is_none()) return py::list();
    py::object entry = pipeline.attr("store").attr("get")(py::str(metric_type) + py::str("_metrics"), py::dict());
    py::object name = pipeline.attr("name");
    if (entry.attr("__contains__")(name).cast<bool>()) return entry[name];
    return py::list();
}

// ---------------------------------------------------------------------------------------------
// Scans
// ---------------------------------------------------------------------------------------------

void scan_started(py::handle snapshot, py::handle scan_ref, py::handle scan_type) {
    recording([&](py::object session) {
        // One scan type record per type, and scans of one snapshot started at once numbered apart.
        models::lock_records(session);
        py::dict keys;
        keys["name"] = scan_type.attr("value");
        py::object type_rec = get_or_create(session, record("ScanType"), keys);
        py::object Scan = record("Scan");
        py::object snapshot_id = snapshot.attr("id");
        long long n = session.attr("query")(Scan)
                          .attr("filter")(Scan.attr("snapshot_id").attr("__eq__")(snapshot_id))
                          .attr("count")()
                          .cast<long long>() + 1;
        py::object rec = Scan(py::arg("name") = "Scan " + std::to_string(n), py::arg("snapshot_id") = snapshot_id,
                              py::arg("start_time") = utcnow(),
                              py::arg("status") = record("ScanStatus").attr("STARTED"), py::arg("type") = type_rec);
        session.attr("add")(rec);
        // Handed back before the commit, so that the scan can complete the record whatever stops it
        // from here on.
        scan_ref[py::str("scan")] = rec;
        session.attr("commit")();
        announce(event("DB_RECORD_CREATED"), rec);
    });
}

namespace {

// The segment records of one pipeline with their parent links. A segment's parent is the first
// listed segment of the same pipeline whose raw rule is the segment's parent rule; records are
// found by business rule, a later segment of a rule standing for the earlier ones.
void pipeline_segments(const ResultRecords& R, py::handle pipeline, py::list& scan_segments) {
    py::object segments = pipeline.attr("get_segments")();
    py::dict by_rule;     // business rule -> record (last wins)
    py::dict first_raw;   // raw business rule -> first segment
    for (auto segment : segments) {
        py::object rec = segment_record(R, segment);
        by_rule[segment.attr("business_rule")] = rec;
        py::object raw = segment.attr("raw_business_rule");
        if (PyDict_SetDefault(first_raw.ptr(), raw.ptr(), segment.ptr()) == nullptr) throw py::error_already_set();
        scan_segments.append(rec);
    }
    for (auto segment : segments) {
        py::object rec = by_rule[segment.attr("business_rule")];
        py::object parent_rule = segment.attr("parent_segment_business_rule");
        py::object parent = py::none();
        if (!parent_rule.is_none()) {
            PyObject* found = PyDict_GetItemWithError(first_raw.ptr(), parent_rule.ptr());
            if (!found && PyErr_Occurred()) throw py::error_already_set();
            if (found) parent = by_rule[py::handle(found).attr("business_rule")];
        }
        rec.attr("parent") = parent;
    }
}

}  // namespace

namespace {

// The recorded arguments of a call (`{name: record}`) as the JSON column holds them. The further
// keywords of a record ("extras") are recorded untested, unlike its named arguments: among them NumPy
// values are written as plain ones and column labels such as dates as their texts, and what JSON
// cannot write (a store or a pipeline a scan hands on to its own) is left out, as it is of the named
// arguments, so that the scan's record can be stored.
py::object storable_arguments(py::object cfg) {
    if (!PyDict_Check(cfg.ptr())) return cfg;
    py::object encoder = import_from("kirv.config", "DataclassEnhancedJSONEncoder");
    py::dict out;
    for (auto entry : py::reinterpret_borrow<py::dict>(cfg)) {
        py::object rec = py::reinterpret_borrow<py::object>(entry.second);
        if (PyDict_Check(rec.ptr()) && rec.contains("extras") && PyDict_Check(py::object(rec["extras"]).ptr())) {
            py::dict kept;
            for (auto item : py::reinterpret_borrow<py::dict>(rec["extras"])) {
                py::object value = json_ready(item.second, false, Tables::SettingsOnly, Scalars::AsText);
                if (json_writable(value, encoder)) kept[item.first] = value;
            }
            py::dict copy = py::reinterpret_steal<py::dict>(PyDict_Copy(rec.ptr()));
            if (!copy) throw py::error_already_set();
            if (kept.empty())
                PyDict_DelItemString(copy.ptr(), "extras");
            else
                copy["extras"] = kept;
            rec = copy;
        }
        out[entry.first] = rec;
    }
    return std::move(out);
}

// What a scan stores as its configuration: the arguments of the scan method in progress when its
// name is given, else (or when no configuration-decorated call is in progress) the loaded
// configuration, None when none is loaded.
py::object scan_configuration(py::handle scan_function) {
    py::object cfg = py::none();
    if (!scan_function.is_none()) cfg = kirv::config::get_function_config();
    if (cfg.is_none()) return kirv::config::get_config();
    return storable_arguments(cfg);
}

}  // namespace

void scan_finished(py::handle scan_record, py::handle pipelines, py::handle scan_function) {
    recording([&](py::object session) {
        scan_record.attr("end_time") = utcnow();
        py::object complete = import_from("kirv.pipeline", "PipelineState").attr("COMPLETE");
        py::object ScanStatus = record("ScanStatus");
        py::object status = ScanStatus.attr("COMPLETED");
        for (auto pipeline : pipelines)
            if (!py::object(pipeline.attr("state")).equal(complete)) status = ScanStatus.attr("FAILED");
        scan_record.attr("status") = status;

        ResultRecords R;
        py::list segment_records;
        for (auto pipeline : pipelines) pipeline_segments(R, pipeline, segment_records);
        py::dict by_name = segments_by_name(segment_records);

        py::list metric_records, issue_records, aggregate_records;
        for (auto pipeline : pipelines) {
            py::object plain = pipeline.attr("store").attr("get")("metrics", py::dict());
            for (auto item : plain.attr("items")()) {
                py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
                metric_records.append(R.metric(py::arg("name") = recorded_text(pair[0]),
                                               py::arg("value") = as_float(pair[1])));
            }
            for (const char* kind : {"computed", "diff", "protected"})
                for (auto m : get_metric_from_pipeline(pipeline, py::str(kind))) metric_records.append(metric_record(R, m));
            for (auto issue : pipeline.attr("get_issues_output")()) {
                py::object key = text_of(issue.attr("segment"));
                py::object segment = by_name.contains(key) ? py::object(by_name[key]) : py::object(py::none());
                issue_records.append(issue_record(R, segment, issue));
            }
            for (auto aggregate : pipeline.attr("get_aggregate_issues")())
                aggregate_records.append(aggregate_record(R, aggregate));
        }
        // Attached once everything is built, so the session takes each record in once.
        scan_record.attr("segments") = segment_records;
        scan_record.attr("metrics") = metric_records;
        scan_record.attr("issues") = issue_records;
        scan_record.attr("issuesaggregate") = aggregate_records;

        scan_record.attr("config") = record("ScanConfig")(py::arg("config") = scan_configuration(scan_function));
        // Normally in the session since it started; adding it again would walk every result anew.
        if (!session.attr("__contains__")(scan_record).cast<bool>()) session.attr("add")(scan_record);
        session.attr("commit")();
        announce(event("DB_RECORD_CREATED"), scan_record);
    });
}

namespace {

// The identifier of a stored record, read without asking the database (whose connection may be
// the one that was lost).
py::object stored_id(py::handle rec) {
    py::object identity = cached_attr("sqlalchemy", "inspect")(rec).attr("identity");
    if (!identity.is_none()) return identity[py::int_(0)];
    py::object id = rec.attr("id");
    if (id.is_none()) raise(PyExc_ValueError, "The scan record has not been stored: it has no identifier");
    return id;
}

// Writes the failed status of scan `id` with its end time, its log (when given) and its
// configuration (when it has none yet), and announces the scan; all of it only while the stored
// scan is still started. A scan whose finish was recorded meanwhile (by this process or another),
// or that the database does not hold, is left as it is.
void write_failed_status(py::handle session, py::handle id, py::handle end_time, py::handle log_text,
                         py::handle config) {
    py::object Scan = record("Scan"), ScanStatus = record("ScanStatus");
    py::dict values;
    values["end_time"] = end_time;
    values["status"] = ScanStatus.attr("FAILED");
    if (!log_text.is_none()) values["log"] = log_text;
    py::object statement = cached_attr("sqlalchemy", "update")(Scan).attr("where")(
        Scan.attr("id").attr("__eq__")(id), Scan.attr("status").attr("__eq__")(ScanStatus.attr("STARTED")));
    PyObject* with_values = PyObject_Call(statement.attr("values").ptr(), py::tuple().ptr(), values.ptr());
    if (!with_values) throw py::error_already_set();
    statement = py::reinterpret_steal<py::object>(with_values)
                    .attr("execution_options")(py::arg("synchronize_session") = false);
    if (session.attr("execute")(statement).attr("rowcount").cast<long long>() != 1) return;
    py::object ScanConfig = record("ScanConfig");
    if (count_where(session, ScanConfig, ScanConfig.attr("scan_id").attr("__eq__")(id)) == 0)
        session.attr("add")(ScanConfig(py::arg("scan_id") = id, py::arg("config") = config));
    session.attr("commit")();
    py::object rec = session.attr("get")(Scan, id);
    if (!rec.is_none()) announce(event("DB_RECORD_CREATED"), rec);
}

}  // namespace

// Completes a scan that failed after it started: status failed, an end time, the configuration it
// ran with (as a finished scan stores it) and, when given, the error in its log; no results. A
// scan that is no longer started (its finish was recorded) is left as it is. When the database
// does not answer (a server restarting, a SQLite file locked by another writer), the write is
// made once it answers again, while the process lives.
void scan_failed(py::handle scan_record, py::handle scan_function, py::handle error) {
    py::object id = stored_id(scan_record);
    py::object end_time = utcnow();
    py::object log_text = error.is_none() ? py::object(py::none()) : text_of(error);
    py::object config = scan_configuration(scan_function);
    bool now = models::write_until_answered(
        "the failed status of scan " + py::str(id).cast<std::string>(), [=](py::handle session) {
            write_failed_status(session, id, end_time, log_text, config);
        });
    if (!now)
        log().attr("warning")("The database did not answer: scan %s is recorded as failed once it answers again", id);
}

// ---------------------------------------------------------------------------------------------
// KPIs
// ---------------------------------------------------------------------------------------------

void store_updated_kpis(py::handle project, py::handle kpis) {
    recording([&](py::object session) {
        py::object rec = project_record(session, project);
        store_kpis(session, rec, kpis);
        session.attr("commit")();
        announce(event("DB_RECORD_CREATED"), rec);
    });
}

// ---------------------------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------------------------

void register_db_handlers(py::module_ m) {
    py::object register_handler = import_from("kirv.db.events", "register_handler");
    const std::pair<const char*, const char*> table[] = {
        {"PROJECT_CREATED", "store_created_project"},
        {"PROJECT_UPDATED", "store_updated_project"},
        {"PROJECT_KPIS_UPDATED", "store_updated_kpis"},
        {"DB_RECORD_CREATED", "push_content_to_dashboard"},
        {"VALIDATE_PERMISSIONS_TO_RUN_PIPELINE", "validate_permissions_to_run_pipeline"},
        {"SNAPSHOT_CREATED", "store_created_snapshot"},
        {"SNAPSHOT_CREATED", "record_distributions"},
        {"SNAPSHOT_CREATED", "record_dataprofile"},
        {"SCAN_STARTED", "scan_started"},
        {"SCAN_FINISHED", "scan_finished"},
        {"SUMMARY_CREATED", "push_content_to_dashboard"},
        {"DATA_PROFILE_CREATED", "push_content_to_dashboard"},
        {"DATASET_CREATED", "store_created_dataset"},
    };
    for (auto& [member, handler] : table) register_handler(event(member), m.attr(handler));
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

void init(py::module_& m) {
    m.doc() =
        "\nHandle events within the library, storing things to DB as needed.\n\n"
        "This isolates our database code from the data science objects.\n";
    m.attr("log") = get_logger(kModule);
    py::module_ md = models();
    m.attr("Events") = events();
    m.attr("handle_event") = import_from("kirv.db.events", "handle_event");
    m.attr("register_handler") = import_from("kirv.db.events", "register_handler");
    m.attr("get_config") = import_from("kirv.config", "get_config");
    m.attr("get_function_config") = import_from("kirv.config", "get_function_config");
    m.attr("get_session") = md.attr("get_session");
    m.attr("ProjectRecord") = md.attr("Project");
    for (auto* name : {"Base", "Contributor", "Data", "DataConfig", "Model", "Scan", "ScanType", "Snapshot", "User",
                       "Issue", "IssueAggregate", "Metric", "ScanConfig", "ScanStatus", "Segment"})
        m.attr(name) = md.attr(name);
    m.attr("ScanType_") = import_from("kirv.db.models.scan", "ScanType_");
    for (auto* name : {"generate_summary_histograms", "generate_data_profile"}) m.attr(name) = import_from("kirv.charting", name);

    py::object none_t = py::none();
    auto handler = [&](const char* name, std::vector<Param> params, Impl impl, const char* doc = nullptr) {
        def(m, name, std::move(params), std::move(impl), doc, none_t);
    };
    auto done = [](auto&&) { return py::object(py::none()); };

    handler("register_db_handlers", {}, [m](Args&) {
        register_db_handlers(py::reinterpret_borrow<py::module_>(m));
        return py::object(py::none());
    });
    py::object base = md.attr("Base");
    def(m, "get_or_create", {p("session"), p("record_type"), p_kwargs()},
        [](Args& a) { return get_or_create(a.named("session"), a.named("record_type"), a.named("kwargs")); },
        "Get an existing record or create a new one with the given kwargs");
    def(m, "get_record", {p("session"), p("record_type"), p_kwargs()},
        [](Args& a) { return get_record(a.named("session"), a.named("record_type"), a.named("kwargs")); });
    handler("push_content_to_dashboard", {p("record").ann(base)}, [done](Args& a) {
        push_content_to_dashboard(a.named("record"));
        return done(0);
    });
    handler("store_created_project", {p("project")}, [done](Args& a) {
        store_created_project(a.named("project"));
        return done(0);
    }, "Save newly created project to database");
    handler("store_updated_project", {p("project")}, [done](Args& a) {
        store_updated_project(a.named("project"));
        return done(0);
    }, "Update a project record");
    handler("store_created_dataset", {p("adataset")}, [done](Args& a) {
        store_created_dataset(a.named("adataset"));
        return done(0);
    }, "Save newly created dataset to database");
    handler("validate_permissions_to_run_pipeline", {p("project")}, [done](Args& a) {
        validate_permissions_to_run_pipeline(a.named("project"));
        return done(0);
    });
    handler("store_created_snapshot", {p("snapshot")}, [done](Args& a) {
        store_created_snapshot(a.named("snapshot"));
        return done(0);
    }, "Store a created snapshot");
    handler("record_distributions", {p("snapshot")}, [done](Args& a) {
        record_distributions(a.named("snapshot"));
        return done(0);
    });
    handler("record_dataprofile", {p("snapshot")}, [done](Args& a) {
        record_dataprofile(a.named("snapshot"));
        return done(0);
    }, "Record and submit data profiles for datasets belonging to a snapshot");
    handler("scan_started", {p("snapshot"), p("scan_ref"), p("scan_type").ann(m.attr("ScanType_"))}, [done](Args& a) {
        scan_started(a.named("snapshot"), a.named("scan_ref"), a.named("scan_type"));
        return done(0);
    });
    handler("scan_finished", {p("_"), p("scan_record").ann(md.attr("Scan")), p("pipelines"), p("scan_function").def(py::none())},
            [done](Args& a) {
                scan_finished(a.named("scan_record"), a.named("pipelines"), a.named("scan_function"));
                return done(0);
            });
    handler("scan_failed",
            {p("scan_record").ann(md.attr("Scan")), p("scan_function").def(py::none()), p("error").def(py::none())},
            [done](Args& a) {
                scan_failed(a.named("scan_record"), a.named("scan_function"), a.named("error"));
                return done(0);
            },
            "Complete a scan that failed after it started: status failed, an end time, its configuration and\n"
            "    the error text (when given) in its log; no results. Only a scan still started is completed;\n"
            "    when the database does not answer, the write is made once it answers again");
    handler("store_updated_kpis", {p("project"), p("kpis")}, [done](Args& a) {
        store_updated_kpis(a.named("project"), a.named("kpis"));
        return done(0);
    }, "Update the KPIs on the project record");
    def(m, "create_segment_record", {p("asegment")}, [](Args& a) { return create_segment_record(a.named("asegment")); });
    def(m, "create_issue_record", {p("segments"), p("aissue")},
        [](Args& a) { return create_issue_record(a.named("segments"), a.named("aissue")); });
    def(m, "create_issueaggregate_record", {p("aissue_aggregate")},
        [](Args& a) { return create_issueaggregate_record(a.named("aissue_aggregate")); });
    def(m, "create_metric_record", {p("metric_dict")}, [](Args& a) { return create_metric_record(a.named("metric_dict")); });
    def(m, "get_metric_from_pipeline", {p("pipeline"), p("metric_type")},
        [](Args& a) { return get_metric_from_pipeline(a.named("pipeline"), a.named("metric_type")); });
    set_all(m, {"register_db_handlers"});
}

KIRV_MODULE("kirv.db.handlers", init);

}  // namespace kirv::db::handlers
