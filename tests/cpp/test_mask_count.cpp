#include "core/mask_count.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using kirv::core::count_nonzero_bytes;

struct MaskCase {
    std::vector<std::uint8_t> bytes;
    std::size_t offset;
    std::size_t n;
    std::ptrdiff_t stride;
    std::int64_t expected;
};

class MaskCount : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskCount, CountsMembers) {
    const auto& c = GetParam();
    EXPECT_EQ(count_nonzero_bytes(c.bytes.data() + c.offset, c.n, c.stride), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Strides, MaskCount,
    ::testing::Values(MaskCase{{}, 0, 0, 1, 0},                              // empty mask
                      MaskCase{{1, 0, 1, 1}, 0, 4, 1, 3},                    // contiguous
                      MaskCase{{1, 0, 2, 0, 255}, 0, 5, 1, 3},               // any non-zero byte is a member
                      MaskCase{{1, 1, 0, 1, 1, 1}, 0, 3, 2, 2},              // every second byte
                      MaskCase{{1, 0, 0, 1, 1, 0}, 5, 3, -2, 1},             // reversed view, bytes 5, 3, 1
                      MaskCase{std::vector<std::uint8_t>(1000, 1), 0, 1000, 1, 1000}));
