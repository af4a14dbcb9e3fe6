// Building declarative records from C++: the SQL toolkit's column and relation constructors and
// the declarative metaclass, called with a namespace assembled here, give ordinary mapped classes.
#pragma once

#include "interp/interp.hpp"

namespace kirv::db::models {

namespace py = pybind11;

inline py::object sa(const char* name) { return interp::cached_attr("sqlalchemy", name); }
inline py::object orm(const char* name) { return interp::cached_attr("sqlalchemy.orm", name); }

// `Column(type, **options)`.
template <class... Opts>
py::object column(py::object type, Opts&&... options) {
    return sa("Column")(std::move(type), std::forward<Opts>(options)...);
}

// `relationship(target, **options)`.
template <class... Opts>
py::object relationship(const char* target, Opts&&... options) {
    return orm("relationship")(target, std::forward<Opts>(options)...);
}

// The declarative base of every record.
inline py::object base() { return interp::import_from("kirv.db.models.base", "Base"); }

// The builtin type `str`, `bool`, ... for annotations.
inline py::object builtin_type(PyTypeObject* t) { return py::reinterpret_borrow<py::object>((PyObject*)t); }

// A record class `name` of module `module` on `Base`, for table `table`. `doc` null: no docstring.
inline py::object make_record(const std::string& module, const char* name, const char* table, py::dict ns,
                              const char* doc = nullptr) {
    ns["__tablename__"] = table;
    ns["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
    return interp::make_class(module, name, py::make_tuple(base()), ns);
}

// Text-key default: a new short random identifier per inserted row.
inline py::object shortuuid_default() { return interp::cached_attr("shortuuid", "uuid"); }
// Naive UTC "now", the creation and modification stamp of most records.
inline py::object utcnow() { return interp::mod("datetime").attr("datetime").attr("utcnow"); }

// The text of `format(x, "")`, as records write their values in their text forms.
inline std::string fmt(py::handle x) {
    PyObject* s = PyObject_Format(x.ptr(), nullptr);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s).cast<std::string>();
}

// The database's write lock for the rest of the current transaction of `connection` (a SQL toolkit
// connection), released by its commit or rollback. PostgreSQL: the transaction-scoped advisory lock
// `advisory_key`; SQLite: an immediate transaction (nothing when the connection is in a write
// transaction already, which holds that lock); other engines: nothing.
void lock_for_writing(py::handle connection, long long advisory_key);

// The records lock on the session's connection: a find-or-create made after it (look the record
// up, add it when missing, commit) is one step for every process sharing the database, so two
// processes never both create the record of one key. Taken by the recording handlers that find
// or create records; held until the session commits or rolls back.
void lock_records(py::handle session);

// Every library call that reads or writes records runs in one of these two scopes, with the calling
// thread's session (the registry `get_session` gives). A session that an earlier failure left
// unusable (a failed flush, a connection the server dropped) is rolled back first; a failure in the
// scope rolls the session back before the error goes on, so the next call starts afresh on a new
// connection; and a transaction the scope began (its reads, the reloads after a commit) is ended
// when the scope ends, so no connection stays checked out, and open on the server, between calls.
//
// `reading`: `body` only reads, so when the connection was lost under it (or the session was left
// unusable) it is run once more, on a new connection, after the rollback. What it returns must be
// made from the records inside it: the records themselves are expired when the scope ends.
py::object reading(const std::function<py::object(py::handle session)>& body);

// `writing`: `body` changes records and commits them itself. It is never run twice: a failure
// reaches the caller, and the next call reconnects.
void writing(const std::function<void(py::handle session)>& body);

// Whether `error` says that the database did not answer: a connection to a server that could not
// be made or was lost (a restart, an ended backend), or a SQLite file that another writer kept
// locked beyond the wait.
bool database_unavailable(const py::error_already_set& error);

// A write that must not be lost while the database does not answer for a while, such as the
// failed status of a scan: `write` writes with the session it is given and commits. It must hold
// every value it writes (never read them from records of the caller's session) and change nothing
// when it is run again or comes late, for instance by writing only while a record is still in the
// state it leaves. It runs at once, as `writing` runs a write, and once more on a new connection
// when its connection was lost under it. When the database does not answer, it is kept and run again on a
// background thread, after pauses that grow to a few seconds, until the database answers, for as
// long as the process lives; `what` names it in the warning logged when such a later run fails
// otherwise. Returns whether it was made at once; a failure other than the database not answering
// reaches the caller.
bool write_until_answered(const std::string& what, std::function<void(py::handle session)> write);

}  // namespace kirv::db::models
