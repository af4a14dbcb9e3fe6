// The numeric comparison loops behind `compare_numeric`, one overload per element type over a
// contiguous, aligned, native-order run of values. Each element family is compiled in its own
// translation unit (condition_compare_*.cpp), twice over: for the baseline instruction set and for
// AVX2, the processor picking one when the library loads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/condition.hpp"

namespace kirv::core::condition::detail {

void compare_run(const std::int8_t* xs, std::size_t n, Op op, const Number& v, NumericMode mode, std::uint8_t* out);
void compare_run(const std::int16_t* xs, std::size_t n, Op op, const Number& v, NumericMode mode, std::uint8_t* out);
void compare_run(const std::int32_t* xs, std::size_t n, Op op, const Number& v, NumericMode mode, std::uint8_t* out);
void compare_run(const std::int64_t* xs, std::size_t n, Op op, const Number& v, NumericMode mode, std::uint8_t* out);
void compare_run(const std::uint8_t* xs, std::size_t n, Op op, const Number& v, NumericMode mode, std::uint8_t* out);
void compare_run(const std::uint16_t* xs, std::size_t n, Op op, const Number& v, NumericMode mode, std::uint8_t* out);
void compare_run(const std::uint32_t* xs, std::size_t n, Op op, const Number& v, NumericMode mode, std::uint8_t* out);
void compare_run(const std::uint64_t* xs, std::size_t n, Op op, const Number& v, NumericMode mode, std::uint8_t* out);
void compare_run(const float* xs, std::size_t n, Op op, const Number& v, NumericMode mode, std::uint8_t* out);
void compare_run(const double* xs, std::size_t n, Op op, const Number& v, NumericMode mode, std::uint8_t* out);

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define KIRV_CMP_INLINE [[gnu::always_inline]] inline
#define KIRV_CMP_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KIRV_CMP_INLINE inline
#define KIRV_CMP_CLONES
#endif

// The six operators over a run, with the value converted to the comparison type C once; the loops
// are plain enough to vectorise.
template <class C, class T>
KIRV_CMP_INLINE void compare_ops(const T* xs, std::size_t n, Op op, C v, std::uint8_t* out) {
    switch (op) {
        case Op::Eq: for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<C>(xs[k]) == v; return;
        case Op::Ne: for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<C>(xs[k]) != v; return;
        case Op::Lt: for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<C>(xs[k]) < v; return;
        case Op::Le: for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<C>(xs[k]) <= v; return;
        case Op::Gt: for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<C>(xs[k]) > v; return;
        case Op::Ge: for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<C>(xs[k]) >= v; return;
    }
}

// A run of T in the comparison type that `mode` names. Whole-number comparisons are exact: 64-bit
// arithmetic, or 128-bit for unsigned 64-bit values. Floating-point columns never compare exactly
// (the array library's result type of a float column and a number is a float).
template <class T>
KIRV_CMP_INLINE void compare_typed(const T* xs, std::size_t n, Op op, const Number& value, NumericMode mode,
                                   std::uint8_t* out) {
    const double as_double = value.is_int ? static_cast<double>(value.i) : value.f;
    switch (mode) {
        case NumericMode::Double: compare_ops<double>(xs, n, op, as_double, out); return;
        case NumericMode::Float: compare_ops<float>(xs, n, op, static_cast<float>(as_double), out); return;
        case NumericMode::Exact:
            if constexpr (std::is_floating_point_v<T>)
                compare_ops<double>(xs, n, op, as_double, out);
            else if constexpr (std::is_same_v<T, std::uint64_t>)
                compare_ops<__int128>(xs, n, op, static_cast<__int128>(value.i), out);
            else
                compare_ops<std::int64_t>(xs, n, op, value.i, out);
            return;
    }
}

}  // namespace kirv::core::condition::detail

#define KIRV_DEFINE_COMPARE_RUN(T)                                                                             \
    KIRV_CMP_CLONES void compare_run(const T* xs, std::size_t n, Op op, const Number& v, NumericMode mode,     \
                                     std::uint8_t* out) {                                                      \
        compare_typed<T>(xs, n, op, v, mode, out);                                                             \
    }
