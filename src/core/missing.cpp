#include "core/missing.hpp"

#include <cmath>

namespace kirv::core {

std::size_t rows_without_nan(const double* data, std::size_t rows, std::size_t cols, std::uint8_t* keep) {
    std::size_t kept = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        const double* row = data + r * cols;
        bool any_nan = false;
        for (std::size_t c = 0; c < cols; ++c) any_nan |= std::isnan(row[c]);
        keep[r] = any_nan ? 0 : 1;
        kept += !any_nan;
    }
    return kept;
}

}  // namespace kirv::core
