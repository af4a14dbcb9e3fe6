// The dataset package: the dataset types, the builders and the conditional probabilities under
// one roof.
#include "interp/interp.hpp"

namespace kirv::datasets {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

// Whether `name` (a package that may have no code of its own) is part of this build.
bool in_build(const std::string& name) {
    if (is_registered(name)) return true;
    for (auto& n : registered_modules())
        if (n.rfind(name + ".", 0) == 0) return true;
    return false;
}

}  // namespace

void init(py::module_& m) {
    m.attr("BiasDataset") = import_from("kirv.datasets.bias_dataset", "BiasDataset");
    m.attr("SimpleDataset") = import_from("kirv.datasets.simple_dataset", "SimpleDataset");
    py::module_ abstract = require("kirv.datasets.abstract_dataset");
    for (const char* name : {"AbstractDataset", "PredictionCache", "DatasetSegment"}) m.attr(name) = abstract.attr(name);

    bool builders = in_build("kirv.datasets.builders");
    if (builders) {
        py::module_ b = require("kirv.datasets.builders");
        for (const char* name : {"SimpleDatasetBuilder", "BiasDatasetBuilder"})
            if (py::hasattr(b, name)) m.attr(name) = b.attr(name);
    }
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
