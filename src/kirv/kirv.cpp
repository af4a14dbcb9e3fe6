// The package root: importing `kirv` creates every submodule, binds the public names, hangs the
// recording handlers on the event bus and reports start-up and exit to telemetry.
#include "interp/interp.hpp"
#include "kirv/db/models/session.hpp"

#include <stdexcept>

namespace kirv {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

// Names the root binds from each module, in import order. A module that is not part of this build
// yet is passed over, and so are its names.
const std::vector<Export>& root_imports() {
    static const std::vector<Export> imports = {
        {"kirv.calculation_handlers", {"get_histogram_calculator", "proxy_calculation_for_type", "register_histogram_handler"}},
        {"kirv.config", {"kirv_config", "kirv_pipeline_details", "get_config", "get_pipeline_details", "load_config"}},
        {"kirv.custom_metrics",
         {"actual_values", "custom_metric", "data_values", "negative_outcome", "positive_outcome", "prediction_values",
          "privileged_class", "unprivileged_class"}},
        {"kirv.datasets", {"BiasDatasetBuilder", "SimpleDatasetBuilder"}},
        {"kirv.db.handlers", {"register_db_handlers"}},
        {"kirv.drift_measures", {"concept_drift_measure", "drift_measure"}},
        {"kirv.kirv_dataissues", {"DataIssue", "get_data_issues"}},
        {"kirv.measures", {"correlation_measure"}},
        {"kirv.model", {"Model"}},
        {"kirv.saas", {"login", "login_using_token", "logout"}},
        {"kirv.snapshot_stage", {"SnapshotStage", "SnapshotStatus"}},
        {"kirv.telemetry", {"disable_telemetry", "enable_telemetry", "is_telemetry_enabled", "send_telemetry"}},
        {"kirv.utils", {"load_sample"}},
    };
    return imports;
}

const std::vector<const char*> kPublicNames = {
    "login", "logout", "login_using_token", "projects", "SimpleDatasetBuilder", "BiasDatasetBuilder",
    "load_config", "get_config", "kirv_config", "Model", "load_sample", "SnapshotStage", "SnapshotStatus",
    "custom_metric", "prediction_values", "actual_values", "positive_outcome", "negative_outcome", "data_values",
    "correlation_measure", "drift_measure", "concept_drift_measure", "privileged_class", "unprivileged_class",
    "get_data_issues", "DataIssue", "is_telemetry_enabled", "enable_telemetry", "disable_telemetry",
    "register_histogram_handler", "get_histogram_calculator", "kirv_pipeline_details", "get_pipeline_details",
    "proxy_calculation_for_type"};

const char* kTelemetryHint =
    "Help improve our product: Call `kirv.enable_telemetry()` to provide\n"
    "anonymous library usage statistics.\n"
    "        ";

// The names `dir(kirv)` lists: the package's own, without the interpreter modules the root binds for
// its own use (`kirv.atexit` and `kirv.sys` stay reachable as attributes).
py::list root_dir() {
    py::object module_type = cached_attr("types", "ModuleType");
    py::list names;
    for (auto item : py::reinterpret_borrow<py::dict>(root().attr("__dict__"))) {
        if (py::isinstance(item.second, module_type)) {
            std::string name = py::str(py::getattr(item.second, "__name__", py::str("")));
            if (name != "kirv" && name.rfind("kirv.", 0) != 0) continue;
        }
        names.append(item.first);
    }
    if (PyList_Sort(names.ptr()) != 0) throw py::error_already_set();
    return names;
}

void init_root(py::module_& m) {
    register_native_function_type(m);
    set_root(m);

    // 1. atexit and sys.
    py::module_ atexit = mod("atexit");
    py::module_ sys = mod("sys");
    m.attr("atexit") = atexit;
    m.attr("sys") = sys;

    // 2. The projects module pulls in most of the library.
    if (is_registered("kirv.projects")) m.attr("projects") = require("kirv.projects");

    // 3-15. Public entry points, in order.
    bind_exports(m, root_imports());

    // Every other module of the build is created now too, so each is importable by its dotted name.
    for (auto& name : registered_modules()) require(name);

    // 16. Recording handlers.
    if (py::hasattr(m, "register_db_handlers")) m.attr("register_db_handlers")();

    // 17. Interactive interpreter?
    bool interactive = py::hasattr(sys, "ps1");
    m.attr("IS_INTERACTIVE") = interactive;

    // 18-20. Telemetry hint, start-up event and exit event.
    bool telemetry = py::hasattr(m, "is_telemetry_enabled") && py::hasattr(m, "send_telemetry");
    if (interactive && telemetry) {
        if (!truthy(m.attr("is_telemetry_enabled")()))
            py::print(kTelemetryHint);
    }
    if (telemetry) {
        m.attr("send_telemetry")("library-startup");
        atexit.attr("register")(m.attr("send_telemetry"), "library-exit");
    }

    // 21. Version and public names (those the build already defines).
    m.attr("__version__") = "1.6.0b2";
    set_all_bound(m, kPublicNames);

    def(m, "__dir__", {}, [](Args&) -> py::object { return root_dir(); }, nullptr, builtin("list"));
}

}  // namespace

}  // namespace kirv

PYBIND11_MODULE(kirv, m) {
    m.doc() = "kirv: testing machine-learning classifiers and the data they are trained and used on.";
    try {
        kirv::init_root(m);
    } catch (pybind11::error_already_set& e) {
        // A database that cannot be opened ends the import with an ImportError that says so in its
        // own text (which database, the driver's message, how to choose another), not one that
        // only names a failed initialization.
        std::string why = kirv::db::models::session::open_failure(e.value());
        if (why.empty()) throw;
        throw std::runtime_error(why);
    }
}
