// Strided numeric columns (NumPy buffers in native byte order, any alignment) read in chunks as
// the array library converts them: to double, or exactly as 64-bit integers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kirv::core::columns {

enum class Type : std::uint8_t { Bool, I8, I16, I32, I64, U8, U16, U32, U64, F16, F32, F64 };

inline bool is_float(Type t) { return t == Type::F16 || t == Type::F32 || t == Type::F64; }
inline bool is_unsigned(Type t) {
    return t == Type::Bool || t == Type::U8 || t == Type::U16 || t == Type::U32 || t == Type::U64;
}
inline bool is_integer(Type t) { return !is_float(t); }
std::size_t item_size(Type t);

struct View {
    const char* data = nullptr;
    std::ptrdiff_t stride = 0;  // bytes from one element to the next
    Type type = Type::F64;
    std::size_t size = 0;
};

// Rows [begin, begin + count) as doubles: exact for every type but the 64-bit integers, which
// round to the nearest double as a C conversion (and the array library) does.
void to_f64(const View& v, std::size_t begin, std::size_t count, double* out);
// Rows as signed 64-bit integers, exactly; not for U64 or floating types.
void to_i64(const View& v, std::size_t begin, std::size_t count, std::int64_t* out);
// Rows as unsigned 64-bit integers, exactly; only for unsigned types (Bool included).
void to_u64(const View& v, std::size_t begin, std::size_t count, std::uint64_t* out);

// The IEEE half-precision value of `bits` as a double (exact).
double half_to_double(std::uint16_t bits);

// Counts of a unit of time (`per_second` of them make one second: 1, 1000, ... up to 10**18) as
// seconds: whole seconds exactly (up to 2**53 of them), a fraction of one to the nearest double.
// The missing marker INT64_MIN (NaT) becomes NaN.
void counts_to_seconds(const std::int64_t* counts, std::size_t n, std::int64_t per_second, double* out);

}  // namespace kirv::core::columns
