// Condition strings evaluated over the columns of a data frame.
//
// The grammar of `core/condition.hpp` is compared natively over the columns' buffers with the
// semantics of the frame library's expression evaluator (`DataFrame.eval`): the same rows are
// selected, and columns whose comparisons can be missing (nullable extension types) give a
// nullable mask. Column types without a native kernel have that one clause evaluated by the frame
// library; conditions outside the grammar are left to the frame library altogether.
#pragma once

#include "core/condition.hpp"
#include "interp/interp.hpp"

namespace kirv::datasets::frame_condition {

namespace py = pybind11;

// The row mask of `condition` over `frame` as `DataFrame.eval` gives it: a boolean series labelled
// like the frame's rows. Conditions outside the grammar go to `frame.eval` itself, and so do its
// errors (an unknown column, a syntax error).
py::object eval_mask(py::handle frame, py::handle condition);

// Raises TypeError, naming the type, for a condition that is not a text: the frame library's
// evaluator hands such a value back unchanged, which would count or select as something else.
void require_condition_text(py::handle condition);

// The row pass of `eval_mask` without the series: `values` a NumPy boolean array of the selected
// rows, `missing` one of the rows whose truth value is missing (a null handle unless the mask is
// nullable), `name` the series name. False when the condition is left to the frame library.
bool eval_values(py::handle frame, py::handle condition, py::object& values, py::object& missing, py::object& name);

// The restricted evaluator: a NumPy boolean array, one entry per row in row order. Malformed
// conditions raise IndexError (missing words), ValueError (value or operator) or KeyError (column).
py::object query_mask(py::handle frame, const std::string& condition);

// A text as UTF-8; raises ValueError for a text without a UTF-8 form (a lone surrogate).
std::string utf8_text(py::handle text);

// A column's label between back quotes, as a condition names it (by the label's text). Raises
// ValueError naming the column for a label a condition cannot name: an empty text, or one holding a
// back quote or a line break (the frame library cannot read such a name back either).
std::string quoted_column(py::handle label);

// The text of one clause with its column quoted and its value escaped; raises ValueError for a
// name that cannot be written (back quote, line break) and for a NaN value.
std::string write_clause(const std::string& column, core::condition::Op op, py::handle value, bool negated = false);

}  // namespace kirv::datasets::frame_condition
