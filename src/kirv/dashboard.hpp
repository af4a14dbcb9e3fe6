// The one place where the recording handlers, projects and snapshots reach the dashboard client.
// The client's functions are looked up when called, so a build without the client records locally
// and lists what the local database holds: nothing is posted, and synchronisation gives its default.
#pragma once

#include "interp/interp.hpp"

#include <string>
#include <utility>
#include <vector>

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

// What a member of a synchronised item must hold.
enum class Member {
    Id,            // a non-empty text
    Text,          // a text
    OptionalText,  // a text or null
    Any,           // any value
};

// The items of the dashboard's list `key` at `url` (see `fetch_item`) that are JSON objects holding
// every member of `members` as asked. The others are left out of the listing with one warning that
// names what was wrong with the first few of them (by type, never by content).
inline py::list fetch_items(const char* url, const char* key, const std::vector<std::pair<const char*, Member>>& members,
                            py::object args = py::none()) {
    py::list out;
    size_t malformed = 0, index = 0;
    std::string reasons;
    auto type_name = [](py::handle v) { return std::string(Py_TYPE(v.ptr())->tp_name); };
    for (auto item : fetch_item(url, key, py::list(), std::move(args))) {
        std::string why;
        if (!PyDict_Check(item.ptr())) {
            why = "is not an object but " + (item.is_none() ? std::string("null") : type_name(item));
        } else {
            for (const auto& [name, kind] : members) {
                PyObject* v = PyDict_GetItemString(item.ptr(), name);
                bool text = v && PyUnicode_Check(v);
                bool ok = kind == Member::Any            ? v != nullptr
                          : kind == Member::OptionalText ? text || v == Py_None
                          : kind == Member::Text         ? text
                                                         : text && PyUnicode_GET_LENGTH(v) > 0;
                if (ok) continue;
                why = std::string("has ") + (!v ? "no \"" + std::string(name) + "\""
                                               : "\"" + std::string(name) + "\" " +
                                                     (v == Py_None ? std::string("null")
                                                                   : text ? "empty" : "of type " + type_name(v)));
                break;
            }
        }
        if (why.empty()) {
            out.append(item);
        } else if (++malformed <= 3) {
            reasons += (malformed > 1 ? "; item " : "item ") + std::to_string(index) + " " + why;
        }
        ++index;
    }
    if (malformed)
        interp::cached_attr("warnings", "warn")(
            "Left out " + std::to_string(malformed) + " malformed " + key + " of the dashboard's " +
                std::to_string(index) + " (" + reasons + (malformed > 3 ? "; ..." : "") +
                "); only well-formed items are listed.",
            py::arg("stacklevel") = 1);
    return out;
}

}  // namespace kirv::dashboard
