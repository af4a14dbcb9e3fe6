// Writing a column into a pandas frame from C++.
#pragma once

#include "interp/interp.hpp"

namespace kirv::interp {

// `frame[key] = value`, as the interpreter's statement does it. The frame library warns of chained
// assignment when the frame has no reference beyond the call itself; a statement holds one on its
// evaluation stack, and so does this function.
inline void set_frame_item(py::handle frame, py::handle key, py::handle value) {
    py::object held = py::reinterpret_borrow<py::object>(frame);
    if (PyObject_SetItem(held.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

}  // namespace kirv::interp
