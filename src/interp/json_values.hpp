// Values as the standard JSON writer takes them, for records written as JSON.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "interp/interp.hpp"

namespace kirv::interp {

// Which tables a conversion writes out: every array, series and frame (values kept as records), or
// only arrays and series of a few values, as settings are (a threshold pair given as an array), so
// that data handed to a call is never copied into a record of its arguments.
enum class Tables { All, SettingsOnly };
constexpr std::size_t kMaxSettingValues = 64;

// What a conversion does with single values JSON has no form for (a date, a duration, a period, a
// decimal, bytes: what pandas counts as a scalar) and with data class instances: leaves them for the
// writer to refuse, or, as a record of a call's arguments does, writes each such value as its text
// (as rules and records name a column labelled by it) and an instance as the mapping of its fields.
enum class Scalars { AsGiven, AsText };

// A copy of `value` that JSON can hold: containers copied (tuples as lists), NumPy scalars as plain
// numbers, arrays and series as lists, data frames as lists of records (column -> value), dict keys
// that are NumPy scalars as plain ones. With `finite_only`, NaN and infinite numbers become None, so
// that the text is JSON any reader accepts. Other values (and the tables `tables` leaves out) are
// left for the writer to refuse, but for what `scalars` writes as text. A value that contains itself
// is refused with ValueError, and nesting deeper than the interpreter's recursion limit with
// RecursionError.
py::object json_ready(py::handle value, bool finite_only, Tables tables = Tables::All,
                      Scalars scalars = Scalars::AsGiven);

// Whether the standard JSON writer (with `encoder` as its encoder class, when given) writes `value`:
// false for the TypeError and OverflowError it raises on what it cannot write; its other errors
// (a value that contains itself) propagate.
bool json_writable(py::handle value, py::handle encoder = py::handle());

// The JSON text of a table, `frame.to_json(orient=orient)`, with the values of the columns named
// `label_columns` (each value a column label, or a list of them) written as the texts that name
// those columns, as rules and records name them: the table writer would give a date as a count of
// milliseconds, a number label as a number, and fail on a period. A missing value (None, NaN) stays
// missing; a column the table lacks is passed over. The table itself is left as it is.
py::object table_json(py::handle frame, const char* orient, std::initializer_list<const char*> label_columns);

}  // namespace kirv::interp
