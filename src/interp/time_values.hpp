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

}  // namespace kirv::interp
