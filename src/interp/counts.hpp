// Size and count arguments read at the boundary: whole numbers only, never narrowed silently.
#pragma once

#include <climits>
#include <cmath>
#include <limits>
#include <string>

#include "interp/interp.hpp"

namespace kirv::interp {

// The most bins a histogram of the library makes where it makes its own edges: every bin takes memory
// for its edge and its counts, so a bin count is bounded far beyond a readable chart and far below
// what would exhaust memory (a mistyped 10**12 bins would ask for terabytes).
constexpr long long kMaxBins = 1000000;

// Whether `value` is a flag: the interpreter's bool or NumPy's. NumPy's flags convert to whole
// numbers as the interpreter's do (True is 1), so a flag given for a count or a size would be read
// as 0 or 1 without a word: every count and size refuses both alike.
inline bool is_flag(py::handle value) {
    return PyBool_Check(value.ptr()) || py::isinstance(value, cached_attr("numpy", "bool_"));
}

// `value` as a whole number in [lo, hi]. A flag, or a value that is not an integer (as
// `operator.index` decides: interpreter and NumPy integers pass, floats and texts do not) raises
// TypeError; one below `lo` raises ValueError with `too_small` (or a message naming the bound), one
// above `hi` ValueError with `too_large` (or a message naming the bound).
inline long long count_argument(py::handle value, const char* name, long long lo, long long hi,
                                const char* too_small = nullptr, const char* too_large = nullptr) {
    if (is_flag(value))
        raise(PyExc_TypeError, std::string("`") + name + "` must be an integer, not " + Py_TYPE(value.ptr())->tp_name);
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
    if (overflow > 0 || v > hi) {
        if (too_large) raise(PyExc_ValueError, too_large);
        raise(PyExc_ValueError, std::string("`") + name + "` is too large: at most " + std::to_string(hi) + ", got " +
                                    py::str(held).cast<std::string>());
    }
    return v;
}

// A number of bins (`name`) for a histogram that makes its own edges: a whole number from 1 to
// kMaxBins, the bound named in the message with the memory it guards. `too_few` (may be null) is the
// message for a count below 1.
inline long long bin_count_argument(py::handle value, const char* name, const char* too_few = nullptr) {
    std::string given;
    if (!is_flag(value) && PyIndex_Check(value.ptr())) given = py::str(value).cast<std::string>();
    const std::string too_many = std::string("`") + name + "` is " + given + ", more than the " +
                                 std::to_string(kMaxBins) +
                                 " bins a histogram may have: every bin takes memory for its edge and its counts, so "
                                 "the count is bounded to keep a mistyped count from exhausting memory";
    return count_argument(value, name, 1, kMaxBins, too_few, too_many.c_str());
}

// A number of bins as a caller gives it: a whole number of at least 1, None too where `none_allowed`
// (the histogram's own rule then picks the count). A flag, a float, a text or a count below 1 is
// refused (TypeError, ValueError) before anything is binned. Where the count makes the edges itself
// (`makes_edges`) it is at most kMaxBins; where it is only handed on to measures that bin on edges
// of their own (a histogram that makes its edges bounds the count when it does), any count is taken.
inline void check_bin_count(py::handle bins, bool none_allowed, bool makes_edges) {
    if (none_allowed && bins.is_none()) return;
    if (is_flag(bins))
        raise(PyExc_TypeError, std::string("`number_of_bins` must be an integer") + (none_allowed ? " (or None)" : "") +
                                   ", not " + Py_TYPE(bins.ptr())->tp_name);
    if (makes_edges) {
        bin_count_argument(bins, "number_of_bins");
        return;
    }
    // Any whole number from 1 on, beyond 64 bits too: it is only compared and handed on here.
    PyObject* whole = PyNumber_Index(bins.ptr());
    if (!whole) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError, std::string("`number_of_bins` must be an integer, not ") + Py_TYPE(bins.ptr())->tp_name);
    }
    auto held = py::reinterpret_steal<py::object>(whole);
    int below = PyObject_RichCompareBool(whole, py::int_(1).ptr(), Py_LT);
    if (below < 0) throw py::error_already_set();
    if (below) raise(PyExc_ValueError, "`number_of_bins` must be at least 1, got " + py::str(held).cast<std::string>());
}

// A depth limit of a tree as a caller gives it (`name`: `max_depth`, `max_tree_depth`): a whole
// number of any size and sign, where 0 and every negative depth set no limit. A flag, a float (NaN
// and 2.5 alike), a text or None is refused (TypeError) before anything grows. `who` (may be null)
// leads the message.
inline void check_depth_limit(py::handle depth, const char* name, const char* who = nullptr) {
    const std::string lead = who ? std::string(who) + ": " : std::string();
    PyObject* whole = is_flag(depth) ? nullptr : PyNumber_Index(depth.ptr());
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
// rows, where 0 and every negative number set no limit, `max_depth` as `check_depth_limit` takes it.
// A NaN or a value of another type (a flag included) is refused (ValueError, TypeError) before
// anything grows.
inline void check_growth_limits(py::handle min_samples, py::handle max_depth) {
    if (is_flag(min_samples) || !py::isinstance(min_samples, cached_attr("numbers", "Real")))
        raise(PyExc_TypeError, std::string("min_samples must be a number of rows, not ") + Py_TYPE(min_samples.ptr())->tp_name);
    // NaN is the one value unequal to itself (compared without the identity shortcut).
    py::object differs = py::reinterpret_steal<py::object>(PyObject_RichCompare(min_samples.ptr(), min_samples.ptr(), Py_NE));
    if (!differs) throw py::error_already_set();
    if (truthy(differs))
        raise(PyExc_ValueError, "min_samples must be a number of rows (0 or a negative number sets no limit), got " +
                                    py::repr(min_samples).cast<std::string>());
    check_depth_limit(max_depth, "max_depth");
}

// A smallest number of rows (a tree's `min_samples`, checked) as the native searches compare row
// counts with it: 0 for every negative number, which sets no limit as 0 does, and infinity for a
// number beyond the range of a double, which no count reaches.
inline double min_rows_value(py::handle min_samples) {
    int negative = PyObject_RichCompareBool(min_samples.ptr(), py::int_(0).ptr(), Py_LT);
    if (negative < 0) throw py::error_already_set();
    if (negative) return 0.0;
    double d = PyFloat_AsDouble(min_samples.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return std::numeric_limits<double>::infinity();
    }
    return d;
}

}  // namespace kirv::interp
