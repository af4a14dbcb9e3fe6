/*
 * Assigns rows to segments and to outcome groups in single upward passes over row indices, which
 * is what makes the returned lists ascending. A Partition holds one owner per row: claim writes it
 * and unclaimed reads what is left, so the order of the claim calls decides who gets a row that
 * segments share. group_positions returns indices into the caller's row list, not row numbers, and
 * outside_groups expects those indices with the same count.
 */
#include "core/segment_rows.hpp"

#include <algorithm>
#include <cstring>

namespace kirv::core::segments {

void level_masks(const std::int64_t* codes, std::size_t n, std::size_t levels, std::uint8_t* out) {
    if (levels == 0) return;
    std::memset(out, 0, levels * n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t c = codes[i];
        // With n = 5, code 2 at row 3 sets byte 2 * 5 + 3 = 13.
        if (c >= 0 && static_cast<std::size_t>(c) < levels) out[static_cast<std::size_t>(c) * n + i] = 1;
    }
}

std::vector<std::int64_t> Partition::claim(const std::vector<std::int64_t>& positions, std::int64_t segment) {
    std::vector<std::int64_t> got;
    got.reserve(positions.size());
    for (std::size_t j = 0; j < positions.size(); ++j) {
        std::int64_t& owner = owner_[static_cast<std::size_t>(positions[j])];
        if (owner != kFree) continue;
        // The row is taken at once, so a repeated position is granted one time: {4, 4, 7} on free
        // rows gives {0, 2}. The segment number must differ from kFree, or the row would still
        // count as free.
        owner = segment;
        got.push_back(static_cast<std::int64_t>(j));
    }
    return got;
}

std::vector<std::int64_t> Partition::unclaimed() const {
    std::vector<std::int64_t> rows;
    for (std::size_t i = 0; i < owner_.size(); ++i)
        if (owner_[i] == kFree) rows.push_back(static_cast<std::int64_t>(i));
    return rows;
}

GroupPositions group_positions(const RowTests& t, const std::int64_t* rows, std::size_t count) {
    GroupPositions out;
    for (std::size_t j = 0; j < count; ++j) {
        const auto r = static_cast<std::size_t>(rows ? rows[j] : static_cast<std::int64_t>(j));
        const bool pos = t.positive[r] != 0, neg = t.negative[r] != 0;
        const bool priv = t.privileged[r] != 0, unpriv = t.unprivileged[r] != 0;
        const auto k = static_cast<std::int64_t>(j);
        if (unpriv && pos) out.group[kUnprivilegedPositive].push_back(k);
        if (priv && pos) out.group[kPrivilegedPositive].push_back(k);
        if (unpriv && neg) out.group[kUnprivilegedNegative].push_back(k);
        if (priv && neg) out.group[kPrivilegedNegative].push_back(k);
    }
    return out;
}

std::vector<std::int64_t> outside_groups(const GroupPositions& groups, std::size_t count) {
    std::vector<std::uint8_t> member(count, 0);
    for (const auto& g : groups.group)
        for (std::int64_t k : g) member[static_cast<std::size_t>(k)] = 1;
    std::vector<std::int64_t> out;
    for (std::size_t j = 0; j < count; ++j)
        if (!member[j]) out.push_back(static_cast<std::int64_t>(j));
    return out;
}

std::size_t most_copies(const std::vector<std::int64_t>& picks) {
    std::vector<std::int64_t> sorted(picks);
    std::sort(sorted.begin(), sorted.end());
    std::size_t best = 0;
    for (std::size_t i = 0; i < sorted.size();) {
        std::size_t j = i;
        while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
        // Equal values are adjacent after the sort: {7, 3, 7} becomes {3, 7, 7}, whose run from 1
        // to 3 gives 2.
        best = std::max(best, j - i);
        i = j;
    }
    return best;
}

}  // namespace kirv::core::segments
