// MD5 message digest (RFC 1321).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kirv::core {

using Md5Digest = std::array<uint8_t, 16>;

// Incremental MD5: feed bytes with `update`, then take the digest once with `finish`.
class Md5 {
public:
    Md5();
    void update(const void* data, size_t size);
    Md5Digest finish();

private:
    void block(const uint8_t* p);
    uint32_t state_[4];
    uint64_t length_ = 0;  // bytes fed so far
    uint8_t buffer_[64];
    size_t buffered_ = 0;
};

Md5Digest md5(std::string_view bytes);

// The digest read as one unsigned 128-bit number, first byte most significant.
unsigned __int128 md5_value(std::string_view bytes);

// Appends MD5's padding (a one bit, zeros, the length in bits) so that `message` fills whole blocks.
void md5_pad(std::string& message);
// The sum, modulo 2^128, of the digest numbers of `count` padded messages, digested eight at a time.
unsigned __int128 md5_sum_padded(const std::string* messages, std::size_t count);

}  // namespace kirv::core
