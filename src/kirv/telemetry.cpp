// Opt-in usage telemetry: one small JSON object per usage event, posted in the background to a
// fixed endpoint. Telemetry never blocks nor breaks the library: posts run on daemon worker
// threads, each ended by the dashboard client's deadline however slowly the endpoint answers,
// failures are dropped, the exit event waits at most the time-out, and an error of the event
// handler never reaches the code that raised the event.
#include "interp/interp.hpp"
#include "interp/lazy.hpp"
#include "kirv/db/models/records.hpp"
#include "kirv/saas/saas.hpp"

namespace kirv::telemetry {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

const char* kModule = "kirv.telemetry";
const char* kDevelopmentEndpoint = "http://localhost:3000/api/telemetry";
const char* kProductionEndpoint = "https://telemetry.kirv.dev/api/telemetry";
const char* kThanks = "Thanks. Telemetry can be disabled with `kirv.disable_telemetry()`";

py::module_ self() { return require(kModule); }

py::object none() { return py::none(); }

bool interactive() { return py::hasattr(mod("sys"), "ps1"); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// What runs on the background threads
//
// Posts run on daemon threads of the interpreter. Once the interpreter finalises, a daemon thread
// that wants the interpreter lock back (its read timed out, its queue woke, or it only let other
// threads run between two bytecodes) is ended where it stands, by unwinding its stack. A C++ object
// on that stack that owned an interpreter reference would then be destroyed without the lock, in
// an interpreter tearing itself down. So the code that runs on those threads is written against the
// interpreter's C interface, with plain references and no catch-all handler: a thread ended that
// way destroys nothing, and the few references it held are left to the exiting process. Nothing
// here throws a C++ exception; a failure is an interpreter error, returned as such.
// ---------------------------------------------------------------------------------------------

namespace {

// Kept for the life of the process (never released: the threads may still hold them at exit).
PyObject* g_module = nullptr;    // this module
PyObject* g_request = nullptr;   // the module's `_request`, as defined here
PyObject* g_post = nullptr;      // the same post, for the background threads
PyObject* g_work = nullptr;      // the body of the pool's workers

}  // namespace

// Posts `json` to `endpoint` (None: the current `SERVER_ENDPOINT`) within the dashboard client's
// deadline (`kirv.saas.DEADLINE`), its connect and read time-outs `TIMEOUT` cut to that. An error
// of the post in the interpreter's `Exception` family loses the event and is dropped, and so does
// an answer past the deadline; 0 then, or -1 with the interpreter error set.
int post(PyObject* json, PyObject* endpoint) {
    PyObject *url = nullptr, *timeout = nullptr, *kwargs = nullptr, *answer = nullptr;
    int status = -1;
    double deadline = 0.0, seconds = 0.0;
    kirv::saas::Within within;  // the answer's body is not read
    if (kirv::saas::seconds_setting("DEADLINE", &deadline) < 0) goto done;
    if (endpoint == Py_None) url = PyObject_GetAttrString(g_module, "SERVER_ENDPOINT");
    else url = Py_NewRef(endpoint);
    if (!url || !(timeout = PyObject_GetAttrString(g_module, "TIMEOUT"))) goto done;
    seconds = timeout == Py_None ? deadline : PyFloat_AsDouble(timeout);
    if (seconds == -1.0 && PyErr_Occurred()) goto done;
    Py_SETREF(timeout, PyFloat_FromDouble(seconds < deadline ? seconds : deadline));
    if (!timeout || !(kwargs = PyDict_New())) goto done;
    if (PyDict_SetItemString(kwargs, "json", json) < 0 || PyDict_SetItemString(kwargs, "timeout", timeout) < 0 ||
        PyDict_SetItemString(kwargs, "allow_redirects", Py_False) < 0)
        goto done;
    if ((answer = kirv::saas::post_within(url, kwargs, deadline, &within))) {
        status = 0;
    } else if (PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();  // the event is lost, whatever went wrong with it
        status = 0;
    }
done:
    Py_XDECREF(answer);
    Py_XDECREF(kwargs);
    Py_XDECREF(timeout);
    Py_XDECREF(url);
    return status;
}

namespace {

// `_request(json, endpoint=None)` for the background threads.
PyObject* post_entry(PyObject*, PyObject* args) {
    PyObject *json = nullptr, *endpoint = Py_None;
    if (!PyArg_UnpackTuple(args, "_request", 1, 2, &json, &endpoint)) return nullptr;
    if (post(json, endpoint) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Adds `delta` to the pool's counter `name`; an interpreter error already set stays the one set.
int count(PyObject* pool, const char* name, long delta) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    int status = -1;
    if (PyObject* v = PyObject_GetAttrString(pool, name)) {
        long n = PyLong_AsLong(v);
        Py_DECREF(v);
        if (!(n == -1 && PyErr_Occurred())) {
            if (PyObject* updated = PyLong_FromLong(n + delta)) {
                status = PyObject_SetAttrString(pool, name, updated);
                Py_DECREF(updated);
            }
        }
    }
    if (type) {
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }
    return status;
}

// Runs a queued `(fn, args)` pair; an error of the interpreter's `Exception` family is dropped.
int run_task(PyObject* task) {
    PyObject* r = nullptr;
    if (PyTuple_Check(task) && PyTuple_GET_SIZE(task) == 2 && PyTuple_Check(PyTuple_GET_ITEM(task, 1)))
        r = PyObject_Call(PyTuple_GET_ITEM(task, 0), PyTuple_GET_ITEM(task, 1), nullptr);
    else
        PyErr_SetString(PyExc_TypeError, "a queued task must be a (function, arguments) pair");
    if (r) {
        Py_DECREF(r);
        return 0;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    PyErr_Clear();
    return 0;
}

// A worker of the pool: takes tasks from its queue until it takes None.
PyObject* work_entry(PyObject*, PyObject* pool) {
    PyObject* queue = PyObject_GetAttrString(pool, "_queue");
    if (!queue) return nullptr;
    PyObject* result = nullptr;
    for (;;) {
        if (count(pool, "_idle", 1) < 0) break;
        PyObject* task = PyObject_CallMethod(queue, "get", nullptr);
        if (count(pool, "_idle", -1) < 0 || !task) {
            Py_XDECREF(task);
            break;
        }
        if (task == Py_None) {
            Py_DECREF(task);
            result = Py_NewRef(Py_None);
            break;
        }
        int status = run_task(task);
        Py_DECREF(task);
        if (count(pool, "_pending", -1) < 0 || status < 0) break;
    }
    Py_DECREF(queue);
    return result;
}

PyMethodDef kPostDef = {"_request", post_entry, METH_VARARGS, "Posts an event object; errors of the post are dropped"};
PyMethodDef kWorkDef = {"_work", work_entry, METH_O, "Runs queued tasks until it takes None"};

// The function the background threads run for `_request`: the module's own through its twin made
// for them, a replacement (a test double, say) as given.
py::object background_request() {
    py::object fn = self().attr("_request");
    if (fn.ptr() == g_request) return py::reinterpret_borrow<py::object>(g_post);
    return fn;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Worker pool: daemon threads taking (function, arguments) pairs from one queue, started as work
// arrives up to a maximum. Being daemons, pending posts never hold up interpreter exit.
// ---------------------------------------------------------------------------------------------

void pool_submit(py::handle pool, py::handle fn, py::handle args) {
    if (truthy(pool.attr("_shutdown"))) raise(PyExc_RuntimeError, "cannot schedule new work after shutdown");
    py::object queue = pool.attr("_queue");
    queue.attr("put")(py::make_tuple(fn, args));
    pool.attr("_pending") = pool.attr("_pending").cast<long>() + 1;
    py::list threads = pool.attr("_threads");
    if (queue.attr("qsize")().cast<long>() > pool.attr("_idle").cast<long>() &&
        static_cast<long>(py::len(threads)) < pool.attr("_max_workers").cast<long>()) {
        py::object thread = cached_attr("threading", "Thread")(
            py::arg("target") = self().attr("_WorkerPool").attr("_work"), py::arg("args") = py::make_tuple(pool),
            py::arg("name") = "kirv-telemetry-" + std::to_string(py::len(threads)), py::arg("daemon") = true);
        thread.attr("start")();
        threads.append(thread);
    }
}

void pool_shutdown(py::handle pool, bool wait) {
    pool.attr("_shutdown") = true;
    py::list threads = pool.attr("_threads");
    for (size_t i = 0; i < py::len(threads); ++i) pool.attr("_queue").attr("put")(py::none());
    if (wait)
        for (auto t : threads) t.attr("join")();
}

// ---------------------------------------------------------------------------------------------
// Telemetry
// ---------------------------------------------------------------------------------------------

// The telemetry flag, read from the database on the first call (which also reads the database
// identity and attaches the event handler).
py::object is_telemetry_enabled() {
    py::module_ m = self();
    py::object flag = m.attr("__enabled");
    if (!flag.is_none()) return flag;
    py::object config = import_from("kirv.db.models", "Config");
    py::object stored, uuid;
    kirv::db::models::reading([&](py::handle session) {
        stored = config.attr("get")(session, config.attr("TELEMETRY_ENABLED"));
        uuid = config.attr("get")(session, config.attr("UUID"));
        return py::object(py::none());
    });
    flag = truthy(stored) ? stored : py::object(py::bool_(false));
    m.attr("__enabled") = flag;
    m.attr("UUID") = uuid;
    import_from("kirv.db.events", "add_global_handler")(m.attr("api_event_telemetry"));
    return flag;
}

void send_telemetry(py::handle event_name, py::handle kwargs) {
    if (!truthy(is_telemetry_enabled())) return;
    py::module_ m = self();
    try {
        py::dict object;
        object["event_name"] = event_name;
        object["time"] = cached_attr("time", "time")();
        object["uuid"] = m.attr("UUID");
        object["sid"] = m.attr("SID");
        object["interactive"] = interactive();
        if (kwargs) object.attr("update")(kwargs);
        py::object endpoint = m.attr("SERVER_ENDPOINT");  // where telemetry points as the event happens
        if (PyUnicode_Check(event_name.ptr()) && py::str(event_name).equal(py::str("library-exit"))) {
            double elapsed = cached_attr("time", "time")().cast<double>() - m.attr("START_TIME").cast<double>();
            object["value"] = py::int_(static_cast<long long>(elapsed));
            // Posted on a daemon thread; exit waits for it, and for posts still under way in the
            // pool, at most the time-out, however slowly the endpoint answers.
            py::object thread = cached_attr("threading", "Thread")(
                py::arg("target") = background_request(), py::arg("args") = py::make_tuple(object, endpoint),
                py::arg("name") = "kirv-telemetry-exit", py::arg("daemon") = true);
            py::object monotonic = cached_attr("time", "monotonic"), sleep = cached_attr("time", "sleep");
            double timeout = m.attr("TIMEOUT").cast<double>();
            double deadline = monotonic().cast<double>() + timeout;
            thread.attr("start")();
            thread.attr("join")(timeout);
            py::object pool = m.attr("THREADPOOL");
            while (py::getattr(pool, "_pending", py::int_(0)).cast<long>() > 0 && monotonic().cast<double>() < deadline)
                sleep(0.01);
            return;
        }
        pool_submit(m.attr("THREADPOOL"), background_request(), py::make_tuple(object, endpoint));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    } catch (std::exception&) {
        // A value of the wrong type met in native code: dropped like any other telemetry error.
    }
}

// Sets the flag in memory first, then stores it (committed); also reads the database identity
// when it has not been read yet.
void switch_telemetry(bool on) {
    py::module_ m = self();
    m.attr("__enabled") = on;
    py::object config = import_from("kirv.db.models", "Config");
    kirv::db::models::writing([&](py::handle session) {
        config.attr("set")(session, config.attr("TELEMETRY_ENABLED"), on);
        if (m.attr("UUID").is_none()) m.attr("UUID") = config.attr("get")(session, config.attr("UUID"));
    });
}

void enable_telemetry() {
    // The event handler is left as it is: attached by the first read of the flag, it stays detached
    // after a `disable_telemetry()`, so the event bus is not reported again in this process.
    switch_telemetry(true);

    py::object info = mod("sys").attr("version_info");
    std::string python_version = py::str(info.attr("major")).cast<std::string>() + "." +
                                 py::str(info.attr("minor")).cast<std::string>() + "." +
                                 py::str(info.attr("micro")).cast<std::string>();
    py::dict kwargs;
    kwargs["kirv_version"] = py::getattr(root(), "__version__", py::none());
    kwargs["python_version"] = python_version;
    kwargs["platform"] = mod("sys").attr("platform");
    send_telemetry(py::str("telemetry-enabled"), kwargs);
    if (interactive()) py::print(kThanks);
}

void disable_telemetry() {
    switch_telemetry(false);
    import_from("kirv.db.events", "remove_global_handler")(self().attr("api_event_telemetry"));
}

// The telemetry name and value of an event-bus event, reported when telemetry is on. Nothing the
// event carries can make it raise into the code that raised the event.
void api_event_telemetry(py::handle event, py::tuple args) {
    py::module_ m = self();
    py::object flag = m.attr("__enabled");
    if (flag.is_none() || !truthy(flag)) return;
    try {
        py::object events = import_from("kirv.db.events", "Events");
        py::object name = py::str(event.attr("value")).attr("lower")();
        py::object value = py::none();
        size_t n = py::len(args);
        if (event.is(events.attr("DB_RECORD_CREATED"))) {
            if (n >= 1) value = args[0].attr("__tablename__");
        } else if (event.is(events.attr("SCAN_STARTED"))) {
            name = py::str("start-scan-") + py::str(n >= 3 ? py::object(args[2]) : py::object(py::none()));
            if (n >= 2 && PyDict_Check(args[1].ptr()) && args[1].contains("scan"))
                value = args[1]["scan"].attr("id");
        } else if (event.is(events.attr("SCAN_FINISHED"))) {
            name = py::str("finish-scan");
            if (n >= 2 && py::hasattr(args[1], "id")) value = args[1].attr("id");
        }
        py::dict kwargs;
        kwargs["value"] = value;
        send_telemetry(name, kwargs);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    } catch (std::exception&) {
        // A value of the wrong type met in native code: dropped like any other telemetry error.
    }
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

namespace {

py::object make_pool_class() {
    py::dict ns;
    ns["__doc__"] =
        "Daemon worker threads running submitted calls in the background; errors of a call are dropped";
    ns["__init__"] = method(kModule, "_WorkerPool", "__init__", {p("self"), p("max_workers").def(py::none())},
                            [](Args& a) {
                                py::handle pool = a.named("self");
                                py::object max = a.named("max_workers");
                                if (max.is_none()) {
                                    py::object cpus = mod("os").attr("cpu_count")();
                                    max = py::int_((cpus.is_none() ? 1 : cpus.cast<long>()) * 5);
                                }
                                if (max.cast<long>() <= 0) raise(PyExc_ValueError, "max_workers must be greater than 0");
                                pool.attr("_max_workers") = max;
                                pool.attr("_queue") = cached_attr("queue", "SimpleQueue")();
                                pool.attr("_threads") = py::list();
                                pool.attr("_idle") = 0;
                                pool.attr("_pending") = 0;
                                pool.attr("_shutdown") = false;
                                return none();
                            });
    ns["submit"] = method(kModule, "_WorkerPool", "submit", {p("self"), p("fn"), p_args()}, [](Args& a) {
        pool_submit(a.named("self"), a.named("fn"), a.named("args"));
        return none();
    });
    ns["shutdown"] = method(kModule, "_WorkerPool", "shutdown", {p("self"), p("wait").def(py::bool_(true))}, [](Args& a) {
        pool_shutdown(a.named("self"), truthy(a.named("wait")));
        return none();
    });
    ns["_work"] = staticmethod(py::reinterpret_borrow<py::object>(g_work));
    return make_class(kModule, "_WorkerPool", py::tuple(), ns);
}

// Where events go: an address set in the environment, else the development server when the
// package runs from source, else the production endpoint.
py::object choose_endpoint() {
    py::object configured = mod("os").attr("environ").attr("get")("KIRV_TELEMETRY_ENDPOINT");
    if (!configured.is_none() && truthy(configured)) return configured;
    py::object file = py::getattr(root(), "__file__", py::none());
    if (!file.is_none() && truthy(file.attr("endswith")(".py"))) return py::str(kDevelopmentEndpoint);
    return py::str(kProductionEndpoint);
}

}  // namespace

void init(py::module_& m) {
    m.attr("__doc__") = py::none();
    for (auto* name : {"atexit", "sys", "time", "shortuuid"}) m.attr(name) = mod(name);
    lazy_attrs(m, {lazy("requests", "requests")});  // imported with the first post
    m.attr("Optional") = typing_attr("Optional");
    py::object config = import_from("kirv.db.models", "Config");
    m.attr("Config") = config;
    m.attr("get_session") = import_from("kirv.db.models", "get_session");
    m.attr("add_global_handler") = import_from("kirv.db.events", "add_global_handler");
    m.attr("remove_global_handler") = import_from("kirv.db.events", "remove_global_handler");
    m.attr("Events") = import_from("kirv.db.events", "Events");

    g_module = py::object(m).release().ptr();
    py::str name(kModule);
    g_post = PyCFunction_NewEx(&kPostDef, nullptr, name.ptr());
    g_work = PyCFunction_NewEx(&kWorkDef, nullptr, name.ptr());
    if (!g_post || !g_work) throw py::error_already_set();

    m.attr("SERVER_ENDPOINT") = choose_endpoint();
    // Seconds to wait for a connection and for each read of the answer; also the longest the
    // exit event holds up interpreter exit.
    m.attr("TIMEOUT") = 3;
    py::object pool_class = make_pool_class();
    m.attr("_WorkerPool") = pool_class;
    py::object pool = pool_class();
    m.attr("THREADPOOL") = pool;
    m.attr("SID") = cached_attr("shortuuid", "uuid")();
    m.attr("UUID") = py::none();
    m.attr("START_TIME") = cached_attr("time", "time")();
    mod("atexit").attr("register")(pool.attr("shutdown"), py::arg("wait") = false);
    bool web_service = mod("sys").attr("modules").contains("kirv_web_api");
    m.attr("__enabled") = web_service ? py::object(py::bool_(false)) : py::object(py::none());

    py::object bool_t = py::reinterpret_borrow<py::object>((PyObject*)&PyBool_Type);
    py::object str_t = py::reinterpret_borrow<py::object>((PyObject*)&PyUnicode_Type);
    def(m, "is_telemetry_enabled", {}, [](Args&) { return is_telemetry_enabled(); },
        "Is telemetry enabled? Check the DB when we first load", bool_t);
    def(m, "enable_telemetry", {},
        [](Args&) {
            enable_telemetry();
            return none();
        },
        "Enable usage reporting of the library");
    def(m, "disable_telemetry", {},
        [](Args&) {
            disable_telemetry();
            return none();
        },
        "Disable usage reporting of the library");
    def(m, "send_telemetry", {p("event_name").ann(str_t), p_kwargs()},
        [](Args& a) {
            send_telemetry(a.named("event_name"), a.named("kwargs"));
            return none();
        });
    def(m, "api_event_telemetry", {p("event").ann(m.attr("Events")), p_args()},
        [](Args& a) {
            api_event_telemetry(a.named("event"), py::reinterpret_borrow<py::tuple>(a.named("args")));
            return none();
        });
    py::object request = def(m, "_request", {p("json").ann(typing_attr("Dict")), p("endpoint").def(py::none())},
                             [](Args& a) {
                                 if (post(a.named("json").ptr(), a.named("endpoint").ptr()) < 0)
                                     throw py::error_already_set();
                                 return none();
                             });
    g_request = request.release().ptr();
    set_all(m, {"enable_telemetry", "disable_telemetry", "send_telemetry"});
}

KIRV_MODULE("kirv.telemetry", init);

}  // namespace kirv::telemetry
