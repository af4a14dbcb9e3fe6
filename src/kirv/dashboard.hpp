// The one place where the recording handlers, projects and snapshots reach the dashboard client.
// The client's functions are looked up when called, so a build without the client records locally
// and lists what the local database holds: nothing is posted, and synchronisation gives its default.
#pragma once

#include "interp/interp.hpp"

namespace kirv::dashboard {

namespace py = pybind11;

// `module.name` when the build has that module and it defines the name; a null handle otherwise.
inline py::object client_function(const char* module, const char* name) {
    if (!interp::is_registered(module)) return py::object();
    py::object m = interp::require(module);
    if (!py::hasattr(m, name)) return py::object();
    return m.attr(name);
}

// Posts a database record to the dashboard when a login is in force (the client decides).
inline void submit_record(py::handle record) {
    py::object submit = client_function("kirv.saas", "submit_record_to_dashboard");
    if (submit) submit(record);
}

// The dashboard's item `key` of `url`, or `default_value` when there is no client, no login or no
// such item.
inline py::object fetch_item(const char* url, const char* key, py::object default_value,
                             py::object args = py::none()) {
    py::object fetch = client_function("kirv.saas.fetch", "fetch_item");
    if (!fetch) return default_value;
    return fetch(url, key, default_value, args);
}

}  // namespace kirv::dashboard
