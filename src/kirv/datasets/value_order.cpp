/*
 * Sorts and compares Python values of mixed kinds, where a plain `sorted` or `set` raises on types
 * that do not compare or hash. sorted_total puts each value in one bucket, sorts the buckets apart
 * and joins them. difference reduces missing markers to flags, tracks the rest in two ValueSets
 * and hands what is left to sorted_total. Only a TypeError from hashing or sorting selects a
 * fallback; other errors there reach the caller.
 */
#include "kirv/datasets/value_order.hpp"

#include <cmath>
#include <map>

namespace kirv::datasets::value_order {

using namespace kirv::interp;

namespace {

// PyObject_Hash gives -1 only when hashing raised. The TypeError is cleared before returning,
// since a pending exception would upset the next Python call.
bool hashable(py::handle v) {
    if (PyObject_Hash(v.ptr()) != -1) return true;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// `sorted(values)`, or sorted by representation when the values do not compare.
py::list sort_group(const py::list& values) {
    py::object sorted = builtin("sorted");
    PyObject* r = PyObject_CallOneArg(sorted.ptr(), values.ptr());
    if (r) return py::reinterpret_steal<py::list>(r);
    // One pair that does not compare sends the whole group to `repr` order: complex 0j and (1+2j)
    // come out as (1+2j), 0j, because "(" sorts before "0".
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return sorted(values, py::arg("key") = builtin("repr"));
}

std::string type_key(py::handle v) {
    py::handle t = reinterpret_cast<PyObject*>(Py_TYPE(v.ptr()));
    return py::str(t.attr("__module__")).cast<std::string>() + "." + py::str(t.attr("__qualname__")).cast<std::string>();
}

}  // namespace

bool is_missing(py::handle v) {
    PyObject* o = v.ptr();
    if (o == Py_None) return true;
    if (PyFloat_Check(o)) return std::isnan(PyFloat_AS_DOUBLE(o));
    if (PyUnicode_Check(o) || PyLong_Check(o)) return false;
    if (o == cached_attr("pandas", "NA").ptr() || o == cached_attr("pandas", "NaT").ptr()) return true;
    // A NaN of another kind is unequal to itself; values whose comparison fails or gives no single
    // truth value (arrays) are not markers.
    PyObject* ne = PyObject_RichCompare(o, o, Py_NE);
    if (!ne) {
        PyErr_Clear();
        return false;
    }
    int truth = PyObject_IsTrue(ne);
    Py_DECREF(ne);
    if (truth < 0) {
        PyErr_Clear();
        return false;
    }
    return truth == 1;
}

py::list sorted_total(py::handle values) {
    py::list numbers, texts, missing;
    std::map<std::string, py::list> others;
    py::object Real = cached_attr("numbers", "Real");
    for (auto v : values) {
        if (is_missing(v)) {
            missing.append(v);
        } else if (PyUnicode_Check(v.ptr())) {
            texts.append(v);
        } else if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) || py::isinstance(v, Real)) {
            // A bool passes PyLong_Check, so True sorts among the numbers: 2, True, 0.5 give 0.5,
            // True, 2.
            numbers.append(v);
        } else {
            // The map orders its keys, so builtins.tuple values precede datetime.date ones
            // whatever the input order.
            others[type_key(v)].append(v);
        }
    }
    py::list out;
    for (auto v : sort_group(numbers)) out.append(v);
    for (auto v : sort_group(texts)) out.append(v);
    for (auto& [key, group] : others)
        for (auto v : sort_group(group)) out.append(v);
    for (auto v : missing) out.append(v);
    return out;
}

void ValueSet::add(py::handle v) {
    if (hashable(v)) {
        hashed_.add(v);
    } else {
        unhashed_.append(v);
    }
}

void ValueSet::add_all(py::handle values) {
    for (auto v : values) add(v);
}

bool ValueSet::contains(py::handle v) const {
    if (hashable(v)) {
        int r = PySet_Contains(hashed_.ptr(), v.ptr());
        if (r < 0) throw py::error_already_set();
        if (r) return true;
    }
    // Unhashable values may still equal hashable ones, and the other way round.
    for (auto u : unhashed_) {
        // The same object counts as equal without a comparison; an equality that raises is thrown
        // on, not read as unequal.
        int r = PyObject_RichCompareBool(u.ptr(), v.ptr(), Py_EQ);
        if (r < 0) throw py::error_already_set();
        if (r) return true;
    }
    return false;
}

py::list difference(py::handle first, py::handle second) {
    ValueSet present;
    bool second_missing = false;
    for (auto v : second) {
        if (is_missing(v)) second_missing = true;
        else present.add(v);
    }
    ValueSet seen;
    py::list out;
    bool marker_kept = false;
    for (auto v : first) {
        if (is_missing(v)) {
            if (!second_missing && !marker_kept) {
                out.append(v);
                marker_kept = true;
            }
            continue;
        }
        // Of equal values the first is kept. For [2, 1, 1.0, None, nan] against [2], 2 is in
        // `present`, 1 is kept, 1.0 equals the seen 1, None is kept as the marker and nan is
        // dropped, giving [1, None].
        if (seen.contains(v)) continue;
        seen.add(v);
        if (!present.contains(v)) out.append(v);
    }
    return sorted_total(out);
}

}  // namespace kirv::datasets::value_order
