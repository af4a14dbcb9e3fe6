#include "core/outcomes.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "core/parallel.hpp"
#include "core/simd.hpp"
#include "core/task_pool.hpp"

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
constexpr std::size_t kRowsPerThread = 1 << 17;
constexpr std::size_t kRowsPerTask = 1 << 16;

// The pool workers a pass over `n` rows asks to help, for at most `threads` threads in all (0: as
// many as the machine has).
unsigned helpers(std::size_t n, unsigned threads) { return thread_count(n, kRowsPerThread, threads) - 1; }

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

// The comparisons write into a chunk buffer of their own, never into the columns they read: said
// so (`__restrict`), the compiler compares several elements per instruction. Inlined into the
// vector clones of their callers, so the wider instructions are used where the machine has them.
template <class T>
[[gnu::always_inline]] inline void equal_pairs(const T* __restrict a, const T* __restrict b, std::size_t n,
                                               std::uint8_t bit, std::uint8_t* __restrict flags) {
    for (std::size_t k = 0; k < n; ++k) flags[k] |= static_cast<std::uint8_t>(get(a, k) == get(b, k)) * bit;
}

template <class T>
[[gnu::always_inline]] inline void equal_value(const T* __restrict a, T v, std::size_t n, std::uint8_t bit,
                                               std::uint8_t* __restrict flags) {
    for (std::size_t k = 0; k < n; ++k) flags[k] |= static_cast<std::uint8_t>(get(a, k) == v) * bit;
}

[[gnu::always_inline]] inline void pair_into(const Reader& a, const Reader& b, Mode m, std::size_t n,
                                             std::uint8_t bit, std::uint8_t* flags) {
    switch (m) {
        case Mode::Float: return equal_pairs(a.f, b.f, n, bit, flags);
        case Mode::Signed: return equal_pairs(a.i, b.i, n, bit, flags);
        case Mode::Unsigned: return equal_pairs(a.u, b.u, n, bit, flags);
    }
}

[[gnu::always_inline]] inline void key_into(const Reader& a, const Key& key, std::size_t n, std::uint8_t bit,
                                            std::uint8_t* flags) {
    if (!key.present) return;
    switch (key.mode) {
        case Mode::Float: return equal_value(a.f, key.f, n, bit, flags);
        case Mode::Signed: return equal_value(a.i, key.i, n, bit, flags);
        case Mode::Unsigned: return equal_value(a.u, key.u, n, bit, flags);
    }
}

// The rows of a pass counted by code: a row's outcome flags (bits 0 to 4) and its group bits (5
// and 6). Every count of both groups follows from these 128 numbers. Four tables side by side, so
// that a run of rows with the same code does not wait on one counter.
struct CodeCounts {
    std::uint64_t lanes[4][128] = {};

    void add(const std::uint8_t* codes, std::size_t n) {
        std::size_t k = 0;
        for (; k + 4 <= n; k += 4) {
            ++lanes[0][codes[k] & 127];
            ++lanes[1][codes[k + 1] & 127];
            ++lanes[2][codes[k + 2] & 127];
            ++lanes[3][codes[k + 3] & 127];
        }
        for (; k < n; ++k) ++lanes[0][codes[k] & 127];
    }

    // Into `t`; without group bits (`grouped` false) every row is in the first group.
    void into(Table& t, bool grouped) const {
        for (unsigned code = 0; code < 128; ++code) {
            const std::int64_t rows = static_cast<std::int64_t>(lanes[0][code] + lanes[1][code] + lanes[2][code] +
                                                                lanes[3][code]);
            if (rows == 0) continue;
            const unsigned f = code & 31u, bits = grouped ? code >> 5 : 1u;
            const std::int64_t ok = f & kCorrect ? rows : 0, pp = f & kPredPos ? rows : 0,
                               pn = f & kPredNeg ? rows : 0, lp = f & kLabelPos ? rows : 0,
                               ln = f & kLabelNeg ? rows : 0;
            for (unsigned g = 0; g < 2; ++g) {
                if (!((bits >> g) & 1u)) continue;
                Counts& c = t.groups[g];
                c.rows += rows;
                c.correct += ok;
                c.pred_pos += pp;
                c.pred_neg += pn;
                c.label_pos += lp;
                c.label_neg += ln;
                c.true_pos += ok ? lp : 0;
                c.true_neg += ok ? ln : 0;
                t.pos_to_neg[g] += pp ? ln : 0;
                t.neg_to_pos[g] += pn ? lp : 0;
            }
        }
    }
};

// The group bits of a chunk's rows moved into its codes.
KIRV_VECTOR_CLONES void with_groups(const std::uint8_t* __restrict groups, std::size_t n,
                                    std::uint8_t* __restrict codes) {
    for (std::size_t k = 0; k < n; ++k) codes[k] |= static_cast<std::uint8_t>((groups[k] & 3u) << 5);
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

// The comparisons of a pass whose columns and values are all compared in one mode, made at once:
// each value in that mode with the flag bit it sets (0 when there is no such comparison).
template <class T>
struct FusedKeys {
    T pred_pos{}, pred_neg{}, label_pos{}, label_neg{}, first{}, second{};
    std::uint8_t ok = 0, pp = 0, pn = 0, lp = 0, ln = 0, g1 = 0, g2 = 0;
};

// A row's code (outcome flags and group bits) from its prediction, outcome and protected value, in
// one loop over the three columns.
template <class T>
[[gnu::always_inline]] inline void fused_codes_of(const T* __restrict p, const T* __restrict l, const T* __restrict g,
                                                  std::size_t n, const FusedKeys<T>& k, std::uint8_t* __restrict out) {
    // Each comparison's all-ones or all-zeros mask kept as wide as the elements, the bits gathered in
    // those lanes and narrowed to a byte once per row: no narrowing per comparison.
    using U = std::uint64_t;
    static_assert(sizeof(T) == sizeof(U), "64-bit elements");
    const T pp = k.pred_pos, pn = k.pred_neg, lp = k.label_pos, ln = k.label_neg, a = k.first, b = k.second;
    const U ok = k.ok, bpp = k.pp, bpn = k.pn, blp = k.lp, bln = k.ln, bg1 = k.g1, bg2 = k.g2;
    auto mask = [](bool c) { return U(0) - static_cast<U>(c); };
    for (std::size_t i = 0; i < n; ++i) {
        const T x = get(p, i), y = get(l, i), z = get(g, i);
        const U code = (mask(x == y) & ok) | (mask(x == pp) & bpp) | (mask(x == pn) & bpn) | (mask(y == lp) & blp) |
                       (mask(y == ln) & bln) | (mask(z == a) & bg1) | (mask(z == b) & bg2);
        out[i] = static_cast<std::uint8_t>(code);
    }
}

KIRV_VECTOR_CLONES void fused_codes(const std::int64_t* p, const std::int64_t* l, const std::int64_t* g, std::size_t n,
                                    const FusedKeys<std::int64_t>& k, std::uint8_t* out) {
    fused_codes_of(p, l, g, n, k, out);
}
KIRV_VECTOR_CLONES void fused_codes(const std::uint64_t* p, const std::uint64_t* l, const std::uint64_t* g,
                                    std::size_t n, const FusedKeys<std::uint64_t>& k, std::uint8_t* out) {
    fused_codes_of(p, l, g, n, k, out);
}
KIRV_VECTOR_CLONES void fused_codes(const double* p, const double* l, const double* g, std::size_t n,
                                    const FusedKeys<double>& k, std::uint8_t* out) {
    fused_codes_of(p, l, g, n, k, out);
}

template <class T>
T key_value(const Key& k) {
    if constexpr (std::is_same_v<T, double>) return k.f;
    else if constexpr (std::is_same_v<T, std::int64_t>) return k.i;
    else return k.u;
}

template <class T>
const T* buffer_of(const Reader& r) {
    if constexpr (std::is_same_v<T, double>) return r.f;
    else if constexpr (std::is_same_v<T, std::int64_t>) return r.i;
    else return r.u;
}

// The one mode every comparison of a pass with groups read from a column is made in, when there is
// one and each group has at most one value: then a single loop makes the rows' codes.
bool fused_mode(const Pass& pass, Mode& mode) {
    if (!pass.group_first || !pass.group_second) return false;
    bool any = false;
    auto agree = [&](Mode m) {
        if (any && m != mode) return false;
        mode = m;
        any = true;
        return true;
    };
    if (pass.has_label && pass.compare_pair && !agree(pass.pair_mode)) return false;
    for (const Key* k : {&pass.pred_pos, &pass.pred_neg, &pass.label_pos, &pass.label_neg})
        if (k->present && !agree(k->mode)) return false;
    for (const Members* m : {pass.group_first, pass.group_second}) {
        if (m->values.size() > 1) return false;
        for (const Key& k : m->values)
            if (k.present && !agree(k.mode)) return false;
    }
    return any;
}

template <class T>
FusedKeys<T> fused_keys(const Pass& pass) {
    FusedKeys<T> k;
    auto set = [](const Key& key, T& value, std::uint8_t& bit, std::uint8_t flag) {
        if (!key.present) return;
        value = key_value<T>(key);
        bit = flag;
    };
    if (pass.has_label) {
        if (pass.compare_pair) k.ok = kCorrect;
        set(pass.label_pos, k.label_pos, k.lp, kLabelPos);
        set(pass.label_neg, k.label_neg, k.ln, kLabelNeg);
    }
    set(pass.pred_pos, k.pred_pos, k.pp, kPredPos);
    set(pass.pred_neg, k.pred_neg, k.pn, kPredNeg);
    if (!pass.group_first->values.empty()) set(pass.group_first->values[0], k.first, k.g1, 1u << 5);
    if (!pass.group_second->values.empty()) set(pass.group_second->values[0], k.second, k.g2, 1u << 6);
    return k;
}

// The fused pass over rows [begin, end).
template <class T>
void fused_range(const Pass& pass, Mode mode, std::size_t begin, std::size_t end, CodeCounts& counts) {
    Reader pred, label, group;
    pred.view = &pass.pred;
    label.view = pass.has_label ? &pass.label : &pass.pred;
    group.view = &pass.group_column;
    for (Reader* r : {&pred, &label, &group}) {
        r->require(mode);
        r->prepare();
    }
    const FusedKeys<T> keys = fused_keys<T>(pass);
    std::vector<std::uint8_t> codes(kChunk);
    for (std::size_t at = begin; at < end; at += kChunk) {
        const std::size_t count = std::min(kChunk, end - at);
        pred.load(at, count);
        if (pass.has_label) label.load(at, count);
        group.load(at, count);
        const T* p = buffer_of<T>(pred);
        fused_codes(p, pass.has_label ? buffer_of<T>(label) : p, buffer_of<T>(group), count, keys, codes.data());
        counts.add(codes.data(), count);
    }
}

// Reads the column in the forms its members are keyed in.
void require_members(Reader& r, const Members& first, const Members& second) {
    for (const Members* m : {&first, &second})
        for (const Key& k : m->values)
            if (k.present) r.require(k.mode);
}

// The pass over rows [begin, end) in separate steps per chunk, for any mix of modes and groups.
void general_range(const Pass& pass, std::size_t begin, std::size_t end, CodeCounts& counts) {
    const bool by_column = pass.group_first && pass.group_second;
    Reader pred, label, group;
    pred.view = &pass.pred;
    label.view = &pass.label;
    group.view = &pass.group_column;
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
    if (by_column) require_members(group, *pass.group_first, *pass.group_second);
    pred.prepare();
    label.prepare();
    group.prepare();
    std::vector<std::uint8_t> flags(kChunk), members(by_column ? kChunk : 0);
    for (std::size_t at = begin; at < end; at += kChunk) {
        const std::size_t count = std::min(kChunk, end - at);
        pred.load(at, count);
        if (pass.has_label) label.load(at, count);
        std::uint8_t* fl = flags.data();
        chunk_flags(pass, pair, pred, label, count, fl);
        const std::uint8_t* g = pass.groups ? pass.groups + at : nullptr;
        if (by_column) {
            // The groups of these rows from the column itself, in this same pass.
            group.load(at, count);
            chunk_members(group, *pass.group_first, *pass.group_second, count, members.data());
            g = members.data();
        }
        if (g) with_groups(g, count, fl);
        counts.add(fl, count);
    }
}

}  // namespace

Table count_table(const Pass& pass, unsigned threads) {
    const std::size_t n = pass.pred.size;
    // Tasks of a fixed number of rows, taken by the calling thread and the free workers alike.
    std::vector<Table> partial(row_task_count(n, kRowsPerTask));
    Mode mode = Mode::Signed;
    const bool fused = fused_mode(pass, mode);
    const bool grouped = pass.groups || (pass.group_first && pass.group_second);
    run_row_tasks(n, kRowsPerTask, helpers(n, threads), [&](std::size_t task, std::size_t begin, std::size_t end) {
        auto counts = std::make_unique<CodeCounts>();
        if (!fused) general_range(pass, begin, end, *counts);
        else if (mode == Mode::Float) fused_range<double>(pass, mode, begin, end, *counts);
        else if (mode == Mode::Signed) fused_range<std::int64_t>(pass, mode, begin, end, *counts);
        else fused_range<std::uint64_t>(pass, mode, begin, end, *counts);
        counts->into(partial[task], grouped);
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
    run_row_tasks(n, kRowsPerTask, helpers(n, threads), [&](std::size_t, std::size_t begin, std::size_t end) {
        Reader r;
        r.view = &column;
        require_members(r, first, second);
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
    run_row_tasks(n, kRowsPerTask, helpers(n, threads), [&](std::size_t, std::size_t begin, std::size_t end) {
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
