// The JSON text of JSON columns: strict JSON, with NaN and infinite floats written as the strings
// "nan", "inf" and "-inf", NumPy scalars as plain numbers and data classes as objects.
#include "interp/interp.hpp"
#include "interp/walk_guard.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kirv::db::serializer {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

const char* kModule = "kirv.db.serializer";

// "nan", "inf" or "-inf" for a non-finite value, nullptr for a finite one.
const char* named_float(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return nullptr;
}

bool is_dataclass_instance(py::handle o) {
    return !PyType_Check(o.ptr()) && cached_attr("dataclasses", "is_dataclass")(o).cast<bool>();
}

const char* kWhere = " while converting a JSON column value";

py::object walk(py::handle obj, std::vector<PyObject*>& path) {
    PyObject* o = obj.ptr();
    if (PyList_Check(o) || PyTuple_Check(o)) {
        OnPath on_path(path, o, kWhere);
        py::list out;
        for (auto item : obj) out.append(walk(item, path));
        return std::move(out);
    }
    if (PyDict_Check(o)) {
        OnPath on_path(path, o, kWhere);
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(obj)) out[item.first] = walk(item.second, path);
        return std::move(out);
    }
    if (PyFloat_Check(o)) {
        if (const char* name = named_float(PyFloat_AS_DOUBLE(o))) return py::str(name);
        return py::reinterpret_borrow<py::object>(obj);
    }
    if (py::isinstance(obj, cached_attr("numpy", "floating"))) {
        double v = PyFloat_AsDouble(o);
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (const char* name = named_float(v)) return py::str(name);
        return py::reinterpret_borrow<py::object>(obj);
    }
    if (PyAnySet_Check(o)) {
        OnPath on_path(path, o, kWhere);
        py::list out;
        for (auto item : obj) out.append(walk(item, path));
        return std::move(out);
    }
    if (is_dataclass_instance(obj)) {
        OnPath on_path(path, o, kWhere);
        py::object attributes = py::reinterpret_borrow<py::object>((PyObject*)&PyDict_Type)(
            cached_attr("builtins", "vars")(obj));
        return walk(attributes, path);
    }
    return py::reinterpret_borrow<py::object>(obj);
}

}  // namespace

// A copy of `obj` in which every non-finite float is replaced by its name. Lists, tuples, sets and
// mappings are rebuilt with their items converted; a data class becomes the mapping of its
// attributes, converted the same way; NumPy floating scalars of any width count as floats.
py::object walk_object_for_floats(py::handle obj) {
    std::vector<PyObject*> path;
    return walk(obj, path);
}

py::object substitute_named_floats(py::handle obj) {
    return walk_object_for_floats(cached_attr("copy", "deepcopy")(obj));
}

// The encoder's fallback for values the standard writer cannot write.
py::object encoder_default(py::handle self, py::handle o) {
    // A time span is a NumPy integer only by descent; it is not a number to write, and falls to
    // the base class's "not JSON serializable" error like any other unsupported value.
    bool span = py::isinstance(o, cached_attr("numpy", "timedelta64"));
    if (!span && py::isinstance(o, cached_attr("numpy", "integer")))
        return py::reinterpret_borrow<py::object>((PyObject*)&PyLong_Type)(o);
    if (py::isinstance(o, cached_attr("numpy", "floating")))
        return py::reinterpret_borrow<py::object>((PyObject*)&PyFloat_Type)(o);
    if (is_dataclass_instance(o)) return cached_attr("builtins", "vars")(o);
    return cached_attr("json", "JSONEncoder").attr("default")(self, o);
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

void init(py::module_& m) {
    m.attr("__doc__") = py::none();
    for (auto* name : {"copy", "dataclasses", "json", "math"}) m.attr(name) = mod(name);
    m.attr("np") = mod("numpy");
    m.attr("Any") = typing_attr("Any");
    py::object any = typing_attr("Any");

    py::dict ns;
    ns["__doc__"] = "Extend default JSON behaviour to support numpy values";
    ns["default"] = method(kModule, "NumpyJsonEncoder", "default", {p("self"), p("o")},
                           [](Args& a) { return encoder_default(a[0], a[1]); });
    py::object encoder = make_class(kModule, "NumpyJsonEncoder", py::make_tuple(cached_attr("json", "JSONEncoder")), ns);
    m.attr("NumpyJsonEncoder") = encoder;

    def(m, "_walk_object_for_floats", {p("obj")}, [](Args& a) { return walk_object_for_floats(a[0]); });
    def(m, "substitute_named_floats", {p("obj").ann(any)}, [](Args& a) { return substitute_named_floats(a[0]); },
        nullptr, any);
    def(m, "json_serializer", {p("obj").ann(any)},
        [encoder](Args& a) {
            return cached_attr("json", "dumps")(substitute_named_floats(a[0]), py::arg("cls") = encoder,
                                                py::arg("allow_nan") = false);
        },
        "Custom serialiser", py::reinterpret_borrow<py::object>((PyObject*)&PyUnicode_Type));
}

KIRV_MODULE("kirv.db.serializer", init);

}  // namespace kirv::db::serializer
