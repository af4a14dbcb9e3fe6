// The data-issue record, one finding about the data itself (a feature or a category that one of two
// datasets lacks, a value beyond the other's range), and its fluent builder.
#include "interp/interp.hpp"

namespace kirv::kirv_dataissues::data_issues {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

// Publishes a frozen record type and a chainable builder for it as a Python module. The builder
// keeps its state as plain attributes on the Python instance: `__init__` goes through `reset`,
// which sets them to None, a setter overwrites one and hands back the same instance, and `build`
// passes the current values to the record's constructor. Building leaves the attributes as they
// are, so a reused builder carries old values into the next issue until they are overwritten or
// `reset`.
const char* kModule = "kirv.kirv_dataissues.data_issues";

// The builder's attributes, in the order `reset` clears them.
const char* const kBuilderFields[] = {"issue_name", "feature_name", "segment", "value"};

// Returns the builder itself, so a chain can start from `reset`.
py::object reset(py::handle self) {
    for (const char* f : kBuilderFields) py::setattr(self, f, py::none());
    return py::reinterpret_borrow<py::object>(self);
}

// A setter that stores its argument under `field` and returns the builder.
py::object set_and_chain(py::handle self, const char* field, py::handle value) {
    py::setattr(self, field, value);
    return py::reinterpret_borrow<py::object>(self);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

void init(py::module_& m) {
    py::object dataclass = cached_attr("dataclasses", "dataclass");
    py::object Union = typing_attr("Union");
    m.attr("dataclass") = dataclass;
    m.attr("Union") = Union;
    py::object str_t = builtin("str"), float_t = builtin("float");
    py::object str_or_float = Union[py::make_tuple(str_t, float_t)];

    py::dict ns;
    ns["__doc__"] = "\n    A simple data class to represent a data issue found by a pipeline in the data, such as\n"
                    "    \"unknown_category\".\n    ";
    // Frozen makes assignment to a field of a finished issue raise; a changed issue has to be
    // built anew.
    DataclassOptions frozen;
    frozen.frozen = true;
    py::object DataIssue = make_dataclass(
        kModule, "DataIssue",
        {field("name", str_t), field("feature", str_t), field("value", str_or_float), field("segment", str_t)}, ns,
        frozen);
    m.attr("DataIssue") = DataIssue;

    const char* cls = "DataIssueBuilder";
    auto meth = [cls](const char* name, std::vector<Param> params, Impl impl, const char* doc = nullptr,
                      py::object returns = py::object()) {
        return method(kModule, cls, name, std::move(params), std::move(impl), doc, std::move(returns));
    };
    // `param` is the keyword Python callers use, `field` the attribute that is written, and the
    // two may differ: `add_feature_name(issue_name="age")` sets `feature_name` to "age". The inner
    // lambda copies the `field` pointer, which stays valid after `init` returns because the
    // callers pass string literals.
    auto setter = [&](const char* name, const char* param, py::object type, const char* field) {
        return meth(name, {p("self"), p(param).ann(type)},
                    [field](Args& a) { return set_and_chain(a[0], field, a[1]); });
    };
    // A new dict, so the builder's entries do not land in the namespace given to the record class.
    ns = py::dict();
    ns["__doc__"] = "A builder for the Issue class";
    ns["__init__"] = meth("__init__", {p("self")}, [](Args& a) {
        reset(a[0]);
        // Python raises a TypeError when `__init__` returns anything but None, so the builder that
        // `reset` returns is dropped here.
        return py::object(py::none());
    });
    ns["reset"] = meth("reset", {p("self")}, [](Args& a) { return reset(a[0]); },
                       "\n        Reset the builder\n\n        :return: this instance of the builder, its data reset\n        ");
    ns["add_issue_name"] = setter("add_issue_name", "issue_name", str_t, "issue_name");
    // The parameter bears the name `issue_name`, as callers pass it by that keyword.
    ns["add_feature_name"] = setter("add_feature_name", "issue_name", str_t, "feature_name");
    ns["add_segment"] = setter("add_segment", "asegment_name", str_t, "segment");
    ns["add_value"] = setter("add_value", "value", str_or_float, "value");
    // The lambda holds its own reference to the class, so rebinding the module's `DataIssue` does
    // not change what is built. A setter that was not called leaves None in its field.
    ns["build"] = meth(
        "build", {p("self")},
        [DataIssue](Args& a) {
            py::handle self = a[0];
            return DataIssue(py::arg("name") = self.attr("issue_name"), py::arg("feature") = self.attr("feature_name"),
                             py::arg("segment") = self.attr("segment"), py::arg("value") = self.attr("value"));
        },
        "\n        Build an issue\n\n        :return: an issue built from the data given to the builder\n        ",
        DataIssue);
    m.attr("DataIssueBuilder") = make_class(kModule, cls, py::tuple(), ns);
}

KIRV_MODULE("kirv.kirv_dataissues.data_issues", init);

}  // namespace kirv::kirv_dataissues::data_issues
