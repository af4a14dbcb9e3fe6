// The bias parameters checked against the data they are used on.
#pragma once

#include <string>

#include "interp/interp.hpp"

namespace kirv::biasparams {

namespace py = pybind11;

// The distinct values of `values` (an array), at most ten of them, as their representations joined
// by commas ("..." after the tenth), or "no values" when it holds none.
std::string held_values(py::handle values);

// Warns, for each of the outcome labels `positive` and `negative` that is given (not None), when no
// label and no prediction of `dataset` equals it: every rate over that outcome is then empty and
// the metrics that count it have no value to report. The warning names `who` (the caller), the
// parameter (`positive_name`, `negative_name`), the label and the values the labels and
// predictions hold. `stacklevel` is as `PyErr_WarnEx` takes it.
void warn_absent_outcomes(const std::string& who, py::handle dataset, const char* positive_name, py::handle positive,
                          const char* negative_name, py::handle negative, int stacklevel);

// The bias parameters as `dataset` holds the columns they name. Where the builder that made it read
// the target, or the protected column, as texts from values of other kinds (whole numbers that no
// 64-bit integer type holds, values of several kinds), the outcome labels, or the privileged and
// unprivileged values, given as such values are read the same way: each as the text it is written as
// (the number 2**70 as "1180591620717411303424"). `params` itself when nothing is read otherwise.
py::object as_held(py::handle params, py::handle dataset);

// An outcome label as `dataset` holds its target (see `as_held`).
py::object label_as_held(py::handle label, py::handle dataset);

}  // namespace kirv::biasparams
