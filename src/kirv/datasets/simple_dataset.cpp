// The simple dataset: features, a target and optional predictions. Adds nothing to the interface.
#include "interp/generic.hpp"
#include "interp/interp.hpp"

namespace kirv::datasets::simple_dataset {

namespace py = pybind11;
using namespace kirv::interp;

void init(py::module_& m) {
    py::module_ abstract = require("kirv.datasets.abstract_dataset");
    py::object T = abstract.attr("T"), S = abstract.attr("S");
    py::object base = abstract.attr("AbstractDataset");
    m.attr("AbstractDataset") = base;
    m.attr("T") = T;
    m.attr("S") = S;
    py::dict ns;
    ns["__doc__"] = "Abstract simple dataset class";
    m.attr("SimpleDataset") = make_generic_class("kirv.datasets.simple_dataset", "SimpleDataset",
                                                 py::make_tuple(base[py::make_tuple(T, S)]), ns);
}

KIRV_MODULE("kirv.datasets.simple_dataset", init);

}  // namespace kirv::datasets::simple_dataset
