// The interpreter's own kinds of object, made from C++ by calling the interpreter's factories.
#include "interp/interp.hpp"

namespace kirv::interp {

// Builds enums, dataclasses, classes, descriptors and loggers by calling Python's own factories,
// so that they behave like those written in Python. The class makers record the given module and a
// qualified name on what they build. make_abc chooses a base and leaves the rest to make_class,
// and abstract_property wraps the result of abstract. unpack goes the other way and takes an
// iterable apart into C++ values, with the error messages of a Python tuple assignment.
py::object make_enum(const std::string& module, const char* name,
                     const std::vector<std::pair<std::string, py::object>>& members, py::object base) {
    // Pairs in a list keep the order of the members; with the standard Enum, a repeated value
    // makes the later name an alias of the earlier one.
    py::list items;
    for (auto& [key, value] : members) items.append(py::make_tuple(key, value));
    py::object factory = base ? base : cached_attr("enum", "Enum");
    // Without these the factory would work out the module from the calling Python frame, and
    // pickling finds the class by module and qualified name.
    return factory(name, items, py::arg("module") = module, py::arg("qualname") = name);
}

py::object make_dataclass(const std::string& module, const char* name, const std::vector<Field>& fields,
                          py::dict namespace_, DataclassOptions options, py::tuple bases) {
    auto dataclasses = mod("dataclasses");
    py::list specs;
    for (auto& f : fields) {
        py::object type = f.type ? f.type : typing_attr("Any");
        // The tests are for null handles, so a default of Python's None counts as a default and
        // takes the longer path through `field`.
        bool plain = !f.default_value && !f.default_factory && f.init && f.repr && f.compare;
        if (plain) {
            specs.append(py::make_tuple(f.name, type));
            continue;
        }
        py::dict kw;
        // `dataclasses.field` raises a ValueError when it is given both a default and a factory,
        // so a Field may carry one of them at most.
        if (f.default_value) kw["default"] = f.default_value;
        if (f.default_factory) kw["default_factory"] = f.default_factory;
        kw["init"] = f.init;
        kw["repr"] = f.repr;
        kw["compare"] = f.compare;
        specs.append(py::make_tuple(f.name, type, dataclasses.attr("field")(**kw)));
    }
    // Writes into the caller's dict.
    namespace_["__module__"] = module;
    namespace_["__qualname__"] = name;
    py::object cls = dataclasses.attr("make_dataclass")(
        name, specs, py::arg("bases") = bases, py::arg("namespace") = namespace_, py::arg("init") = options.init,
        py::arg("repr") = options.repr, py::arg("eq") = options.eq, py::arg("order") = options.order,
        py::arg("unsafe_hash") = options.unsafe_hash, py::arg("frozen") = options.frozen);
    // Set again on the class, because make_dataclass may itself take the module from the calling
    // frame.
    cls.attr("__module__") = module;
    return cls;
}

py::object make_class(const std::string& module, const char* name, py::tuple bases, py::dict namespace_,
                      py::object metaclass) {
    namespace_["__module__"] = module;
    // A qualified name already in the dict wins, which lets a nested class keep "Outer.Inner". It
    // also means that a dict used for one class carries that class's name into the next.
    if (!namespace_.contains("__qualname__")) namespace_["__qualname__"] = name;
    if (bases.empty()) bases = py::make_tuple(py::reinterpret_borrow<py::object>((PyObject*)&PyBaseObject_Type));
    py::object meta = metaclass;
    if (!meta) {
        // The most derived metaclass of the bases, as a class statement would pick.
        meta = py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type);
        // Starts from `type` and moves to a base's metaclass when it derives from the current one:
        // a plain class and an ABC give ABCMeta. With unrelated metaclasses the first stays, and
        // the call below raises Python's metaclass conflict.
        for (auto b : bases) {
            py::object bt = py::reinterpret_borrow<py::object>((PyObject*)Py_TYPE(b.ptr()));
            if (PyType_IsSubtype((PyTypeObject*)bt.ptr(), (PyTypeObject*)meta.ptr())) meta = bt;
        }
    }
    return meta(name, bases, namespace_);
}

// ABC brings in ABCMeta through make_class. Bases passed by the caller must bring it themselves,
// or abstract methods do not prevent instantiation.
py::object make_abc(const std::string& module, const char* name, py::dict namespace_, py::tuple bases) {
    if (bases.empty()) bases = py::make_tuple(cached_attr("abc", "ABC"));
    return make_class(module, name, bases, namespace_);
}

py::object abstract(py::object fn) { return cached_attr("abc", "abstractmethod")(fn); }

py::object abstract_property(py::object fn) {
    // The getter is marked before it is wrapped, because a property takes its abstractness from
    // its functions.
    return py::reinterpret_borrow<py::object>((PyObject*)&PyProperty_Type)(abstract(std::move(fn)));
}

py::object property(py::object fget, py::object fset) {
    py::object prop = py::reinterpret_borrow<py::object>((PyObject*)&PyProperty_Type);
    if (fset) return prop(fget, fset);
    return prop(fget);
}

py::object classmethod(py::object fn) {
    return py::reinterpret_borrow<py::object>((PyObject*)&PyClassMethod_Type)(fn);
}

py::object staticmethod(py::object fn) {
    return py::reinterpret_borrow<py::object>((PyObject*)&PyStaticMethod_Type)(fn);
}

py::object get_logger(const std::string& name) { return cached_attr("logging", "getLogger")(name); }

std::vector<py::object> unpack(py::handle obj, std::size_t n) {
    PyObject* it = PyObject_GetIter(obj.ptr());
    if (!it) {
        // A TypeError is replaced by the unpacking message; any other error from `__iter__` passes
        // through unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") + Py_TYPE(obj.ptr())->tp_name + " object");
    }
    auto iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> values;
    // Reads at most n + 1 items: with n = 2 a third value is enough to prove there are too many,
    // so an endless iterator stops as well.
    while (values.size() <= n) {
        PyObject* v = PyIter_Next(iter.ptr());
        if (!v) {
            // A null item means either the end or a failure, and the error indicator tells them
            // apart.
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        values.push_back(py::reinterpret_steal<py::object>(v));
    }
    if (values.size() > n) raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    if (values.size() < n)
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                    std::to_string(values.size()) + ")");
    return values;
}

std::pair<py::object, py::object> unpack_pair(py::handle obj) {
    auto values = unpack(obj, 2);
    return {values[0], values[1]};
}

}  // namespace kirv::interp
