// The scan frame of a snapshot, for every scan method (kirv.snapshots and its scan file).
//
//     return kirv::snapshots::run_scan(self, "BIAS_METRICS", "scan_bias_metrics", [&] {
//         py::object pipeline = kirv::snapshots::pipeline_class("BiasMetricsScanPipeline")(...);
//         pipeline.attr("run")();
//         return kirv::snapshots::ScanRun{py::make_tuple(pipeline), pipeline};
//     });
//
// Check everything that can be checked before calling `run_scan` (dataset kind, model, backend,
// comparison dataset, measure names, pipeline classes): a refusal then leaves no scan record.
#pragma once

#include <functional>

#include "interp/interp.hpp"

namespace kirv::snapshots {

namespace py = pybind11;

// What a scan's pipelines left: every pipeline run, in run order, and the one whose segments,
// issues and aggregates the scan returns.
struct ScanRun {
    py::tuple pipelines;
    py::object reported;
};

// Raises `SCAN_STARTED` (the snapshot, a new reference dictionary, `ScanType_.<scan_type>`), reads
// the scan record the start handler left in it ("scan"; `KeyError` when none did), runs `body`,
// raises `SCAN_FINISHED` (the snapshot, the record, the list of pipelines, and `method_name` unless
// it is null) and returns the reported pipeline's three tables. When anything fails after the
// start, the scan record is completed as failed with an end time and the error goes on unchanged.
py::object run_scan(py::handle snapshot, const char* scan_type, const char* method_name,
                    const std::function<ScanRun()>& body);

// `output_to_dataframe`: one data frame per element of `output`, in order.
py::tuple output_to_dataframe(py::handle output);

// The pipeline class `name` that scans build: the attribute of `kirv.snapshots` of that name (taken
// from `kirv.pipelines`); `NotImplementedError` naming `method` and the class when the build has none.
py::object pipeline_class(const char* method, const char* name);

// The class text of the snapshot's dataset refusal: "The snapshot (class <...>) does  not contain ...".
[[noreturn]] void refuse_dataset_kind(py::handle dataset);


// What a new snapshot checks before it is recorded (kirv/snapshot_readings.cpp): the base and the
// comparison dataset read each column they both hold, and the target, as values of one kind (the
// comparison dataset takes the base dataset's categorical or continuous reading where that changes
// no value, with a warning), and a precalculated model's table holds every feature of both as the
// dataset reads it. Refused with `ValueError` naming each column otherwise.
void check_readings(py::handle snapshot);

// The scan methods of `Snapshot`, added to its class namespace (kirv/snapshot_scans.cpp).
void add_scan_methods(py::dict& ns);

}  // namespace kirv::snapshots
