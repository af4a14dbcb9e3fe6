// The simple dataset: features, a target and optional predictions. Adds nothing to the interface.
#include "interp/generic.hpp"
#include "interp/interp.hpp"

namespace kirv::datasets::simple_dataset {

namespace py = pybind11;
using namespace kirv::interp;

void init(py::module_& m) {
    py::dict ns;
    ns["__doc__"] = "Abstract simple dataset class";
    m.attr("SimpleDataset") =
        make_generic_subclass(m, "SimpleDataset", import_from("kirv.datasets.abstract_dataset", "AbstractDataset"), ns);
}

KIRV_MODULE("kirv.datasets.simple_dataset", init);

}  // namespace kirv::datasets::simple_dataset
