// The comparison of two datasets into data issues, with what it tested, for the pipeline step that
// turns its findings into issues and aggregates.
#pragma once

#include "interp/interp.hpp"

namespace kirv::kirv_dataissues::core {

namespace py = pybind11;

// The switches and filters of a comparison (a filter of None lets every name pass).
struct Switches {
    py::object search_for_missing_features, search_for_unknown_features;
    py::object identical_feature_filter, range_feature_filter;
    py::object missing_category_feature_filter, unknown_category_feature_filter;
};

struct DatasetComparison {
    py::list issues;  // DataIssue records, in the order of the checks
    // How many names each check examined (0 for a check that was switched or filtered off).
    long missing_features_tested = 0, unknown_features_tested = 0, identical_tested = 0;
    long missing_categories_tested = 0, unknown_categories_tested = 0, ranges_tested = 0;
    // name -> (minimum, maximum) of the base dataset, for every name whose range was compared.
    py::dict base_ranges;
};

DatasetComparison compare_datasets(py::handle base, py::handle comparison, const Switches& switches);

}  // namespace kirv::kirv_dataissues::core
