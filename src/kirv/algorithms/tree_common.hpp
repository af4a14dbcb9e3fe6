// What the segment trees over datasets and over data frames share: the threshold rules, the
// display text of split values, rule simplification, segment listing and DOT rendering. The two
// families differ in a few details, chosen by `Family`.
#pragma once

#include "core/split_sweep.hpp"
#include "interp/interp.hpp"

#include <functional>
#include <string>
#include <vector>

namespace kirv::algorithms::common {

namespace py = pybind11;

enum class Family {
    Dataset,  // nodes carry condition strings over a dataset object
    Frame,    // nodes carry row masks over the arrays of two frames
};

// ---------------------------------------------------------------------------------------------
// Small interpreter helpers
// ---------------------------------------------------------------------------------------------

// `a == b`, `a < b`, ... as the interpreter compares (errors propagate).
bool compare(py::handle a, py::handle b, int op);
// Whether `v` is a floating-point NaN (the interpreter's float or a NumPy floating scalar).
bool is_nan_number(py::handle v);
// NumPy's `isnan(v)`, with its TypeError for values that are not numbers.
bool np_isnan(py::handle v);
// Whether `v` is a missing value (None, NaN, pandas' NA or NaT).
bool is_missing(py::handle v);
// A NumPy scalar as the interpreter's own value (`item()`); anything else unchanged.
py::object plain_value(py::handle v);
// `str(v)`.
std::string text(py::handle v);
// Unpacks `obj` into exactly `n` values, failing as the interpreter's `a, b, ... = obj` does.
std::vector<py::object> unpack(py::handle obj, std::size_t n);
// The arguments named `names` of a call, as keywords.
py::dict keywords(kirv::interp::Args& a, std::initializer_list<const char*> names);
// `init(self, **named, **further)`, failing as the interpreter's call does when a keyword is given
// twice (`qualname` names the function in the message).
void call_init(py::handle init, py::handle self, py::dict named, py::handle further, const char* qualname);
// A tree's threshold as a caller gives it: a NaN, which no score could be compared with, is refused.
void check_threshold(py::handle threshold);
// Debug logging: whether the tree's logger writes debug lines, and one line.
bool debug_enabled(py::handle logger);
void debug(py::handle logger, const std::string& line);

// ---------------------------------------------------------------------------------------------
// Threshold rules
// ---------------------------------------------------------------------------------------------

// The stop rule of the threshold trees. With `stop_scores` the tree's `stop_max_threshold` and
// `stop_min_threshold` are tested first.
bool threshold_stop(py::handle tree, py::handle node, bool stop_scores);
// Whether the node's score lies beyond the threshold with at least `min_samples` rows.
bool exceeds_threshold(py::handle tree, py::handle node);
// Whether `candidate` beats `best`: none and NaN never win, anything beats no best; on equal
// scores, with `balance_ties`, the split whose sides differ less in size.
bool better_split(py::handle tree, py::handle candidate, py::handle best, py::handle candidate_sizes,
                  py::handle best_sizes, bool balance_ties);
// Whether a node below `node` crosses the threshold.
bool has_valid_children(py::handle tree, py::handle node);
// The display text of a split value in a segment name: decoded through the tree's encoder for the
// feature, or quoted unless the feature is numeric. Quoted texts are escaped so that the rule
// still reads as a condition.
std::string real_name(py::handle tree, py::handle feature, py::handle value);
// A text between double quotes, with backslashes, double quotes and control characters escaped.
std::string double_quoted(const std::string& utf8);
// The symbols of a split of a categorical column into the rows without a value ("isna", the
// split value None) and the rows with one ("notna"); their clauses are `column`.isna() and
// `column`.notna().
constexpr const char* kMissingSymbol = "isna";
constexpr const char* kPresentSymbol = "notna";

// One clause of a segment's rule: the column between back quotes, the symbol and the value's text.
// A symbol "not <op>" writes the negated clause, not `column` <op> value; the symbols of the
// missing-value test write `column`.isna() and `column`.notna(). A column whose name
// cannot stand between back quotes (empty, or holding a back quote or a line break) is refused
// with a ValueError naming it (`frame_condition::quoted_column`).
std::string rule_clause(py::handle column, const std::string& symbol, const std::string& shown);

// The category sets of a threshold tree (with the names of the columns whose sets miss their
// missing values) and its two clause splitters.
void set_rule_state(py::handle tree, py::dict cat_sets, py::set incomplete);

// The split score of two side scores as a tree's hooks gave them (None or numbers), combined by
// `rule` (a side that cannot be compared gives way to the other): the chosen side's own value, or None.
py::object combine_sides(const core::split_sweep::SplitRule& rule, py::handle left, py::handle right, std::size_t nl,
                         std::size_t nr);

// ---------------------------------------------------------------------------------------------
// Candidate splits of the trees over datasets that score a set of rows by its condition
// ---------------------------------------------------------------------------------------------

// The two conditions of a candidate: the node's condition and the clause (its column quoted, its
// value written by the dataset core's clause writer), and the node's condition and the clause's
// negation (every other row of the node, missing values included). A symbol "not <op>" gives the
// negated clause first.
std::pair<std::string, std::string> split_conditions(py::handle node, py::handle feature, py::handle symbol,
                                                     py::handle value);

// `score_split` of such a tree: counts the left side's rows of the node's split `segment` (the right
// side's by subtraction), gives no score to a side of fewer than 2 rows, scores the sides that
// `min_samples` lets count (both, or the one at least that large) with `score`, and returns
// ((left count, right count), None, (left score, right score), split score). The debug lines name
// the split; with `filter_lines` those of two scored sides also show their conditions.
py::object condition_split(py::handle tree, py::handle node, py::handle value, py::handle feature, py::handle symbol,
                           py::handle segment, const std::function<py::object(const std::string&)>& score,
                           bool filter_lines);

// ---------------------------------------------------------------------------------------------
// Growth
// ---------------------------------------------------------------------------------------------

// The split a search found: its column, value and score, and the parts of the result.
struct Split {
    py::object feature, value, score;
    std::vector<py::object> parts;
};

struct GrowthSteps {
    Family family;                          // Dataset: only the root is scored; Frame: every node taken
    std::function<py::object()> root;       // the root node
    std::function<Split(py::handle)> read;  // a search result taken apart
    // The two children of a split, made by the tree's `create_split_node`; false: the node stays a leaf.
    std::function<bool(py::handle node, const Split&, py::object& left, py::object& right)> children;
    // Whether a child holds none of the node's rows (in any table it selects from). A split with such
    // a side is no split: its other side would repeat the node, and growth would never end. The
    // split search never chooses one; a search of a subclass that does leaves the node a leaf.
    std::function<bool(py::handle child)> holds_no_row;
    std::function<void(py::handle node)> finished;  // a node is split or left a leaf (may be empty)
};

// Grows the tree into its `nodes`, depth first, left subtree before right subtree.
void grow(py::handle tree, const GrowthSteps& steps);

// ---------------------------------------------------------------------------------------------
// Rule texts
// ---------------------------------------------------------------------------------------------

// The two clause-splitting patterns of the threshold trees.
py::object and_splitter();
py::object whitespace_splitter();
// One condition per feature, features in order of their quoted names. `categorical` and
// `continuous` are the tree's feature kinds; `no_complement` names features whose category set
// is not complete (it misses their missing values), which keep their exclusions as written.
std::string simplify_rule(py::handle tree, py::handle rule, py::handle categorical, py::handle continuous,
                          py::handle no_complement);
// The tree as a DOT graph.
std::string dot_text(py::handle tree, Family family);
// The segment listings: the nodes the validity hook accepts (`all` false), or the nodes with more
// than `min_samples` rows reached through such nodes (`all` true, every node when
// `include_below_min`).
py::dict collect_segments(py::handle tree, bool simplify, bool all, bool include_below_min, Family family);

}  // namespace kirv::algorithms::common
