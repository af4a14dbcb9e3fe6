/*
 * Scores the rows of a tree node, and the splits of them, for skew, proxy and correlation trees,
 * and picks a node's best split. A node's row set leads to its tree's shared columns; make_scorer
 * turns the node's attributes into a Scorer, and rows are then scored natively or by calling the
 * Python measure. find_best_split scores what it can in a parallel pass without the interpreter,
 * then walks the candidates in column order to log, call overridden methods and choose the winner.
 * define_tree_kinds has to run first: it stores the built-in methods in state(), and identity
 * checks against them tell a built-in method from an override.
 */
#include "kirv/decisiontree_scoring.hpp"
#include "interp/counts.hpp"
#include "interp/distinct.hpp"

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/numpy.h>

#include <cmath>
#include <limits>

namespace kirv::decisiontree {

using namespace kirv::interp;

namespace {

const char* kModule = "kirv.decisiontree";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

py::object none() { return py::none(); }

}  // namespace

// The object is made on the first call and never deleted, so no static destructor releases its
// Python references after the interpreter has shut down.
State& state() {
    static State* s = new State();
    return *s;
}

// Gives the name of the node attribute that holds the measure, not the measure itself. The
// distinct count of y comes as a callback because only a continuous column against a
// non-continuous target, or one listed in neither way, needs it. For a non-proxy tree with a
// discrete target and a continuous column, two distinct values of y give binary_cont_measure and
// three give cat_cont_measure.
const char* measure_member(bool proxy, bool categorical, bool continuous, bool target_continuous,
                           const std::function<std::int64_t()>& y_distinct) {
    if (proxy) {
        // Continuous is tested first here, so a proxy column listed both ways counts as
        // continuous.
        if (continuous) return y_distinct() == 2 ? "binary_cont_measure" : "cat_cont_measure";
        return categorical ? "cat_cat_measure" : "cont_cont_measure";
    }
    if (target_continuous && continuous) return "cont_cont_measure";
    // For a discrete target the categorical list is tested first, so a column listed both ways
    // gets cat_cat_measure, unlike in the proxy branch above.
    if (!target_continuous && categorical) return "cat_cat_measure";
    if (target_continuous) return "cat_cont_measure";
    return y_distinct() == 2 ? "binary_cont_measure" : "cat_cont_measure";
}

// The root logger, as the module-level logging functions write to it (without their set-up of a
// handler when the application configured none).
bool debug_on() {
    // The lookup runs once, and the logger is kept behind a pointer that is never freed. This
    // pybind11 helper avoids the deadlock a plain function static can cause when one thread waits
    // on its guard while another waits for the GIL.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object*> store;
    py::object* root =
        store.call_once_and_store_result([] { return new py::object(cached_attr("logging", "getLogger")()); }).get_stored();
    // 10 is the numeric value of logging.DEBUG.
    return truthy(root->attr("isEnabledFor")(10));
}

// Callers build the text only after debug_on() has said yes, so the str() calls on labels and
// values cost nothing when debug logging is off.
void debug(const std::string& text) { cached_attr("logging", "getLogger")().attr("debug")(text); }

// A comparison that raises gives -1, which is thrown on instead of being read as true. The
// identity shortcut of this C function covers only == and !=, so an object compared with itself
// still runs its own <.
bool py_lt(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// This can't be had by negating py_lt: with NaN on either side both are false.
bool py_gt(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Returns a copy whose `rows` is already made, so callers may dereference it directly. Code that
// keeps a reference to the list from the temporary copy relies on the node's `_rows` object
// staying in place, since that object shares ownership of the same list.
NodeRows node_rows(py::handle node) {
    py::object held = node.attr("_rows");
    const NodeRows* rows = as_rows(held);
    if (!rows) raise(PyExc_TypeError, "the node's rows are not a row set of its tree");
    // Made on the held object before the copy is taken, so both share one list. Listing the copy
    // instead would leave the node's own row set unmade, and each call would make the rows again.
    rows->list();
    return *rows;
}

// Tells whether the node's class still has the built-in function `fn` under `name`. The lookup is
// on the class, so an attribute set on one instance goes unnoticed; a missing name is read as
// None.
bool uses(py::handle node, const char* name, py::handle fn) {
    py::object found = py::getattr(py::type::handle_of(node), name, py::none());
    return found.is(fn);
}

// Null means the column's values are not numbers, and the caller has to take another way, such as
// comparing through pandas.
NumericColumn* numeric_or_null(TreeData& t, std::size_t c) {
    try {
        return &t.numeric(static_cast<std::ptrdiff_t>(c));
    } catch (py::error_already_set& e) {
        // Only these two types stand for a failed conversion to numbers; anything else, such as
        // running out of memory, must reach the caller.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return nullptr;
    }
}

// Python bools pass as ints. `out` is written only when the result is true.
bool real_number(py::handle value, double& out) {
    PyObject* o = value.ptr();
    bool real = PyFloat_Check(o) || PyLong_Check(o) || py::isinstance(value, cached_attr("numpy", "number")) ||
                py::isinstance(value, cached_attr("numpy", "bool_"));
    // NumPy's complex types derive from numpy.number, so they pass the test above and have to be
    // turned away here.
    if (!real || py::isinstance(value, cached_attr("numpy", "complexfloating"))) return false;
    double v = PyFloat_AsDouble(o);
    // -1.0 is both a valid value and the error mark, so the pending error decides. An int too
    // large for a double ends here: its OverflowError is cleared and the value is reported as not
    // a real number.
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    out = v;
    return true;
}

// Accepts negative positions as Python sequences do: with 5 columns, -1 gives 4 and -5 gives 0,
// while 5 and -6 raise IndexError.
std::size_t column_position(const TreeData& t, py::handle position) {
    long long c = builtin("int")(position).cast<long long>();
    long long n = static_cast<long long>(t.n_cols);
    if (c < -n || c >= n)
        raise(PyExc_IndexError, "column position " + std::to_string(c) + " is out of range for " + std::to_string(n) +
                                    " columns");
    return static_cast<std::size_t>(c < 0 ? c + n : c);
}

bool is_missing_scalar(py::handle v) {
    py::object r = cached_attr("pandas", "isna")(v);
    // For a list or array, isna gives an array, whose truth value may be ambiguous; such a value
    // is simply not a missing scalar.
    if (!py::isinstance(r, builtin("bool")) && !py::isinstance(r, cached_attr("numpy", "bool_"))) return false;
    return truthy(r);
}

// Returns the code that rows holding `value` carry, -1 for a missing value, or -2, which no row
// carries. -2 also comes back when the column has no lookup at all, even for a missing value, so
// it does not prove that the value is absent from the column.
std::int64_t value_code(const CodedColumn& col, py::handle value) {
    if (col.lookup.is_none()) return -2;
    PyObject* found = nullptr;
    // Hashing is tried first because an unhashable value would make the dict lookup raise. Here it
    // only means that no code matches, so the error is cleared and the missing-value test decides.
    if (PyObject_Hash(value.ptr()) != -1) {
        found = PyDict_GetItemWithError(col.lookup.ptr(), value.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
    } else {
        PyErr_Clear();
    }
    // The dict lookup returns a borrowed reference, so it is borrowed here and not taken over.
    if (found) return py::reinterpret_borrow<py::object>(found).cast<std::int64_t>();
    return is_missing_scalar(value) ? -1 : -2;
}

// Selects rows by the column's own comparison operator, for values that don't compare as doubles.
// The picked rows keep the order of `rows`, which threshold_rows depends on.
std::vector<Row> compare_rows(TreeData& t, const std::vector<Row>& rows, std::size_t c, Split op, py::handle value) {
    py::object values = t.x_rows(rows, static_cast<std::ptrdiff_t>(c));
    const char* name = op == Split::Le ? "__le__" : op == Split::Gt ? "__gt__" : "__eq__";
    py::object res = values.attr(name)(interp::comparable(value));
    // Nullable pandas columns give <NA> where a value is missing, and that has no conversion to
    // bool. Filling with false leaves those rows unselected.
    if (py::isinstance(res, cached_attr("pandas", "Series"))) res = res.attr("fillna")(false);
    // A contiguous bool array lets data()[i] be read as the answer for rows[i].
    auto b = cached_attr("numpy", "ascontiguousarray")(res, py::arg("dtype") = "bool")
                 .cast<py::array_t<bool, py::array::c_style>>();
    std::vector<Row> out;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (b.data()[i]) out.push_back(rows[i]);
    return out;
}

bool threshold_rows(TreeData& t, const std::vector<Row>& rows, std::size_t c, py::handle value, std::vector<Row>& left,
                    std::vector<Row>& right) {
    // Each row goes to exactly one side, in the order of `rows`, and the result tells whether a
    // value was missing. Both vectors should come in empty, since rows are appended. With values
    // 1, NaN, 3 and a cut of 2, the first row goes left, the other two go right, and the result is
    // true.
    NumericColumn* col = numeric_or_null(t, c);
    double v;
    bool missing = false;
    if (col && real_number(value, v)) {
        // The cut is brought to the column's precision first. A float32 column stores 0.1 as about
        // 0.1000000015, which is above the double 0.1, so without this step a cut at 0.1 would
        // send that row to the right.
        double cut = col->comparable(v);
        for (Row r : rows) {
            // NaN <= cut is false, so a missing value falls to the right side without a test of
            // its own.
            double x = col->values[r];
            missing = missing || std::isnan(x);
            (x <= cut ? left : right).push_back(r);
        }
        return missing;
    }
    // Values the frame library compares: the right side is every row the left one leaves out.
    left = compare_rows(t, rows, c, Split::Le, value);
    // `left` is an ordered subsequence of `rows`, so one index is enough to find what it leaves
    // out: rows 2, 5, 7, 9 with left 5, 9 put 2 and 7 on the right.
    std::size_t i = 0;
    for (Row r : rows) {
        if (i < left.size() && left[i] == r) ++i;
        else right.push_back(r);
    }
    return truthy(t.x_rows(rows, static_cast<std::ptrdiff_t>(c)).attr("isna")().attr("any")());
}

namespace {

// ---------------------------------------------------------------------------------------------
// Scorers
// ---------------------------------------------------------------------------------------------

enum class Kind { Skew, Proxy, Correlation };

// Unlike real_number, a failed conversion throws, because a measure or an overridden scorer has to
// give a number.
double as_double(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// Recognises a measure by identity with the functions in state(), so a wrapper around one of them
// is scored through the interpreter. Point-biserial correlation is Pearson's with one two-valued
// variable, so both share one native form. `out` stays unset when the result is false.
bool native_measure(py::handle m, it::Measure& out) {
    const State& s = state();
    if (m.is(s.pearsons) || m.is(s.pointbiserial)) out = it::Measure::Pearson;
    else if (m.is(s.cramersv)) out = it::Measure::Cramer;
    else if (m.is(s.rankbiserial)) out = it::Measure::RankBiserial;
    else return false;
    return true;
}

// How one tree scores sets of rows: natively, or with the interpreter's measure.
struct Scorer {
    Kind kind = Kind::Skew;
    // Keeps the columns and flags alive: `sc` holds raw pointers into buffers owned by this tree.
    std::shared_ptr<TreeData> tree;
    it::Scoring sc;
    // When false, the operands in `sc` are not filled in, and only its flags may be used.
    bool native = true;
    py::object measure;
    // kY stands for y; other values are column positions. The order matters to measures that treat
    // their two operands differently.
    std::ptrdiff_t first = kY, second = kY;  // the measure's operands, in call order
};

// The returned reference is to a buffer that belongs to the tree, not to this node.
const std::vector<std::uint8_t>& group_flags(py::handle self, TreeData& t) {
    return t.flags(self.attr("protected"), self.attr("privileged"), self.attr("unprivileged"),
                   self.attr("positive_class"));
}

// The position of the score feature; KeyError when it names no column.
std::size_t score_column(py::handle self, const TreeData& t) {
    py::object feature = self.attr("score_feature");
    std::ptrdiff_t pos = t.position(feature);
    // An absent label must stop here: its -1 equals kY, so passing it on would measure y against
    // itself.
    if (pos < 0) {
        PyErr_SetObject(PyExc_KeyError,
                        py::str("score_feature " + py::repr(feature).cast<std::string>() +
                                " is not a column of x: this tree scores the column it names")
                            .ptr());
        throw py::error_already_set();
    }
    return static_cast<std::size_t>(pos);
}

// Collects what is needed to score rows against `column`. A skew tree needs only the flags and
// returns early; the others pair the column with y. With column 3 and `column_first` true, the
// operands are 3 then kY; with false, kY then 3.
Scorer make_scorer(py::handle self, Kind kind, std::ptrdiff_t column = kY, bool column_first = false) {
    Scorer s;
    s.kind = kind;
    s.tree = node_rows(self).tree;
    TreeData& t = *s.tree;
    s.sc.mode = kind == Kind::Skew ? it::Mode::Skew : kind == Kind::Proxy ? it::Mode::Proxy : it::Mode::Correlation;
    // A proxy score compares no groups, so its flags stay unset, and score() returns for that kind
    // before it would read them.
    if (kind != Kind::Proxy) s.sc.flags = group_flags(self, t).data();
    if (kind == Kind::Skew) return s;
    s.measure = self.attr("score_measure");
    if (s.measure.is_none()) raise(PyExc_TypeError, "the tree has no score measure for its score feature");
    s.first = column_first ? column : kY;
    s.second = column_first ? kY : column;
    it::Measure which;
    if (!native_measure(s.measure, which)) {
        // The columns are not converted for a custom measure, which receives the values themselves
        // through x_rows.
        s.native = false;
        return s;
    }
    it::Operands& op = s.sc.op;
    op.measure = which;
    switch (which) {
        case it::Measure::Pearson:
            // numeric() throws when the values are not numbers, so a column unfit for this measure
            // fails while the scorer is made, not in the middle of scoring.
            op.a_values = t.numeric(s.first).values.data();
            op.b_values = t.numeric(s.second).values.data();
            break;
        case it::Measure::Cramer: {
            // Cramér's V looks only at which values are equal, so both operands are read as
            // category codes, and the counts bound those codes.
            CodedColumn& a = t.coded(s.first);
            CodedColumn& b = t.coded(s.second);
            op.a_codes = a.codes.data();
            op.a_count = a.count;
            op.b_codes = b.codes.data();
            op.b_count = b.count;
            break;
        }
        case it::Measure::RankBiserial: {
            // The operands are not interchangeable here: the first supplies the categories and the
            // second the numbers.
            CodedColumn& a = t.coded(s.first);
            op.a_codes = a.codes.data();
            op.a_count = a.count;
            op.b_values = t.numeric(s.second).values.data();
            break;
        }
    }
    return s;
}

// The measure of the rows through the interpreter: only the `value` of its result is read.
double py_measure(const Scorer& s, const std::vector<Row>& rows) {
    // Both operands are taken over the same rows, so their values stay paired by position.
    py::object a = s.tree->x_rows(rows, s.first), b = s.tree->x_rows(rows, s.second);
    return as_double(s.measure(a, b).attr("value"));
}

// Gives the signed measure, which a difference needs: 0.6 for one group and -0.2 for the other
// differ by 0.8, while absolute values taken first would give 0.4.
double measure(const Scorer& s, const std::vector<Row>& rows) {
    if (s.native) return it::measure_rows(s.sc.op, rows.data(), rows.size(), s.tree->scratch);
    return py_measure(s, rows);
}

// Gives the score of a set of rows by the tree's kind. Only proxy and correlation trees reach the
// interpreter path, since a skew scorer is always native.
double score(const Scorer& s, const std::vector<Row>& rows) {
    if (s.native) return it::score_rows(s.sc, rows.data(), rows.size(), s.tree->scratch);
    if (s.kind == Kind::Proxy) return std::fabs(py_measure(s, rows));
    std::vector<Row> priv, unpriv;
    // The two flags are tested separately, so a row that carries both counts in both groups, and a
    // row with neither is left out.
    for (Row r : rows) {
        if (s.sc.flags[r] & it::kPrivileged) priv.push_back(r);
        if (s.sc.flags[r] & it::kUnprivileged) unpriv.push_back(r);
    }
    // A NaN from either group makes the score NaN; the split scorers pass over such a branch.
    return std::fabs(py_measure(s, priv) - py_measure(s, unpriv));
}

// The node's rows selected by a boolean mask over the node's rows.
std::vector<Row> node_subset(const std::vector<Row>& rows, py::handle mask) {
    std::vector<Row> picked = rows_of_mask(mask, rows.size(), "the mask over the node's rows");
    // The mask speaks of positions within the node, so each is turned into a table row: with rows
    // 4, 8, 9 and a mask true, false, true, positions 0 and 2 become rows 4 and 9.
    for (Row& r : picked) r = rows[r];
    return picked;
}

// The score of one branch of a node as the tree kind's split scorers see it: through the
// interpreter when the node's class overrides the method they rely on.
double branch_score(py::handle self, const Scorer& s, const std::vector<Row>& node, const std::vector<Row>& branch) {
    // An override receives a mask over the node's rows, not over the whole table. `branch`
    // therefore has to be an ascending subset of `node`, as node_mask requires.
    if (s.kind == Kind::Skew && !uses(self, "_score_masked_segment", state().skew_segment))
        return as_double(self.attr("_score_masked_segment")(node_mask(node, branch)));
    // The group split that score() would do is done here, because the override takes the two
    // groups as separate masks.
    if (s.kind == Kind::Correlation && !uses(self, "corr_diff_abs", state().corr_diff)) {
        std::vector<Row> priv, unpriv;
        for (Row r : branch) {
            if (s.sc.flags[r] & it::kPrivileged) priv.push_back(r);
            if (s.sc.flags[r] & it::kUnprivileged) unpriv.push_back(r);
        }
        return as_double(self.attr("corr_diff_abs")(node_mask(node, priv), node_mask(node, unpriv)));
    }
    return score(s, branch);
}

// Whether the built-in branch scores can be computed for all candidates at once.
bool sweepable(py::handle self, const Scorer& s) {
    // A custom measure has to be called through the interpreter, which the parallel pass runs
    // without.
    if (!s.native) return false;
    if (s.kind == Kind::Skew) return uses(self, "_score_masked_segment", state().skew_segment);
    if (s.kind == Kind::Correlation) return uses(self, "corr_diff_abs", state().corr_diff);
    // branch_score looks up no overridable method for a proxy tree, so a native measure is enough.
    return true;
}

Scorer split_scorer(py::handle self, Kind kind) {
    if (kind == Kind::Skew) return make_scorer(self, kind);
    const TreeData& t = *node_rows(self).tree;
    std::size_t col = score_column(self, t);
    // A categorical score feature goes first and y second; otherwise y goes first. This fits the
    // rank-biserial form, which reads categories from its first operand and numbers from its
    // second.
    bool feature_first = contains(self.attr("categorical"), self.attr("score_feature"));
    return make_scorer(self, kind, static_cast<std::ptrdiff_t>(col), feature_first);
}

void log_branch(py::handle label, py::handle value, double score) {
    // The score goes through Python's float, so the log shows its shortest exact text, where
    // std::to_string would cut it to six decimals.
    debug("Scoring for split at feature " + py::str(label).cast<std::string>() + " at value " +
          py::str(value).cast<std::string>() + " is " + py::str(py::float_(score)).cast<std::string>());
}

// Split score from the branches' scores and sizes, by the tree kind's rules.
double categorical_split_score(Kind kind, const std::vector<double>& value, const std::vector<std::int64_t>& size,
                               double min_samples) {
    // Starting from zero means that a split whose branches are all NaN or too small scores 0.0,
    // and that no result is negative.
    double best = 0.0;
    for (std::size_t g = 0; g < value.size(); ++g) {
        double v = value[g];
        double n = static_cast<double>(size[g]);
        // The limit differs by kind: with min_samples at 30, a branch of 30 rows is skipped by a
        // proxy tree and counted by a correlation tree, while a skew tree ignores size altogether.
        bool counts = kind == Kind::Skew ? true : kind == Kind::Proxy ? n > min_samples : n >= min_samples;
        if (counts && !std::isnan(v) && v > best) best = v;
    }
    return best;
}

double continuous_split_score(Kind kind, double left, double right, std::int64_t n_left, std::int64_t n_right,
                              double min_samples) {
    // Except for skew, one side with fewer than two rows voids the whole cut, even if the other
    // side alone would score well.
    if (kind != Kind::Skew && (n_right < 2 || n_left < 2)) return 0.0;
    return categorical_split_score(kind, {left, right}, {n_left, n_right}, min_samples);
}

// ---------------------------------------------------------------------------------------------
// The split scorers of the three kinds
// ---------------------------------------------------------------------------------------------

double split_categorical(py::handle self, Kind kind, py::handle split_col_idx) {
    // Scores the branches one by one, so that overrides and custom measures are honoured. It must
    // keep the same size, NaN and maximum rules as categorical_split_score, or a column's score
    // would depend on which of the two ways find_best_split took.
    Scorer s = split_scorer(self, kind);
    TreeData& t = *s.tree;
    const std::vector<Row>& rows = *node_rows(self).rows;
    std::size_t c = column_position(t, split_col_idx);
    CodedColumn& cc = t.coded(static_cast<std::ptrdiff_t>(c));
    it::Groups g;
    it::group_rows(cc.codes.data(), cc.count, rows.data(), rows.size(), g);
    // One branch for each distinct value, with parts[i] belonging to g.first_code[i]. Missing
    // values form a branch of their own.
    auto parts = it::split_rows(rows.data(), g.group.data(), rows.size(), g.first_code.size());
    double min_samples = min_rows_value(self.attr("min_samples"));
    bool dbg = kind == Kind::Skew && debug_on();
    double best = 0.0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::vector<Row>& branch = parts[i];
        double n = static_cast<double>(branch.size());
        // A proxy branch that is too small is dropped before it is measured. A correlation branch
        // is measured first and tested afterwards, so an override or custom measure is still
        // called for small branches and its errors still surface.
        if (kind == Kind::Proxy && !(n > min_samples)) continue;
        double v = branch_score(self, s, rows, branch);
        if (dbg) {
            // The missing group's code is -1 and has no entry in `uniques`, so its value is read
            // from one of its rows in the table.
            py::object value = g.first_code[i] >= 0 ? py::object(cc.uniques[static_cast<std::size_t>(g.first_code[i])])
                                                    : py::object(t.x.attr("iloc")[py::make_tuple(g.missing_row, c)]);
            log_branch(t.labels[c], value, v);
        }
        if (kind == Kind::Correlation && !(n >= min_samples)) continue;
        // The NaN test only spells the rule out: v > best is already false for NaN.
        if (!std::isnan(v) && v > best) best = v;
    }
    return best;
}

double split_continuous(py::handle self, Kind kind, py::handle split_value, py::handle split_col_idx) {
    Scorer s = split_scorer(self, kind);
    TreeData& t = *s.tree;
    const std::vector<Row>& rows = *node_rows(self).rows;
    std::size_t c = column_position(t, split_col_idx);
    std::vector<Row> left, right;
    // Rows without a value land on the right and count towards that side's size below.
    threshold_rows(t, rows, c, split_value, left, right);
    auto nl = static_cast<std::int64_t>(left.size()), nr = static_cast<std::int64_t>(right.size());
    if (kind == Kind::Proxy && debug_on())
        debug("LHS Split count = " + std::to_string(nl) + ", RHS Split count = " + std::to_string(nr));
    // Same two-row rule as continuous_split_score; the counts are logged before it, so a voided
    // cut still appears in the log.
    if (kind != Kind::Skew && (nr < 2 || nl < 2)) return 0.0;
    double min_samples = min_rows_value(self.attr("min_samples"));
    bool dbg = kind == Kind::Skew && debug_on();
    double best = 0.0;
    for (const std::vector<Row>* side : {&left, &right}) {
        double n = static_cast<double>(side->size());
        if (kind == Kind::Proxy && !(n > min_samples)) continue;
        // Scores one side through branch_score, so an overridden branch method sees the same rows
        // that the cut selected.
        double v = branch_score(self, s, rows, *side);
        if (dbg) log_branch(t.labels[c], split_value, v);
        if (kind == Kind::Correlation && !(n >= min_samples)) continue;
        if (!std::isnan(v) && v > best) best = v;
    }
    return best;
}

// ---------------------------------------------------------------------------------------------
// Best-split search
// ---------------------------------------------------------------------------------------------

// The tree kind whose built-in scorer the node's class uses for `name`; false for an override.
bool builtin_kind(py::handle self, const char* name, Kind& kind) {
    const State& s = state();
    // The function found on the class decides, not the class itself: a subclass that borrows
    // another kind's scorer is treated as that kind for this sort of column. `name` must be one of
    // the two scorer names, and `kind` is left as it was when nothing matches.
    py::object found = py::getattr(py::type::handle_of(self), name, py::none());
    bool categorical = std::string(name) == "score_split_categorical";
    if (found.is(categorical ? s.skew_cat : s.skew_cont)) kind = Kind::Skew;
    else if (found.is(categorical ? s.proxy_cat : s.proxy_cont)) kind = Kind::Proxy;
    else if (found.is(categorical ? s.corr_cat : s.corr_cont)) kind = Kind::Correlation;
    else return false;
    return true;
}

// Only a cut made without quantile levels keeps a float32 or float16 type; the others are float64
// whatever the column holds.
py::object numpy_scalar(const NumericColumn& col, double v, bool median) {
    const char* type = "float64";
    if (median && col.kind == it::NumKind::F32) type = "float32";
    if (median && col.kind == it::NumKind::F16) type = "float16";
    return cached_attr("numpy", type)(v);
}

}  // namespace

namespace {

// One candidate column of the split search, and what the native pass found for it.
struct Candidate {
    std::size_t c = 0;
    bool categorical = false;
    bool native = false;  // scored in the parallel pass
    // Points into the tree's buffers; set for a categorical candidate, as `numeric` is for a
    // continuous one. A continuous candidate whose `numeric` is null holds values that are not
    // numbers.
    CodedColumn* coded = nullptr;
    NumericColumn* numeric = nullptr;
    // Results of the native pass.
    bool no_split = false;
    // Filled by the native pass, or in the final loop for a categorical column scored through the
    // interpreter. `value` and `size` follow the order of its groups.
    it::Groups groups;
    std::vector<double> value;
    std::vector<std::int64_t> size;
    std::vector<double> cuts;
    // Indices into `cuts`; `sides` and `split_score` run parallel to this list, not to `cuts`.
    // With three cuts and kept 1, 2, split_score[0] belongs to cuts[1].
    std::vector<std::size_t> kept;  // cuts that leave rows on both sides
    it::Sides sides;
    std::vector<double> split_score;  // per group set (categorical: one) or kept cut
};

// Whether the node's values of a column hold two distinct values (a missing value counts as one).
bool two_values(const it::SortedRows& sorted) {
    // Comparing with the first value is enough: if none differs from it, all are the same. 3, 3,
    // NaN gives true; NaN, NaN gives false, as does an empty or one-row node.
    for (std::size_t i = 1; i < sorted.values.size(); ++i) {
        double a = sorted.values[0], b = sorted.values[i];
        if (!(a == b || (std::isnan(a) && std::isnan(b)))) return true;
    }
    return false;
}

// The cuts that leave rows on both sides (as the column compares them; the rows without a value
// are on the right of every cut), and their comparable values.
void usable_cuts(const NumericColumn& col, const it::SortedRows& sorted, const std::vector<double>& cuts,
                 std::vector<std::size_t>& kept, std::vector<double>& cmp) {
    const std::vector<double>& values = sorted.values;
    // NaNs sit at the end of the sorted values and would break the ordering upper_bound needs, so
    // the search stops before them.
    std::size_t valid = values.size();
    while (valid > 0 && std::isnan(values[valid - 1])) --valid;
    for (std::size_t k = 0; k < cuts.size(); ++k) {
        double cut = col.comparable(cuts[k]);
        if (std::isnan(cut)) continue;
        // The first value above the cut, so the count before it is the number of values <= cut,
        // the same rule threshold_rows applies.
        auto end = std::upper_bound(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(valid), cut);
        std::size_t n_left = static_cast<std::size_t>(end - values.begin());
        // Compared with the full size, missing rows included: for 1, 2, NaN a cut at 2 puts two
        // rows on the left and is kept because the NaN row is on the right, while a cut at 0 has
        // no left side and is dropped.
        if (n_left == 0 || n_left == values.size()) continue;
        kept.push_back(k);
        cmp.push_back(cut);
    }
}

}  // namespace

// Returns the best score, the column's position and the split's values: every category present in
// the node for a categorical column, a single cut for a continuous one. With nothing to split on,
// the result is negative infinity, None and an empty list.
py::object find_best_split(py::handle self) {
    // Held by value so that the row list and the tree live through the parallel pass and any
    // overridden method called below.
    NodeRows nr = node_rows(self);
    TreeData& t = *nr.tree;
    const std::vector<Row>& rows = *nr.rows;
    const std::size_t m = rows.size();
    const bool dbg = debug_on();
    py::object categorical = self.attr("categorical"), continuous = self.attr("continuous");
    py::object protected_label = self.attr("protected"), score_feature = self.attr("score_feature");
    py::object min_samples_obj = self.attr("min_samples");

    // The candidates, in column order; scorers of the built-in kinds made on first need.
    Kind cat_kind = Kind::Skew, cont_kind = Kind::Skew;
    bool cat_builtin = builtin_kind(self, "score_split_categorical", cat_kind);
    bool cont_builtin = builtin_kind(self, "score_split_continuous", cont_kind);
    std::unique_ptr<Scorer> cat_scorer, cont_scorer;
    std::vector<Candidate> candidates;
    std::vector<std::size_t> ordered;
    for (std::size_t c = 0; c < t.n_cols; ++c) {
        py::object label = t.labels[c];
        // Neither the protected column nor the score feature may split the node.
        if (py_eq(label, protected_label) || py_eq(label, score_feature)) continue;
        Candidate cand;
        cand.c = c;
        // The categorical list is tested first, so a column listed both ways is split by its
        // values and not by cuts.
        if (contains(categorical, label)) {
            cand.categorical = true;
        } else if (!contains(continuous, label)) {
            continue;
        }
        candidates.push_back(std::move(cand));
    }
    double min_samples = 0.0, step = 0.01;
    // Columns are read in this loop while the interpreter is still held, because converting them
    // may run Python code; the parallel pass then sees only finished buffers.
    for (Candidate& cand : candidates) {
        if (cand.categorical) {
            cand.coded = &t.coded(static_cast<std::ptrdiff_t>(cand.c));
            // Made only once a candidate needs it, so a node without candidate columns does not
            // meet the errors that making a scorer can raise.
            if (cat_builtin && !cat_scorer) cat_scorer = std::make_unique<Scorer>(split_scorer(self, cat_kind));
            cand.native = cat_builtin && sweepable(self, *cat_scorer);
        } else {
            cand.numeric = numeric_or_null(t, cand.c);
            // Left for the final loop, so that its error or its "No split" line comes in column
            // order.
            if (!cand.numeric) continue;
            if (cont_builtin && !cont_scorer) cont_scorer = std::make_unique<Scorer>(split_scorer(self, cont_kind));
            cand.native = cont_builtin && sweepable(self, *cont_scorer);
            // Where this test holds, the node's sorted rows are filtered out of an order of the
            // whole column, so that order has to exist before the parallel pass.
            if (cand.native && it::filter_order(m, t.n)) ordered.push_back(cand.c);
        }
        if (cand.native) min_samples = min_rows_value(min_samples_obj);
    }
    {
        // The quantile step is the larger of 0.01 and min_samples as a share of the node: 30 of
        // 200 rows gives 0.15, while 30 of 10000 gives 0.003 and so 0.01. The divisor is 1 for an
        // empty node, to avoid dividing by zero.
        double ratio = min_rows_value(min_samples_obj) / static_cast<double>(m ? m : 1);
        step = 0.01 > ratio ? 0.01 : ratio;
    }
    const std::vector<double> levels = it::quantile_levels(step);

    // Native pass: every column the built-in scorers score, in parallel, without the interpreter.
    std::vector<Candidate*> native;
    // Pointers into `candidates` are taken only now that the vector has stopped growing; a later
    // push_back could leave them dangling.
    for (Candidate& cand : candidates)
        if (cand.native) native.push_back(&cand);
    if (!native.empty()) {
        t.ensure_orders(ordered);
        std::vector<std::uint64_t> member;
        // Marks the node's rows so that a whole-column order can be filtered. It stays empty when
        // the node's rows are not filtered, and the workers then pass a null pointer.
        if (it::filter_order(m, t.n)) member = it::membership(rows.data(), m, t.n);
        const it::Scoring cat_sc = cat_scorer ? cat_scorer->sc : it::Scoring();
        const it::Scoring cont_sc = cont_scorer ? cont_scorer->sc : it::Scoring();
        // From here to the end of the block no Python object may be touched, logging included; the
        // interpreter is taken again before the final loop. Each task writes only to its own
        // candidate.
        py::gil_scoped_release unlocked;
        it::parallel_for(native.size(), [&](std::size_t i) {
            Candidate& cand = *native[i];
            // Each task has its own scratch, since tasks sharing the tree's would overwrite each
            // other's work.
            it::Scratch scratch;
            if (cand.categorical) {
                it::group_rows(cand.coded->codes.data(), cand.coded->count, rows.data(), m, cand.groups);
                std::size_t n_groups = cand.groups.first_code.size();
                if (n_groups < 2) {
                    cand.no_split = true;
                    return;
                }
                it::score_groups(cat_sc, rows.data(), cand.groups.group.data(), m, n_groups, cand.value, cand.size,
                                 scratch);
                // A categorical column has one split score, which the final loop reads at index 0.
                cand.split_score.push_back(categorical_split_score(cat_kind, cand.value, cand.size, min_samples));
                return;
            }
            const NumericColumn& col = *cand.numeric;
            it::SortedRows sorted;
            it::node_sorted_rows(col.values.data(), col.order, col.ordered_values.data(),
                                 member.empty() ? nullptr : member.data(), rows.data(), m, sorted);
            if (!two_values(sorted)) {
                cand.no_split = true;
                return;
            }
            cand.cuts = it::cut_values(col.view(), sorted, levels);
            std::vector<double> cmp;
            usable_cuts(col, sorted, cand.cuts, cand.kept, cmp);
            // The cuts stay recorded although none is usable: the final loop still logs them, but
            // has no score to consider.
            if (cand.kept.empty()) return;
            cand.sides = it::score_cuts(cont_sc, col.values.data(), sorted, rows.data(), cmp, scratch);
            for (std::size_t j = 0; j < cand.kept.size(); ++j)
                cand.split_score.push_back(continuous_split_score(cont_kind, cand.sides.left[j], cand.sides.right[j],
                                                                  cand.sides.n_left[j], cand.sides.n_right[j],
                                                                  min_samples));
        });
    }

    // In column order: the log lines, the hooks of columns scored through the interpreter, the winner.
    double best = -std::numeric_limits<double>::infinity();
    py::object best_col = none();
    py::list best_items;
    // Strictly greater, so on a tie the earlier column or cut wins, and a NaN score never does.
    // Any ordinary score beats the starting value, so a column is returned even when its best
    // split scores 0.0. `items` is a callback because the values are needed only for a new best.
    auto consider = [&](double score, py::object score_obj, std::size_t c, const std::function<py::list()>& items) {
        if (dbg) debug("Split Score = " + py::str(score_obj).cast<std::string>());
        if (score > best) {
            best = score;
            best_col = py::int_(c);
            best_items = items();
        }
    };
    auto one = [](py::object v) {
        py::list l;
        l.append(v);
        return l;
    };
    for (Candidate& cand : candidates) {
        std::size_t c = cand.c;
        py::object label = t.labels[c];
        if (cand.categorical) {
            if (dbg) debug("Testing split on categorical colummn " + py::str(label).cast<std::string>());
            CodedColumn& cc = *cand.coded;
            // The native pass has already grouped its own columns; only the others need it here.
            if (!cand.native) it::group_rows(cc.codes.data(), cc.count, rows.data(), m, cand.groups);
            const it::Groups& g = cand.groups;
            if (g.first_code.size() < 2) {
                if (dbg) debug("No split");
                continue;
            }
            // Lists the values in the order of the groups, so items[i] matches cand.value[i] in
            // the log lines below.
            auto values = [&] {
                py::list items;
                for (std::int64_t code : g.first_code)
                    items.append(code >= 0 ? py::object(cc.uniques[static_cast<std::size_t>(code)])
                                           : py::object(t.x.attr("iloc")[py::make_tuple(g.missing_row, c)]));
                return items;
            };
            if (cand.native) {
                // The branch lines that split_categorical would write itself are written here from
                // the stored results, since the workers could not log.
                if (dbg && cat_kind == Kind::Skew) {
                    py::list items = values();
                    for (std::size_t i = 0; i < items.size(); ++i) log_branch(label, items[i], cand.value[i]);
                }
                consider(cand.split_score[0], py::float_(cand.split_score[0]), c, values);
            } else {
                // Goes through the attribute so that an override is found; the built-in scorer
                // also comes this way when its branches can't be scored in one sweep, and then
                // logs for itself.
                py::object s = self.attr("score_split_categorical")(c);
                consider(as_double(s), s, c, values);
            }
            continue;
        }

        if (dbg) debug("Testing split on continuous colummn " + py::str(label).cast<std::string>());
        NumericColumn* col = cand.numeric;
        if (!col) {
            // Values that are not numbers: a single value is no split, more fail as quantiles would.
            CodedColumn& cc = t.coded(static_cast<std::ptrdiff_t>(c));
            it::Groups g;
            it::group_rows(cc.codes.data(), cc.count, rows.data(), m, g);
            if (g.first_code.size() < 2) {
                if (dbg) debug("No split");
                continue;
            }
            // Raises the conversion error that numeric_or_null held back, so the code below is not
            // reached with a null `col`.
            t.numeric(static_cast<std::ptrdiff_t>(c));
        }
        std::vector<double> cmp;
        if (!cand.native) {
            it::SortedRows sorted;
            // Does for one column what a parallel task does up to the usable cuts; the scores are
            // then asked for one cut at a time.
            t.sorted_rows(c, rows.data(), m, sorted);
            cand.no_split = !two_values(sorted);
            if (!cand.no_split) {
                cand.cuts = it::cut_values(col->view(), sorted, levels);
                usable_cuts(*col, sorted, cand.cuts, cand.kept, cmp);
            }
        }
        if (cand.no_split) {
            if (dbg) debug("No split");
            continue;
        }
        // With no quantile levels the cut is the median, which changes both its NumPy type and the
        // way it is logged.
        bool median = levels.empty();
        std::vector<py::object> items;
        // Every cut is converted, not only the kept ones: the log shows them all, and `kept`
        // indexes this full list.
        for (double v : cand.cuts) items.push_back(numpy_scalar(*col, v, median));
        if (dbg) {
            debug("Quantile Step = " + py::str(py::float_(step)).cast<std::string>());
            py::list shown;
            for (auto& v : items) shown.append(v);
            py::object text = median ? py::object(py::str(shown)) : py::str(cached_attr("numpy", "array")(shown));
            debug(py::str(label).cast<std::string>() + " split values =  " + text.cast<std::string>());
        }
        for (std::size_t j = 0; j < cand.kept.size(); ++j) {
            py::object value = items[cand.kept[j]];
            if (!cand.native) {
                // An override receives the cut as a NumPy scalar, then the column's position. Its
                // result is logged as returned and compared as a double.
                py::object s = self.attr("score_split_continuous")(value, c);
                consider(as_double(s), s, c, [&] { return one(value); });
                continue;
            }
            if (dbg && cont_kind == Kind::Proxy)
                debug("LHS Split count = " + std::to_string(cand.sides.n_left[j]) +
                      ", RHS Split count = " + std::to_string(cand.sides.n_right[j]));
            if (dbg && cont_kind == Kind::Skew) {
                log_branch(label, value, cand.sides.left[j]);
                log_branch(label, value, cand.sides.right[j]);
            }
            consider(cand.split_score[j], py::float_(cand.split_score[j]), c, [&] { return one(value); });
        }
    }
    return py::make_tuple(py::float_(best), best_col, best_items);
}

// Chooses the measure for the score feature and stores it on the node, where make_scorer reads it.
// The node needs its rows first, because the column is looked up through them.
void initialize_score_measure(py::handle self) {
    py::object feature = self.attr("score_feature");
    const TreeData& t = *node_rows(self).tree;
    std::ptrdiff_t pos = t.position(feature);
    if (pos < 0) {
        // An unknown score feature is not an error yet; the exception comes when something asks
        // for a score. score_feature_idx is left untouched in this case.
        self.attr("score_measure") = none();
        return;
    }
    // Set before get_measure is called, so an overriding get_measure can already read it.
    self.attr("score_feature_idx") = py::int_(pos);
    py::object measure = self.attr("get_measure")(pos);
    self.attr("score_measure") = measure;
    if (debug_on()) {
        std::string name = measure.is_none() ? "None" : py::str(py::getattr(measure, "__name__", py::repr(measure))).cast<std::string>();
        debug("Scoring for feature " + py::str(feature).cast<std::string>() + " with index " + std::to_string(pos) +
              " using measure " + name);
    }
}

// ---------------------------------------------------------------------------------------------
// Python binding of the three tree kinds
// ---------------------------------------------------------------------------------------------

namespace {

py::object fn(const char* cls, const char* name, std::vector<Param> params, Impl impl, const char* doc = nullptr,
              py::object returns = py::object()) {
    return method(kModule, cls, name, std::move(params), std::move(impl), doc, std::move(returns));
}

py::object label_at(py::handle self, py::handle col1) {
    const TreeData& t = *node_rows(self).tree;
    return t.labels[column_position(t, col1)];
}

// The rows of a mask over all rows of x.
std::vector<Row> segment_rows(py::handle self, py::handle segment) {
    // The mask covers the whole table, so the picked positions are the rows themselves and are not
    // limited to this node; node_subset is its counterpart for masks over a node.
    return rows_of_mask(segment, node_rows(self).tree->n, "segment");
}

// The score of the column at `acol` over the rows of `segment`, measured with the score feature's
// measure; its values come first when the proxy tree lists that column as categorical, and when
// the correlation tree lists its score feature so.
double segment_score(py::handle self, Kind kind, py::handle acol, py::handle segment) {
    const TreeData& t = *node_rows(self).tree;
    std::size_t col = column_position(t, acol);
    py::object decides = kind == Kind::Proxy ? py::object(t.labels[col]) : py::object(self.attr("score_feature"));
    bool first = contains(self.attr("categorical"), decides);
    // Uses the measure already chosen for the score feature, even when `acol` is another column,
    // so that column's values have to suit that measure.
    Scorer sc = make_scorer(self, kind, static_cast<std::ptrdiff_t>(col), first);
    return score(sc, segment_rows(self, segment));
}

}  // namespace

// Builds the three classes on `kirv_base`. The very function objects put in each class are also
// kept in state(), and uses() and builtin_kind() compare against them by identity; replacing or
// wrapping one in only one of the two places would make the built-in look like an override and
// take the slower path.
void define_tree_kinds(py::module_& m, py::object kirv_base, std::vector<Param> correlation_ctor, py::object float_t,
                       py::object int_t, py::object list_bool, py::object measure_t) {
    State& s = state();
    auto num = [](double v) { return py::object(py::float_(v)); };

    // ProxyIssueDecisionTree
    const char* P = "ProxyIssueDecisionTree";
    py::dict ns;
    ns["__doc__"] = "Proxy issue decision tree class.";
    ns["calculate_score"] = fn(P, "calculate_score", {p("self")}, [num](Args& a) {
        Scorer sc = split_scorer(a[0], Kind::Proxy);
        return num(score(sc, *node_rows(a[0]).rows));
    }, "The proxy score of the score feature over this node's rows.", float_t);
    ns["score_segment"] = fn(P, "score_segment", {p("self"), p("acol").ann(int_t), p("segment").ann(list_bool)},
                             [num](Args& a) { return num(segment_score(a[0], Kind::Proxy, a[1], a[2])); },
                             "The proxy score of the column at `acol` over the rows of `segment`.", float_t);
    s.proxy_cat = fn(P, "score_split_categorical", {p("self"), p("split_col_idx").ann(int_t)},
                     [num](Args& a) { return num(split_categorical(a[0], Kind::Proxy, a[1])); },
                     "The largest proxy score over the values of a categorical column that hold more than\n"
                     "        min_samples rows of this node.\n        ",
                     float_t);
    ns["score_split_categorical"] = s.proxy_cat;
    s.proxy_cont = fn(P, "score_split_continuous",
                      {p("self"), p("split_value").ann(float_t), p("split_col_idx").ann(int_t)},
                      [num](Args& a) { return num(split_continuous(a[0], Kind::Proxy, a[1], a[2])); },
                      "The largest proxy score of the two sides of a cut of a continuous column.", float_t);
    ns["score_split_continuous"] = s.proxy_cont;
    ns["get_measure"] = fn(P, "get_measure", {p("self"), p("col1").ann(int_t)}, [](Args& a) {
        py::handle self = a[0];
        py::object label = label_at(self, a[1]);
        // Only the chosen measure's attribute is read from the node, so a subclass can replace a
        // single measure. The `false` for a continuous target has no effect, as a proxy tree
        // returns before that is looked at.
        return py::object(self.attr(measure_member(
            true, contains(self.attr("categorical"), label), contains(self.attr("continuous"), label), false,
            [&] { return node_rows(self).tree->y_distinct(); })));
    }, "The measure relating the column at `col1` to the protected attribute.", measure_t);
    s.Proxy = make_class(kModule, P, py::make_tuple(kirv_base), ns);
    m.attr(P) = s.Proxy;

    // CorrelationIssueDecisionTree
    const char* C = "CorrelationIssueDecisionTree";
    // A new dict for each class, so that no method of the previous kind is carried into the next.
    ns = py::dict();
    ns["__doc__"] = "Correlation Difference Decision Tree";
    ns["__init__"] = fn(C, "__init__", std::move(correlation_ctor), [](Args& a) {
        py::handle self = a[0];
        // Has to precede the base constructor: get_measure reads it, and that constructor receives
        // `build`, so scoring may begin inside it.
        self.attr("target_continuous") = a.named("target_continuous");
        py::dict kwargs = a.dict_at(a.size() - 1);
        for (const char* key : {"x", "y", "mask", "depth", "min_samples", "max_depth", "build", "segment_name"})
            kwargs[key] = a.named(key);
        // Calls the base class's constructor directly, not through super(), with everything passed
        // by keyword; target_continuous is not among the names added.
        PyObject* r = PyObject_Call(state().Kirv.attr("__init__").ptr(), py::make_tuple(self).ptr(), kwargs.ptr());
        if (!r) throw py::error_already_set();
        // The call returns a new reference that nothing else would release.
        Py_DECREF(r);
        return none();
    });
    s.corr_diff = fn(C, "corr_diff_abs", {p("self"), p("amask1"), p("amask2")}, [num](Args& a) {
        py::handle self = a[0];
        Scorer sc = split_scorer(self, Kind::Correlation);
        const std::vector<Row>& rows = *node_rows(self).rows;
        // Uses the signed measure() and not score(), because the absolute value is taken only
        // after the difference.
        double m1 = measure(sc, node_subset(rows, a[1])), m2 = measure(sc, node_subset(rows, a[2]));
        return num(std::fabs(m1 - m2));
    }, "The absolute difference of the score feature's measure over two masks of this node's rows.");
    ns["corr_diff_abs"] = s.corr_diff;
    s.corr_cat = fn(C, "score_split_categorical", {p("self"), p("split_col_idx").ann(int_t)},
                    [num](Args& a) { return num(split_categorical(a[0], Kind::Correlation, a[1])); },
                    "The largest correlation difference over the values of a categorical column that hold at\n"
                    "        least min_samples rows of this node.\n        ",
                    float_t);
    ns["score_split_categorical"] = s.corr_cat;
    s.corr_cont = fn(C, "score_split_continuous",
                     {p("self"), p("row_value").ann(float_t), p("split_col_idx").ann(int_t)},
                     [num](Args& a) { return num(split_continuous(a[0], Kind::Correlation, a[1], a[2])); },
                     "The largest correlation difference of the two sides of a cut of a continuous column.", float_t);
    ns["score_split_continuous"] = s.corr_cont;
    ns["score_segment"] = fn(C, "score_segment", {p("self"), p("acol").ann(int_t), p("segment").ann(list_bool)},
                             [num](Args& a) { return num(segment_score(a[0], Kind::Correlation, a[1], a[2])); },
                             "The correlation difference of the column at `acol` over the rows of `segment`.", float_t);
    ns["calculate_score"] = fn(C, "calculate_score", {p("self")}, [num](Args& a) {
        py::handle self = a[0];
        Scorer sc = split_scorer(self, Kind::Correlation);
        const std::vector<Row>& rows = *node_rows(self).rows;
        // The whole node is passed as its own branch, so an overridden corr_diff_abs also decides
        // this score.
        return num(branch_score(self, sc, rows, rows));
    }, "The correlation difference of the score feature over this node's rows.", float_t);
    ns["get_measure"] = fn(C, "get_measure", {p("self"), p("col1").ann(int_t)}, [](Args& a) {
        py::handle self = a[0];
        py::object label = label_at(self, a[1]);
        return py::object(self.attr(measure_member(
            false, contains(self.attr("categorical"), label), contains(self.attr("continuous"), label),
            truthy(self.attr("target_continuous")), [&] { return node_rows(self).tree->y_distinct(); })));
    }, "The measure relating the column at `col1` to the target.", measure_t);
    s.Correlation = make_class(kModule, C, py::make_tuple(kirv_base), ns);
    m.attr(C) = s.Correlation;

    // SkewIssueDecisionTree
    const char* S = "SkewIssueDecisionTree";
    ns = py::dict();
    ns["__doc__"] = "Skew issue decision tree class.";
    s.skew_segment = fn(S, "_score_masked_segment", {p("self"), p("masked_segment").ann(list_bool)}, [num](Args& a) {
        py::handle self = a[0];
        Scorer sc = make_scorer(self, Kind::Skew);
        return num(score(sc, node_subset(*node_rows(self).rows, a[1])));
    }, "The skew of the rows of this node that the mask selects.", float_t);
    ns["_score_masked_segment"] = s.skew_segment;
    s.skew_cat = fn(S, "score_split_categorical", {p("self"), p("split_col_idx").ann(int_t)},
                    [num](Args& a) { return num(split_categorical(a[0], Kind::Skew, a[1])); },
                    "Maximum skew over the split on the selected categorical feature.", float_t);
    ns["score_split_categorical"] = s.skew_cat;
    s.skew_cont = fn(S, "score_split_continuous",
                     {p("self"), p("split_value").ann(float_t), p("split_col_idx").ann(int_t)},
                     [num](Args& a) { return num(split_continuous(a[0], Kind::Skew, a[1], a[2])); },
                     "Maximum skew over the split on the selected continuous feature for the given value.", float_t);
    ns["score_split_continuous"] = s.skew_cont;
    // Kept in a local and not in state(), since only calculate_score below has to compare against
    // it.
    py::object skew_score_segment =
        fn(S, "score_segment", {p("self"), p("_").ann(int_t), p("segment").ann(list_bool)}, [num](Args& a) {
            Scorer sc = make_scorer(a[0], Kind::Skew);
            return num(score(sc, segment_rows(a[0], a[2])));
        }, "The skew of the rows of `segment` (a mask over all rows); the first argument is not read.", float_t);
    ns["calculate_score"] = fn(S, "calculate_score", {p("self")}, [num, skew_score_segment](Args& a) {
        py::handle self = a[0];
        // An override of score_segment is given the node's mask over the whole table, with 0 for
        // the position. The built-in scores the row list directly and spares making that mask.
        if (!uses(self, "score_segment", skew_score_segment))
            return py::object(self.attr("score_segment")(0, self.attr("mask")));
        Scorer sc = make_scorer(self, Kind::Skew);
        return num(score(sc, *node_rows(self).rows));
    }, "The skew of this node's rows.", float_t);
    ns["score_segment"] = skew_score_segment;
    s.Skew = make_class(kModule, S, py::make_tuple(kirv_base), ns);
    m.attr(S) = s.Skew;
}

}  // namespace kirv::decisiontree
