// What other files ask of the model wrappers (kirv.model).
#pragma once

#include <string>
#include <vector>

#include "interp/interp.hpp"

namespace kirv::model {

namespace py = pybind11;

// The columns of a precalculated model's table that hold another kind of values than the same
// columns of the frame `x` and that no builder reading of the table's column makes agree, each
// described: "'code' holds whole numbers (int64) in <asked> and text (object) in the precalculated
// table". Empty when every column of `x` the table has can be looked up.
std::vector<std::string> precalculated_mismatches(py::handle model, py::handle x, const std::string& asked);

}  // namespace kirv::model
