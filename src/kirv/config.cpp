// Argument configuration: the stack of loaded JSON configuration files, the decorators that fill
// the arguments a call leaves out from the current configuration and record what each call really
// ran with, and the stack of pipeline run details.
//
// The state is kept per thread, so that scans run at once in several threads each fill and record
// their own arguments. A thread's configuration stack and pipeline run details start as a copy of
// the main thread's at the thread's first use (a configuration loaded before the workers start,
// or a block they run inside, applies to them); its records and calls in progress start empty.
#include "kirv/config.hpp"
#include "interp/json_values.hpp"
#include "interp/names.hpp"
#include "interp/wrapping.hpp"

#include <unordered_set>

namespace kirv::config {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

const char* kModule = "kirv.config";

// One thread's state. The lists and dicts are what the module attributes of the same names give in
// that thread; each is created once per thread and never replaced (only changed in place).
struct ThreadState {
    py::list configs;           // _current_config: the configuration stack, current last
    py::dict records;           // _current_overriden_config: record name -> actual arguments
    py::list scan_names;        // _current_scan_names: decorated calls in progress, innermost last
    py::list pipelines;         // _current_pipeline_and_run_ids: PipelineDetails, innermost last
};

// Created with the module and never replaced. Deliberately leaked: Python objects must not be
// released after the interpreter has gone.
struct State {
    ThreadState main;           // the main thread's
    unsigned long main_ident = 0;
    py::module_ module;         // read for INSTANCE_MAPPINGS at every call
    py::object encoder;         // DataclassEnhancedJSONEncoder
    py::object pipeline_details;  // PipelineDetails
    py::object config_block;      // class of the objects kirv_config returns
    py::object pipeline_block;    // class of the objects kirv_pipeline_details returns
};

State* g_state = nullptr;

const char* kThreadKey = "kirv.config.state";  // key of a thread's state in its thread dictionary

State& global() {
    if (!g_state) require(kModule);
    if (!g_state) throw std::runtime_error("kirv.config is used before its initialisation ended");
    return *g_state;
}

// The calling thread's state: the main thread's is global; another thread's lives in the
// interpreter's dictionary of that thread (released with the thread), made at its first use.
ThreadState state() {
    State& g = global();
    if (PyThread_get_thread_ident() == g.main_ident) return g.main;
    PyObject* dict = PyThreadState_GetDict();
    if (!dict) raise(PyExc_RuntimeError, "kirv.config: no thread state to keep the configuration in");
    PyObject* held = PyDict_GetItemString(dict, kThreadKey);  // borrowed
    if (held && PyTuple_Check(held) && PyTuple_GET_SIZE(held) == 4) {
        auto item = [&](Py_ssize_t i) { return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(held, i)); };
        return ThreadState{item(0), item(1), item(2), item(3)};
    }
    auto copy = [](const py::list& of) {
        PyObject* c = PyList_GetSlice(of.ptr(), 0, PyList_GET_SIZE(of.ptr()));
        if (!c) throw py::error_already_set();
        return py::reinterpret_steal<py::list>(c);
    };
    ThreadState t{copy(g.main.configs), py::dict(), py::list(), copy(g.main.pipelines)};
    py::tuple kept = py::make_tuple(t.configs, t.records, t.scan_names, t.pipelines);
    if (PyDict_SetItemString(dict, kThreadKey, kept.ptr()) != 0) throw py::error_already_set();
    return t;
}

py::object none() { return py::none(); }

// Removes the last element of `list` (no interpreter code runs).
void drop_last(py::list& list) {
    Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    if (n > 0 && PyList_SetSlice(list.ptr(), n - 1, n, nullptr) != 0) throw py::error_already_set();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration stack
// ---------------------------------------------------------------------------------------------

// Reads the JSON file named by `str(src)`, in binary mode (so json detects the encoding); the file
// is closed also when parsing fails.
py::object read_config_file(py::handle src) {
    py::str path(src);
    py::object file = cached_attr("builtins", "open")(path, "rb");
    py::object value;
    try {
        value = cached_attr("json", "load")(file);
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return value;
}

py::object load_config(py::handle src) {
    py::object value = read_config_file(src);
    state().configs.append(value);
    return value;
}

py::object get_config() {
    py::list configs = state().configs;
    Py_ssize_t n = PyList_GET_SIZE(configs.ptr());
    return n ? py::reinterpret_borrow<py::object>(PyList_GET_ITEM(configs.ptr(), n - 1)) : none();
}

void clear_config() {
    py::list configs = state().configs;
    Py_ssize_t n = PyList_GET_SIZE(configs.ptr());
    if (n && PyList_SetSlice(configs.ptr(), 0, n, nullptr) != 0) throw py::error_already_set();
}

// A scoped block removes the entry it pushed itself (the innermost one of that identity), so a
// `load_config` made inside the block cannot take the block's place. When the entry is gone because
// the stack was cleared inside the block, the end of the block raises IndexError.
void remove_block_entry(py::handle entry) {
    py::list configs = state().configs;
    Py_ssize_t n = PyList_GET_SIZE(configs.ptr());
    for (Py_ssize_t i = n - 1; i >= 0; --i) {
        if (PyList_GET_ITEM(configs.ptr(), i) == entry.ptr()) {
            if (PyList_SetSlice(configs.ptr(), i, i + 1, nullptr) != 0) throw py::error_already_set();
            return;
        }
    }
    if (n == 0) raise(PyExc_IndexError, "pop from empty list");
    raise(PyExc_IndexError, "the configuration of this block was cleared inside the block");
}

// ---------------------------------------------------------------------------------------------
// Pipeline run details
// ---------------------------------------------------------------------------------------------

py::object push_pipeline_details(py::handle pipeline_name, py::handle run_id) {
    py::object id = py::reinterpret_borrow<py::object>(run_id);
    if (id.is_none()) id = py::str(cached_attr("uuid", "uuid4")());
    py::object details = global().pipeline_details(py::arg("name") = pipeline_name, py::arg("run_id") = id);
    state().pipelines.append(details);
    return details;
}

py::object get_pipeline_details() {
    py::list stack = state().pipelines;
    Py_ssize_t n = PyList_GET_SIZE(stack.ptr());
    return n ? py::reinterpret_borrow<py::object>(PyList_GET_ITEM(stack.ptr(), n - 1)) : none();
}

// ---------------------------------------------------------------------------------------------
// JSON encoder used to test recorded values
// ---------------------------------------------------------------------------------------------

py::object encoder_default(py::handle self, py::handle o) {
    if (truthy(cached_attr("dataclasses", "is_dataclass")(o)))
        return cached_attr("dataclasses", "asdict")(o);
    return cached_attr("json", "JSONEncoder").attr("default")(self, o);
}

// ---------------------------------------------------------------------------------------------
// Recorded arguments
// ---------------------------------------------------------------------------------------------

// The record of one call: the argument dict less `self` and `cls`, plus the defaults of the
// parameters left out, NumPy values and small arrays as the plain values JSON holds, less the
// values JSON cannot write even so (and the None values that the section in use does not name),
// with keywords that name no parameter gathered under "extras".
py::dict build_actual_config(py::handle parameters, const std::vector<py::object>& arg_names,
                             const py::dict& current, py::handle default_params) {
    py::dict record = py::reinterpret_steal<py::dict>(PyDict_Copy(current.ptr()));
    if (!record) throw py::error_already_set();
    for (const char* key : {"self", "cls"})
        if (record.contains(key)) PyDict_DelItemString(record.ptr(), key);

    py::object empty = cached_attr("inspect", "Parameter").attr("empty");
    for (auto& name : arg_names) {
        if (current.contains(name)) continue;
        py::object default_value = parameters[name].attr("default");
        if (!default_value.is(empty)) record[name] = default_value;
    }

    py::object encoder = global().encoder;
    for (auto& name : arg_names) {
        if (!record.contains(name)) continue;
        py::object value = record[name];
        if (!json_writable(value, encoder)) {
            // NumPy numbers and small arrays (settings, not data) are recorded as the plain values
            // JSON holds, as the KPIs are, and column labels JSON has no form for (a date, a
            // period) as the texts that name their columns; what still cannot be written is left out.
            py::object converted = json_ready(value, false, Tables::SettingsOnly, Scalars::AsText);
            if (!json_writable(converted, encoder)) {
                PyDict_DelItem(record.ptr(), name.ptr());
                continue;
            }
            record[name] = converted;
            value = converted;
        }
        if (!default_params.is_none() && value.is_none() && !contains(default_params, name))
            PyDict_DelItem(record.ptr(), name.ptr());
    }

    if (!record.contains("extras")) {
        py::set names;
        for (auto& name : arg_names) names.add(name);
        py::dict extras;
        for (auto item : record)
            if (!names.contains(item.first)) extras[item.first] = item.second;
        if (PyDict_GET_SIZE(extras.ptr()) > 0) {
            for (auto item : extras) PyDict_DelItem(record.ptr(), item.first.ptr());
            record["extras"] = extras;
        }
    }
    return record;
}

py::object get_function_config() {
    ThreadState s = state();
    Py_ssize_t n = PyList_GET_SIZE(s.scan_names.ptr());
    if (n == 0) return none();
    py::object name = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(s.scan_names.ptr(), n - 1));
    py::dict result;
    result[name] = s.records[name];
    return result;
}

// ---------------------------------------------------------------------------------------------
// Argument-filling decorators
// ---------------------------------------------------------------------------------------------

namespace {

// What a wrapper holds about the function it wraps, read once at decoration.
struct Decorated {
    py::object fn;
    py::object signature;
    py::object parameters;               // signature.parameters
    std::vector<py::object> names;       // parameter names, in declaration order
    py::object record_name;              // section looked up, key of the record, name pushed
    bool section_extras = false;         // whether the section's member "extras" supplies keywords
    std::string qualname;                // for error messages
    FunctionSpec spec;                   // the parameter table, to bind calls as the function would
    int var_positional = -1;             // index of `*args`, if any
    py::set positional_names;            // names of the positional-only and `*args` parameters
};

// The call of the function from the argument dict: by keyword, except what only a position can
// pass: positional-only parameters and, when `*args` holds values, every positional parameter
// before it and those values.
py::tuple call_arguments(const Decorated& d, const py::dict& a, py::dict& kwargs) {
    if (PyDict_Update(kwargs.ptr(), a.ptr()) != 0) throw py::error_already_set();
    py::list positional;
    auto take = [&](size_t i) {
        positional.append(a[d.names[i]]);
        PyDict_DelItem(kwargs.ptr(), d.names[i].ptr());
    };
    const auto& params = d.spec.params;
    if (d.var_positional >= 0 && a.contains(d.names[d.var_positional])) {
        for (size_t i = 0; i < static_cast<size_t>(d.var_positional); ++i) take(i);
        for (auto v : a[d.names[d.var_positional]]) positional.append(v);
        PyDict_DelItem(kwargs.ptr(), d.names[d.var_positional].ptr());
        return py::tuple(positional);
    }
    size_t last = 0;  // one past the last positional-only parameter that has a value
    for (size_t i = 0; i < params.size() && params[i].kind == Kind::PositionalOnly; ++i)
        if (a.contains(d.names[i])) last = i + 1;
    for (size_t i = 0; i < last; ++i) {
        if (a.contains(d.names[i])) {
            take(i);
        } else if (params[i].default_value) {
            positional.append(params[i].default_value);
        } else {
            // A required one is missing: pass none after it, so the function reports the first.
            for (size_t j = i; j < last; ++j)
                if (kwargs.contains(d.names[j])) PyDict_DelItem(kwargs.ptr(), d.names[j].ptr());
            break;
        }
    }
    return py::tuple(positional);
}

// `cls(**member)` with the interpreter's errors for a member that is not a mapping.
py::object build_instance(py::handle cls, py::handle member) {
    py::dict kwargs;
    if (PyDict_Check(member.ptr())) {
        kwargs = py::reinterpret_borrow<py::dict>(member);
    } else if (py::hasattr(member, "keys")) {
        if (PyDict_Merge(kwargs.ptr(), member.ptr(), 1) != 0) throw py::error_already_set();
    } else {
        std::string module = py::hasattr(cls, "__module__") ? py::str(cls.attr("__module__")).cast<std::string>() : "";
        std::string name = py::str(py::getattr(cls, "__qualname__", py::str(cls))).cast<std::string>();
        std::string fn = (module.empty() || module == "builtins") ? name : module + "." + name;
        raise(PyExc_TypeError, fn + "() argument after ** must be a mapping, not " +
                                   type_name(member, false));
    }
    py::tuple no_args;
    PyObject* r = PyObject_Call(cls.ptr(), no_args.ptr(), kwargs.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object call_decorated(const Decorated& d, py::tuple args, py::dict kwargs) {
    ThreadState s = state();

    // The argument dict, bound as a plain call binds: positional arguments to the positional
    //    parameters in order, the surplus to `*args` (a function without one refuses it), then the
    //    keywords in the order given. Nothing the caller passed vanishes or lands elsewhere.
    PartialBinding bound = bind_partial(d.spec, args, kwargs);
    py::dict a;
    for (size_t i = 0; i < bound.n_positional; ++i) a[d.names[i]] = bound.values[i];
    if (d.var_positional >= 0 && PyTuple_GET_SIZE(bound.values[d.var_positional].ptr()) > 0)
        a[d.names[d.var_positional]] = bound.values[d.var_positional];
    // A keyword named like a positional-only or the `*args` parameter can only be meant for
    // `**kwargs` (binding refused it otherwise); under that name in the dict it would pass as the
    // parameter, so it goes to the function beside the dict (and is not recorded).
    py::dict overflow;
    for (auto item : kwargs) {
        if (d.positional_names.contains(item.first)) overflow[item.first] = item.second;
        else a[item.first] = item.second;
    }

    // The section in use: the current configuration's member named by the record name, when
    // some parameter is missing.
    py::object config = get_config();
    std::vector<const py::object*> missing;
    for (auto& name : d.names)
        if (!a.contains(name)) missing.push_back(&name);
    py::object section = none();
    bool has_section = !config.is_none() && !missing.empty() && contains(config, d.record_name);
    if (has_section) {
        section = config[d.record_name];
        // Fill the missing parameters the section names; mapped ones become instances.
        py::object mappings = global().module.attr("INSTANCE_MAPPINGS");
        for (auto* name : missing) {
            if (d.var_positional >= 0 && name == &d.names[d.var_positional]) continue;  // not a keyword
            if (!contains(section, *name)) continue;
            py::object member = section[*name];
            a[*name] = contains(mappings, *name) ? build_instance(mappings[*name], member) : member;
        }
        // Further keywords from the member "extras".
        if (d.section_extras && contains(section, py::str("extras"))) {
            bool extras_missing = false;
            for (auto* name : missing)
                if (PyObject_RichCompareBool(name->ptr(), py::str("extras").ptr(), Py_EQ) == 1) extras_missing = true;
            py::object extras = section["extras"];
            if (!extras_missing && PyDict_Check(extras.ptr()))
                for (auto item : py::reinterpret_borrow<py::dict>(extras))
                    if (!a.contains(item.first)) a[item.first] = item.second;
        }
    }

    // Record, push the name, call (by keyword where a keyword can pass the value), and pop the
    // name whatever happens.
    s.records[d.record_name] = build_actual_config(d.parameters, d.names, a, section);
    s.scan_names.append(d.record_name);
    py::tuple call_args;
    py::dict call_kwargs;
    try {
        call_args = call_arguments(d, a, call_kwargs);
        if (PyDict_Update(call_kwargs.ptr(), overflow.ptr()) != 0) throw py::error_already_set();
    } catch (...) {
        drop_last(s.scan_names);
        throw;
    }
    PyObject* result = PyObject_Call(d.fn.ptr(), call_args.ptr(), call_kwargs.ptr());
    if (!result) {
        py::error_already_set err;
        drop_last(s.scan_names);
        throw err;
    }
    drop_last(s.scan_names);
    return py::reinterpret_steal<py::object>(result);
}

// `section_name` null: the section and record name are the function's own name.
py::object wrap(py::object fn, py::object section_name) {
    auto d = std::make_shared<Decorated>();
    d->fn = fn;
    d->signature = cached_attr("inspect", "signature")(fn);
    d->section_extras = !section_name;
    d->record_name = d->section_extras ? py::object(fn.attr("__name__")) : section_name;
    d->parameters = d->signature.attr("parameters");
    for (auto name : d->parameters) d->names.push_back(py::reinterpret_borrow<py::object>(name));
    py::object label = py::getattr(fn, "__qualname__", py::getattr(fn, "__name__", py::none()));
    d->qualname = label.is_none() ? std::string("function") : py::str(label).cast<std::string>();
    d->spec.name = d->spec.qualname = d->qualname;
    // A function that names the closest parameter for a misspelt keyword keeps doing so wrapped.
    d->spec.suggest_keywords = suggests_keywords(fn);
    py::object empty = cached_attr("inspect", "Parameter").attr("empty");
    for (auto item : py::reinterpret_borrow<py::object>(d->parameters).attr("values")()) {
        Param param{item.attr("name").cast<std::string>(), static_cast<Kind>(item.attr("kind").cast<int>())};
        py::object default_value = item.attr("default");
        if (!default_value.is(empty)) param.default_value = default_value;
        if (param.kind == Kind::VarPositional) d->var_positional = static_cast<int>(d->spec.params.size());
        if (param.kind == Kind::VarPositional || param.kind == Kind::PositionalOnly)
            d->positional_names.add(item.attr("name"));
        d->spec.params.push_back(std::move(param));
    }

    FunctionSpec spec;
    spec.name = "wrapper";
    spec.qualname = d->section_extras ? "use_config_for_missing_args.<locals>.wrapper"
                                      : "use_config_section_for_missing_args.<locals>.inner.<locals>.wrapper";
    spec.module = kModule;
    spec.params = {p_args("args"), p_kwargs("argd")};
    py::object wrapper = make_function(std::move(spec), [d](Args& a) {
        return call_decorated(*d, a.tuple_at(0), a.dict_at(1));
    });
    // As an interpreter wrapper: `inspect.signature` follows `__wrapped__` to the function's own
    // parameters, `inspect.getfullargspec` reads the wrapper's `(*args, **argd)`.
    return wraps_transparent(wrapper, fn, "argd");
}

}  // namespace

py::object use_config_for_missing_args(py::object fn) {
    global();
    return wrap(std::move(fn), py::object());
}

py::object use_config_section_for_missing_args(const std::string& section_name, py::object fn) {
    global();
    return wrap(std::move(fn), py::str(section_name));
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

namespace {

// Like the objects of `contextlib.contextmanager`, a block also decorates a function, entering a
// fresh block of the same arguments around each call.
py::tuple block_bases() {
    return py::make_tuple(cached_attr("contextlib", "AbstractContextManager"),
                          cached_attr("contextlib", "ContextDecorator"));
}

py::object make_config_block() {
    py::dict ns;
    ns["__init__"] = method(kModule, "_ConfigBlock", "__init__", {p("self"), p("src")}, [](Args& a) {
        a[0].attr("_src") = a[1];
        a[0].attr("_entry") = none();
        a[0].attr("_entered") = false;
        return none();
    });
    ns["_recreate_cm"] = method(kModule, "_ConfigBlock", "_recreate_cm", {p("self")},
                                [](Args& a) { return global().config_block(a[0].attr("_src")); });
    ns["__enter__"] = method(kModule, "_ConfigBlock", "__enter__", {p("self")}, [](Args& a) {
        if (truthy(a[0].attr("_entered")))
            raise(PyExc_RuntimeError, "a kirv_config block can be entered only once");
        a[0].attr("_entered") = true;
        py::object value = read_config_file(a[0].attr("_src"));
        state().configs.append(value);
        a[0].attr("_entry") = value;
        return none();
    });
    ns["__exit__"] = method(kModule, "_ConfigBlock", "__exit__",
                            {p("self"), p("exc_type"), p("exc_value"), p("traceback")}, [](Args& a) {
                                remove_block_entry(a[0].attr("_entry"));
                                return none();  // exceptions of the block go on to the caller
                            });
    return make_class(kModule, "_ConfigBlock",
                      block_bases(), ns);
}

py::object make_pipeline_block() {
    py::dict ns;
    ns["__init__"] = method(kModule, "_PipelineDetailsBlock", "__init__",
                            {p("self"), p("pipeline_name"), p("run_id").def(py::none())}, [](Args& a) {
                                a[0].attr("_pipeline_name") = a[1];
                                a[0].attr("_run_id") = a[2];
                                return none();
                            });
    ns["_recreate_cm"] = method(kModule, "_PipelineDetailsBlock", "_recreate_cm", {p("self")}, [](Args& a) {
        return global().pipeline_block(a[0].attr("_pipeline_name"), a[0].attr("_run_id"));
    });
    ns["__enter__"] = method(kModule, "_PipelineDetailsBlock", "__enter__", {p("self")}, [](Args& a) {
        return push_pipeline_details(a[0].attr("_pipeline_name"), a[0].attr("_run_id"));
    });
    ns["__exit__"] = method(kModule, "_PipelineDetailsBlock", "__exit__",
                            {p("self"), p("exc_type"), p("exc_value"), p("traceback")}, [](Args& a) {
                                py::list pipelines = state().pipelines;
                                drop_last(pipelines);
                                return none();
                            });
    return make_class(kModule, "_PipelineDetailsBlock",
                      block_bases(), ns);
}

const char* kDecoratorDoc =
    "Decorate a function so that if it is called with missing parameters, we can\n"
    "    retrieve them from the currently loaded configuration";
const char* kSectionDecoratorDoc =
    "Decorate a function so that if it is called with missing parameters, we can\n"
    "    retrieve them from the specified section in the currently loaded configuration";
const char* kFunctionConfigDoc =
    "Return the actual arguments of the innermost decorated call in progress in this thread, as a\n"
    "    dict with one entry keyed by its record name, or None when no decorated call is in progress.\n\n"
    "    The recorded arguments and the calls in progress are kept per thread: decorated calls made at\n"
    "    once in several threads each record their own arguments.\n    ";

// The four pieces of state, by module attribute name, in the calling thread.
py::object thread_attribute(py::handle name) {
    std::string n = py::str(name);
    ThreadState t = state();
    if (n == "_current_config") return std::move(t.configs);
    if (n == "_current_overriden_config") return std::move(t.records);
    if (n == "_current_scan_names") return std::move(t.scan_names);
    if (n == "_current_pipeline_and_run_ids") return std::move(t.pipelines);
    raise(PyExc_AttributeError, "module 'kirv.config' has no attribute '" + n + "'");
}

}  // namespace

void init(py::module_& m) {
    m.doc() = "\nArgument configuration\n";
    for (const char* name : {"contextlib", "json", "uuid", "dataclasses"}) m.attr(name) = mod(name);
    m.attr("dataclass") = cached_attr("dataclasses", "dataclass");
    m.attr("wraps") = cached_attr("functools", "wraps");
    m.attr("signature") = cached_attr("inspect", "signature");
    m.attr("Signature") = cached_attr("inspect", "Signature");
    m.attr("Path") = cached_attr("pathlib", "Path");
    for (const char* name : {"Callable", "Dict", "List", "Optional", "Union"}) m.attr(name) = typing_attr(name);
    py::object bias_params = import_from("kirv.biasparams", "BiasParams");
    m.attr("BiasParams") = bias_params;

    auto* s = new State();
    s->module = m;
    s->main_ident = cached_attr("threading", "main_thread")().attr("ident").cast<unsigned long>();

    // The JSON encoder that also writes data classes (as the dict of their fields).
    py::dict encoder_ns;
    encoder_ns["default"] = method(kModule, "DataclassEnhancedJSONEncoder", "default", {p("self"), p("o")},
                                   [](Args& a) { return encoder_default(a[0], a[1]); });
    s->encoder = make_class(kModule, "DataclassEnhancedJSONEncoder",
                            py::make_tuple(cached_attr("json", "JSONEncoder")), encoder_ns);
    m.attr("DataclassEnhancedJSONEncoder") = s->encoder;

    py::object str_type = py::reinterpret_borrow<py::object>((PyObject*)&PyUnicode_Type);
    DataclassOptions frozen;
    frozen.frozen = true;
    s->pipeline_details =
        make_dataclass(kModule, "PipelineDetails", {field("name", str_type), field("run_id", str_type)}, py::dict(),
                       frozen);
    m.attr("PipelineDetails") = s->pipeline_details;

    // The state's module attributes give the calling thread's state.
    def(m, "__getattr__", {p("name")}, [](Args& a) { return thread_attribute(a.named("name")); });
    def(m, "__dir__", {}, [](Args&) -> py::object {
        py::list names(py::dict(global().module.attr("__dict__")).attr("keys")());
        for (const char* n : {"_current_config", "_current_overriden_config", "_current_scan_names",
                              "_current_pipeline_and_run_ids"})
            names.append(n);
        return builtin("sorted")(names);
    });
    py::dict annotations;
    annotations["_current_pipeline_and_run_ids"] = typing_attr("List")[s->pipeline_details];
    m.attr("__annotations__") = annotations;

    s->config_block = make_config_block();
    s->pipeline_block = make_pipeline_block();
    g_state = s;

    py::object path_like = typing_attr("Union")[py::make_tuple(str_type, cached_attr("pathlib", "Path"))];
    py::object dict_type = typing_attr("Dict");
    py::object optional = typing_attr("Optional");

    def(m, "kirv_config", {p("src").ann(path_like)}, [](Args& a) { return global().config_block(a[0]); });
    def(m, "kirv_pipeline_details", {p("pipeline_name").ann(str_type), p("run_id").def(py::none()).ann(optional[str_type])},
        [](Args& a) { return global().pipeline_block(a[0], a[1]); }, nullptr, s->pipeline_details);
    def(m, "load_config", {p("src").ann(path_like)}, [](Args& a) { return load_config(a[0]); },
        "Load a configuration", dict_type);
    def(m, "get_config", {}, [](Args&) { return get_config(); }, nullptr, dict_type);
    def(m, "get_function_config", {}, [](Args&) { return get_function_config(); }, kFunctionConfigDoc,
        optional[dict_type]);
    def(m, "get_pipeline_details", {}, [](Args&) { return get_pipeline_details(); }, nullptr,
        optional[s->pipeline_details]);
    def(m, "clear_config", {}, [](Args&) {
        clear_config();
        return none();
    });

    py::dict mappings;
    mappings["bias_params"] = bias_params;
    m.attr("INSTANCE_MAPPINGS") = mappings;

    py::object callable = typing_attr("Callable");
    def(m, "_build_actual_config",
        {p("function_sig").ann(cached_attr("inspect", "Signature")), p("arg_names").ann(typing_attr("List")[str_type]),
         p("current_wrapped_args").ann(dict_type), p("default_params").def(py::none()).ann(optional[dict_type])},
        [](Args& a) {
            std::vector<py::object> names;
            for (auto name : a[1]) names.push_back(py::reinterpret_borrow<py::object>(name));
            py::dict current = PyDict_Check(a[2].ptr()) ? py::reinterpret_borrow<py::dict>(a[2]) : py::dict(a[2]);
            return py::object(build_actual_config(a[0].attr("parameters"), names, current, a[3]));
        });
    def(m, "use_config_section_for_missing_args", {p("section_name").ann(str_type)},
        [callable](Args& a) {
            py::object section_name = a[0];
            FunctionSpec spec;
            spec.name = "inner";
            spec.qualname = "use_config_section_for_missing_args.<locals>.inner";
            spec.module = kModule;
            spec.params = {p("fn").ann(callable)};
            return make_function(std::move(spec), [section_name](Args& b) { return wrap(b[0], section_name); });
        },
        kSectionDecoratorDoc);
    def(m, "use_config_for_missing_args", {p("fn").ann(callable)}, [](Args& a) { return wrap(a[0], py::object()); },
        kDecoratorDoc);
}

KIRV_MODULE("kirv.config", init);

}  // namespace kirv::config
