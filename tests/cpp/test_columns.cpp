/*
 * Checks how raw column memory becomes doubles and 64-bit integers, and how time counts become
 * seconds. A `View` describes the memory by start address, byte stride, element type and length,
 * and the conversions copy a range of its rows into a buffer of the caller. The values chosen sit
 * where precision, alignment or a missing marker could change the result.
 */
#include "core/columns.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

using namespace kirv::core::columns;

TEST(Columns, HalfPrecisionValuesAreExact) {
    struct Case { std::uint16_t bits; double value; };
    // For 0x2e66 the exponent bits are 11 and the fraction bits 614, so the value is 2^(11-15) *
    // (1 + 614/1024) = 0.0999755859375.
    const Case cases[] = {
        {0x0000, 0.0}, {0x3c00, 1.0}, {0xc000, -2.0}, {0x2e66, 0.0999755859375},  // float16(0.1)
        {0x0001, std::ldexp(1.0, -24)},  // smallest subnormal
        {0x7bff, 65504.0},               // largest finite
        {0x7c00, INFINITY}, {0xfc00, -INFINITY},
    };
    for (const Case& c : cases) EXPECT_EQ(half_to_double(c.bits), c.value) << c.bits;
    EXPECT_TRUE(std::isnan(half_to_double(0x7e00)));
    // Negative zero equals 0.0, so only its sign bit tells the two apart.
    EXPECT_TRUE(std::signbit(half_to_double(0x8000)));
}

TEST(Columns, WideIntegersRoundToNearestDoubleAndStayExactAsIntegers) {
    // Above 2^53 not every integer has a double. The integer path must therefore not pass through
    // double, or 2^53 + 1 would come back as 2^53.
    const std::int64_t big[] = {(std::int64_t(1) << 53) + 1, -((std::int64_t(1) << 53) + 3), INT64_MAX};
    View v{reinterpret_cast<const char*>(big), sizeof(std::int64_t), Type::I64, 3};
    double d[3];
    std::int64_t i[3];
    to_f64(v, 0, 3, d);
    to_i64(v, 0, 3, i);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(d[k], static_cast<double>(big[k]));
        EXPECT_EQ(i[k], big[k]);
    }
    EXPECT_EQ(d[0], 9007199254740992.0);  // ties to even
}

TEST(Columns, StridedUnalignedReads) {
    // Three int32 values at odd offsets, every 7 bytes.
    std::vector<char> buf(1 + 7 * 3, 0);
    const std::int32_t values[] = {-5, 70000, 3};
    // The values start at bytes 1, 8 and 15, so they are copied bytewise instead of being written
    // through a misaligned int32 pointer.
    for (int k = 0; k < 3; ++k) std::memcpy(buf.data() + 1 + 7 * k, &values[k], 4);
    View v{buf.data() + 1, 7, Type::I32, 3};
    double d[2];
    // Starts at row 1 and reads two rows. The output is filled from d[0], not from the row's own
    // index.
    to_f64(v, 1, 2, d);
    EXPECT_EQ(d[0], 70000.0);
    EXPECT_EQ(d[1], 3.0);
    std::uint64_t u[1];
    const std::uint16_t w[] = {65535};
    to_u64(View{reinterpret_cast<const char*>(w), 2, Type::U16, 1}, 0, 1, u);
    EXPECT_EQ(u[0], 65535u);
}

TEST(Columns, TimeCountsBecomeSecondsWithWholeSecondsExact) {
    // The smallest int64 marks a missing time and becomes NaN, whatever the unit.
    const std::int64_t nanos[] = {1600000001LL * 1000000000LL, -1500000000, 1, 0,
                                  INT64_MAX, std::numeric_limits<std::int64_t>::min()};
    double s[6];
    // The third argument is the number of counts in one second: -1500000000 / 1000000000 = -1.5.
    counts_to_seconds(nanos, 6, 1000000000, s);
    EXPECT_EQ(s[0], 1600000001.0);
    EXPECT_EQ(s[1], -1.5);
    EXPECT_EQ(s[2], 1e-9);
    EXPECT_EQ(s[3], 0.0);
    EXPECT_EQ(s[4], 9223372036.854775807);  // the nearest double
    EXPECT_TRUE(std::isnan(s[5]));
    const std::int64_t seconds[] = {-86400, 1600000001, std::numeric_limits<std::int64_t>::min()};
    counts_to_seconds(seconds, 3, 1, s);
    EXPECT_EQ(s[0], -86400.0);
    EXPECT_EQ(s[1], 1600000001.0);
    EXPECT_TRUE(std::isnan(s[2]));
    const std::int64_t millis[] = {-1, 2500};
    counts_to_seconds(millis, 2, 1000, s);
    EXPECT_EQ(s[0], -0.001);
    EXPECT_EQ(s[1], 2.5);
}
