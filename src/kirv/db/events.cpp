// The event bus: creators raise named events, handlers registered for an event (held weakly) and
// global handlers (held strongly) are called at once in the raising thread.
#include "interp/interp.hpp"

namespace kirv::db::events {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

const char* kModule = "kirv.db.events";

// Built on the first call, because py::str needs a running interpreter, and never destroyed, so no
// reference is dropped after the interpreter has shut down.
const std::vector<std::pair<std::string, py::object>>& event_members() {
    static const auto* members = new std::vector<std::pair<std::string, py::object>>{
        {"PROJECT_CREATED", py::str("project-created")},
        {"PROJECT_UPDATED", py::str("project-updated")},
        {"PROJECT_KPIS_UPDATED", py::str("project-kpis-updated")},
        {"DB_RECORD_CREATED", py::str("db-record-created")},
        {"VALIDATE_PERMISSIONS_TO_RUN_PIPELINE", py::str("validate-permissions-to-run-pipeline")},
        {"SNAPSHOT_CREATED", py::str("snapshot-created")},
        {"SCAN_STARTED", py::str("scan-started")},
        {"SCAN_FINISHED", py::str("scan-finished")},
        {"SUMMARY_CREATED", py::str("summary-created")},
        {"DATA_PROFILE_CREATED", py::str("data-profile-created")},
        {"DATASET_CREATED", py::str("dataset-created")},
        {"_TEST", py::str("test-event")},
        {"_TEST2", py::str("test-event-2")},
    };
    return *members;
}

}  // namespace

// Calls the event's handlers with `args`, then every global handler with the event and `args`.
// Iterates the live containers (no copies); exceptions stop the dispatch and reach the caller.
void handle_event(py::handle event_handlers, py::handle global_handlers, py::handle event, py::handle args) {
    // For an event nobody registered for, the look-up yields a new empty WeakSet, which stays in
    // the mapping, and the loop below runs zero times.
    PyObject* handlers = PyObject_GetItem(event_handlers.ptr(), event.ptr());  // defaultdict inserts
    if (!handlers) throw py::error_already_set();
    auto handlers_owner = py::reinterpret_steal<py::object>(handlers);
    // Handlers run in set order, not in the order of registration, so none may count on another
    // having run. The iterator holds a strong reference to the current handler during its call. A
    // handler that registers a new one for the same event changes the set being walked, which
    // Python reports as a RuntimeError.
    for (auto handler : handlers_owner) {
        PyObject* r = PyObject_Call(handler.ptr(), args.ptr(), nullptr);
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
    }
    // The macro does not check its argument: `args` must be a real tuple. With the arguments (a,
    // b), n is 2 and global handlers get the three items (event, a, b), while the event's own
    // handlers above got (a, b).
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    py::tuple with_event(n + 1);
    with_event[0] = event;
    for (Py_ssize_t i = 0; i < n; ++i)
        with_event[i + 1] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), i));
    for (auto handler : py::reinterpret_borrow<py::object>(global_handlers)) {
        PyObject* r = PyObject_Call(handler.ptr(), with_event.ptr(), nullptr);
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
    }
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

void init(py::module_& m) {
    m.doc() = "\nDecoupling database and rest of apps.\n\n";
    m.attr("defaultdict") = mod("collections").attr("defaultdict");
    m.attr("Enum") = mod("enum").attr("Enum");
    m.attr("Any") = typing_attr("Any");
    m.attr("Callable") = typing_attr("Callable");
    m.attr("Set") = typing_attr("Set");
    m.attr("WeakSet") = mod("weakref").attr("WeakSet");

    // The WeakSet class is the default factory, so indexing with a new event creates its handler
    // set and no event needs setting up beforehand.
    py::object event_handlers = m.attr("defaultdict")(m.attr("WeakSet"));
    py::object global_handlers = py::set();
    // The module attributes and the lambdas below share these two objects. Changing a container in
    // place through the module affects dispatch; rebinding the attribute does not, as the lambdas
    // keep the original.
    m.attr("EVENT_HANDLERS") = event_handlers;
    m.attr("GLOBAL_HANDLERS") = global_handlers;
    py::dict annotations;
    annotations["GLOBAL_HANDLERS"] = typing_attr("Set")[typing_attr("Callable")];
    m.attr("__annotations__") = annotations;

    py::object Events = make_enum(kModule, "Events", event_members());
    m.attr("Events") = Events;

    py::object any = typing_attr("Any");
    py::object callable_any = typing_attr("Callable")[py::make_tuple(py::ellipsis(), any)];

    def(m, "handle_event", {p("event").ann(Events), p_args().ann(any)},
        [event_handlers, global_handlers](Args& a) {
            handle_event(event_handlers, global_handlers, a[0], a[1]);
            return py::object(py::none());
        },
        "Handle the named event\n\n    :param event_name: string, a value from Events enum.\n"
        "    :*args: Extra arguments to pass to the handler.\n    ");

    def(m, "register_handler", {p("event_type").ann(Events), p("handler").ann(callable_any)},
        [event_handlers](Args& a) {
            py::object handlers = event_handlers[a[0]];
            // The WeakSet does not keep the handler alive, so the caller must. A lambda or bound
            // method passed without another reference to it drops out as soon as it is released.
            // Registering the same handler twice still gives one call per event.
            handlers.attr("add")(a[1]);
            return py::object(py::none());
        });

    def(m, "add_global_handler", {p("handler").ann(callable_any)},
        [global_handlers](Args& a) {
            // This set owns its handlers: they stay until removed, even when the caller keeps no
            // reference. An unhashable handler raises here.
            if (PySet_Add(global_handlers.ptr(), a[0].ptr()) != 0) throw py::error_already_set();
            return py::object(py::none());
        },
        "Add a handler to be called for each event", py::none());

    def(m, "remove_global_handler", {p("handler").ann(callable_any)},
        [global_handlers](Args& a) {
            // PySet_Discard gives 1 when the handler was removed, 0 when it was absent and -1 on
            // error, so removing an unknown handler returns False instead of raising KeyError.
            int r = PySet_Discard(global_handlers.ptr(), a[0].ptr());
            if (r < 0) throw py::error_already_set();
            return py::object(py::bool_(r == 1));
        },
        "Remove a global handler", py::reinterpret_borrow<py::object>((PyObject*)&PyBool_Type));

    set_all(m, {"handle_event", "register_handler", "Events", "add_global_handler", "remove_global_handler"});
}

KIRV_MODULE("kirv.db.events", init);

}  // namespace kirv::db::events
