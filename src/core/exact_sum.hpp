// The sum of many doubles rounded once: the exact sum of the values, rounded to the nearest double
// (ties to even). Being exact until that one rounding, it does not depend on the order in which the
// values are added, nor on how they are split among partial sums that are merged afterwards: the same
// values in any order give the same digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kirv::core {

// A fixed-point accumulator that holds every finite double's bits: 68 digits of 32 bits (2,176 bits,
// from the smallest subnormal's weight 2^-1074 up past the largest double times 2^40 values), each
// held in a signed 64-bit word so that additions need no carry for a while. Adding a value splits its
// 53-bit significand over the two digits its exponent points at; the carries are settled every few
// hundred additions, before a word could overflow.
class ExactSum {
public:
    // Adds a value; NaN and the infinities are left out.
    void add(double x) {
        put(x);
        if (++pending_ == kCarryEvery) settle();
    }

    // Adds `transform(v)` for every value v of `values`, leaving out the results that are NaN or
    // infinite (so a transform may pass those on as they are).
    template <class Transform>
    void add_each(const double* values, std::size_t n, Transform transform) {
        // Four accumulators taking turns: consecutive additions then touch different words and
        // need not wait for each other. Each settles after every kCarryEvery additions of its own.
        ExactSum part[4];
        constexpr std::size_t kBlock = 4 * kCarryEvery;
        for (std::size_t start = 0; start < n; start += kBlock) {
            const std::size_t end = n - start < kBlock ? n : start + kBlock;
            std::size_t i = start;
            for (; i + 4 <= end; i += 4)
                for (int k = 0; k < 4; ++k) part[k].put(transform(values[i + k]));
            for (; i < end; ++i) part[0].put(transform(values[i]));
            for (ExactSum& s : part) s.settle();
        }
        for (const ExactSum& s : part) merge(s);
    }

    // Adds every value of `values` that is finite.
    void add(const double* values, std::size_t n) {
        add_each(values, n, [](double x) { return x; });
    }

    // Adds what another accumulator holds.
    void merge(const ExactSum& other);

    // The exact sum rounded to the nearest double (ties to even); 0 for no values, and an infinity
    // when the sum lies beyond the largest double.
    double value() const;

private:
    // Adds a value to the words, without counting it towards the next settling.
    void put(double x) {
        std::uint64_t bits;
        static_assert(sizeof bits == sizeof x, "a double is 64 bits");
        std::memcpy(&bits, &x, sizeof bits);
        const unsigned biased = static_cast<unsigned>((bits >> 52) & 0x7ff);
        if (biased == 0x7ff) return;  // NaN or an infinity
        std::uint64_t significand = bits & ((std::uint64_t(1) << 52) - 1);
        // The value is significand * 2^(e - 1074), e counted from the subnormals' exponent.
        unsigned e = 0;
        if (biased) {
            significand |= std::uint64_t(1) << 52;
            e = biased - 1;
        }
        const unsigned at = e >> 5, shift = e & 31;
        // significand * 2^shift = high * 2^32 + low; a negative value subtracts both.
        const std::int64_t sign = -static_cast<std::int64_t>(bits >> 63);  // 0 or -1
        const auto low = static_cast<std::int64_t>((significand << shift) & 0xffffffffu);
        const auto high = static_cast<std::int64_t>(significand >> (32 - shift));
        digits_[at] += (low ^ sign) - sign;
        digits_[at + 1] += (high ^ sign) - sign;
    }

    static constexpr int kDigits = 68;
    static constexpr int kCarryEvery = 511;  // each addition moves a word by less than 2^53
    void settle();
    std::int64_t digits_[kDigits] = {};
    int pending_ = 0;
};

// The exactly rounded sum of the finite values of `values` (NaN and the infinities left out).
double exact_sum(const double* values, std::size_t n);

}  // namespace kirv::core
