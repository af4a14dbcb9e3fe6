// Row bookkeeping of segments: masks of the levels of a coded column, a disjoint partition of rows
// among segments that may overlap, and the four outcome groups of a segment's rows that the
// resampling repair redraws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kirv::core::segments {

// Byte masks of the levels of a coded column: `out` holds `levels` rows of `n` bytes, row k marking
// the rows whose code is k. Codes outside [0, levels) (a missing value's -1) mark no row.
void level_masks(const std::int64_t* codes, std::size_t n, std::size_t levels, std::uint8_t* out);

// A partition of `n` rows among segments visited in order: each row belongs to the first segment
// that claims it. Rows no segment claims are left over.
class Partition {
public:
    explicit Partition(std::size_t n) : owner_(n, kFree) {}
    std::size_t size() const { return owner_.size(); }
    // Claims for `segment` the free rows among `positions` (ascending row positions); returns the
    // indices within `positions` of the rows it got, ascending.
    std::vector<std::int64_t> claim(const std::vector<std::int64_t>& positions, std::int64_t segment);
    // The rows no segment claimed, ascending.
    std::vector<std::int64_t> unclaimed() const;

private:
    static constexpr std::int64_t kFree = -1;
    std::vector<std::int64_t> owner_;
};

// The four groups of a segment's rows, by outcome and protected group, in the order the repair
// draws them.
enum Group { kUnprivilegedPositive = 0, kPrivilegedPositive = 1, kUnprivilegedNegative = 2, kPrivilegedNegative = 3 };

// Row tests over the rows of a split (byte masks, non-zero = true): the label is the positive
// outcome, the negative outcome; the protected value is privileged, unprivileged.
struct RowTests {
    const std::uint8_t* positive = nullptr;
    const std::uint8_t* negative = nullptr;
    const std::uint8_t* privileged = nullptr;
    const std::uint8_t* unprivileged = nullptr;
};

// For the rows at `rows` (positions into the tested rows; null: the first `count` rows), the
// indices within `rows` of each group's members, ascending. A row may belong to several groups (a protected value in both
// collections) or to none.
struct GroupPositions {
    std::vector<std::int64_t> group[4];
};
GroupPositions group_positions(const RowTests& tests, const std::int64_t* rows, std::size_t count);

// The indices in [0, count) that belong to none of the four groups, ascending.
std::vector<std::int64_t> outside_groups(const GroupPositions& groups, std::size_t count);

// The largest number of times one value occurs among `picks` (0 for none): how many copies of its
// most drawn row a draw with replacement holds.
std::size_t most_copies(const std::vector<std::int64_t>& picks);

}  // namespace kirv::core::segments
