// Interpreter-object toolkit.
//
// Every Python-visible module of kirv is written in C++ against this header. It offers:
//   * a registry of submodules, created once each and registered in sys.modules under their
//     dotted names (KIRV_MODULE / require);
//   * functions with a real `inspect.signature` (native functions with a parameter table),
//     usable as module functions, methods, class methods and under functools.wraps;
//   * the interpreter's own enumerations, data classes, abstract base classes and plain classes,
//     built by calling the interpreter's factories;
//   * a cache of imported interpreter modules and attributes.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kirv::interp {

namespace py = pybind11;

// ---------------------------------------------------------------------------------------------
// Imports cache
// ---------------------------------------------------------------------------------------------

// The interpreter module `name`, imported once per process and kept for its life.
py::module_ mod(const char* name);
// `module.attr`, looked up once and kept (for hot paths: pandas.DataFrame, numpy.asarray, ...).
py::object cached_attr(const char* module, const char* attr);
// Shorthands for the standard library pieces the toolkit itself uses.
py::object typing_attr(const char* name);

// ---------------------------------------------------------------------------------------------
// Modules
// ---------------------------------------------------------------------------------------------

using ModuleInit = void (*)(py::module_&);

struct ModuleRegistrar {
    ModuleRegistrar(const char* dotted_name, ModuleInit init, bool is_package);
};

#define KIRV_INTERP_CONCAT2(a, b) a##b
#define KIRV_INTERP_CONCAT(a, b) KIRV_INTERP_CONCAT2(a, b)
// Declares the module `NAME` (a dotted name starting with "kirv.") initialised by `FN`.
#define KIRV_MODULE(NAME, FN)                                                                  \
    static ::kirv::interp::ModuleRegistrar KIRV_INTERP_CONCAT(kirv_module_registrar_, __COUNTER__)( \
        NAME, FN, false)
// Declares the package `NAME`: like a module, with a `__path__`, so submodules can live below it.
#define KIRV_PACKAGE(NAME, FN)                                                                 \
    static ::kirv::interp::ModuleRegistrar KIRV_INTERP_CONCAT(kirv_module_registrar_, __COUNTER__)( \
        NAME, FN, true)

// The module `dotted_name`, initialised first when it has not been (parents before children,
// each exactly once). A module whose initialisation is under way is returned as it stands, the
// way the interpreter hands out partially initialised modules in an import cycle.
py::module_ require(const std::string& dotted_name);
// `from dotted_name import attr`.
py::object import_from(const std::string& dotted_name, const char* attr);
// Whether a module of that name is part of this build.
bool is_registered(const std::string& dotted_name);
// All registered module names, sorted.
std::vector<std::string> registered_modules();
// Called by the root's initialisation before any `require`.
void set_root(py::module_ root);
py::module_ root();
// The folder that holds the package's data (`kirv/` beside the extension file).
std::string data_dir();

// Sets `__all__` of a module.
void set_all(py::module_& m, const std::vector<std::string>& names);

// Whether the build holds the module `dotted_name`, or a package of that name with modules below it.
bool module_exists(const std::string& dotted_name);
// `from module import name` onto `target`, when the build holds the module and the module defines
// the name (modules grow their names as later work lands); whether the name was bound.
bool bind_from(py::module_& target, const std::string& module, const char* name);

// A package file's import table: the names it takes from each module, in import order.
struct Export {
    const char* module;  // dotted name
    std::vector<const char*> names;
};
// Binds every name of the table that the build defines (`bind_from`), in table order.
void bind_exports(py::module_& target, const std::vector<Export>& table);
// `__all__` of `target`: the names of `all` that it has bound, in that order (repeats kept).
void set_all_bound(py::module_& target, const std::vector<const char*>& all);

// ---------------------------------------------------------------------------------------------
// Native functions with real signatures
// ---------------------------------------------------------------------------------------------

enum class Kind { PositionalOnly = 0, PositionalOrKeyword = 1, VarPositional = 2, KeywordOnly = 3, VarKeyword = 4 };

struct Param {
    std::string name;
    Kind kind = Kind::PositionalOrKeyword;
    py::object default_value;  // null handle: required
    py::object annotation;     // null handle: not annotated

    Param& ann(py::object a) { annotation = std::move(a); return *this; }
    Param& ann(const char* a) { annotation = py::str(a); return *this; }
    Param& def(py::object d) { default_value = std::move(d); return *this; }
    Param& kind_(Kind k) { kind = k; return *this; }
};

// A positional-or-keyword parameter.
inline Param p(const char* name) { return Param{name}; }
// A positional-or-keyword parameter with a default value.
template <class T>
inline Param p(const char* name, T&& default_value) {
    Param r{name};
    r.default_value = py::cast(std::forward<T>(default_value));
    return r;
}
inline Param p_posonly(const char* name) { return Param{name, Kind::PositionalOnly}; }
inline Param p_kwonly(const char* name) { return Param{name, Kind::KeywordOnly}; }
template <class T>
inline Param p_kwonly(const char* name, T&& default_value) {
    Param r{name, Kind::KeywordOnly};
    r.default_value = py::cast(std::forward<T>(default_value));
    return r;
}
inline Param p_args(const char* name = "args") { return Param{name, Kind::VarPositional}; }
inline Param p_kwargs(const char* name = "kwargs") { return Param{name, Kind::VarKeyword}; }

struct FunctionSpec;

// The arguments of one call, bound to the parameter table: one value per parameter, in table
// order; a `*args` parameter holds a tuple and a `**kwargs` parameter a dict. Short tables keep
// their values in place (no allocation per call).
class Args {
public:
    Args(const FunctionSpec* spec, std::vector<py::object> values)
        : spec_(spec), size_(values.size()), heap_(std::move(values)) {
        data_ = heap_.data();
    }
    // `n` values, all unset (null handles) until the call is bound.
    Args(const FunctionSpec* spec, size_t n) : spec_(spec), size_(n) {
        if (n > kInline) heap_.resize(n);
        data_ = n > kInline ? heap_.data() : inline_;
    }
    Args(const Args& other) : Args(other.spec_, other.size_) {
        for (size_t i = 0; i < size_; ++i) data_[i] = other.data_[i];
        defaulted_ = other.defaulted_;
    }
    Args(Args&& other) noexcept : spec_(other.spec_), size_(0), data_(inline_) { adopt(other); }
    Args& operator=(const Args& other) {
        if (this != &other) {
            Args copy(other);
            adopt(copy);
        }
        return *this;
    }
    Args& operator=(Args&& other) noexcept {
        if (this != &other) adopt(other);
        return *this;
    }

    py::object& operator[](size_t i) { return data_[i]; }
    const py::object& operator[](size_t i) const { return data_[i]; }
    // By parameter name (linear search: tables are short).
    py::object& named(const char* name);
    template <class T>
    T get(size_t i) const { return data_[i].cast<T>(); }
    size_t size() const { return size_; }
    bool is_none(size_t i) const { return data_[i].is_none(); }
    py::tuple tuple_at(size_t i) const { return py::reinterpret_borrow<py::tuple>(data_[i]); }
    py::dict dict_at(size_t i) const { return py::reinterpret_borrow<py::dict>(data_[i]); }
    const FunctionSpec& spec() const { return *spec_; }
    // Whether the call gave the parameter `name` a value (by position or keyword), rather than
    // leaving it to its default. Known for the first 64 parameters; later ones count as given.
    bool given(const char* name) const;
    // Marks the parameters whose bits `mask` sets as filled by their defaults (the binding does).
    void set_defaulted(std::uint64_t mask) { defaulted_ = mask; }
    // The values in table order (`size()` of them).
    py::object* data() { return data_; }

private:
    static constexpr size_t kInline = 8;

    // Takes the values of `other`, leaving it empty.
    void adopt(Args& other) noexcept {
        for (auto& v : inline_) v = py::object();
        heap_.clear();
        spec_ = other.spec_;
        size_ = other.size_;
        defaulted_ = other.defaulted_;
        if (other.data_ == other.inline_) {
            for (size_t i = 0; i < size_; ++i) inline_[i] = std::move(other.inline_[i]);
            data_ = inline_;
        } else {
            heap_ = std::move(other.heap_);
            data_ = heap_.data();
        }
        other.heap_.clear();
        other.size_ = 0;
        other.data_ = other.inline_;
    }

    const FunctionSpec* spec_;
    size_t size_;
    std::uint64_t defaulted_ = 0;  // bit i: parameter i took its default
    py::object* data_;
    py::object inline_[kInline];
    std::vector<py::object> heap_;
};

using Impl = std::function<py::object(Args&)>;

struct FunctionSpec {
    std::string name;
    std::string qualname;  // defaults to name
    std::string module;    // defaults to the module the function is defined on
    std::string doc;       // empty: no docstring (None)
    std::vector<Param> params;
    py::object returns;    // null handle: no return annotation; py::none(): annotated None
    bool has_doc = false;
    // An unexpected keyword is refused with the closest parameter name, when one is close:
    // "f() got an unexpected keyword argument 'x' (did you mean 'y'?)".
    bool suggest_keywords = false;
};

// Makes a native function. `spec.module` must be set.
py::object make_function(FunctionSpec spec, Impl impl);

// Convenience: defines `name` on module `m` (module and qualname filled in) and returns it.
py::object def(py::module_& m, const char* name, std::vector<Param> params, Impl impl,
               const char* doc = nullptr, py::object returns = py::object());

// Convenience: a method for a class named `cls_qualname` of module `module`; the first parameter
// of `params` is the instance (or the class, for class methods).
py::object method(const std::string& module, const std::string& cls_qualname, const char* name,
                  std::vector<Param> params, Impl impl, const char* doc = nullptr,
                  py::object returns = py::object());

// Whether `fn` is a native function whose table suggests the closest name for an unexpected keyword.
bool suggests_keywords(py::handle fn);

// Binds `args`/`kwargs` to the table of `spec` as the interpreter would, raising its TypeError.
std::vector<py::object> bind_arguments(const FunctionSpec& spec, py::handle args, py::handle kwargs);

// The same binding without filling defaults or reporting missing parameters (`inspect`'s
// `bind_partial`): `set[i]` tells whether the call gave parameter i a value; a `*args` parameter
// always holds a tuple and a `**kwargs` parameter a dict. Too many positional arguments, an unknown
// keyword or a second value for one parameter raise the interpreter's TypeError.
struct PartialBinding {
    std::vector<py::object> values;
    std::vector<bool> set;
    size_t n_positional = 0;  // leading parameters given by position
};
PartialBinding bind_partial(const FunctionSpec& spec, py::handle args, py::handle kwargs);

// Registers the type behind native functions on the root module (once, first thing at import).
void register_native_function_type(py::module_& root_module);

// The library call in progress on this thread: a number, unique in the process, that stands for
// the outermost call from interpreter code into a native function for as long as it lasts (the
// native calls it makes, also through interpreter code, share it); 0 while no call is in progress.
std::uint64_t current_call_id();

// The `inspect.Signature` of a parameter table.
py::object make_signature(const std::vector<Param>& params, const py::object& returns);

// ---------------------------------------------------------------------------------------------
// Interpreter classes
// ---------------------------------------------------------------------------------------------

// `enum.Enum(name, members, module=module, qualname=name)` (or another enum base such as IntEnum).
py::object make_enum(const std::string& module, const char* name,
                     const std::vector<std::pair<std::string, py::object>>& members,
                     py::object base = py::object());

struct Field {
    std::string name;
    py::object type;             // annotation
    py::object default_value;    // null: required
    py::object default_factory;  // null: none
    bool init = true;
    bool repr = true;
    bool compare = true;
};
inline Field field(const char* name, py::object type) { return Field{name, std::move(type)}; }
template <class T>
inline Field field(const char* name, py::object type, T&& default_value) {
    Field f{name, std::move(type)};
    f.default_value = py::cast(std::forward<T>(default_value));
    return f;
}
inline Field field_factory(const char* name, py::object type, py::object factory) {
    Field f{name, std::move(type)};
    f.default_factory = std::move(factory);
    return f;
}

struct DataclassOptions {
    bool frozen = false;
    bool eq = true;
    bool order = false;
    bool unsafe_hash = false;
    bool repr = true;
    bool init = true;
};

// `dataclasses.make_dataclass` with `namespace` (methods such as `__post_init__`), then `__module__`.
py::object make_dataclass(const std::string& module, const char* name, const std::vector<Field>& fields,
                          py::dict namespace_ = py::dict(), DataclassOptions options = {},
                          py::tuple bases = py::tuple());

// A plain interpreter class: `metaclass(name, bases, namespace)` with `__module__`/`__qualname__` set.
py::object make_class(const std::string& module, const char* name, py::tuple bases, py::dict namespace_,
                      py::object metaclass = py::object());

// An abstract base class: `abc.ABCMeta(name, bases or (abc.ABC,), namespace)`.
py::object make_abc(const std::string& module, const char* name, py::dict namespace_,
                    py::tuple bases = py::tuple());

// `abc.abstractmethod(fn)` and `property(abc.abstractmethod(fn))`.
py::object abstract(py::object fn);
py::object abstract_property(py::object fn);
// `property(fget[, fset])`.
py::object property(py::object fget, py::object fset = py::object());
// `classmethod(fn)` / `staticmethod(fn)`.
py::object classmethod(py::object fn);
py::object staticmethod(py::object fn);

// Truth value of an interpreter object, as `if x:` reads it (errors propagate).
inline bool truthy(py::handle h) {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `item in container`, as the interpreter tests it (errors propagate).
inline bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `a <op> b` (`Py_LT`, `Py_EQ`, ...) as a truth value, as `PyObject_RichCompareBool` reads it: an
// object equals itself (errors propagate).
inline bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `a, b, ... = obj`: exactly `n` values, with the interpreter's errors for anything else (reading
// at most one value past `n`).
std::vector<py::object> unpack(py::handle obj, std::size_t n);
// `a, b = obj`.
std::pair<py::object, py::object> unpack_pair(py::handle obj);

// A builtin of the interpreter (`set`, `list`, `super`, ...), looked up once.
inline py::object builtin(const char* name) { return cached_attr("builtins", name); }

// `logging.getLogger(name)`.
py::object get_logger(const std::string& name);

// Runs `fn` inside the context manager `guard` as a `with` block does: entered before, left after,
// also when `fn` throws.
template <class Fn>
auto within(py::object guard, Fn&& fn) {
    guard.attr("__enter__")();
    bool left = false;
    try {
        auto r = fn();
        left = true;
        guard.attr("__exit__")(py::none(), py::none(), py::none());
        return r;
    } catch (...) {
        if (!left) guard.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
}

// Raises the interpreter exception `type` with `message` from C++.
[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] void raise(py::handle type, const std::string& message);

}  // namespace kirv::interp
