// Stage and status of a snapshot.
#include "interp/interp.hpp"

namespace kirv::snapshot_stage {

namespace py = pybind11;
using namespace kirv::interp;

void init(py::module_& m) {
    const char* module = "kirv.snapshot_stage";
    m.attr("Enum") = mod("enum").attr("Enum");
    // kirv.snapshots looks up PRE_PRODUCTION and INITIAL by name for the defaults of its stage and
    // status fields, so renaming either one stops the Snapshot class from being made.
    m.attr("SnapshotStage") =
        make_enum(module, "SnapshotStage", {{"PRE_PRODUCTION", py::int_(0)}, {"PRODUCTION", py::int_(1)}});
    m.attr("SnapshotStatus") = make_enum(module, "SnapshotStatus", {{"INITIAL", py::int_(0)}, {"FINAL", py::int_(1)}});
}

KIRV_MODULE("kirv.snapshot_stage", init);

}  // namespace kirv::snapshot_stage
