#include "core/feature_matrix.hpp"

#include <cmath>
#include <limits>

#include "core/parallel.hpp"

namespace kirv::core::features {

std::size_t matrix_width(const std::vector<Block>& blocks) {
    std::size_t width = 0;
    for (const Block& b : blocks) width += b.columns();
    return width;
}

void fill_matrix(const std::vector<Block>& blocks, std::size_t rows, double* out) {
    const std::size_t width = matrix_width(blocks);
    if (rows == 0 || width == 0) return;
    const unsigned parts = thread_count(rows, std::size_t(1) << 16);
    parallel_ranges(rows, parts, [&](unsigned, std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            double* row = out + r * width;
            std::size_t c = 0;
            for (const Block& b : blocks) {
                if (b.numbers) {
                    const double v = b.numbers[r];
                    const bool missing = !std::isfinite(v);
                    row[c++] = missing ? b.fill : v;
                    if (b.flag_missing) row[c++] = missing ? 1.0 : 0.0;
                    continue;
                }
                for (std::size_t k = 0; k < b.width; ++k) row[c + k] = 0.0;
                const std::int64_t code = b.codes[r];
                if (code >= 0 && static_cast<std::size_t>(code) < b.width) row[c + static_cast<std::size_t>(code)] = 1.0;
                c += b.width;
            }
        }
    });
}

double mean_of_finite(const double* values, std::size_t n) {
    long double sum = 0.0L;
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(values[i])) continue;
        sum += values[i];
        ++count;
    }
    return count ? static_cast<double>(sum / static_cast<long double>(count)) : std::numeric_limits<double>::quiet_NaN();
}

bool any_non_finite(const double* values, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(values[i])) return true;
    return false;
}

}  // namespace kirv::core::features
