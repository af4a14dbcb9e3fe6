/*
 * Computes segment statistics from two kinds of data. Row sets are packed into 64-bit words, after
 * which counting cells or listing shared rows is an AND per word followed by a popcount or a walk
 * over the set bits; sets combined this way must describe the same rows in the same number of
 * words. Float columns are gathered, filtered and scanned for missing values in plain buffers. A
 * segment's statistic and that of all rows become an integer in profile_index, which band_of
 * places around 100.
 */
#include "core/segment_stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/scaled.hpp"
#include "core/simd.hpp"

namespace kirv::core::segment_stats {

void pack_bytes(const std::uint8_t* bytes, std::size_t n, std::ptrdiff_t stride, std::uint64_t* words) {
    const std::size_t full = n / 64;
    for (std::size_t w = 0; w < full; ++w) {
        std::uint64_t word = 0;
        // The offset is signed so that a negative stride walks backwards from the first element.
        // With stride 2, word 1 starts at byte 128.
        const std::uint8_t* p = bytes + static_cast<std::ptrdiff_t>(w * 64) * stride;
        for (unsigned b = 0; b < 64; ++b, p += stride) word |= std::uint64_t(*p != 0) << b;
        words[w] = word;
    }
    if (n % 64) {
        // Starting from 0 keeps the bits past row n clear, which the popcounts over whole words
        // rely on. For n = 70 this word holds six rows.
        std::uint64_t word = 0;
        const std::uint8_t* p = bytes + static_cast<std::ptrdiff_t>(full * 64) * stride;
        for (unsigned b = 0; b < n % 64; ++b, p += stride) word |= std::uint64_t(*p != 0) << b;
        words[full] = word;
    }
}

void pack_positions(const std::int64_t* positions, std::size_t count, std::size_t n, std::uint64_t* words) {
    std::memset(words, 0, words_for(n) * sizeof(std::uint64_t));
    for (std::size_t i = 0; i < count; ++i) {
        const auto k = static_cast<std::uint64_t>(positions[i]);
        // Row 70 is bit 6 of word 1. A repeated position sets the same bit again, so it counts
        // once.
        words[k >> 6] |= std::uint64_t(1) << (k & 63);
    }
}

namespace {

inline std::int64_t popcount(std::uint64_t w) { return static_cast<std::int64_t>(__builtin_popcountll(w)); }

}  // namespace

Cells count_cells(const std::uint64_t* seg, const std::uint64_t* pos, const std::uint64_t* neg,
                  const std::uint64_t* priv, const std::uint64_t* unpriv, std::size_t words) {
    Cells c;
    for (std::size_t w = 0; w < words; ++w) {
        const std::uint64_t s = seg[w];
        // A word without segment rows adds nothing to the four cells.
        if (!s) continue;
        const std::uint64_t sp = s & pos[w], sn = s & neg[w];
        c.priv_pos += popcount(sp & priv[w]);
        c.priv_neg += popcount(sn & priv[w]);
        c.unpriv_pos += popcount(sp & unpriv[w]);
        c.unpriv_neg += popcount(sn & unpriv[w]);
    }
    return c;
}

std::vector<std::int64_t> positions_of_both(const std::uint64_t* a, const std::uint64_t* b, std::size_t words) {
    std::size_t count = 0;
    for (std::size_t w = 0; w < words; ++w) count += static_cast<std::size_t>(popcount(a[w] & b[w]));
    std::vector<std::int64_t> out;
    out.reserve(count);
    for (std::size_t w = 0; w < words; ++w) {
        std::uint64_t x = a[w] & b[w];
        while (x) {
            const int bit = __builtin_ctzll(x);
            out.push_back(static_cast<std::int64_t>(w * 64 + static_cast<std::size_t>(bit)));
            // Clears the lowest set bit (1100 becomes 1000), so the loop runs once per shared row
            // and finds them in ascending order.
            x &= x - 1;
        }
    }
    return out;
}

void gather(const double* column, const std::int64_t* positions, std::size_t count, double* out) {
    for (std::size_t i = 0; i < count; ++i) out[i] = column[positions[i]];
}

std::size_t finite_pairs(const double* x, const double* y, std::size_t n, double* x_out, double* y_out) {
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(x[i]) || !std::isfinite(y[i])) continue;
        // k never passes i, so room for n values is enough in both outputs.
        x_out[k] = x[i];
        y_out[k] = y[i];
        ++k;
    }
    return k;
}

std::size_t non_missing(const double* x, std::size_t n, double* out) {
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isnan(x[i])) out[k++] = x[i];
    return k;
}

namespace {

// Whether a block of values holds a NaN: every value looked at, without a branch per value, so
// that the loop runs in vector lanes.
KIRV_VECTOR_CLONES bool block_has_nan(const double* x, std::size_t n) {
    bool found = false;
    for (std::size_t i = 0; i < n; ++i) found |= x[i] != x[i];
    return found;
}

// Whether a block of values holds a NaN or an infinity (x - x is NaN for both), as `block_has_nan`.
KIRV_VECTOR_CLONES bool block_has_non_finite(const double* x, std::size_t n) {
    bool found = false;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = x[i] - x[i];
        found |= d != d;
    }
    return found;
}

}  // namespace

bool any_missing(const double* x, std::size_t n) {
    constexpr std::size_t kBlock = 1024;
    // Going by blocks bounds the work after a hit: a NaN at index 10 is reported after at most
    // 1024 values.
    for (std::size_t at = 0; at < n; at += kBlock)
        if (block_has_nan(x + at, std::min(kBlock, n - at))) return true;
    return false;
}

bool any_non_finite(const double* x, std::size_t n) {
    constexpr std::size_t kBlock = 1024;
    for (std::size_t at = 0; at < n; at += kBlock)
        if (block_has_non_finite(x + at, std::min(kBlock, n - at))) return true;
    return false;
}

ProfileIndex profile_index(double segment_statistic, double all_statistic) {
    ProfileIndex r;
    if (!std::isfinite(segment_statistic) || !std::isfinite(all_statistic)) return r;
    const double divisor = all_statistic == 0 ? 0.1 : std::fabs(all_statistic);
    // Statistics 3 and 2 give 100 * (1 + 1 / 2) = 150, and so do -1 and -2, since the divisor is
    // the absolute value 2.
    const double index = std::trunc(100.0 * (1.0 + scaled::difference_over(segment_statistic, all_statistic, divisor)));
    // Within 2^62, so that the distance from 100 fits as well.
    if (!std::isfinite(index) || std::fabs(index) >= 4611686018427387904.0) return r;
    r.defined = true;
    // The range test has to come first, because converting a double that does not fit the integer
    // type is undefined.
    r.value = static_cast<std::int64_t>(index);
    return r;
}

Band band_of(const ProfileIndex& index, double half_width) {
    if (!index.defined) return Band::Undefined;
    const auto v = static_cast<double>(index.value);
    // With a half width of 20, an index of 120 is still Within and 121 is Above.
    if (v > 100.0 + half_width) return Band::Above;
    if (v < 100.0 - half_width) return Band::Below;
    return Band::Within;
}

}  // namespace kirv::core::segment_stats
