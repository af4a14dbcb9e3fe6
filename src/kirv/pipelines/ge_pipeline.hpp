// What a snapshot's expectation scan checks of its arguments before the scan starts.
#pragma once

#include "interp/interp.hpp"

namespace kirv::pipelines::ge_pipeline {

namespace py = pybind11;

// Refuses, with TypeError, a source of expectation results that is of the wrong kind: the one that
// would be used (results first, then a validator, then a context with a suite name) must be the
// Great Expectations object it stands for, and a suite name given with any of them is text. Whether
// any source is given at all is not checked here.
void check_source_types(py::handle validator, py::handle context, py::handle suite_name, py::handle results);

// Refuses (ValueError) a validator that is over the data of another dataset than `dataset`: the one
// `get_validator` made for another dataset object. Its suite would be run on that data and reported
// as `who`'s (a scan of the snapshot of `dataset`). A validator made elsewhere is taken as given, and
// none when `results` are given (they are used in its place).
void check_validator_data(const char* who, py::handle dataset, py::handle validator, py::handle results);

}  // namespace kirv::pipelines::ge_pipeline
