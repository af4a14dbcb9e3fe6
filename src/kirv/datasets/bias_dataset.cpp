// The bias dataset: a simple dataset that also carries a protected attribute.
#include "interp/generic.hpp"
#include "interp/interp.hpp"

namespace kirv::datasets::bias_dataset {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

const char* kModule = "kirv.datasets.bias_dataset";

// Stands in as the body of the abstract members below; a super() call that reaches it gets None.
py::object no_body(Args&) { return py::none(); }

}  // namespace

void init(py::module_& m) {
    // Both imports come first, since the base class and the column type variable are needed to
    // build the namespace. `S` is the variable the abstract dataset already uses, so the protected
    // columns share its column type.
    py::object base = import_from("kirv.datasets.simple_dataset", "SimpleDataset");
    py::object S = import_from("kirv.datasets.abstract_dataset", "S");
    py::dict ns;
    ns["__doc__"] = "Abstract bias dataset class";
    ns["protected_name"] = abstract_property(
        method(kModule, "BiasDataset", "protected_name", {p("self")}, no_body, nullptr, cached_attr("builtins", "str")));
    // Three per-split views and one of all rows, each declared as a column of type S.
    for (const char* name : {"protected_training", "protected_validation", "protected_testing", "protected"})
        ns[name] = abstract_property(method(kModule, "BiasDataset", name, {p("self")}, no_body, nullptr, S));
    ns["get_protected_metric_calculation_params"] =
        abstract(method(kModule, "BiasDataset", "get_protected_metric_calculation_params",
                        {p("self"), p("mask", "").ann(cached_attr("builtins", "str"))}, no_body, nullptr,
                        typing_attr("Any")));
    // Only the new members are in `ns`; the abstract members inherited from the base still have to
    // be implemented by a concrete bias dataset.
    m.attr("BiasDataset") = make_generic_subclass(m, "BiasDataset", base, ns);
}

KIRV_MODULE("kirv.datasets.bias_dataset", init);

}  // namespace kirv::datasets::bias_dataset
