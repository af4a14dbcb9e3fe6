// Order-independent content checksum of a table: each row's values written as text, joined by
// "|", digested with MD5 and read as a 128-bit number; the table's checksum is the sum of its row
// numbers modulo 2^128. Rows are hashed in parallel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/value_text.hpp"

namespace kirv::core {

using u128 = unsigned __int128;

// One value of a column of general values, taken apart before hashing.
struct TextCell {
    enum Kind : uint8_t { Text, Int, Float, Bool };
    Kind kind = Text;
    uint32_t len = 0;  // Text: byte length
    union {
        const char* text;
        int64_t i;
        double f;
        bool b;
    };
    TextCell() : text(nullptr) {}
};

struct HashColumn {
    enum class Type { Int64, UInt64, Float64, Bool, Timestamp, Cells, Coded, Int64AsFloat };
    Type type = Type::Int64;
    // Int64, Timestamp, Coded: int64_t[]; UInt64: uint64_t[]; Float64: double[]; Bool: uint8_t[];
    // Cells: TextCell[]; Int64AsFloat: int64_t[] written as the doubles they convert to. One entry per row.
    const void* data = nullptr;
    TimeUnit unit = TimeUnit::Nano;                // Timestamp
    const std::vector<std::string>* texts = nullptr;  // Coded: text of each code; code -1 is the last entry
};

// Appends the text of `column`'s value in `row`.
void append_value(std::string& out, const HashColumn& column, size_t row);
// The text of one row: the values of `columns` joined by "|".
void row_text(std::string& out, const std::vector<HashColumn>& columns, size_t row);
// Sum of the MD5 numbers of the rows' texts, modulo 2^128, on at most `threads` threads (0: as
// many as the machine has) of the shared task pool.
u128 hash_table(const std::vector<HashColumn>& columns, size_t n_rows, unsigned threads = 0);

}  // namespace kirv::core
