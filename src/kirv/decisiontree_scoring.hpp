// The scoring side of the issue trees: the split search of the bias trees and the three tree kinds
// with their scores, shared by the module's two translation units.
#pragma once

#include "kirv/decisiontree_data.hpp"

namespace kirv::decisiontree {

// The module's classes and the functions whose overrides the fast paths look for.
struct State {
    py::object Base, Kirv, Proxy, Correlation, Skew;
    py::object guess, measure_type, pearsons, pointbiserial, rankbiserial, cramersv;
    py::object base_isleaf, build;
    // Built-in scoring hooks, per kind.
    py::object skew_cat, skew_cont, skew_segment, proxy_cat, proxy_cont, corr_cat, corr_cont, corr_diff;
};
State& state();

// The measure member ("cont_cont_measure", "cat_cat_measure", "cat_cont_measure" or
// "binary_cont_measure") that a proxy tree (`proxy`) or a correlation tree chooses for a score
// feature listed as `categorical` and/or `continuous`; `y_distinct` counts the distinct values the
// tree scores against, asked only when the choice depends on it.
const char* measure_member(bool proxy, bool categorical, bool continuous, bool target_continuous,
                           const std::function<std::int64_t()>& y_distinct);

// DEBUG lines on the root logger.
bool debug_on();
void debug(const std::string& text);

// The interpreter's comparisons (errors propagate).
bool py_lt(py::handle a, py::handle b);
bool py_gt(py::handle a, py::handle b);
// `item in container`.
using interp::contains;

NodeRows node_rows(py::handle node);
// Whether the node's class has the built-in `fn` as its attribute `name` (not overridden).
bool uses(py::handle node, const char* name, py::handle fn);
// The column at `c` as numbers, or null when it holds values that are not numbers.
NumericColumn* numeric_or_null(TreeData& t, std::size_t c);
// `value` as a real number (ints, floats, booleans, NumPy numbers); false otherwise.
bool real_number(py::handle value, double& out);

// Position `position` among the table's columns (negative: from the end); IndexError outside.
std::size_t column_position(const TreeData& t, py::handle position);
// Whether a scalar is a missing value (None, NaN, NaT, NA).
bool is_missing_scalar(py::handle v);
// The code of `value` among a coded column's values: -1 for a missing value (equal to nothing),
// -2 when it is not found by hashing and must be compared by the frame library.
std::int64_t value_code(const CodedColumn& col, py::handle value);

// The clauses of a split: at most and above a cut value, the negation of "at most" (above it or
// missing), equal to a value, and the missing values of a column whose present values are split by
// equality (the negation of every equality).
enum class Split { Le, Gt, Eq, NotLe, Missing };
// The rows for which `column op value` holds, compared by the frame library.
std::vector<Row> compare_rows(TreeData& t, const std::vector<Row>& rows, std::size_t c, Split op, py::handle value);
// The rows at or below a cut value ("left") and every other row ("right": above it or missing, as the
// split search scores them); whether a value was missing.
bool threshold_rows(TreeData& t, const std::vector<Row>& rows, std::size_t c, py::handle value, std::vector<Row>& left,
                    std::vector<Row>& right);

void initialize_score_measure(py::handle self);
py::object find_best_split(py::handle self);

// Defines ProxyIssueDecisionTree, CorrelationIssueDecisionTree and SkewIssueDecisionTree on `m`.
void define_tree_kinds(py::module_& m, py::object kirv_base, std::vector<interp::Param> correlation_ctor,
                       py::object float_t, py::object int_t, py::object list_bool, py::object measure_t);

}  // namespace kirv::decisiontree
