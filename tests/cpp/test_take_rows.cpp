/*
 * Tests two helpers on strided memory: one lists the positions of non-zero bytes, the other copies
 * fixed-width rows at given positions into a packed buffer. Both take a start pointer and a signed
 * step in bytes, so padded records and reversed views are read without a copy. The cases compare
 * complete outputs, including order and repeats, and check that a refused copy leaves its buffer
 * as it was.
 */
#include "core/take_rows.hpp"

#include <gtest/gtest.h>

#include "case_names.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

using kirv::core::nonzero_positions;
using kirv::core::take_rows;

// A byte column and the positions expected from it. The offset names the byte where the view
// starts, which for a negative stride is near the end of the buffer.
struct PositionsCase {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::size_t offset;
    std::size_t n;
    std::ptrdiff_t stride;
    std::vector<std::int64_t> expected;
};

void PrintTo(const PositionsCase& c, std::ostream* os) { case_print::byte_column_fields(c, os); }

class NonzeroPositions : public ::testing::TestWithParam<PositionsCase> {};

TEST_P(NonzeroPositions, ListsMembersInOrder) {
    const auto& c = GetParam();
    EXPECT_EQ(nonzero_positions(c.bytes.data() + c.offset, c.n, c.stride), c.expected);
}

// Positions count steps along the view, not bytes of the buffer: reading bytes 5, 3, 1 as 1, 1, 0
// gives 0 and 1. In the 26-byte case, taken eight bytes at a time, the first and third words are
// empty, 8 and 15 are the ends of the second, and 25 lies in the two-byte tail.
INSTANTIATE_TEST_SUITE_P(
    Strides, NonzeroPositions,
    ::testing::Values(PositionsCase{"no rows", {}, 0, 0, 1, {}},
                      PositionsCase{"no member", {0, 0, 0}, 0, 3, 1, {}},
                      PositionsCase{"any non-zero byte", {1, 0, 7, 1}, 0, 4, 1, {0, 2, 3}},
                      PositionsCase{"every second byte", {1, 9, 0, 9, 1, 9}, 0, 3, 2, {0, 2}},
                      PositionsCase{"reversed view, bytes 5, 3, 1", {0, 0, 0, 1, 0, 1}, 5, 3, -2, {0, 1}},
                      PositionsCase{"whole words without a member, members at word starts and in the tail",
                                    {0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
                                    0, 26, 1, {8, 15, 25}}),
    case_names::ByWhat());

// Rows of `width` bytes, row r filled with the byte r, read at `stride` bytes apart.
std::vector<char> table(std::size_t rows, std::size_t width, std::size_t stride) {
    // The filler 0x55 differs from the row bytes 0 to 5 used below, so padding copied by mistake
    // would be noticed.
    std::vector<char> t(rows * stride, 0x55);
    for (std::size_t r = 0; r < rows; ++r) std::memset(t.data() + r * stride, static_cast<int>(r), width);
    return t;
}

class TakeRows : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TakeRows, CopiesEachPositionInTheGivenOrder) {
    const std::size_t width = GetParam();
    const std::size_t stride = width + 3;  // padded rows, as a column of a wider record
    auto t = table(6, width, stride);
    // Neither sorted nor distinct: row 3 is copied twice, and the output is packed at the width,
    // without the three padding bytes.
    const std::vector<std::int64_t> positions = {5, 0, 3, 3};
    std::vector<char> out(positions.size() * width, 0);
    ASSERT_TRUE(take_rows(t.data(), 6, static_cast<std::ptrdiff_t>(stride), width, positions.data(), positions.size(),
                          out.data()));
    for (std::size_t i = 0; i < positions.size(); ++i)
        for (std::size_t b = 0; b < width; ++b) EXPECT_EQ(out[i * width + b], static_cast<char>(positions[i]));
}

// The specialised widths and two others.
INSTANTIATE_TEST_SUITE_P(Widths, TakeRows, ::testing::Values(1, 2, 4, 8, 16, 3, 24));

TEST(TakeRows, NegativeStrideReadsAReversedView) {
    const std::vector<std::int32_t> values = {10, 11, 12, 13};
    // The view starts at the last value, and a stride of -4 makes position 3 the first value in
    // memory.
    const char* last = reinterpret_cast<const char*>(values.data() + 3);
    const std::vector<std::int64_t> positions = {0, 3};
    std::int32_t out[2] = {0, 0};
    ASSERT_TRUE(take_rows(last, 4, -4, 4, positions.data(), 2, reinterpret_cast<char*>(out)));
    EXPECT_EQ(out[0], 13);
    EXPECT_EQ(out[1], 10);
}

TEST(TakeRows, RefusesPositionsOutsideTheRowsAndCopiesNothing) {
    const std::vector<std::int64_t> values = {1, 2, 3};
    // One position on each side of the valid 0 to 2. It comes after a valid one, so copying before
    // the whole list is checked would overwrite the first 7.
    for (std::int64_t bad : {std::int64_t{-1}, std::int64_t{3}}) {
        const std::vector<std::int64_t> positions = {0, bad};
        std::vector<std::int64_t> out = {7, 7};
        EXPECT_FALSE(take_rows(reinterpret_cast<const char*>(values.data()), 3, 8, 8, positions.data(), 2,
                               reinterpret_cast<char*>(out.data())));
        EXPECT_EQ(out, (std::vector<std::int64_t>{7, 7}));
    }
}

TEST(TakeRows, NoPositionsCopiesNothing) {
    const std::int64_t value = 1;
    // With a count of zero, null pointers for the positions and the output are accepted.
    EXPECT_TRUE(take_rows(reinterpret_cast<const char*>(&value), 1, 8, 8, nullptr, 0, nullptr));
}
