// Deferred imports: module attributes bound on first access, and parameter defaults (with the
// signatures that show them) resolved on first use.
#include "interp/lazy.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <map>
#include <memory>

namespace kirv::interp {

PyObject* detail::lazy_default_type = nullptr;

namespace {

// The lazy names of each module, by module name; kept for the life of the process.
std::map<std::string, std::vector<LazyAttr>>& tables() {
    // Never freed: a `make` function may hold interpreter objects, which could not be released at
    // process exit.
    static auto* t = new std::map<std::string, std::vector<LazyAttr>>();
    return *t;
}

py::object load(const LazyAttr& entry) {
    // `make` is tested first because an entry from `lazy_made` has a null `module`.
    if (entry.make) return entry.make();
    py::object value = mod(entry.module);
    return entry.attr ? py::object(value.attr(entry.attr)) : value;
}

// The interpreter calls this just when the ordinary lookup of a module attribute fails. Once the
// value is bound on the module, later reads find it there and do not come here. When loading
// throws, nothing is bound and the next access tries again. Of two entries with the same name, the
// first wins.
py::object module_getattr(const std::string& module_name, py::object name) {
    auto& table = tables()[module_name];
    if (py::isinstance<py::str>(name)) {
        std::string wanted = name.cast<std::string>();
        for (auto& entry : table) {
            if (entry.name != wanted) continue;
            LazyAttr found = entry;  // loading may import modules that add to the tables
            py::object value = load(found);
            py::module_ m = require(module_name);
            m.attr(name) = value;
            return value;
        }
    }
    // `hasattr` and `getattr` with a default count on an AttributeError for an unknown name.
    PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute %R", module_name.c_str(), name.ptr());
    throw py::error_already_set();
}

py::object module_dir(const std::string& module_name) {
    py::module_ m = require(module_name);
    // A set, since a name already bound is both in the module's dict and still in the table.
    py::object names = builtin("set")(py::reinterpret_borrow<py::dict>(m.attr("__dict__")));
    for (auto& entry : tables()[module_name]) names.attr("add")(entry.name);
    return builtin("sorted")(names);
}

// The class of lazy defaults (`module` and `attr` texts).
py::object lazy_default_type() {
    // Made once with the interpreter's lock handled, as any one-time value that runs interpreter code.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<PyObject*> store;
    PyObject* type = store.call_once_and_store_result([] {
        py::dict ns;
        ns["__slots__"] = py::make_tuple("module", "attr");
        ns["__doc__"] = "A parameter default that stands for a library object until it is used.";
        ns["__repr__"] = method("kirv", "_LazyDefault", "__repr__", {p("self")}, [](Args& a) -> py::object {
            return py::str("<lazy {}.{}>").format(a[0].attr("module"), a[0].attr("attr"));
        });
        // The released reference keeps the class alive for good, so `is_lazy_default` can compare
        // type pointers without owning one.
        return detail::lazy_default_type = make_class("kirv", "_LazyDefault", py::tuple(), ns).release().ptr();
    }).get_stored();
    return py::reinterpret_borrow<py::object>(type);
}

// `inspect.Signature` with its parameter mapping built on first read. The mapping lives in the
// base class's slot; the `_parameters` property in front of it fills the slot from `_pending` once.
py::object lazy_signature_type() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<PyObject*> store;
    PyObject* type = store.call_once_and_store_result([] {
        py::object Signature = cached_attr("inspect", "Signature");
        // The slot's descriptor is taken from the base class's dict because the property defined
        // below hides it under the same name in the subclass.
        py::object slot = Signature.attr("__dict__")["_parameters"];
        py::dict ns;
        ns["__slots__"] = py::make_tuple("_pending");
        ns["__doc__"] = Signature.attr("__doc__");
        py::object fget = method("kirv", "Signature", "_parameters", {p("self")}, [slot](Args& a) -> py::object {
            py::object self = a[0];
            // `_pending` is unset on a signature built through the ordinary constructor, as
            // `replace` does; the None default then leads straight to the slot.
            py::object pending = py::getattr(self, "_pending", py::none());
            if (!pending.is_none()) {
                // `_pending` is cleared only after the slot is filled: if an import fails here,
                // the error propagates and the next read starts over.
                py::object real = pending();
                slot.attr("__set__")(self, real.attr("parameters"));
                self.attr("_pending") = py::none();
            }
            return slot.attr("__get__")(self, builtin("type")(self));
        });
        // The base constructor assigns `_parameters`, so the property needs a setter. Dropping
        // `_pending` keeps a later read from overwriting the assigned mapping.
        py::object fset = method("kirv", "Signature", "_parameters", {p("self"), p("value")}, [slot](Args& a) {
            slot.attr("__set__")(a[0], a[1]);
            a[0].attr("_pending") = py::none();
            return py::object(py::none());
        });
        ns["_parameters"] = property(fget, fset);
        // Pickled and copied as the interpreter's own signature.
        ns["__reduce__"] = method("kirv", "Signature", "__reduce__", {p("self")}, [Signature](Args& a) -> py::object {
            // Reading `parameters` below resolves the lazy defaults, so the result names the
            // interpreter's class and real parameters, and carries nothing of `_pending`.
            py::dict state;
            state["_return_annotation"] = a[0].attr("return_annotation");
            return py::make_tuple(Signature, py::make_tuple(builtin("tuple")(a[0].attr("parameters").attr("values")())),
                                  state);
        });
        return make_class("inspect", "Signature", py::make_tuple(Signature), ns).release().ptr();
    }).get_stored();
    return py::reinterpret_borrow<py::object>(type);
}

}  // namespace

// A module enters `sys.modules` when its import starts, so true can also mean one that is still
// being imported.
bool LazyModule::loaded() const { return mod("sys").attr("modules").contains(name_); }

void lazy_attrs(py::module_& m, std::vector<LazyAttr> table) {
    std::string name = py::cast<std::string>(m.attr("__name__"));
    auto& entries = tables()[name];
    // The two hooks are installed with the module's first entries. They look the table up by
    // module name on each call, so entries added later need no new hooks.
    bool first = entries.empty();
    for (auto& entry : table) entries.push_back(std::move(entry));
    if (!first) return;
    py::dict own = m.attr("__dict__");
    // Defining the hooks over existing ones would silently replace the module's own.
    if (own.contains("__getattr__") || own.contains("__dir__"))
        throw std::logic_error("kirv: " + name + " already defines __getattr__ or __dir__");
    def(m, "__getattr__", {p("name").ann(builtin("str"))},
        [name](Args& a) { return module_getattr(name, a.named("name")); });
    def(m, "__dir__", {}, [name](Args&) { return module_dir(name); }, nullptr, builtin("list"));
}

// Stores two texts and imports nothing; `resolve_lazy_default` does the import.
py::object lazy_default(const char* module, const char* attr) {
    py::object value = lazy_default_type()();
    value.attr("module") = module;
    value.attr("attr") = attr;
    return value;
}

py::object detail::resolve_lazy_default(const py::object& value) {
    std::string module = py::cast<std::string>(value.attr("module"));
    return mod(module.c_str()).attr(value.attr("attr"));
}

bool has_lazy_defaults(const std::vector<Param>& params) {
    for (auto& prm : params)
        if (is_lazy_default(prm.default_value)) return true;
    return false;
}

py::object lazy_signature(const std::vector<Param>& params, const py::object& returns) {
    // The function made below outlives this call, so it holds its own copy of the table, shared by
    // any copies of the closure.
    auto table = std::make_shared<std::vector<Param>>(params);
    py::object annotation = returns;
    FunctionSpec spec;
    spec.name = spec.qualname = "_pending";
    spec.module = "inspect";
    py::object pending = make_function(std::move(spec), [table, annotation](Args&) {
        // Resolves a copy, leaving the lazy defaults in the shared table for another try if an
        // import fails midway.
        std::vector<Param> resolved = *table;
        for (auto& prm : resolved)
            if (prm.default_value) prm.default_value = resolve_default(prm.default_value);
        return make_signature(resolved, annotation);
    });
    py::object type = lazy_signature_type();
    // `__new__` alone, without the constructor, which would fill the parameter mapping at once.
    // The two slots it leaves unset are therefore written by hand below: the return annotation
    // now, and `_pending` in place of the parameters.
    py::object sig = type.attr("__new__")(type);
    py::object Signature = cached_attr("inspect", "Signature");
    py::object empty = Signature.attr("empty");
    // Null `returns` becomes `Signature.empty`, the mark `inspect` uses for no annotation.
    Signature.attr("__dict__")["_return_annotation"].attr("__set__")(sig, returns ? returns : empty);
    sig.attr("_pending") = pending;
    return sig;
}

}  // namespace kirv::interp
