// False negatives of a classifier per protected group: the rows whose actual outcome is the
// positive one, and among them those predicted as the negative outcome, counted for the privileged
// and the unprivileged group in one pass. A prediction that is neither outcome is no false negative.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kirv::core {

struct GroupFalseNegatives {
    std::int64_t missed = 0;     // actually positive, predicted negative
    std::int64_t positives = 0;  // actually positive
};

// Group bits of a row: member of the privileged group, of the unprivileged group (both may be set).
enum GroupBits : std::uint8_t { kPrivileged = 1, kUnprivileged = 2 };

// Whether `x` equals one of the `k` `values` (NaN equals nothing).
template <class T>
inline bool is_member(T x, const T* values, std::size_t k) {
    bool member = false;
    for (std::size_t j = 0; j < k; ++j) member |= x == values[j];
    return member;
}

// Over `n` rows: `predicted_negative(i)` and `actually_positive(i)` tell what row i says (typed
// comparisons of a column with an outcome value, or byte masks), `groups(i)` its `GroupBits`.
// `out[0]` is the privileged group, `out[1]` the unprivileged one.
template <class PredNeg, class LabelPos, class Groups>
void count_false_negatives(std::size_t n, PredNeg predicted_negative, LabelPos actually_positive, Groups groups,
                           GroupFalseNegatives out[2]) {
    std::int64_t missed[2] = {0, 0}, positives[2] = {0, 0};
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t pos = actually_positive(i) ? 1 : 0;
        const std::int64_t miss = pos & (predicted_negative(i) ? 1 : 0);
        const unsigned g = groups(i);
        const std::int64_t g0 = g & kPrivileged, g1 = (g >> 1) & 1;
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

}  // namespace kirv::core
