// Kernels of the bias issue trees: the quantile cut values of a node's column, the node's rows in
// value order, and the scores of every candidate branch of a split in one pass over the node's
// rows (skew counts, running sums for Pearson-type correlations, contingency counts for Cramér's V).
//
// Rows are positions in the whole table (at most 2^32 - 1 rows); a node is an ascending list of
// rows. Nothing here touches the interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kirv::core::issue_tree {

using Row = std::uint32_t;

// ---------------------------------------------------------------------------------------------
// Numeric columns and cut values
// ---------------------------------------------------------------------------------------------

// How a numeric column stores its values: the array library computes its quantiles in the
// column's own precision (differences of float32 values are rounded to float32) and compares
// float32 and float16 columns with a cut value rounded to their precision.
enum class NumKind : std::uint8_t { F64, F32, F16, Int, Bool };

// `v` rounded to the nearest float16 value (ties to even), as a double; for |v| <= 65504.
double round_to_half(double v);

struct Numeric {
    const double* values = nullptr;      // one per row of the table; NaN for a missing value
    const std::int64_t* ints = nullptr;  // Int: the exact integers (no missing values)
    NumKind kind = NumKind::F64;
};

// Every row in ascending order of `values`, equal values in row order, missing values (NaN) last:
// a stable radix sort.
std::vector<Row> sort_rows(const double* values, std::size_t n);

// Whether a node is large enough to be filtered out of the table's order rather than sorted.
inline bool filter_order(std::size_t m, std::size_t n) { return m * 16 >= n; }

// A node's rows in ascending order of a column's values (NaN last), with those values.
struct SortedRows {
    std::vector<Row> rows;
    std::vector<double> values;
};
// The rows of a node (`rows`, ascending, m of them) in ascending order of `values`. Large nodes
// (see `filter_order`) are filtered out of `order` (the table's order from `sort_rows`, with
// `ordered_values` the values in that order) by `member` (a bit per row of the table, set for the
// node's rows: see `membership`); small ones are sorted on their own and need neither.
void node_sorted_rows(const double* values, const std::vector<Row>& order, const double* ordered_values,
                      const std::uint64_t* member, const Row* rows, std::size_t m, SortedRows& out);
// The bits of the node's rows among `n` rows.
std::vector<std::uint64_t> membership(const Row* rows, std::size_t m, std::size_t n);

// Runs body(0) .. body(count - 1) on the calling thread and the free workers of the process's
// pool (`run_tasks`); returns when all are done (rethrowing the first exception).
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body);

// Quantile levels k * step for k = 1 .. floor(1 / step) - 1.
std::vector<double> quantile_levels(double step);

// The array library's linear quantile (`quantile`, default method) of the ascending values of
// `sorted` (m > 0 rows, none missing) at level q. Integer columns are interpolated from their
// exact difference (the array library's narrow integer difference can wrap around).
double quantile(const Numeric& col, const SortedRows& sorted, double q);
// The array library's `median` of the same values (float32 columns: in float32).
double median(const Numeric& col, const SortedRows& sorted);

// The cut values of a node's column given in ascending order (NaN last): the distinct quantiles of
// its present values at `levels`, ascending; {median} of them when there are no levels; none when
// no value is present.
std::vector<double> cut_values(const Numeric& col, const SortedRows& sorted, const std::vector<double>& levels);

// ---------------------------------------------------------------------------------------------
// Scores of row sets
// ---------------------------------------------------------------------------------------------

// Per-row flags of the bias trees.
enum : std::uint8_t { kPrivileged = 1, kUnprivileged = 2, kPositive = 4 };

// The four counts of the skew of a set of rows.
struct SkewCounts {
    std::int64_t priv = 0, priv_pos = 0, unpriv = 0, unpriv_pos = 0;
    void add(std::uint8_t f) {
        bool pos = (f & kPositive) != 0;
        if (f & kPrivileged) { ++priv; priv_pos += pos; }
        if (f & kUnprivileged) { ++unpriv; unpriv_pos += pos; }
    }
    SkewCounts& operator+=(const SkewCounts& o);
};
// |unprivileged positive rate - privileged positive rate|; NaN when either group has no row
// (the gap is undefined there).
double skew(const SkewCounts& c);

// Running sums of a Pearson correlation, of values shifted by a reference (the node's mean) so
// that the sums keep their precision.
struct Moments {
    std::int64_t n = 0, bad = 0;  // rows; rows with a value that is not finite
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    double amin = 0, amax = 0, bmin = 0, bmax = 0;  // valid when n > bad
    void add(double a, double b, double shift_a, double shift_b);
    Moments& operator+=(const Moments& o);
};
// Pearson's r as `corrcoef` gives it: NaN for fewer than two rows, a value that is not finite or a
// constant side; clipped to [-1, 1].
double pearson(const Moments& m);

// Which correlation measure to compute natively.
enum class Measure : std::uint8_t { Pearson, Cramer, RankBiserial };
// What a set of rows is scored by.
enum class Mode : std::uint8_t {
    Skew,         // skew of the rows
    Proxy,        // |measure(a, b)| over the rows
    Correlation,  // |measure over the privileged rows - measure over the unprivileged rows|
};

// The two sequences a measure reads, over all rows of the table. Pearson reads `a_values` and
// `b_values`; Cramér's V reads the codes of both; the rank-biserial correlation reads `a_codes`
// (categories) and `b_values`. Codes run from 0 to count - 1, negative for a missing value.
struct Operands {
    Measure measure = Measure::Pearson;
    const double* a_values = nullptr;
    const double* b_values = nullptr;
    const std::int64_t* a_codes = nullptr;
    const std::int64_t* b_codes = nullptr;
    std::int64_t a_count = 0, b_count = 0;
};

struct Scoring {
    Mode mode = Mode::Skew;
    const std::uint8_t* flags = nullptr;  // Skew and Correlation
    Operands op;
};

// Reusable buffers of the scoring functions.
struct Scratch {
    std::vector<std::int64_t> slot_a, slot_b;  // code -> local index, -1 when unused
    std::vector<std::int64_t> codes;
    std::vector<double> values;
    std::vector<double> table;
    std::vector<Row> rows, rows2;
};

// The measure of the rows (ascending row order); NaN where the measure is undefined.
double measure_rows(const Operands& op, const Row* rows, std::size_t m, Scratch& s);
// The score of a set of rows (ascending row order).
double score_rows(const Scoring& sc, const Row* rows, std::size_t m, Scratch& s);

// Scores of the two sides of every cut of a numeric column over a node: the rows whose value is
// at or below the cut ("left") and every other row ("right": above it, or missing).
struct Sides {
    std::vector<double> left, right;
    std::vector<std::int64_t> n_left, n_right;
};
// `sorted`: the node's rows in ascending value order (NaN last); `rows`: the same rows in row
// order; `cmp_cuts`: ascending cut values as the column compares them (no NaN).
Sides score_cuts(const Scoring& sc, const double* values, const SortedRows& sorted, const Row* rows,
                 const std::vector<double>& cmp_cuts, Scratch& s);

// Groups of a node's rows by the codes of a column: `group[i]` is the group of rows[i], groups
// numbered in order of first appearance. `first_code` lists each group's code; the rows with a
// missing value (negative code) form one group, listed at its first appearance with code -1.
struct Groups {
    std::vector<std::int32_t> group;
    std::vector<std::int64_t> first_code;  // -1 for the missing-value group
    std::int64_t missing_row = -1;         // first row with a missing value, or -1
};
void group_rows(const std::int64_t* codes, std::int64_t k, const Row* rows, std::size_t m, Groups& out);

// The score and size of every group of a node's rows (`group[i]` for rows[i], -1 for none).
void score_groups(const Scoring& sc, const Row* rows, const std::int32_t* group, std::size_t m, std::size_t n_groups,
                  std::vector<double>& value, std::vector<std::int64_t>& size, Scratch& s);

// The rows of each group, in row order (a counting sort of `rows` by `group`).
std::vector<std::vector<Row>> split_rows(const Row* rows, const std::int32_t* group, std::size_t m,
                                         std::size_t n_groups);

}  // namespace kirv::core::issue_tree
