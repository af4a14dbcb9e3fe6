// Interpreter text of values (see value_text.hpp).
#include "core/value_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace kirv::core {

// 24 characters hold the longest int64_t, which is 20 with its sign, so the conversion cannot run
// out of room.
void append_int(std::string& out, int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_uint(std::string& out, uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_bool(std::string& out, bool v) { out.append(v ? "True" : "False"); }

void append_float(std::string& out, double v) {
    if (std::isnan(v)) {
        out.append("nan");
        return;
    }
    if (std::isinf(v)) {
        out.append(v < 0 ? "-inf" : "inf");
        return;
    }
    // The sign bit is read instead of testing v < 0 so that negative zero gives "-0.0"; everything
    // below works on the magnitude.
    if (std::signbit(v)) out.push_back('-');
    v = std::fabs(v);
    if (v == 0) {
        out.append("0.0");
        return;
    }
    // Shortest digits that read back to the same value (the closest such when there are several),
    // as the interpreter's repr picks them.
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    char digits[24];
    int nd = 0;
    const char* p = buf;
    for (; p < r.ptr && *p != 'e'; ++p)
        if (*p != '.') digits[nd++] = *p;
    int exp10 = 0;
    // from_chars accepts a minus but not a plus, so a '+' after the 'e' is skipped first.
    std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exp10);
    // For 1234.5 the buffer holds "1.2345e+03": digits 12345, exp10 3, decpt 4.
    int decpt = exp10 + 1;  // value = 0.d1d2... x 10^decpt

    // 0.0001 has decpt -3 and stays positional, while 0.00001 has -4 and becomes "1e-05"; 1e15 has
    // 16 and stays positional, while 1e16 has 17.
    if (decpt <= -4 || decpt > 16) {
        out.push_back(digits[0]);
        if (nd > 1) {
            out.push_back('.');
            out.append(digits + 1, nd - 1);
        }
        int e = decpt - 1;
        out.push_back('e');
        out.push_back(e < 0 ? '-' : '+');
        if (e < 0) e = -e;
        if (e < 10) out.push_back('0');
        append_int(out, e);
    } else if (decpt <= 0) {
        out.append("0.");
        out.append(-decpt, '0');
        out.append(digits, nd);
    } else if (decpt < nd) {
        out.append(digits, decpt);
        out.push_back('.');
        out.append(digits + decpt, nd - decpt);
    } else {
        // All digits lie before the point: 100 has the single digit 1 and decpt 3, so two zeros
        // and ".0" follow.
        out.append(digits, nd);
        out.append(decpt - nd, '0');
        out.append(".0");
    }
}

namespace {

int64_t units_per_second(TimeUnit unit) {
    switch (unit) {
        case TimeUnit::Second: return 1;
        case TimeUnit::Milli: return 1000;
        case TimeUnit::Micro: return 1000000;
        default: return 1000000000;
    }
}

// Rounds towards negative infinity where C++ division truncates, so times before 1970 fall in the
// earlier second or day and leave a non-negative remainder.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    // Counts from 0000-03-01 instead, which puts the leap day at the end of a year that starts in
    // March.
    z += 719468;
    const int64_t era = floor_div(z, 146097);
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365; the last day of an era, 146096, gives 145999
    // / 365 = 399, not 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next civil year.
    y += (m <= 2);
}

void append_padded(std::string& out, int64_t v, int width) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    int len = static_cast<int>(r.ptr - buf);
    if (len < width) out.append(width - len, '0');
    out.append(buf, r.ptr);
}

}  // namespace

bool timestamp_in_range(int64_t v, TimeUnit unit) {
    // The marker is INT64_MIN, which read as a count of seconds would fail the range test.
    if (v == kNaT) return true;
    int64_t secs = floor_div(v, units_per_second(unit));
    // 0001-01-01 and 9999-12-31 23:59:59 in seconds since the epoch.
    return secs >= -62135596800LL && secs <= 253402300799LL;
}

// Expects a value that timestamp_in_range accepts, since the range is not checked here. With -1 in
// milliseconds, secs is -1 and frac 999, then days is -1 and sod 86399, giving "1969-12-31
// 23:59:59.999000".
void append_timestamp(std::string& out, int64_t v, TimeUnit unit) {
    if (v == kNaT) {
        out.append("NaT");
        return;
    }
    int64_t per_second = units_per_second(unit);
    int64_t secs = floor_div(v, per_second);
    int64_t frac = v - secs * per_second;  // in units, 0 <= frac < per_second
    int64_t nanos = frac * (1000000000 / per_second);
    int64_t days = floor_div(secs, 86400);
    int64_t sod = secs - days * 86400;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    append_padded(out, y, 4);
    out.push_back('-');
    append_padded(out, m, 2);
    out.push_back('-');
    append_padded(out, d, 2);
    out.push_back(' ');
    append_padded(out, sod / 3600, 2);
    out.push_back(':');
    append_padded(out, (sod / 60) % 60, 2);
    out.push_back(':');
    append_padded(out, sod % 60, 2);
    int64_t micros = nanos / 1000, nano_rest = nanos % 1000;
    if (micros) {
        out.push_back('.');
        append_padded(out, micros, 6);
        // The three extra digits continue the six before them: 1500 ns is 1 microsecond and 500
        // ns, written ".000001500".
        if (nano_rest) append_padded(out, nano_rest, 3);
    } else if (nano_rest) {
        out.push_back('.');
        append_padded(out, nano_rest, 9);
    }
}

}  // namespace kirv::core
