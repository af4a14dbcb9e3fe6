// Missing markers among interpreter objects.
#pragma once

#include <cmath>

#include "interp/interp.hpp"

namespace kirv::interp {

// Whether `o` is a missing value as the frame library's `isna` reads one object: None, a NaN of
// any float type, NA, NaT (the library's or NumPy's), a NaN decimal. Texts, whole numbers, flags
// and floats are answered without calling into the interpreter; other objects ask the library.
inline bool is_missing_object(PyObject* o) {
    if (PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyBool_Check(o)) return false;
    if (o == Py_None) return true;
    if (PyFloat_Check(o)) return std::isnan(PyFloat_AS_DOUBLE(o));
    py::handle h(o);
    if (!truthy(cached_attr("pandas.api.types", "is_scalar")(h))) return false;
    return truthy(cached_attr("pandas", "isna")(h));
}

// Whether `dtype` is one of the frame library's column types that mark a missing value with its NA
// (the nullable integers, floats, booleans and texts, and the Arrow-backed types); NumPy's own dtypes
// are not.
inline bool marks_missing_with_na(py::handle dtype) {
    if (!dtype || dtype.is_none() || py::isinstance(dtype, cached_attr("numpy", "dtype"))) return false;
    py::object marker = py::getattr(dtype, "na_value", py::none());
    return marker.is(cached_attr("pandas", "NA"));
}

}  // namespace kirv::interp
