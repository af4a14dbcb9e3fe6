// What the recording handlers use of the project module.
#pragma once

#include "interp/interp.hpp"

namespace kirv::projects {

namespace py = pybind11;

// The KPI dictionary as stored with the project record: JSON without NaN (interp::json_ready with
// finite numbers only), or None for None.
py::object kpis_for_storage(py::handle kpis);

}  // namespace kirv::projects
