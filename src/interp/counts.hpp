// Size and count arguments read at the boundary: whole numbers only, never narrowed silently.
#pragma once

#include <climits>
#include <string>

#include "interp/interp.hpp"

namespace kirv::interp {

// The most bins any histogram of the library makes: far beyond a readable chart, far below what
// would exhaust memory.
constexpr long long kMaxBins = 1000000;

// `value` as a whole number in [lo, hi]. A value that is not an integer (as `operator.index`
// decides: interpreter and NumPy integers pass, floats and texts do not) raises TypeError; one
// below `lo` raises ValueError with `too_small` (or a message naming the bound), one above `hi`
// ValueError naming the bound.
inline long long count_argument(py::handle value, const char* name, long long lo, long long hi,
                                const char* too_small = nullptr) {
    PyObject* whole = PyNumber_Index(value.ptr());
    if (!whole) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError, std::string("`") + name + "` must be an integer, not " + Py_TYPE(value.ptr())->tp_name);
    }
    auto held = py::reinterpret_steal<py::object>(whole);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(whole, &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0 || (overflow == 0 && v < lo)) {
        if (too_small) raise(PyExc_ValueError, too_small);
        raise(PyExc_ValueError, std::string("`") + name + "` must be at least " + std::to_string(lo) + ", got " +
                                    py::str(held).cast<std::string>());
    }
    if (overflow > 0 || v > hi)
        raise(PyExc_ValueError, std::string("`") + name + "` is too large: at most " + std::to_string(hi) + ", got " +
                                    py::str(held).cast<std::string>());
    return v;
}

// A number of bins as a caller gives it: a whole number from 1 to kMaxBins, None too where
// `none_allowed` (the histogram's own rule then picks the count). A bool, a float, a text or a count
// below 1 is refused (TypeError, ValueError) before anything is binned.
inline void check_bin_count(py::handle bins, bool none_allowed) {
    if (none_allowed && bins.is_none()) return;
    if (PyBool_Check(bins.ptr()))
        raise(PyExc_TypeError, std::string("`number_of_bins` must be an integer") + (none_allowed ? " (or None)" : "") +
                                   ", not bool");
    count_argument(bins, "number_of_bins", 1, kMaxBins);
}

// A depth limit of a tree as a caller gives it (`name`: `max_depth`, `max_tree_depth`): a whole
// number of any size and sign, where 0 and every negative depth set no limit. A bool, a float (NaN
// and 2.5 alike), a text or None is refused (TypeError) before anything grows. `who` (may be null)
// leads the message.
inline void check_depth_limit(py::handle depth, const char* name, const char* who = nullptr) {
    const std::string lead = who ? std::string(who) + ": " : std::string();
    PyObject* whole = PyBool_Check(depth.ptr()) ? nullptr : PyNumber_Index(depth.ptr());
    if (whole) {
        Py_DECREF(whole);
        return;
    }
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    raise(PyExc_TypeError, lead + name + " must be a whole number of levels (0 or a negative depth sets no limit), not " +
                               py::repr(depth).cast<std::string>() + " (" + Py_TYPE(depth.ptr())->tp_name + ")");
}

// The growth limits of a tree (every tree family) as a caller gives them: `min_samples` a number of
// rows from 0 (0 sets no limit), `max_depth` as `check_depth_limit` takes it. A NaN, a value below
// those or one of another type is refused (ValueError, TypeError) before anything grows.
inline void check_growth_limits(py::handle min_samples, py::handle max_depth) {
    if (PyBool_Check(min_samples.ptr()) || !py::isinstance(min_samples, cached_attr("numbers", "Real")))
        raise(PyExc_TypeError, std::string("min_samples must be a number of rows, not ") + Py_TYPE(min_samples.ptr())->tp_name);
    // NaN is the one value unequal to itself (compared without the identity shortcut).
    py::object differs = py::reinterpret_steal<py::object>(PyObject_RichCompare(min_samples.ptr(), min_samples.ptr(), Py_NE));
    if (!differs) throw py::error_already_set();
    int negative = PyObject_RichCompareBool(min_samples.ptr(), py::int_(0).ptr(), Py_LT);
    if (negative < 0) throw py::error_already_set();
    if (truthy(differs) || negative)
        raise(PyExc_ValueError, "min_samples must be a number of rows, at least 0 (0 sets no limit), got " +
                                    py::repr(min_samples).cast<std::string>());
    check_depth_limit(max_depth, "max_depth");
}

}  // namespace kirv::interp
