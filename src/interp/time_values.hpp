// Dates, times and durations read as numbers: what a measure, a statistic or a model is given for a
// column of points in time or of durations.
#pragma once

#include <cstdint>
#include <string>

#include "interp/interp.hpp"

namespace kirv::interp {

// Whether `values` (a series, an index or an array) holds points in time, with or
// without a time zone, or durations: NumPy's, pandas' and Arrow-backed types alike.
bool holds_times(py::handle values);

// The values of such a column as numbers: a point in time as seconds since 1970-01-01 00:00:00 UTC
// (one without a time zone taken as UTC, one with a zone at its instant in UTC), a duration as
// seconds, whatever the unit they are stored in; float64, NaN where a value is missing. A series
// comes back as a series with the same index and name, anything else as a NumPy array. Any other
// column is returned as it is (the same object).
py::object times_as_seconds(py::handle values);

// A column type of dates (with or without a time zone) or durations as the frame library holds a
// column of them: `kind` 'M' for dates, 'm' for durations, 0 for any other type; `zoned` for
// pandas' zoned dates; `unit` the unit its values count ("s", "ms", "us", "ns").
struct TimeDtype {
    char kind = 0;
    bool zoned = false;
    std::string unit;
};
TimeDtype time_dtype(py::handle dtype);

// Nanoseconds in one count of such a unit ("s", "ms", "us", "ns"); 0 for any other unit.
std::int64_t unit_nanoseconds(const std::string& unit);

// The values of a column of dates (with or without a time zone) or durations as the counts of its
// unit from the epoch (a zoned date at its instant in universal time): a contiguous int64 array,
// without a copy where the column's own buffer is one, the missing marker INT64_MIN where a value is
// missing (NaT). Null for any other column. `values` is a series or an array.
py::object time_ints(py::handle values);

// The same counts as the segment trees compare them: float64, NaN where a value is missing.
py::object time_counts(py::handle values);

// The largest whole count whose floating-point value is at most `cut`: the values at or below it
// are those whose floating-point counts are at or below `cut`.
std::int64_t count_at_most(double cut);

// A cut point between the counts of a column of dates or durations (of type `dtype`) as the date or
// duration a rule writes, of the column's unit and zone; null for any other type. Every count from
// `floor` (the largest count of the rows being split at or below the cut) to `count_at_most(cut)`
// splits those rows as the cut does (read `floor` from `time_ints`: two counts of nanoseconds can
// share a floating-point value); of them, the one that is a whole number of the largest of a day,
// an hour, a minute, a second, a millisecond and a microsecond (a day only where no zone shifts it),
// so that the rule reads plainly. Without a floor (`has_floor` false), `count_at_most(cut)` itself.
py::object time_threshold(py::handle dtype, double cut, bool has_floor, std::int64_t floor);

// Whether `value` is a date, a time or a duration (of the interpreter, NumPy or the frame library).
bool is_time_value(py::handle value);

}  // namespace kirv::interp
