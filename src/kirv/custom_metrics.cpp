// Decorators that fit a user's metric function to the metric calling convention: keyword
// arguments of fixed names in, a one-entry dict keyed by the metric's name out.
#include "interp/interp.hpp"
#include "interp/wrapping.hpp"

namespace kirv::custom_metrics {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

// Goes into the module field of the decorators and wrappers built here. The registration at the
// end of the file repeats the same literal, so a rename has to change both.
const char* kModule = "kirv.custom_metrics";

// PyUnicode_Type is a static type object that this code doesn't own, so it is borrowed; stealing
// it would drop a reference that was never taken.
py::object str_type() { return py::reinterpret_borrow<py::object>((PyObject*)&PyUnicode_Type); }

// A `(*args, **kwargs)` function that carries the identity of `wrapped` (functools.wraps). As for an
// interpreter wrapper, `inspect.signature` follows `__wrapped__`, while `inspect.getfullargspec`
// reads the wrapper's own `(*args, **kwargs)`: a decorator stacked on it sees a function that
// accepts every keyword.
py::object wrapper_around(py::object wrapped, const char* name, const std::string& qualname, Impl impl) {
    FunctionSpec spec;
    spec.name = name;
    spec.qualname = qualname;
    spec.module = kModule;
    // The order fixes what an Impl reads: index 0 is the tuple of positional arguments, index 1
    // the dict of keywords. Both wrappers in this file rely on it.
    spec.params = {p_args(), p_kwargs()};
    return wraps_transparent(make_function(std::move(spec), std::move(impl)), wrapped);
}

// Moves the value of `src` to `target` and drops the keywords `f` cannot take, then calls `f`.
py::object call_mapped(const py::object& f, const py::str& target, const py::str& src, const py::tuple& args,
                       const py::dict& given) {
    // Copying a py::dict copies the handle, not the contents, so the rename below edits the dict
    // passed in.
    py::dict kwargs = given;  // the call's own dict, as an interpreter wrapper would receive it
    // Without the source keyword nothing is renamed, and the function's own default or
    // missing-argument error applies. Only keywords are mapped; positional arguments pass through
    // unchanged.
    if (kwargs.contains(src)) {
        // The value is held in an owning object because the deletion drops the dict's reference to
        // it. Deleting before storing also matters when both names are equal: with target "pred"
        // and source "pred" the value is put back, whereas storing first would then delete it. A
        // target keyword already present is overwritten.
        py::object value = kwargs[src];
        PyDict_DelItem(kwargs.ptr(), src.ptr());
        kwargs[target] = value;
    }
    py::object spec = mod("inspect").attr("getfullargspec")(f);
    // Filtering is left to the innermost wrapper of a stack, since the outer ones see a function
    // that takes every keyword. Take m(y_hat, y) under "label" to "y", then "pred" to "y_hat"
    // outermost, called with pred=1, label=2, data=3. The outer wrapper passes on label=2, data=3,
    // y_hat=1; the inner one renames label to y, drops data and calls m with y_hat=1, y=2.
    if (spec.attr("varkw").is_none()) {
        py::object accepted = spec.attr("args");
        // The accepted entries go into a fresh dict because removing entries from a dict while
        // iterating over it is not allowed.
        py::dict kept;
        for (auto item : kwargs)
            if (PySequence_Contains(accepted.ptr(), item.first.ptr()) == 1) kept[item.first] = item.second;
        kwargs = kept;
    }
    // A null result means a Python exception is set, which error_already_set carries on to the
    // caller. Otherwise the result is a new reference, so it is stolen rather than borrowed.
    PyObject* r = PyObject_Call(f.ptr(), args.ptr(), kwargs.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace

// The decorator that maps the keyword `src_keyword` of a call onto the parameter `target_keyword`.
py::object keyword_map_decorator(const py::str& target_keyword, const py::str& src_keyword) {
    FunctionSpec spec;
    spec.name = "keyword_map_decorator";
    // Every decorator made here reports this qualified name, including those from the table-driven
    // factories, because they all go through this function.
    spec.qualname = "keyword_map_decorator_factory.<locals>.keyword_map_decorator";
    spec.module = kModule;
    spec.params = {p("f")};
    // Both strings are captured by value, so the decorator keeps its own references and can be
    // applied to several functions after the factory has returned.
    return make_function(std::move(spec), [target_keyword, src_keyword](Args& a) -> py::object {
        py::object f = a[0];
        return wrapper_around(
            f, "wrapped_function", "keyword_map_decorator_factory.<locals>.keyword_map_decorator.<locals>.wrapped_function",
            [f, target_keyword, src_keyword](Args& b) {
                return call_mapped(f, target_keyword, src_keyword, b.tuple_at(0), b.dict_at(1));
            });
    });
}

// Passes the arguments on unfiltered, so it belongs outside the keyword decorators. For err(y)
// with "pred" mapped to "y" inside, a call with pred=0.2, label=1 drops label and gives {"err":
// value}. With the order reversed, the keyword wrapper sees a function that accepts everything and
// forwards label, and err raises a TypeError.
py::object custom_metric(py::object metric) {
    return wrapper_around(metric, "wrapped_metric", "custom_metric.<locals>.wrapped_metric", [metric](Args& b) {
        py::object name = metric.attr("__name__");  // before the call: a nameless callable never runs
        PyObject* r = PyObject_Call(metric.ptr(), b[0].ptr(), b[1].ptr());
        if (!r) throw py::error_already_set();
        py::dict out;
        out[name] = py::reinterpret_steal<py::object>(r);
        return py::object(out);
    });
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

namespace {

// One row describes one Python-level decorator factory.
struct KeywordDecorator {
    const char* name;
    // Name of the factory's single argument as Python callers see it. Changing it breaks calls
    // that pass it by keyword, such as actual_values(akeyword="y").
    const char* parameter;
    // The fixed keyword under which the metric's caller supplies the value.
    const char* src_keyword;
    const char* doc;
};

const std::vector<KeywordDecorator>& keyword_decorators() {
    // Built on the first call and kept for the life of the process, so references to its rows stay
    // valid. A new row is enough to add another decorator to the module.
    static const std::vector<KeywordDecorator> table = {
        {"prediction_values", "target_keyword", "pred",
         "A decorator that maps the value of the 'pred' keyword argument to a specified target keyword.\n\n"
         "    Args:\n        target_keyword (str): name of the metric function's parameter that receives the "
         "predictions.\n\n    Returns:\n        Callable: the decorator.\n    "},
        {"actual_values", "akeyword", "label",
         "A decorator that allows a keyword argument to be mapped to the actual values argument used in the metric "
         "calculations.\n\n    Args:\n        akeyword (str): name of the metric function's parameter that receives "
         "the actual values.\n\n    Returns:\n        Callable: the decorator.\n    "},
        {"protected_values", "akeyword", "protected",
         "A decorator that allows a keyword argument to be mapped to the protected values argument used in the "
         "metric calculations.\n\n    Args:\n        akeyword (str): name of the metric function's parameter that "
         "receives the protected values.\n\n    Returns:\n        Callable: the decorator.\n    "},
        {"data_values", "akeyword", "data",
         "A decorator that allows a keyword argument to be mapped to the data values argument used in the metric "
         "calculations.\n\n    Args:\n        akeyword (str): name of the metric function's parameter that receives "
         "the feature data.\n\n    Returns:\n        Callable: the decorator.\n    "},
        {"positive_outcome", "akeyword", "positive_outcome_label",
         "A decorator that allows a keyword argument to be mapped to the positive outcome argument used in the "
         "metric calculations.\n\n    Args:\n        akeyword (str): name of the metric function's parameter that "
         "receives the positive outcome label.\n\n    Returns:\n        Callable: the decorator.\n    "},
        {"negative_outcome", "akeyword", "negative_outcome_label",
         "A decorator that allows a keyword argument to be mapped to the negative outcome argument used in the "
         "metric calculations.\n\n    Args:\n        akeyword (str): name of the metric function's parameter that "
         "receives the negative outcome label.\n\n    Returns:\n        Callable: the decorator.\n    "},
        {"privileged_class", "akeyword", "privileged",
         "A decorator that allows a keyword argument to be mapped to the privileged argument used in the metric "
         "calculations.\n\n    Args:\n        akeyword (str): name of the metric function's parameter that receives "
         "the privileged group.\n\n    Returns:\n        Callable: the decorator.\n    "},
        {"unprivileged_class", "akeyword", "unprivileged",
         "A decorator that allows a keyword argument to be mapped to the unprivileged argument used in the metric "
         "calculations.\n\n    Args:\n        akeyword (str): name of the metric function's parameter that receives "
         "the unprivileged group.\n\n    Returns:\n        Callable: the decorator.\n    "},
    };
    return table;
}

}  // namespace

void init(py::module_& m) {
    // These attributes are set for lookups from Python; the C++ code here doesn't read them back
    // from the module.
    m.attr("wraps") = mod("functools").attr("wraps");
    m.attr("inspect") = mod("inspect");
    py::object callable = typing_attr("Callable");
    m.attr("Callable") = callable;

    def(m, "keyword_map_decorator_factory",
        {p("target_keyword").ann(str_type()), p("src_keyword").ann(str_type())},
        [](Args& a) { return keyword_map_decorator(py::str(a[0]), py::str(a[1])); },
        "A decorator factory that allows a function to be decorated such\n"
        "    that one key word is mapped to another.\n\n"
        "    Args:\n"
        "        target_keyword (str): the name of the decorated function's parameter that receives the value.\n"
        "        src_keyword (str): the keyword under which the caller passes the value.\n\n"
        "    Returns:\n"
        "        Callable: a decorator whose wrapper renames the keyword and drops the keywords the function\n"
        "        cannot accept.\n    ",
        callable);

    def(m, "custom_metric", {p("custom_metric_callable").ann(callable)},
        [](Args& a) { return custom_metric(a[0]); },
        "A decorator that allows an arbritray function to be decorated to return a dictionary keyed on the "
        "function name.\n\n"
        "    Args:\n        custom_metric_callable (Callable): the metric function.\n\n"
        "    Returns:\n        Callable: a function returning {name of the metric: its value}.\n    ",
        callable);

    for (const auto& d : keyword_decorators()) {
        // Created per row and captured by value, since the factory runs long after this loop has
        // ended. For the first row, prediction_values("y_hat") gives the same mapping as
        // keyword_map_decorator_factory("y_hat", "pred").
        py::str src(d.src_keyword);
        def(m, d.name, {p(d.parameter).ann(str_type())},
            [src](Args& a) { return keyword_map_decorator(py::str(a[0]), src); }, d.doc, callable);
    }
}

KIRV_MODULE("kirv.custom_metrics", init);

}  // namespace kirv::custom_metrics
