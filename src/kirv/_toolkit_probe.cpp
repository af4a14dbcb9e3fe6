// Native functions of every parameter shape, made by the toolkit, beside the same bodies bound as
// plain pybind11 functions: what the toolkit's tests compare with interpreter functions of the same
// signatures, and what the call benchmarks time. Nothing of the library uses them.
#include "interp/interp.hpp"

namespace kirv::toolkit_probe {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

const char* kModule = "kirv._toolkit_probe";

// Every bound value, in table order: a function body that shows how a call was bound.
py::object bound_values(Args& a) {
    py::tuple out(a.size());
    for (size_t i = 0; i < a.size(); ++i) out[i] = a[i];
    return std::move(out);
}

struct Shape {
    const char* name;
    std::vector<Param> params;
};

std::vector<Shape> shapes() {
    using K = Kind;
    return {
        {"shape_plain", {p("a"), p("b", 2)}},
        {"shape_posonly", {p_posonly("a"), Param{"b", K::PositionalOnly}.def(py::int_(2))}},
        {"shape_kwonly", {p_kwonly("a"), p_kwonly("b", 2)}},
        {"shape_varargs", {p("a"), p_args()}},
        {"shape_varkw", {p("a"), p_kwargs("kw")}},
        {"shape_posonly_varkw", {p_posonly("a"), p_kwargs()}},
        {"shape_full",
         {p_posonly("a"), p("b"), p("c", 3), p_args(), p_kwonly("d"), p_kwonly("e", 5), p_kwargs()}},
        {"shape_wide",
         {p("a"), p("b"), p("c"), p("d"), p("e"), p("f"), p("g"), p("h"), p("i"), p("j", 10), p_kwonly("k", 11)}},
        {"shape_none", {}},
    };
}

py::object define_probe_class() {
    py::dict ns;
    ns["echo"] = method(kModule, "Probe", "echo", {p("self"), p("x")}, [](Args& a) { return a[1]; });
    ns["mixed"] = method(kModule, "Probe", "mixed", {p("self"), p("x"), p("y").def(py::none()), p_kwonly("z").def(py::none())},
                         [](Args& a) { return py::object(py::make_tuple(a[1], a[2], a[3])); });
    ns["shapes"] = classmethod(method(kModule, "Probe", "shapes", {p("cls"), p_args()},
                                      [](Args& a) { return py::object(py::make_tuple(a[0], a[1])); }));
    // The same bodies as pybind11 functions, bound as methods the way pybind11 binds its own.
    auto instance_method = [](py::cpp_function f) {
        PyObject* m = PyInstanceMethod_New(f.ptr());
        if (!m) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(m);
    };
    ns["cpp_echo"] = instance_method(py::cpp_function([](py::object, py::object x) { return x; }, py::name("cpp_echo"),
                                                      py::arg("self"), py::arg("x")));
    ns["cpp_mixed"] = instance_method(py::cpp_function(
        [](py::object, py::object x, py::object y, py::object z) { return py::make_tuple(x, y, z); },
        py::name("cpp_mixed"), py::arg("self"), py::arg("x"), py::arg("y") = py::none(), py::kw_only(),
        py::arg("z") = py::none()));
    return make_class(kModule, "Probe", py::tuple(), ns);
}

void init(py::module_& m) {
    def(m, "echo", {p("x")}, [](Args& a) { return a[0]; }, "Return x.");
    m.def("cpp_echo", [](py::object x) { return x; }, py::arg("x"));
    for (auto& s : shapes()) def(m, s.name, s.params, bound_values);
    // A body that raises, for the error paths of a call.
    def(m, "fail", {p("kind")}, [](Args& a) -> py::object {
        std::string kind = a.get<std::string>(0);
        if (kind == "value") throw py::value_error("bad value");
        if (kind == "runtime") throw std::runtime_error("broken");
        if (kind == "python") raise(PyExc_KeyError, "missing");
        if (kind == "cast") return py::int_(py::cast<int>(py::str("x")));
        return py::object();  // a null result without an error set
    });
    // Calls `fn(*args)`: recursion through native calls.
    def(m, "call", {p("fn"), p_args()}, [](Args& a) {
        PyObject* r = PyObject_Call(a[0].ptr(), a[1].ptr(), nullptr);
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    });
    m.attr("Probe") = define_probe_class();
}

}  // namespace

KIRV_MODULE("kirv._toolkit_probe", init);

}  // namespace kirv::toolkit_probe
