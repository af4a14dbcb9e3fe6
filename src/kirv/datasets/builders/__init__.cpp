// The dataset builders package: the simple builder, then the bias builder built on it.
#include "interp/interp.hpp"

namespace kirv::datasets::builders::package {

namespace py = pybind11;
using namespace kirv::interp;

void init(py::module_& m) {
    m.attr("SimpleDatasetBuilder") =
        import_from("kirv.datasets.builders.simple_dataset_builder", "SimpleDatasetBuilder");
    m.attr("BiasDatasetBuilder") = import_from("kirv.datasets.builders.bias_dataset_builder", "BiasDatasetBuilder");
    set_all(m, {"SimpleDatasetBuilder", "BiasDatasetBuilder"});
}

KIRV_PACKAGE("kirv.datasets.builders", init);

}  // namespace kirv::datasets::builders::package
