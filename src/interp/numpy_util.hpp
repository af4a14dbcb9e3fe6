// NumPy conversions shared by the numeric modules.
#pragma once

#include <pybind11/numpy.h>

#include <limits>

#include "core/scaled.hpp"
#include "interp/interp.hpp"
#include "interp/missing.hpp"

namespace kirv::interp {

using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;

// `array` with every element that is the frame library's NA replaced by a NaN, when it is an array
// of objects holding one (a copy then: the caller's array is left as it is); `array` itself otherwise.
inline py::object na_objects_as_nan(py::object array) {
    if (!py::isinstance<py::array>(array)) return array;
    py::array a = py::reinterpret_borrow<py::array>(array);
    if (a.dtype().kind() != 'O' || a.size() == 0) return array;
    PyObject* na = cached_attr("pandas", "NA").ptr();
    auto holds_na = [na](const py::array& c) {
        auto* items = static_cast<PyObject* const*>(c.data());
        for (py::ssize_t i = 0; i < c.size(); ++i)
            if (items[i] == na) return true;
        return false;
    };
    py::array contiguous = py::reinterpret_borrow<py::array>(cached_attr("numpy", "ascontiguousarray")(a));
    if (!holds_na(contiguous)) return array;
    py::array copy = py::reinterpret_borrow<py::array>(contiguous.attr("copy")());
    auto* items = static_cast<PyObject**>(copy.mutable_data());
    py::float_ nan(std::numeric_limits<double>::quiet_NaN());
    for (py::ssize_t i = 0; i < copy.size(); ++i)
        if (items[i] == na) {
            Py_INCREF(nan.ptr());
            Py_DECREF(items[i]);
            items[i] = nan.ptr();
        }
    return std::move(copy);
}

// `numpy.asarray(values, dtype)`, the frame library's missing value NA read as missing as NaN and
// None are: it becomes NaN in float and object arrays (NaT in date and time arrays). A column of a
// type that marks missing values with NA (nullable and Arrow-backed columns) becomes, without a
// `dtype`, the NumPy array of its kind: whole numbers and flags as their own NumPy type when no value
// is missing and as float64 otherwise, dates and durations as NumPy's, anything else as objects.
// Objects other than NA are left as they are; a value NumPy cannot convert fails with its error.
inline py::object numpy_values(py::handle values, py::handle dtype = py::none()) {
    if (py::isinstance<py::array>(values) && py::reinterpret_borrow<py::array>(values).dtype().kind() != 'O')
        return dtype.is_none() ? py::reinterpret_borrow<py::object>(values)
                               : cached_attr("numpy", "asarray")(values, py::arg("dtype") = dtype);
    py::object column_type = py::getattr(values, "dtype", py::none());
    if (!marks_missing_with_na(column_type) || !py::hasattr(values, "to_numpy")) {
        // Converted to the dtype asked for only once NA is NaN: NumPy cannot make a number of it.
        py::object array = na_objects_as_nan(cached_attr("numpy", "asarray")(values));
        return dtype.is_none() ? array : cached_attr("numpy", "asarray")(array, py::arg("dtype") = dtype);
    }
    py::object np_dtype = cached_attr("numpy", "dtype");
    py::object target;
    if (!dtype.is_none()) {
        target = np_dtype(dtype);
    } else {
        const std::string kind = py::str(column_type.attr("kind"));
        if (kind == "b" || kind == "i" || kind == "u" || kind == "f")
            target = truthy(values.attr("isna")().attr("any")()) ? np_dtype("float64")
                                                                  : np_dtype(column_type.attr("numpy_dtype"));
        else if (kind == "M" || kind == "m")
            target = np_dtype(column_type.attr("numpy_dtype"));
        else
            target = np_dtype("object");
    }
    const std::string kind = py::str(target.attr("kind"));
    py::dict kw;
    kw["dtype"] = target;
    if (kind == "f" || kind == "O") kw["na_value"] = py::float_(std::numeric_limits<double>::quiet_NaN());
    if (kind == "M") kw["na_value"] = cached_attr("numpy", "datetime64")("NaT");
    if (kind == "m") kw["na_value"] = cached_attr("numpy", "timedelta64")("NaT");
    PyObject* r = PyObject_Call(values.attr("to_numpy").ptr(), py::tuple().ptr(), kw.ptr());
    if (!r) throw py::error_already_set();
    return na_objects_as_nan(py::reinterpret_steal<py::object>(r));
}

// `numpy.ascontiguousarray(x, dtype="float64")`: NumPy's own conversion and its errors, with the
// frame library's NA read as NaN.
inline F64 as_f64(py::handle x) {
    return cached_attr("numpy", "ascontiguousarray")(numpy_values(x, py::str("float64")), py::arg("dtype") = "float64")
        .cast<F64>();
}

// Runs `fn` with NumPy's divide and invalid-value warnings off: an undefined quotient is NaN.
template <class Fn>
auto quietly(Fn&& fn) {
    return within(cached_attr("numpy", "errstate")(py::arg("divide") = "ignore", py::arg("invalid") = "ignore"),
                  std::forward<Fn>(fn));
}

// Floating-point values of an extreme magnitude (see core/scaled.hpp) brought near 1: a vector, or
// each column of a matrix, times the power of two its largest finite magnitude asks for. Their
// correlations and standardised values stay what they are, and the sums of their squares finite. A
// float64 copy when some column was scaled; `values` itself otherwise, and for anything that is not
// a vector or matrix of floats.
inline py::object columns_near_one(py::handle values) {
    py::object np = mod("numpy");
    py::array a = py::reinterpret_borrow<py::array>(np.attr("asarray")(values));
    if (a.dtype().kind() != 'f' || (a.ndim() != 1 && a.ndim() != 2)) return py::reinterpret_borrow<py::object>(values);
    // A copy of its own, in column order: the caller's values are never scaled in place.
    auto copy = np.attr("array")(a, py::arg("dtype") = "float64", py::arg("order") = "F", py::arg("copy") = true)
                    .cast<py::array_t<double, py::array::f_style>>();
    const auto rows = static_cast<std::size_t>(copy.shape(0));
    const auto cols = a.ndim() == 2 ? static_cast<std::size_t>(copy.shape(1)) : std::size_t{1};
    bool scaled = false;
    for (std::size_t j = 0; j < cols; ++j)
        scaled = kirv::core::scaled::normalise(copy.mutable_data() + j * rows, rows) != 0 || scaled;
    return scaled ? py::object(std::move(copy)) : py::reinterpret_borrow<py::object>(values);
}

}  // namespace kirv::interp
