// Small helpers shared by the numeric modules: NumPy's float64 conversion, calls with a prepared
// argument tuple and keyword dict, and `functools.wraps` for native wrappers.
#pragma once

#include <pybind11/numpy.h>

#include "interp/interp.hpp"

namespace kirv::interp {

using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;

// `numpy.ascontiguousarray(x, dtype="float64")`: NumPy's own conversion and its errors.
inline F64 as_f64(py::handle x) {
    return cached_attr("numpy", "ascontiguousarray")(x, py::arg("dtype") = "float64").cast<F64>();
}

// `f(*args, **kwargs)` with a tuple and a dict in hand.
inline py::object call(py::handle f, py::handle args, py::handle kwargs) {
    PyObject* r = PyObject_Call(f.ptr(), args.ptr(), kwargs.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// `functools.wraps(wrapped)(wrapper)` for a native `(*args, **kwargs)` wrapper: its own signature
// gives way to the wrapped callable's, which `inspect.signature` finds through `__wrapped__`, as
// for an interpreter wrapper.
inline py::object wraps_transparent(py::object wrapper, py::handle wrapped) {
    py::delattr(wrapper, "__signature__");
    return cached_attr("functools", "wraps")(wrapped)(wrapper);
}

}  // namespace kirv::interp
