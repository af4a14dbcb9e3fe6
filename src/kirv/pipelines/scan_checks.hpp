// The argument checks that the scans of a snapshot and the pipelines they build share: threshold
// intervals, the switches that leave a side untested, sizes and counts of rows and groups, the
// leakage threshold and lists of names. Each refuses, before anything runs, a value the scan or
// the pipeline could not use, naming the argument and what is wrong with it, so that a refused
// scan leaves no scan record behind.
#pragma once

#include <string>

#include "interp/interp.hpp"

namespace kirv::checks {

namespace py = pybind11;

// ---------------------------------------------------------------------------------------------
// Numbers and switches
// ---------------------------------------------------------------------------------------------

// Whether the value is NaN (a value unequal to itself).
bool is_nan(py::handle value);

// A switch of `method` (`name`): True or False, NumPy's booleans too, and None where `none_allowed`
// (a switch whose None means "as each measure has it"). Anything else, a text such as "no"
// included, raises TypeError naming the argument: it would be read by its truth value.
void check_flag(const char* method, const char* name, py::handle value, bool none_allowed);

// Both sides of the threshold interval switched off leave nothing to test: refused with `message`
// (each pipeline family has its own text).
void refuse_both_ignored(py::handle ignore_lower, py::handle ignore_upper, const char* message);

// ---------------------------------------------------------------------------------------------
// Threshold intervals
// ---------------------------------------------------------------------------------------------

// `interval`, the threshold interval (lower, upper) of the metric or measure `name` (null: the
// default interval), as a test reads it: anything but a pair of numbers, a NaN bound (which no value
// could be tested against) and a lower bound above the upper one are refused (ValueError; TypeError
// for bounds that are not numbers).
py::object checked_interval(py::handle name, py::object interval);

// Checks, when a pipeline, a step or a scan is made, the default `interval` and every interval of
// `lookup` (a mapping from names to intervals, or None) as `checked_interval` does.
void check_thresholds(py::handle interval, py::handle lookup);

// The `thresholds` of a scan of `method`: None, or a dictionary from `kind` names to intervals, each
// checked as `checked_interval` does. Anything else raises TypeError.
void check_threshold_table(const char* method, const char* kind, py::handle thresholds);

// ---------------------------------------------------------------------------------------------
// Rows and groups
// ---------------------------------------------------------------------------------------------

// A minimum segment size as a caller gives it, returned unchanged: None, or a number of rows (of a
// whole value when `whole_rows`: an integer, or a float such as 10.0; never NaN), where 0 and every
// negative size set no minimum. A flag, a text, other objects and a size of a fractional value where
// whole rows are asked for raise TypeError, a NaN ValueError, each naming the parameter `name`.
py::object checked_segment_size(py::handle size, const char* name, bool whole_rows);

// A minimum segment size (`name`, None: derived from the rows) above the `rows` that the search of
// `method` divides: no segment could reach it, so the scan could never report one. Refused
// (ValueError) naming both numbers; `rows_text` says which rows ("validation rows", ...).
void refuse_segment_size_above_rows(const char* method, const char* name, py::handle size, py::handle rows,
                                    const char* rows_text);

// The bias parameters of `snapshot`, which a scan of `method` needs to tell the privileged from the
// unprivileged rows and the positive from the negative outcome: a snapshot without them (its
// `bias_params` None or false) is refused (ValueError) before the scan starts, saying how to give them.
// `lead` (may be null) is the text the message opens with in place of the method's name.
void require_bias_params(const char* method, py::handle snapshot, const char* lead = nullptr);

// The label encoders as a caller gives them: None, or a dictionary from feature names to encoders
// with an `inverse_transform`; anything else raises TypeError.
void check_encoders(py::handle encoders);

// The number of clusters to group rows into (`nr_groups`): None (the clustering's default), or a
// whole number of at least 1. A value of another type (a float such as NaN or infinity included)
// raises TypeError, a number below 1 ValueError; `method` (may be null) leads the message.
void check_group_count(py::handle groups, const char* method = nullptr);

// The association above which a leakage scan of `method` reports a feature (`leakage_threshold`):
// a real number, at least 0 and below 1, since an absolute association never exceeds 1. NaN and a
// number out of that range raise ValueError, anything else TypeError.
void check_leakage_threshold(const char* method, py::handle threshold);

// ---------------------------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------------------------

// The unknown names, quoted, each text name followed by the closest name of `known` when one is
// close: "'incme' (did you mean 'income'?), 'x'".
std::string quoted_with_closest(py::handle unknown, py::handle known);

// A list of names of `method`'s parameter `param` as a scan takes it: None, a single name (a list of
// one), or an iterable of names. A text or bytes value counts as one name; anything else that is not
// iterable raises TypeError. With `text_only`, names that are not texts raise TypeError too (the
// metrics and measures are named by their function names); `kind` names what the names name.
py::object name_list(const char* method, const char* param, py::handle names, const char* kind, bool text_only);

// The features of a drift scan that both datasets must hold: what follows the refusal of a
// `features` list of which `unknown` (the given names that are not features of both, in order) are
// unknown and nothing is left, or of an empty list (`unknown` empty). `common` lists the features
// both datasets hold.
std::string unknown_features_text(py::handle unknown, py::handle common);

}  // namespace kirv::checks
