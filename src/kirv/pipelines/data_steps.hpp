// What the data-issue and expectation steps share: the whole-dataset segment "all" and the issues
// they report one per offending row.
#pragma once

#include <vector>

#include "interp/interp.hpp"

namespace kirv::pipelines::data_steps {

namespace py = pybind11;

// The threshold pair (NaN, NaN) of a test that reports no range.
py::tuple no_range();

// Adds the segment "all" of `dataset` to `pipeline`. The segment's mask and business rule come from
// the store's `segment_masks` and `segment_business_rules` (either store of the chain), which are
// made, with an empty mask and the rule "all", when missing; its number of samples is the dataset's.
void add_whole_dataset_segment(py::handle pipeline, py::handle dataset);

// How a check's answer becomes issues: one issue `name` on "all" per row, with `feature`, a value
// (None; the row's entry `value_columns[0]`; or, when `value_tuple`, the tuple of the row's entries
// of `value_columns`) and the row's entry `record_column` as its record.
struct RowIssues {
    const char* name;
    py::object feature;
    const char* record_column;
    std::vector<py::object> value_columns;
    bool value_tuple = false;
};

// Reports the (row label, row) pairs of `answer`: each row counts in `aggregate` as an issue found,
// and issues are built and handed to the pipeline while it keeps them. An answer that holds its rows
// as one frame is counted and read column by column.
void report_rows(py::handle pipeline, py::handle aggregate, py::handle answer, const RowIssues& shape);

}  // namespace kirv::pipelines::data_steps
