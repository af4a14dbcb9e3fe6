// Column kinds as the data-issue checks guess them, for the data-frame comparison.
#pragma once

#include <vector>

#include "interp/interp.hpp"

namespace kirv::kirv_dataissues::utils {

namespace py = pybind11;

// For each column of `frame`, by position: whether it counts as categorical (fewer than one distinct
// value per thousand rows, or an element type that is not one of the numeric ones).
std::vector<bool> categorical_columns(py::handle frame);

// The distinct values of a column, missing markers included, as interpreter values (the scalars
// that iterating the column gives).
py::object column_values(py::handle column);

}  // namespace kirv::kirv_dataissues::utils
