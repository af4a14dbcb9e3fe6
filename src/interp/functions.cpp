// Native functions that behave like interpreter functions: a parameter table gives them a real
// `inspect.signature`, they bind as methods (descriptor protocol), and carry the attributes that
// `functools.wraps` copies.
#include "interp/interp.hpp"
#include "interp/lazy.hpp"
#include "interp/names.hpp"

#include <atomic>
#include <cstddef>
#include <cstring>

namespace kirv::interp {

namespace {

// Where each kind of parameter sits in a table (tables list them in the interpreter's order:
// positional-only, positional-or-keyword, `*args`, keyword-only, `**kwargs`).
struct Layout {
    size_t n_positional = 0;  // positional-only and positional-or-keyword parameters
    size_t n_posonly = 0;
    Py_ssize_t var_pos = -1;
    Py_ssize_t var_kw = -1;
};

Layout layout_of(const FunctionSpec& spec) {
    Layout l;
    for (size_t i = 0; i < spec.params.size(); ++i) {
        switch (spec.params[i].kind) {
            case Kind::PositionalOnly: ++l.n_posonly; ++l.n_positional; break;
            case Kind::PositionalOrKeyword: ++l.n_positional; break;
            case Kind::VarPositional: l.var_pos = static_cast<Py_ssize_t>(i); break;
            case Kind::VarKeyword: l.var_kw = static_cast<Py_ssize_t>(i); break;
            case Kind::KeywordOnly: break;
        }
    }
    return l;
}

bool keyword_settable(Kind k) { return k == Kind::PositionalOrKeyword || k == Kind::KeywordOnly; }

// Whether the string `key` spells `name`. A key that cannot be encoded names no parameter.
bool spells(PyObject* key, const std::string& name) {
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(key, &len);
    if (!s) {
        PyErr_Clear();
        return false;
    }
    return static_cast<size_t>(len) == name.size() && std::memcmp(s, name.data(), name.size()) == 0;
}

// The parameter a keyword sets (positional-or-keyword or keyword-only), or -1. `interned` (when
// given) holds the interned names of the table: keywords written in a call are interned too, so
// comparing pointers almost always finds them.
Py_ssize_t keyword_index(const FunctionSpec& spec, PyObject* const* interned, PyObject* key) {
    const auto& params = spec.params;
    if (interned) {
        for (size_t j = 0; j < params.size(); ++j)
            if (interned[j] == key && keyword_settable(params[j].kind)) return static_cast<Py_ssize_t>(j);
    }
    for (size_t j = 0; j < params.size(); ++j)
        if (keyword_settable(params[j].kind) && spells(key, params[j].name)) return static_cast<Py_ssize_t>(j);
    return -1;
}

std::string quote_list(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += (names.size() == 2) ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

[[noreturn]] void type_error(const FunctionSpec& spec, const std::string& what) {
    raise(PyExc_TypeError, spec.qualname + "() " + what);
}

// `qualname() <format>` with one object (a keyword) in the message.
[[noreturn]] void type_error_about(const FunctionSpec& spec, const char* format, PyObject* key) {
    PyObject* what = PyUnicode_FromFormat(format, key);
    if (what) {
        PyErr_Format(PyExc_TypeError, "%s() %U", spec.qualname.c_str(), what);
        Py_DECREF(what);
    }
    throw py::error_already_set();
}

// The interpreter's error for a keyword no parameter has; with `spec.suggest_keywords`, followed by
// the closest name the call could have meant (a parameter settable by keyword, the instance left out).
[[noreturn]] void unexpected_keyword(const FunctionSpec& spec, PyObject* key) {
    if (spec.suggest_keywords) {
        py::list names;
        for (size_t j = 0; j < spec.params.size(); ++j)
            if (keyword_settable(spec.params[j].kind) && !(j == 0 && spec.params[j].name == "self"))
                names.append(py::str(spec.params[j].name));
        py::list close = closest_texts(key, names, 1);
        if (!close.empty()) {
            py::object hint = py::str(" (did you mean {!r}?)").attr("format")(close[0]);
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'%U", spec.qualname.c_str(), key,
                         hint.ptr());
            throw py::error_already_set();
        }
    }
    type_error_about(spec, "got an unexpected keyword argument '%S'", key);
}

// Raises the interpreter's error for keywords naming positional-only parameters, when any does.
void refuse_positional_only_keywords(const FunctionSpec& spec, PyObject* const* kw_keys, Py_ssize_t nkw) {
    std::string names;
    bool any = false;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        for (auto& prm : spec.params) {
            if (prm.kind != Kind::PositionalOnly || !spells(kw_keys[k], prm.name)) continue;
            names += (any ? ", " : "") + prm.name;
            any = true;
        }
    }
    if (any) type_error(spec, "got some positional-only arguments passed as keyword arguments: '" + names + "'");
}

[[noreturn]] void too_many_positional(const FunctionSpec& spec, const Layout& l, Py_ssize_t given,
                                      const py::object* out) {
    const auto& params = spec.params;
    size_t n_required = 0, kwonly_given = 0;
    for (size_t i = 0; i < params.size(); ++i) {
        if (i < l.n_positional && !params[i].default_value) ++n_required;
        if (params[i].kind == Kind::KeywordOnly && out[i]) ++kwonly_given;
    }
    std::string takes;
    if (n_required != l.n_positional)
        takes = "takes from " + std::to_string(n_required) + " to " + std::to_string(l.n_positional) +
                " positional arguments";
    else
        takes = "takes " + std::to_string(l.n_positional) + " positional argument" + (l.n_positional == 1 ? "" : "s");
    std::string count = std::to_string(given);
    if (kwonly_given)
        count += std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                 std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given != 1 ? "s" : "") + ")";
    type_error(spec, takes + " but " + count + (given == 1 && !kwonly_given ? " was" : " were") + " given");
}

// Binds a call to the table into `out` (one slot per parameter, null until set), checking in the
// interpreter's order: keywords (a keyword-only or positional-or-keyword name, else `**kwargs`),
// then the count of positional arguments, then, when `complete`, the missing parameters (defaults
// filled in; bit i of `*defaulted`, when given, set for each parameter i < 64 that took its default).
// `*args` always receives a tuple and `**kwargs` a dict. Returns how many leading parameters the
// positional arguments set.
size_t bind_into(const FunctionSpec& spec, const Layout& l, PyObject* const* interned, PyObject* const* args,
                 Py_ssize_t nargs, PyObject* const* kw_keys, PyObject* const* kw_values, Py_ssize_t nkw,
                 py::object* out, bool complete, std::uint64_t* defaulted = nullptr) {
    const auto& params = spec.params;
    size_t n_assign = std::min(static_cast<size_t>(nargs), l.n_positional);
    for (size_t i = 0; i < n_assign; ++i) out[i] = py::reinterpret_borrow<py::object>(args[i]);
    if (l.var_pos >= 0) {
        Py_ssize_t surplus = nargs - static_cast<Py_ssize_t>(n_assign);
        PyObject* rest = PyTuple_New(surplus);
        if (!rest) throw py::error_already_set();
        for (Py_ssize_t i = 0; i < surplus; ++i) {
            Py_INCREF(args[n_assign + i]);
            PyTuple_SET_ITEM(rest, i, args[n_assign + i]);
        }
        out[l.var_pos] = py::reinterpret_steal<py::object>(rest);
    }
    PyObject* extra = nullptr;
    if (l.var_kw >= 0) {
        out[l.var_kw] = py::reinterpret_steal<py::object>(PyDict_New());
        if (!out[l.var_kw]) throw py::error_already_set();
        extra = out[l.var_kw].ptr();
    }

    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = kw_keys[k];
        if (!PyUnicode_Check(key)) type_error(spec, "keywords must be strings");
        Py_ssize_t j = keyword_index(spec, interned, key);
        if (j < 0) {
            if (extra) {
                if (PyDict_SetItem(extra, key, kw_values[k]) != 0) throw py::error_already_set();
                continue;
            }
            if (l.n_posonly) refuse_positional_only_keywords(spec, kw_keys, nkw);
            unexpected_keyword(spec, key);
        }
        if (out[j]) type_error_about(spec, "got multiple values for argument '%S'", key);
        out[j] = py::reinterpret_borrow<py::object>(kw_values[k]);
    }

    if (static_cast<size_t>(nargs) > l.n_positional && l.var_pos < 0) too_many_positional(spec, l, nargs, out);
    if (!complete) return n_assign;

    bool missing = false;
    auto take_default = [&](size_t i) {
        out[i] = resolve_default(params[i].default_value);
        if (defaulted && i < 64) *defaulted |= std::uint64_t{1} << i;
    };
    for (size_t i = n_assign; i < l.n_positional; ++i) {
        if (out[i]) continue;
        if (params[i].default_value) take_default(i);
        else missing = true;
    }
    if (missing) {
        std::vector<std::string> names;
        for (size_t i = 0; i < l.n_positional; ++i)
            if (!out[i] && !params[i].default_value) names.push_back(params[i].name);
        type_error(spec, "missing " + std::to_string(names.size()) + " required positional argument" +
                             (names.size() == 1 ? "" : "s") + ": " + quote_list(names));
    }
    for (size_t i = l.n_positional; i < params.size(); ++i) {
        if (out[i] || params[i].kind != Kind::KeywordOnly) continue;
        if (params[i].default_value) take_default(i);
        else missing = true;
    }
    if (missing) {
        std::vector<std::string> names;
        for (size_t i = l.n_positional; i < params.size(); ++i)
            if (!out[i] && params[i].kind == Kind::KeywordOnly) names.push_back(params[i].name);
        type_error(spec, "missing " + std::to_string(names.size()) + " required keyword-only argument" +
                             (names.size() == 1 ? "" : "s") + ": " + quote_list(names));
    }
    return n_assign;
}

// A call given as a tuple and a dict, in the form `bind_into` reads. Holds its own references, so
// that nothing the binding runs can pull the values from under it.
struct TupleDictCall {
    PyObject* const* args = nullptr;
    Py_ssize_t nargs = 0;
    std::vector<py::object> owned;
    std::vector<PyObject*> keys, values;

    TupleDictCall(py::handle args_h, py::handle kwargs_h) {
        if (args_h) {
            nargs = PyTuple_GET_SIZE(args_h.ptr());
            args = nargs ? &PyTuple_GET_ITEM(args_h.ptr(), 0) : nullptr;
        }
        if (kwargs_h && !kwargs_h.is_none()) {
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(kwargs_h.ptr(), &pos, &key, &value)) {
                owned.push_back(py::reinterpret_borrow<py::object>(key));
                owned.push_back(py::reinterpret_borrow<py::object>(value));
                keys.push_back(key);
                values.push_back(value);
            }
        }
    }
    Py_ssize_t nkw() const { return static_cast<Py_ssize_t>(keys.size()); }
};

}  // namespace

py::object& Args::named(const char* name) {
    for (size_t i = 0; i < spec_->params.size(); ++i)
        if (spec_->params[i].name == name) return data_[i];
    throw std::out_of_range(std::string("no parameter named ") + name);
}

bool Args::given(const char* name) const {
    for (size_t i = 0; i < spec_->params.size(); ++i)
        if (spec_->params[i].name == name) return i >= 64 || !(defaulted_ & (std::uint64_t{1} << i));
    throw std::out_of_range(std::string("no parameter named ") + name);
}

PartialBinding bind_partial(const FunctionSpec& spec, py::handle args_h, py::handle kwargs_h) {
    TupleDictCall call(args_h, kwargs_h);
    PartialBinding out;
    out.values.resize(spec.params.size());
    out.n_positional = bind_into(spec, layout_of(spec), nullptr, call.args, call.nargs, call.keys.data(),
                                 call.values.data(), call.nkw(), out.values.data(), false);
    out.set.resize(out.values.size());
    for (size_t i = 0; i < out.values.size(); ++i) out.set[i] = static_cast<bool>(out.values[i]);
    return out;
}

std::vector<py::object> bind_arguments(const FunctionSpec& spec, py::handle args_h, py::handle kwargs_h) {
    TupleDictCall call(args_h, kwargs_h);
    std::vector<py::object> values(spec.params.size());
    bind_into(spec, layout_of(spec), nullptr, call.args, call.nargs, call.keys.data(), call.values.data(), call.nkw(),
              values.data(), true);
    return values;
}

py::object make_signature(const std::vector<Param>& params, const py::object& returns) {
    if (has_lazy_defaults(params)) return lazy_signature(params, returns);
    auto inspect = mod("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::object empty = Parameter.attr("empty");
    static const char* kind_names[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL", "KEYWORD_ONLY",
                                       "VAR_KEYWORD"};
    py::list ps;
    for (auto& prm : params) {
        ps.append(Parameter(prm.name, Parameter.attr(kind_names[static_cast<int>(prm.kind)]),
                            py::arg("default") = prm.default_value ? prm.default_value : empty,
                            py::arg("annotation") = prm.annotation ? prm.annotation : empty));
    }
    return inspect.attr("Signature")(ps, py::arg("return_annotation") = returns ? returns : empty);
}

// ---------------------------------------------------------------------------------------------
// The native function type
// ---------------------------------------------------------------------------------------------
//
// Called through the vectorcall protocol, with the arguments bound straight from the caller's
// array into a fixed buffer. The type is a method descriptor, as the interpreter's own functions
// are: `obj.method(...)` calls the function with `obj` in front, without making a bound method;
// reading `obj.method` makes one (`__get__`), and so does any other access through descriptors.

namespace {

struct NativeFunction {
    std::shared_ptr<FunctionSpec> spec;
    Impl impl;
    Layout layout;
    std::vector<PyObject*> interned;  // the parameter names, interned (owned)

    NativeFunction(std::shared_ptr<FunctionSpec> s, Impl i) : spec(std::move(s)), impl(std::move(i)) {
        layout = layout_of(*spec);
        for (auto& prm : spec->params) {
            PyObject* name = PyUnicode_InternFromString(prm.name.c_str());
            if (!name) throw py::error_already_set();
            interned.push_back(name);
        }
    }
    NativeFunction(const NativeFunction&) = delete;
    NativeFunction& operator=(const NativeFunction&) = delete;
    ~NativeFunction() {
        for (PyObject* name : interned) Py_DECREF(name);
    }
};

struct NativeFunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* weakrefs;
    NativeFunction* fn;
};

PyTypeObject g_native_function_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

std::atomic<std::uint64_t> g_last_call_id{0};
thread_local std::uint64_t t_call_id = 0;
thread_local unsigned t_call_depth = 0;

// Numbers the outermost native call of the thread for as long as it lasts.
struct CallScope {
    CallScope() {
        if (t_call_depth++ == 0) t_call_id = ++g_last_call_id;
    }
    ~CallScope() {
        if (--t_call_depth == 0) t_call_id = 0;
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
};

PyObject* native_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    NativeFunction& fn = *reinterpret_cast<NativeFunctionObject*>(self)->fn;
    const FunctionSpec& spec = *fn.spec;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    CallScope call;
    PyObject* result = nullptr;
    try {
        // Casts inside the body may park temporaries here for the length of the call.
        py::detail::loader_life_support life_support;
        Args bound(&spec, spec.params.size());
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        std::uint64_t defaulted = 0;
        bind_into(spec, fn.layout, fn.interned.data(), args, nargs, nkw ? &PyTuple_GET_ITEM(kwnames, 0) : nullptr,
                  args + nargs, nkw, bound.data(), true, &defaulted);
        bound.set_defaulted(defaulted);
        result = fn.impl(bound).release().ptr();
        if (!result && !PyErr_Occurred())
            PyErr_Format(PyExc_SystemError, "%s() returned no value and raised no error", spec.qualname.c_str());
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::reference_cast_error&) {
        PyErr_Format(PyExc_TypeError, "%s(): incompatible function arguments", spec.qualname.c_str());
#ifdef __GLIBCXX__
    } catch (abi::__forced_unwind&) {
        Py_LeaveRecursiveCall();
        throw;
#endif
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    Py_LeaveRecursiveCall();
    return result;
}

PyObject* native_descr_get(PyObject* self, PyObject* instance, PyObject* /*owner*/) {
    if (!instance || instance == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, instance);
}

// Pickled by reference (module and qualified name) and copied as itself, as interpreter functions
// are; a function made inside a call fails to pickle as a local one would.
PyObject* native_reduce(PyObject* self, PyObject* /*unused*/) { return PyObject_GetAttrString(self, "__qualname__"); }

PyObject* native_repr(PyObject* self) {
    PyObject* qualname = PyObject_GetAttrString(self, "__qualname__");
    if (!qualname) return nullptr;
    PyObject* r = PyUnicode_FromFormat("<function %S>", qualname);
    Py_DECREF(qualname);
    return r;
}

int native_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<NativeFunctionObject*>(self)->dict);
    return 0;
}

int native_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<NativeFunctionObject*>(self)->dict);
    return 0;
}

void native_dealloc(PyObject* self) {
    auto* o = reinterpret_cast<NativeFunctionObject*>(self);
    PyObject_GC_UnTrack(self);
    if (o->weakrefs) PyObject_ClearWeakRefs(self);
    Py_CLEAR(o->dict);
    delete o->fn;
    o->fn = nullptr;
    PyObject_GC_Del(self);
}

PyMethodDef g_native_methods[] = {
    {"__reduce__", native_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_native_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

std::uint64_t current_call_id() { return t_call_id; }

bool suggests_keywords(py::handle fn) {
    if (!fn || Py_TYPE(fn.ptr()) != &g_native_function_type) return false;
    const NativeFunction* native = reinterpret_cast<NativeFunctionObject*>(fn.ptr())->fn;
    return native && native->spec->suggest_keywords;
}

void register_native_function_type(py::module_& /*root_module*/) {
    // The type is an implementation detail: the package root binds no name of its own.
    PyTypeObject& t = g_native_function_type;
    if (t.tp_flags & Py_TPFLAGS_READY) return;
    t.tp_name = "kirv.native_function";
    t.tp_doc = "A kirv function implemented in C++.";
    t.tp_basicsize = sizeof(NativeFunctionObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_vectorcall_offset = offsetof(NativeFunctionObject, vectorcall);
    t.tp_call = PyVectorcall_Call;
    t.tp_descr_get = native_descr_get;
    t.tp_repr = native_repr;
    t.tp_dealloc = native_dealloc;
    t.tp_traverse = native_traverse;
    t.tp_clear = native_clear;
    t.tp_methods = g_native_methods;
    t.tp_getset = g_native_getset;
    t.tp_dictoffset = offsetof(NativeFunctionObject, dict);
    t.tp_weaklistoffset = offsetof(NativeFunctionObject, weakrefs);
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_setattro = PyObject_GenericSetAttr;
    if (PyType_Ready(&t) != 0) throw py::error_already_set();
}

py::object make_function(FunctionSpec spec, Impl impl) {
    if (!(g_native_function_type.tp_flags & Py_TPFLAGS_READY))
        throw std::runtime_error("kirv: native function type not registered");
    if (spec.qualname.empty()) spec.qualname = spec.name;
    auto shared = std::make_shared<FunctionSpec>(std::move(spec));
    auto* o = PyObject_GC_New(NativeFunctionObject, &g_native_function_type);
    if (!o) throw py::error_already_set();
    o->vectorcall = native_vectorcall;
    o->dict = nullptr;
    o->weakrefs = nullptr;
    o->fn = nullptr;
    auto fn = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(o));
    o->fn = new NativeFunction(shared, std::move(impl));
    PyObject_GC_Track(o);

    fn.attr("__name__") = shared->name;
    fn.attr("__qualname__") = shared->qualname;
    fn.attr("__module__") = shared->module;
    fn.attr("__doc__") = shared->has_doc ? py::object(py::str(shared->doc)) : py::object(py::none());
    py::dict annotations;
    for (auto& prm : shared->params)
        if (prm.annotation) annotations[py::str(prm.name)] = prm.annotation;
    if (shared->returns) annotations["return"] = shared->returns;
    fn.attr("__annotations__") = annotations;
    fn.attr("__signature__") = make_signature(shared->params, shared->returns);
    return fn;
}

py::object def(py::module_& m, const char* name, std::vector<Param> params, Impl impl, const char* doc,
               py::object returns) {
    FunctionSpec spec;
    spec.name = name;
    spec.qualname = name;
    spec.module = py::cast<std::string>(m.attr("__name__"));
    if (doc) {
        spec.doc = doc;
        spec.has_doc = true;
    }
    spec.params = std::move(params);
    spec.returns = std::move(returns);
    py::object fn = make_function(std::move(spec), std::move(impl));
    m.attr(name) = fn;
    return fn;
}

py::object method(const std::string& module, const std::string& cls_qualname, const char* name,
                  std::vector<Param> params, Impl impl, const char* doc, py::object returns) {
    FunctionSpec spec;
    spec.name = name;
    spec.qualname = cls_qualname + "." + name;
    spec.module = module;
    if (doc) {
        spec.doc = doc;
        spec.has_doc = true;
    }
    spec.params = std::move(params);
    spec.returns = std::move(returns);
    return make_function(std::move(spec), std::move(impl));
}

[[noreturn]] void raise(PyObject* type, const std::string& message) {
    // By its length: a message that quotes a value holding a NUL keeps the whole value.
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (!text) throw py::error_already_set();
    PyErr_SetObject(type, text);
    Py_DECREF(text);
    throw py::error_already_set();
}

[[noreturn]] void raise(py::handle type, const std::string& message) { raise(type.ptr(), message); }

}  // namespace kirv::interp
