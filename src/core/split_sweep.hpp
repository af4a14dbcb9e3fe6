// Split search of segment trees over the rows of two tables, in one sorted sweep per column.
//
// A node is a set of row positions of the base table (and, for trees comparing two tables, of the
// comparison table). A candidate split sends the node's rows whose value equals a category, or is at
// most a cut point, to the left side and every other row of the node (missing values included) to
// the right side (the children the tree then makes hold the present values of a cut point only:
// see `partition`). A scorer turns the rows of one side into a side score; a split rule turns the two
// side scores into the split's score.
//
// Scorers whose statistics add up over rows (counts, running moments) are "additive": all cut
// points of a column are scored in one pass over the node's rows sorted by the column, the left
// statistics growing forwards and the right ones backwards; the categories of a column are scored
// from one statistics record per category. Scorers that are not additive score each side from its
// rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kirv::core::split_sweep {

using Row = std::uint32_t;

// A side or split score: none, or a number (possibly NaN).
struct Score {
    bool none = true;
    double value = 0.0;
    static Score of(double v) { return Score{false, v}; }
    // Whether the score can take part in a comparison: present and not NaN.
    bool usable() const;
};

// The rows of one table that a side holds. Row positions index the table's columns.
struct RowSpan {
    const Row* rows = nullptr;
    std::size_t count = 0;
};

class Scorer {
public:
    virtual ~Scorer() = default;
    // Whether side statistics add up over rows (then `width`, `add`, `merge` and `score` are used).
    virtual bool additive() const { return true; }
    // Doubles in one side's statistics record; a new record is all zeros.
    virtual std::size_t width() const = 0;
    // Adds rows of the base table, or of the comparison table, to a record.
    virtual void add(double* record, const Row* rows, std::size_t n) const = 0;
    virtual void add_other(double* record, const Row* rows, std::size_t n) const;
    // `into` becomes the record of the rows of both (default: element-wise sum).
    virtual void merge(double* into, const double* from) const;
    virtual Score score(const double* record) const = 0;
    // Scorers that are not additive score a side from its rows (base rows and comparison rows).
    virtual Score score_rows(RowSpan base, RowSpan other) const;
    // Whether `score_rows` may score several sides at once, on several threads (it then asks
    // `in_concurrent_sweep` whether to spread its own work over threads).
    virtual bool concurrent() const { return false; }
    // Whether a record holds counts of rows (whole numbers, added exactly): then the record of a
    // side is the whole node's record less the other side's, with no rounding.
    virtual bool counts() const { return false; }
};

// How the two side scores make the split's score.
struct SplitRule {
    // A side with fewer base rows than this makes the split unscorable (0: no such limit).
    std::size_t min_side_rows = 0;
    // Sides are compared with `min_samples`: when exactly one side reaches it, its score is the
    // split's score; otherwise the better of the two usable side scores is.
    double min_samples = 2.0;
    // Which side score is better: the larger (true) or the smaller.
    bool larger = true;
};

// The split score of two sides with `nl` and `nr` base rows.
Score combine(const SplitRule& rule, Score left, Score right, std::size_t nl, std::size_t nr);

// Whether `candidate` replaces `best` in the search: a usable score that is strictly better
// (larger when `larger`); anything usable beats no best.
bool better(Score candidate, Score best, bool larger);

struct Candidate {
    double cut = 0.0;        // continuous: the cut point
    std::int32_t code = -1;  // categorical: the category code
    std::size_t nl = 0, nr = 0;              // base rows of each side
    std::size_t other_nl = 0, other_nr = 0;  // comparison rows of each side
    Score left, right, split;
};

// Whether a candidate divides its node: each side holds at least one of the node's rows (of either
// table). A candidate that leaves one side empty would give a child that repeats its parent, and a
// tree choosing it would never end: the split search never chooses it, whatever its score.
inline bool divides(const Candidate& c) { return c.nl + c.other_nl > 0 && c.nr + c.other_nr > 0; }

// ------------------------------------------------------------------------------------------
// Rows
// ------------------------------------------------------------------------------------------

// The rows of `rows` whose value is present, by ascending value (equal values by row).
std::vector<Row> sort_present(const double* values, const Row* rows, std::size_t n);
// Splits `rows` by `flag[row]`, keeping their order: flagged rows to `left`, the others to `right`.
void partition(const Row* rows, std::size_t n, const std::uint8_t* flag, std::vector<Row>& left, std::vector<Row>& right);
// The flags of a split that sets rows aside: `kLeftRow` rows go left, `kRightRow` rows right and
// `kNoRow` rows (a missing value at a cut point) to neither side.
constexpr std::uint8_t kRightRow = 0, kLeftRow = 1, kNoRow = 2;
// Splits `rows` by those flags, keeping their order, when the number of rows of each side is known.
void partition(const Row* rows, std::size_t n, const std::uint8_t* flag, std::size_t n_left, std::size_t n_right,
               std::vector<Row>& left, std::vector<Row>& right);

// ------------------------------------------------------------------------------------------
// Cut points
// ------------------------------------------------------------------------------------------

// The quantile step max(min_samples / rows, 0.01) and its levels i * step, i = 1 .. floor(1 / step) - 1.
std::vector<double> percentile_levels(double min_samples, double rows, double* step);
// NumPy's linear quantile, bit for bit, of the ascending values values[sorted[0..n)] at `q`.
double sorted_quantile(const double* values, const Row* sorted, std::size_t n, double q);
// The distinct values in ascending order, NaN last (NumPy's `unique`).
std::vector<double> unique_values(std::vector<double> v);

struct Cuts {
    std::vector<double> levels;  // the quantile levels (percentile mode), or {0.5}
    double step = 0.0;
    std::vector<double> points;  // the cut points, ascending, never NaN
    bool fallback = false;       // no quantile level: the median (or the mean) is the cut
    bool mean = false;           // the median was the largest value: the mean is the cut
};
// The cut points of a node's present values `values[sorted[0..n)]` (ascending), `rows` being the
// node's row count (missing values included) and `in_order` its present rows in row order (for the
// mean). With `percentiles` false the median is the cut.
Cuts cut_points(const double* values, const Row* sorted, std::size_t n, const Row* in_order, double min_samples,
                double rows, bool percentiles);
// NumPy's `median` and `mean` of values[rows[0..n)] (n > 0), bit for bit: the median of ascending
// rows, the mean by pairwise summation in the given order. Where NumPy's sum overflows (values near
// the largest double), both are taken on halves or scaled values and stay finite.
double numpy_median(const double* values, const Row* sorted, std::size_t n);
double numpy_mean(const double* values, const Row* rows, std::size_t n);

// ------------------------------------------------------------------------------------------
// Sweeps
// ------------------------------------------------------------------------------------------

// The base rows of a node for one continuous column: present rows by ascending value, and the
// missing ones. The comparison rows likewise (empty for trees of one table).
struct SortedSide {
    const double* values = nullptr;  // the column over all rows of the table
    RowSpan present;                 // ascending by value
    RowSpan missing;
};

// Scores every cut point (ascending) of a continuous column: a row goes left when its value is at
// most the cut point. A candidate's scores do not depend on the other cut points swept with it: one
// cut point swept alone scores exactly as it does among others (the same for categories).
std::vector<Candidate> sweep_cuts(const Scorer& scorer, const SplitRule& rule, const SortedSide& base,
                                  const SortedSide& other, const std::vector<double>& cuts);

// The rows of a node for one categorical column, codes over all rows of each table (negative:
// missing).
struct CodedSide {
    const std::int32_t* codes = nullptr;
    RowSpan rows;
};

// Scores each category of `categories` (ascending codes): a row goes left when its code equals the
// category.
std::vector<Candidate> sweep_codes(const Scorer& scorer, const SplitRule& rule, const CodedSide& base,
                                   const CodedSide& other, std::int32_t n_codes,
                                   const std::vector<std::int32_t>& categories);

// The score of one set of rows (a node, or one side of a split).
Score score_of(const Scorer& scorer, RowSpan base, RowSpan other);

// Whether the calling thread scores one of several sides that a sweep scores at once.
bool in_concurrent_sweep();

// Runs `task(i)` for i in [0, n) on up to `threads` threads (the calling thread among them).
void parallel_for(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& task);

}  // namespace kirv::core::split_sweep
