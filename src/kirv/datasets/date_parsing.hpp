// Reading date texts the way the datasets and their builders read them.
#pragma once

#include "interp/interp.hpp"

#include <string>

namespace kirv::datasets {

namespace py = pybind11;

// `pandas.to_datetime` of `values` with `format`, each text read in its own format when `format`
// is empty ("mixed": the frame library otherwise fixes the format from the first text and fails or
// gives up on the others). Texts that mix time-zone offsets, or offsets and none, cannot share one
// naive or one fixed-offset type: they are read as UTC times (a text without offset counting as
// UTC), so every result is one datetime64 column whose values compare with each other.
// `coerce`: unreadable texts become NaT instead of raising.
inline py::object parse_dates(py::handle values, const std::string& format, bool coerce) {
    using kirv::interp::cached_attr;
    py::dict kwargs;
    kwargs["format"] = format.empty() ? std::string("mixed") : format;
    if (coerce) kwargs["errors"] = "coerce";
    py::object to_datetime = cached_attr("pandas", "to_datetime");
    py::object is_datetime = cached_attr("pandas.api.types", "is_datetime64_any_dtype");
    py::tuple args = py::make_tuple(values);
    {
        // The mixed-offset case announces a future change of behaviour; it is handled below.
        py::object quiet = cached_attr("warnings", "catch_warnings")();
        quiet.attr("__enter__")();
        PyObject* result = nullptr;
        try {
            cached_attr("warnings", "simplefilter")("ignore", py::handle(PyExc_FutureWarning));
            result = PyObject_Call(to_datetime.ptr(), args.ptr(), kwargs.ptr());
        } catch (...) {
            quiet.attr("__exit__")(py::none(), py::none(), py::none());
            throw;
        }
        if (!result) {
            // Offset-aware and naive texts side by side fail in some releases: retried below.
            if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)) {
                py::error_already_set err;
                quiet.attr("__exit__")(py::none(), py::none(), py::none());
                throw err;
            }
            PyErr_Clear();
        }
        quiet.attr("__exit__")(py::none(), py::none(), py::none());
        if (result) {
            auto parsed = py::reinterpret_steal<py::object>(result);
            if (kirv::interp::truthy(is_datetime(parsed))) return parsed;
        }
    }
    kwargs["utc"] = true;
    PyObject* result = PyObject_Call(to_datetime.ptr(), args.ptr(), kwargs.ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace kirv::datasets
