// Copying rows of raw buffers by position: the rows a boolean mask selects, then any subset of
// those, without materialising the intermediate selection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kirv::core {

// Positions, ascending, of the non-zero bytes among `n` bytes spaced `stride` bytes apart from
// `mask` (a NumPy bool array of any stride).
std::vector<std::int64_t> nonzero_positions(const std::uint8_t* mask, std::size_t n, std::ptrdiff_t stride);

// Copies `count` elements of `width` bytes into the contiguous `out`: element i is read at
// `base + positions[i] * stride`. Every position must lie in [0, n); otherwise nothing is copied
// and the result is false.
bool take_rows(const char* base, std::size_t n, std::ptrdiff_t stride, std::size_t width,
               const std::int64_t* positions, std::size_t count, char* out);

}  // namespace kirv::core
