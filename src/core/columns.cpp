/*
 * Converts chunks of strided columns to double, int64 or uint64, and turns integer time counts
 * into seconds. The three to_ functions share convert_to, which picks the source type and hands
 * most of them to the loop in convert. A source type without an exact integer form in the target
 * ends in a logic_error instead of a changed value. The view's size is not consulted, so the
 * caller keeps begin + count within it.
 */
#include "core/columns.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace kirv::core::columns {

namespace {

template <class S>
inline S load(const char* p) {
    // Elements may stand at any alignment, so the bytes are copied; reading through a cast pointer
    // would be undefined there.
    S v;
    std::memcpy(&v, p, sizeof(S));
    return v;
}

template <class S, class D>
void convert(const View& v, std::size_t begin, std::size_t count, D* out) {
    // The offset is computed signed because a stride may be negative.
    const char* p = v.data + static_cast<std::ptrdiff_t>(begin) * v.stride;
    if (v.stride == static_cast<std::ptrdiff_t>(sizeof(S))) {
        // Contiguous: a plain loop the compiler can vectorise.
        for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<D>(load<S>(p + i * sizeof(S)));
        return;
    }
    for (std::size_t i = 0; i < count; ++i, p += v.stride) out[i] = static_cast<D>(load<S>(p));
}

}  // namespace

std::size_t item_size(Type t) {
    switch (t) {
        case Type::Bool: case Type::I8: case Type::U8: return 1;
        case Type::I16: case Type::U16: case Type::F16: return 2;
        case Type::I32: case Type::U32: case Type::F32: return 4;
        case Type::I64: case Type::U64: case Type::F64: return 8;
    }
    return 0;
}

double half_to_double(std::uint16_t h) {
    // Ten mantissa bits and a bias of 15 make a normal value (1024 + mant) * 2^(exp - 25): 0x3C00
    // has exp 15 and mant 0, so 1024 * 2^-10 = 1. Exponent 0 holds zero and the subnormals. The
    // sign comes last, which keeps -0.
    const int exp = (h >> 10) & 0x1f;
    const int mant = h & 0x3ff;
    double v;
    if (exp == 0) v = std::ldexp(static_cast<double>(mant), -24);
    else if (exp == 31) v = mant ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    else v = std::ldexp(static_cast<double>(mant | 0x400), exp - 25);
    return (h & 0x8000) ? -v : v;
}

namespace {

// Rows of any type converted to D; `exact` types only when D is an integer type.
template <class D>
void convert_to(const View& v, std::size_t begin, std::size_t count, D* out) {
    // These flags drop the conversions D cannot hold at compile time: U64 may exceed int64, signed
    // values may be negative for uint64, and floats go to double only. A dropped case breaks out
    // to the throw at the end.
    constexpr bool to_double = std::is_same_v<D, double>, to_signed = std::is_same_v<D, std::int64_t>;
    const char* p = v.data + static_cast<std::ptrdiff_t>(begin) * v.stride;
    switch (v.type) {
        case Type::Bool:
            // A nonzero byte counts as 1, whatever its value.
            for (std::size_t i = 0; i < count; ++i, p += v.stride) out[i] = *p ? D(1) : D(0);
            return;
        case Type::U8: return convert<std::uint8_t>(v, begin, count, out);
        case Type::U16: return convert<std::uint16_t>(v, begin, count, out);
        case Type::U32: return convert<std::uint32_t>(v, begin, count, out);
        case Type::U64:
            if constexpr (!to_signed) return convert<std::uint64_t>(v, begin, count, out);
            break;
        case Type::I8:
        case Type::I16:
        case Type::I32:
        case Type::I64:
            if constexpr (to_double || to_signed) {
                switch (v.type) {
                    case Type::I8: return convert<std::int8_t>(v, begin, count, out);
                    case Type::I16: return convert<std::int16_t>(v, begin, count, out);
                    case Type::I32: return convert<std::int32_t>(v, begin, count, out);
                    default: return convert<std::int64_t>(v, begin, count, out);
                }
            }
            break;
        case Type::F16:
            if constexpr (to_double) {
                for (std::size_t i = 0; i < count; ++i, p += v.stride) out[i] = half_to_double(load<std::uint16_t>(p));
                return;
            }
            break;
        case Type::F32:
            if constexpr (to_double) return convert<float>(v, begin, count, out);
            break;
        case Type::F64:
            if constexpr (to_double) return convert<double>(v, begin, count, out);
            break;
    }
    throw std::logic_error("the column's values have no exact form of the requested type");
}

}  // namespace

void to_f64(const View& v, std::size_t begin, std::size_t count, double* out) { convert_to(v, begin, count, out); }
void to_i64(const View& v, std::size_t begin, std::size_t count, std::int64_t* out) { convert_to(v, begin, count, out); }
void to_u64(const View& v, std::size_t begin, std::size_t count, std::uint64_t* out) { convert_to(v, begin, count, out); }

void counts_to_seconds(const std::int64_t* counts, std::size_t n, std::int64_t per_second, double* out) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (per_second == 1) {
        for (std::size_t i = 0; i < n; ++i)
            out[i] = counts[i] == std::numeric_limits<std::int64_t>::min() ? nan : static_cast<double>(counts[i]);
        return;
    }
    const double unit = static_cast<double>(per_second);
    for (std::size_t i = 0; i < n; ++i) {
        // Splitting before converting keeps large counts precise, since a whole nanosecond count
        // above 2^53 would already be rounded as a double. 1500 at 1000 per second gives 1 + 500 /
        // 1000 = 1.5, and -1500 gives -1 - 0.5. per_second must not be 0.
        const std::int64_t c = counts[i];
        if (c == std::numeric_limits<std::int64_t>::min()) {
            out[i] = nan;
            continue;
        }
        // Both parts keep the sign of the count (division truncates towards zero).
        out[i] = static_cast<double>(c / per_second) + static_cast<double>(c % per_second) / unit;
    }
}

}  // namespace kirv::core::columns
