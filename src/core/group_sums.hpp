// Sums of per-value weights over groups of rows, one pass in row order: for each group g, the sum
// of `weight[value[i]]` over the rows i with `group[i] == g`, accumulated from 0.0 in row order, as
// `np.bincount(group, weights=weight[value])` adds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kirv::core {

// Rows whose group or value code lies outside [0, groups) or [0, weights) are passed over.
std::vector<double> sum_by_group(const std::int64_t* group, const std::int64_t* value, std::size_t n,
                                 const std::vector<double>& weight, std::size_t groups);

}  // namespace kirv::core
