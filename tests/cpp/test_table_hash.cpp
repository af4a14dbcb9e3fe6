/*
 * Tests a table checksum from the bottom up: the MD5 digest, the text form of single values, the
 * text of a row, and the sum of the row digests. Each row is written as its values joined by a
 * bar, hashed, and added as a 128-bit number, so neither the order of rows nor their division
 * among threads can change the total. The expected sums are therefore built by hashing row texts
 * one at a time. The batched MD5 code is held to the same one-at-a-time values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/md5.hpp"
#include "core/parallel.hpp"
#include "core/table_hash.hpp"
#include "core/task_pool.hpp"
#include "core/value_text.hpp"

using namespace kirv::core;

namespace {

// Writes the high half of each byte first, the usual printed form of a digest.
std::string hex(const Md5Digest& d) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

std::string float_text(double v) {
    std::string s;
    append_float(s, v);
    return s;
}

std::string ts_text(int64_t v, TimeUnit unit) {
    std::string s;
    append_timestamp(s, v, unit);
    return s;
}

}  // namespace

TEST(Md5, Rfc1321Vectors) {
    EXPECT_EQ(hex(md5("")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(hex(md5("a")), "0cc175b9c0f1b6a831c399e269772661");
    EXPECT_EQ(hex(md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hex(md5("message digest")), "f96b697d7cb7938d525a2f31aaf161d0");
    EXPECT_EQ(hex(md5("abcdefghijklmnopqrstuvwxyz")), "c3fcd3d76192e4007dfb496cca67e13b");
    EXPECT_EQ(hex(md5("12345678901234567890123456789012345678901234567890123456789012345678901234567890")),
              "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(Md5, IncrementalEqualsOneShotAcrossBlockBoundaries) {
    std::string text(200, 'x');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    // The text is 200 bytes long whatever the cut, so the cut only changes how full the pending
    // 64-byte block is when the second update arrives: 63, 0 and 1 bytes for cuts of 63, 64 and
    // 65. A cut of 0 makes the first update empty.
    for (size_t cut : {0, 1, 55, 56, 63, 64, 65, 127, 128, 199}) {
        Md5 h;
        h.update(text.data(), cut);
        h.update(text.data() + cut, text.size() - cut);
        EXPECT_EQ(hex(h.finish()), hex(md5(text))) << cut;
    }
}

TEST(ValueText, FloatsAsTheInterpreterWritesThem) {
    // The expected texts use the fewest digits that read back as the same double, and switch to an
    // exponent from 1e16 upward and below 0.0001. The literal 9007199254740993.0 is 2^53 + 1,
    // which a double cannot hold, so it is already ...992 before it is written. Negative zero
    // keeps its sign; a NaN loses it.
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"}, {0.5, "0.5"}, {-0.0, "-0.0"}, {0.0, "0.0"}, {0.1, "0.1"},
        {1e16, "1e+16"}, {1e15, "1000000000000000.0"}, {123456789012345678.0, "1.2345678901234568e+17"},
        {0.0001, "0.0001"}, {0.00001, "1e-05"}, {1.5e-5, "1.5e-05"}, {1e100, "1e+100"},
        {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
        {2.5, "2.5"}, {-123.456, "-123.456"}, {1.0 / 3, "0.3333333333333333"}, {100.0, "100.0"},
        {9007199254740993.0, "9007199254740992.0"}, {0.30000000000000004, "0.30000000000000004"},
        {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"}, {-std::nan(""), "nan"},
    };
    for (auto& [v, text] : cases) EXPECT_EQ(float_text(v), text);
}

TEST(ValueText, TimestampsInTheirStringForm) {
    EXPECT_EQ(ts_text(0, TimeUnit::Nano), "1970-01-01 00:00:00");
    EXPECT_EQ(ts_text(kNaT, TimeUnit::Nano), "NaT");
    EXPECT_EQ(ts_text(1577934245000000000LL, TimeUnit::Nano), "2020-01-02 03:04:05");
    // A fraction takes six digits when it is a whole number of microseconds and nine otherwise; a
    // whole second has none.
    EXPECT_EQ(ts_text(1577934245123456000LL, TimeUnit::Nano), "2020-01-02 03:04:05.123456");
    EXPECT_EQ(ts_text(1577934245123456789LL, TimeUnit::Nano), "2020-01-02 03:04:05.123456789");
    EXPECT_EQ(ts_text(1577934245000000007LL, TimeUnit::Nano), "2020-01-02 03:04:05.000000007");
    // One nanosecond before the epoch must borrow from the second before it. Division that
    // truncates toward zero would give second 0 with a negative fraction.
    EXPECT_EQ(ts_text(-1, TimeUnit::Nano), "1969-12-31 23:59:59.999999999");
    EXPECT_EQ(ts_text(951782400, TimeUnit::Second), "2000-02-29 00:00:00");
    EXPECT_EQ(ts_text(1500, TimeUnit::Milli), "1970-01-01 00:00:01.500000");
    // This is the first second of the year 10000, just past the last accepted year.
    EXPECT_FALSE(timestamp_in_range(253402300800LL, TimeUnit::Second));
    EXPECT_TRUE(timestamp_in_range(kNaT, TimeUnit::Nano));
}

TEST(TableHash, SumOfRowDigestsIgnoresRowOrder) {
    int64_t a[] = {1, 2, 3};
    double b[] = {0.5, std::nan(""), -1.0};
    std::vector<HashColumn> cols(2);
    cols[0].type = HashColumn::Type::Int64;
    cols[0].data = a;
    cols[1].type = HashColumn::Type::Float64;
    cols[1].data = b;
    std::string text;
    row_text(text, cols, 1);
    EXPECT_EQ(text, "2|nan");
    // The addition is unsigned and wraps at 2^128, so it gives the same result in any order and
    // grouping.
    u128 expected = md5_value("1|0.5") + md5_value("2|nan") + md5_value("3|-1.0");
    EXPECT_TRUE(hash_table(cols, 3, 1) == expected);
    EXPECT_TRUE(hash_table(cols, 3, 4) == expected);

    int64_t a2[] = {3, 1, 2};
    double b2[] = {-1.0, 0.5, std::nan("")};
    // Both columns move to the same new row order, 3, 1, 2. Reordering one of them alone would
    // make different rows and a different sum.
    cols[0].data = a2;
    cols[1].data = b2;
    EXPECT_TRUE(hash_table(cols, 3, 2) == expected);
    EXPECT_TRUE(hash_table(cols, 0, 2) == 0);
}

TEST(TableHash, ParallelEqualsSerialOnManyRows) {
    std::vector<int64_t> ints(50000);
    std::vector<std::string> texts = {"a|b", "", "\xc3\xa9t\xc3\xa9", "missing"};
    std::vector<int64_t> codes(ints.size());
    for (size_t i = 0; i < ints.size(); ++i) {
        // The type of this column is left at its default, so the test also relies on that default
        // reading 64-bit integers.
        ints[i] = static_cast<int64_t>(i * 7919 % 1000) - 500;
        // Codes run from -1 to 2, so one row in four has a code that is no index into the texts.
        // The texts include one with the separator in it, an empty one and one with bytes outside
        // ASCII.
        codes[i] = static_cast<int64_t>(i % 4) - 1;
    }
    std::vector<HashColumn> cols(2);
    cols[0].data = ints.data();
    cols[1].type = HashColumn::Type::Coded;
    cols[1].data = codes.data();
    cols[1].texts = &texts;
    EXPECT_TRUE(hash_table(cols, ints.size(), 1) == hash_table(cols, ints.size(), 8));
}

TEST(TableHash, SameSumOnEveryThreadCountAndFromInsideParallelWork) {
    // Row counts around the task and lane sizes; the checksums asked for at once from the threads of
    // a parallel pass and from tasks of the shared pool, as callers running in parallel would.
    for (size_t rows : {size_t(1), size_t(7), size_t(4095), size_t(4097), size_t(20003)}) {
        std::vector<double> values(rows);
        // Eighths from -3 to 9 are exact in a double, and they repeat every 97 rows.
        for (size_t i = 0; i < rows; ++i) values[i] = static_cast<double>(i % 97) / 8.0 - 3.0;
        std::vector<HashColumn> cols(1);
        cols[0].type = HashColumn::Type::Float64;
        cols[0].data = values.data();
        u128 expected = 0;
        for (size_t i = 0; i < rows; ++i) {
            std::string text;
            row_text(text, cols, i);
            expected += md5_value(text);
        }
        for (unsigned threads : {0u, 1u, 2u, 3u, 8u}) EXPECT_TRUE(hash_table(cols, rows, threads) == expected) << rows;
        std::vector<u128> sums(4, 0);
        // Each slot is written by the one range that holds its index, so the threads need no lock.
        parallel_ranges(sums.size(), 4, [&](unsigned, size_t begin, size_t end) {
            for (size_t k = begin; k < end; ++k) sums[k] = hash_table(cols, rows, 0);
        });
        // This pass adds to what the first one stored, which must be complete by then. A slot is
        // right only if both nested checksums were, hence twice the expected sum.
        run_tasks(sums.size(), 3, [&](size_t k) { sums[k] += hash_table(cols, rows, 2); });
        for (u128 s : sums) EXPECT_TRUE(s == expected + expected) << rows;
    }
}

TEST(TableHash, WholeNumbersReadAsTheDoublesOfTheirRow) {
    // A whole-number column of a floating-point table: each value written as the double it becomes.
    int64_t a[] = {1, -3, (int64_t(1) << 53) + 1};
    std::vector<HashColumn> cols(1);
    cols[0].type = HashColumn::Type::Int64AsFloat;
    cols[0].data = a;
    std::string text;
    for (size_t row = 0; row < 3; ++row) {
        text.clear();
        row_text(text, cols, row);
        std::string expected;
        append_float(expected, static_cast<double>(a[row]));
        EXPECT_EQ(text, expected);
    }
    text.clear();
    row_text(text, cols, 2);
    EXPECT_EQ(text, "9007199254740992.0");
}

TEST(Md5, EightLanesEqualOneAtATime) {
    // Messages of every length around the block boundaries, in batches that leave lanes unused.
    std::vector<std::string> padded;
    unsigned __int128 expected = 0, first_three = 0;
    for (size_t len = 0; len < 200; ++len) {
        std::string m;
        // The letters depend on the length as well as the place, so a longer message is not just a
        // shorter one with more at its end.
        for (size_t k = 0; k < len; ++k) m.push_back(static_cast<char>('a' + (k * 7 + len) % 26));
        // The plain value has to be taken before md5_pad, which extends the message in place.
        expected += md5_value(m);
        if (len < 3) first_three += md5_value(m);
        md5_pad(m);
        EXPECT_EQ(m.size() % 64, 0u);
        padded.push_back(m);
    }
    EXPECT_TRUE(md5_sum_padded(padded.data(), padded.size()) == expected);
    // Three messages fill three of the eight lanes; the other five must add nothing to the sum.
    EXPECT_TRUE(md5_sum_padded(padded.data(), 3) == first_three);
}
