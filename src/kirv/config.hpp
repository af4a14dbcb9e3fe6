// Argument filling and call recording for native functions of other kirv modules.
//
// The dataset builders and the snapshot scans decorate their C++ methods exactly as a Python
// caller would decorate a function with `kirv.config.use_config_for_missing_args` or
// `kirv.config.use_config_section_for_missing_args(section)`. Build the method with
// `interp::method(...)` (its parameter table gives the real signature), then wrap it here while
// filling the class namespace:
//
//     ns["scan_bias_metrics"] = kirv::config::use_config_for_missing_args(
//         method(kModule, "Snapshot", "scan_bias_metrics", {p("self"), p("bias_params", py::none())}, impl));
//     ns["datasets"] = classmethod(kirv::config::use_config_section_for_missing_args(
//         "dataset", method(kModule, "SimpleDatasetBuilder", "datasets", {p("cls"), ...}, impl)));
//
// Apply `classmethod` over the wrapper (outermost), never under it. The wrapper's
// `inspect.signature` is the method's own; the method receives every argument by keyword, `self`
// and `cls` included. Both helpers initialise `kirv.config` first when needed.
#pragma once

#include "interp/interp.hpp"

namespace kirv::config {

namespace py = pybind11;

// `use_config_for_missing_args(fn)`: section and record name are `fn.__name__`.
py::object use_config_for_missing_args(py::object fn);
// `use_config_section_for_missing_args(section_name)(fn)`.
py::object use_config_section_for_missing_args(const std::string& section_name, py::object fn);
// `get_function_config()`: the recorded arguments of the innermost decorated call in progress, or None.
py::object get_function_config();
// `get_config()`: the current configuration, or None.
py::object get_config();

}  // namespace kirv::config
