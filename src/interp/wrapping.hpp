// Native wrappers that behave like interpreter wrappers made with `functools.wraps`.
#pragma once

#include <pybind11/eval.h>

#include <map>
#include <string>

#include "interp/interp.hpp"

namespace kirv::interp {

// `f(*args, **kwargs)` with a tuple and a dict in hand.
inline py::object call(py::handle f, py::handle args, py::handle kwargs) {
    PyObject* r = PyObject_Call(f.ptr(), args.ptr(), kwargs.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// `functools.wraps(wrapped)(wrapper)` for a native `(*args, **kwargs)` wrapper, with the
// introspection of an interpreter wrapper: `inspect.signature` follows `__wrapped__` to the
// wrapped callable, while `inspect.getfullargspec` (which does not follow it) reads the wrapper's
// own `(*args, **kwargs)` from its code object.
inline py::object wraps_transparent(py::object wrapper, py::handle wrapped, const char* var_keyword = "kwargs") {
    // One code object per name of the `**` parameter, kept for the life of the process.
    static auto* codes = new std::map<std::string, py::object>();
    auto it = codes->find(var_keyword);
    if (it == codes->end()) {
        std::string source = std::string("lambda *args, **") + var_keyword + ": None";
        it = codes->emplace(var_keyword, py::eval(source).attr("__code__")).first;
    }
    py::delattr(wrapper, "__signature__");
    wrapper.attr("__code__") = it->second;
    wrapper.attr("__defaults__") = py::none();
    wrapper.attr("__kwdefaults__") = py::none();
    wrapper = cached_attr("functools", "wraps")(wrapped)(wrapper);
    // A native wrapped callable's own `__signature__` came along with its `__dict__`.
    py::dict(wrapper.attr("__dict__")).attr("pop")("__signature__", py::none());
    return wrapper;
}

}  // namespace kirv::interp
