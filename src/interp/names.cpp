// Lists of names in messages (see names.hpp).
#include "interp/names.hpp"

namespace kirv::interp {

std::string quoted_names(py::handle names) {
    py::list out;
    for (auto name : names) out.append(py::repr(name));
    return py::str(", ").attr("join")(out).cast<std::string>();
}

py::list unknown_names(py::handle given, py::handle known) {
    py::list unknown;
    for (auto name : given)
        if (!contains(known, name) && !contains(unknown, name)) unknown.append(name);
    return unknown;
}

py::list closest_texts(py::handle word, py::handle texts, int n) {
    return cached_attr("difflib", "get_close_matches")(word, texts, py::arg("n") = n, py::arg("cutoff") = 0.6);
}

std::string type_name(py::handle value, bool qualified) {
    return py::str(py::type::handle_of(value).attr(qualified ? "__qualname__" : "__name__")).cast<std::string>();
}

}  // namespace kirv::interp
