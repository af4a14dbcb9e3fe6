// Writing a column into a pandas frame from C++.
#pragma once

#include "interp/interp.hpp"
#include "interp/names.hpp"

namespace kirv::interp {

// `frame[key] = value`, as the interpreter's statement does it. The frame library warns of chained
// assignment when the frame has no reference beyond the call itself; a statement holds one on its
// evaluation stack, and so does this function.
inline void set_frame_item(py::handle frame, py::handle key, py::handle value) {
    py::object held = py::reinterpret_borrow<py::object>(frame);
    if (PyObject_SetItem(held.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// Gives `table`, a frame or series that the caller owns (no one else holds it), plain labels (see
// `plain_label`): a frame its column labels, a series its name. A table whose labels are plain
// already is left as it is.
inline void make_labels_plain(py::handle table) {
    if (table.is_none()) return;
    if (py::hasattr(table, "columns")) {
        py::object columns = table.attr("columns");
        // Only an index of objects holds labels of several types.
        if (py::str(columns.attr("dtype")).cast<std::string>() != "object" || py::hasattr(columns, "levels")) return;
        py::list labels(columns);
        py::object plain = plain_labels(labels);
        if (plain.is(labels)) return;
        table.attr("columns") = cached_attr("pandas", "Index")(plain, py::arg("dtype") = columns.attr("dtype"));
    } else if (py::hasattr(table, "name")) {
        py::object name = table.attr("name");
        py::object plain = plain_label(name);
        if (!plain.is(name)) table.attr("name") = plain;
    }
}

}  // namespace kirv::interp
