// Values as the standard JSON writer takes them, for records written as JSON.
#pragma once

#include <cstddef>

#include "interp/interp.hpp"

namespace kirv::interp {

// Which tables a conversion writes out: every array, series and frame (values kept as records), or
// only arrays and series of a few values, as settings are (a threshold pair given as an array), so
// that data handed to a call is never copied into a record of its arguments.
enum class Tables { All, SettingsOnly };
constexpr std::size_t kMaxSettingValues = 64;

// A copy of `value` that JSON can hold: containers copied (tuples as lists), NumPy scalars as plain
// numbers, arrays and series as lists, data frames as lists of records (column -> value), dict keys
// that are NumPy scalars as plain ones. With `finite_only`, NaN and infinite numbers become None, so
// that the text is JSON any reader accepts. Other values (and the tables `tables` leaves out) are
// left for the writer to refuse. A value that contains itself is refused with ValueError, and
// nesting deeper than the interpreter's recursion limit with RecursionError.
py::object json_ready(py::handle value, bool finite_only, Tables tables = Tables::All);

// Whether the standard JSON writer (with `encoder` as its encoder class, when given) writes `value`:
// false for the TypeError and OverflowError it raises on what it cannot write; its other errors
// (a value that contains itself) propagate.
bool json_writable(py::handle value, py::handle encoder = py::handle());

}  // namespace kirv::interp
