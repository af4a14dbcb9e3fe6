// Dates, times and durations as seconds (see time_values.hpp).
#include "interp/time_values.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/columns.hpp"

namespace kirv::interp {

namespace {

// Turns columns of dates and durations into numbers, and a numeric cut back into a date or
// duration. A column is recognised by the kind of its dtype, 'M' for dates and 'm' for durations.
// times_as_seconds gives seconds as doubles; time_ints gives the integer counts in the column's
// own unit, time_counts gives those as doubles, and time_threshold takes a cut on that same scale.
// Zoned times are read as UTC instants on both paths. time_ints, time_counts and time_threshold
// answer with a null object for a dtype or unit they do not handle, so callers must test for it
// before use.
char kind_of_dtype(py::handle dtype) {
    if (dtype.is_none() || !py::hasattr(dtype, "kind")) return 0;
    py::object kind = dtype.attr("kind");
    if (!PyUnicode_Check(kind.ptr())) return 0;
    const std::string k = kind.cast<std::string>();
    return k.size() == 1 ? k[0] : 0;
}

// Judges by the dtype alone: a list of dates, or an object column holding them, gives 0.
char time_kind(py::handle values) {
    if (!values || values.is_none()) return 0;
    const char k = kind_of_dtype(py::getattr(values, "dtype", py::none()));
    return k == 'M' || k == 'm' ? k : 0;
}

// Counts of one of the units a second divides into evenly; 0 for any other unit.
std::int64_t per_second(const std::string& unit) {
    if (unit == "s") return 1;
    if (unit == "ms") return 1000;
    if (unit == "us") return 1000000;
    if (unit == "ns") return 1000000000;
    if (unit == "ps") return 1000000000000;
    if (unit == "fs") return 1000000000000000;
    // The largest count here, 10^18, still fits in 64 signed bits.
    if (unit == "as") return 1000000000000000000;
    return 0;
}

// The values as a NumPy array of datetime64 or timedelta64 (zoned times as their UTC instants).
py::array numpy_times(py::handle values, char kind) {
    py::object np = mod("numpy");
    py::object dtype = values.attr("dtype");
    // A plain NumPy dtype carries no zone, so the values need no series.
    if (py::isinstance(dtype, cached_attr("numpy", "dtype"))) return np.attr("asarray")(values);
    // pandas' and Arrow's types: through a series, whose accessor knows their zone.
    py::object series = py::isinstance(values, cached_attr("pandas", "Series"))
                            ? py::reinterpret_borrow<py::object>(values)
                            : cached_attr("pandas", "Series")(values, py::arg("copy") = false);
    // Converting to UTC before dropping the zone keeps the instant: 12:00 at +02:00 becomes 10:00.
    // Dropping the zone first would keep the local clock time, and leaving it on would make
    // to_numpy return objects.
    if (kind == 'M' && !py::object(series.attr("dt").attr("tz")).is_none())
        series = series.attr("dt").attr("tz_convert")("UTC").attr("dt").attr("tz_localize")(py::none());
    py::array out = np.attr("asarray")(series.attr("to_numpy")());
    // to_numpy may still return objects for some column types; these are cast explicitly, to
    // nanoseconds.
    if (kind_of_dtype(out.dtype()) != kind)
        out = np.attr("asarray")(series.attr("astype")(kind == 'M' ? "datetime64[ns]" : "timedelta64[ns]"));
    return out;
}

}  // namespace

bool holds_times(py::handle values) { return time_kind(values) != 0; }

// Arrow-backed types match neither branch, so time_ints gives null for them, although
// times_as_seconds can convert them.
TimeDtype time_dtype(py::handle dtype) {
    TimeDtype out;
    if (py::isinstance(dtype, cached_attr("pandas", "DatetimeTZDtype"))) {
        out.kind = 'M';
        out.zoned = true;
        out.unit = py::str(dtype.attr("unit")).cast<std::string>();
    } else if (py::isinstance(dtype, cached_attr("numpy", "dtype"))) {
        const char k = kind_of_dtype(dtype);
        if (k != 'M' && k != 'm') return out;
        out.kind = k;
        out.unit = py::str(cached_attr("numpy", "datetime_data")(dtype)[py::int_(0)]).cast<std::string>();
    }
    return out;
}

// Unlike per_second this has no entry for units finer than a nanosecond; 0 means unsupported, and
// the callers test for it before dividing by the result.
std::int64_t unit_nanoseconds(const std::string& unit) {
    if (unit == "ns") return 1;
    if (unit == "us") return 1000;
    if (unit == "ms") return 1000000;
    if (unit == "s") return 1000000000;
    return 0;
}

py::object time_ints(py::handle values) {
    if (!values || values.is_none()) return py::object();
    const TimeDtype type = time_dtype(py::getattr(values, "dtype", py::none()));
    if (!type.kind || unit_nanoseconds(type.unit) == 0) return py::object();
    py::object np = mod("numpy");
    py::object ints;
    if (type.zoned) {
        // The frame library's zoned dates: their counts from the epoch in universal time.
        py::object array = py::isinstance(values, cached_attr("pandas", "Series")) ? py::object(values.attr("array"))
                                                                                    : py::reinterpret_borrow<py::object>(values);
        ints = array.attr("asi8");
    } else {
        ints = np.attr("asarray")(values);
        // The view reinterprets the raw bytes, so a column in foreign byte order is brought to the
        // machine's order first; nothing is copied when it is already native. NaT comes out as the
        // smallest int64.
        ints = ints.attr("astype")(ints.attr("dtype").attr("newbyteorder")("="), py::arg("copy") = false).attr("view")("i8");
    }
    return np.attr("ascontiguousarray")(ints, py::arg("dtype") = "int64");
}

py::object time_counts(py::handle values) {
    py::object ints = time_ints(values);
    if (!ints) return ints;
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> counts = ints;
    const auto n = static_cast<std::size_t>(counts.size());
    py::array_t<double> out(static_cast<py::ssize_t>(n));
    {
        // The loop works on raw buffers that `counts` and `out` keep alive, so other Python
        // threads may run; no Python call may be added inside this block.
        py::gil_scoped_release unlocked;
        // The 1 stands where times_as_seconds passes the counts per second, so the values stay in
        // the column's unit.
        core::columns::counts_to_seconds(counts.data(), n, 1, out.mutable_data());
    }
    return std::move(out);
}

// The largest count whose value as a double is at most `cut`: 3.7 gives 3 and -3.2 gives -4. Above
// 2^53 doubles skip integers, so a cut of 9007199254740992 gives 9007199254740993, which rounds to
// the same double. The result thus agrees with comparisons made on the doubles of time_counts.
std::int64_t count_at_most(double cut) {
    constexpr double kTop = 9.2e18;
    auto t = static_cast<std::int64_t>(std::floor(std::max(-kTop, std::min(kTop, cut))));
    while (static_cast<double>(t + 1) <= cut) ++t;
    while (static_cast<double>(t) > cut) --t;
    return t;
}

py::object time_threshold(py::handle dtype, double cut, bool has_floor, std::int64_t floor) {
    const TimeDtype type = time_dtype(dtype);
    const std::int64_t per = unit_nanoseconds(type.unit);
    if (!type.kind || per == 0 || std::isnan(cut)) return py::object();
    std::int64_t count = count_at_most(cut);
    // With a floor, the cut may move down to a rounder value as long as it does not fall below the
    // floor. In seconds, a count of 90061 with a floor of 90000 fails on whole days (86400) and
    // settles on whole hours: 25 * 3600 = 90000.
    if (has_floor && floor <= count) {
        // Day, hour, minute, second, millisecond and microsecond in nanoseconds; coarsest first,
        // because the first step that fits wins.
        const std::int64_t steps_ns[] = {86400000000000, 3600000000000, 60000000000, 1000000000, 1000000, 1000};
        for (std::int64_t step_ns : steps_ns) {
            // Whole days are counted in UTC, and a UTC midnight is generally not midnight in the
            // column's zone.
            if (type.zoned && step_ns == steps_ns[0]) continue;
            // Skips steps finer than the unit, such as a millisecond for a column in seconds.
            if (step_ns % per != 0) continue;
            const std::int64_t step = step_ns / per;
            // Integer division cuts towards zero, so negative counts are rounded away from it to
            // keep the result at or below the count: -61 with a step of 60 gives -(120 / 60) * 60
            // = -120.
            const std::int64_t rounded = count >= 0 ? count / step * step : -((-count + step - 1) / step) * step;
            if (rounded >= floor) {
                count = rounded;
                break;
            }
        }
    }
    py::object pd = mod("pandas");
    py::str unit(type.unit);
    if (type.zoned)  // a count of the unit from the epoch in universal time, shown in the column's zone
        return pd.attr("Timestamp")(count, py::arg("unit") = unit, py::arg("tz") = "UTC").attr("tz_convert")(dtype.attr("tz"));
    return pd.attr(type.kind == 'M' ? "Timestamp" : "Timedelta")(count, py::arg("unit") = unit);
}

// For single values, not columns. Python's datetime derives from date, and the pandas Timestamp
// and Timedelta derive from the standard classes, so they pass as well; a bare time of day does
// not.
bool is_time_value(py::handle v) {
    return py::isinstance(v, cached_attr("datetime", "date")) || py::isinstance(v, cached_attr("datetime", "timedelta")) ||
           py::isinstance(v, cached_attr("numpy", "datetime64")) || py::isinstance(v, cached_attr("numpy", "timedelta64"));
}

py::object times_as_seconds(py::handle values) {
    const char kind = time_kind(values);
    if (!kind) return py::reinterpret_borrow<py::object>(values);
    py::object np = mod("numpy");
    py::array times = numpy_times(values, kind);
    py::tuple unit = np.attr("datetime_data")(times.dtype());
    const std::string name = unit[0].cast<std::string>();
    std::int64_t per = per_second(name);
    // The second item is the multiple in the dtype. For datetime64[10ms] it is 10, so the values
    // are cast to single milliseconds and `per` stays 1000; minutes have `per` 0, are cast to
    // seconds and continue with 1.
    if (per == 0 || unit[1].cast<long long>() != 1) {
        // Multiples of a unit and units coarser than a second (minutes, days...): NumPy's exact
        // conversion to the unit itself for the fractions of a second, to seconds for the others.
        const std::string target = per > 1 ? name : "s";
        times = times.attr("astype")(std::string(kind == 'M' ? "datetime64[" : "timedelta64[") + target + "]");
        per = per > 1 ? per : 1;
    }
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> counts =
        np.attr("ascontiguousarray")(times.attr("astype")(times.dtype().attr("newbyteorder")("="))).attr("view")("i8");
    const auto n = static_cast<std::size_t>(counts.size());
    // Takes the shape of the counts, so a matrix stays a matrix.
    py::array_t<double> seconds(counts.request().shape);
    {
        py::gil_scoped_release unlocked;
        core::columns::counts_to_seconds(counts.data(), n, per, seconds.mutable_data());
    }
    // A series comes back as a series with its index and name, so that it still aligns with its
    // table; other inputs give a bare array.
    if (py::isinstance(values, cached_attr("pandas", "Series")))
        return cached_attr("pandas", "Series")(seconds, py::arg("index") = values.attr("index"),
                                               py::arg("name") = values.attr("name"), py::arg("copy") = false);
    return std::move(seconds);
}

}  // namespace kirv::interp
