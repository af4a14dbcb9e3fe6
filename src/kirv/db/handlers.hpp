// What the snapshot module uses of the recording handlers.
#pragma once

#include "interp/interp.hpp"

namespace kirv::db::handlers {

namespace py = pybind11;

// A new snapshot whose creation failed after its record was stored (a later handler of the
// creation event raised): removes its snapshot record, and the data and model records that storing
// it made and nothing else refers to, then clears the snapshot's identifier. Records that existed
// before, and content-keyed summaries and profiles, are kept.
void discard_created_snapshot(py::handle snapshot);

// A new snapshot whose creation completed: what was noted to undo it is dropped.
void keep_created_snapshot(py::handle snapshot);

}  // namespace kirv::db::handlers
