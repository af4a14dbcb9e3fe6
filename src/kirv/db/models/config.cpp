// Persistent settings of one local database, as key and JSON value.
#include "kirv/db/models/records.hpp"

namespace kirv::db::models::config {

using namespace kirv::interp;

namespace {
const char* kModule = "kirv.db.models.config";
}

// The value stored under `key`, or None.
py::object get(py::handle cls, py::handle session, py::handle key) {
    // This looks up by primary key, so a record this session has already loaded and not expired
    // comes from its identity map without a query.
    py::object record = session.attr("get")(cls, key);
    // A missing key and a key stored with a null value both give None, so a caller cannot tell
    // them apart through this method.
    return record.is_none() ? py::object(py::none()) : py::object(record.attr("value"));
}

// Stores `value` under `key` and commits the caller's session.
void set(py::handle cls, py::handle session, py::handle key, py::handle value) {
    // `key` is the primary key, so the record is looked up first: a key already in the table is
    // updated in place, since inserting a second row for it would violate the key.
    py::object record = session.attr("get")(cls, key);
    if (record.is_none())
        session.attr("add")(cls(py::arg("key") = key, py::arg("value") = value));
    else
        record.attr("value") = value;
    // The commit covers the whole session, so other changes the caller has pending in it are
    // written too, not only this setting.
    session.attr("commit")();
}

// This reads the same table as `get`, but with a filtered query on the fixed key
// `CURRENT_PROJECT`; the value is returned as the JSON column gives it.
py::object current_project_id(py::handle cls, py::handle session) {
    // On a mapped column `__eq__` builds the SQL condition `key = 'current-project'` instead of
    // comparing, and the filter needs that expression, not a truth value.
    py::object query = session.attr("query")(cls).attr("filter")(
        cls.attr("key").attr("__eq__")(cls.attr("CURRENT_PROJECT")));
    // `one` raises when no row matches. More than one match cannot occur, because `key` is the
    // primary key.
    try {
        return query.attr("one")().attr("value");
    } catch (py::error_already_set& e) {
        // Only the absent row becomes None; a lost connection or a missing table, for example,
        // still reaches the caller as an error.
        if (e.matches(cached_attr("sqlalchemy.exc", "NoResultFound"))) return py::none();
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

void init(py::module_& m) {
    m.attr("__doc__") = py::none();
    m.attr("Optional") = typing_attr("Optional");
    for (auto* name : {"Column", "String", "JSON"}) m.attr(name) = sa(name);
    m.attr("Session") = orm("Session");
    m.attr("NoResultFound") = cached_attr("sqlalchemy.exc", "NoResultFound");
    m.attr("Base") = base();

    py::object str_t = builtin_type(&PyUnicode_Type);
    py::object optional_str = typing_attr("Optional")[str_t];
    py::object session_t = orm("Session");

    py::dict ns;
    // The setting's name is itself the primary key: this gives one row per setting and lets `get`
    // and `set` find a record through `session.get`.
    ns["key"] = column(sa("String"), py::arg("primary_key") = true);
    ns["value"] = column(sa("JSON"), py::arg("nullable") = true);
    // Plain strings in the namespace are not mapped, so these stay class constants holding key
    // names. Changing such a text orphans the rows already stored under the old one.
    ns["CURRENT_PROJECT"] = "current-project";
    ns["UUID"] = "uuid";
    ns["TELEMETRY_ENABLED"] = "telemetry-enabled";
    // For key `uuid` and value `abc` the text is `<KIRV:Config uuid=abc>`; a null value is written
    // as `None`.
    ns["__str__"] = method(kModule, "Config", "__str__", {p("self")},
                           [](Args& a) {
                               return py::object(py::str("<KIRV:Config " + fmt(a[0].attr("key")) + "=" +
                                                         fmt(a[0].attr("value")) + ">"));
                           },
                           nullptr, str_t);
    // Wrapped as a class method, so `a[0]` is the class and the other arguments follow in the
    // order of the parameter list.
    ns["get_current_project_id"] = classmethod(method(
        kModule, "Config", "get_current_project_id", {p("cls"), p("session")},
        [](Args& a) { return current_project_id(a[0], a[1]); }, "Get the current project id",
        typing_attr("Optional")[builtin_type(&PyLong_Type)]));
    ns["get"] = classmethod(method(
        kModule, "Config", "get", {p("cls"), p("session").ann(session_t), p("key").ann(str_t)},
        [](Args& a) { return get(a[0], a[1], a[2]); },
        "Get configuration value\n\n        :param session: db session\n"
        "        :param key: Configuration item to fetch\n        ",
        optional_str));
    ns["set"] = classmethod(method(
        kModule, "Config", "set",
        {p("cls"), p("session").ann(session_t), p("key").ann(str_t), p("value").ann(optional_str)},
        [](Args& a) {
            set(a[0], a[1], a[2], a[3]);
            return py::object(py::none());
        },
        "Set a configuration value and commit\n        "));
    // The namespace must be complete here, because the declarative metaclass turns its columns
    // into the table while the class is being made.
    m.attr("Config") = make_record(kModule, "Config", "config", ns,
                                   "Persistent user configuration lives in this database\n    ");
}

KIRV_MODULE("kirv.db.models.config", init);

}  // namespace kirv::db::models::config
