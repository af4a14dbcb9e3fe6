// Readable names for the cases of parameterised tests: without them each case is listed by the bytes of
// its parameter (pointers included, so the names even change between builds).
#pragma once

#include <gtest/gtest.h>

#include "case_print.hpp"

#include <string>
#include <vector>

namespace case_names {

// A description as a test name: letters and digits kept, every other run of characters one underscore.
inline std::string identifier(const std::string& text) {
    std::string out;
    for (char c : text) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (word) out += c;
        else if (!out.empty() && out.back() != '_') out += '_';
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out.empty() ? "empty" : out;
}

// A number as part of a name, written as its printed value is: 1.25 -> 1p25, -0.5 -> minus0p5,
// 1e-300 -> 1eminus300, NaN -> nan.
inline std::string number(double v) {
    std::string text = case_print::number(v), out;
    for (char c : text) {
        if (c == '.') out += 'p';
        else if (c == '-') out += "minus";
        else if (c != '+') out += c;
    }
    return identifier(out);
}

inline std::string numbers(const std::vector<double>& values) {
    if (values.empty()) return "none";
    std::string out;
    for (double v : values) out += (out.empty() ? "" : "_") + number(v);
    return out;
}

// The generator for cases that carry their description in a member `what`.
struct ByWhat {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return identifier(info.param.what);
    }
};

}  // namespace case_names
