// Outcome counts of a classifier's predictions against the actual outcomes, per group of rows.
//
// Every rate metric is a ratio of these counts: accuracy (correct / rows), true positive rate
// (true_pos / label_pos), true negative rate (true_neg / label_neg) and the positive prediction rate
// (pred_pos / rows). One pass over the rows fills the counts of every group at once; groups are
// given as byte masks and may overlap.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/columns.hpp"

namespace kirv::core::outcomes {

// What one row says, as bits: the prediction equals the actual outcome, the prediction is the
// positive (negative) outcome, the actual outcome is the positive (negative) outcome.
enum Flag : uint8_t {
    kCorrect = 1,
    kPredPos = 2,
    kPredNeg = 4,
    kLabelPos = 8,
    kLabelNeg = 16,
};

struct Counts {
    int64_t rows = 0;
    int64_t correct = 0;    // prediction equals actual outcome
    int64_t pred_pos = 0;   // predicted positive
    int64_t pred_neg = 0;   // predicted negative
    int64_t label_pos = 0;  // actually positive
    int64_t true_pos = 0;   // actually positive and predicted so
    int64_t label_neg = 0;  // actually negative
    int64_t true_neg = 0;   // actually negative and predicted so

    // The two other cells of the two-class confusion matrix.
    int64_t false_neg() const { return label_pos - true_pos; }
    int64_t false_pos() const { return label_neg - true_neg; }

    static double ratio(int64_t num, int64_t den) {
        return den == 0 ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(num) / static_cast<double>(den);
    }
    double accuracy() const { return ratio(correct, rows); }
    double true_pos_rate() const { return ratio(true_pos, label_pos); }
    double true_neg_rate() const { return ratio(true_neg, label_neg); }
    double positive_rate() const { return ratio(pred_pos, rows); }

    Counts& operator+=(const Counts& o) {
        rows += o.rows;
        correct += o.correct;
        pred_pos += o.pred_pos;
        pred_neg += o.pred_neg;
        label_pos += o.label_pos;
        true_pos += o.true_pos;
        label_neg += o.label_neg;
        true_neg += o.true_neg;
        return *this;
    }

    void add(uint8_t f) {
        ++rows;
        correct += f & kCorrect;
        pred_pos += (f >> 1) & 1;
        pred_neg += (f >> 2) & 1;
        const int64_t lp = (f >> 3) & 1, ln = (f >> 4) & 1, ok = f & kCorrect;
        label_pos += lp;
        true_pos += lp & ok;
        label_neg += ln;
        true_neg += ln & ok;
    }
};

// A strided read-only column of T (a NumPy buffer seen from C++).
template <class T>
struct Column {
    const char* base = nullptr;
    ptrdiff_t stride = sizeof(T);
    size_t size = 0;
    T operator[](size_t i) const {
        T v;
        std::memcpy(&v, base + static_cast<ptrdiff_t>(i) * stride, sizeof(T));
        return v;
    }
};

template <class T>
Column<T> column(const T* data, size_t size) {
    return Column<T>{reinterpret_cast<const char*>(data), static_cast<ptrdiff_t>(sizeof(T)), size};
}

// An outcome value to compare rows with. Absent when the caller's value can equal no element
// (for example no value was given).
template <class T>
struct Outcome {
    bool present = false;
    T value{};
    bool matches(T x) const { return present && x == value; }
};

template <class T>
Outcome<T> outcome(T value) { return Outcome<T>{true, value}; }

template <class T>
inline uint8_t flags_of(T pred, T label, const Outcome<T>& pos, const Outcome<T>& neg) {
    uint8_t f = 0;
    if (pred == label) f |= kCorrect;
    if (pos.matches(pred)) f |= kPredPos;
    if (neg.matches(pred)) f |= kPredNeg;
    if (pos.matches(label)) f |= kLabelPos;
    if (neg.matches(label)) f |= kLabelNeg;
    return f;
}

// A group of rows: a byte mask (non-zero = member), or every row when null.
using GroupMask = const uint8_t*;

// Counts for each group in one pass over typed columns of equal size. `out` has one entry per group.
template <class T>
void count(const Column<T>& pred, const Column<T>& label, const Outcome<T>& pos, const Outcome<T>& neg,
           const std::vector<GroupMask>& groups, Counts* out) {
    const size_t n = pred.size;
    const size_t g = groups.size();
    for (size_t i = 0; i < n; ++i) {
        const uint8_t f = flags_of(pred[i], label[i], pos, neg);
        for (size_t j = 0; j < g; ++j)
            if (!groups[j] || groups[j][i]) out[j].add(f);
    }
}

// The same over rows already turned into flags.
void count_flags(const uint8_t* flags, size_t n, const std::vector<GroupMask>& groups, Counts* out);

// Flags from the five element-wise comparisons (byte masks of n rows each).
void combine_flags(const uint8_t* correct, const uint8_t* pred_pos, const uint8_t* pred_neg, const uint8_t* label_pos,
                   const uint8_t* label_neg, size_t n, uint8_t* out);

// How predictions moved between an initial and a final prediction of the same rows: flags made
// with the initial predictions as `pred` and the final ones as `label`.
struct Changes {
    int64_t pos_to_neg = 0;
    int64_t neg_to_pos = 0;
    int64_t initial_pos = 0, final_pos = 0;
    int64_t initial_neg = 0, final_neg = 0;

    // One row: initially positive / negative, finally positive / negative.
    void add(bool ip, bool in, bool fp, bool fn) {
        pos_to_neg += ip && fn;
        neg_to_pos += in && fp;
        initial_pos += ip;
        final_pos += fp;
        initial_neg += in;
        final_neg += fn;
    }
};
Changes count_changes(const uint8_t* flags, size_t n);

template <class T>
Changes count_changes(const Column<T>& initial, const Column<T>& final_, const Outcome<T>& pos, const Outcome<T>& neg) {
    Changes c;
    for (size_t i = 0; i < initial.size; ++i) {
        const T a = initial[i], b = final_[i];
        c.add(pos.matches(a), neg.matches(a), pos.matches(b), neg.matches(b));
    }
    return c;
}

// ---------------------------------------------------------------------------------------------
// Columns of any numeric type, compared as the array library compares them
// ---------------------------------------------------------------------------------------------

// How one element-wise comparison is carried out: both sides as doubles (after the library's
// conversion to the common floating type, which the caller has applied to the value side), or
// exactly as signed or unsigned 64-bit integers.
enum class Mode : std::uint8_t { Float, Signed, Unsigned };

// A value compared with every element of a column. Absent: equal to no element.
struct Key {
    bool present = false;
    Mode mode = Mode::Float;
    double f = 0.0;
    std::int64_t i = 0;
    std::uint64_t u = 0;

    static Key none() { return Key{}; }
    static Key real(double v) { return Key{true, Mode::Float, v, 0, 0}; }
    static Key signed_int(std::int64_t v) { return Key{true, Mode::Signed, 0.0, v, 0}; }
    static Key unsigned_int(std::uint64_t v) { return Key{true, Mode::Unsigned, 0.0, 0, v}; }
};

// Whether some element of `v` equals `key` (compared in the key's mode: as doubles, a NaN equal to
// nothing; or as whole numbers, exactly). An absent key equals nothing.
bool any_equal(const columns::View& v, const Key& key);
// Whether some element of `v` is not NaN (any element of a whole-number column).
bool any_present(const columns::View& v);

// Membership of a column's elements in a set of values (each value with its own comparison).
struct Members {
    std::vector<Key> values;
};

// What one counting pass reads. `label` is not read when `has_label` is false (the positive rate
// reads only the predictions).
struct Pass {
    columns::View pred, label;
    bool has_label = true;
    bool compare_pair = true;       // whether pred == label is wanted (with `has_label`)
    Mode pair_mode = Mode::Signed;  // how pred == label compares
    Key pred_pos, pred_neg, label_pos, label_neg;
    // Per row its groups as bits (bit 0: first group, bit 1: second group; both, one or none), or
    // null: every row is in the first group only.
    const std::uint8_t* groups = nullptr;
    // Or the groups read from a column in the same pass, when both member sets are given: bit 0 when
    // the row's element equals one of `group_first`, bit 1 when it equals one of `group_second`
    // (the bits `group_bits` gives, without a buffer of them for all rows).
    columns::View group_column;
    const Members* group_first = nullptr;
    const Members* group_second = nullptr;
};

// The counts of both groups of a pass, and how many rows of each moved between the outcomes
// (predicted positive with a negative label, and the reverse).
struct Table {
    Counts groups[2];
    std::int64_t pos_to_neg[2] = {0, 0};
    std::int64_t neg_to_pos[2] = {0, 0};
    // The counts of the rows whose group bits include `bit` (1 or 2).
    const Counts& group(unsigned bit) const { return groups[bit == 2 ? 1 : 0]; }
};

// One pass over the rows, split over up to `threads` threads (0: as many as the machine has).
Table count_table(const Pass& pass, unsigned threads = 0);

// The group bits of each row of `column`: bit 0 when the element equals one of `first`, bit 1 when
// it equals one of `second`.
void group_bits(const columns::View& column, const Members& first, const Members& second, std::uint8_t* out,
                unsigned threads = 0);

// The same for fixed-width text elements (`itemsize` bytes each; trailing zero bytes are padding).
// Each value is given in the column's encoding, without padding.
void text_group_bits(const char* data, std::ptrdiff_t stride, std::size_t itemsize, std::size_t n,
                     const std::vector<std::string>& first, const std::vector<std::string>& second, std::uint8_t* out,
                     unsigned threads = 0);

// How predictions moved between two predictions of the same rows, from a pass without groups whose
// `pred` is the initial and whose `label` the final prediction (pred_pos/pred_neg and
// label_pos/label_neg the outcome values keyed for each).
Changes changes_of(const Table& table);

}  // namespace kirv::core::outcomes
