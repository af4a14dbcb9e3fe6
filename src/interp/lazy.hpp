// Deferred imports: heavy libraries (scikit-learn, SciPy, XGBoost) are loaded the first time one of
// their names is used, not when `kirv` is imported.
//   * `LazyModule`: a handle on an interpreter module that imports it on first use;
//   * `lazy_attrs`: module attributes bound on first access through the module's `__getattr__`
//     (PEP 562), listed by `dir()` before they are;
//   * `lazy_default`: a parameter default that stands for a library object; `inspect.signature`
//     shows the object itself (imported when the signature's parameters are first read) and a call
//     that leaves the parameter out receives the object.
#pragma once

#include "interp/interp.hpp"

#include <functional>
#include <string>
#include <vector>

namespace kirv::interp {

// A module imported the first time it is asked for.
class LazyModule {
public:
    constexpr explicit LazyModule(const char* name) : name_(name) {}
    const char* name() const { return name_; }
    // The module, imported now if it is not yet.
    py::module_ get() const { return mod(name_); }
    // `module.attr`, imported and looked up once.
    py::object attr(const char* attr) const { return cached_attr(name_, attr); }
    // Whether the interpreter has imported the module (by any means) without importing it here.
    bool loaded() const;

private:
    const char* name_;
};

// One name a module binds on first access: `module.attr` (the module itself when `attr` is null),
// or what `make` returns.
struct LazyAttr {
    std::string name;
    const char* module = nullptr;
    const char* attr = nullptr;
    std::function<py::object()> make;
};
inline LazyAttr lazy(const char* name, const char* module, const char* attr = nullptr) {
    return LazyAttr{name, module, attr, {}};
}
inline LazyAttr lazy_made(const char* name, std::function<py::object()> make) {
    return LazyAttr{name, nullptr, nullptr, std::move(make)};
}

// Gives module `m` the names of `table`, each bound (and kept) on its first access. The module gets
// a `__getattr__` and a `__dir__` (which lists the names not yet bound); calling it again for the
// same module adds to its table. A failed import propagates (an ImportError, not an AttributeError).
void lazy_attrs(py::module_& m, std::vector<LazyAttr> table);

// A parameter default standing for `module.attr` until it is needed.
py::object lazy_default(const char* module, const char* attr);
namespace detail {
extern PyObject* lazy_default_type;  // null until the first lazy default is made
py::object resolve_lazy_default(const py::object& value);
}  // namespace detail
inline bool is_lazy_default(py::handle value) {
    return detail::lazy_default_type && value &&
           reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())) == detail::lazy_default_type;
}
// The object a lazy default stands for (importing it); any other value as it is. Cheap for the
// others: called for every default a call fills in.
inline py::object resolve_default(const py::object& value) {
    return is_lazy_default(value) ? detail::resolve_lazy_default(value) : value;
}
// The `inspect.Signature` of a table with lazy defaults: a `Signature` whose parameters are built,
// with the real defaults, when first read.
py::object lazy_signature(const std::vector<Param>& params, const py::object& returns);
// Whether any default of the table is a lazy one.
bool has_lazy_defaults(const std::vector<Param>& params);

}  // namespace kirv::interp
