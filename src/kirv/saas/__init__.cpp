// The dashboard client: an in-memory login to one dashboard server, and the submission of each
// new database record to it as an object tree.
//
// Every exchange has a total deadline besides its connect and read time-outs, and follows no
// redirect (a redirected POST would lose its body or carry the token to another host). Once the
// dashboard has failed to answer, the rest of the same library call does not ask it again. A
// password written in the server address is kept apart from the address: it is sent as the
// request's credentials, never shown in a message nor returned by `get_server_config`.
#include "kirv/saas/saas.hpp"

#include "kirv/db/models/records.hpp"

#include "interp/lazy.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

namespace kirv::db::serializer {
pybind11::object walk_object_for_floats(pybind11::handle obj);
}

namespace kirv::saas {

using namespace kirv::interp;

namespace {

const char* kModule = "kirv.saas";

const char* kSuccess = "Connection successful. Projects and pipelines will be displayed in the dashboard. \xF0\x9F\x98\x80";

const char* kFailedToSubmit =
    "\n"
    "I couldn't submit new data to the dashboard at {url}. The error was:\n"
    "\n"
    "    {error}\n"
    "\n"
    "The record was not sent and will not be retried; this message is not repeated while the error stays the same.\n"
    "\n"
    "Consider logging out with kirv.logout() if you're no longer using a dashboard.";

const char* kFailedHttp =
    "\n"
    "I couldn't submit new data to the dashboard at {url}.\n"
    "\n"
    "The server replied with error code {error_code}\n"
    "\n"
    "The record was not sent and will not be retried; this message is not repeated while the error stays the same.\n"
    "\n"
    "Consider logging out with kirv.logout() if you're no longer using a dashboard.";

const char* kNotAskedAgain =
    "\n"
    "I didn't submit new data to the dashboard at {url}: it failed to answer earlier in this call, so the "
    "records that followed were not sent. The next call tries the dashboard again.\n"
    "\n"
    "Consider logging out with kirv.logout() if you're no longer using a dashboard.";

const char* kLoginDoc =
    "Set login details so we start submitting pipeline details\n"
    "    to the given server\n"
    "\n"
    "    Arguments:\n"
    "        server: str, dashboard server to connect to\n"
    "        token: str, Authentication token to use.";

struct State {
    py::module_ module;
    py::dict current;     // {"server": base URL or None, "token": token or None}
    py::object auth;      // None, or (user, password) taken from the server address
    std::vector<std::string> secrets;  // that password as written and as decoded
    py::object login_error;
    // The dashboard's failure reported last (its server and error), and the messages written
    // since it began: each is written once while the failure stays the same.
    std::optional<std::string> failure;
    std::set<std::string> reported;
};

State* g_state = nullptr;

State& state() {
    if (!g_state) require(kModule);
    return *g_state;
}

// A server address reduced to what `login` keeps: the base URL (scheme, "://", network location
// without the password, and the path of a dashboard served under one, without a trailing "/"), the
// origin (the base URL without its path: one server) and the credentials the address carried, if
// any. Parameters, query and fragment are dropped.
struct Address {
    std::string base;
    std::string origin;
    std::string scheme;
    py::object auth = py::none();
    std::string password;
};

Address parse_address(py::handle server) {
    py::object parts = cached_attr("urllib.parse", "urlparse")(server);
    Address a;
    a.scheme = py::str(parts.attr("scheme")).cast<std::string>();
    std::string netloc = py::str(parts.attr("netloc")).cast<std::string>();
    // A host name and a port written without a scheme ("host:8000") is a path, not the scheme
    // "host": there is no address to reach.
    std::string text = py::str(server).cast<std::string>();
    auto colon = text.find(':');
    if (!a.scheme.empty() && text.rfind("http:", 0) != 0 && colon != std::string::npos && colon + 1 < text.size() &&
        text.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
        a.scheme.clear();
        netloc.clear();
    }
    auto at = netloc.rfind('@');
    if (at != std::string::npos) {
        std::string userinfo = netloc.substr(0, at);
        std::string hostport = netloc.substr(at + 1);
        auto colon = userinfo.find(':');
        if (colon != std::string::npos) {
            std::string user = userinfo.substr(0, colon);
            a.password = userinfo.substr(colon + 1);
            py::object unquote = cached_attr("urllib.parse", "unquote");
            a.auth = py::make_tuple(unquote(user), unquote(a.password));
            netloc = (user.empty() ? std::string() : user + "@") + hostport;
        }
    }
    a.origin = a.scheme + "://" + netloc;
    std::string path = netloc.empty() ? std::string() : py::str(parts.attr("path")).cast<std::string>();
    while (!path.empty() && path.back() == '/') path.pop_back();
    a.base = a.origin + path;
    return a;
}

std::string replace_all(std::string text, const std::string& what, const std::string& with) {
    if (what.empty()) return text;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
        text.replace(pos, what.size(), with);
    return text;
}

std::string text_of(py::handle o) { return py::str(o).cast<std::string>(); }

bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

std::string fill(const char* tmpl, py::handle url, const char* name, py::handle value) {
    py::dict kw;
    kw["url"] = url;
    kw[name] = value;
    return py::str(tmpl).attr("format")(**kw).cast<std::string>();
}

}  // namespace

bool is_logged_in() { return !state().current["server"].is_none(); }

std::pair<py::object, py::object> server_config() {
    State& s = state();
    return {s.current["server"], s.current["token"]};
}

std::string endpoint(py::handle server, const char* path) {
    // An absolute path goes under the base URL's own path (a dashboard served under a prefix).
    if (path[0] == '/' && path[1] != '/') {
        std::string base = text_of(server);
        while (!base.empty() && base.back() == '/') base.pop_back();
        return base + path;
    }
    return text_of(cached_attr("urllib.parse", "urljoin")(server, path));
}

std::string redact(std::string text) {
    for (auto& secret : state().secrets) text = replace_all(text, secret, "***");
    return text;
}

// ---------------------------------------------------------------------------------------------
// One exchange within a deadline
//
// The HTTP library's time-outs bound the connection and each read from the socket, so a server
// that sends a byte every few seconds could hold an exchange for as long as it liked. Every
// exchange therefore ends `DEADLINE` seconds after it starts at the latest: its connect and read
// time-outs are cut to that, and a watchdog thread shuts its sockets down when the deadline passes,
// which ends the read or write in progress; the exchange then fails with the HTTP library's
// `Timeout`. The sockets are known because the exchange runs on a session of its own whose
// connection pools (a proxy's included) record every connection they make.
//
// The watchdog runs on a thread of its own and the recording factories deep inside the HTTP
// library; both are written against the interpreter's C interface with plain references, as the
// telemetry's background posts are, so a thread ended where it stands at interpreter exit destroys
// nothing.
// ---------------------------------------------------------------------------------------------

namespace {

// Kept for the life of the process.
PyObject* g_socket_shutdown = nullptr;  // socket.socket.shutdown
PyObject* g_shut_rdwr = nullptr;        // socket.SHUT_RDWR
PyObject* g_sleep = nullptr;            // time.sleep

// The watch of one exchange, a list: [exchange finished, deadline passed, connections made,
// sockets they opened]. A socket is recorded when its connection has connected: the connection
// drops it once the answer's head is read, while the answer still reads from it.
enum WatchItem { kFinished = 0, kPassed = 1, kConnections = 2, kSockets = 3 };

// `self[0]()`, the `connect` of a connection, then the connection's socket appended to `self[1]`.
PyObject* connect_recorded(PyObject* self, PyObject* /*unused*/) {
    PyObject* connect = PyTuple_GET_ITEM(self, 0);
    PyObject* r = PyObject_CallNoArgs(connect);
    if (!r) return nullptr;
    PyObject* sock = PyMethod_Check(connect) ? PyObject_GetAttrString(PyMethod_GET_SELF(connect), "sock") : nullptr;
    if (!sock) PyErr_Clear();  // not a connection of the expected kind: nothing to shut down
    else if (PyList_Append(PyTuple_GET_ITEM(self, 1), sock) < 0) Py_CLEAR(r);
    Py_XDECREF(sock);
    return r;
}

PyMethodDef kConnectRecorded = {"connect", connect_recorded, METH_NOARGS, "Connects and records the socket"};

// `self[0](*args, **kwargs)`, a connection, appended to the list `self[1]`, its sockets to be
// recorded in the list `self[2]`.
PyObject* make_recorded(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* conn = PyObject_Call(PyTuple_GET_ITEM(self, 0), args, kwargs);
    if (!conn) return nullptr;
    PyObject* connect = PyObject_GetAttrString(conn, "connect");
    PyObject* bound = connect ? PyTuple_Pack(2, connect, PyTuple_GET_ITEM(self, 2)) : nullptr;
    PyObject* wrapped = bound ? PyCFunction_New(&kConnectRecorded, bound) : nullptr;
    if (!wrapped || PyObject_SetAttrString(conn, "connect", wrapped) < 0 ||
        PyList_Append(PyTuple_GET_ITEM(self, 1), conn) < 0)
        Py_CLEAR(conn);
    Py_XDECREF(wrapped);
    Py_XDECREF(bound);
    Py_XDECREF(connect);
    return conn;
}

PyMethodDef kRecordedConnection = {"_recorded_connection", (PyCFunction)(void (*)(void))make_recorded,
                                   METH_VARARGS | METH_KEYWORDS, "Makes a connection and records it"};

// A pool of the class `self[0]` whose connections are recorded in the watch `self[1]`.
PyObject* make_watched_pool(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* pool = PyObject_Call(PyTuple_GET_ITEM(self, 0), args, kwargs);
    if (!pool) return nullptr;
    PyObject* watch = PyTuple_GET_ITEM(self, 1);
    PyObject* cls = PyObject_GetAttrString(pool, "ConnectionCls");
    PyObject* bound = cls ? PyTuple_Pack(3, cls, PyList_GET_ITEM(watch, kConnections), PyList_GET_ITEM(watch, kSockets))
                          : nullptr;
    PyObject* factory = bound ? PyCFunction_New(&kRecordedConnection, bound) : nullptr;
    int status = factory ? PyObject_SetAttrString(pool, "ConnectionCls", factory) : -1;
    Py_XDECREF(factory);
    Py_XDECREF(bound);
    Py_XDECREF(cls);
    if (status < 0) Py_CLEAR(pool);
    return pool;
}

PyMethodDef kWatchedPool = {"_watched_pool", (PyCFunction)(void (*)(void))make_watched_pool,
                            METH_VARARGS | METH_KEYWORDS, "Makes a connection pool that records its connections"};

// Makes the pool manager `manager` record the connections of every pool it makes in `watch`; a
// manager watched already is left as it is. 0, or -1 with an interpreter error set.
int watch_manager(PyObject* manager, PyObject* watch) {
    PyObject* classes = PyObject_GetAttrString(manager, "pool_classes_by_scheme");
    if (!classes) return -1;
    PyObject* watched = PyDict_Check(classes) ? PyDict_New() : nullptr;
    if (!watched && !PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "pool classes must be a dict");
    int status = watched ? 0 : -1;
    PyObject *scheme, *cls;
    Py_ssize_t pos = 0;
    bool already = false;
    while (status == 0 && PyDict_Next(classes, &pos, &scheme, &cls)) {
        if (PyCFunction_Check(cls) && reinterpret_cast<PyCFunctionObject*>(cls)->m_ml == &kWatchedPool) {
            already = true;
            break;
        }
        PyObject* bound = PyTuple_Pack(2, cls, watch);
        PyObject* factory = bound ? PyCFunction_New(&kWatchedPool, bound) : nullptr;
        if (!factory || PyDict_SetItem(watched, scheme, factory) < 0) status = -1;
        Py_XDECREF(factory);
        Py_XDECREF(bound);
    }
    if (status == 0 && !already) status = PyObject_SetAttrString(manager, "pool_classes_by_scheme", watched);
    Py_XDECREF(watched);
    Py_DECREF(classes);
    return status;
}

// The adapter's proxy manager `self[0](*args, **kwargs)`, watched into the watch `self[1]`.
PyObject* watched_proxy_manager(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* manager = PyObject_Call(PyTuple_GET_ITEM(self, 0), args, kwargs);
    if (manager && watch_manager(manager, PyTuple_GET_ITEM(self, 1)) < 0) Py_CLEAR(manager);
    return manager;
}

PyMethodDef kWatchedProxyManager = {"proxy_manager_for", (PyCFunction)(void (*)(void))watched_proxy_manager,
                                    METH_VARARGS | METH_KEYWORDS, "The proxy manager, recording its connections"};

// Run when the deadline passes: shuts down every socket the exchange opened, and goes on doing so
// while a connection is still being made, until the exchange has finished.
PyObject* watchdog(PyObject* watch, PyObject* /*unused*/) {
    for (;;) {
        int finished = PyObject_IsTrue(PyList_GET_ITEM(watch, kFinished));
        if (finished != 0) return finished < 0 ? nullptr : Py_NewRef(Py_None);
        if (PyList_SetItem(watch, kPassed, Py_NewRef(Py_True)) < 0) return nullptr;
        PyObject* sockets = PyList_GET_ITEM(watch, kSockets);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sockets); ++i) {
            // The plain socket's shutdown, also for a TLS socket, whose own would drop its TLS
            // state under the reading thread.
            PyObject* sock = Py_NewRef(PyList_GET_ITEM(sockets, i));
            PyObject* r = PyObject_CallFunctionObjArgs(g_socket_shutdown, sock, g_shut_rdwr, nullptr);
            Py_DECREF(sock);
            if (r) Py_DECREF(r);
            else PyErr_Clear();  // shut down already, or not a socket of its own
        }
        // A connection without a socket is connecting (or failed to, which ends the exchange).
        if (PyList_GET_SIZE(PyList_GET_ITEM(watch, kConnections)) <= PyList_GET_SIZE(sockets))
            return Py_NewRef(Py_None);
        PyObject* r = PyObject_CallFunction(g_sleep, "d", 0.05);
        if (!r) return nullptr;
        Py_DECREF(r);
    }
}

PyMethodDef kWatchdog = {"_watchdog", watchdog, METH_NOARGS, "Ends an exchange whose deadline has passed"};

}  // namespace

int seconds_setting(const char* name, double* out) {
    PyObject* module = PyImport_ImportModule("kirv.saas");
    PyObject* value = module ? PyObject_GetAttrString(module, name) : nullptr;
    Py_XDECREF(module);
    if (!value) return -1;
    bool number = (PyLong_Check(value) || PyFloat_Check(value)) && !PyBool_Check(value);
    double v = number ? PyFloat_AsDouble(value) : 0.0;
    int status = 0;
    if (v == -1.0 && PyErr_Occurred()) {
        status = -1;
    } else if (!number || !std::isfinite(v) || v <= 0) {
        PyObject* shown = PyObject_Repr(value);
        if (shown)
            PyErr_Format(PyExc_ValueError, "kirv.saas.%s must be a positive number of seconds, not %U", name, shown);
        Py_XDECREF(shown);
        status = -1;
    }
    Py_DECREF(value);
    *out = v;
    return status;
}

namespace {

// Reads the body of the streamed `answer` into `within->body`, at most `within->limit` bytes: a body
// whose announced length or whose bytes go past the limit is left unread and marked too large (so
// that an answer of any size costs no more memory than the limit). Below 0 nothing is read. The
// answer is closed. 0, or -1 with an interpreter error set.
int read_body(PyObject* answer, Within* within) {
    const Py_ssize_t limit = within->limit;
    int status = 0;
    PyObject *headers = nullptr, *length = nullptr, *chunks = nullptr, *parts = nullptr, *chunk = nullptr;
    Py_ssize_t total = 0;
    if (limit < 0) goto close;
    if (!(headers = PyObject_GetAttrString(answer, "headers")) ||
        !(length = PyObject_CallMethod(headers, "get", "s", "Content-Length"))) {
        status = -1;
        goto close;
    }
    if (PyUnicode_Check(length)) {
        // A length that is not a number says nothing: the bytes are counted as they come.
        if (PyObject* n = PyLong_FromUnicodeObject(length, 10)) {
            Py_ssize_t announced = PyLong_AsSsize_t(n);
            if (announced == -1 && PyErr_Occurred()) {
                within->too_large = PyErr_ExceptionMatches(PyExc_OverflowError);
                PyErr_Clear();
            } else {
                within->too_large = announced > limit;
            }
            Py_DECREF(n);
        } else {
            PyErr_Clear();
        }
    }
    if (within->too_large) goto close;
    // Chunks as the HTTP library decodes them (its errors are its own request errors).
    if (!(chunks = PyObject_CallMethod(answer, "iter_content", "n", static_cast<Py_ssize_t>(64 * 1024))) ||
        !(parts = PyList_New(0))) {
        status = -1;
        goto close;
    }
    while ((chunk = PyIter_Next(chunks))) {
        if (!PyBytes_Check(chunk)) {
            PyErr_SetString(PyExc_TypeError, "the HTTP library gave an answer's body as something other than bytes");
            break;
        }
        total += PyBytes_GET_SIZE(chunk);
        if (total > limit) {
            within->too_large = true;
            break;
        }
        if (PyList_Append(parts, chunk) < 0) break;
        Py_CLEAR(chunk);
    }
    Py_CLEAR(chunk);
    if (PyErr_Occurred()) {
        status = -1;
    } else if (!within->too_large) {
        if (PyObject* empty = PyBytes_FromStringAndSize("", 0)) {
            within->body = PyObject_CallMethod(empty, "join", "O", parts);
            Py_DECREF(empty);
        }
        if (!within->body) status = -1;
    }
close:
    Py_XDECREF(chunks);  // a generator left part-way is closed here
    Py_XDECREF(parts);
    Py_XDECREF(length);
    Py_XDECREF(headers);
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (PyObject* r = PyObject_CallMethod(answer, "close", nullptr)) Py_DECREF(r);
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return status;
}

}  // namespace

PyObject* post_within(PyObject* url, PyObject* given, double deadline, Within* within) {
    within->late = within->too_large = false;
    within->body = nullptr;
    PyObject *requests = nullptr, *session = nullptr, *adapters = nullptr, *watch = nullptr, *dog = nullptr,
             *timer = nullptr, *post = nullptr, *args = nullptr, *answer = nullptr, *kwargs = nullptr;
    Py_ssize_t wrapped = 0;  // the adapters whose proxy manager is watched, first in `adapters`
    PyObject *type, *value, *traceback;
    // The answer is streamed, so that its body is read here, within the deadline and the limit.
    if (!(kwargs = PyDict_Copy(given)) || PyDict_SetItemString(kwargs, "stream", Py_True) < 0) goto finish;
    // Looked up at each call, so the HTTP library can be intercepted.
    if (!(requests = PyImport_ImportModule("requests"))) goto finish;
    if (!(session = PyObject_CallMethod(requests, "Session", nullptr))) goto finish;
    if (!(watch = PyList_New(4))) goto finish;
    PyList_SET_ITEM(watch, kFinished, Py_NewRef(Py_False));
    PyList_SET_ITEM(watch, kPassed, Py_NewRef(Py_False));
    PyList_SET_ITEM(watch, kConnections, PyList_New(0));
    PyList_SET_ITEM(watch, kSockets, PyList_New(0));
    if (!PyList_GET_ITEM(watch, kConnections) || !PyList_GET_ITEM(watch, kSockets)) goto finish;
    if (PyObject* mounted = PyObject_GetAttrString(session, "adapters")) {
        PyObject* values = PyObject_CallMethod(mounted, "values", nullptr);
        adapters = values ? PySequence_List(values) : nullptr;
        Py_XDECREF(values);
        Py_DECREF(mounted);
    }
    if (!adapters) goto finish;
    for (; wrapped < PyList_GET_SIZE(adapters); ++wrapped) {
        PyObject* adapter = PyList_GET_ITEM(adapters, wrapped);
        PyObject* manager = PyObject_GetAttrString(adapter, "poolmanager");
        int status = manager ? watch_manager(manager, watch) : -1;
        Py_XDECREF(manager);
        PyObject* own = status == 0 ? PyObject_GetAttrString(adapter, "proxy_manager_for") : nullptr;
        PyObject* bound = own ? PyTuple_Pack(2, own, watch) : nullptr;
        PyObject* fn = bound ? PyCFunction_New(&kWatchedProxyManager, bound) : nullptr;
        status = fn ? PyObject_SetAttrString(adapter, "proxy_manager_for", fn) : -1;
        Py_XDECREF(fn);
        Py_XDECREF(bound);
        Py_XDECREF(own);
        if (status < 0) goto finish;
    }
    if (!(dog = PyCFunction_New(&kWatchdog, watch))) goto finish;
    if (PyObject* threading = PyImport_ImportModule("threading")) {
        timer = PyObject_CallMethod(threading, "Timer", "dO", deadline, dog);
        Py_DECREF(threading);
    }
    if (!timer || PyObject_SetAttrString(timer, "daemon", Py_True) < 0) goto finish;
    if (PyObject* r = PyObject_CallMethod(timer, "start", nullptr)) Py_DECREF(r);
    else goto finish;
    if (!(post = PyObject_GetAttrString(session, "post")) || !(args = PyTuple_Pack(1, url))) goto finish;
    answer = PyObject_Call(post, args, kwargs);
    if (answer && read_body(answer, within) < 0) Py_CLEAR(answer);
finish:
    // Ends the watch and the session, keeping the exchange's error, if any.
    PyErr_Fetch(&type, &value, &traceback);
    if (watch) {
        PyList_SetItem(watch, kFinished, Py_NewRef(Py_True));
        within->late = PyList_GET_ITEM(watch, kPassed) == Py_True;
    }
    if (timer) {
        if (PyObject* r = PyObject_CallMethod(timer, "cancel", nullptr)) Py_DECREF(r);
    }
    if (session) {
        if (PyObject* r = PyObject_CallMethod(session, "close", nullptr)) Py_DECREF(r);
    }
    for (Py_ssize_t i = 0; i < wrapped; ++i)  // the adapter's own proxy manager again
        PyObject_DelAttrString(PyList_GET_ITEM(adapters, i), "proxy_manager_for");
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    Py_XDECREF(args);
    Py_XDECREF(post);
    Py_XDECREF(timer);
    Py_XDECREF(dog);
    Py_XDECREF(adapters);
    Py_XDECREF(watch);
    Py_XDECREF(session);
    Py_XDECREF(requests);
    Py_XDECREF(kwargs);
    if (!answer) Py_CLEAR(within->body);
    return answer;
}

namespace {

// A number of seconds from the module attribute `name`: a finite number above 0.
double seconds_of(const char* name) {
    double v = 0.0;
    if (kirv::saas::seconds_setting(name, &v) < 0) throw py::error_already_set();
    return v;
}

// `TIMEOUT` (one number, or a connect and a read time-out; None: no time-out) with each time-out
// cut to the deadline.
py::object capped_timeouts(double deadline) {
    py::object timeout = state().module.attr("TIMEOUT");
    auto cap = [deadline](py::handle t) -> py::object {
        if (t.is_none()) return py::float_(deadline);
        double v = PyFloat_AsDouble(t.ptr());
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return py::float_(std::min(v, deadline));
    };
    if (PyTuple_Check(timeout.ptr()) || PyList_Check(timeout.ptr())) {
        if (py::len(timeout) != 2)
            raise(PyExc_ValueError, "kirv.saas.TIMEOUT must be one time-out or a (connect, read) pair");
        return py::make_tuple(cap(timeout[py::int_(0)]), cap(timeout[py::int_(1)]));
    }
    return py::make_tuple(cap(timeout), cap(timeout));
}

// POSTs `data` to `url` and reads the answer, its body up to the limit, within the deadline.
Reply exchange(const std::string& url, py::handle data, py::handle headers, py::handle auth) {
    double deadline = seconds_of("DEADLINE");
    py::dict kwargs;
    kwargs["data"] = data;
    kwargs["headers"] = headers;
    kwargs["timeout"] = capped_timeouts(deadline);
    kwargs["allow_redirects"] = false;
    kwargs["auth"] = auth;
    kirv::saas::Within within;
    within.limit = kirv::saas::kAnswerLimit;
    PyObject* answer = kirv::saas::post_within(py::str(url).ptr(), kwargs.ptr(), deadline, &within);
    py::object body = py::reinterpret_steal<py::object>(within.body);
    if (within.late) {
        Py_XDECREF(answer);
        PyErr_Clear();
        raise(cached_attr("requests", "Timeout"),
              "timed out: the server sent no complete answer within " +
                  py::str("{:g}").format(deadline).cast<std::string>() + " seconds");
    }
    if (!answer) throw py::error_already_set();
    py::object response = py::reinterpret_steal<py::object>(answer);
    Reply reply;
    reply.status = response.attr("status_code").cast<long>();
    reply.too_large = within.too_large;
    if (body) reply.body = py::reinterpret_borrow<py::bytes>(body);
    return reply;
}

Reply post(const std::string& url, py::handle body, py::handle auth) {
    py::object encoder = import_from("kirv.db.serializer", "NumpyJsonEncoder");
    py::object text = cached_attr("json", "dumps")(kirv::db::serializer::walk_object_for_floats(body),
                                                   py::arg("cls") = encoder, py::arg("allow_nan") = false);
    py::dict headers;
    headers["Content-Type"] = "application/json";
    return exchange(url, text.attr("encode")("utf-8"), headers, auth);
}

// The dashboard (its origin) that failed to answer in a library call of this thread, and that call.
struct Unanswered {
    std::uint64_t call = 0;
    std::string server;
};
thread_local Unanswered t_unanswered;

}  // namespace

Reply post_json(const std::string& url, py::handle body) {
    try {
        return post(url, body, state().auth);
    } catch (py::error_already_set& e) {
        if (e.matches(cached_attr("requests", "RequestException"))) {
            if (std::uint64_t call = current_call_id()) t_unanswered = {call, parse_address(py::str(url)).origin};
        }
        throw;
    }
}

std::string too_large_text() {
    return "the answer is larger than " + std::to_string(kAnswerLimit / (1024 * 1024)) +
           " MiB, more than any answer of the dashboard holds: it was not read";
}

py::object decode_answer(const py::bytes& body, const std::vector<std::string>& hidden) {
    try {
        return cached_attr("json", "loads")(body);
    } catch (py::error_already_set& e) {
        // The decoder's errors (UnicodeDecodeError among them) are ValueErrors.
        if (!e.matches(PyExc_ValueError)) throw;
        std::string reason = text_of(e.value());
        // A page may quote what it was sent: the secrets are left out of the bytes shown.
        py::object shown = body;
        for (const std::string& secret : hidden)
            if (!secret.empty()) shown = shown.attr("replace")(py::bytes(secret), py::bytes("***"));
        py::object start = shown[py::slice(0, 60, 1)];
        raise(PyExc_ValueError, "the answer is not JSON (" + reason + "); it begins " + text_of(py::repr(start)));
    }
}

bool unanswered_in_this_call(const std::string& url) {
    std::uint64_t call = current_call_id();
    return call != 0 && t_unanswered.call == call && t_unanswered.server == parse_address(py::str(url)).origin;
}

namespace {

// Writes `message` to standard error as one piece that ends its line (a line feed is added unless
// it ends with one, so what is written next starts a line of its own), and remembers it as the
// text written last.
void write_line(const std::string& message) {
    State& s = state();
    std::string line = message;
    if (line.empty() || line.back() != '\n') line += '\n';
    mod("sys").attr("stderr").attr("write")(line);
    s.module.attr("__last_error") = message;
}

// `text` as compared with what was reported before: the HTTP library names the path it asked
// ("with url: /api/submit") and the objects involved by their memory address, neither of which
// makes another error.
std::string comparable(const std::string& text) {
    py::object sub = cached_attr("re", "sub");
    py::object t = sub(R"(with url: \S+)", "with url:", text);
    return sub(R"( at 0x[0-9a-fA-F]+)", " at 0x", t).cast<std::string>();
}

}  // namespace

void write_error(const std::string& message) {
    State& s = state();
    py::object last = s.module.attr("__last_error");
    if (!last.is_none() && text_of(last) == message) return;
    write_line(message);
}

void report_dashboard_failure(const std::string& message, const std::string* failure) {
    State& s = state();
    // Nothing written yet, or what was written forgotten: no failure is known.
    if (s.module.attr("__last_error").is_none()) {
        s.failure.reset();
        s.reported.clear();
    }
    if (failure) {
        std::string seen = comparable(*failure);
        if (s.failure != seen) {
            s.failure = seen;
            s.reported.clear();
        }
    }
    std::string seen = comparable(message);
    if (s.reported.count(seen)) return;
    write_line(message);
    s.reported.insert(seen);
}

// What is wrong with a server address that names no web address to reach, for the end of a
// failed connection's message (the password, if any, left out); empty for an address that does.
std::string address_mistake(py::handle server, const Address& address) {
    const auto slashes = address.origin.find("://");
    const bool host = slashes != std::string::npos && slashes + 3 < address.origin.size();
    if ((address.scheme == "http" || address.scheme == "https") && host) return "";
    std::string given = replace_all(text_of(py::repr(server)), address.password, "***");
    return "; the server was given as " + given +
           ", which is no web address: give its scheme and host, such as http://host:port or https://host";
}

namespace {

// What one address answered to the token check.
struct TokenCheck {
    Reply reply;
    py::object decoded;       // the JSON value of the body, when it is one
    bool nested = false;      // the body is JSON nested too deep to decode
    std::string unreadable;   // why the body is no JSON value, when it is not
};

// Whether `check` is the token check's own answer: a refusal of the token (401, 403), or any
// other answer in JSON except "no such path" (404) and "no such method" (405). A web page, a
// proxy's error page or an empty body comes from something else served at that address.
bool answers_token_check(const TokenCheck& check) {
    const long status = check.reply.status;
    if (status == 401 || status == 403) return true;
    if (status == 404 || status == 405) return false;
    return check.decoded || check.nested;
}

// The base URLs where a dashboard may be served, for an address whose base URL is `base` on
// the server `origin`: the base URL itself, then each shorter path down to the server's root. A
// page of a dashboard copied from the browser lies below the dashboard's own path.
std::vector<std::string> candidate_bases(const std::string& base, const std::string& origin) {
    std::vector<std::string> bases;
    std::string path = base.substr(origin.size());
    for (;;) {
        bases.push_back(origin + path);
        if (path.empty()) break;
        path.erase(path.rfind('/'));
        while (!path.empty() && path.back() == '/') path.pop_back();
    }
    return bases;
}

// "A", "A or B", "A, B or C".
std::string either(const std::vector<std::string>& items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : i + 1 == items.size() ? " or " : ", ") + items[i];
    return text;
}

}  // namespace

// Raises LoginError unless the server accepts `token` and is not this very database; then holds
// the login, replacing any earlier one.
std::string login(py::handle server, py::handle token) {
    State& s = state();
    Address address = parse_address(server);
    const std::string mistake = address_mistake(server, address);
    // An address with no host to reach fails below, without a warning about its scheme.
    if (address.scheme == "http" && mistake.empty())
        cached_attr("warnings", "warn")("The dashboard at " + address.origin +
                                            " is reached over plain HTTP: the token and every record travel "
                                            "unencrypted. Use an https:// address unless the server runs on this "
                                            "machine.",
                                        py::arg("stacklevel") = 1);
    // The token is left out of every message, the answer quoted from a page included.
    const std::string secret = PyUnicode_Check(token.ptr()) ? text_of(token) : std::string();
    py::dict body;
    body["token"] = token;
    auto ask = [&](const std::string& base) {
        TokenCheck check;
        try {
            check.reply = post(endpoint(py::str(base), "/api/test-token"), body, address.auth);
        } catch (py::error_already_set& e) {
            // The server is named as the user's address reduces to, whichever path was asked.
            if (e.matches(cached_attr("requests", "RequestException")))
                raise(s.login_error, "Failed to connect to " + address.origin + ": " +
                                         replace_all(text_of(e.value()), address.password, "***") + mistake);
            throw;
        }
        if (check.reply.too_large) {
            check.unreadable = too_large_text();
            return check;
        }
        try {
            check.decoded = decode_answer(check.reply.body, {secret, address.password});
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_RecursionError)) check.nested = true;
            else if (e.matches(PyExc_ValueError)) check.unreadable = text_of(e.value());
            else throw;
        }
        return check;
    };
    // An address with a path is a dashboard served under that path, or a page of a dashboard
    // copied from the browser, served under a shorter path or at the host's root: each path is
    // asked from the longest down, until one answers as a token check does.
    std::vector<std::string> tried;
    TokenCheck answer;
    for (const std::string& base : candidate_bases(address.base, address.origin)) {
        tried.push_back(base);
        answer = ask(base);
        if (answers_token_check(answer)) break;
    }
    // Where no address answered as a token check, the root's answer is reported, with the
    // addresses asked.
    const std::string unfound = answers_token_check(answer) || tried.size() < 2
                                    ? std::string()
                                    : "; no dashboard answered the token check under " + either(tried) +
                                          ": give the address the dashboard is served at";
    if (answer.reply.status != 200)
        raise(s.login_error, "Invalid authentication token: " + std::to_string(answer.reply.status) + unfound);
    const std::string invalid = "Invalid response from the dashboard";
    if (answer.nested) raise(s.login_error, invalid);
    if (!answer.decoded) raise(s.login_error, invalid + ": " + answer.unreadable + unfound);
    py::object decoded = answer.decoded;
    if (!PyDict_Check(decoded.ptr()) || !decoded.contains("uuid")) raise(s.login_error, invalid);
    py::object remote = decoded["uuid"];

    py::object config = import_from("kirv.db.models", "Config");
    py::object local = kirv::db::models::reading(
        [&](py::handle session) { return py::object(config.attr("get")(session, config.attr("UUID"))); });
    if (!PyUnicode_Check(local.ptr())) raise(PyExc_ValueError, "UUID must be a string");
    if (remote.equal(local)) raise(s.login_error, "Cannot login to the same database!");

    s.current["server"] = tried.back();
    s.current["token"] = token;
    s.auth = address.auth;
    s.secrets.clear();
    if (!address.password.empty()) {
        s.secrets.push_back(address.password);
        s.secrets.push_back(text_of(address.auth.attr("__getitem__")(1)));
    }
    return kSuccess;
}

void logout() {
    State& s = state();
    s.current["server"] = py::none();
    s.current["token"] = py::none();
    s.auth = py::none();
    s.secrets.clear();
}

// Reports a failed submission: the address shown is the login's, else the target's server (scheme and host).
void report_submission_failure(const char* tmpl, const char* name, py::handle value, const std::string& url) {
    py::object server = state().current["server"];
    if (server.is_none()) server = py::str(parse_address(py::str(url)).origin);
    const std::string failure = text_of(server) + "\n" + name + ": " + text_of(value);
    report_dashboard_failure(fill(tmpl, server, name, value), &failure);
}

// Whether the dashboard of `url` failed to answer earlier in this call; then the record is not
// sent, which is reported (once while that failure lasts).
bool not_asked_again(const std::string& url) {
    if (!unanswered_in_this_call(url)) return false;
    py::object server = state().current["server"];
    if (server.is_none()) server = py::str(parse_address(py::str(url)).origin);
    report_dashboard_failure(py::str(kNotAskedAgain).format(py::arg("url") = server).cast<std::string>(), nullptr);
    return true;
}

void submit_data_to_server(const std::string& url, py::handle json_data) {
    if (not_asked_again(url)) return;
    try {
        // The body, read to its end or to the limit, is not used.
        long status = post_json(url, json_data).status;
        if (status < 200 || status > 299)
            report_submission_failure(kFailedHttp, "error_code", py::int_(status), url);
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        std::string reason = redact(text_of(e.value()));
        reason = replace_all(reason, parse_address(py::str(url)).password, "***");
        report_submission_failure(kFailedToSubmit, "error", py::str(reason), url);
    }
}

void submit_record_to_dashboard(py::handle record) {
    auto [server, token] = server_config();
    if (server.is_none()) return;
    std::string url = endpoint(server, "/api/submit");
    if (not_asked_again(url)) return;  // before the tree is built
    py::dict body;
    try {
        // The tree is read from the record and what it refers to, loaded as needed.
        body["record"] = kirv::db::models::reading([&](py::handle session) {
            session.attr("add")(record);
            py::set exclude;
            exclude.add(import_from("kirv.db.models", "User"));
            return py::object(
                import_from("kirv.saas.serialize", "create_object_tree")(record, py::arg("exclude") = exclude));
        });
        body["token"] = token;
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        report_submission_failure(kFailedToSubmit, "error", py::str(redact(text_of(e.value()))), url);
        return;
    }
    submit_data_to_server(url, body);
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

namespace {

py::object make_scoped_login() {
    py::dict ns;
    ns["__doc__"] = "Log in on entry, and always log out when the block ends";
    ns["__init__"] = method(kModule, "_ScopedLogin", "__init__", {p("self"), p("host"), p("token")}, [](Args& a) {
        a.named("self").attr("_host") = a.named("host");
        a.named("self").attr("_token") = a.named("token");
        return py::object(py::none());
    });
    ns["_recreate_cm"] = method(kModule, "_ScopedLogin", "_recreate_cm", {p("self")}, [](Args& a) {
        py::handle self = a.named("self");
        return py::type::handle_of(self)(self.attr("_host"), self.attr("_token"));
    });
    ns["__enter__"] = method(kModule, "_ScopedLogin", "__enter__", {p("self")}, [](Args& a) {
        py::handle self = a.named("self");
        try {
            return py::object(py::str(login(self.attr("_host"), self.attr("_token"))));
        } catch (...) {
            logout();  // a failed scoped login leaves no login behind, not even an earlier one
            throw;
        }
    });
    ns["__exit__"] = method(kModule, "_ScopedLogin", "__exit__",
                            {p("self"), p("exc_type"), p("exc_value"), p("traceback")}, [](Args&) {
                                logout();
                                return py::object(py::none());  // an exception of the block goes on
                            });
    return make_class(kModule, "_ScopedLogin",
                      py::make_tuple(cached_attr("contextlib", "AbstractContextManager"),
                                     cached_attr("contextlib", "ContextDecorator")),
                      ns);
}

}  // namespace

void init(py::module_& m) {
    m.doc() = "Define methods for communicating with a remote dashboard.";
    m.attr("sys") = mod("sys");
    lazy_attrs(m, {lazy("requests", "requests")});  // imported with the first request
    m.attr("urljoin") = cached_attr("urllib.parse", "urljoin");
    m.attr("urlparse") = cached_attr("urllib.parse", "urlparse");
    for (auto* name : {"Any", "Dict", "Optional", "Tuple"}) m.attr(name) = typing_attr(name);
    py::object base = import_from("kirv.db.models", "Base");
    m.attr("Base") = base;
    m.attr("User") = import_from("kirv.db.models", "User");
    m.attr("create_object_tree") = import_from("kirv.saas.serialize", "create_object_tree");

    auto* s = new State();
    s->module = m;
    s->current["server"] = py::none();
    s->current["token"] = py::none();
    s->auth = py::none();
    py::dict ns;
    ns["__doc__"] = "We failed to log in for some reason";
    s->login_error = make_class(kModule, "LoginError", py::make_tuple(py::handle(PyExc_Exception)), ns);
    g_state = s;

    m.attr("LoginError") = s->login_error;
    m.attr("__current_config") = s->current;
    m.attr("__last_error") = py::none();
    m.attr("FAILED_TO_SUBMIT_MESSAGE") = kFailedToSubmit;
    m.attr("FAILED_HTTP_ERROR_MESSAGE") = kFailedHttp;
    m.attr("NOT_ASKED_AGAIN_MESSAGE") = kNotAskedAgain;
    // Seconds to wait for a connection and for each read of an answer, both cut to the deadline.
    m.attr("TIMEOUT") = py::make_tuple(5.0, 30.0);
    // Seconds that one exchange with the dashboard may take in all, answer included.
    m.attr("DEADLINE") = 30.0;
    g_socket_shutdown = py::object(cached_attr("socket", "socket").attr("shutdown")).release().ptr();
    g_shut_rdwr = cached_attr("socket", "SHUT_RDWR").release().ptr();
    g_sleep = cached_attr("time", "sleep").release().ptr();

    py::object str_t = py::reinterpret_borrow<py::object>((PyObject*)&PyUnicode_Type);
    py::object bool_t = py::reinterpret_borrow<py::object>((PyObject*)&PyBool_Type);
    py::object optional_str = typing_attr("Optional")[str_t];
    py::object scoped = make_scoped_login();
    m.attr("_ScopedLogin") = scoped;

    def(m, "is_logged_in", {}, [](Args&) { return py::object(py::bool_(is_logged_in())); }, "Are we logged in?",
        bool_t);
    def(m, "get_server_config", {},
        [](Args&) {
            auto [server, token] = server_config();
            return py::object(py::make_tuple(server, token));
        },
        "Return (server, token)", typing_attr("Tuple")[py::make_tuple(optional_str, optional_str)]);
    def(m, "login", {p("server").ann(str_t), p("token").ann(str_t)},
        [](Args& a) { return py::object(py::str(login(a.named("server"), a.named("token")))); }, kLoginDoc, str_t);
    def(m, "logout", {},
        [](Args&) {
            logout();
            return py::object(py::none());
        },
        "Remove authentication config", py::none());
    def(m, "login_using_token", {p("host").ann(str_t), p("token").ann(str_t)},
        [scoped](Args& a) { return scoped(a.named("host"), a.named("token")); },
        "Log in to the dashboard for the duration of a `with` block, and log out at its end");
    def(m, "write_error", {p("message").ann(str_t)},
        [](Args& a) {
            py::object message = a.named("message");
            if (!PyUnicode_Check(message.ptr())) raise(PyExc_TypeError, "message must be text");
            write_error(message.cast<std::string>());
            return py::object(py::none());
        },
        "Write error message to stderr if it's not a repeated error", py::none());
    def(m, "submit_data_to_server",
        {p("url").ann(str_t), p("json_data").ann(typing_attr("Dict")[py::make_tuple(str_t, typing_attr("Any"))])},
        [](Args& a) {
            submit_data_to_server(text_of(a.named("url")), a.named("json_data"));
            return py::object(py::none());
        },
        "Submit data to the server", py::none());
    def(m, "submit_record_to_dashboard", {p("record").ann(base)},
        [](Args& a) {
            submit_record_to_dashboard(a.named("record"));
            return py::object(py::none());
        },
        "Submit a record to the dashboard", py::none());
}

KIRV_PACKAGE("kirv.saas", init);

}  // namespace kirv::saas
