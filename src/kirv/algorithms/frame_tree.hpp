// The native side of the segment trees over data frames, shared by the base tree and the concrete
// trees built on it.
//
// A tree keeps its two frames' columns as typed buffers (float64 values, or category codes with their
// levels), made on first use; a node keeps the row positions it selects in each frame, and for every
// continuous column it has been searched on, its present rows sorted by value, so that a child's
// sorted rows come from partitioning its parent's.
//
// Concrete trees plug their scores into the split search by registering a sweep: a factory that
// makes, for a tree, a scorer of the split-sweep engine (src/core/split_sweep.hpp) and the rule that
// combines its side scores. The base tree's `find_best_split` then scores every cut point of a column
// in one sorted sweep (every category from one record per category), instead of calling `score_split`
// once per candidate. It does so only when the tree's class inherits the hooks the sweep stands for
// unchanged from the registered class, and its logger does not record debug lines (the per-candidate
// search writes them); otherwise the hooks are called per candidate, as a subclass expects.
#pragma once

#include "interp/interp.hpp"
#include "core/split_sweep.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kirv::algorithms::frame_tree {

namespace py = pybind11;
using core::split_sweep::Row;

enum class Side { X, Y };

// A column of one frame, as the tree's native code reads it.
struct Column {
    // The column as the frame's own array gives it (`frame.to_numpy()`, one column of it); made when
    // first asked for (`array`).
    py::object array;
    // Float64 values, NaN for missing values; empty until asked for.
    std::vector<double> values;
    bool has_values = false;
    // The bytes of the narrower float type the frame holds the column's numbers in (2: float16, 4:
    // float32), every value lying on its grid; 0 otherwise. Set with `values`.
    int float_bytes = 0;
    // Whether the values are the counts of a column of dates or durations. Set with `values`.
    bool times = false;
    // A column of dates or durations as the seconds they count (see `time_seconds`); made when first
    // asked for.
    py::object seconds;
    bool has_seconds = false;
    // Category codes over the levels in ascending order (-1: missing); empty until asked for. A split
    // column of a tree comparing two frames is coded over the levels of both.
    std::vector<std::int32_t> codes;
    bool has_codes = false;
    bool joint = false;  // coded over the levels of the column of the same name in both frames
    std::int32_t n_codes = 0;
    py::list levels;
    py::dict level_code;  // level -> code
};

// The rows of a node in each frame, ascending, and the sorted rows of its searched columns.
struct NodeRows {
    std::vector<Row> x, y;
    bool has_y = false;  // the node selects rows of `y` of its own
    bool root = false;   // every row of both frames
    std::map<std::size_t, std::vector<Row>> x_sorted, y_sorted;  // by column position in `x`
    // The right-hand rows of the split whose left child was made last (see `create_split_node`):
    // every row of the node not on the left, and whether a missing value is among them.
    std::size_t split_column = 0;
    int split_kind = 0;
    py::object split_value;
    std::shared_ptr<NodeRows> right;
    bool right_missing = false;
};

struct Engine;

// While a scope of this kind lives in a thread, the frame trees made there over the same pair of
// frames share the native form of their columns, the sorted rows of their roots and their category
// sets: a step that grows many trees over one pair of frames reads and sorts each column once. The
// frames must not change while the scope lives (the scope keeps them alive).
class SharedFrames {
public:
    SharedFrames();
    ~SharedFrames();
    SharedFrames(const SharedFrames&) = delete;
    SharedFrames& operator=(const SharedFrames&) = delete;
    struct Store;
    // The store of the pair in the thread's current scope, or null without a scope.
    static std::shared_ptr<Store> of(py::handle x, py::handle y);

private:
    SharedFrames* previous_;
    std::vector<std::pair<py::object, std::shared_ptr<Store>>> stores_;  // keyed by the pair (a tuple)
};

// The native state of a frame tree, made on first use.
Engine& engine(py::handle tree);
std::size_t rows_of(Engine& e, Side side);
// The frame `x` or `y` as the tree took it when it was made.
py::object held_frame(py::handle tree, Side side);
// A column by its position in `x` or `y`; `joint` codes a split column over both frames.
Column& column(Engine& e, Side side, std::size_t position);
py::object array(Engine& e, Side side, std::size_t position);
const std::vector<double>& values(Engine& e, Side side, std::size_t position);
// A column of dates or durations as the seconds they count (float64, NaN where missing: dates since
// 1970-01-01 UTC, zoned ones at their instant), as the drift measures and the drift scans' bin edges
// read them; null for a column of any other kind.
py::object time_seconds(Engine& e, Side side, std::size_t position);
Column& codes(Engine& e, Side side, std::size_t position, bool joint = false);
// The position of a column name in `x_columns` or `y_columns` (the list's own ValueError otherwise).
std::size_t position(py::handle tree, Side side, py::handle name);

// The rows of a node: kept by the nodes the native code makes, read from the masks of others.
std::shared_ptr<NodeRows> node_rows(py::handle tree, py::handle node);

// ---------------------------------------------------------------------------------------------
// Sweeps
// ---------------------------------------------------------------------------------------------

// Side scores that only the interpreter can give (a p-value from SciPy, say). The split search
// computes a statistic of both sides of every candidate natively, in one sweep per column on worker
// threads, and asks for scores on the calling thread only where a score can change the chosen split:
// the other candidates are ruled out by bounds that hold for every input.
struct StatisticSide {
    std::uint64_t n1 = 0, n2 = 0;  // the side's base and comparison sample sizes
    double statistic = 0.0;        // NaN: the side's score is NaN
};

struct StatisticCandidate {
    std::uint64_t nl = 0, nr = 0;  // the base rows of each side (as the split rule counts them)
    StatisticSide left, right;
};

// What is known of a side's score without the interpreter: its value (`known`), or bounds.
struct ScoreBounds {
    bool known = false;
    core::split_sweep::Score value;
    double lower = 0.0, upper = 0.0;
    double promise = 0.0;  // larger: more likely chosen (orders the scoring, never the choice)
};

// The candidates of one column of a node, as the split search makes them.
struct ColumnCandidates {
    bool categorical = false;
    // Continuous: the column over every row of each table (NaN: missing) and the cut points, ascending.
    const double* x_values = nullptr;
    const double* y_values = nullptr;
    const std::vector<double>* cuts = nullptr;
    // Categorical: codes over every row of each table (negative: missing), their number and the
    // categories, ascending codes.
    const std::int32_t* x_codes = nullptr;
    const std::int32_t* y_codes = nullptr;
    std::int32_t n_codes = 0;
    const std::vector<std::int32_t>* categories = nullptr;
};

class StatisticScorer {
public:
    virtual ~StatisticScorer() = default;
    // Natively, once per node before its columns are swept: what the sweeps of its columns share.
    virtual std::shared_ptr<const void> prepare(const NodeRows& rows) const = 0;
    // Natively (on worker threads): the candidates of one column, in the order of its cut points or
    // categories.
    virtual std::vector<StatisticCandidate> sweep(const NodeRows& rows, const void* prepared,
                                                  const ColumnCandidates& column) const = 0;
    // Natively: what is known of a side's score (the tree's `maximize` given).
    virtual ScoreBounds bounds(const StatisticSide& side, bool maximize) const = 0;
    // Natively: tighter bounds of sides whose candidates the first bounds leave open, at a cost
    // worth paying only for those (a scorer may work them out on several threads); the promises
    // are kept. `best`: the best split score so far; a bound beyond it is all that is needed.
    virtual void narrow(const std::vector<std::pair<const StatisticSide*, ScoreBounds*>>&, bool /*maximize*/,
                        double /*best*/) const {}
    // With the interpreter: the score of a side.
    virtual core::split_sweep::Score score(const StatisticSide& side) = 0;
    // Natively: the score of a side that `score` or `prefetch` already worked out, if any.
    virtual bool cached(const StatisticSide&, core::split_sweep::Score&) const { return false; }
    // How many sides `prefetch` takes at once (0: none; each is scored alone).
    virtual std::size_t batch() const { return 0; }
    // With the interpreter: works out the scores of sides that may be asked next, so that `score`
    // then finds them (a scorer may work them out together, on several threads).
    virtual void prefetch(const std::vector<const StatisticSide*>&) {}
};

struct SweepPlan {
    std::shared_ptr<core::split_sweep::Scorer> scorer;
    std::size_t min_side_rows = 0;  // see `SplitRule`
    bool larger_wins = true;        // true: the larger side score; false: the tree's `maximize` decides
    // Scores that need the interpreter: then `scorer` is null and the split search sweeps statistics.
    std::shared_ptr<StatisticScorer> statistic;
};

// Makes the plan of a tree, or declines (for example a measure it has no native form of).
using SweepFactory = std::function<std::optional<SweepPlan>(py::handle tree)>;

// `hooks` are the names of the methods whose results the sweep reproduces (beyond the base tree's
// own split scorers and lookups).
void register_sweep(py::handle cls, std::vector<std::string> hooks, SweepFactory factory);
// The plan of a tree whose class may sweep (see above), or none.
std::optional<SweepPlan> sweep_plan(py::handle tree);
// The plan of a tree whose class has not replaced `hooks`, whatever its logger records (for node scores).
std::optional<SweepPlan> native_plan(py::handle tree, const std::vector<std::string>& hooks);
// Whether `name` of the tree's class (or the tree itself) is the registered class's own.
bool inherited(py::handle tree, py::handle registered, const char* name);

// The sides of one candidate split of a node, scored as the split search's sweep scores them (a
// candidate scored alone scores exactly as among the others); false when the split function is none
// of the tree's own, or the column cannot be compared natively with the value.
bool candidate_scores(py::handle tree, py::handle node, const SweepPlan& plan,
                      const core::split_sweep::SplitRule& rule, py::handle split_feature, py::handle split_function,
                      py::handle split_value, core::split_sweep::Candidate& out);

// The plan `make` gives for a tree, made once per build (a tree's settings are read when its build
// starts; outside a build it is made afresh).
std::optional<SweepPlan> plan_per_build(py::handle tree, const std::string& key,
                                        const std::function<std::optional<SweepPlan>()>& make);

// The score of a node's rows (or of the rows a pair of masks over the node's rows selects) under a
// plan, as an interpreter value: None, or a float.
py::object node_score(const SweepPlan& plan, const NodeRows& rows);
py::object masked_score(const SweepPlan& plan, const NodeRows& rows, py::handle x_mask, py::handle y_mask);
py::object score_value(core::split_sweep::Score s);

// ---------------------------------------------------------------------------------------------
// Helpers of the concrete trees (see also tree_common.hpp)
// ---------------------------------------------------------------------------------------------

// The split functions of the growth: element-wise ==, !=, <=, > and "not <=", and the test for a
// missing value and its complement. A missing value is on the "!=" side of a category and on the
// "not <=" side of a cut point, as the split search counts it, and on neither side of ">";
// `score_split` is handed "==" or "<=", or, for the rows without a value of a categorical column
// (the split value None), the missing-value test with the symbol "isna".
py::object split_function(int kind);
enum SplitKind { kEqual = 1, kNotEqual = 2, kAtMost = 3, kAbove = 4, kNotAtMost = 5, kMissing = 6, kPresent = 7 };
// Which of the four a callable is (0: another callable).
int split_kind(py::handle function);

// `frame.to_numpy()`-typed values of column `name` of a frame at the node's rows (the cached lookups).
py::object masked_feature(py::handle tree, Side side, py::handle node, py::handle name);

// What `split_function` gives for the node's rows of `x` or `y` split on the column `feature` at
// `value`: the function applied to the tree's lookup of those values (`get_x_masked_feature` or
// `get_y_masked_feature`). A column of dates or durations cut at a number, as the search cuts it, is
// compared as the search counts it (the counts of its unit, a missing one missing), whatever type
// the lookup gives its values.
py::object split_rows(py::handle tree, Side side, py::handle node, py::handle feature, py::handle split_function,
                      py::handle value);

// The debug lines of a side-scored split, in the form the bias trees write them.
void log_split(py::handle tree, py::handle split_feature, py::handle split_symbol, py::handle split_value,
               std::size_t nl, std::size_t nr, py::handle left, py::handle right, const char* members_text);

}  // namespace kirv::algorithms::frame_tree
