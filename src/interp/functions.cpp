// Native functions that behave like interpreter functions: a parameter table gives them a real
// `inspect.signature`, they bind as methods (descriptor protocol), and carry the attributes that
// `functools.wraps` copies.
#include "interp/interp.hpp"
#include "interp/lazy.hpp"

namespace kirv::interp {

namespace {

struct NativeFunction {
    std::shared_ptr<FunctionSpec> spec;
    Impl impl;
};

PyObject* g_native_function_type = nullptr;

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

}  // namespace

py::object& Args::named(const char* name) {
    for (size_t i = 0; i < spec_->params.size(); ++i)
        if (spec_->params[i].name == name) return values_[i];
    throw std::out_of_range(std::string("no parameter named ") + name);
}

PartialBinding bind_partial(const FunctionSpec& spec, py::handle args_h, py::handle kwargs_h) {
    const auto& params = spec.params;
    PartialBinding out;
    out.values.resize(params.size());
    out.set.assign(params.size(), false);
    auto& values = out.values;
    auto& set = out.set;

    size_t n_positional = 0;  // leading positional-only and positional-or-keyword parameters
    int var_pos = -1, var_kw = -1;
    for (size_t i = 0; i < params.size(); ++i) {
        if (params[i].kind == Kind::PositionalOnly || params[i].kind == Kind::PositionalOrKeyword) ++n_positional;
        if (params[i].kind == Kind::VarPositional) var_pos = static_cast<int>(i);
        if (params[i].kind == Kind::VarKeyword) var_kw = static_cast<int>(i);
    }

    Py_ssize_t nargs = args_h ? PyTuple_GET_SIZE(args_h.ptr()) : 0;
    if (static_cast<size_t>(nargs) > n_positional && var_pos < 0) {
        size_t n_required = 0;
        for (size_t i = 0; i < n_positional; ++i)
            if (!params[i].default_value) ++n_required;
        std::string takes;
        if (n_required != n_positional)
            takes = "takes from " + std::to_string(n_required) + " to " + std::to_string(n_positional) +
                    " positional arguments";
        else
            takes = "takes " + std::to_string(n_positional) + " positional argument" + (n_positional == 1 ? "" : "s");
        type_error(spec, takes + " but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given");
    }
    size_t n_assign = std::min(static_cast<size_t>(nargs), n_positional);
    out.n_positional = n_assign;
    for (size_t i = 0; i < n_assign; ++i) {
        values[i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args_h.ptr(), i));
        set[i] = true;
    }
    if (var_pos >= 0) {
        values[var_pos] = py::reinterpret_steal<py::object>(
            PyTuple_GetSlice(args_h.ptr(), static_cast<Py_ssize_t>(n_assign), nargs > 0 ? nargs : 0));
        set[var_pos] = true;
    }

    py::dict extra;
    std::vector<std::string> posonly_as_kw;
    if (kwargs_h && !kwargs_h.is_none()) {
        for (auto item : py::reinterpret_borrow<py::dict>(kwargs_h)) {
            std::string key = py::cast<std::string>(item.first);
            int found = -1;
            for (size_t i = 0; i < params.size(); ++i) {
                if (params[i].name == key &&
                    (params[i].kind == Kind::PositionalOrKeyword || params[i].kind == Kind::KeywordOnly ||
                     params[i].kind == Kind::PositionalOnly)) {
                    found = static_cast<int>(i);
                    break;
                }
            }
            if (found >= 0 && params[found].kind == Kind::PositionalOnly) {
                if (var_kw >= 0) {
                    extra[item.first] = item.second;
                    continue;
                }
                posonly_as_kw.push_back(key);
                continue;
            }
            if (found < 0) {
                if (var_kw < 0) type_error(spec, "got an unexpected keyword argument '" + key + "'");
                extra[item.first] = item.second;
                continue;
            }
            if (set[found]) type_error(spec, "got multiple values for argument '" + key + "'");
            values[found] = py::reinterpret_borrow<py::object>(item.second);
            set[found] = true;
        }
    }
    if (!posonly_as_kw.empty()) {
        std::string names;
        for (size_t i = 0; i < posonly_as_kw.size(); ++i) names += (i ? ", " : "") + posonly_as_kw[i];
        type_error(spec, "got some positional-only arguments passed as keyword arguments: '" + names + "'");
    }
    if (var_kw >= 0) {
        values[var_kw] = extra;
        set[var_kw] = true;
    }
    return out;
}

std::vector<py::object> bind_arguments(const FunctionSpec& spec, py::handle args_h, py::handle kwargs_h) {
    const auto& params = spec.params;
    PartialBinding bound = bind_partial(spec, args_h, kwargs_h);
    auto& values = bound.values;
    const auto& set = bound.set;

    std::vector<std::string> missing_pos, missing_kw;
    for (size_t i = 0; i < params.size(); ++i) {
        if (set[i]) continue;
        if (params[i].default_value) {
            values[i] = resolve_default(params[i].default_value);
        } else if (params[i].kind == Kind::KeywordOnly) {
            missing_kw.push_back(params[i].name);
        } else {
            missing_pos.push_back(params[i].name);
        }
    }
    if (!missing_pos.empty())
        type_error(spec, "missing " + std::to_string(missing_pos.size()) + " required positional argument" +
                             (missing_pos.size() == 1 ? "" : "s") + ": " + quote_list(missing_pos));
    if (!missing_kw.empty())
        type_error(spec, "missing " + std::to_string(missing_kw.size()) + " required keyword-only argument" +
                             (missing_kw.size() == 1 ? "" : "s") + ": " + quote_list(missing_kw));
    return std::move(bound.values);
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

void register_native_function_type(py::module_& root_module) {
    auto cls = py::class_<NativeFunction>(root_module, "native_function", py::dynamic_attr(),
                                          "A kirv function implemented in C++.");
    cls.def("__call__",
            [](NativeFunction& f, py::args args, py::kwargs kwargs) {
                Args bound(f.spec.get(), bind_arguments(*f.spec, args, kwargs));
                return f.impl(bound);
            })
        .def(
            "__get__",
            [](py::object self, py::object instance, py::object /*owner*/) -> py::object {
                if (instance.is_none()) return self;
                return cached_attr("types", "MethodType")(self, instance);
            },
            py::arg("instance"), py::arg("owner") = py::none())
        // Pickled by reference (module and qualified name) and copied as itself, as interpreter
        // functions are; a function made inside a call fails to pickle as a local one would.
        .def("__reduce__", [](py::object self) { return self.attr("__qualname__"); })
        .def("__repr__", [](py::object self) {
            return "<function " + py::cast<std::string>(self.attr("__qualname__")) + ">";
        });
    g_native_function_type = cls.ptr();
    Py_INCREF(g_native_function_type);
    // The type is an implementation detail: the package root binds no name of its own.
    py::delattr(root_module, "native_function");
}

py::object make_function(FunctionSpec spec, Impl impl) {
    if (!g_native_function_type) throw std::runtime_error("kirv: native function type not registered");
    if (spec.qualname.empty()) spec.qualname = spec.name;
    auto shared = std::make_shared<FunctionSpec>(std::move(spec));
    py::object fn = py::cast(NativeFunction{shared, std::move(impl)}, py::return_value_policy::move);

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
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

[[noreturn]] void raise(py::handle type, const std::string& message) { raise(type.ptr(), message); }

}  // namespace kirv::interp
