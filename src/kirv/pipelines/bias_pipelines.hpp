// What the modules of the bias-repair pipelines share: the baseline, debias, evaluate-debias,
// resample repair and protected-attribute inference pipelines (data_pipeline.cpp,
// debias_pipeline.cpp, evaluate_debias_pipeline.cpp, repair_pipeline.cpp,
// infer_protected_pipeline.cpp).
#pragma once

#include "interp/interp.hpp"

namespace kirv::bias_pipelines {

namespace py = pybind11;

// The warning a pipeline logs when the model it is given is fitted already.
extern const char* kFittedModelWarning;

// `kirv.pipelines.data_pipeline.DataPipeline` (the module is initialised on first use).
py::object data_pipeline_class();

// `DataPipeline.init_steps(self)`: the default baseline steps when the pipeline has none.
void baseline_steps(py::handle self);

// A shallow copy of a pipeline that runs on its own: its results (issues, data issues, aggregates,
// segments, child pipelines) and its step list are new lists, so running the copy leaves what the
// original collected as it was.
py::object fresh_copy(py::handle pipeline);

// The identified-segment lookups of the debias and evaluate-debias pipelines: the store's
// `all_segment_labels`, and the training rows (features, target, protected values) of one segment.
py::object identify_segment_all_labels(py::handle self);
py::object identify_segment_by_label(py::handle self, py::handle name);

// Before a run of the debias or repair pipeline `self` (named `who`): a store whose bias parameters
// name another of its dataset's columns as the protected attribute, or whose dataset's rows hold no
// row of one of the protected groups, fails the run at once, the pipeline's state FAILED, with the
// error naming the cause (a store without dataset or bias parameters is not checked).
void refuse_one_group(py::handle self, const char* who);

// The pipeline given to `who` as `parameter` ("identify_pipeline", "repair_pipeline"), checked
// before anything is built: a pipeline class instead of an instance, or one of the library's
// pipelines whose `TYPE` is not `kind` ("identify", "repair"), is refused (TypeError) naming what
// the parameter must be. A pipeline or step of the caller's own classes passes.
void require_pipeline_kind(const char* who, const char* parameter, py::handle pipeline, const char* kind);

}  // namespace kirv::bias_pipelines
