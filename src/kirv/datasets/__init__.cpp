// The dataset package: the dataset types, the builders and the conditional probabilities under
// one roof.
#include "interp/interp.hpp"

namespace kirv::datasets {

namespace py = pybind11;
using namespace kirv::interp;

void init(py::module_& m) {
    m.attr("BiasDataset") = import_from("kirv.datasets.bias_dataset", "BiasDataset");
    m.attr("SimpleDataset") = import_from("kirv.datasets.simple_dataset", "SimpleDataset");
    py::module_ abstract = require("kirv.datasets.abstract_dataset");
    for (const char* name : {"AbstractDataset", "PredictionCache", "DatasetSegment"}) m.attr(name) = abstract.attr(name);

    // The builders load the data-frame datasets, which read the names bound above from this package.
    py::module_ builders = require("kirv.datasets.builders");
    for (const char* name : {"SimpleDatasetBuilder", "BiasDatasetBuilder"}) m.attr(name) = builders.attr(name);
    py::module_ utils = require("kirv.datasets.utils");
    if (py::hasattr(utils, "calculate_conditional_probs"))
        m.attr("calculate_conditional_probs") = utils.attr("calculate_conditional_probs");
    m.attr("DataBackend") = import_from("kirv.datasets.backend", "DataBackend");

    std::vector<std::string> all;
    for (const char* name : {"AbstractDataset", "SimpleDataset", "BiasDataset", "SimpleDatasetBuilder",
                             "BiasDatasetBuilder", "calculate_conditional_probs", "DataBackend", "PredictionCache",
                             "DatasetSegment"})
        if (py::hasattr(m, name)) all.emplace_back(name);
    set_all(m, all);
}

KIRV_PACKAGE("kirv.datasets", init);

}  // namespace kirv::datasets
