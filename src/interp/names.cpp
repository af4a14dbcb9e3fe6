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

void check_storable_text(const std::string& what, py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return;
    Py_ssize_t at = PyUnicode_FindChar(value.ptr(), 0, 0, PyUnicode_GET_LENGTH(value.ptr()), 1);
    if (at == -2) throw py::error_already_set();
    if (at < 0) return;
    raise(PyExc_ValueError, what + " " + py::repr(value).cast<std::string>() + " holds a NUL character ('\\x00') at " +
                                "position " + std::to_string(at) + ", which kirv cannot record (a PostgreSQL "
                                "database refuses it): leave it out of the text");
}

void check_storable_texts(const std::string& what, py::handle values) {
    if (values.is_none() || PyUnicode_Check(values.ptr())) return check_storable_text(what, values);
    for (auto value : values) check_storable_text(what, value);
}

py::object recorded_text(py::handle value) {
    py::object same = py::reinterpret_borrow<py::object>(value);
    if (!PyUnicode_Check(value.ptr())) return same;
    Py_ssize_t at = PyUnicode_FindChar(value.ptr(), 0, 0, PyUnicode_GET_LENGTH(value.ptr()), 1);
    if (at == -2) throw py::error_already_set();
    if (at < 0) return same;
    py::object text = py::reinterpret_steal<py::object>(PyObject_Str(value.ptr()));  // a subclass's text as a str
    if (!text) throw py::error_already_set();
    return text.attr("replace")("\\", "\\\\").attr("replace")(py::str("\0", 1), "\\x00");
}

}  // namespace kirv::interp
