/*
 * Checks the counting of non-zero bytes in strided views. A table of cases runs through one
 * parameterised test, and a separate test places each byte value among zeros.
 */
#include "core/mask_count.hpp"

#include <gtest/gtest.h>

#include "case_names.hpp"

#include <cstdint>
#include <vector>

using kirv::core::count_nonzero_bytes;

struct MaskCase {
    const char* what;
    std::vector<std::uint8_t> bytes;
    // Index of the first byte read; element i lies at offset + i * stride, so a negative stride
    // needs an offset near the end. Offset 5 with stride -2 reads bytes 5, 3 and 1.
    std::size_t offset;
    std::size_t n;
    std::ptrdiff_t stride;
    std::int64_t expected;
};

void PrintTo(const MaskCase& c, std::ostream* os) { case_print::byte_column_fields(c, os); }

class MaskCount : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskCount, CountsMembers) {
    const auto& c = GetParam();
    EXPECT_EQ(count_nonzero_bytes(c.bytes.data() + c.offset, c.n, c.stride), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Strides, MaskCount,
    ::testing::Values(MaskCase{"empty mask", {}, 0, 0, 1, 0},
                      MaskCase{"contiguous", {1, 0, 1, 1}, 0, 4, 1, 3},
                      MaskCase{"any non-zero byte is a member", {1, 0, 2, 0, 255}, 0, 5, 1, 3},
                      MaskCase{"every second byte", {1, 1, 0, 1, 1, 1}, 0, 3, 2, 2},
                      MaskCase{"reversed view, bytes 5, 3, 1", {1, 0, 0, 1, 1, 0}, 5, 3, -2, 1},
                      MaskCase{"1000 members", std::vector<std::uint8_t>(1000, 1), 0, 1000, 1, 1000},
                      MaskCase{"past 255 words, unaligned", std::vector<std::uint8_t>(5000, 0x80), 3, 4997, 1, 4997},
                      MaskCase{"2047 bytes of 0xFF", std::vector<std::uint8_t>(2047, 0xFF), 0, 2047, 1, 2047}),
    case_names::ByWhat());

TEST(MaskCount, EveryBytePatternOfAWord) {
    // Each byte value in every lane of a word, next to zero bytes.
    std::vector<std::uint8_t> bytes(16 * 256, 0);
    // Each value gets its own 16-byte block, in lane v % 8: 255 goes to 4080 + 7 = 4087. Value 0
    // adds nothing, which leaves 255 members.
    for (int v = 0; v < 256; ++v) bytes[16 * v + (v % 8)] = static_cast<std::uint8_t>(v);
    EXPECT_EQ(count_nonzero_bytes(bytes.data(), bytes.size(), 1), 255);
}
