/*
 * Checks the row bookkeeping behind segments: masks per level, rows claimed by one segment at a
 * time, positions of outcome and group combinations, repeat counts and weighted sums per group.
 * Inputs are a few rows each, so the expected vectors can be followed by hand.
 */
#include "core/segment_rows.hpp"
#include "core/group_sums.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace kirv::core;
using namespace kirv::core::segments;

TEST(LevelMasks, OneRowOfBytesPerLevelMissingCodesNowhere) {
    std::vector<std::int64_t> codes = {1, 0, -1, 1, 2};
    // Filling with 9 first shows that the zeros are written too, not just the ones.
    std::vector<std::uint8_t> out(3 * codes.size(), 9);
    level_masks(codes.data(), codes.size(), 3, out.data());
    // The layout is level by level, five bytes each. Row 2 has code -1, so its column is 0 in all
    // three levels.
    EXPECT_EQ(out, std::vector<std::uint8_t>({0, 1, 0, 0, 0,  //
                                              1, 0, 0, 1, 0,  //
                                              0, 0, 0, 0, 1}));
}

TEST(Partition, FirstSegmentKeepsSharedRowsAndTheRestIsLeftOver) {
    Partition p(6);
    // The result holds indices into the segment's own list, not row numbers: row 1 is index 0.
    EXPECT_EQ(p.claim({1, 2, 3}, 0), std::vector<std::int64_t>({0, 1, 2}));
    // Rows 2 and 3 are taken: the second segment gets its rows 4 and 5, at indices 2 and 3.
    EXPECT_EQ(p.claim({2, 3, 4, 5}, 1), std::vector<std::int64_t>({2, 3}));
    EXPECT_EQ(p.unclaimed(), std::vector<std::int64_t>({0}));
    // The claim must run before unclaimed() is read, and && fixes that order. Row 1 is taken, so
    // only row 0, at index 0, is new, and nothing remains.
    EXPECT_TRUE(p.claim({0, 1}, 2) == std::vector<std::int64_t>({0}) && p.unclaimed().empty());
}

TEST(GroupPositions, FourGroupsOfTheSelectedRows) {
    //                                   rows: 0  1  2  3  4  5
    std::vector<std::uint8_t> positive = {1, 1, 0, 0, 1, 0};
    std::vector<std::uint8_t> negative = {0, 0, 1, 1, 0, 0};  // row 5: neither outcome
    std::vector<std::uint8_t> privileged = {1, 0, 1, 0, 1, 1};
    std::vector<std::uint8_t> unprivileged = {0, 1, 0, 1, 1, 0};  // row 4 in both groups
    RowTests tests{positive.data(), negative.data(), privileged.data(), unprivileged.data()};
    // With a null selection, rows 0 to 5 are taken directly, so positions equal row numbers.
    GroupPositions all = group_positions(tests, nullptr, 6);
    EXPECT_EQ(all.group[kUnprivilegedPositive], std::vector<std::int64_t>({1, 4}));
    EXPECT_EQ(all.group[kPrivilegedPositive], std::vector<std::int64_t>({0, 4}));
    EXPECT_EQ(all.group[kUnprivilegedNegative], std::vector<std::int64_t>({3}));
    EXPECT_EQ(all.group[kPrivilegedNegative], std::vector<std::int64_t>({2}));
    // Positions are indices within the selection.
    std::vector<std::int64_t> rows = {3, 4, 5};
    // Row 3 becomes position 0, row 4 position 1 and row 5 position 2.
    GroupPositions some = group_positions(tests, rows.data(), rows.size());
    EXPECT_EQ(some.group[kUnprivilegedPositive], std::vector<std::int64_t>({1}));
    EXPECT_EQ(some.group[kUnprivilegedNegative], std::vector<std::int64_t>({0}));
    // Row 5 (neither outcome) is in no group.
    EXPECT_EQ(outside_groups(all, 6), std::vector<std::int64_t>({5}));
    EXPECT_EQ(outside_groups(some, 3), std::vector<std::int64_t>({2}));
}

TEST(MostCopies, CountsTheMostRepeatedValue) {
    EXPECT_EQ(most_copies({}), 0u);
    EXPECT_EQ(most_copies({7}), 1u);
    // The three 3s are not adjacent, so counting runs in the given order would find only 1.
    EXPECT_EQ(most_copies({3, 1, 3, 2, 1, 3}), 3u);
    EXPECT_EQ(most_copies({5, 5, 4, 4}), 2u);
}

TEST(SumByGroup, AddsInRowOrderFromZero) {
    std::vector<std::int64_t> group = {0, 1, 0, 2, -1, 0};
    std::vector<std::int64_t> value = {0, 1, 1, 0, 0, 5};  // code 5 has no weight
    std::vector<double> weight = {0.1, 0.2};
    std::vector<double> sums = sum_by_group(group.data(), value.data(), group.size(), weight, 3);
    // The sums are compared exactly, so the expected values repeat the additions in row order; 0.1
    // + 0.2 is not the double 0.3. Group 0 gets rows 0 and 2, the row with group -1 is skipped,
    // and row 5 adds nothing.
    EXPECT_EQ(sums, std::vector<double>({0.0 + 0.1 + 0.2, 0.0 + 0.2, 0.0 + 0.1}));
}
