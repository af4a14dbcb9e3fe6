// Numbering of distinct keys in order of first appearance: an open-addressing table for the
// kernels that count or code the values of a column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kirv::core {

// A 64-bit finaliser that spreads the bits of a key over the table.
inline std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

// Open-addressing map from a key to its number (order of first appearance).
template <class Key, class Hash>
class KeyIndex {
public:
    explicit KeyIndex(Hash hash) : hash_(hash) { resize(64); }

    std::size_t size() const { return size_; }

    std::size_t find_or_add(const Key& key) {
        std::size_t mask = slots_.size() - 1;
        std::size_t pos = hash_(key) & mask;
        while (true) {
            Slot& s = slots_[pos];
            if (s.index == kEmpty) {
                s.key = key;
                s.index = size_++;
                if (size_ * 2 > slots_.size()) resize(slots_.size() * 2);
                return size_ - 1;
            }
            if (s.key == key) return s.index;
            pos = (pos + 1) & mask;
        }
    }

private:
    static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);
    struct Slot {
        Key key{};
        std::size_t index = kEmpty;
    };

    void resize(std::size_t capacity) {
        std::vector<Slot> old(capacity);
        old.swap(slots_);
        std::size_t mask = capacity - 1;
        for (auto& s : old) {
            if (s.index == kEmpty) continue;
            std::size_t pos = hash_(s.key) & mask;
            while (slots_[pos].index != kEmpty) pos = (pos + 1) & mask;
            slots_[pos] = s;
        }
    }

    Hash hash_;
    std::vector<Slot> slots_;
    std::size_t size_ = 0;
};

// Hash of a double's bits (callers map -0.0 to 0.0 first).
inline std::uint64_t mix_double(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return mix(bits);
}

}  // namespace kirv::core
