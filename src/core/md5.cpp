// MD5 message digest (RFC 1321), a small self-contained implementation, one message at a time or
// eight at once.
#include "core/md5.hpp"

#include <algorithm>
#include <cstring>

namespace kirv::core {

namespace {

constexpr uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Valid for c from 1 to 31 only, since c = 0 would shift a 32-bit value by 32, which is undefined.
// The steps in this file rotate by 4 to 23.
inline uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

// Builds the word byte by byte, so neither the alignment of p nor the processor's byte order
// matters: bytes 01 02 03 04 give 0x04030201. The casts come before the shifts so that p[3] << 24
// cannot reach the sign bit of an int.
inline uint32_t load_le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

}  // namespace

Md5::Md5() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {}

// Expands to two statements, so it needs a braced body around it. Only `a` changes; callers rotate
// the argument names instead of moving values, and after four steps each name is back in its
// place, which is why the loops advance by 4.
#define KIRV_MD5_STEP(f, a, b, c, d, x, t, s) \
    a += f(b, c, d) + (x) + (t);                 \
    a = rotl(a, s) + b;

namespace {
// A bitwise choice without a branch: where a bit of b is 1 the result takes c's bit, elsewhere
// d's. md5_g makes the same choice with d as the selector, between b and c.
inline uint32_t md5_f(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
inline uint32_t md5_g(uint32_t b, uint32_t c, uint32_t d) { return c ^ (d & (b ^ c)); }
inline uint32_t md5_h(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
inline uint32_t md5_i(uint32_t b, uint32_t c, uint32_t d) { return c ^ (b | ~d); }
}  // namespace

// Folds the 64 bytes at p into state_. It touches neither length_ nor buffered_, which update
// looks after.
void Md5::block(const uint8_t* p) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = load_le32(p + 4 * i);
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    // Four rounds of sixteen steps; the step order rotates the roles of a, b, c and d.
    for (int i = 0; i < 16; i += 4) {
        KIRV_MD5_STEP(md5_f, a, b, c, d, m[i], kK[i], 7)
        KIRV_MD5_STEP(md5_f, d, a, b, c, m[i + 1], kK[i + 1], 12)
        KIRV_MD5_STEP(md5_f, c, d, a, b, m[i + 2], kK[i + 2], 17)
        KIRV_MD5_STEP(md5_f, b, c, d, a, m[i + 3], kK[i + 3], 22)
    }
    for (int i = 16; i < 32; i += 4) {
        // `& 15` wraps the word index within the block, and each step's offset is 5 more than the
        // last. For i = 16 the four steps read words 1, 6, 11 and 0.
        KIRV_MD5_STEP(md5_g, a, b, c, d, m[(5 * i + 1) & 15], kK[i], 5)
        KIRV_MD5_STEP(md5_g, d, a, b, c, m[(5 * i + 6) & 15], kK[i + 1], 9)
        KIRV_MD5_STEP(md5_g, c, d, a, b, m[(5 * i + 11) & 15], kK[i + 2], 14)
        KIRV_MD5_STEP(md5_g, b, c, d, a, m[(5 * i + 16) & 15], kK[i + 3], 20)
    }
    for (int i = 32; i < 48; i += 4) {
        KIRV_MD5_STEP(md5_h, a, b, c, d, m[(3 * i + 5) & 15], kK[i], 4)
        KIRV_MD5_STEP(md5_h, d, a, b, c, m[(3 * i + 8) & 15], kK[i + 1], 11)
        KIRV_MD5_STEP(md5_h, c, d, a, b, m[(3 * i + 11) & 15], kK[i + 2], 16)
        KIRV_MD5_STEP(md5_h, b, c, d, a, m[(3 * i + 14) & 15], kK[i + 3], 23)
    }
    for (int i = 48; i < 64; i += 4) {
        KIRV_MD5_STEP(md5_i, a, b, c, d, m[(7 * i) & 15], kK[i], 6)
        KIRV_MD5_STEP(md5_i, d, a, b, c, m[(7 * i + 7) & 15], kK[i + 1], 10)
        KIRV_MD5_STEP(md5_i, c, d, a, b, m[(7 * i + 14) & 15], kK[i + 2], 15)
        KIRV_MD5_STEP(md5_i, b, c, d, a, m[(7 * i + 21) & 15], kK[i + 3], 21)
    }
    // The block's result is added to the state it started from, not stored over it, so the order
    // of blocks matters.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

#undef KIRV_MD5_STEP

// Between calls buffered_ stays below 64, and buffer_ holds just the bytes that do not yet fill a
// block. Splitting a message differently over calls therefore gives the same digest.
void Md5::update(const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    length_ += size;
    if (buffered_) {
        size_t take = std::min(size, size_t(64) - buffered_);
        std::memcpy(buffer_ + buffered_, p, take);
        buffered_ += take;
        p += take;
        size -= take;
        // Still short of a block: all input has been absorbed, and the partial block waits for the
        // next call.
        if (buffered_ < 64) return;
        block(buffer_);
        buffered_ = 0;
    }
    // Whole blocks are digested straight from the caller's memory; only the tail is copied.
    for (; size >= 64; p += 64, size -= 64) block(p);
    if (size) {
        std::memcpy(buffer_, p, size);
        buffered_ = size;
    }
}

// Pads through update, which changes the state and length_, so the object cannot carry on with the
// same message or give its digest a second time.
Md5Digest Md5::finish() {
    // Taken before the padding goes through update, which would count the padding as message
    // bytes.
    uint64_t bits = length_ * 8;
    uint8_t pad[128] = {0x80};
    // Brings the data to 8 bytes short of a block end, leaving room for the length. With 3 bytes
    // buffered, 53 + 8 fills one block; with 56, 64 + 8 runs into a second. That 72 is the largest
    // case, so pad[128] suffices.
    size_t pad_len = (buffered_ < 56) ? 56 - buffered_ : 120 - buffered_;
    for (int i = 0; i < 8; ++i) pad[pad_len + i] = uint8_t(bits >> (8 * i));
    update(pad, pad_len + 8);
    Md5Digest out;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = uint8_t(state_[i] >> (8 * j));
    return out;
}

Md5Digest md5(std::string_view bytes) {
    Md5 h;
    h.update(bytes.data(), bytes.size());
    return h.finish();
}

unsigned __int128 md5_value(std::string_view bytes) {
    Md5Digest d = md5(bytes);
    unsigned __int128 v = 0;
    for (uint8_t byte : d) v = (v << 8) | byte;
    return v;
}

// ---------------------------------------------------------------------------------------------
// Eight messages at once: each of the eight 32-bit lanes of a vector carries the state of one
// message, so one pass of the 64 steps digests a block of each. Built for the baseline instruction
// set and for AVX2; the processor picks one when the library loads.
// ---------------------------------------------------------------------------------------------

namespace {

typedef std::uint32_t u32x8 __attribute__((vector_size(32)));
typedef std::int32_t i32x8 __attribute__((vector_size(32)));

// The same rotations as in the macro calls of Md5::block, listed per step because the lanes run
// all 64 steps in one loop.
constexpr int kS[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9,  14, 20, 5, 9,
                        14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                        4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define KIRV_MD5_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KIRV_MD5_CLONES
#endif

// One block of each lane's padded message; lanes whose message has fewer blocks keep their state.
KIRV_MD5_CLONES void lanes_block(u32x8 state[4], const char* const* messages, std::size_t offset,
                                 const std::uint32_t* blocks, std::uint32_t block) {
    // Transposed: m[j] holds word j of all eight messages. A lane past its last block gets zeros,
    // so nothing is read beyond its message.
    u32x8 m[16];
    for (int j = 0; j < 16; ++j)
        for (int l = 0; l < 8; ++l)
            m[j][l] = block < blocks[l] ? load_le32(reinterpret_cast<const uint8_t*>(messages[l]) + offset + 4 * j) : 0u;
    u32x8 a = state[0], b = state[1], c = state[2], d = state[3];
#pragma GCC unroll 64
    // Here the values move between a, b, c and d, unlike in Md5::block. Once unrolled, i is a
    // constant in each copy, so the choice of round need not be made at run time.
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
    // -1 is all one bits, so `& keep` passes a running lane's result and turns a finished lane's
    // into 0, leaving its state as it was.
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
    // Counts the 0x80 byte already appended, hence `<=` where finish has `<`. A 55-byte message
    // needs no zeros and ends at 64 bytes; a 56-byte one gets 63 and ends at 128.
    std::size_t used = message.size() % 64;
    message.append(used <= 56 ? 56 - used : 120 - used, '\0');
    for (int i = 0; i < 8; ++i) message.push_back(static_cast<char>(bits >> (8 * i)));
}

// Each message must already have been through md5_pad, because bytes beyond the last whole block
// are ignored. The order of messages does not affect the sum, equal messages each count, and a
// count of 0 gives 0.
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
            // A padded message has at least one block, even an empty one, so 0 marks an unused
            // lane.
            blocks[l] = used ? static_cast<std::uint32_t>(messages[first + l].size() / 64) : 0;
            most = std::max(most, blocks[l]);
        }
        u32x8 state[4];
        const std::uint32_t init[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
        for (int k = 0; k < 4; ++k)
            for (int l = 0; l < 8; ++l) state[k][l] = init[k];
        // Runs to the longest message of the group: lengths of 1 and 5 blocks cost five passes, so
        // groups of similar length waste least.
        for (std::uint32_t b = 0; b < most; ++b) lanes_block(state, starts, static_cast<std::size_t>(b) * 64, blocks, b);
        // Unused lanes of the last group still hold the initial state and must stay out of the
        // sum.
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
