// What the recording handlers use of the project module.
#pragma once

#include "interp/interp.hpp"

namespace kirv::projects {

namespace py = pybind11;

// A copy of a KPI value that JSON can hold as it is: containers copied, NaN and infinite numbers as
// None, NumPy scalars as plain numbers. What JSON cannot hold (an array, a frame) is left for the
// writer to refuse. A value that contains itself is refused with ValueError, and nesting deeper than
// the interpreter's recursion limit with RecursionError.
py::object json_ready(py::handle value);

// The KPI dictionary as stored with the project record: `json_ready`, or None for None.
py::object kpis_for_storage(py::handle kpis);

}  // namespace kirv::projects
