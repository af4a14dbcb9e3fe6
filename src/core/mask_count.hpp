// Counting the members of a row mask held in a raw byte buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kirv::core {

// Number of non-zero bytes among `n` bytes spaced `stride` bytes apart from `data` (a NumPy bool
// array of any stride, negative strides included). Equals NumPy's `mask.sum()` for a bool mask.
std::int64_t count_nonzero_bytes(const std::uint8_t* data, std::size_t n, std::ptrdiff_t stride);

}  // namespace kirv::core
