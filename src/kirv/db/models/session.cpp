// Which database the library uses, and the thread-scoped sessions over it. Loading fixes the data
// source name; the engine, the session registry and the one-time migration step come on first use.
// Nothing here logs or prints the data source name: it may hold credentials.
#include "kirv/db/models/session.hpp"

#include "kirv/db/models/records.hpp"

#include <algorithm>
#include <cctype>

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

// Runs `open`, the first-use step of opening the database. Its failure keeps its type, so callers
// that catch the driver's errors still do; a note on it says which database failed and how to
// choose another, and the package's import reads the same text (`open_failure`).
template <class F>
py::object opening(F&& open) {
    try {
        return open();
    } catch (py::error_already_set& e) {
        py::module_ m = self();
        bool from_environment = mod("os").attr("environ").attr("__contains__")("KIRV_DSN").cast<bool>();
        std::string url = shown_dsn(m.attr("_dsn"));
        std::string which;
        if (!url.empty())
            which = "the database " + url + (from_environment ? " (KIRV_DSN)" : " (the default: KIRV_DSN is not set)");
        else if (py::str(m.attr("_dsn")).cast<std::string>().empty())
            which = "a database: KIRV_DSN is set but empty";
        else
            which = "the database named by KIRV_DSN: its value is not a database URL";
        std::string hint = "Set the environment variable KIRV_DSN to the URL of the database to use, for example "
                           "sqlite:////path/to/kirvcore.db or postgresql+psycopg://user@host/dbname.";
        std::string message = py::str(e.value()).cast<std::string>();
        std::string type = py::str(py::type::handle_of(e.value()).attr("__name__")).cast<std::string>();
        OpenFailure& f = last_failure();
        f.error = e.value();
        f.text = "kirv cannot open " + which + ": " + type + (message.empty() ? "" : ": " + message) + "\n" + hint;
        if (py::hasattr(e.value(), "add_note")) e.value().attr("add_note")(py::str("kirv cannot open " + which + ". " + hint));
        throw;
    }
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

// An engine for `dsn` with the JSON column serializer; on SQLite (told by the URL's dialect, any
// driver) connections may be shared between threads and offer `shortuuid()`.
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
        engine = sa("create_engine")(url, py::arg("json_serializer") = serializer);
    }
    if (engine.attr("dialect").attr("name").cast<std::string>() == "sqlite")
        cached_attr("sqlalchemy.event", "listen")(engine, "connect", self().attr("on_connect"));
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
