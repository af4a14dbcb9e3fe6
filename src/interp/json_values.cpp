#include "interp/json_values.hpp"

#include <cmath>
#include <vector>

#include "interp/walk_guard.hpp"

namespace kirv::interp {

namespace {

const char* kWhere = " while converting a value to JSON";

struct Walk {
    bool finite_only;
    Tables tables;
    std::vector<PyObject*> path;
};

py::object ready(py::handle value, Walk& w) {
    PyObject* o = value.ptr();
    if (PyFloat_Check(o)) {
        const double v = PyFloat_AS_DOUBLE(o);
        if (w.finite_only && !std::isfinite(v)) return py::none();
        return py::float_(v);
    }
    if (PyUnicode_Check(o) || PyLong_Check(o) || o == Py_None) return py::reinterpret_borrow<py::object>(value);
    if (PyDict_Check(o)) {
        OnPath guard(w.path, o, kWhere);
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            py::object key = py::reinterpret_borrow<py::object>(item.first);
            if (py::isinstance(key, cached_attr("numpy", "generic"))) key = key.attr("item")();
            out[key] = ready(item.second, w);
        }
        return std::move(out);
    }
    if (PyList_Check(o) || PyTuple_Check(o)) {
        OnPath guard(w.path, o, kWhere);
        py::list out;
        for (auto item : value) out.append(ready(item, w));
        return std::move(out);
    }
    if (py::isinstance(value, cached_attr("numpy", "generic"))) return ready(value.attr("item")(), w);
    const bool all = w.tables == Tables::All;
    if (py::isinstance(value, cached_attr("numpy", "ndarray")) || py::isinstance(value, cached_attr("pandas", "Series"))) {
        if (all || static_cast<std::size_t>(py::cast<py::ssize_t>(value.attr("size"))) <= kMaxSettingValues)
            return ready(value.attr("tolist")(), w);
    } else if (all && py::isinstance(value, cached_attr("pandas", "DataFrame"))) {
        return ready(value.attr("to_dict")("records"), w);
    }
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace

py::object json_ready(py::handle value, bool finite_only, Tables tables) {
    Walk w{finite_only, tables, {}};
    return ready(value, w);
}

bool json_writable(py::handle value, py::handle encoder) {
    py::dict kwargs;
    if (encoder && !encoder.is_none()) kwargs["cls"] = encoder;
    py::tuple args = py::make_tuple(value);
    PyObject* text = PyObject_Call(cached_attr("json", "dumps").ptr(), args.ptr(), kwargs.ptr());
    if (text) {
        Py_DECREF(text);
        return true;
    }
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        return false;
    }
    throw py::error_already_set();
}

}  // namespace kirv::interp
