#include "core/outcomes.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/parallel.hpp"
#include "core/simd.hpp"

namespace kirv::core::outcomes {

void count_flags(const uint8_t* flags, size_t n, const std::vector<GroupMask>& groups, Counts* out) {
    const size_t g = groups.size();
    for (size_t i = 0; i < n; ++i) {
        const uint8_t f = flags[i];
        for (size_t j = 0; j < g; ++j)
            if (!groups[j] || groups[j][i]) out[j].add(f);
    }
}

void combine_flags(const uint8_t* correct, const uint8_t* pred_pos, const uint8_t* pred_neg, const uint8_t* label_pos,
                   const uint8_t* label_neg, size_t n, uint8_t* out) {
    for (size_t i = 0; i < n; ++i) {
        uint8_t f = 0;
        if (correct[i]) f |= kCorrect;
        if (pred_pos[i]) f |= kPredPos;
        if (pred_neg[i]) f |= kPredNeg;
        if (label_pos[i]) f |= kLabelPos;
        if (label_neg[i]) f |= kLabelNeg;
        out[i] = f;
    }
}

Changes count_changes(const uint8_t* flags, size_t n) {
    Changes c;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t f = flags[i];
        c.add(f & kPredPos, f & kPredNeg, f & kLabelPos, f & kLabelNeg);
    }
    return c;
}

}  // namespace kirv::core::outcomes

// ---------------------------------------------------------------------------------------------
// Counting passes over columns of any numeric type
// ---------------------------------------------------------------------------------------------

namespace kirv::core::outcomes {

namespace {

constexpr std::size_t kChunk = 1024;
constexpr std::size_t kRowsPerThread = 1 << 18;

// A column read chunk by chunk in the forms its comparisons need. A contiguous buffer that already
// holds the form is read in place.
struct Reader {
    const columns::View* view = nullptr;
    bool need[3] = {false, false, false};  // by Mode
    std::vector<double> fbuf;
    std::vector<std::int64_t> ibuf;
    std::vector<std::uint64_t> ubuf;
    const double* f = nullptr;
    const std::int64_t* i = nullptr;
    const std::uint64_t* u = nullptr;

    void require(Mode m) { need[static_cast<int>(m)] = true; }
    bool in_place(columns::Type t) const { return view->type == t && view->stride == 8; }
    void prepare() {
        if (need[0] && !in_place(columns::Type::F64)) fbuf.resize(kChunk);
        if (need[1] && !in_place(columns::Type::I64)) ibuf.resize(kChunk);
        if (need[2] && !in_place(columns::Type::U64)) ubuf.resize(kChunk);
    }
    template <class T>
    const T* at(std::size_t begin) const {
        return reinterpret_cast<const T*>(view->data + static_cast<std::ptrdiff_t>(begin) * view->stride);
    }
    void load(std::size_t begin, std::size_t count) {
        if (need[0]) {
            if (fbuf.empty()) f = at<double>(begin);
            else columns::to_f64(*view, begin, count, (double*)(f = fbuf.data()));
        }
        if (need[1]) {
            if (ibuf.empty()) i = at<std::int64_t>(begin);
            else columns::to_i64(*view, begin, count, (std::int64_t*)(i = ibuf.data()));
        }
        if (need[2]) {
            if (ubuf.empty()) u = at<std::uint64_t>(begin);
            else columns::to_u64(*view, begin, count, (std::uint64_t*)(u = ubuf.data()));
        }
    }
};

// In-place reads go through memcpy, so an unaligned buffer is read correctly.
template <class T>
inline T get(const T* p, std::size_t k) {
    T v;
    std::memcpy(&v, p + k, sizeof(T));
    return v;
}

template <class T>
void equal_pairs(const T* a, const T* b, std::size_t n, std::uint8_t bit, std::uint8_t* flags) {
    for (std::size_t k = 0; k < n; ++k) flags[k] |= static_cast<std::uint8_t>(get(a, k) == get(b, k)) * bit;
}

template <class T>
void equal_value(const T* a, T v, std::size_t n, std::uint8_t bit, std::uint8_t* flags) {
    for (std::size_t k = 0; k < n; ++k) flags[k] |= static_cast<std::uint8_t>(get(a, k) == v) * bit;
}

void pair_into(const Reader& a, const Reader& b, Mode m, std::size_t n, std::uint8_t bit, std::uint8_t* flags) {
    switch (m) {
        case Mode::Float: return equal_pairs(a.f, b.f, n, bit, flags);
        case Mode::Signed: return equal_pairs(a.i, b.i, n, bit, flags);
        case Mode::Unsigned: return equal_pairs(a.u, b.u, n, bit, flags);
    }
}

void key_into(const Reader& a, const Key& key, std::size_t n, std::uint8_t bit, std::uint8_t* flags) {
    if (!key.present) return;
    switch (key.mode) {
        case Mode::Float: return equal_value(a.f, key.f, n, bit, flags);
        case Mode::Signed: return equal_value(a.i, key.i, n, bit, flags);
        case Mode::Unsigned: return equal_value(a.u, key.u, n, bit, flags);
    }
}

// Sums of one chunk for the rows whose group code has bit `g`; plain sums over bytes, which the
// compiler turns into vector additions.
struct Sums {
    std::uint32_t rows = 0, correct = 0, pred_pos = 0, pred_neg = 0, label_pos = 0, label_neg = 0, true_pos = 0,
                  true_neg = 0, pos_to_neg = 0, neg_to_pos = 0;
};

KIRV_VECTOR_CLONES Sums chunk_sums(const std::uint8_t* fl, const std::uint8_t* groups, unsigned g, std::size_t n) {
    Sums s;
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t in = groups ? (groups[k] >> g) & 1u : (g == 0);
        const std::uint32_t f = fl[k] & (0u - in);  // all flags of rows outside the group cleared
        const std::uint32_t ok = f & 1u, pp = (f >> 1) & 1u, pn = (f >> 2) & 1u, lp = (f >> 3) & 1u, ln = (f >> 4) & 1u;
        s.rows += in;
        s.correct += ok;
        s.pred_pos += pp;
        s.pred_neg += pn;
        s.label_pos += lp;
        s.label_neg += ln;
        s.true_pos += lp & ok;
        s.true_neg += ln & ok;
        s.pos_to_neg += pp & ln;
        s.neg_to_pos += pn & lp;
    }
    return s;
}

void add(Table& t, unsigned g, const Sums& s) {
    Counts c;
    c.rows = s.rows;
    c.correct = s.correct;
    c.pred_pos = s.pred_pos;
    c.pred_neg = s.pred_neg;
    c.label_pos = s.label_pos;
    c.label_neg = s.label_neg;
    c.true_pos = s.true_pos;
    c.true_neg = s.true_neg;
    t.groups[g] += c;
    t.pos_to_neg[g] += s.pos_to_neg;
    t.neg_to_pos[g] += s.neg_to_pos;
}

// The outcome flags of one chunk of rows (already loaded).
KIRV_VECTOR_CLONES void chunk_flags(const Pass& pass, bool pair, const Reader& pred, const Reader& label,
                                    std::size_t count, std::uint8_t* fl) {
    std::memset(fl, 0, count);
    if (pass.has_label) {
        if (pair) pair_into(pred, label, pass.pair_mode, count, kCorrect, fl);
        key_into(label, pass.label_pos, count, kLabelPos, fl);
        key_into(label, pass.label_neg, count, kLabelNeg, fl);
    }
    key_into(pred, pass.pred_pos, count, kPredPos, fl);
    key_into(pred, pass.pred_neg, count, kPredNeg, fl);
}

// The group bits of one chunk (already loaded).
KIRV_VECTOR_CLONES void chunk_members(const Reader& r, const Members& first, const Members& second,
                                      std::size_t count, std::uint8_t* out) {
    std::memset(out, 0, count);
    for (const Key& k : first.values) key_into(r, k, count, 1, out);
    for (const Key& k : second.values) key_into(r, k, count, 2, out);
}

}  // namespace

Table count_table(const Pass& pass, unsigned threads) {
    const std::size_t n = pass.pred.size;
    const unsigned parts = thread_count(n, kRowsPerThread, threads);
    std::vector<Table> partial(parts);
    parallel_ranges(n, parts, [&](unsigned part, std::size_t begin, std::size_t end) {
        Reader pred, label;
        pred.view = &pass.pred;
        label.view = &pass.label;
        const bool pair = pass.has_label && pass.compare_pair;
        if (pair) {
            pred.require(pass.pair_mode);
            label.require(pass.pair_mode);
        }
        if (pass.has_label) {
            for (const Key* k : {&pass.label_pos, &pass.label_neg})
                if (k->present) label.require(k->mode);
        }
        for (const Key* k : {&pass.pred_pos, &pass.pred_neg})
            if (k->present) pred.require(k->mode);
        pred.prepare();
        label.prepare();
        std::vector<std::uint8_t> flags(kChunk);
        Table& t = partial[part];
        for (std::size_t at = begin; at < end; at += kChunk) {
            const std::size_t count = std::min(kChunk, end - at);
            pred.load(at, count);
            if (pass.has_label) label.load(at, count);
            std::uint8_t* fl = flags.data();
            chunk_flags(pass, pair, pred, label, count, fl);
            const std::uint8_t* g = pass.groups ? pass.groups + at : nullptr;
            add(t, 0, chunk_sums(fl, g, 0, count));
            if (g) add(t, 1, chunk_sums(fl, g, 1, count));
        }
    });
    Table out;
    for (const Table& t : partial)
        for (unsigned g = 0; g < 2; ++g) {
            out.groups[g] += t.groups[g];
            out.pos_to_neg[g] += t.pos_to_neg[g];
            out.neg_to_pos[g] += t.neg_to_pos[g];
        }
    return out;
}

void group_bits(const columns::View& column, const Members& first, const Members& second, std::uint8_t* out,
                unsigned threads) {
    const std::size_t n = column.size;
    const unsigned parts = thread_count(n, kRowsPerThread, threads);
    parallel_ranges(n, parts, [&](unsigned, std::size_t begin, std::size_t end) {
        Reader r;
        r.view = &column;
        for (const Members* m : {&first, &second})
            for (const Key& k : m->values)
                if (k.present) r.require(k.mode);
        r.prepare();
        for (std::size_t at = begin; at < end; at += kChunk) {
            const std::size_t count = std::min(kChunk, end - at);
            r.load(at, count);
            chunk_members(r, first, second, count, out + at);
        }
    });
}

void text_group_bits(const char* data, std::ptrdiff_t stride, std::size_t itemsize, std::size_t n,
                     const std::vector<std::string>& first, const std::vector<std::string>& second, std::uint8_t* out,
                     unsigned threads) {
    // Each value padded to the element width; a longer value equals no element.
    std::vector<std::pair<std::string, std::uint8_t>> values;
    for (int g = 0; g < 2; ++g)
        for (const std::string& v : g ? second : first)
            if (v.size() <= itemsize) values.emplace_back(v + std::string(itemsize - v.size(), '\0'), g ? 2 : 1);
    const unsigned parts = thread_count(n, kRowsPerThread, threads);
    parallel_ranges(n, parts, [&](unsigned, std::size_t begin, std::size_t end) {
        const char* p = data + static_cast<std::ptrdiff_t>(begin) * stride;
        for (std::size_t k = begin; k < end; ++k, p += stride) {
            std::uint8_t bits = 0;
            for (const auto& [padded, bit] : values)
                if (std::memcmp(p, padded.data(), itemsize) == 0) bits |= bit;
            out[k] = bits;
        }
    });
}

Changes changes_of(const Table& table) {
    const Counts& c = table.groups[0];
    Changes out;
    out.pos_to_neg = table.pos_to_neg[0];
    out.neg_to_pos = table.neg_to_pos[0];
    out.initial_pos = c.pred_pos;
    out.final_pos = c.label_pos;
    out.initial_neg = c.pred_neg;
    out.final_neg = c.label_neg;
    return out;
}

bool any_equal(const columns::View& v, const Key& key) {
    if (!key.present) return false;
    constexpr std::size_t kStep = 4096;
    const bool unsigned_column = v.type == columns::Type::U64;
    for (std::size_t at = 0; at < v.size; at += kStep) {
        const std::size_t count = std::min(kStep, v.size - at);
        bool found = false;
        if (key.mode == Mode::Float) {
            double buf[kStep];
            columns::to_f64(v, at, count, buf);
            for (std::size_t i = 0; i < count; ++i) found |= buf[i] == key.f;
        } else if (unsigned_column) {
            std::uint64_t buf[kStep];
            columns::to_u64(v, at, count, buf);
            if (key.mode == Mode::Unsigned)
                for (std::size_t i = 0; i < count; ++i) found |= buf[i] == key.u;
            else if (key.i >= 0)
                for (std::size_t i = 0; i < count; ++i) found |= buf[i] == static_cast<std::uint64_t>(key.i);
        } else {
            std::int64_t buf[kStep];
            columns::to_i64(v, at, count, buf);
            if (key.mode == Mode::Signed)
                for (std::size_t i = 0; i < count; ++i) found |= buf[i] == key.i;
            else if (key.u <= static_cast<std::uint64_t>(INT64_MAX))
                for (std::size_t i = 0; i < count; ++i) found |= buf[i] == static_cast<std::int64_t>(key.u);
        }
        if (found) return true;
    }
    return false;
}

bool any_present(const columns::View& v) {
    if (!columns::is_float(v.type)) return v.size > 0;
    constexpr std::size_t kStep = 4096;
    double buf[kStep];
    for (std::size_t at = 0; at < v.size; at += kStep) {
        const std::size_t count = std::min(kStep, v.size - at);
        columns::to_f64(v, at, count, buf);
        bool found = false;
        for (std::size_t i = 0; i < count; ++i) found |= buf[i] == buf[i];
        if (found) return true;
    }
    return false;
}

}  // namespace kirv::core::outcomes
