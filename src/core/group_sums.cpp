/*
 * Adds each row's weight, looked up by its value code, to its group's total in one serial pass.
 */
#include "core/group_sums.hpp"

namespace kirv::core {

std::vector<double> sum_by_group(const std::int64_t* group, const std::int64_t* value, std::size_t n,
                                 const std::vector<double>& weight, std::size_t groups) {
    std::vector<double> out(groups, 0.0);
    const auto nw = static_cast<std::int64_t>(weight.size()), ng = static_cast<std::int64_t>(groups);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t g = group[i], v = value[i];
        // Signed bounds reject negative codes before the casts; a group without accepted rows
        // stays 0.0.
        if (g < 0 || g >= ng || v < 0 || v >= nw) continue;
        out[static_cast<std::size_t>(g)] += weight[static_cast<std::size_t>(v)];
    }
    return out;
}

}  // namespace kirv::core
