/*
 * Turns interpreter values into the plain dicts, lists, texts and numbers the standard JSON writer
 * takes, tries whether that writer accepts a value, and writes a frame's JSON with its label
 * columns as texts. A conversion is one recursive descent: `json_ready` packs the options into a
 * `Walk`, and `ready` rebuilds containers or unwraps a library value and calls itself on the
 * result. The walk's `path` is shared by the whole descent, so that a container met inside itself
 * is refused. The other two entry points work without that descent.
 */
#include "interp/json_values.hpp"

#include <cmath>
#include <vector>

#include "interp/names.hpp"
#include "interp/walk_guard.hpp"

namespace kirv::interp {

namespace {

const char* kWhere = " while converting a value to JSON";

struct Walk {
    bool finite_only;
    Tables tables;
    Scalars scalars;
    std::vector<PyObject*> path;
};

// A NumPy date or duration, which reads as a count of its units.
bool is_time_value(py::handle value) {
    return py::isinstance(value, cached_attr("numpy", "datetime64")) ||
           py::isinstance(value, cached_attr("numpy", "timedelta64"));
}

// A key JSON writes as it is: a text, a number or None.
bool plain_key(PyObject* k) { return PyUnicode_Check(k) || PyLong_Check(k) || PyFloat_Check(k) || k == Py_None; }

// A single value (not a container) that JSON has no form for, as pandas counts scalars.
bool text_scalar(py::handle value) {
    // Bytes are answered first, without a call into pandas.
    return PyBytes_Check(value.ptr()) || truthy(cached_attr("pandas.api.types", "is_scalar")(value));
}

py::object ready(py::handle value, Walk& w) {
    PyObject* o = value.ptr();
    if (PyFloat_Check(o)) {
        const double v = PyFloat_AS_DOUBLE(o);
        if (w.finite_only && !std::isfinite(v)) return py::none();
        // `np.float64` derives from the interpreter's float, so it is caught by this branch and
        // comes out as a plain float.
        return py::float_(v);
    }
    if (PyUnicode_Check(o) || PyLong_Check(o) || o == Py_None) return py::reinterpret_borrow<py::object>(value);
    if (PyDict_Check(o)) {
        OnPath guard(w.path, o, kWhere);
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            py::object key = py::reinterpret_borrow<py::object>(item.first);
            if (py::isinstance(key, cached_attr("numpy", "generic"))) {
                // With `AsText`, a key `np.int64(3)` becomes 3, while a `datetime64` key is kept
                // here and turned into its text below.
                py::object plain = key.attr("item")();
                // A key JSON has no form for is its text (a NumPy date, when written as text).
                if (w.scalars == Scalars::AsGiven || (plain_key(plain.ptr()) && !is_time_value(key))) key = plain;
            }
            if (w.scalars == Scalars::AsText && !plain_key(key.ptr()) && text_scalar(key)) key = exact_text(key);
            // Keys that become equal, such as a date and its own text, leave one entry with the
            // later value.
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
    // A NumPy date or duration reads as a count of its units: written as text, it is its text.
    if (w.scalars == Scalars::AsText && is_time_value(value)) return exact_text(value);
    // The plain value goes through `ready` again, so a `np.float32` NaN still becomes None under
    // `finite_only`.
    if (py::isinstance(value, cached_attr("numpy", "generic"))) return ready(value.attr("item")(), w);
    const bool all = w.tables == Tables::All;
    if (py::isinstance(value, cached_attr("numpy", "ndarray")) || py::isinstance(value, cached_attr("pandas", "Series"))) {
        // `size` counts the elements over all dimensions: an 8 by 8 array (64) is written out, an
        // 8 by 9 one (72) falls through and is returned as it is.
        if (all || static_cast<std::size_t>(py::cast<py::ssize_t>(value.attr("size"))) <= kMaxSettingValues)
            return ready(value.attr("tolist")(), w);
    } else if (all && py::isinstance(value, cached_attr("pandas", "DataFrame"))) {
        // One dict per row; the frame's index is not part of the records.
        return ready(value.attr("to_dict")("records"), w);
    }
    if (w.scalars == Scalars::AsText) {
        if (text_scalar(value)) return exact_text(value);
        // `is_dataclass` is true for the class as well as for its instances; a class is left as it
        // is.
        if (!PyType_Check(o) && truthy(cached_attr("dataclasses", "is_dataclass")(value))) {
            OnPath guard(w.path, o, kWhere);
            py::dict out;
            for (auto f : cached_attr("dataclasses", "fields")(value)) {
                py::object name = f.attr("name");
                out[name] = ready(value.attr(name), w);
            }
            return std::move(out);
        }
    }
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace

py::object json_ready(py::handle value, bool finite_only, Tables tables, Scalars scalars) {
    Walk w{finite_only, tables, scalars, {}};
    return ready(value, w);
}

bool json_writable(py::handle value, py::handle encoder) {
    py::dict kwargs;
    if (encoder && !encoder.is_none()) kwargs["cls"] = encoder;
    py::tuple args = py::make_tuple(value);
    // Writes the whole text just to learn whether it can be done. The plain C call leaves a
    // refusal in the error indicator, where it is matched and cleared.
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

py::object table_json(py::handle frame, const char* orient, std::initializer_list<const char*> label_columns) {
    py::object table = py::reinterpret_borrow<py::object>(frame);
    bool copied = false;
    for (const char* name : label_columns) {
        py::str key(name);
        if (!truthy(table.attr("columns").attr("__contains__")(key))) continue;
        py::list texts = label_texts(table[key]);
        if (!copied) {
            // One shallow copy, made before the first replacement, takes the new columns, so the
            // caller's table keeps its own. With no label column present nothing is copied.
            table = table.attr("copy")(py::arg("deep") = false);
            copied = true;
        }
        // Assigning a series aligns it on the index, so it is given the table's own; with a
        // default index the texts could land on other rows or go missing.
        py::object series = cached_attr("pandas", "Series")(texts, py::arg("index") = table.attr("index"),
                                                            py::arg("dtype") = "object");
        table.attr("__setitem__")(key, series);
    }
    return table.attr("to_json")(py::arg("orient") = orient);
}

}  // namespace kirv::interp
