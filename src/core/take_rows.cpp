/*
 * Turns a byte mask into ascending row positions, and gathers fixed-width elements at given
 * positions into one packed buffer; the two functions share no state, so a caller can drop or
 * reorder positions between the calls.
 */
#include "core/take_rows.hpp"

#include <cstring>

#include "core/mask_count.hpp"

namespace kirv::core {

std::vector<std::int64_t> nonzero_positions(const std::uint8_t* mask, std::size_t n, std::ptrdiff_t stride) {
    std::vector<std::int64_t> out;
    if (stride == 1) {
        // Eight bytes at a time: the words without a member (most, for a small segment) are skipped.
        out.reserve(static_cast<std::size_t>(count_nonzero_bytes(mask, n, 1)));
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t w;
            // memcpy lets the word start at an unaligned address, and a test for zero gives the
            // same answer in either byte order.
            std::memcpy(&w, mask + i, 8);
            if (!w) continue;
            for (std::size_t j = i; j < i + 8; ++j)
                if (mask[j]) out.push_back(static_cast<std::int64_t>(j));
        }
        for (; i < n; ++i)
            if (mask[i]) out.push_back(static_cast<std::int64_t>(i));
        return out;
    }
    std::size_t set = 0;
    // The index is made signed before the multiplication, so a negative stride walks backwards
    // from `mask`.
    for (std::size_t i = 0; i < n; ++i) set += mask[static_cast<std::ptrdiff_t>(i) * stride] != 0;
    out.reserve(set);
    for (std::size_t i = 0; i < n; ++i)
        if (mask[static_cast<std::ptrdiff_t>(i) * stride]) out.push_back(static_cast<std::int64_t>(i));
    return out;
}

namespace {

// With W known at compile time the copy can become a plain load and store. For W = 4, stride 12
// and position 3, four bytes are read at base + 36.
template <std::size_t W>
void copy_fixed(const char* base, std::ptrdiff_t stride, const std::int64_t* positions, std::size_t count, char* out) {
    for (std::size_t i = 0; i < count; ++i) std::memcpy(out + i * W, base + positions[i] * stride, W);
}

}  // namespace

bool take_rows(const char* base, std::size_t n, std::ptrdiff_t stride, std::size_t width,
               const std::int64_t* positions, std::size_t count, char* out) {
    // Checking the positions in a pass of their own keeps `out` untouched when one is out of
    // range.
    for (std::size_t i = 0; i < count; ++i)
        if (positions[i] < 0 || static_cast<std::size_t>(positions[i]) >= n) return false;
    switch (width) {
        case 1: copy_fixed<1>(base, stride, positions, count, out); break;
        case 2: copy_fixed<2>(base, stride, positions, count, out); break;
        case 4: copy_fixed<4>(base, stride, positions, count, out); break;
        case 8: copy_fixed<8>(base, stride, positions, count, out); break;
        case 16: copy_fixed<16>(base, stride, positions, count, out); break;
        default:
            for (std::size_t i = 0; i < count; ++i) std::memcpy(out + i * width, base + positions[i] * stride, width);
    }
    return true;
}

}  // namespace kirv::core
