// Table checksums (see table_hash.hpp).
#include "core/table_hash.hpp"

#include <algorithm>

#include "core/md5.hpp"
#include "core/parallel.hpp"
#include "core/task_pool.hpp"

namespace kirv::core {

void append_value(std::string& out, const HashColumn& c, size_t row) {
    switch (c.type) {
        case HashColumn::Type::Int64: append_int(out, static_cast<const int64_t*>(c.data)[row]); break;
        case HashColumn::Type::UInt64: append_uint(out, static_cast<const uint64_t*>(c.data)[row]); break;
        case HashColumn::Type::Float64: append_float(out, static_cast<const double*>(c.data)[row]); break;
        case HashColumn::Type::Int64AsFloat:
            append_float(out, static_cast<double>(static_cast<const int64_t*>(c.data)[row]));
            break;
        case HashColumn::Type::Bool: append_bool(out, static_cast<const uint8_t*>(c.data)[row] != 0); break;
        case HashColumn::Type::Timestamp:
            append_timestamp(out, static_cast<const int64_t*>(c.data)[row], c.unit);
            break;
        case HashColumn::Type::Coded: {
            int64_t code = static_cast<const int64_t*>(c.data)[row];
            const auto& texts = *c.texts;
            out.append(code < 0 ? texts.back() : texts[static_cast<size_t>(code)]);
            break;
        }
        case HashColumn::Type::Cells: {
            const TextCell& cell = static_cast<const TextCell*>(c.data)[row];
            switch (cell.kind) {
                case TextCell::Text: out.append(cell.text, cell.len); break;
                case TextCell::Int: append_int(out, cell.i); break;
                case TextCell::Float: append_float(out, cell.f); break;
                case TextCell::Bool: append_bool(out, cell.b); break;
            }
            break;
        }
    }
}

void row_text(std::string& out, const std::vector<HashColumn>& columns, size_t row) {
    for (size_t j = 0; j < columns.size(); ++j) {
        if (j) out.push_back('|');
        append_value(out, columns[j], row);
    }
}

namespace {

// Rows of one task of the shared pool (a multiple of the digest's eight lanes), and the rows that
// make another thread worth asking for.
constexpr size_t kRowsPerTask = 4096;
constexpr size_t kRowsPerThread = 4096;

}  // namespace

u128 hash_table(const std::vector<HashColumn>& columns, size_t n_rows, unsigned threads) {
    // The sum does not depend on how the rows are cut: one partial sum per task, added at the end.
    std::vector<u128> partial(row_task_count(n_rows, kRowsPerTask), 0);
    const unsigned helpers = thread_count(n_rows, kRowsPerThread, threads) - 1;
    run_row_tasks(n_rows, kRowsPerTask, helpers, [&](size_t task, size_t begin, size_t end) {
        // Rows are digested eight at a time, one per lane of the vector digest.
        std::string texts[8];
        for (auto& t : texts) t.reserve(256);
        u128 sum = 0;
        for (size_t i = begin; i < end; i += 8) {
            size_t count = std::min<size_t>(8, end - i);
            for (size_t k = 0; k < count; ++k) {
                texts[k].clear();
                row_text(texts[k], columns, i + k);
                md5_pad(texts[k]);
            }
            sum += md5_sum_padded(texts, count);  // wraps modulo 2^128
        }
        partial[task] = sum;
    });
    u128 total = 0;
    for (u128 s : partial) total += s;
    return total;
}

}  // namespace kirv::core
