// Which database the library uses, and the thread-scoped sessions over it. Loading fixes the data
// source name; the engine, the session registry and the one-time migration step come on first use.
// Nothing here logs or prints the data source name: it may hold credentials.
#include "kirv/db/models/session.hpp"

#include "kirv/db/models/records.hpp"
#include "interp/interrupts.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <vector>

namespace kirv::db::models {

namespace {
// Key of the PostgreSQL advisory lock of the records: the text "kirvrec1" read as a 64-bit number.
const long long kRecordsLockKey = 0x6b69727672656331LL;
}  // namespace

void lock_for_writing(py::handle connection, long long advisory_key) {
    std::string dialect = connection.attr("dialect").attr("name").cast<std::string>();
    if (dialect == "postgresql") {
        connection.attr("exec_driver_sql")("SELECT pg_advisory_xact_lock(" + std::to_string(advisory_key) + ")");
    } else if (dialect == "sqlite") {
        // The driver opens a transaction itself before it writes; one already open holds the lock.
        py::object driver = connection.attr("connection").attr("dbapi_connection");
        if (!interp::truthy(driver.attr("in_transaction"))) connection.attr("exec_driver_sql")("BEGIN IMMEDIATE");
    }
}

void lock_records(py::handle session) { lock_for_writing(session.attr("connection")(), kRecordsLockKey); }

}  // namespace kirv::db::models

namespace kirv::db::models::session {

using namespace kirv::interp;

namespace {

const char* kModule = "kirv.db.models.session";
const char* kAppName = "kirv";
const char* kAppAuthor = "kirv";

// Holds the module's lock for the duration of a scope (the interpreter's lock, so waiting for it
// releases the interpreter to the thread that holds it).
class LockGuard {
public:
    explicit LockGuard(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
    ~LockGuard() {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
        if (r) Py_DECREF(r); else PyErr_Clear();
        PyErr_Restore(t, v, tb);
    }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    py::object lock_;
};

py::module_ self() { return require(kModule); }

// The last failure of opening the database, and the text that tells the user about it.
struct OpenFailure {
    py::object error;
    std::string text;
};

OpenFailure& last_failure() {
    static OpenFailure* f = new OpenFailure;  // never destroyed: outlives the interpreter's teardown
    return *f;
}

// The data source name as it may be shown: the URL with its password hidden (also one given as a
// query parameter, as drivers accept it), or no value at all when it cannot be parsed (the text may
// then hold anything, a password included).
std::string shown_dsn(py::handle dsn) {
    try {
        py::object url = cached_attr("sqlalchemy.engine", "make_url")(dsn);
        py::dict query;
        for (auto item : py::dict(url.attr("query"))) {
            std::string key = py::str(item.first).cast<std::string>();
            std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
            bool secret = key.find("password") != std::string::npos || key == "passwd" || key == "pwd";
            query[item.first] = secret ? py::object(py::str("***")) : py::reinterpret_borrow<py::object>(item.second);
        }
        url = url.attr("set")(py::arg("query") = query);
        return url.attr("render_as_string")(py::arg("hide_password") = true).cast<std::string>();
    } catch (py::error_already_set&) {
        return "";
    }
}

// Which database the data source name names, for messages: "the database <URL> (KIRV_DSN)", with the
// URL's password hidden, or what is wrong with the name when it is no URL.
std::string which_database() {
    py::module_ m = self();
    bool from_environment = mod("os").attr("environ").attr("__contains__")("KIRV_DSN").cast<bool>();
    std::string url = shown_dsn(m.attr("_dsn"));
    if (!url.empty())
        return "the database " + url + (from_environment ? " (KIRV_DSN)" : " (the default: KIRV_DSN is not set)");
    if (py::str(m.attr("_dsn")).cast<std::string>().empty()) return "a database: KIRV_DSN is set but empty";
    return "the database named by KIRV_DSN: its value is not a database URL";
}

// The SQLite database that `url` (a parsed URL) names: the file's absolute path and, for a URL in
// SQLite's URI form (uri=true), the options it opens the file with; an empty path for a database
// held in memory or a URL of another system.
struct SqliteFile {
    std::string path;
    py::dict options;
};

SqliteFile sqlite_file(py::handle url) {
    SqliteFile f;
    if (url.attr("get_backend_name")().cast<std::string>() != "sqlite") return f;
    py::dict query(url.attr("query"));
    py::object database = url.attr("database");
    if (database.is_none()) return f;
    std::string name = py::str(database).cast<std::string>();
    if (query.contains("uri") && truthy(cached_attr("sqlalchemy.util", "asbool")(query["uri"]))) {
        // "file:<path>" in URI form: the path ends at its own query and is percent-encoded.
        if (name.rfind("file:", 0) != 0) return f;
        py::object parts = cached_attr("urllib.parse", "urlsplit")(name);
        name = cached_attr("urllib.parse", "unquote")(parts.attr("path")).cast<std::string>();
        f.options = query;
        if (f.options.contains("mode") && py::str(f.options["mode"]).cast<std::string>() == "memory") return f;
    }
    if (name.empty() || name == ":memory:") return f;
    f.path = mod("os").attr("path").attr("abspath")(name).cast<std::string>();
    return f;
}

// Why the SQLite file of the data source name cannot be opened, when the file system tells: the
// path names a folder, or the folder it should be in does not exist. Empty otherwise.
std::string sqlite_open_cause() {
    py::object url;
    try {
        url = cached_attr("sqlalchemy.engine", "make_url")(self().attr("_dsn"));
    } catch (py::error_already_set&) {
        return "";
    }
    SqliteFile f = sqlite_file(url);
    if (f.path.empty()) return "";
    py::object path = mod("os").attr("path");
    if (truthy(path.attr("isdir")(f.path))) return f.path + " is a folder, not a database file";
    py::object folder = path.attr("dirname")(f.path);
    if (!truthy(path.attr("isdir")(folder))) return "the folder " + py::str(folder).cast<std::string>() + " does not exist";
    return "";
}

const char* kChooseAnother = "Set the environment variable KIRV_DSN to the URL of the database to use, for example "
                             "sqlite:////path/to/kirvcore.db or postgresql+psycopg://user@host/dbname.";

// Runs `open`, the first-use step of opening the database. Its failure keeps its type, so callers
// that catch the driver's errors still do; a note on it says which database failed (and why, when
// the file system tells) and how to choose another, and the package's import reads the same text
// (`open_failure`). A refusal that already says all of that in its own words (`write_refusal`) is
// the text itself and gets no note.
template <class F>
py::object opening(F&& open) {
    try {
        return open();
    } catch (py::error_already_set& e) {
        std::string which = which_database();
        std::string cause = sqlite_open_cause();
        std::string message = py::str(e.value()).cast<std::string>();
        std::string type = py::str(py::type::handle_of(e.value()).attr("__name__")).cast<std::string>();
        OpenFailure& f = last_failure();
        f.error = e.value();
        if (truthy(py::getattr(e.value(), "kirv_database_refusal", py::bool_(false)))) {
            f.text = message;
            throw;
        }
        std::string said = type + (message.empty() ? "" : ": " + message);
        f.text = "kirv cannot open " + which + ": " + (cause.empty() ? said : cause + ".\n" + said) + "\n" + kChooseAnother;
        if (py::hasattr(e.value(), "add_note"))
            e.value().attr("add_note")(
                py::str("kirv cannot open " + which + (cause.empty() ? "" : ": " + cause) + ". " + kChooseAnother));
        throw;
    }
}

// The error that replaces the driver's when the database refuses to be written (a read-only SQLite
// file, a PostgreSQL server or user that only reads): a PermissionError naming the database, the
// file and the cause in kirv's words, without the statement and its values. None for other errors.
py::object write_refusal(py::handle context) {
    py::object error = context.attr("original_exception");
    py::object engine = context.attr("engine");
    if (error.is_none() || engine.is_none()) return py::none();
    std::string dialect = engine.attr("dialect").attr("name").cast<std::string>();
    std::string cause, remedy;
    if (dialect == "sqlite") {
        py::object code = py::getattr(error, "sqlite_errorcode", py::none());
        if (!PyLong_Check(code.ptr()) || (code.cast<long long>() & 0xff) != 8) return py::none();  // SQLITE_READONLY
        SqliteFile f = sqlite_file(engine.attr("url"));
        py::object os = mod("os");
        auto option = [&](const char* key, const char* value) {
            return f.options.contains(key) && py::str(f.options[key]).cast<std::string>() == value;
        };
        std::string file = f.path.empty() ? std::string("the database file") : "the file " + f.path;
        if (option("mode", "ro")) {
            cause = "its URL opens " + file + " read-only (mode=ro)";
            remedy = "Leave mode=ro out of the URL";
        } else if (option("immutable", "1")) {
            cause = "its URL opens " + file + " as unchangeable (immutable=1)";
            remedy = "Leave immutable=1 out of the URL";
        } else if (!f.path.empty() && truthy(os.attr("path").attr("exists")(f.path)) &&
                   !truthy(os.attr("access")(f.path, os.attr("W_OK")))) {
            cause = file + " is read-only";
            remedy = "Make it writable";
        } else if (!f.path.empty() && !truthy(os.attr("access")(os.attr("path").attr("dirname")(f.path), os.attr("W_OK")))) {
            cause = "the folder " + os.attr("path").attr("dirname")(f.path).cast<std::string>() +
                    " is read-only, and SQLite writes its journal beside " + file;
            remedy = "Make the folder writable";
        } else {
            cause = "SQLite opened " + file + " read-only";
            remedy = "Make it writable";
        }
    } else if (dialect == "postgresql") {
        if (py::str(py::getattr(error, "sqlstate", py::str(""))).cast<std::string>() != "25006") return py::none();
        std::string said = py::str(error).cast<std::string>();
        said = said.substr(0, said.find('\n'));
        cause = "the server lets this connection only read (" + said + ")";
    } else {
        return py::none();
    }
    std::string text = "kirv cannot write to " + which_database() + ": " + cause + ". " +
                       (remedy.empty() ? "Set" : remedy + ", or set") +
                       " the environment variable KIRV_DSN to the URL of a database kirv may write to.";
    py::object refusal = py::handle(PyExc_PermissionError)(py::str(text));
    refusal.attr("kirv_database_refusal") = true;
    return refusal;
}

}  // namespace

std::string open_failure(py::handle error) {
    const OpenFailure& f = last_failure();
    if (!f.error) return "";
    // The failure itself, or an error raised from it or while handling it (a bounded walk: a chain
    // may loop back on itself).
    py::object e = py::reinterpret_borrow<py::object>(error);
    for (int depth = 0; depth < 32 && !e.is_none(); ++depth) {
        if (e.is(f.error)) return f.text;
        py::object cause = e.attr("__cause__");
        e = cause.is_none() ? py::object(e.attr("__context__")) : cause;
    }
    return "";
}

std::string generate_shortuuid() { return cached_attr("shortuuid", "uuid")().cast<std::string>(); }

// The engine's connect hook on SQLite: SQL run on the connection can call `shortuuid()`.
void on_connect(py::handle dbapi_connection) {
    dbapi_connection.attr("create_function")("shortuuid", 0, self().attr("_generate_shortuuid"));
}

// A SQLite statement cut short by an interrupt (or by another error that is no Exception), whose
// connection the toolkit closes: the statement's cursor is closed first. SQLite keeps a connection
// closed with a statement still open, and the statement's lock with it, until the statement is
// freed, which the error's traceback (kept by a notebook, say) can put off for good.
void close_cut_statement(py::handle context) {
    py::object error = context.attr("original_exception");
    if (error.is_none() || PyObject_IsInstance(error.ptr(), PyExc_Exception) != 0) return;
    py::object execution = context.attr("execution_context");
    py::object cursor = execution.is_none() ? py::object(py::none()) : py::getattr(execution, "cursor", py::none());
    if (cursor.is_none()) return;
    try {
        cursor.attr("close")();
    } catch (py::error_already_set&) {
    }
}

// An engine for `dsn` with the JSON column serializer; on SQLite (told by the URL's dialect, any
// driver) connections may be shared between threads and offer `shortuuid()`, and a statement cut
// short leaves no lock behind (`close_cut_statement`). A database server's
// connections are tested as the pool hands them out, so that one the server dropped (a restart, an
// ended backend) is replaced instead of failing the next call. A database that refuses writes is
// reported in kirv's words (`write_refusal`).
py::object make_engine(py::handle dsn) {
    py::object url;
    try {
        url = cached_attr("sqlalchemy.engine", "make_url")(dsn);
    } catch (py::error_already_set&) {
        // Keep the value out of the message (and out of any chained error): it may hold a password.
        raise(cached_attr("sqlalchemy.exc", "ArgumentError"), "Could not parse the database URL of KIRV_DSN");
    }
    bool sqlite = url.attr("get_backend_name")().cast<std::string>() == "sqlite";
    py::object serializer = import_from("kirv.db.serializer", "json_serializer");
    py::object engine;
    if (sqlite) {
        py::dict connect_args;
        connect_args["check_same_thread"] = false;
        engine = sa("create_engine")(url, py::arg("json_serializer") = serializer,
                                     py::arg("connect_args") = connect_args);
    } else {
        engine = sa("create_engine")(url, py::arg("json_serializer") = serializer, py::arg("pool_pre_ping") = true);
    }
    py::object listen = cached_attr("sqlalchemy.event", "listen");
    if (engine.attr("dialect").attr("name").cast<std::string>() == "sqlite") {
        listen(engine, "connect", self().attr("on_connect"));
        listen(engine, "handle_error", self().attr("_close_cut_statement"));
    }
    listen(engine, "handle_error", self().attr("_refuse_write"));
    return engine;
}

py::object get_engine() {
    py::module_ m = self();
    if (!m.attr("_engine").is_none()) return m.attr("_engine");
    LockGuard guard(m.attr("_lock"));
    if (m.attr("_engine").is_none()) m.attr("_engine") = opening([&] { return make_engine(m.attr("_dsn")); });
    return m.attr("_engine");
}

py::object get_session_factory() {
    py::module_ m = self();
    if (!m.attr("_Session").is_none()) return m.attr("_Session");
    LockGuard guard(m.attr("_lock"));
    if (m.attr("_Session").is_none())
        m.attr("_Session") = orm("scoped_session")(orm("sessionmaker")(py::arg("bind") = get_engine()));
    return m.attr("_Session");
}

// The registry, after the migration step has succeeded once in this process. A failed step leaves
// the flag down, so the next call runs it again; concurrent first calls run it once.
py::object get_session() {
    py::module_ m = self();
    py::object registry = get_session_factory();
    if (truthy(m.attr("__migrated"))) return registry;
    LockGuard guard(m.attr("_lock"));
    if (!truthy(m.attr("__migrated"))) {
        opening([&] { return import_from("kirv.db.migrate", "migrate")(m.attr("_engine"), registry); });
        m.attr("__migrated") = true;
    }
    return registry;
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

void init(py::module_& m) {
    m.attr("__doc__") = py::none();
    py::module_ os = mod("os");
    m.attr("os") = os;
    m.attr("Optional") = typing_attr("Optional");
    m.attr("user_data_dir") = cached_attr("platformdirs", "user_data_dir");
    for (auto* name : {"create_engine", "event"}) m.attr(name) = sa(name);
    for (auto* name : {"Session", "scoped_session", "sessionmaker"}) m.attr(name) = orm(name);
    m.attr("Engine") = cached_attr("sqlalchemy.engine", "Engine");
    m.attr("json_serializer") = import_from("kirv.db.serializer", "json_serializer");

    // The data source name, read once.
    py::object data_dir = m.attr("user_data_dir")(py::arg("appname") = kAppName, py::arg("appauthor") = kAppAuthor);
    py::object environ = os.attr("environ");
    bool has_dsn = environ.attr("__contains__")("KIRV_DSN").cast<bool>();
    bool dsn_empty = !has_dsn || environ["KIRV_DSN"].cast<std::string>().empty();
    if (!os.attr("path").attr("exists")(data_dir).cast<bool>() && dsn_empty)
        os.attr("makedirs")(data_dir, py::arg("exist_ok") = true);
    m.attr("USER_DATA_DIR") = data_dir;
    py::object db_path = os.attr("path").attr("join")(data_dir, "kirvcore.db");
    m.attr("SQLITE_DB_PATH") = db_path;
    m.attr("_dsn") = environ.attr("get")("KIRV_DSN", py::str("sqlite:///") + py::str(db_path));
    m.attr("_engine") = py::none();
    m.attr("_Session") = py::none();
    m.attr("__migrated") = false;
    m.attr("_lock") = mod("threading").attr("RLock")();
    py::dict annotations;
    annotations["_engine"] = typing_attr("Optional")[m.attr("Engine")];
    annotations["_Session"] = typing_attr("Optional")[m.attr("Session")];
    m.attr("__annotations__") = annotations;

    py::object str_t = builtin_type(&PyUnicode_Type);
    def(m, "_generate_shortuuid", {}, [](Args&) { return py::object(py::str(generate_shortuuid())); }, nullptr, str_t);
    def(m, "on_connect", {p("dbapi_connection"), p("_connection_record")}, [](Args& a) {
        on_connect(a[0]);
        return py::object(py::none());
    });
    def(m, "_refuse_write", {p("context")}, [](Args& a) { return write_refusal(a[0]); });
    def(m, "_close_cut_statement", {p("context")}, [](Args& a) {
        close_cut_statement(a[0]);
        return py::object(py::none());
    });
    def(m, "_make_engine", {p("dsn").ann(str_t)}, [](Args& a) { return make_engine(a[0]); }, nullptr,
        m.attr("Engine"));
    def(m, "get_dsn", {}, [m](Args&) { return py::object(m.attr("_dsn")); }, nullptr, str_t);
    def(m, "get_engine", {}, [](Args&) { return get_engine(); }, nullptr, m.attr("Engine"));
    def(m, "get_session_factory", {}, [](Args&) { return get_session_factory(); }, nullptr, m.attr("Session"));
    def(m, "get_session", {}, [](Args&) { return get_session(); }, nullptr, m.attr("Session"));
    def(m, "close_session", {}, [](Args&) {
        get_session().attr("close")();
        return py::object(py::none());
    });
}

KIRV_MODULE("kirv.db.models.session", init);

}  // namespace kirv::db::models::session

namespace kirv::db::models {

namespace {

// The calling thread's session itself (not the registry, which forwards only part of its members).
py::object thread_session() {
    py::object registry = interp::require("kirv.db.models.session").attr("get_session")();
    if (py::isinstance(registry, orm("scoped_session"))) return registry();
    return registry;
}

void roll_back_quietly(py::handle session) {
    try {
        session.attr("rollback")();
    } catch (py::error_already_set&) {
    }
}

// Whether `e` says that the session's transaction could not be used: its connection was lost, or an
// earlier failure left the transaction to be rolled back. Nothing of a scope's own work was done in
// such a transaction that a rollback would not undo anyway.
bool transaction_lost(const py::error_already_set& e) {
    if (e.matches(interp::cached_attr("sqlalchemy.exc", "PendingRollbackError"))) return true;
    if (!e.matches(interp::cached_attr("sqlalchemy.exc", "DBAPIError"))) return false;
    return interp::truthy(py::getattr(e.value(), "connection_invalidated", py::bool_(false)));
}

// Rolls back a transaction that can no longer be used: one whose flush failed, or whose connection
// was found lost. A usable transaction (a caller's own work) is left alone.
void make_usable(py::handle session) {
    if (!interp::truthy(session.attr("in_transaction")())) return;
    bool usable = interp::truthy(session.attr("get_transaction")().attr("is_active")) &&
                  !interp::truthy(session.attr("connection")().attr("invalidated"));
    if (!usable) roll_back_quietly(session);
}

// Runs `body` with the thread's session; on any failure the session is rolled back. The work, its
// commit and its rollback are not cut short by an interrupt: one that comes meanwhile raises once the
// transaction has ended.
py::object in_session(const std::function<py::object(py::handle)>& body, bool rerun_when_lost) {
    interp::HeldInterrupts held;
    try {
        py::object session = thread_session();
        bool idle = false;
        for (int attempt = 0;; ++attempt) {
            py::object result;
            try {
                make_usable(session);
                // Nothing of anyone else's is pending: no transaction (but one that could no longer be
                // used, just rolled back), no changed record waiting for one.
                if (attempt == 0)
                    idle = !interp::truthy(session.attr("in_transaction")()) && !interp::truthy(session.attr("dirty"));
                result = body(session);
            } catch (py::error_already_set& e) {
                roll_back_quietly(session);
                if (rerun_when_lost && attempt == 0 && transaction_lost(e)) continue;
                throw;
            } catch (...) {
                roll_back_quietly(session);
                throw;
            }
            if (idle && interp::truthy(session.attr("in_transaction")())) roll_back_quietly(session);
            held.end();
            return result;
        }
    } catch (py::error_already_set& e) {
        held.end(&e);
        throw;
    } catch (...) {
        held.end();
        throw;
    }
}

}  // namespace

py::object reading(const std::function<py::object(py::handle)>& body) { return in_session(body, true); }

void writing(const std::function<void(py::handle)>& body) {
    in_session(
        [&](py::handle session) {
            body(session);
            return py::object(py::none());
        },
        false);
}

bool database_unavailable(const py::error_already_set& error) {
    if (!error.matches(interp::cached_attr("sqlalchemy.exc", "DBAPIError"))) return false;
    if (interp::truthy(py::getattr(error.value(), "connection_invalidated", py::bool_(false)))) return true;
    py::object original = py::getattr(error.value(), "orig", py::none());
    if (py::isinstance(original, interp::cached_attr("sqlite3", "Error"))) {
        py::object code = py::getattr(original, "sqlite_errorcode", py::none());
        if (!PyLong_Check(code.ptr())) return false;
        long long primary = code.cast<long long>() & 0xff;
        return primary == 5 || primary == 6;  // SQLITE_BUSY, SQLITE_LOCKED
    }
    // A server's driver reports a connection it cannot make or keep, and a server shutting down or
    // starting up, as an operational or interface error.
    return error.matches(interp::cached_attr("sqlalchemy.exc", "OperationalError")) ||
           error.matches(interp::cached_attr("sqlalchemy.exc", "InterfaceError"));
}

namespace {

// The writes that wait for the database to answer again, in the order they were kept, and whether
// a thread runs them. Both are touched only with the interpreter's lock held.
struct KeptWrite {
    std::string what;
    std::function<void(py::handle)> write;
};
std::vector<KeptWrite>& kept_writes() {
    static auto* kept = new std::vector<KeptWrite>();  // never destroyed: holds objects
    return *kept;
}
bool retrying = false;

// "<type>: <first line of the message>" of an error, for a log line.
std::string said(const std::exception& error) {
    if (auto* e = dynamic_cast<const py::error_already_set*>(&error)) {
        std::string message = py::str(e->value()).cast<std::string>();
        return py::str(e->type().attr("__name__")).cast<std::string>() + ": " + message.substr(0, message.find('\n'));
    }
    return error.what();
}

// Runs each kept write once; one the database did not answer is kept again, in its place. With
// `until_unanswered`, the writes after the first one the database did not answer are kept untried.
void run_kept_writes(bool until_unanswered = false) {
    std::vector<KeptWrite> due;
    due.swap(kept_writes());
    std::vector<KeptWrite> again;
    for (auto& kept : due) {
        if (until_unanswered && !again.empty()) {
            again.push_back(std::move(kept));
            continue;
        }
        try {
            writing(kept.write);
        } catch (const std::exception& e) {
            auto* raised = dynamic_cast<const py::error_already_set*>(&e);
            if (raised && database_unavailable(*raised)) {
                again.push_back(std::move(kept));
                continue;
            }
            interp::get_logger("kirv.db.models.session").attr("warning")("Could not record %s: %s", kept.what, said(e));
        }
    }
    auto& kept = kept_writes();
    kept.insert(kept.begin(), std::make_move_iterator(again.begin()), std::make_move_iterator(again.end()));
}

// The body of the thread that runs the kept writes until none is left, pausing between rounds
// (the interpreter's lock released meanwhile). It says it is done in the same step in which it
// finds nothing left (no interpreter code runs in between, so no other thread keeps a write
// unseen), then ends its own session.
void retry_kept_writes() {
    double pause = 0.25;
    try {
        for (;;) {
            interp::mod("time").attr("sleep")(pause);
            run_kept_writes();
            if (kept_writes().empty()) {
                retrying = false;
                break;
            }
            pause = std::min(pause * 2, 5.0);
        }
        py::object registry = interp::require("kirv.db.models.session").attr("_Session");
        if (!registry.is_none()) registry.attr("remove")();
    } catch (const std::exception&) {
        retrying = false;  // the interpreter is ending: the writes stay where they are
    }
}

// At the process's exit, the writes still kept are tried once more (the daemon thread that retries
// them ends with the process): a scan that failed just before the exit, while another writer held
// the database, is still recorded as failed once that writer lets go. What the database still does
// not answer is named in the log.
void run_kept_writes_at_exit() {
    try {
        if (kept_writes().empty()) return;
        run_kept_writes(/*until_unanswered=*/true);
        for (auto& kept : kept_writes())
            interp::get_logger("kirv.db.models.session")
                .attr("warning")("The database did not answer before the exit: could not record %s", kept.what);
    } catch (const std::exception&) {
    }
}

void start_retrying() {
    static bool exit_hook = false;
    if (!exit_hook) {
        interp::mod("atexit").attr("register")(py::cpp_function([] { run_kept_writes_at_exit(); }));
        exit_hook = true;
    }
    if (retrying) return;
    retrying = true;
    try {
        interp::mod("threading")
            .attr("Thread")(py::arg("target") = py::cpp_function([] { retry_kept_writes(); }),
                            py::arg("name") = "kirv-kept-writes", py::arg("daemon") = true)
            .attr("start")();
    } catch (...) {
        retrying = false;
        throw;
    }
}

}  // namespace

bool write_until_answered(const std::string& what, std::function<void(py::handle session)> write) {
    try {
        in_session(
            [&](py::handle session) {
                write(session);
                return py::object(py::none());
            },
            /*rerun_when_lost=*/true);
        return true;
    } catch (py::error_already_set& e) {
        if (!database_unavailable(e)) throw;
    }
    kept_writes().push_back(KeptWrite{what, std::move(write)});
    start_retrying();
    return false;
}

}  // namespace kirv::db::models
