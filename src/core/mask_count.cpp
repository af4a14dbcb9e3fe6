#include "core/mask_count.hpp"

namespace kirv::core {

std::int64_t count_nonzero_bytes(const std::uint8_t* data, std::size_t n, std::ptrdiff_t stride) {
    std::int64_t count = 0;
    if (stride == 1) {
        // Contiguous: a branch-free sum the compiler vectorises.
        for (std::size_t i = 0; i < n; ++i) count += data[i] != 0;
        return count;
    }
    const std::uint8_t* p = data;
    for (std::size_t i = 0; i < n; ++i, p += stride) count += *p != 0;
    return count;
}

}  // namespace kirv::core
