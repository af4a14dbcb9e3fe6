// What the snapshot module uses of the recording handlers.
#pragma once

#include "interp/interp.hpp"

namespace kirv::db::handlers {

namespace py = pybind11;

// Refuses (interp::check_storable_text) a text of a new snapshot that its records would hold and the
// database cannot store: its name, pipeline and run, significant features, the names of its
// datasets and their columns, and its model's name and label. Called before anything is recorded.
void check_storable_snapshot(py::handle snapshot);

// The records that a new snapshot's creation stores, noted from the start of its creation event to
// its end, so that a failure on the way (a handler that raises after others stored their records)
// can take every one of them away again: a failed creation leaves no row behind. Made on the stack
// around the event; the charting functions note their summaries and profiles into it.
class CreationRecords {
public:
    CreationRecords();
    ~CreationRecords();
    CreationRecords(const CreationRecords&) = delete;
    CreationRecords& operator=(const CreationRecords&) = delete;

    // Removes what the creation stored: the snapshot record, and the data, model, project, histogram
    // summary and feature-profile records it made that no other snapshot refers to by then; records
    // that existed before are kept. Clears the snapshot's identifier.
    void discard(py::handle snapshot);

    struct Made;

private:
    Made* made_;
};

// Notes a histogram summary or feature profile record (its identifier) that the charting functions
// stored, for the snapshot creation in progress in this thread; nothing outside one.
void note_created_summary(py::handle id);
void note_created_profile(py::handle id);

}  // namespace kirv::db::handlers
