// Dataset utilities: a least-recently-used cache, table checksums, frame JSON encoding, histogram
// bin labels and conditional target probabilities between two datasets.
#include "interp/interp.hpp"

namespace kirv::datasets::utils {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

const char* kModule = "kirv.datasets.utils";

// ---------------------------------------------------------------------------------------------
// Least-recently-used cache
// ---------------------------------------------------------------------------------------------

// Unpacks `item` into exactly two values, failing as the interpreter's `k, v = item` does.
std::pair<py::object, py::object> unpack_pair(py::handle item) {
    PyObject* it = PyObject_GetIter(item.ptr());
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") + Py_TYPE(item.ptr())->tp_name + " object");
    }
    auto iter = py::reinterpret_steal<py::object>(it);
    py::object values[3];
    int got = 0;
    for (; got < 3; ++got) {
        PyObject* v = PyIter_Next(iter.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        values[got] = py::reinterpret_steal<py::object>(v);
    }
    if (got < 2)
        raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(got) + ")");
    if (got > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    return {values[0], values[1]};
}

void cache_set(py::handle self, py::handle key, py::handle value) {
    py::object d = self.attr("d");
    int present = PySequence_Contains(d.ptr(), key.ptr());
    if (present < 0) throw py::error_already_set();
    if (present) {
        d.attr("move_to_end")(key);
    } else {
        py::int_ size(PyObject_Length(d.ptr()));
        py::object maxlen = self.attr("maxlen");
        int full = PyObject_RichCompareBool(size.ptr(), maxlen.ptr(), Py_EQ);
        if (full < 0) throw py::error_already_set();
        if (full) d.attr("popitem")(py::arg("last") = false);
    }
    if (PyObject_SetItem(d.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

py::object make_cache() {
    const char* cls = "Cache";
    py::dict ns;
    ns["__init__"] = method(
        kModule, cls, "__init__", {p("self"), p("maxlen", 32), p("items").def(py::none())},
        [](Args& a) {
            py::object self = a[0];
            self.attr("_maxlen") = a[1];
            self.attr("d") = cached_attr("collections", "OrderedDict")();
            int truthy = PyObject_IsTrue(a[2].ptr());
            if (truthy < 0) throw py::error_already_set();
            if (truthy) {
                for (auto item : a[2]) {
                    auto [key, value] = unpack_pair(item);
                    if (PyObject_SetItem(self.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
                }
            }
            return py::object(py::none());
        });
    ns["maxlen"] = property(method(kModule, cls, "maxlen", {p("self")}, [](Args& a) { return a[0].attr("_maxlen"); }));
    ns["__getitem__"] = method(kModule, cls, "__getitem__", {p("self"), p("key")}, [](Args& a) {
        py::object d = a[0].attr("d");
        d.attr("move_to_end")(a[1]);
        PyObject* value = PyObject_GetItem(d.ptr(), a[1].ptr());
        if (!value) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(value);
    });
    ns["__setitem__"] = method(kModule, cls, "__setitem__", {p("self"), p("key"), p("value")}, [](Args& a) {
        cache_set(a[0], a[1], a[2]);
        return py::object(py::none());
    });
    ns["__delitem__"] = method(kModule, cls, "__delitem__", {p("self"), p("key")}, [](Args& a) {
        if (PyObject_DelItem(a[0].attr("d").ptr(), a[1].ptr()) != 0) throw py::error_already_set();
        return py::object(py::none());
    });
    ns["__iter__"] = method(kModule, cls, "__iter__", {p("self")}, [](Args& a) {
        PyObject* it = PyObject_GetIter(a[0].attr("d").ptr());
        if (!it) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(it);
    });
    ns["__len__"] = method(kModule, cls, "__len__", {p("self")}, [](Args& a) {
        Py_ssize_t n = PyObject_Length(a[0].attr("d").ptr());
        if (n < 0) throw py::error_already_set();
        return py::object(py::int_(n));
    });
    return make_class(kModule, cls, py::make_tuple(cached_attr("collections.abc", "MutableMapping")), ns);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

void init(py::module_& m) {
    m.attr("OrderedDict") = cached_attr("collections", "OrderedDict");
    m.attr("MutableMapping") = cached_attr("collections.abc", "MutableMapping");
    m.attr("Cache") = make_cache();
}

KIRV_MODULE("kirv.datasets.utils", init);

}  // namespace kirv::datasets::utils
