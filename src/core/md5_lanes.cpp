// MD5 of eight messages at once: each of the eight 32-bit lanes of a vector carries the state of one
// message, so one pass of the 64 steps digests a block of each. Built for the baseline instruction
// set and for AVX2; the processor picks one when the library loads.
#include <algorithm>
#include <cstring>

#include "core/md5.hpp"

namespace kirv::core {

namespace {

typedef std::uint32_t u32x8 __attribute__((vector_size(32)));
typedef std::int32_t i32x8 __attribute__((vector_size(32)));

constexpr std::uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kS[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9,  14, 20, 5, 9,
                        14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                        4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define KIRV_MD5_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KIRV_MD5_CLONES
#endif

inline std::uint32_t load_le32(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);  // the digest's words are little-endian, as this processor's
    return v;
}

// One block of each lane's padded message; lanes whose message has fewer blocks keep their state.
KIRV_MD5_CLONES void lanes_block(u32x8 state[4], const char* const* messages, std::size_t offset,
                                 const std::uint32_t* blocks, std::uint32_t block) {
    u32x8 m[16];
    for (int j = 0; j < 16; ++j)
        for (int l = 0; l < 8; ++l)
            m[j][l] = block < blocks[l] ? load_le32(messages[l] + offset + 4 * j) : 0u;
    u32x8 a = state[0], b = state[1], c = state[2], d = state[3];
#pragma GCC unroll 64
    for (int i = 0; i < 64; ++i) {
        u32x8 f;
        int g;
        if (i < 16) { f = d ^ (b & (c ^ d)); g = i; }
        else if (i < 32) { f = c ^ (d & (b ^ c)); g = (5 * i + 1) & 15; }
        else if (i < 48) { f = b ^ c ^ d; g = (3 * i + 5) & 15; }
        else { f = c ^ (b | ~d); g = (7 * i) & 15; }
        u32x8 t = a + f + m[g] + kK[i];
        a = d;
        d = c;
        c = b;
        b = b + ((t << kS[i]) | (t >> (32 - kS[i])));
    }
    i32x8 active;
    for (int l = 0; l < 8; ++l) active[l] = block < blocks[l] ? -1 : 0;
    u32x8 keep = reinterpret_cast<u32x8&>(active);
    state[0] += a & keep;
    state[1] += b & keep;
    state[2] += c & keep;
    state[3] += d & keep;
}

}  // namespace

void md5_pad(std::string& message) {
    std::uint64_t bits = static_cast<std::uint64_t>(message.size()) * 8;
    message.push_back(static_cast<char>(0x80));
    std::size_t used = message.size() % 64;
    message.append(used <= 56 ? 56 - used : 120 - used, '\0');
    for (int i = 0; i < 8; ++i) message.push_back(static_cast<char>(bits >> (8 * i)));
}

unsigned __int128 md5_sum_padded(const std::string* messages, std::size_t count) {
    unsigned __int128 sum = 0;
    static const std::string kEmpty(64, '\0');
    for (std::size_t first = 0; first < count; first += 8) {
        const char* starts[8];
        std::uint32_t blocks[8];
        std::uint32_t most = 0;
        for (int l = 0; l < 8; ++l) {
            bool used = first + l < count;
            starts[l] = used ? messages[first + l].data() : kEmpty.data();
            blocks[l] = used ? static_cast<std::uint32_t>(messages[first + l].size() / 64) : 0;
            most = std::max(most, blocks[l]);
        }
        u32x8 state[4];
        const std::uint32_t init[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
        for (int k = 0; k < 4; ++k)
            for (int l = 0; l < 8; ++l) state[k][l] = init[k];
        for (std::uint32_t b = 0; b < most; ++b) lanes_block(state, starts, static_cast<std::size_t>(b) * 64, blocks, b);
        for (int l = 0; l < 8 && first + l < count; ++l) {
            // The digest's bytes, first byte most significant: each state word written little-endian.
            unsigned __int128 v = 0;
            for (int k = 0; k < 4; ++k)
                for (int j = 0; j < 4; ++j) v = (v << 8) | ((state[k][l] >> (8 * j)) & 0xFF);
            sum += v;
        }
    }
    return sum;
}

}  // namespace kirv::core
