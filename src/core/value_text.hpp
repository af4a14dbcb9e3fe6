// Values written as the interpreter's `str` writes them: integers in decimal, floating-point
// numbers in the shortest form that reads back to the same value, booleans, and timestamps in the
// data-frame library's form. Appends to a caller's buffer; no allocation per value.
#pragma once

#include <cstdint>
#include <string>

namespace kirv::core {

void append_int(std::string& out, int64_t v);
void append_uint(std::string& out, uint64_t v);
// `repr(float)`: "nan", "inf", "-inf", "-0.0", "1.0", "0.0001", "1e-05", "1e+16", "1.2345678901234568e+17".
void append_float(std::string& out, double v);
void append_bool(std::string& out, bool v);

// Time units of a datetime column: value = count of units since 1970-01-01 00:00:00.
enum class TimeUnit { Second, Milli, Micro, Nano };
constexpr int64_t kNaT = INT64_MIN;
// Whether `v` in `unit` lies in the years 1..9999 that the timestamp text covers (NaT counts as in range).
bool timestamp_in_range(int64_t v, TimeUnit unit);
// A timestamp's string form: "2020-01-02 03:04:05", with ".ffffff" when it has microseconds and
// three more digits when it has nanoseconds (".000000nnn" when only nanoseconds); "NaT" for the
// missing marker.
void append_timestamp(std::string& out, int64_t v, TimeUnit unit);

}  // namespace kirv::core
