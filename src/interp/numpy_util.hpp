// NumPy conversions shared by the numeric modules.
#pragma once

#include <pybind11/numpy.h>

#include "interp/interp.hpp"

namespace kirv::interp {

using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;

// `numpy.ascontiguousarray(x, dtype="float64")`: NumPy's own conversion and its errors.
inline F64 as_f64(py::handle x) {
    return cached_attr("numpy", "ascontiguousarray")(x, py::arg("dtype") = "float64").cast<F64>();
}

}  // namespace kirv::interp
