// The segment-tree package: publishes the concrete segment trees under their public names. The
// drift and metric trees exist over data frames and over dataset objects with the same class name
// in their modules; the package tells them apart by a suffix.
#include "interp/interp.hpp"

namespace kirv::algorithms {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

struct Export {
    const char* public_name;
    const char* module;
    const char* class_name;
};

// In the order the package binds them. A tree whose module is not part of this build, or does not
// define the class yet, is passed over.
const Export kExports[] = {
    {"KirvConceptDriftDecisionTree", "kirv.algorithms.concept_drift_decision_tree", "KirvConceptDriftDecisionTree"},
    {"KirvDriftDecisionTreePandas", "kirv.algorithms.drift_decision_tree", "KirvDriftDecisionTree"},
    {"KirvDriftDecisionTreeDataset", "kirv.algorithms.drift_dataset_decision_tree", "KirvDriftDecisionTree"},
    {"KirvMetricDecisionTreeDataset", "kirv.algorithms.metric_dataset_decision_tree", "KirvMetricDecisionTree"},
    {"KirvMetricDecisionTreePandas", "kirv.algorithms.metric_decision_tree", "KirvMetricDecisionTree"},
    {"KirvCorrelationDecisionTree", "kirv.algorithms.bias_decision_trees", "KirvCorrelationDecisionTree"},
    {"KirvProxyDecisionTree", "kirv.algorithms.bias_decision_trees", "KirvProxyDecisionTree"},
    {"KirvSkewDecisionTree", "kirv.algorithms.bias_decision_trees", "KirvSkewDecisionTree"},
};

const char* const kAll[] = {"KirvDriftDecisionTreeDataset", "KirvDriftDecisionTreePandas",
                            "KirvMetricDecisionTreeDataset", "KirvMetricDecisionTreePandas",
                            "KirvConceptDriftDecisionTree", "KirvCorrelationDecisionTree",
                            "KirvProxyDecisionTree", "KirvSkewDecisionTree"};

void init(py::module_& m) {
    for (const auto& e : kExports) {
        if (!is_registered(e.module)) continue;
        py::module_ tree_module = require(e.module);
        if (py::hasattr(tree_module, e.class_name)) m.attr(e.public_name) = tree_module.attr(e.class_name);
    }
    std::vector<std::string> all;
    for (const char* name : kAll)
        if (py::hasattr(m, name)) all.emplace_back(name);
    set_all(m, all);
}

}  // namespace

KIRV_PACKAGE("kirv.algorithms", init);

}  // namespace kirv::algorithms
