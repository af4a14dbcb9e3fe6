// Size and count arguments read at the boundary: whole numbers only, never narrowed silently.
#pragma once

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

}  // namespace kirv::interp
