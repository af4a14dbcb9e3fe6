// False negatives of a classifier per protected group: the rows whose actual outcome is the
// positive one, and among them those predicted as the negative outcome, counted for the privileged
// and the unprivileged group in one pass. A prediction that is neither outcome is no false negative.
// Also the rows of a group, by the values of its protected attribute.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kirv::core {

struct GroupFalseNegatives {
    std::int64_t missed = 0;     // actually positive, predicted negative
    std::int64_t positives = 0;  // actually positive
};

// Over `n` rows: `predicted_negative(i)` and `actually_positive(i)` tell what row i says (typed
// comparisons of a column with an outcome value, or byte masks); the two groups are byte masks
// (non-zero = member; groups may overlap). `out[0]` is the privileged group, `out[1]` the
// unprivileged one.
template <class PredNeg, class LabelPos>
void count_false_negatives(std::size_t n, PredNeg predicted_negative, LabelPos actually_positive,
                           const std::uint8_t* privileged, const std::uint8_t* unprivileged,
                           GroupFalseNegatives out[2]) {
    std::int64_t missed[2] = {0, 0}, positives[2] = {0, 0};
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t pos = actually_positive(i) ? 1 : 0;
        const std::int64_t miss = pos & (predicted_negative(i) ? 1 : 0);
        const std::int64_t g0 = privileged[i] != 0, g1 = unprivileged[i] != 0;
        positives[0] += pos & g0;
        positives[1] += pos & g1;
        missed[0] += miss & g0;
        missed[1] += miss & g1;
    }
    for (int g = 0; g < 2; ++g) {
        out[g].missed = missed[g];
        out[g].positives = positives[g];
    }
}

// The rows of a group: `out[i]` is 1 when `column[i]` equals one of the `k` group values, else 0
// (NaN equals nothing).
template <class T>
void group_membership(const T* column, std::size_t n, const T* values, std::size_t k, std::uint8_t* out) {
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t member = 0;
        for (std::size_t j = 0; j < k; ++j) member |= column[i] == values[j];
        out[i] = member;
    }
}

}  // namespace kirv::core
