// Walking nested interpreter containers from C++ safely.
#pragma once

#include <algorithm>
#include <vector>

#include "interp/interp.hpp"

namespace kirv::interp {

// Keeps one container on a walk's current path for the life of a scope, and the walk within the
// interpreter's recursion limit: a value that contains itself is refused with ValueError (as the
// standard JSON writer refuses it), and very deep nesting ends in `RecursionError`, never in a
// stack overflow. `where` completes the recursion message (" while converting ...").
class OnPath {
public:
    OnPath(std::vector<PyObject*>& path, PyObject* o, const char* where) : path_(path) {
        if (std::find(path_.begin(), path_.end(), o) != path_.end()) raise(PyExc_ValueError, "Circular reference detected");
        if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
        path_.push_back(o);
    }
    ~OnPath() {
        path_.pop_back();
        Py_LeaveRecursiveCall();
    }
    OnPath(const OnPath&) = delete;
    OnPath& operator=(const OnPath&) = delete;

private:
    std::vector<PyObject*>& path_;
};

}  // namespace kirv::interp
