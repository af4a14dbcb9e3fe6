// Projects: the user's unit of work. A project has a name, owns its snapshots through a snapshot
// manager and carries business KPIs. Projects never write the database themselves: creating one,
// renaming it or updating its KPIs raises an event whose recording handler stores the change.
#include "interp/interp.hpp"
#include "interp/json_values.hpp"
#include "interp/names.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "kirv/dashboard.hpp"
#include "kirv/db/models/records.hpp"
#include "kirv/projects.hpp"

namespace kirv::projects {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

// The same name is given to KIRV_MODULE at the end. `require` looks the module up by it when a
// function runs, and `method` and `make_class` receive it too, so the two spellings must stay
// equal.
const char* kModule = "kirv.projects";

// Default KPI keys in order; true: a new empty list, false: the integer 0.
const std::vector<std::pair<const char*, bool>>& default_kpis() {
    // Holds only C++ strings and flags. project_init makes the Python list or integer for each
    // project, so no two projects share a default list.
    static const std::vector<std::pair<const char*, bool>> keys = {
        {"nr_issues_found", false},
        {"nr_issues_tested", false},
        {"nr_pipelines_run", false},
        {"types_pipeline_run", true},
        {"data_pipeline_kpis", true},
        {"debias_pipeline_kpis", true},
        {"percentage_fn_privileged", false},
        {"percentage_fn_unprivileged", false},
        {"diff_priv_unpriv_due_mislabel", false},
        {"additional_good_customers_potential_gain", false},
        {"decrease_in_diff_priv_unpriv_due_mislabel", false},
        {"decrease_in_nr_customers_mislabeled_due_bias", false},
        {"percentage_capture_additional_good_customers", false},
    };
    return keys;
}

// The keys that apply_kpis copies from a data pipeline's mapping to the top level of the project's
// KPIs. require_keys demands the same list, so a key added here becomes mandatory for callers of
// update_kpis. It also needs an entry in default_kpis to exist before the first copy.
const std::vector<const char*> kDataHeadline = {"percentage_fn_privileged", "percentage_fn_unprivileged",
                                                "diff_priv_unpriv_due_mislabel",
                                                "additional_good_customers_potential_gain"};
// The same for debias pipelines. The first key also decides, in apply_kpis, whether a later
// pipeline replaces the final one.
const std::vector<const char*> kDebiasHeadline = {"decrease_in_diff_priv_unpriv_due_mislabel",
                                                  "decrease_in_nr_customers_mislabeled_due_bias",
                                                  "percentage_capture_additional_good_customers"};

py::object handle_event() { return import_from("kirv.db.events", "handle_event"); }
py::object event(const char* member) { return import_from("kirv.db.events", "Events").attr(member); }
py::object project_record_class() { return import_from("kirv.db.models", "Project"); }

std::string text(py::handle h) { return py::str(h).cast<std::string>(); }

}  // namespace

// None stays None, so that absent KPIs remain distinct from an empty mapping. The flag is the one
// get_kpis passes, under which NaN and infinite numbers become null.
py::object kpis_for_storage(py::handle kpis) {
    if (kpis.is_none()) return py::none();
    return json_ready(kpis, true);
}

// ---------------------------------------------------------------------------------------------
// Project
// ---------------------------------------------------------------------------------------------

void project_init(py::handle self, py::handle name, py::handle id, py::handle kpis, py::handle criteria) {
    if (id.is_none()) {  // a new project, recorded below
        // Refused before any attribute is set or any event raised. With an id the values are taken
        // as they come and are not checked again.
        check_storable_text("the project name", name);
        check_storable_text("the selection criteria", criteria);
    }
    // Sets the underlying attribute, not the `name` property: the property's setter would raise
    // PROJECT_UPDATED for a project that is still being built.
    self.attr("_name") = name;
    self.attr("id") = id;
    // The manager receives a project that has only its name and id so far. Its constructor must
    // not rely on the KPIs or the selection criteria, which are set further down.
    self.attr("snapshots") = import_from("kirv.snapshots", "SnapshotManager")(self);
    self.attr("run_validated") = false;
    // A non-empty mapping is adopted, not copied, so the defaults filled in below also appear in
    // the caller's object. None and an empty mapping both give a new dictionary.
    py::object k = truthy(kpis) ? py::reinterpret_borrow<py::object>(kpis) : py::object(py::dict());
    // Only missing keys are filled, so stored values survive and KPIs saved without some key gain
    // it on opening. For example, KPIs holding only nr_issues_found = 4 keep the 4 and get 0 or an
    // empty list for the rest.
    for (auto& [key, is_list] : default_kpis())
        if (!k.attr("__contains__")(key).cast<bool>()) k[py::str(key)] = is_list ? py::object(py::list()) : py::object(py::int_(0));
    self.attr("kpis") = k;
    self.attr("_selection_criteria") = criteria;
    // Comes last because the handler is given the project itself and must find every attribute in
    // place. A project built with an id raises no event, so opening one does not record it a
    // second time. An exception from the handler leaves the constructor.
    if (id.is_none()) handle_event()(event("PROJECT_CREATED"), self);
}

// Sets `field` to `value` and announces the change, when the value differs.
void set_and_announce(py::handle self, const char* field, py::handle value) {
    // Assigning an equal value ends here, with no check and no event, so no write follows from it.
    if (!py::object(self.attr(field)).not_equal(value)) return;
    // Runs before the attribute changes, so a refused value needs no undoing. The field name
    // serves only to word the message.
    check_storable_text(std::string(field) == "_name" ? "the project name" : "the selection criteria", value);
    py::object before = self.attr(field);
    // The new value must be in place before the event, because the handler gets only the project
    // and reads the change from it.
    self.attr(field) = value;
    try {
        handle_event()(event("PROJECT_UPDATED"), self);
    } catch (...) {
        self.attr(field) = before;  // not stored: the project keeps what the database holds
        throw;
    }
}

std::string project_repr(py::handle self) {
    // A project named demo with id 7 reads <KIRV:Project [7] "demo">.
    return "<KIRV:Project [" + text(self.attr("id")) + "] \"" + text(self.attr("name")) + "\">";
}

// Names and identifiers are escaped: a notebook renders this text as HTML.
std::string project_html(py::handle self) {
    // html.escape works on str only, so the id, which need not be text, is converted before it is
    // escaped.
    py::object escape = cached_attr("html", "escape");
    return "\n<h3>" + text(escape(text(self.attr("name")))) + "</h3>\n<p>Project ID: " +
           text(escape(text(self.attr("id")))) + "</p>\n";
}

py::object from_record(py::handle cls, py::handle record) {
    // The KPIs stored beside the record, when it belongs to a session that can read them.
    py::object kpis = py::none();
    // object_session gives None for a record attached to no session. The KPIs then stay None and
    // the project starts with the defaults.
    py::object session = cached_attr("sqlalchemy.orm", "object_session")(record);
    if (!session.is_none() && !record.attr("id").is_none()) {
        // The KPI row is fetched by primary key, which is the project's own id. A record without
        // an id has none to look up.
        py::object row = session.attr("get")(import_from("kirv.db.models", "ProjectKpis"), record.attr("id"));
        // Anything but a dictionary in the row is treated as no KPIs, since project_init needs a
        // mapping it can add keys to.
        if (!row.is_none() && PyDict_Check(row.attr("kpis").ptr())) kpis = row.attr("kpis");
    }
    // Passing the record's id as `_id` is what tells project_init that the project exists already,
    // so that it does not announce a creation.
    return cls(py::arg("name") = record.attr("name"), py::arg("_id") = record.attr("id"),
               py::arg("_kpis") = kpis, py::arg("selection_criteria") = record.attr("selection_criteria"));
}

py::object from_json(py::handle cls, py::handle item) {
    // Only the name and the id are read, so such a project has default KPIs and no selection
    // criteria until something sets them.
    return cls(py::arg("name") = item[py::str("name")], py::arg("_id") = item[py::str("id")]);
}

py::object project_eq(py::handle self, py::handle other) {
    // The class is looked up at call time because init creates it only after this function has
    // been bound as its method.
    py::object Project = require(kModule).attr("Project");
    if (!py::isinstance(other, Project)) return py::bool_(false);
    // Only names count: two projects with different ids and the same name are equal. `__hash__`
    // follows the same rule.
    return self.attr("name").attr("__eq__")(other.attr("name"));
}

// ---------------------------------------------------------------------------------------------
// KPIs
// ---------------------------------------------------------------------------------------------

void copy_keys(py::handle kpis, py::handle from, const std::vector<const char*>& keys) {
    // Overwrites without condition and needs every key in `from`. update_kpis has run require_keys
    // on the mappings before they get here.
    for (auto* key : keys) kpis[py::str(key)] = from[py::str(key)];
}

// The first value in `value` (a value converted by json_ready) that JSON cannot hold, as the words
// "it" or "its [key][position]..." saying where it stands, then what it is; empty when there is none.
std::string unwritable_part(py::handle value) {
    auto type_of = [](py::handle v) { return text(py::type::handle_of(v).attr("__name__")); };
    auto plain = [](py::handle v) {
        PyObject* o = v.ptr();
        return o == Py_None || PyBool_Check(o) || PyLong_Check(o) || PyFloat_Check(o) || PyUnicode_Check(o);
    };
    // Depth first, in order, without recursion: (value, the path of keys and positions to it).
    std::vector<std::pair<py::object, std::string>> pending{{py::reinterpret_borrow<py::object>(value), ""}};
    // `pending` is a stack whose last element is examined next. Containers are not remembered once
    // visited, so the search ends only on values that do not contain themselves.
    while (!pending.empty()) {
        // Moved out into variables of its own before the pop, because the insertions below may
        // reallocate the vector and would leave a reference dangling.
        auto [v, path] = std::move(pending.back());
        pending.pop_back();
        // For {'a': [1, x]} the path to x is ['a'][1], and the message starts with "its ['a'][1]".
        // The outermost value has an empty path and is called "it".
        const std::string where = path.empty() ? "it" : "its " + path;
        if (plain(v)) continue;
        if (PyDict_Check(v.ptr())) {
            std::vector<std::pair<py::object, std::string>> items;
            for (auto item : py::reinterpret_borrow<py::dict>(v)) {
                std::string key = text(py::repr(item.first));
                // JSON object keys can come only from these plain types. A bad key is reported at
                // once, before the values of the same dictionary are looked at.
                if (!plain(item.first))
                    return "the key " + key + (path.empty() ? "" : " of its " + path) + " is of type " + type_of(item.first);
                items.emplace_back(py::reinterpret_borrow<py::object>(item.second), path + "[" + key + "]");
            }
            // Pushed in reverse so that the first item lies on top and is examined next. For {'a':
            // 1, 'b': x} the stack gets b, then a, and a is popped first; the reported part is
            // thus the first in reading order.
            pending.insert(pending.end(), items.rbegin(), items.rend());
            continue;
        }
        // Tuples count as lists here because json.dumps writes both as arrays.
        if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
            std::vector<std::pair<py::object, std::string>> items;
            std::size_t i = 0;
            for (auto item : v) items.emplace_back(py::reinterpret_borrow<py::object>(item), path + "[" + std::to_string(i++) + "]");
            pending.insert(pending.end(), items.rbegin(), items.rend());
            continue;
        }
        // Neither a plain value nor a container that JSON knows, so this is the part to report.
        return where + " is of type " + type_of(v);
    }
    return "";
}

// An argument of `update_kpis` as the KPIs keep it: the value itself when JSON can store it, else
// its copy with NumPy values, arrays and frames converted (interp::json_ready); refused with a
// TypeError naming the argument, and where in it the value that cannot be stored stands, when even
// that cannot be stored.
py::object storable(const char* name, py::handle value) {
    // None, 0 and empty containers come back untouched. Callers test for truth before using the
    // result, so there is nothing to convert.
    if (!truthy(value) || json_writable(value)) return py::reinterpret_borrow<py::object>(value);
    py::object converted = json_ready(value, false);
    try {
        // Called only for the errors it raises; the text is dropped. Trying the conversion here
        // makes a bad argument fail before the project changes, not later when the KPIs are
        // stored.
        cached_attr("json", "dumps")(converted);
    } catch (py::error_already_set& e) {
        // Other errors pass through unchanged. One is the ValueError json.dumps raises for a
        // circular structure, on which the search in unwritable_part would not end.
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_OverflowError)) throw;
        std::string what = unwritable_part(converted);
        // When the search finds no culprit, the message falls back to the type and text of the
        // error json.dumps raised.
        if (what.empty()) what = text(py::type::handle_of(e.value()).attr("__name__")) + ": " + text(e.value());
        raise(PyExc_TypeError, std::string("update_kpis: ") + name + " cannot be stored as JSON: " + what +
                                   "; give numbers, texts, lists and dictionaries of them");
    }
    return converted;
}

// A KPI mapping must hold the keys that update_kpis reads from it.
void require_keys(const char* name, py::handle mapping, const std::vector<const char*>& keys) {
    // An absent or empty mapping needs no keys, because apply_kpis skips it.
    if (!truthy(mapping)) return;
    // Tests for the abstract Mapping, so dictionary-like classes that are registered or derived
    // from it pass as well as dict.
    if (!py::isinstance(mapping, cached_attr("collections.abc", "Mapping")))
        raise(PyExc_TypeError, std::string("update_kpis: ") + name + " must be a dictionary, not " +
                                   text(py::type::handle_of(mapping).attr("__name__")));
    // All absent keys are gathered before raising, so one message names them together. A data
    // mapping with only percentage_fn_privileged is told of the other three at once.
    py::list missing;
    for (auto* key : keys)
        if (!mapping.attr("__contains__")(key).cast<bool>()) missing.append(key);
    if (py::len(missing))
        raise(PyExc_KeyError, std::string("update_kpis: ") + name + " lacks " + text(py::repr(missing)));
}

// The changes of `update_kpis`, its arguments checked and converted.
void apply_kpis(py::handle self, py::handle kpis, py::handle types, py::handle data, py::handle debias,
                py::handle pipeline, const std::vector<std::pair<const char*, py::object>>& sums) {
    // From here on the live KPIs change in place. Any exception may leave them half updated, and
    // update_kpis puts them back.
    if (truthy(types)) {
        py::object current = kpis["types_pipeline_run"];
        current.attr("extend")(types);
        // Passing through a set drops duplicates but keeps no order: ['x'] extended by ['x', 'y']
        // becomes x and y in either order. The entries must be hashable.
        kpis["types_pipeline_run"] = builtin("list")(builtin("set")(current));
    }
    // These are finished totals, not increments; update_kpis has added them to the old counts
    // already.
    for (auto& [key, sum] : sums) kpis[key] = sum;
    if (truthy(data)) py::object(kpis["data_pipeline_kpis"]).attr("append")(data);
    if (truthy(debias)) py::object(kpis["debias_pipeline_kpis"]).attr("append")(debias);
    if (truthy(debias)) {
        // The first debias pipeline becomes the final one; a later one replaces it when it
        // decreases the gap as much or more.
        const bool chosen = truthy(self.attr("get_final_pipeline")());
        // The first pipeline is taken without a comparison, even if its decrease is below the
        // default 0. After that, with 0.10 held, a new 0.10 or 0.15 takes over and 0.05 does not.
        if (!chosen || truthy(py::object(kpis["decrease_in_diff_priv_unpriv_due_mislabel"])
                                  .attr("__le__")(debias["decrease_in_diff_priv_unpriv_due_mislabel"]))) {
            pipeline.attr("assign_final")();
            self.attr("_final_pipeline") = pipeline;
            // The id goes into the KPIs because the pipeline object lives only in this process;
            // final_pipeline falls back to it for a project opened again. A pipeline without an id
            // stores None.
            kpis["final_pipeline_id"] = storable("the final pipeline's id", py::getattr(pipeline, "id", py::none()));
            // Copied only when the pipeline becomes final, so the top-level decrease is the final
            // pipeline's own and the next comparison is made against it.
            copy_keys(kpis, debias, kDebiasHeadline);
        }
    }
    if (truthy(data)) {
        if (!truthy(self.attr("get_initial_pipeline")())) copy_keys(kpis, data, kDataHeadline);
        if (truthy(self.attr("get_initial_pipeline")()) &&
            truthy(py::object(kpis["diff_priv_unpriv_due_mislabel"]).attr("__le__")(data["diff_priv_unpriv_due_mislabel"])))
            copy_keys(kpis, data, kDataHeadline);
    }
}

void update_kpis(py::handle self, Args& a) {
    // Everything is checked, and converted where JSON needs it, before anything changes.
    py::object kpis = self.attr("kpis");
    py::object types = storable("types_pipeline_run", a.named("types_pipeline_run"));
    py::object data = storable("data_pipeline_kpis", a.named("data_pipeline_kpis"));
    py::object debias = storable("debias_pipeline_kpis", a.named("debias_pipeline_kpis"));
    // Runs on the converted values, so what is checked is what will be kept.
    require_keys("data_pipeline_kpis", data, kDataHeadline);
    require_keys("debias_pipeline_kpis", debias, kDebiasHeadline);
    py::object pipeline = a.named("pipeline_object");
    // A missing pipeline_object is None, which has no assign_final and is refused here. The check
    // applies to any debias KPIs, including those whose pipeline would not become the final one.
    if (truthy(debias) && !PyCallable_Check(py::getattr(pipeline, "assign_final", py::none()).ptr()))
        raise(PyExc_AttributeError,
              "update_kpis: debias_pipeline_kpis needs the pipeline they come from as pipeline_object (an object with "
              "assign_final(), such as a kirv pipeline), not " + text(py::type::handle_of(pipeline).attr("__name__")));
    // Totals are computed here and assigned later by apply_kpis, so a bad number stops the call
    // before any count has moved. A count of 3 and an argument of 2 leave 5 waiting in this list.
    std::vector<std::pair<const char*, py::object>> sums;
    for (auto* key : {"nr_pipelines_run", "nr_issues_found", "nr_issues_tested"}) {
        py::object v = storable(key, a.named(key));
        // None and 0 add nothing, so the count is left alone.
        if (!truthy(v)) continue;
        PyObject* sum = PyNumber_Add(py::object(kpis[key]).ptr(), v.ptr());
        if (!sum) {
            // Only a TypeError means that the argument is no number. Other errors are passed on as
            // they are.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            // The pending error must be cleared before the message is built, because that calls
            // Python again for the type name and the repr.
            PyErr_Clear();
            raise(PyExc_TypeError, std::string("update_kpis: ") + key + " is added to the project's count, so it takes a "
                                   "number, not " + text(py::type::handle_of(v).attr("__name__")) + " " +
                                   text(py::repr(v)));
        }
        // PyNumber_Add returns a new reference, which is taken over here; borrowing it would leak
        // the sum.
        sums.emplace_back(key, py::reinterpret_steal<py::object>(sum));
    }

    // What a failed store restores, so that the project keeps what the database holds.
    py::object before = cached_attr("copy", "deepcopy")(kpis);
    // project_init does not create this attribute, so None here normally means that no pipeline
    // was chosen in this process.
    py::object final_before = py::getattr(self, "_final_pipeline", py::none());
    try {
        apply_kpis(self, kpis, types, data, debias, pipeline, sums);
        // Raised inside the try block, so a failing handler undoes the changes just as a failure
        // in apply_kpis does.
        handle_event()(event("PROJECT_KPIS_UPDATED"), self, kpis);
    } catch (...) {
        // Refilled in place, not replaced, so that code already holding the project's KPI
        // dictionary keeps seeing the current one.
        kpis.attr("clear")();
        kpis.attr("update")(before);
        // An attribute that was absent or None before is removed again, and final_pipeline then
        // looks at the restored KPIs.
        if (final_before.is_none() && py::hasattr(self, "_final_pipeline")) py::delattr(self, "_final_pipeline");
        else if (!final_before.is_none()) self.attr("_final_pipeline") = final_before;
        throw;
    }
}

// The final pipeline chosen by update_kpis: the pipeline itself in this process, else (a project
// opened again) the id its KPIs hold; None while none was chosen.
py::object final_pipeline(py::handle self) {
    // The object wins over the stored id, so callers in the same process get the pipeline and
    // others get only its id. Code using the result must allow for both.
    py::object held = py::getattr(self, "_final_pipeline", py::none());
    if (!held.is_none()) return held;
    // The default KPIs have no such key, so `get` returns None until apply_kpis has stored one.
    return self.attr("kpis").attr("get")("final_pipeline_id");
}

// The KPIs as JSON text, two blanks per level; NaN and infinite numbers are written as null, so
// the text is JSON that any reader accepts.
py::object get_kpis(py::handle self) {
    return cached_attr("json", "dumps")(json_ready(self.attr("kpis"), true), py::arg("indent") = 2);
}

py::object get_kpis_dataframe(py::handle self) {
    py::object pd = mod("pandas");
    py::object kpis = self.attr("kpis");
    auto frame_of = [&](const char* key) {
        py::object rows = kpis.attr("get")(key);
        // Gives an empty frame when there are no rows, so the concatenation below has two frames
        // to work on in every case.
        if (!truthy(rows)) return pd.attr("DataFrame")();
        return pd.attr("DataFrame").attr("from_dict")(rows);
    };
    py::list frames;
    frames.append(frame_of("data_pipeline_kpis"));
    frames.append(frame_of("debias_pipeline_kpis"));
    // Each frame counts its rows from 0. Two data rows and one debias row would carry the index 0,
    // 1, 0; the reset makes it 0, 1, 2.
    return pd.attr("concat")(frames).attr("reset_index")(py::arg("drop") = true);
}

// ---------------------------------------------------------------------------------------------
// Listing and opening
// ---------------------------------------------------------------------------------------------

py::list get_all_projects() {
    py::module_ m = require(kModule);
    py::object Project = m.attr("Project");
    py::object ProjectRecord = project_record_class();
    py::list out;
    py::set names;
    kirv::db::models::reading([&](py::handle session) {
        // Both containers start anew inside the callback, so a repeated run of it is neither added
        // to nor filtered by what an earlier run collected.
        out = py::list();
        names = py::set();
        py::object deleted = ProjectRecord.attr("deleted");
        // Deleted projects are not listed; the first record of a name (oldest first) stands for it.
        py::object query = session.attr("query")(ProjectRecord)
                               .attr("filter")(cached_attr("sqlalchemy", "or_")(deleted.attr("is_")(py::none()),
                                                                               deleted.attr("__eq__")(false)))
                               .attr("order_by")(ProjectRecord.attr("created"), ProjectRecord.attr("id"));
        for (auto record : query.attr("all")()) {
            // Built while the session is open, because from_record reads the record's attributes
            // and looks up its KPIs through that session.
            py::object project = from_record(Project, record);
            if (names.contains(project.attr("name"))) continue;
            names.add(project.attr("name"));
            out.append(project);
        }
        return py::object(py::none());
    });
    // Dashboard projects come after the local ones and go through the same set of names. A local
    // project therefore wins over a dashboard project of the same name, and keeps its stored KPIs.
    for (auto item : dashboard::fetch_items("/api/sync/project", "projects",
                                            {{"id", dashboard::Member::Id}, {"name", dashboard::Member::Id}})) {
        py::object project = from_json(Project, item);
        if (names.contains(project.attr("name"))) continue;
        names.add(project.attr("name"));
        out.append(project);
    }
    return out;
}

// A project name is a non-empty text.
void check_name(py::handle name) {
    // The type is tested first, since taking the length of a number would fail with a message that
    // says nothing about the name.
    if (!PyUnicode_Check(name.ptr()))
        raise(PyExc_TypeError, "name must be the project's name as a str, not " +
                                   text(py::type::handle_of(name).attr("__name__")));
    if (py::len(name) == 0) raise(PyExc_ValueError, "name must not be empty: a project needs a name");
    check_storable_text("the project name", name);
}

bool same_name(py::handle project, py::handle name) {
    // The comparison returns -1 when it raises, which must be passed on and not read as a match.
    int r = PyObject_RichCompareBool(py::object(project.attr("name")).ptr(), name.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The project of that name, made when missing. The look-up that decides to make it and the record
// it makes are one step under the records lock, so processes opening a new name at once make one
// project between them.
py::object open_project(py::handle name, py::handle create_if_missing) {
    check_name(name);
    // A first look without the records lock, which settles the common case of an existing project.
    // It also covers projects known only to the dashboard, which the query further down does not
    // see.
    for (auto project : get_all_projects())
        if (same_name(project, name)) return py::reinterpret_borrow<py::object>(project);
    if (!truthy(create_if_missing)) raise(PyExc_FileNotFoundError, "No existing project '" + text(name) + "'");
    py::module_ m = require(kModule);
    py::object project;
    kirv::db::models::writing([&](py::handle session) {
        // The owner first: making the default user commits, which would end the lock.
        import_from("kirv.db.models", "User").attr("get_current_user")(session);
        // Another process may have made the project since the listing above, so the name is looked
        // up once more under the lock. Only this second answer decides whether to create it.
        kirv::db::models::lock_records(session);
        py::object Record = project_record_class();
        py::object deleted = Record.attr("deleted");
        // Uses the same filter and order as get_all_projects, so both pick the oldest record not
        // deleted when a name occurs more than once.
        py::object record = session.attr("query")(Record)
                                .attr("filter")(Record.attr("name").attr("__eq__")(name),
                                                cached_attr("sqlalchemy", "or_")(deleted.attr("is_")(py::none()),
                                                                                 deleted.attr("__eq__")(false)))
                                .attr("order_by")(Record.attr("created"), Record.attr("id"))
                                .attr("first")();
        // Its handler stores a new project's record and commits, which ends the lock (as this
        // commit does when the project exists or no handler is registered).
        project = record.is_none() ? m.attr("Project")(name) : from_record(m.attr("Project"), record);
        session.attr("commit")();
    });
    return project;
}

// A data frame's histogram summary, kept once per content checksum like a dataset's.
void submit_data_summary(py::handle data) {
    import_from("kirv.charting", "generate_frame_summary")(data);
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

void init(py::module_& m) {
    m.doc() = "Define user facing project API";
    for (auto* name : {"Any", "Dict", "List", "Optional"}) m.attr(name) = typing_attr(name);
    m.attr("json") = mod("json");
    m.attr("pd") = mod("pandas");
    m.attr("ProjectRecord") = project_record_class();
    m.attr("get_session") = import_from("kirv.db.models", "get_session");
    m.attr("Events") = import_from("kirv.db.events", "Events");
    // Offered as a module attribute only. The functions above take the handler from
    // kirv.db.events, so replacing this attribute does not change which one they call.
    m.attr("handle_event") = import_from("kirv.db.events", "handle_event");
    m.attr("SnapshotManager") = import_from("kirv.snapshots", "SnapshotManager");

    py::object str_t = builtin("str"), none_t = py::none();
    // Fills in the module and class name for each method below. An empty `returns` object is the
    // default for methods that state no return type.
    auto meth = [](const char* name, std::vector<Param> params, Impl impl, const char* doc = nullptr,
                   py::object returns = py::object()) {
        return method(kModule, "Project", name, std::move(params), std::move(impl), doc, std::move(returns));
    };
    // A bound implementation must return an object, so those that only act end with this None.
    auto done = []() { return py::object(py::none()); };

    py::dict ns;
    ns["__doc__"] = "KIRV Project object";
    ns["__init__"] = meth("__init__",
                          {p("self"), p("name").ann(str_t), p("_id").def(py::none()), p("_kpis").def(py::none()),
                           p("selection_criteria").def(py::none())},
                          [done](Args& a) {
                              project_init(a[0], a.named("name"), a.named("_id"), a.named("_kpis"),
                                           a.named("selection_criteria"));
                              return done();
                          },
                          "Create a Project\n\n        _id is private and used to re-instantiate an existing project\n        ",
                          none_t);
    // Assigning `name` or `selection_criteria` goes through set_and_announce and is recorded.
    // `id`, `kpis` and `run_validated` are plain attributes, and assigning them raises no event.
    ns["name"] = property(meth("name", {p("self")}, [](Args& a) { return py::object(a[0].attr("_name")); },
                               "Get project name", str_t),
                          meth("name", {p("self"), p("new_value").ann(str_t)}, [done](Args& a) {
                              set_and_announce(a[0], "_name", a.named("new_value"));
                              return done();
                          }, "Set project name"));
    ns["selection_criteria"] = property(
        meth("selection_criteria", {p("self")}, [](Args& a) { return py::object(a[0].attr("_selection_criteria")); },
             "Get project selection_criteria"),
        meth("selection_criteria", {p("self"), p("new_value").ann(str_t)}, [done](Args& a) {
            set_and_announce(a[0], "_selection_criteria", a.named("new_value"));
            return done();
        }, "Set project selection_criteria"));
    ns["__repr__"] = meth("__repr__", {p("self")}, [](Args& a) { return py::object(py::str(project_repr(a[0]))); });
    ns["_repr_html_"] = meth("_repr_html_", {p("self")}, [](Args& a) { return py::object(py::str(project_html(a[0]))); },
                             "HTML Representation of our project for displaying in notebooks");
    ns["from_record"] = classmethod(meth("from_record", {p("cls"), p("record")},
                                         [](Args& a) { return from_record(a[0], a.named("record")); },
                                         "Create a project instance from a DB record"));
    ns["from_json"] = classmethod(meth("from_json", {p("cls"), p("record").ann(builtin("dict"))},
                                       [](Args& a) { return from_json(a[0], a.named("record")); },
                                       "Create a project instance from JSON"));
    // Must stay in step with `__eq__`: equal names have to give equal hashes. Python also makes a
    // class that defines `__eq__` alone unhashable. The hash follows the name, so a rename changes
    // it.
    ns["__hash__"] = meth("__hash__", {p("self")}, [](Args& a) { return py::object(py::int_(py::hash(a[0].attr("_name")))); },
                          "Projects hashed based on their name");
    ns["__eq__"] = meth("__eq__", {p("self"), p("o")}, [](Args& a) { return project_eq(a[0], a.named("o")); },
                        "Projects with matching names are considered the same");
    ns["_get_project_record"] = meth("_get_project_record", {p("self"), p("session")}, [](Args& a) {
        // A lookup by primary key, which gives None when the session finds no such record.
        return a.named("session").attr("get")(project_record_class(), a[0].attr("id"));
    }, "Helper to get the project DB record");
    ns["get_initial_pipeline"] = meth("get_initial_pipeline", {p("self")}, [done](Args&) { return done(); });
    ns["get_final_pipeline"] = meth("get_final_pipeline", {p("self")}, [](Args& a) { return final_pipeline(a[0]); },
                                    "The debias pipeline update_kpis chose as final (its id for a project opened\n"
                                    "        again), or None");
    ns["update_kpis"] = meth("update_kpis",
                             {p("self"), p("types_pipeline_run").def(py::none()), p("nr_pipelines_run").def(py::none()),
                              p("nr_issues_found").def(py::none()), p("nr_issues_tested").def(py::none()),
                              p("data_pipeline_kpis").def(py::none()), p("debias_pipeline_kpis").def(py::none()),
                              p("pipeline_object").def(py::none())},
                             [done](Args& a) {
                                 update_kpis(a[0], a);
                                 return done();
                             });
    ns["get_kpis"] = meth("get_kpis", {p("self")}, [](Args& a) { return get_kpis(a[0]); }, "Get all KPIs from the project", str_t);
    ns["get_kpis_dataframe"] = meth("get_kpis_dataframe", {p("self")}, [](Args& a) { return get_kpis_dataframe(a[0]); },
                                    "Return a DataFrame with kpis from the DataPipelines and DebiasPipelines",
                                    mod("pandas").attr("DataFrame"));
    ns["submit_data_summary"] = meth("submit_data_summary", {p("self"), p("data").ann(mod("pandas").attr("DataFrame"))},
                                     [done](Args& a) {
                                         submit_data_summary(a.named("data"));
                                         return done();
                                     }, "Create histogram data and submit to remote dashboard", none_t);
    // The class must be on the module before the functions below are defined, because their return
    // annotations read it from there.
    m.attr("Project") = make_class(kModule, "Project", py::tuple(), ns);

    def(m, "get_all_projects", {}, [](Args&) { return py::object(get_all_projects()); }, "Return a list of all projects",
        typing_attr("List")[m.attr("Project")]);
    def(m, "open", {p("name").ann(str_t), p("create_if_missing", true).ann(builtin("bool"))},
        [](Args& a) { return open_project(a.named("name"), a.named("create_if_missing")); },
        "Open a project, creating it if desired\n\n"
        "    :param name: Name of the project\n"
        "    :param create_if_missing: Create the project if it can't be found\n"
        "    :return: A new or existing project with the given name\n    ",
        m.attr("Project"));
    set_all(m, {"open", "get_all_projects"});
}

}  // namespace kirv::projects

KIRV_MODULE("kirv.projects", kirv::projects::init);
