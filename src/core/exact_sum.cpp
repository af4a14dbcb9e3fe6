#include "core/exact_sum.hpp"

#include <cmath>

namespace kirv::core {

namespace {
constexpr std::int64_t kBase = std::int64_t(1) << 32;
}

void ExactSum::settle() {
    // Each word keeps its low 32 bits (0 to 2^32 - 1) and hands the rest, of either sign, to the next
    // one up; the top word keeps the sign of the whole sum.
    for (int i = 0; i + 1 < kDigits; ++i) {
        const std::int64_t carry = digits_[i] >> 32;  // the floor of the word over 2^32
        digits_[i] -= carry * kBase;
        digits_[i + 1] += carry;
    }
    pending_ = 0;
}

void ExactSum::merge(const ExactSum& other) {
    ExactSum settled = other;
    settled.settle();
    settle();
    for (int i = 0; i < kDigits; ++i) digits_[i] += settled.digits_[i];
    settle();
}

double ExactSum::value() const {
    ExactSum s = *this;
    s.settle();
    bool negative = false;
    if (s.digits_[kDigits - 1] < 0) {
        // A negative sum: its magnitude, in digits of 0 to 2^32 - 1 again.
        negative = true;
        for (std::int64_t& d : s.digits_) d = -d;
        s.settle();
    }
    int top = kDigits - 1;
    while (top >= 0 && s.digits_[top] == 0) --top;
    if (top < 0) return 0.0;
    using U128 = unsigned __int128;
    auto digit = [&](int i) { return static_cast<U128>(static_cast<std::uint64_t>(s.digits_[i])); };
    // The three highest digits (at least 65 significant bits once there are three) and whether any
    // bit below them is set: enough to round to 53 bits.
    U128 v;
    int weight;  // the exponent of v's lowest bit
    bool sticky = false;
    if (top >= 2) {
        v = (digit(top) << 64) | (digit(top - 1) << 32) | digit(top - 2);
        weight = 32 * (top - 2) - 1074;
        for (int i = 0; i < top - 2 && !sticky; ++i) sticky = s.digits_[i] != 0;
    } else {
        v = top == 1 ? (digit(1) << 32) | digit(0) : digit(0);
        weight = -1074;
    }
    const auto high = static_cast<std::uint64_t>(v >> 64);
    const int bits = high ? 128 - __builtin_clzll(high) : 64 - __builtin_clzll(static_cast<std::uint64_t>(v));
    const int shift = bits > 53 ? bits - 53 : 0;
    U128 significand = v >> shift;
    if (shift) {
        const U128 rest = v & ((U128(1) << shift) - 1), half = U128(1) << (shift - 1);
        if (rest > half || (rest == half && (sticky || (significand & 1)))) ++significand;
    }
    // At most 2^53: exact as a double; ldexp rounds nothing but overflows to an infinity.
    const double magnitude = std::ldexp(static_cast<double>(static_cast<std::uint64_t>(significand)), weight + shift);
    return negative ? -magnitude : magnitude;
}

double exact_sum(const double* values, std::size_t n) {
    ExactSum s;
    s.add(values, n);
    return s.value();
}

}  // namespace kirv::core
