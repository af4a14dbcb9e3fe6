#include "core/outcomes.hpp"

namespace kirv::core::outcomes {

void count_flags(const uint8_t* flags, size_t n, const std::vector<GroupMask>& groups, Counts* out) {
    const size_t g = groups.size();
    for (size_t i = 0; i < n; ++i) {
        const uint8_t f = flags[i];
        for (size_t j = 0; j < g; ++j)
            if (!groups[j] || groups[j][i]) out[j].add(f);
    }
}

void combine_flags(const uint8_t* correct, const uint8_t* pred_pos, const uint8_t* pred_neg, const uint8_t* label_pos,
                   const uint8_t* label_neg, size_t n, uint8_t* out) {
    for (size_t i = 0; i < n; ++i) {
        uint8_t f = 0;
        if (correct[i]) f |= kCorrect;
        if (pred_pos[i]) f |= kPredPos;
        if (pred_neg[i]) f |= kPredNeg;
        if (label_pos[i]) f |= kLabelPos;
        if (label_neg[i]) f |= kLabelNeg;
        out[i] = f;
    }
}

Changes count_changes(const uint8_t* flags, size_t n) {
    Changes c;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t f = flags[i];
        c.add(f & kPredPos, f & kPredNeg, f & kLabelPos, f & kLabelNeg);
    }
    return c;
}

}  // namespace kirv::core::outcomes
