// What the snapshot module uses of the recording handlers.
#pragma once

#include "interp/interp.hpp"

namespace kirv::db::handlers {

namespace py = pybind11;

// Refuses (interp::check_storable_text) a text of a new snapshot that its records would hold and the
// database cannot store: its name, pipeline and run, significant features, the names of its
// datasets and their columns, and its model's name and label. Called before anything is recorded.
void check_storable_snapshot(py::handle snapshot);

// A new snapshot whose creation failed after its record was stored (a later handler of the
// creation event raised): removes its snapshot record, and the data and model records that storing
// it made and nothing else refers to, then clears the snapshot's identifier. Records that existed
// before, and content-keyed summaries and profiles, are kept.
void discard_created_snapshot(py::handle snapshot);

// A new snapshot whose creation completed: what was noted to undo it is dropped.
void keep_created_snapshot(py::handle snapshot);

}  // namespace kirv::db::handlers
