#include "core/mask_count.hpp"

#include <cstring>

namespace kirv::core {

namespace {

constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;

// 1 in each byte of the result whose byte of `w` is non-zero, 0 elsewhere.
inline std::uint64_t nonzero_bytes(std::uint64_t w) { return ((((w & kLow7) + kLow7) | w) >> 7) & kOnes; }

}  // namespace

std::int64_t count_nonzero_bytes(const std::uint8_t* data, std::size_t n, std::ptrdiff_t stride) {
    std::int64_t count = 0;
    if (stride != 1) {
        const std::uint8_t* p = data;
        for (std::size_t i = 0; i < n; ++i, p += stride) count += *p != 0;
        return count;
    }
    // Eight bytes at a time: per-byte flags summed in byte lanes (at most 255 words per round, so
    // no lane overflows), then the lanes added up.
    std::size_t i = 0;
    while (n - i >= 8) {
        std::size_t words = (n - i) / 8;
        if (words > 255) words = 255;
        std::uint64_t lanes = 0;
        for (std::size_t k = 0; k < words; ++k, i += 8) {
            std::uint64_t w;
            std::memcpy(&w, data + i, 8);
            lanes += nonzero_bytes(w);
        }
        // Byte lanes (up to 255 each) into 16-bit lanes, then their sum in the top 16 bits.
        std::uint64_t pairs = (lanes & 0x00FF00FF00FF00FFULL) + ((lanes >> 8) & 0x00FF00FF00FF00FFULL);
        count += static_cast<std::int64_t>((pairs * 0x0001000100010001ULL) >> 48);
    }
    for (; i < n; ++i) count += data[i] != 0;
    return count;
}

}  // namespace kirv::core
