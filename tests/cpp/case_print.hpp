// Printed parameters of parameterised tests. GoogleTest lists each case (and names a failing one) with
// its parameter; a struct it cannot print shows as its raw bytes, pointers to its vectors' storage
// included, so the text changes from run to run and says nothing. Each case struct gets a
// `PrintTo(const Case&, std::ostream*)` beside it that writes its members with `fields`; the values are
// written here the same way for every suite and never depend on an address.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace case_print {

// The shortest text that reads back as the same double, written as Python writes a float but without
// a trailing ".0": 0.1, 100, 90.10000000000001, 5000000000000002, 1e+16, 1e-05, -0, nan, -inf.
inline std::string number(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buffer[400];
    int digits = 1;
    for (; digits < 17; ++digits) {
        std::snprintf(buffer, sizeof buffer, "%.*e", digits - 1, v);
        if (std::strtod(buffer, nullptr) == v) break;
    }
    std::snprintf(buffer, sizeof buffer, "%.*e", digits - 1, v);
    const int exponent = std::atoi(std::strchr(buffer, 'e') + 1);
    // Positional between 1e-4 and 1e16, with as many decimals as the shortest digits need.
    if (exponent >= -4 && exponent < 16)
        std::snprintf(buffer, sizeof buffer, "%.*f", std::max(digits - 1 - exponent, 0), v);
    return buffer;
}

// A text in double quotes, with quotes, backslashes and every byte outside printable ASCII escaped
// (NUL as \000, a UTF-8 "é" as \303\251), so that every character shows and the text ends where the
// quote does.
inline std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c >= 0x7f) {
                    char octal[5];
                    std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned>(c));
                    out += octal;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

template <class T>
std::string text(const T& value);
template <class T>
std::string text(const std::vector<T>& values);
template <class T, std::size_t N>
std::string text(const T (&values)[N]);

inline std::string text(const char* s) { return s ? quoted(s) : "null"; }
inline std::string text(const std::string& s) { return quoted(s); }

// Values in braces. A run of more than three equal values is written once with its length
// ("128 (5000 times)"); after 32 entries the rest is only counted.
template <class T>
std::string sequence(const T* values, std::size_t n) {
    constexpr std::size_t kMaxEntries = 32;
    std::string out = "{";
    std::size_t entries = 0, i = 0;
    while (i < n) {
        std::size_t run = 1;
        // Runs compare the printed values: NaNs make one run, 0 and -0 stay apart.
        const std::string item = text(values[i]);
        while (i + run < n && text(values[i + run]) == item) ++run;
        if (entries == kMaxEntries) {
            out += ", ... " + std::to_string(n - i) + " more values";
            break;
        }
        if (entries) out += ", ";
        if (run > 3) {
            out += item + " (" + std::to_string(run) + " times)";
        } else {
            out += item;  // a short run is written value by value
            run = 1;
        }
        ++entries;
        i += run;
    }
    return out + "}";
}

template <class T>
std::string text(const std::vector<T>& values) {
    return sequence(values.data(), values.size());
}

template <class T, std::size_t N>
std::string text(const T (&values)[N]) {
    return sequence(values, N);
}

// Numbers as numbers (bytes included, which GoogleTest would print as characters), flags as words;
// any other type by GoogleTest's printer, which finds a `PrintTo` beside the type.
template <class T>
std::string text(const T& value) {
    if constexpr (std::is_same_v<T, bool>) return value ? "true" : "false";
    else if constexpr (std::is_floating_point_v<T>) return number(static_cast<double>(value));
    else if constexpr (std::is_integral_v<T>) return std::to_string(value);
    else return ::testing::PrintToString(value);
}

// `{name: value, ...}` with each value written by `text`.
inline void fields(std::ostream* os, std::initializer_list<std::pair<const char*, std::string>> members) {
    *os << '{';
    bool first = true;
    for (const auto& [name, value] : members) {
        *os << (first ? "" : ", ") << name << ": " << value;
        first = false;
    }
    *os << '}';
}

// A case over a strided column of mask bytes: its name, the bytes, where the column starts, its
// length and stride, and what the kernel should answer.
template <class Case>
void byte_column_fields(const Case& c, std::ostream* os) {
    fields(os, {{"what", text(c.what)},
                {"bytes", text(c.bytes)},
                {"offset", text(c.offset)},
                {"n", text(c.n)},
                {"stride", text(c.stride)},
                {"expected", text(c.expected)}});
}

}  // namespace case_print
