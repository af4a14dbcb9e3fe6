// The exploratory segment tree: a division of the rows of a feature frame into segments whose target
// distribution lies far from the target distribution of all rows, each node scored by a two-sample
// test of its target values against the whole target.
//
// Every node is an object of the tree's own class (users may subclass and override any operation).
// A node keeps its rows as a list over the tree's shared column buffers; its boolean `mask` and its
// `x_mask` / `y_mask` are made when first read. Growth runs on an explicit stack, depth first. With
// the built-in metrics (SciPy's `ks_2samp`, the Hellinger test of the exploratory pipeline) every
// candidate split of a column is scored in one sorted sweep from class counts; the p-value is
// computed for node scores only, since split scores use the distance alone. With SciPy's test the
// statistic of any two sets of rows comes from the target's codes, and the p-value, which depends
// on the two sizes and the statistic alone, is SciPy's own, worked out once per combination: a
// grown node's when first read, those the listing, the print-out or the summary need together on
// threads, and none where the summary needs only its side of the threshold and bounds tell it.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <set>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "core/eda_tree.hpp"
#include "core/ks_sweep.hpp"
#include "interp/counts.hpp"
#include "interp/distinct.hpp"
#include "interp/gil_pool.hpp"
#include "interp/lazy.hpp"
#include "interp/missing.hpp"
#include "interp/numpy_util.hpp"
#include "interp/time_values.hpp"
#include "kirv/algorithms/tree_common.hpp"
#include "kirv/datasets/frame_condition.hpp"
#include "kirv/decisiontree_scoring.hpp"
#include "kirv/drift_measures.hpp"
#include "kirv/eda_metrics.hpp"

namespace kirv::eda_tree {

namespace py = pybind11;
namespace dt = kirv::decisiontree;
namespace it = kirv::core::issue_tree;
namespace ce = kirv::core::eda;
using namespace kirv::interp;
using dt::NodeRows;
using dt::Row;
using dt::TreeData;

namespace {

const char* kModule = "kirv.eda_decisiontree";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kPermutations = 1000;
// Nodes at least this large search their columns in parallel.
constexpr std::size_t kParallelRows = 4096;

py::object none() { return py::none(); }

// The built-in operations, so that the fast paths can tell them from a subclass's overrides.
struct State {
    py::object is_categorical, is_continuous, calculate_score, score_segment, masked, split_cat, split_cont,
        find_best_split, build, get_segments, simplify, tree_traversal, is_valid_segment, isleaf, init, base_init;
    py::object guess;
    py::object cls;  // KirvEDADecisionTree itself
};
State& st() {
    static auto* s = new State();
    return *s;
}

// SciPy's statistics load with the first tree that uses them.
const LazyModule kStats("scipy.stats");
py::object ks_2samp() { return kStats.attr("ks_2samp"); }

double as_double(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

std::string text(py::handle v) { return py::str(v).cast<std::string>(); }
std::string float_text(double v) { return text(py::float_(v)); }

// A column's label between back quotes, as every rule of the segment trees names a column (a label
// no rule can name is refused with a ValueError naming it).
std::string column_text(py::handle label) { return kirv::datasets::frame_condition::quoted_column(label); }

// A value in a rule, as the other segment trees write it: a flag as 1 or 0, a number bare, anything
// else (a text, a label an encoder decodes a code to) by its text between double quotes, escaped so
// that no value can end its quotes early and read as further conditions.
std::string value_text(py::handle value) {
    if (PyBool_Check(value.ptr()) || py::isinstance(value, cached_attr("numpy", "bool_")))
        return truthy(value) ? "1" : "0";
    if (PyIndex_Check(value.ptr())) {
        py::object whole = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
        if (!whole) throw py::error_already_set();
        return text(whole);
    }
    if (PyFloat_Check(value.ptr()) || py::isinstance(value, cached_attr("numpy", "floating"))) {
        double v = as_double(value);
        if (!std::isnan(v)) return kirv::core::condition::format_number(v);
    }
    return kirv::algorithms::common::double_quoted(kirv::datasets::frame_condition::utf8_text(py::str(value)));
}

// Unpacks a result into exactly `n` values, with the interpreter's messages.
std::vector<py::object> unpack(py::handle result, std::size_t n) {
    py::list items(py::reinterpret_borrow<py::object>(result));
    std::size_t got = items.size();
    if (got > n) raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    if (got < n)
        raise(PyExc_ValueError,
              "not enough values to unpack (expected " + std::to_string(n) + ", got " + std::to_string(got) + ")");
    std::vector<py::object> out;
    for (auto v : items) out.push_back(py::reinterpret_borrow<py::object>(v));
    return out;
}

// ---------------------------------------------------------------------------------------------
// What the nodes of one tree share beside the columns
// ---------------------------------------------------------------------------------------------

enum class MetricKind { KS, Hellinger, Other };
// NotLe: the rows not at or below a cut, the rows without a value among them. NotEq: the rows of
// other categories and those without a value, of a column whose `!=` would leave the latter out (a
// column of the frame library's nullable types). Missing and Present: the rows of a categorical
// column without a value (the split value None) and those with one.
enum class Op : std::uint8_t { Eq, Ne, Le, Gt, NotLe, NotEq, Missing, Present };
const char* op_text(Op op) {
    switch (op) {
        case Op::Eq: return "==";
        case Op::Ne: return "!=";
        case Op::NotEq: return "not ==";
        case Op::Le: return "<=";
        case Op::Gt: return ">";
        case Op::NotLe: return "not <=";
        case Op::Missing: return "isna";
        case Op::Present: return "notna";
    }
    return "==";
}

// One condition of a node's rule: the node's parent's condition index, the column and the value.
struct Cond {
    std::int64_t parent = -1;
    py::object column, value;
    Op op = Op::Eq;
    bool missing = false;  // whether `value` is a missing value
    std::string clause;    // the condition as the node's name writes it
};

// The values of a categorical column's category set, indexed for the rule simplifier: the values
// that are not missing in the set's order, each value's position among them, and their ascending
// order, so that the categories a rule leaves over are found from its exclusions alone.
struct CategoryIndex {
    py::object set;  // the set indexed (kept, so that its identity names it)
    py::list values;
    py::dict position;
    std::vector<std::size_t> ascending;  // empty when the values do not sort by their own comparison
    bool sortable = false;
    bool missing = false;  // whether the set holds a missing value
};

// The rows of a node as those of its chain: the rows of `base` (ascending) less the first `removed`
// of the rows the chain has set apart. Along a run of splits, the larger side of each continues its
// parent's chain and the smaller side holds its own rows, so that a run of nodes that each lose a
// few rows shares one list, and every row is held by O(log n) nodes of a tree.
struct Chain {
    std::shared_ptr<const std::vector<Row>> base;
    std::size_t removed = 0;  // rows set apart so far
    std::vector<std::uint32_t> removed_at;  // per base position: when its row was set apart (never: the maximum)
    std::vector<Row> order;  // the rows set apart, in order
    std::vector<std::size_t> ends;  // per setting apart: where its rows end in `order`

    explicit Chain(std::shared_ptr<const std::vector<Row>> rows)
        : base(std::move(rows)), removed_at(base->size(), std::numeric_limits<std::uint32_t>::max()) {}
    void remove(const std::vector<Row>& rows) {
        for (Row r : rows) {
            auto at = std::lower_bound(base->begin(), base->end(), r);
            removed_at[static_cast<std::size_t>(at - base->begin())] = static_cast<std::uint32_t>(removed);
        }
        order.insert(order.end(), rows.begin(), rows.end());
        ends.push_back(order.size());
        ++removed;
    }
};

struct ChainRows : dt::RowsSource {
    std::shared_ptr<Chain> chain;
    std::size_t removed = 0;  // how many of the chain's removals precede this node
    std::size_t count = 0;
    std::size_t size() const override { return count; }
    std::vector<Row> make() const override {
        const std::vector<Row>& base = *chain->base;
        std::vector<Row> out;
        out.reserve(count);
        for (std::size_t i = 0; i < base.size(); ++i)
            if (chain->removed_at[i] >= removed) out.push_back(base[i]);
        return out;
    }
};

// One searched column of a peel state (below).
struct PeelColumn {
    std::size_t c = 0;
    bool categorical = true;
    std::vector<std::int32_t> local;     // per base position: the value's local code, -1 for a missing value
    std::vector<std::int64_t> count;     // per local code: the node's rows of that value
    std::vector<std::int64_t> code;      // per local code: the column's own code (categorical columns)
    std::vector<std::uint32_t> present;  // base positions with a value, ascending (categorical columns)
    std::size_t head = 0;                // the first of them that may still be a row of the node
    std::int64_t values = 0;             // local codes with rows in the node
    std::int64_t missing = 0;            // the node's rows without a value
    // Distinct values among the node's rows, a missing value counting as one.
    std::int64_t distinct() const { return values + (missing > 0 ? 1 : 0); }
};

// The search state of a node none of whose candidate splits has two rows on each side. Every such
// candidate scores 0.0 without a test, so the first candidate wins: the first value, in order of
// appearance, of the first categorical column with two values. Setting rows apart never gives a
// categorical candidate two rows a side again, so the larger side of such a split is again such a
// node as long as every continuous column holds one value: the state follows the run of splits,
// updated by the rows each sets apart, and each node of the run is searched in time of those rows
// rather than of its own.
struct Peel {
    std::vector<Row> base;  // the rows the state was made from, ascending
    std::vector<char> alive;  // per base position: still a row of the node
    std::int64_t m = 0;
    std::vector<PeelColumn> cols;  // the searched columns, in position order
    std::vector<std::int64_t> target;  // Hellinger test: the node's rows per class (empty otherwise)

    std::size_t position(Row r) const {
        return static_cast<std::size_t>(std::lower_bound(base.begin(), base.end(), r) - base.begin());
    }
    void remove(const ce::Target& t, const std::vector<Row>& rows) {
        for (Row r : rows) {
            std::size_t at = position(r);
            alive[at] = 0;
            --m;
            for (PeelColumn& pc : cols) {
                std::int32_t l = pc.local[at];
                if (l < 0) --pc.missing;
                else if (--pc.count[static_cast<std::size_t>(l)] == 0) --pc.values;
            }
            if (!target.empty()) --target[static_cast<std::size_t>(t.code[r])];
        }
    }
    // The base position of the node's first row with a value in `pc`.
    std::uint32_t first_present(PeelColumn& pc) {
        while (!alive[pc.present[pc.head]]) ++pc.head;
        return pc.present[pc.head];
    }
};

// The split a node's peel state chose: the column (its index among the state's columns), the value
// and the base position of the row the value was read from.
struct PeelChoice {
    std::size_t col = 0;
    py::object value;
    std::uint32_t at = 0;
};

// What a node's full search left for its split: whether no candidate had two rows on each side,
// and the columns it searched (position, whether categorical).
struct SearchNote {
    bool peeling = false;
    std::vector<std::pair<std::size_t, bool>> kinds;
};

// A combination of sample sizes and statistic of the Kolmogorov-Smirnov test (`ce::ks_key`), which
// alone decides its p-value.
struct KsKey {
    std::int64_t n1 = 0, n2 = 0, statistic = 0;
    bool operator==(const KsKey& o) const { return n1 == o.n1 && n2 == o.n2 && statistic == o.statistic; }
};
struct KsKeyHash {
    std::size_t operator()(const KsKey& k) const {
        const auto a = static_cast<std::uint64_t>(k.n1), b = static_cast<std::uint64_t>(k.n2);
        return std::hash<std::uint64_t>()((a * 0x9E3779B97F4A7C15ULL) ^ (b * 0xC2B2AE3D27D4EB4FULL) ^
                                          static_cast<std::uint64_t>(k.statistic));
    }
};
// SciPy's p-value of one combination, and whether its exact method gave way to the asymptotic one
// there (where `ks_2samp` warns).
struct KsAnswer {
    double p = kNaN;
    bool gave_way = false;
};

struct Context {
    py::object metric;  // the metric the target is coded for
    MetricKind kind = MetricKind::Other;
    ce::Target target;
    py::object y_float;  // KS: the target as a float64 array
    // KS: whether the target's own values are NumPy numbers or flags, which the test orders as their
    // float64 codes do (the summary tests segments natively then; otherwise SciPy reads the values).
    bool ks_plain = false;
    bool ks_native = false;  // KS: whether the installed SciPy has what the native p-value calls
    std::unordered_map<KsKey, KsAnswer, KsKeyHash> ks_answers;  // KS: p-values met so far
    ce::Scratch ks_scratch;
    std::vector<Cond> conds;
    // During growth, by the id of a node's row set: its numeric columns in value order, as its
    // search sorted them, and the same orders split among its children, so that no node below the
    // root sorts a column again; the rows of a node whose row set is made on demand, once made;
    // a node's peel state, and the split it chose.
    using Orders = std::vector<std::pair<std::size_t, it::SortedRows>>;
    std::unordered_map<const void*, Orders> searched, presorted;
    std::unordered_map<const void*, std::shared_ptr<const std::vector<Row>>> made;
    std::unordered_map<const void*, std::unique_ptr<Peel>> peels;
    std::unordered_map<const void*, PeelChoice> choices;
    std::unordered_map<const void*, SearchNote> notes;
    bool growing = false;
    bool debug = false;  // during growth: whether DEBUG lines are written (read once per growth)
    bool rows_replaced = false;  // a node was given rows of the caller's (its `mask` set)
    py::object own_cat_sets;  // the category sets the tree made itself
    std::vector<std::uint8_t> side;  // per row of the table: 0, or the child (1 or 2) it goes to
    std::vector<std::int8_t> na_marked;  // per column: whether it marks a missing value with NA (-1: not read yet)
    std::deque<CategoryIndex> categories;  // indexed category sets, made when a rule first needs one
};

Context& context(TreeData& t) {
    if (!t.user) t.user = std::make_shared<Context>();
    return *static_cast<Context*>(t.user.get());
}

// Whether DEBUG lines are written: read once per growth of the tree, and each time otherwise.
bool debugging(TreeData& t) {
    const Context& ctx = context(t);
    return ctx.growing ? ctx.debug : dt::debug_on();
}

// The target coded for `metric`: natively measured when it is one of the built-in tests and the
// target's values allow it, measured through the interpreter otherwise.
Context& context(TreeData& t, py::handle metric) {
    Context& ctx = context(t);
    if (ctx.metric && ctx.metric.is(metric)) return ctx;
    ctx.metric = py::reinterpret_borrow<py::object>(metric);
    ctx.kind = MetricKind::Other;
    ctx.y_float = py::object();
    ctx.ks_plain = false;
    ctx.ks_native = false;
    const py::object& hellinger = eda::hellinger_functions().test;
    if (hellinger && metric.is(hellinger)) {
        // Classes in order of first appearance, a missing value one class: as the test itself
        // matches the values of the whole target and a segment of it.
        py::object y = t.y;
        if (!py::isinstance(y, cached_attr("numpy", "ndarray")) && !py::isinstance(y, cached_attr("pandas", "Series")))
            y = cached_attr("numpy", "asarray")(texts_kept(y));
        py::tuple f = interp::factorize(y, false, false);
        auto codes = cached_attr("numpy", "ascontiguousarray")(f[0], py::arg("dtype") = "int32")
                         .cast<py::array_t<std::int32_t, py::array::c_style>>();
        std::vector<std::int32_t> c(codes.data(), codes.data() + codes.size());
        ctx.target = ce::make_target(ce::Metric::Hellinger, std::move(c), static_cast<std::int64_t>(py::len(f[1])));
        ctx.kind = MetricKind::Hellinger;
        return ctx;
    }
    if (!metric.is(ks_2samp())) return ctx;
    dt::NumericColumn* y = nullptr;
    try {
        y = &t.numeric(dt::kY);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return ctx;  // values that are not numbers: SciPy itself decides what they mean
    }
    if (!y->ints.empty()) return ctx;  // integers beyond the float's precision
    const std::vector<double>& v = y->values;
    std::vector<Row> order = it::sort_rows(v.data(), v.size());
    std::vector<std::int32_t> codes(v.size(), 0);
    std::int32_t k = 0;
    bool missing = false;
    for (std::size_t i = 0; i < order.size(); ++i) {
        double x = v[order[i]];
        if (std::isnan(x)) missing = true;
        if (i > 0 && !(x == v[order[i - 1]]) && !(std::isnan(x) && std::isnan(v[order[i - 1]]))) ++k;
        codes[order[i]] = k;
    }
    ctx.target = ce::make_target(ce::Metric::KS, std::move(codes), v.empty() ? 0 : k + 1, missing);
    py::array_t<double> arr(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), arr.mutable_data());
    ctx.y_float = std::move(arr);
    ctx.kind = MetricKind::KS;
    ctx.ks_native = kirv::drift_measures::ks_pvalue_available();
    if (py::isinstance(t.y, cached_attr("numpy", "ndarray")) || py::isinstance(t.y, cached_attr("pandas", "Series"))) {
        py::object dtype = t.y.attr("dtype");
        if (py::isinstance(dtype, cached_attr("numpy", "dtype"))) {
            const char k = dtype.attr("kind").cast<char>();
            ctx.ks_plain = k == 'b' || k == 'i' || k == 'u' || k == 'f';
        }
    }
    return ctx;
}

// The node's row set as it stands: its rows may not be made yet.
NodeRows held_rows(py::handle node) {
    py::object held = node.attr("_rows");
    const NodeRows* rows = dt::as_rows(held);
    if (!rows) raise(PyExc_TypeError, "the node's rows are not a row set of its tree");
    return *rows;
}

// The node's rows, made when first read and kept with the node (what `mask`, `x_mask` and `y_mask`
// read).
NodeRows rows_of(py::handle node) { return dt::node_rows(node); }

// The node's rows while its tree grows: made when first needed and kept only until the node's split
// is made, so that the nodes of a run of splits keep sharing their chain. Outside growth, as
// `rows_of`.
NodeRows rows_now(py::handle node) {
    NodeRows out = held_rows(node);
    if (out.rows) return out;
    Context& ctx = context(*out.tree);
    if (!ctx.growing) return rows_of(node);
    auto found = ctx.made.find(out.id());
    if (found != ctx.made.end()) {
        out.rows = found->second;
        return out;
    }
    out.rows = std::make_shared<const std::vector<Row>>(out.source->make());
    ctx.made[out.id()] = out.rows;
    return out;
}


// ---------------------------------------------------------------------------------------------
// Scoring
// ---------------------------------------------------------------------------------------------

py::object float64(double v) { return cached_attr("numpy", "float64")(v); }

// The p-values of the combinations `todo` (key and statistic, none of them known yet), worked out
// together: SciPy's exact sum lets go of the interpreter while it runs, so they share as many
// threads, the longest sums first.
void work_out(Context& ctx, std::vector<std::pair<KsKey, double>>& todo) {
    if (todo.empty()) return;
    auto cost = [](const std::pair<KsKey, double>& k) {
        return static_cast<double>(k.first.n1) * static_cast<double>(k.first.n2) * k.second;
    };
    std::stable_sort(todo.begin(), todo.end(), [&](const auto& u, const auto& v) { return cost(u) > cost(v); });
    std::vector<KsAnswer> got(todo.size());
    kirv::interp::with_interpreter_threads(todo.size(), [&](std::size_t i) {
        const KsKey& k = todo[i].first;
        got[i].p = kirv::drift_measures::ks_pvalue(static_cast<std::uint64_t>(k.n1), static_cast<std::uint64_t>(k.n2),
                                                   todo[i].second, &got[i].gave_way);
    });
    for (std::size_t i = 0; i < todo.size(); ++i) ctx.ks_answers.emplace(todo[i].first, got[i]);
}

// The p-value as a node keeps it: a NumPy float as SciPy gives it, a plain float beyond the exact
// method's sizes.
py::object node_pvalue(const KsKey& key, double p) {
    return std::max(key.n1, key.n2) > 10000 ? py::object(py::float_(p)) : float64(p);
}

// The p-value `ks_2samp` gives for samples of n1 and n2 values (both non-empty) whose statistic, as
// it reports it, is `d`: worked out once per combination (SciPy's own distribution, through the
// drift measures), with the warning SciPy gives each time its exact method gives way.
double ks_pvalue(Context& ctx, std::int64_t n1, std::int64_t n2, double d) {
    const KsKey key{n1, n2, ce::ks_key(d, n1, n2)};
    auto found = ctx.ks_answers.find(key);
    if (found == ctx.ks_answers.end()) {
        KsAnswer a;
        a.p = kirv::drift_measures::ks_pvalue(static_cast<std::uint64_t>(n1), static_cast<std::uint64_t>(n2), d,
                                              &a.gave_way);
        found = ctx.ks_answers.emplace(key, a).first;
    }
    if (found->second.gave_way &&
        PyErr_WarnEx(PyExc_RuntimeWarning, "ks_2samp: Exact calculation unsuccessful. Switching to method=asymp.", 1) < 0)
        throw py::error_already_set();
    return found->second.p;
}

// The score pair of a set of rows (ascending) against the whole target. An empty set is not
// measured: it gets the neutral pair (0.0, 1.0), no distance and no significance.
py::tuple score_rows(TreeData& t, py::handle metric, const std::vector<Row>& rows) {
    if (rows.empty()) return py::make_tuple(0.0, 1.0);
    Context& ctx = context(t, metric);
    if (ctx.kind == MetricKind::Hellinger) {
        ce::Scratch s;
        double d = ce::score_rows(ctx.target, rows.data(), rows.size(), s);
        double p = eda::hellinger_pvalue(ctx.target.total, static_cast<std::int64_t>(rows.size()), d, kPermutations);
        return py::make_tuple(d, p);
    }
    if (ctx.kind == MetricKind::KS) {
        if (ctx.target.undefined) return py::make_tuple(kNaN, kNaN);
        if (!ctx.ks_native) {
            py::object result = metric(ctx.y_float, ctx.y_float[t.rows_array(rows)]);
            return py::make_tuple(result[py::int_(0)], result[py::int_(1)]);
        }
        const std::int64_t n = ctx.target.n(), m = static_cast<std::int64_t>(rows.size());
        const double d = ce::score_rows(ctx.target, rows.data(), rows.size(), ctx.ks_scratch);
        const double p = ks_pvalue(ctx, n, m, d);
        // Beyond the exact method's sizes the p-value has always come back as a plain float.
        return py::make_tuple(float64(d), node_pvalue(KsKey{n, m, 0}, p));
    }
    py::object result = metric(t.y, t.x_rows(rows, dt::kY));
    return py::make_tuple(result[py::int_(0)], result[py::int_(1)]);
}

// The distance alone of a set of rows: split scores need no significance.
double distance_of_rows(TreeData& t, py::handle metric, const std::vector<Row>& rows) {
    if (rows.empty()) return 0.0;
    Context& ctx = context(t, metric);
    if (ctx.kind != MetricKind::Other) {
        ce::Scratch s;
        return ce::score_rows(ctx.target, rows.data(), rows.size(), s);
    }
    return as_double(metric(t.y, t.x_rows(rows, dt::kY))[py::int_(0)]);
}

// The distance of one side of a split of `self`, through the node's `_score_masked_segment` when
// its class overrides it.
double side_distance(py::handle self, const NodeRows& nr, const std::vector<Row>& side) {
    if (!dt::uses(self, "_score_masked_segment", st().masked))
        return as_double(self.attr("_score_masked_segment")(dt::node_mask(*nr.rows, side))[py::int_(0)]);
    return distance_of_rows(*nr.tree, self.attr("distance_metric"), side);
}

void log_side(py::handle label, py::handle value, double d) {
    dt::debug("Scoring for split at feature " + text(label) + " at value " + text(value) + " is " + float_text(d));
}

// Rows of the node whose value in column c equals `value` (a missing value: the rows without one), and
// the others.
void equal_rows(TreeData& t, const std::vector<Row>& rows, std::size_t c, py::handle value, std::vector<Row>& equal,
                std::vector<Row>& other) {
    dt::CodedColumn& col = t.coded(static_cast<std::ptrdiff_t>(c));
    std::int64_t code = dt::value_code(col, value);
    if (code == -2) {
        equal = dt::compare_rows(t, rows, c, dt::Split::Eq, value);
    } else {
        // A missing value (code -1) stands for the rows without a value.
        equal.clear();
        for (Row r : rows)
            if (code >= 0 ? col.codes[r] == code : col.codes[r] < 0) equal.push_back(r);
    }
    other.clear();
    std::size_t j = 0;
    for (Row r : rows) {
        while (j < equal.size() && equal[j] < r) ++j;
        if (j == equal.size() || equal[j] != r) other.push_back(r);
    }
}

// Whether one of the rows has no value in column c.
bool holds_missing(TreeData& t, std::size_t c, const std::vector<Row>& rows) {
    dt::CodedColumn& col = t.coded(static_cast<std::ptrdiff_t>(c));
    for (Row r : rows)
        if (col.codes[r] < 0) return true;
    return false;
}

// Whether the column at `c` marks its missing values with the frame library's NA, read from its
// dtype once per tree.
bool marks_na(TreeData& t, std::size_t c) {
    Context& ctx = context(t);
    if (ctx.na_marked.empty()) ctx.na_marked.assign(t.n_cols, -1);
    if (ctx.na_marked[c] < 0) ctx.na_marked[c] = marks_missing_with_na(t.column(c).attr("dtype")) ? 1 : 0;
    return ctx.na_marked[c] == 1;
}

// The split score of two sides, each measured when both hold at least 2 rows.
double score_sides(py::handle self, const NodeRows& nr, py::handle label, py::handle value,
                   const std::vector<Row>& left, const std::vector<Row>& right) {
    if (right.size() < 2 || left.size() < 2) return 0.0;
    bool dbg = debugging(*nr.tree);
    double running = 0.0;
    for (const std::vector<Row>* side : {&left, &right}) {
        double d = side_distance(self, nr, *side);
        if (dbg) log_side(label, value, d);
        if (!(running > d)) running = d;
    }
    return running;
}

double score_split_categorical(py::handle self, py::handle value, py::handle idx) {
    NodeRows nr = rows_now(self);
    TreeData& t = *nr.tree;
    std::size_t c = dt::column_position(t, idx);
    std::vector<Row> left, right;
    equal_rows(t, *nr.rows, c, value, left, right);
    return score_sides(self, nr, t.labels[c], value, left, right);
}

double score_split_continuous(py::handle self, py::handle value, py::handle idx) {
    NodeRows nr = rows_now(self);
    TreeData& t = *nr.tree;
    std::size_t c = dt::column_position(t, idx);
    std::vector<Row> left, right;
    dt::threshold_rows(t, *nr.rows, c, value, left, right);
    if (debugging(t)) {
        std::string v = text(value);
        dt::debug(" <= " + v + " = " + std::to_string(left.size()) + " , > " + v + " = " + std::to_string(right.size()));
    }
    return score_sides(self, nr, t.labels[c], value, left, right);
}

py::tuple calculate_score(py::handle self) {
    if (!dt::uses(self, "score_segment", st().score_segment))
        return py::tuple(self.attr("score_segment")(self.attr("mask")));
    py::object metric = self.attr("distance_metric");
    NodeRows held = held_rows(self);
    Context& ctx = context(*held.tree, metric);
    if (ctx.kind == MetricKind::Hellinger) {
        // A node of a run of splits scored from the class counts its peel state keeps.
        auto found = ctx.peels.find(held.id());
        if (found != ctx.peels.end() && found->second->m > 0 && !found->second->target.empty()) {
            const Peel& p = *found->second;
            const ce::Target& t = ctx.target;
            double d = ce::hellinger(t.total.data(), t.n(), p.target.data(), p.m, t.k);
            return py::make_tuple(d, eda::hellinger_pvalue(t.total, p.m, d, kPermutations));
        }
    }
    NodeRows nr = rows_now(self);
    return score_rows(*nr.tree, metric, *nr.rows);
}

// A threshold the p-values are compared with as floats: a Python float or NumPy float64.
bool plain_threshold(py::handle threshold, double& value) {
    if (!PyFloat_CheckExact(threshold.ptr()) && !py::type::handle_of(threshold).is(cached_attr("numpy", "float64")))
        return false;
    value = PyFloat_AsDouble(threshold.ptr());
    return true;
}

// Bounds of the p-value SciPy gives for samples of n1 and n2 values at the statistic `d`, for
// comparisons that need not the p-value itself: proven bounds of the distribution it evaluates (with
// margins for its evaluation), or, for a sample of a single value within the exact method's sizes,
// that distribution's own value with the same margins.
struct PBounds {
    double lo = 0.0, hi = 1.0;
};
PBounds pvalue_bounds(std::int64_t n1, std::int64_t n2, double d) {
    namespace ks = kirv::core::ks_sweep;
    const ks::Margins margins;
    PBounds b;
    if (std::min(n1, n2) == 1 && std::max(n1, n2) <= 10000) {
        const double p = ce::ks_single_pvalue(std::max(n1, n2), ce::ks_key(d, n1, n2));
        b.lo = std::max(0.0, p * (1.0 - margins.relative) - margins.rounding);
        b.hi = std::min(1.0, p * (1.0 + margins.relative) + margins.rounding);
        return b;
    }
    const auto a = static_cast<std::uint64_t>(n1), c = static_cast<std::uint64_t>(n2);
    b.lo = ks::lower_bound(a, c, d, margins);
    b.hi = ks::upper_bound(a, c, d, margins);
    return b;
}

// During growth with SciPy's test, a node of the tree's own class gets its distance at once and its
// p-value when first read (`significance` is made on demand): the listing, the print-out and the
// summary work out those they need together, and the summary needs few (of the segments it keeps;
// whether a node is a valid segment at all is mostly settled by bounds of its p-value). The sample
// sizes and the statistic wait in the node's `_unsettled`. False when the node is to be scored as
// usual.
bool score_later(py::handle self) {
    const State& s = st();
    if (!s.cls || !py::type::handle_of(self).is(s.cls)) return false;
    // Nor operations set on the class itself.
    const std::pair<const char*, const py::object*> own[] = {
        {"__init__", &s.init}, {"calculate_score", &s.calculate_score}, {"score_segment", &s.score_segment},
        {"_score_masked_segment", &s.masked}, {"score_split_categorical", &s.split_cat},
        {"score_split_continuous", &s.split_cont}, {"find_best_split", &s.find_best_split},
        {"build_decision_tree", &s.build}, {"is_categorical", &s.is_categorical}, {"is_continuous", &s.is_continuous},
        {"is_valid_segment", &s.is_valid_segment}, {"isleaf", &s.isleaf}};
    for (const auto& [name, fn] : own)
        if (!*fn || !dt::uses(self, name, *fn)) return false;
    NodeRows held = held_rows(self);
    if (!context(*held.tree).growing) return false;
    Context& ctx = context(*held.tree, self.attr("distance_metric"));
    if (ctx.kind != MetricKind::KS || !ctx.ks_native || ctx.target.undefined) return false;
    NodeRows nr = rows_now(self);
    if (nr.rows->empty()) return false;
    const std::int64_t n = ctx.target.n(), m = static_cast<std::int64_t>(nr.rows->size());
    const double d = ce::score_rows(ctx.target, nr.rows->data(), nr.rows->size(), ctx.ks_scratch);
    self.attr("score") = float64(d);
    py::dict(self.attr("__dict__"))["_unsettled"] = py::make_tuple(n, m, d);
    return true;
}

// What a node whose p-value waits holds for it: the sizes and the statistic.
struct Waiting {
    KsKey key;
    double d = 0.0;
};
bool waiting(py::handle node, Waiting& w) {
    py::object dict = py::getattr(node, "__dict__", py::none());
    if (!py::isinstance<py::dict>(dict)) return false;
    py::dict d = py::reinterpret_borrow<py::dict>(dict);
    if (!d.contains("_unsettled")) return false;
    py::tuple t = d["_unsettled"];
    const auto n1 = t[0].cast<std::int64_t>(), n2 = t[1].cast<std::int64_t>();
    w.d = t[2].cast<double>();
    w.key = KsKey{n1, n2, ce::ks_key(w.d, n1, n2)};
    return true;
}

// The p-values of the nodes (of one tree) that wait for theirs, worked out together and given to them.
void settle(const std::vector<py::object>& nodes) {
    std::vector<std::pair<py::handle, Waiting>> open;
    for (const py::object& node : nodes) {
        Waiting w;
        if (waiting(node, w)) open.emplace_back(node, w);
    }
    if (open.empty()) return;
    Context& ctx = context(*held_rows(open.front().first).tree);
    std::vector<std::pair<KsKey, double>> todo;
    std::unordered_map<KsKey, bool, KsKeyHash> queued;
    for (const auto& [node, w] : open)
        if (!ctx.ks_answers.count(w.key) && queued.emplace(w.key, true).second) todo.emplace_back(w.key, w.d);
    work_out(ctx, todo);
    for (const auto& [node, w] : open) {
        py::dict d = node.attr("__dict__");
        d["_significance"] = node_pvalue(w.key, ks_pvalue(ctx, w.key.n1, w.key.n2, w.d));
        d.attr("pop")("_unsettled", py::none());
    }
}

// Where a node's p-value waits: whether it lies below the threshold, as far as bounds of the p-value
// SciPy gives tell (-1: below, 1: not below, 0: not known).
int bounded_side(const Waiting& w, py::handle threshold) {
    double limit = 0.0;
    if (!plain_threshold(threshold, limit)) return 0;
    const PBounds b = pvalue_bounds(w.key.n1, w.key.n2, w.d);
    if (b.hi < limit) return -1;
    if (b.lo >= limit) return 1;
    return 0;
}

// Every node of the sub-tree of `self`, of its tree, whose p-value waits (with `unless_bounded`, only
// those whose validity its bounds leave open): worked out together.
void settle_subtree(py::handle self, bool unless_bounded = false) {
    std::vector<py::object> open, stack{py::reinterpret_borrow<py::object>(self)};
    Waiting w;
    while (!stack.empty()) {
        py::object node = std::move(stack.back());
        stack.pop_back();
        if (waiting(node, w) && (!unless_bounded || bounded_side(w, node.attr("threshold")) == 0))
            open.push_back(node);
        py::object children = py::getattr(node, "children", py::none());
        if (!py::isinstance<py::list>(children)) continue;
        for (auto child : py::reinterpret_borrow<py::list>(children)) stack.push_back(py::reinterpret_borrow<py::object>(child));
    }
    settle(open);
}

py::object significance_of(py::handle self) {
    py::dict d = self.attr("__dict__");
    if (d.contains("_significance")) return d["_significance"];
    if (d.contains("_unsettled")) {
        settle({py::reinterpret_borrow<py::object>(self)});
        return d["_significance"];
    }
    raise(PyExc_AttributeError, "'" + std::string(py::str(py::type::handle_of(self).attr("__name__"))) +
                                    "' object has no attribute 'significance'");
}

// ---------------------------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------------------------

py::object get_or(py::dict d, const char* key, py::object fallback) {
    py::str k(key);
    if (d.contains(k)) return d[k];
    return fallback;
}

bool supplied(py::handle labels) {
    for (auto label : labels)
        if (truthy(label)) return true;
    return false;
}

// The column labels of `x`, read once for as long as `x` keeps its columns (every node of a tree
// completes its column kinds from them).
py::list frame_labels(py::handle x) {
    static auto* seen = new py::object();    // a weak reference to the frame last read
    static auto* columns = new py::object();  // its columns when read
    static auto* labels = new py::list();
    py::object now = x.attr("columns");
    if (*seen && (*seen)().is(x) && columns->is(now)) return *labels;
    py::list out;
    for (auto label : now) out.append(label);
    PyObject* ref = PyWeakref_NewRef(x.ptr(), nullptr);
    if (!ref) {
        PyErr_Clear();  // a frame that cannot be referred to weakly is read each time
        *seen = py::object();
        return out;
    }
    *seen = py::reinterpret_steal<py::object>(ref);
    *columns = now;
    *labels = out;
    return out;
}

py::list labels_where(py::handle x, const std::function<bool(py::handle)>& keep) {
    py::list out;
    for (auto label : frame_labels(x))
        if (keep(label)) out.append(label);
    return out;
}

// The set of a column's distinct values (decoded where the column has an encoder); one missing value.
py::object category_set(py::handle x, py::handle label, py::object encoders) {
    py::object column = x[label];
    py::object values = column;
    if (encoders && dt::contains(encoders, label)) values = encoders[label].attr("inverse_transform")(column);
    py::object arr = cached_attr("numpy", "asarray")(values);
    if (arr.attr("ndim").cast<int>() != 1) arr = arr.attr("ravel")();
    return builtin("set")(interp::unique(arr));
}

void configure(py::handle self, py::handle x, py::dict config) {
    self.attr("config") = config;
    py::object continuous = get_or(config, "continuous", py::list());
    py::object categorical = get_or(config, "categorical", py::list());
    self.attr("continuous") = continuous;
    self.attr("categorical") = categorical;
    py::object metric = get_or(config, "distance_metric", ks_2samp());
    self.attr("distance_metric") = metric;
    config["distance_metric"] = metric;

    bool cont = supplied(continuous), cat = supplied(categorical);
    if (!(cont && cat)) {
        if (cont) {
            categorical = labels_where(x, [&](py::handle l) { return !dt::contains(continuous, l); });
        } else if (cat) {
            continuous = labels_where(x, [&](py::handle l) { return !dt::contains(categorical, l); });
        } else {
            // The guess names columns by their text; the lists keep the frame's own labels, so that
            // columns whose labels are not text are found again.
            py::tuple guess = st().guess(x, x.attr("columns"));
            py::set cat_names;
            for (auto v : guess[0]) cat_names.add(py::str(v));
            categorical = labels_where(x, [&](py::handle l) { return cat_names.contains(py::str(l)); });
            continuous = labels_where(x, [&](py::handle l) { return !cat_names.contains(py::str(l)); });
        }
        self.attr("continuous") = continuous;
        self.attr("categorical") = categorical;
        config["continuous"] = continuous;
        config["categorical"] = categorical;
    }
    if (!config.contains("cat_sets")) {
        py::dict sets;
        config["cat_sets"] = sets;
        py::object encoders = get_or(config, "encoders", none());
        if (!truthy(encoders)) encoders = py::object();
        for (auto label : categorical) sets[label] = category_set(x, label, encoders);
    }
    py::object threshold = get_or(config, "threshold", py::float_(0.05));
    self.attr("threshold") = threshold;
    config["threshold"] = threshold;
}

// ---------------------------------------------------------------------------------------------
// Node construction and growth
// ---------------------------------------------------------------------------------------------

// The name a node is given by its parent's split when its class takes the built-in constructor: its
// condition's record, the name being read from the records when asked for (names of a deep run of
// splits grow with its depth, and are seldom read).
struct PendingName {
    std::int64_t cond = -1;
};

// The name of the node whose condition is record `id`: every condition from the root down.
std::string cond_name(const Context& ctx, std::int64_t id) {
    std::vector<const std::string*> parts;
    std::size_t size = 0;
    for (std::int64_t i = id; i >= 0; i = ctx.conds[static_cast<std::size_t>(i)].parent) {
        parts.push_back(&ctx.conds[static_cast<std::size_t>(i)].clause);
        size += parts.back()->size() + 5;
    }
    std::string out;
    out.reserve(size);
    for (std::size_t k = parts.size(); k-- > 0;) {
        if (!out.empty()) out += " and ";
        out += *parts[k];
    }
    return out;
}

py::object segment_name_of(py::handle self) {
    py::dict d = self.attr("__dict__");
    if (d.contains("_segment_name")) return d["_segment_name"];
    if (d.contains("_cond") && d.contains("_rows")) {
        py::object cond = d["_cond"];
        if (py::isinstance<py::int_>(cond) && cond.cast<std::int64_t>() >= 0)
            return py::str(cond_name(context(*held_rows(self).tree), cond.cast<std::int64_t>()));
    }
    raise(PyExc_AttributeError, "'" + std::string(py::str(py::type::handle_of(self).attr("__name__"))) +
                                    "' object has no attribute 'segment_name'");
}

void base_init(py::handle self, py::handle x, py::handle y, py::handle mask, py::handle depth, py::handle min_samples,
               py::handle max_depth, py::handle build, py::handle segment_name) {
    check_growth_limits(min_samples, max_depth);
    dt::attach_rows(self, x, y, mask);
    const NodeRows rows = held_rows(self);
    self.attr("children") = py::list();
    self.attr("score") = py::float_(kNaN);
    self.attr("split_column") = none();
    self.attr("split_item") = none();
    self.attr("depth") = depth;
    self.attr("min_samples") = min_samples;
    self.attr("max_depth") = max_depth;
    self.attr("number_of_samples") = py::int_(rows.size());
    self.attr("number_of_features") = py::int_(rows.tree->n_cols);
    if (py::isinstance<PendingName>(segment_name)) {
        self.attr("_cond") = py::int_(segment_name.cast<const PendingName&>().cond);
    } else {
        self.attr("segment_name") = segment_name;
        // The node's conditions, for the rule simplifier: none for a root without a name; unknown
        // (None) for a root named by its caller, until a child records its own.
        self.attr("_cond") = truthy(segment_name) ? none() : py::object(py::int_(-1));
    }
    if (!score_later(self)) {
        std::vector<py::object> pair = unpack(self.attr("calculate_score")(), 2);
        self.attr("score") = pair[0];
        self.attr("significance") = pair[1];
    }
    if (!truthy(build)) return;
    if (debugging(*rows.tree)) {
        std::string name = text(self.attr("segment_name"));
        std::string tail = text(self.attr("number_of_samples")) + " samples and score = " + text(self.attr("score"));
        dt::debug(name.empty() ? "Expanding root with " + tail : "Expanding node for " + name + " with " + tail);
    }
    if (dt::defer(rows.tree.get(), self)) return;
    self.attr("build_decision_tree")();
}

struct Branch {
    Op op = Op::Eq;
    std::vector<Row> rows;  // the side's rows (none for the larger side of a split its peel state chose)
    std::size_t count = 0;
    bool larger = false;  // the larger side, which continues its parent's chain
    std::unique_ptr<Peel> peel;
    Context::Orders orders;  // the node's value orders restricted to this side
};

// Splits the value orders that the node's search left among the two sides, keeping their order.
void split_orders(TreeData& t, const void* node, Branch& first, Branch& second) {
    Context& ctx = context(t);
    auto found = ctx.searched.find(node);
    if (found == ctx.searched.end()) return;
    Context::Orders orders = std::move(found->second);
    ctx.searched.erase(found);
    if (ctx.side.size() != t.n) ctx.side.assign(t.n, 0);
    for (Row r : first.rows) ctx.side[r] = 1;
    for (Row r : second.rows) ctx.side[r] = 2;
    for (auto& [c, sorted] : orders) {
        it::SortedRows parts[2];
        parts[0].rows.reserve(first.rows.size());
        parts[0].values.reserve(first.rows.size());
        parts[1].rows.reserve(second.rows.size());
        parts[1].values.reserve(second.rows.size());
        for (std::size_t i = 0; i < sorted.rows.size(); ++i) {
            std::uint8_t to = ctx.side[sorted.rows[i]];
            if (!to) continue;
            parts[to - 1].rows.push_back(sorted.rows[i]);
            parts[to - 1].values.push_back(sorted.values[i]);
        }
        first.orders.emplace_back(c, std::move(parts[0]));
        second.orders.emplace_back(c, std::move(parts[1]));
    }
    for (Row r : first.rows) ctx.side[r] = 0;
    for (Row r : second.rows) ctx.side[r] = 0;
}

struct Frame {
    py::object node, cls, label, value;
    std::vector<Branch> branches;
    std::size_t next = 0;
    std::shared_ptr<const std::vector<Row>> rows;     // the node's rows, when its search made them
    std::shared_ptr<const std::vector<Row>> smaller;  // the smaller side's rows, once its child holds them
};

// The peel state of the rows `rows` (ascending) over the searched columns `kinds` (position, whether
// categorical); null when a continuous column holds values that are not numbers.
std::unique_ptr<Peel> make_peel(TreeData& t, const Context& ctx, const std::vector<std::pair<std::size_t, bool>>& kinds,
                                const std::vector<Row>& rows) {
    auto p = std::make_unique<Peel>();
    p->base = rows;
    p->alive.assign(rows.size(), 1);
    p->m = static_cast<std::int64_t>(rows.size());
    for (auto [c, categorical] : kinds) {
        PeelColumn pc;
        pc.c = c;
        pc.categorical = categorical;
        pc.local.assign(rows.size(), -1);
        if (categorical) {
            const dt::CodedColumn& col = t.coded(static_cast<std::ptrdiff_t>(c));
            std::vector<std::int64_t> codes;
            for (Row r : rows)
                if (col.codes[r] >= 0) codes.push_back(col.codes[r]);
            std::sort(codes.begin(), codes.end());
            codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
            pc.count.assign(codes.size(), 0);
            for (std::size_t i = 0; i < rows.size(); ++i) {
                std::int64_t code = col.codes[rows[i]];
                if (code < 0) {
                    ++pc.missing;
                    continue;
                }
                auto l = static_cast<std::int32_t>(std::lower_bound(codes.begin(), codes.end(), code) - codes.begin());
                pc.local[i] = l;
                ++pc.count[static_cast<std::size_t>(l)];
                pc.present.push_back(static_cast<std::uint32_t>(i));
            }
            pc.code = std::move(codes);
        } else {
            dt::NumericColumn* num = dt::numeric_or_null(t, c);
            if (!num) return nullptr;
            std::vector<double> values;
            for (Row r : rows)
                if (!std::isnan(num->values[r])) values.push_back(num->values[r]);
            std::sort(values.begin(), values.end());
            values.erase(std::unique(values.begin(), values.end()), values.end());
            pc.count.assign(values.size(), 0);
            for (std::size_t i = 0; i < rows.size(); ++i) {
                double v = num->values[rows[i]];
                if (std::isnan(v)) {
                    ++pc.missing;
                    continue;
                }
                auto l = static_cast<std::int32_t>(std::lower_bound(values.begin(), values.end(), v) - values.begin());
                pc.local[i] = l;
                ++pc.count[static_cast<std::size_t>(l)];
            }
        }
        for (std::int64_t k : pc.count) pc.values += k > 0;
        p->cols.push_back(std::move(pc));
    }
    if (ctx.kind == MetricKind::Hellinger) {
        p->target.assign(static_cast<std::size_t>(ctx.target.k), 0);
        for (Row r : rows) ++p->target[static_cast<std::size_t>(ctx.target.code[r])];
    }
    return p;
}

// The node's split, found by its search; false when the node is not split.
bool start(py::handle node, Frame& frame) {
    node.attr("children") = py::list();
    const NodeRows held = held_rows(node);
    const void* id = held.id();
    // What the node was handed or left for its children is dropped once its split is made.
    struct Forget {
        TreeData* t;
        const void* id;
        ~Forget() {
            Context& ctx = context(*t);
            ctx.presorted.erase(id);
            ctx.searched.erase(id);
            ctx.made.erase(id);
            ctx.peels.erase(id);
            ctx.choices.erase(id);
            ctx.notes.erase(id);
        }
    } forget{held.tree.get(), id};
    if (dt::py_lt(node.attr("number_of_samples"), node.attr("min_samples"))) return false;
    std::vector<py::object> found = unpack(node.attr("find_best_split")(), 3);
    node.attr("split_column") = found[1];
    node.attr("split_item") = found[2];
    if (truthy(node.attr("stop_split")()) || dt::py_eq(found[0], py::float_(-kInf))) return false;
    TreeData& t = *held.tree;
    Context& ctx = context(t);
    std::size_t c = dt::column_position(t, found[1]);
    py::object label = t.labels[c];
    if (debugging(t))
        dt::debug("Best split is for feature " + text(label) + " for value " + text(found[2]) + " with score " +
                  text(found[0]));
    Branch first, second;
    bool categorical = truthy(node.attr("is_categorical")(label));
    auto choice = ctx.choices.find(id);
    auto peel = ctx.peels.find(id);
    if (categorical && choice != ctx.choices.end() && peel != ctx.peels.end() && choice->second.value.is(found[2]) &&
        peel->second->cols[choice->second.col].c == c) {
        // The split the peel state chose: one side holds a single row (or the value's rows, all but one).
        Peel& p = *peel->second;
        PeelColumn& pc = p.cols[choice->second.col];
        std::int32_t l = pc.local[choice->second.at];
        std::int64_t s = pc.count[static_cast<std::size_t>(l)];
        first.op = Op::Eq;
        second.op = pc.missing > 0 && marks_na(t, c) ? Op::NotEq : Op::Ne;
        first.count = static_cast<std::size_t>(s);
        second.count = static_cast<std::size_t>(p.m - s);
        Branch& small = s <= p.m - s ? first : second;
        Branch& large = s <= p.m - s ? second : first;
        if (s == 1 && &small == &first) {
            small.rows.push_back(p.base[choice->second.at]);
        } else {
            for (std::size_t i = 0; i < p.base.size(); ++i)
                if (p.alive[i] && ((pc.local[i] == l) == (&small == &first))) small.rows.push_back(p.base[i]);
        }
        if (small.rows.empty() || large.count == 0) return false;
        large.larger = true;
        large.peel = std::move(peel->second);
        large.peel->remove(ctx.target, small.rows);
    } else {
        NodeRows nr = rows_now(node);
        frame.rows = nr.rows;
        if (categorical) {
            bool absent = dt::is_missing_scalar(found[2]);
            first.op = absent ? Op::Missing : Op::Eq;
            second.op = absent ? Op::Present : Op::Ne;
            equal_rows(t, *nr.rows, c, found[2], first.rows, second.rows);
            if (!absent && holds_missing(t, c, second.rows) && marks_na(t, c)) second.op = Op::NotEq;
        } else if (truthy(node.attr("is_continuous")(label))) {
            first.op = Op::Le;
            // The rows without a value are on the right, as the split was scored.
            second.op = dt::threshold_rows(t, *nr.rows, c, found[2], first.rows, second.rows) ? Op::NotLe : Op::Gt;
        } else {
            return false;
        }
        // A split that leaves every row of the node on one side is no split: that side would repeat the
        // node. The node keeps the split it found, as a stopped node does, and gets no children.
        if (first.rows.empty() || second.rows.empty()) return false;
        first.count = first.rows.size();
        second.count = second.rows.size();
        split_orders(t, id, first, second);
        Branch& large = second.count >= first.count ? second : first;
        large.larger = true;
        auto note = ctx.notes.find(id);
        if (note != ctx.notes.end() && note->second.peeling) large.peel = make_peel(t, ctx, note->second.kinds, large.rows);
    }
    frame.node = py::reinterpret_borrow<py::object>(node);
    frame.cls = py::reinterpret_borrow<py::object>(py::type::handle_of(node));
    frame.label = label;
    frame.value = found[2];
    frame.branches.push_back(std::move(first));
    frame.branches.push_back(std::move(second));
    return true;
}

// The row set of the larger side of a split of `parent`: the parent's chain (a new one from the
// parent's rows unless the parent is the last node of its chain) less the smaller side's rows.
std::shared_ptr<ChainRows> continue_chain(const NodeRows& parent, const Frame& f, const std::vector<Row>& smaller,
                                          std::size_t count) {
    std::shared_ptr<Chain> chain;
    const auto* own = parent.source ? dynamic_cast<const ChainRows*>(parent.source.get()) : nullptr;
    if (own && own->removed == own->chain->removed) {
        chain = own->chain;
    } else {
        std::shared_ptr<const std::vector<Row>> base = parent.rows ? parent.rows : f.rows;
        if (!base) base = std::make_shared<const std::vector<Row>>(parent.source->make());
        chain = std::make_shared<Chain>(std::move(base));
    }
    chain->remove(smaller);
    auto out = std::make_shared<ChainRows>();
    out->chain = std::move(chain);
    out->removed = out->chain->removed;
    out->count = count;
    return out;
}

// Creates the next child of the frame's node; returns it.
py::object create_split_node(Frame& f) {
    std::size_t index = f.next++;
    Branch& b = f.branches[index];
    const Branch& other = f.branches[1 - index];
    py::handle node = f.node;
    const NodeRows parent = held_rows(node);
    Context& ctx = context(*parent.tree);
    py::object value = f.value;
    py::dict config = node.attr("config");
    py::str enc_key("encoders");
    bool test = b.op == Op::Missing || b.op == Op::Present;  // the missing-value test names no value
    if (!test && config.contains(enc_key) && truthy(config[enc_key]) && dt::contains(config[enc_key], f.label)) {
        py::list one;
        one.append(f.value);
        value = config[enc_key][f.label].attr("inverse_transform")(one)[py::int_(0)];
    }
    std::string column = column_text(f.label);
    std::string shown = test ? std::string() : value_text(value);
    std::string clause = b.op == Op::NotLe ? "not " + column + " <= " + shown
                         : b.op == Op::NotEq ? "not " + column + " == " + shown
                         : test             ? column + "." + op_text(b.op) + "()"
                                            : column + " " + op_text(b.op) + " " + shown;
    // The child's condition is recorded for the rule simplifier while its parent's are known; its
    // name is read from the records unless its parent bears a name of the caller's.
    py::dict parent_dict = node.attr("__dict__");
    py::object parent_cond = parent_dict.contains("_cond") ? py::object(parent_dict["_cond"]) : none();
    bool named_parent = parent_dict.contains("_segment_name") && truthy(parent_dict["_segment_name"]);
    std::int64_t cond = -1;
    if (!parent_cond.is_none()) {
        bool missing = !test && is_missing_object(value.ptr());
        ctx.conds.push_back(Cond{parent_cond.cast<std::int64_t>(), f.label, value, b.op, missing, clause});
        cond = static_cast<std::int64_t>(ctx.conds.size() - 1);
    }
    py::object init = py::getattr(f.cls, "__init__", none());
    bool pending = cond >= 0 && !named_parent && (init.is(st().init) || init.is(st().base_init));
    py::object name;
    if (pending) {
        name = py::cast(PendingName{cond});
    } else if (cond >= 0 && !named_parent) {
        name = py::str(cond_name(ctx, cond));
    } else {
        std::string parent_name = named_parent ? text(parent_dict["_segment_name"]) : std::string();
        name = py::str(parent_name.empty() ? clause : parent_name + " and " + clause);
    }
    if (ctx.debug) dt::debug("Creating split " + (pending ? cond_name(ctx, cond) : text(name)));

    // A side that holds every row of its parent would only repeat its parent: it is never expanded.
    std::size_t count = b.count;
    py::object min_samples = node.attr("min_samples");
    bool build = !dt::py_lt(py::int_(count), min_samples) && count < parent.size();
    NodeRows child_rows;
    child_rows.tree = parent.tree;
    if (!b.larger) {
        child_rows.rows = std::make_shared<const std::vector<Row>>(std::move(b.rows));
        f.smaller = child_rows.rows;
    } else {
        auto chain = continue_chain(parent, f, f.smaller ? *f.smaller : other.rows, count);
        child_rows.source = chain;
        if (!b.rows.empty()) ctx.made[chain.get()] = std::make_shared<const std::vector<Row>>(std::move(b.rows));
        if (b.peel) ctx.peels[chain.get()] = std::move(b.peel);
    }
    const void* child_id = child_rows.id();
    if (build && !b.orders.empty()) ctx.presorted[child_id] = std::move(b.orders);
    py::dict kwargs;
    kwargs["x"] = node.attr("x");
    kwargs["y"] = node.attr("y");
    kwargs["mask"] = dt::wrap_rows(child_rows);
    kwargs["depth"] = py::object(node.attr("depth")) + py::int_(1);
    kwargs["min_samples"] = min_samples;
    kwargs["max_depth"] = node.attr("max_depth");
    kwargs["segment_name"] = name;
    kwargs["build"] = py::bool_(build);
    for (auto item : config) kwargs[item.first] = item.second;
    py::object child = f.cls(**kwargs);
    if (!build) {
        ctx.made.erase(child_id);
        ctx.peels.erase(child_id);
    }
    if (!pending) child.attr("_cond") = cond >= 0 ? py::object(py::int_(cond)) : none();
    node.attr("children").attr("append")(child);
    return child;
}

void build_decision_tree(py::handle self) {
    NodeRows held = held_rows(self);
    const TreeData* tree = held.tree.get();
    // Every column a split may name must be nameable in a rule, which is known before any split.
    if (dt::drivers().empty())
        for (const char* kinds : {"categorical", "continuous"})
            for (auto label : self.attr(kinds))
                if (dt::contains(self.attr("x").attr("columns"), label)) column_text(label);
    Context& ctx = context(*held.tree);
    bool outer = !ctx.growing;
    struct Done {
        Context& ctx;
        bool outer;
        ~Done() {
            if (!outer) return;
            ctx.growing = false;
            ctx.made.clear();
            ctx.peels.clear();
            ctx.choices.clear();
            ctx.notes.clear();
            ctx.presorted.clear();
            ctx.searched.clear();
        }
    } done{ctx, outer};
    if (outer) ctx.debug = dt::debug_on();
    ctx.growing = true;
    dt::grow<Frame>(self, tree, st().build, start, create_split_node,
                    [](const Frame& f) { return f.next == f.branches.size(); });
    if (dt::drivers().empty()) held.tree->release_orders();
}

bool stop_split(py::handle self) {
    py::object ms = self.attr("min_samples"), md = self.attr("max_depth");
    py::int_ zero(0);
    if (dt::py_gt(ms, zero) && dt::py_lt(self.attr("number_of_samples"), ms)) return true;
    if (dt::py_gt(md, zero) && !dt::py_lt(self.attr("depth"), md)) return true;
    return dt::py_eq(self.attr("score"), py::float_(kInf));
}

// ---------------------------------------------------------------------------------------------
// Best-split search
// ---------------------------------------------------------------------------------------------

enum class ColKind : std::uint8_t { None, Categorical, Continuous };

// One column of the search and what the native pass found for it.
struct Column {
    std::size_t c = 0;
    ColKind kind = ColKind::None;
    std::size_t distinct = 0;  // distinct values among the node's rows (a missing value counts)
    // Categorical: groups in order of first appearance.
    dt::CodedColumn* coded = nullptr;
    it::Groups groups;
    std::vector<std::int64_t> group_size;
    // Continuous: the thresholds, and for thresholds that are values of the column the row holding them.
    dt::NumericColumn* numeric = nullptr;
    it::SortedRows sorted;
    std::vector<double> cuts;
    std::vector<std::int64_t> source;  // -1: a quantile
    std::vector<std::int64_t> n_left, n_right;
    bool native = false;
    bool times = false;      // a column of dates or durations; then per cut the node's row holding
    std::vector<std::int64_t> left_row;  // the largest value at or below it (-1: none)
    bool presorted = false;  // `sorted` came from the parent
    ce::SideScores sides;  // native: per group or per usable cut (in `usable` order)
    std::vector<std::size_t> usable;
};

void count_groups(Column& col, std::size_t m) {
    std::size_t n = col.groups.first_code.size();
    col.group_size.assign(n, 0);
    for (std::size_t i = 0; i < m; ++i)
        if (col.groups.group[i] >= 0) ++col.group_size[static_cast<std::size_t>(col.groups.group[i])];
    col.distinct = n;
}

// Thresholds of a continuous column: the distinct quantiles at the levels, or, when they are fewer
// than two, every distinct value (ascending, a missing value last).
void make_cuts(Column& col, const std::vector<double>& levels) {
    const it::SortedRows& s = col.sorted;
    col.cuts = it::cut_values(col.numeric->view(), s, levels);
    col.source.assign(col.cuts.size(), -1);
    if (col.cuts.size() >= 2) return;
    col.cuts.clear();
    col.source.clear();
    for (std::size_t i = 0; i < s.values.size(); ++i) {
        double v = s.values[i];
        if (i > 0) {
            double u = s.values[i - 1];
            if (v == u || (std::isnan(v) && std::isnan(u))) continue;
        }
        col.cuts.push_back(v);
        col.source.push_back(s.rows[i]);
    }
}

// The sides of every cut (missing values on the right) and the cuts that leave rows on both.
void size_cuts(Column& col) {
    const std::vector<double>& values = col.sorted.values;
    std::size_t valid = values.size();
    while (valid > 0 && std::isnan(values[valid - 1])) --valid;
    col.n_left.clear();
    col.n_right.clear();
    col.usable.clear();
    col.left_row.clear();
    for (std::size_t k = 0; k < col.cuts.size(); ++k) {
        double cut = col.numeric->comparable(col.cuts[k]);
        std::size_t left = 0;
        if (!std::isnan(cut))
            left = static_cast<std::size_t>(std::upper_bound(values.begin(), values.begin() + valid, cut) - values.begin());
        std::size_t right = std::isnan(cut) ? 0 : values.size() - left;
        col.n_left.push_back(static_cast<std::int64_t>(left));
        col.n_right.push_back(static_cast<std::int64_t>(right));
        if (left > 0 && right > 0) col.usable.push_back(k);
        if (col.times) col.left_row.push_back(left > 0 ? static_cast<std::int64_t>(col.sorted.rows[left - 1]) : -1);
    }
}

// A threshold between the values of a column of dates or durations, as a date or a duration of the
// column's unit and zone, which a rule writes as its text; null for other columns. Row `left` of the
// node holds its largest value at or below the cut (-1: none), read exactly (see `time_threshold`).
py::object time_cut(const TreeData& t, std::size_t c, double cut, std::int64_t left) {
    py::object column = t.column(c);
    py::object dtype = column.attr("dtype");
    const TimeDtype type = time_dtype(dtype);
    const std::int64_t per = unit_nanoseconds(type.unit);
    if (!type.kind || per == 0) return py::object();
    std::int64_t floor_count = 0;
    if (left >= 0) floor_count = column.attr("iloc")[py::int_(left)].attr("value").cast<std::int64_t>() / per;
    return time_threshold(dtype, cut, left >= 0, floor_count);
}

py::object threshold_object(const TreeData& t, const Column& col, std::size_t k) {
    if (col.source[k] < 0) {
        if (col.times) {
            py::object when = time_cut(t, col.c, col.cuts[k], col.left_row[k]);
            if (when) return when;
        }
        return cached_attr("numpy", "float64")(col.cuts[k]);
    }
    return t.column(col.c).attr("iloc")[py::int_(col.source[k])];
}

bool same_value(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The split of a node chosen from its peel state (see `Peel`); false when the node is to be searched
// in full: it has no peel state, its columns are searched otherwise than when the state was made,
// or one of its continuous columns holds two values.
bool peel_split(TreeData& t, Context& ctx, const void* id, const std::vector<std::pair<std::size_t, bool>>& searched,
                py::object& result) {
    auto found = ctx.peels.find(id);
    if (found == ctx.peels.end()) return false;
    Peel& p = *found->second;
    bool usable = p.cols.size() == searched.size();
    for (std::size_t i = 0; usable && i < searched.size(); ++i) {
        const PeelColumn& pc = p.cols[i];
        usable = pc.c == searched[i].first && pc.categorical == searched[i].second &&
                 (pc.categorical || p.m < 2 || pc.distinct() < 2);
    }
    if (!usable) {
        ctx.peels.erase(found);
        return false;
    }
    for (std::size_t i = 0; i < p.cols.size(); ++i) {
        PeelColumn& pc = p.cols[i];
        if (!pc.categorical || pc.distinct() < 2) continue;
        std::uint32_t at = p.first_present(pc);
        std::int64_t code = pc.code[static_cast<std::size_t>(pc.local[at])];
        py::object value = t.coded(static_cast<std::ptrdiff_t>(pc.c)).uniques[static_cast<std::size_t>(code)];
        ctx.choices[id] = PeelChoice{i, value, at};
        result = py::make_tuple(0.0, py::int_(pc.c), value);
        return true;
    }
    result = py::make_tuple(-kInf, none(), none());
    return true;
}

py::object find_best_split(py::handle self) {
    const State& s = st();
    const NodeRows held = held_rows(self);
    const void* id = held.id();
    TreeData& t = *held.tree;
    const bool dbg = debugging(t);
    py::object metric = self.attr("distance_metric");
    Context& ctx = context(t, metric);
    const bool sides_native = ctx.kind != MetricKind::Other && dt::uses(self, "_score_masked_segment", s.masked);
    const bool cat_scorer = dt::uses(self, "score_split_categorical", s.split_cat);
    const bool cont_scorer = dt::uses(self, "score_split_continuous", s.split_cont);
    const bool cat_native = sides_native && cat_scorer;
    const bool cont_native = sides_native && cont_scorer;
    const bool kinds_native = dt::uses(self, "is_categorical", s.is_categorical) &&
                              dt::uses(self, "is_continuous", s.is_continuous);
    py::object cat_list = self.attr("categorical"), cont_list = self.attr("continuous");

    std::vector<ColKind> kinds(t.n_cols, ColKind::None);
    std::vector<std::pair<std::size_t, bool>> searched;
    for (std::size_t c = 0; c < t.n_cols; ++c) {
        py::object label = t.labels[c];
        bool cat = kinds_native ? dt::contains(cat_list, label) : truthy(self.attr("is_categorical")(label));
        bool cont = !cat && (kinds_native ? dt::contains(cont_list, label) : truthy(self.attr("is_continuous")(label)));
        if (!cat && !cont) continue;
        kinds[c] = cat ? ColKind::Categorical : ColKind::Continuous;
        searched.emplace_back(c, cat);
    }
    if (!dbg && kinds_native && cat_scorer && cont_scorer) {
        py::object chosen;
        if (peel_split(t, ctx, id, searched, chosen)) return chosen;
    }
    const NodeRows nr = rows_now(self);
    const std::vector<Row>& rows = *nr.rows;
    const std::size_t m = rows.size();

    std::vector<Column> cols(t.n_cols);
    std::vector<std::size_t> ordered;
    std::vector<double> levels;
    bool have_levels = false;
    for (std::size_t c = 0; c < t.n_cols; ++c) {
        Column& col = cols[c];
        col.c = c;
        if (kinds[c] == ColKind::None) continue;
        bool cat = kinds[c] == ColKind::Categorical;
        col.kind = kinds[c];
        if (cat) {
            col.coded = &t.coded(static_cast<std::ptrdiff_t>(c));
            it::group_rows(col.coded->codes.data(), col.coded->count, rows.data(), m, col.groups);
            count_groups(col, m);
            col.native = cat_native;
            continue;
        }
        if (m < 2) continue;  // fewer than two values
        col.distinct = 2;  // settled once the column's values are sorted
        dt::NumericColumn* numeric = dt::numeric_or_null(t, c);
        if (!numeric) {
            // Values that are not numbers: no threshold can split a column of one value; any
            // other column gets NumPy's own error.
            dt::CodedColumn& coded = t.coded(static_cast<std::ptrdiff_t>(c));
            it::group_rows(coded.codes.data(), coded.count, rows.data(), m, col.groups);
            if (col.groups.first_code.size() < 2) {
                col.distinct = 1;
                continue;
            }
            t.numeric(static_cast<std::ptrdiff_t>(c));
        }
        col.numeric = numeric;
        col.native = cont_native;
        {
            py::object dtype = t.column(c).attr("dtype");
            std::string kind = py::isinstance(dtype, cached_attr("numpy", "dtype")) ? py::str(dtype.attr("kind")).cast<std::string>() : "";
            col.times = kind == "M" || kind == "m" || py::isinstance(dtype, cached_attr("pandas", "DatetimeTZDtype"));
        }
        if (it::filter_order(m, t.n)) ordered.push_back(c);
        if (!have_levels) {
            double ratio = min_rows_value(self.attr("min_samples")) / static_cast<double>(m);
            levels = it::quantile_levels(std::max(ratio, 0.01));
            have_levels = true;
        }
    }

    // Value orders handed down by the parent's split.
    Context::Orders given;
    if (auto found = ctx.presorted.find(id); found != ctx.presorted.end()) {
        given = std::move(found->second);
        ctx.presorted.erase(found);
        for (auto& [c, sorted] : given) {
            if (c < cols.size() && cols[c].kind == ColKind::Continuous && cols[c].numeric) {
                cols[c].sorted = std::move(sorted);
                cols[c].presorted = true;
            }
        }
        ordered.erase(std::remove_if(ordered.begin(), ordered.end(), [&](std::size_t c) { return cols[c].presorted; }),
                      ordered.end());
    }

    // Native pass: sort the continuous columns, size their cuts and measure every side.
    t.ensure_orders(ordered);
    {
        std::vector<std::uint64_t> member;
        if (!ordered.empty()) member = it::membership(rows.data(), m, t.n);
        std::vector<Column*> work;
        for (Column& col : cols)
            if (col.kind != ColKind::None && col.distinct >= 2) work.push_back(&col);
        const ce::Target& target = ctx.target;
        auto task = [&](std::size_t i) {
            Column& col = *work[i];
            ce::Scratch scratch;
            if (col.kind == ColKind::Categorical) {
                if (col.native)
                    ce::score_groups(target, rows.data(), col.groups.group.data(), m, col.groups.first_code.size(),
                                     col.sides, scratch);
                return;
            }
            const dt::NumericColumn& num = *col.numeric;
            bool filtered = it::filter_order(m, t.n) && !member.empty();
            if (!col.presorted)
                it::node_sorted_rows(num.values.data(), num.order, filtered ? num.ordered_values.data() : nullptr,
                                     filtered ? member.data() : nullptr, rows.data(), m, col.sorted);
            const std::vector<double>& v = col.sorted.values;  // ascending, missing values last
            if (v.empty() || same_value(v.front(), v.back())) {
                col.distinct = v.empty() ? 0 : 1;
                return;
            }
            make_cuts(col, levels);
            size_cuts(col);
            if (!col.native) return;
            std::vector<double> cmp;
            for (std::size_t k : col.usable) cmp.push_back(num.comparable(col.cuts[k]));
            ce::score_cuts(target, col.sorted.rows.data(), col.sorted.values.data(), m, cmp, col.sides, scratch);
        };
        py::gil_scoped_release unlocked;
        if (m >= kParallelRows && work.size() > 1) it::parallel_for(work.size(), task);
        else
            for (std::size_t i = 0; i < work.size(); ++i) task(i);
    }

    if (!dt::drivers().empty()) {
        Context::Orders& keep = ctx.searched[id];
        keep.clear();
        for (Column& col : cols)
            if (col.kind == ColKind::Continuous && col.numeric && col.sorted.rows.size() == m)
                keep.emplace_back(col.c, std::move(col.sorted));
    }

    // In column order: the log lines, the columns scored through the interpreter, the winner.
    bool scorable = false;  // whether a candidate has two rows on each side
    double best = -kInf;
    py::object best_col = none(), best_value = none();
    const Column* best_cut_col = nullptr;
    std::size_t best_cut = 0;
    for (Column& col : cols) {
        if (col.kind == ColKind::None) continue;
        py::object label = t.labels[col.c];
        py::int_ position(col.c);
        if (col.kind == ColKind::Categorical) {
            if (dbg) {
                dt::debug("Testing split on categorical colummn " + text(label));
                py::object uniq = interp::unique(t.x_rows(rows, static_cast<std::ptrdiff_t>(col.c)));
                dt::debug(text(label) + " split values =  " + text(uniq));
            }
            if (col.distinct < 2) {
                if (dbg) dt::debug("No split");
                continue;
            }
            // The categories in order of first appearance, then the rows without a value (the value
            // None) against every other row.
            std::vector<std::size_t> order;
            std::size_t absent = col.distinct;
            for (std::size_t g = 0; g < col.distinct; ++g) {
                if (col.groups.first_code[g] < 0) absent = g;
                else order.push_back(g);
            }
            if (absent < col.distinct) order.push_back(absent);
            for (std::size_t g : order) {
                std::int64_t n_left = col.group_size[g], n_right = static_cast<std::int64_t>(m) - n_left;
                if (n_left == 0 || n_right == 0) continue;  // a side without rows is no split
                scorable = scorable || (n_left >= 2 && n_right >= 2);
                std::int64_t code = col.groups.first_code[g];
                py::object value = code < 0 ? none() : py::object(col.coded->uniques[static_cast<std::size_t>(code)]);
                double score;
                if (col.native) {
                    double l = col.sides.left[g], r = col.sides.right[g];
                    if (dbg && n_left >= 2 && n_right >= 2) {
                        log_side(label, value, l);
                        log_side(label, value, r);
                    }
                    score = ce::split_score(l, r);
                } else {
                    score = as_double(self.attr("score_split_categorical")(value, position));
                }
                if (dbg) dt::debug("Split Score = " + float_text(score));
                if (score > best) {
                    best = score;
                    best_col = position;
                    best_value = value;
                    best_cut_col = nullptr;
                }
            }
            continue;
        }
        if (dbg) {
            dt::debug("Testing split on continuous colummn " + text(label));
            if (col.distinct < 2) {
                dt::debug("No split");
                continue;
            }
            double ratio = min_rows_value(self.attr("min_samples")) / static_cast<double>(m);
            dt::debug("Quantile Step = " + float_text(std::max(ratio, 0.01)));
            py::list shown;
            for (std::size_t k = 0; k < col.cuts.size(); ++k) shown.append(threshold_object(t, col, k));
            dt::debug(text(label) + " split values =  " + text(cached_attr("numpy", "array")(shown)));
        }
        if (col.distinct < 2) continue;
        for (std::size_t j = 0; j < col.usable.size(); ++j) {
            std::size_t k = col.usable[j];
            scorable = scorable || (col.n_left[k] >= 2 && col.n_right[k] >= 2);
            double score;
            py::object value;
            if (dbg || !col.native) value = threshold_object(t, col, k);
            if (col.native) {
                if (dbg) {
                    std::string v = text(value);
                    dt::debug(" <= " + v + " = " + std::to_string(col.n_left[k]) + " , > " + v + " = " +
                              std::to_string(col.n_right[k]));
                }
                double l = col.sides.left[j], r = col.sides.right[j];
                if (dbg && col.n_left[k] >= 2 && col.n_right[k] >= 2) {
                    log_side(label, value, l);
                    log_side(label, value, r);
                }
                score = ce::split_score(l, r);
            } else {
                score = as_double(self.attr("score_split_continuous")(value, position));
            }
            if (dbg) dt::debug("Split Score at " + text(value) + " = " + float_text(score));
            if (score > best) {
                best = score;
                best_col = position;
                best_cut_col = &col;
                best_cut = k;
            }
        }
    }
    if (best_cut_col) best_value = threshold_object(t, *best_cut_col, best_cut);
    if (ctx.growing) ctx.notes[id] = SearchNote{!scorable, std::move(searched)};
    return py::make_tuple(best, best_col, best_value);
}

// ---------------------------------------------------------------------------------------------
// Rule simplification
// ---------------------------------------------------------------------------------------------

struct Condition {
    py::object column, value;
    std::string op;
    int missing = -1;  // whether `value` is a missing value; -1 until asked
};

bool value_missing(Condition& c) {
    if (c.missing < 0) c.missing = is_missing_object(c.value.ptr()) ? 1 : 0;
    return c.missing == 1;
}

// The conditions of a node, from the root down; false when they are not known.
bool node_conditions(py::handle node, std::vector<Condition>& out) {
    py::object cond = py::getattr(node, "_cond", none());
    if (cond.is_none() || !py::hasattr(node, "_rows")) return false;
    const Context& ctx = context(*held_rows(node).tree);
    out.clear();
    for (std::int64_t i = cond.cast<std::int64_t>(); i >= 0; i = ctx.conds[static_cast<std::size_t>(i)].parent) {
        const Cond& c = ctx.conds[static_cast<std::size_t>(i)];
        out.push_back(Condition{c.column, c.value, op_text(c.op), c.missing ? 1 : 0});
    }
    std::reverse(out.begin(), out.end());
    return true;
}

// The conditions of a rule the trees write: back-quoted names, quoted texts and bare numbers, read
// by the condition language's own parser; false for a text outside that language. Names are
// taken back to the labels of the tree's columns that they name.
bool read_rule(py::handle self, const std::string& name, std::vector<Condition>& out) {
    namespace cond = kirv::core::condition;
    std::vector<cond::Clause> clauses;
    try {
        clauses = cond::parse(name);
    } catch (const cond::ParseError&) {
        return false;
    }
    py::list labels;
    for (const char* kinds : {"categorical", "continuous"})
        for (auto label : self.attr(kinds)) labels.append(label);
    auto label_of = [&](const std::string& column) -> py::object {
        py::str wanted(column);
        for (auto label : labels)
            if (dt::py_eq(py::str(label), wanted)) return py::reinterpret_borrow<py::object>(label);
        return wanted;
    };
    out.clear();
    for (const cond::Clause& c : clauses) {
        if (c.range || c.in_list) return false;  // no split writes a range or a list
        if (c.bare) return false;  // the names of the plain form, read below
        if (c.missing_test) {
            out.push_back(Condition{label_of(c.column), none(), c.negated ? "notna" : "isna"});
            continue;
        }
        py::object value;
        switch (c.value.kind) {
            case cond::Value::Kind::Text: value = py::str(c.value.text); break;
            case cond::Value::Kind::Float: value = py::float_(c.value.f); break;
            case cond::Value::Kind::Int:
                value = c.value.big ? builtin("int")(py::str(c.value.literal)) : py::object(py::int_(c.value.i));
                break;
        }
        std::string op = cond::op_text(c.op);
        if (c.negated && op != "<=" && op != "==") return false;  // no split writes another negation
        out.push_back(Condition{label_of(c.column), value, c.negated ? "not " + op : op});
    }
    return true;
}

// The conditions read back from a name's text, as the shell-like splitter reads each of them: the
// plain form, which names columns bare.
std::vector<Condition> parse_conditions(const std::string& name) {
    std::vector<Condition> out;
    py::object split = cached_attr("shlex", "split");
    std::size_t at = 0;
    const std::string sep = " and ";
    while (true) {
        std::size_t next = name.find(sep, at);
        std::string piece = name.substr(at, next == std::string::npos ? std::string::npos : next - at);
        py::list tokens = split(py::str(piece).attr("strip")());
        std::string word = tokens.size() == 1 ? text(tokens[0]) : std::string();
        bool tested = false;
        for (const char* test : {"isna", "notna"}) {
            std::string suffix = std::string(".") + test + "()";
            if (!tested && word.size() > suffix.size() &&
                word.compare(word.size() - suffix.size(), suffix.size(), suffix) == 0) {
                out.push_back(Condition{py::str(word.substr(0, word.size() - suffix.size())), none(), test});
                tested = true;
            }
        }
        if (!tested) out.push_back(Condition{tokens[0], tokens[2], text(tokens[1])});
        if (next == std::string::npos) break;
        at = next + sep.size();
    }
    return out;
}

// Values in ascending order; values that cannot be ordered together by type name, then text.
py::list sorted_values(py::list values) {
    py::object sorted = builtin("sorted");
    try {
        return sorted(values);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
    }
    py::cpp_function key([](py::handle v) { return py::make_tuple(py::type::handle_of(v).attr("__name__"), py::str(v)); });
    return sorted(values, py::arg("key") = key);
}

std::string list_text(const py::list& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += value_text(values[i]);
    }
    return out + "]";
}

// Whether `v` is one of `values`; every missing value (None, NaN, NA, NaT) is the one missing value.
bool in_list(const py::list& values, py::handle v) {
    bool missing = is_missing_object(v.ptr());
    for (auto u : values)
        if (is_missing_object(u.ptr()) ? missing : !missing && dt::py_eq(u, v)) return true;
    return false;
}

// A value as a key of a dictionary whose lookups agree with the interpreter's `==`: NumPy's dates
// and durations equal the frame library's but hash apart from them, so they are looked up as those.
py::object hash_key(py::handle v) {
    if (py::isinstance(v, cached_attr("numpy", "datetime64"))) return cached_attr("pandas", "Timestamp")(v);
    if (py::isinstance(v, cached_attr("numpy", "timedelta64"))) return cached_attr("pandas", "Timedelta")(v);
    return py::reinterpret_borrow<py::object>(v);
}

// The distinct values of a column's exclusions in order of first appearance; every missing value
// is the one missing value. Values are told apart by hashing while they all hash, by comparison
// with each value kept so far otherwise.
struct Distinct {
    py::list values;
    py::dict seen;  // the values kept that are not missing
    std::vector<bool> missing;  // per value kept
    bool hashed = true;
    bool has_missing = false;

    void add(Condition& c) {
        bool absent = value_missing(c);
        if (absent) {
            if (has_missing) return;
            has_missing = true;
        } else if (hashed) {
            py::object key = hash_key(c.value);
            int found = PyDict_Contains(seen.ptr(), key.ptr());
            if (found < 0) {
                if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
                PyErr_Clear();  // a value that does not hash: compared from here on
                hashed = false;
            } else if (found) {
                return;
            } else {
                seen[key] = py::none();
            }
        }
        if (!absent && !hashed && in_list(values, c.value)) return;
        values.append(c.value);
        missing.push_back(absent);
    }
};

// The categories of a category set that a rule's exclusions leave over (never the missing value)
// and whether the rows without a value stay too: `count` of them, listed in ascending order by
// `values()` (made when asked, from whichever of the set or the exclusions is shorter).
struct Rest {
    std::size_t count = 0;
    bool missing = false;
    std::function<py::list()> values;
};

const CategoryIndex* category_index(TreeData& t, py::handle set) {
    Context& ctx = context(t);
    for (const CategoryIndex& idx : ctx.categories)
        if (idx.set.is(set)) return &idx;
    if (!PySet_Check(set.ptr()) && !PyFrozenSet_Check(set.ptr())) return nullptr;  // duplicates are possible
    CategoryIndex idx;
    idx.set = py::reinterpret_borrow<py::object>(set);
    for (auto v : set) {
        if (is_missing_object(v.ptr())) {
            idx.missing = true;
            continue;
        }
        py::object key = hash_key(v);
        if (PyObject_Hash(key.ptr()) == -1) {
            PyErr_Clear();  // cannot happen for a set's values; compared one by one then
            return nullptr;
        }
        idx.position[key] = py::int_(idx.values.size());
        idx.values.append(v);
    }
    try {
        py::object key = idx.values.attr("__getitem__");
        py::list order = builtin("sorted")(builtin("range")(idx.values.size()), py::arg("key") = key);
        for (auto i : order) idx.ascending.push_back(i.cast<std::size_t>());
        idx.sortable = true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        idx.ascending.clear();
    }
    ctx.categories.push_back(std::move(idx));
    return &ctx.categories.back();
}

Rest categories_left(py::handle self, py::handle set, const Distinct& excluded, bool present) {
    Rest rest;
    const CategoryIndex* idx = excluded.hashed ? category_index(*held_rows(self).tree, set) : nullptr;
    if (!idx) {
        py::list kept;
        for (auto v : set) {
            if (is_missing_object(v.ptr())) rest.missing = !present;
            else if (!in_list(excluded.values, v)) kept.append(v);
        }
        kept = sorted_values(kept);
        rest.count = kept.size();
        rest.values = [kept] { return kept; };
        return rest;
    }
    rest.missing = idx->missing && !present;
    auto hits = std::make_shared<std::vector<std::size_t>>();
    for (std::size_t i = 0; i < excluded.values.size(); ++i) {
        if (excluded.missing[i]) continue;
        py::object key = hash_key(excluded.values[i]);
        PyObject* at = PyDict_GetItemWithError(idx->position.ptr(), key.ptr());
        if (!at && PyErr_Occurred()) throw py::error_already_set();
        if (at) hits->push_back(py::reinterpret_borrow<py::object>(at).cast<std::size_t>());
    }
    std::sort(hits->begin(), hits->end());
    hits->erase(std::unique(hits->begin(), hits->end()), hits->end());
    rest.count = idx->values.size() - hits->size();
    rest.values = [idx, hits] {
        std::vector<bool> out(idx->values.size(), false);
        for (std::size_t h : *hits) out[h] = true;
        py::list kept;
        if (idx->sortable) {
            for (std::size_t i : idx->ascending)
                if (!out[i]) kept.append(idx->values[i]);
            return kept;
        }
        for (std::size_t i = 0; i < out.size(); ++i)
            if (!out[i]) kept.append(idx->values[i]);
        return sorted_values(kept);
    };
    return rest;
}

// A bound read back from a rule's text: a date or a duration where the text reads as one.
py::object time_of(py::handle v) {
    if (!py::isinstance<py::str>(v)) return py::reinterpret_borrow<py::object>(v);
    for (const char* type : {"Timestamp", "Timedelta"}) {
        try {
            return cached_attr("pandas", type)(v);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        }
    }
    return py::reinterpret_borrow<py::object>(v);
}

// The clause of a continuous column whose bounds are dates or durations: the tightest bounds, as the
// other bounds, each written as its text.
std::string time_bounds(const std::string& name, const py::list& uppers, const py::list& lowers, const py::list& nots) {
    auto tightest = [](const py::list& values, bool least) {
        py::object best;
        for (auto v : values) {
            py::object w = time_of(v);
            if (!best || (least ? dt::py_lt(w, best) : dt::py_gt(w, best))) best = w;
        }
        return best;
    };
    py::object upper = tightest(uppers, true), lower = tightest(lowers, false), not_upper = tightest(nots, false);
    if (not_upper && (upper || lower)) {
        if (!lower || dt::py_gt(not_upper, lower)) lower = not_upper;
        not_upper = py::object();
    }
    if (upper && lower) return value_text(lower) + " < " + name + " <= " + value_text(upper);
    if (upper) return name + " <= " + value_text(upper);
    if (lower) return name + " > " + value_text(lower);
    return "not " + name + " <= " + value_text(not_upper);
}

// One clause per column, in order of first appearance: the tightest bounds of a continuous column;
// an equality, an exclusion or a list of categories for a categorical one.
std::string simplify(py::handle self, std::vector<Condition>& conds) {
    py::object categorical = self.attr("categorical"), continuous = self.attr("continuous");
    py::dict config = self.attr("config");
    py::object cat_sets = get_or(config, "cat_sets", none());
    py::list columns;
    for (const Condition& c : conds)
        if (!in_list(columns, c.column)) columns.append(c.column);
    std::string result;
    auto append = [&](const std::string& clause) { result = result.empty() ? clause : result + " and " + clause; };
    for (auto column : columns) {
        std::string name = column_text(column);
        if (dt::contains(categorical, column)) {
            py::list equal;
            Distinct excluded;
            bool absent = false, present = false;  // the rows without a value, or with one
            bool negated = false;                  // an exclusion written "not ==" (see Op::NotEq)
            for (Condition& c : conds) {
                if (!dt::py_eq(c.column, column)) continue;
                if (c.op == "==") equal.append(c.value);
                else if (c.op == "!=" || c.op == "not ==") excluded.add(c);
                negated = negated || c.op == "not ==";
                absent = absent || c.op == "isna";
                present = present || c.op == "notna";
            }
            if (absent) {
                append(name + ".isna()");
            } else if (!equal.empty()) {
                append(name + " == " + value_text(equal[0]));
            } else if (present && excluded.values.empty()) {
                append(name + ".notna()");
            } else if (!excluded.values.empty()) {
                const py::list& ex = excluded.values;
                std::string clause = ex.size() > 1          ? "not " + name + " in " + list_text(ex)
                                     : negated && !present ? "not " + name + " == " + value_text(ex[0])
                                                           : name + " != " + value_text(ex[0]);
                bool exclusion = true;  // false once written as the categories kept
                if (!cat_sets.is_none() && dt::contains(cat_sets, column)) {
                    // The rows without a value stay with the categories kept, unless a split left them
                    // out; no list of values names them, so then only the exclusion (or the test of
                    // the missing values alone) holds them.
                    Rest rest = categories_left(self, cat_sets[column], excluded, present);
                    if (rest.missing) {
                        if (rest.count == 0) {
                            clause = name + ".isna()";
                            exclusion = false;
                        }
                    } else if (rest.count == 1) {
                        clause = name + " == " + value_text(rest.values()[0]);
                        exclusion = false;
                    } else if (rest.count < ex.size()) {
                        clause = name + " in " + list_text(rest.values());
                        exclusion = false;
                    }
                }
                // An exclusion holds the rows without a value too, unless they were split off.
                if (present && exclusion) clause = name + ".notna() and " + clause;
                append(clause);
            }
        }
        if (dt::contains(continuous, column)) {
            // "not <=" bounds hold the missing values too, unless a plain bound leaves them out.
            py::list uppers, lowers, nots;
            bool times = false;  // bounds that are dates or durations, compared and written as such
            for (const Condition& c : conds) {
                if (!dt::py_eq(c.column, column)) continue;
                py::list* to = c.op == "<=" ? &uppers : c.op == ">" ? &lowers : c.op == "not <=" ? &nots : nullptr;
                if (!to) continue;
                to->append(c.value);
                times = times || is_time_value(c.value);
            }
            if (times) {
                append(time_bounds(name, uppers, lowers, nots));
                continue;
            }
            bool has_upper = !uppers.empty(), has_lower = !lowers.empty(), has_not = !nots.empty();
            double upper = kInf, lower = -kInf, not_upper = -kInf;
            for (auto v : uppers) upper = std::min(upper, as_double(builtin("float")(v)));
            for (auto v : lowers) lower = std::max(lower, as_double(builtin("float")(v)));
            for (auto v : nots) not_upper = std::max(not_upper, as_double(builtin("float")(v)));
            if (has_not && (has_upper || has_lower)) {
                lower = std::max(lower, not_upper);
                has_lower = true;
            }
            std::string up = py::repr(py::float_(upper)), low = py::repr(py::float_(lower));
            if (has_upper && has_lower) append(low + " < " + name + " <= " + up);
            else if (has_upper) append(name + " <= " + up);
            else if (has_lower) append(name + " > " + low);
            else if (has_not) append("not " + name + " <= " + std::string(py::repr(py::float_(not_upper))));
        }
    }
    return result;
}

// The simplified name of `node`'s own rule.
std::string simplified_name(py::handle node) {
    std::vector<Condition> conds;
    if (dt::uses(node, "simplify_segment_name", st().simplify) && node_conditions(node, conds))
        return simplify(node, conds);
    return text(node.attr("simplify_segment_name")(node.attr("segment_name")));
}

// `simplify_segment_name(name)`: from the recorded conditions of the node of this sub-tree that
// bears the name, or else from the name's text.
std::string simplify_segment_name(py::handle self, py::handle asegment_name) {
    std::vector<py::object> stack{py::reinterpret_borrow<py::object>(self)};
    std::vector<Condition> conds;
    while (!stack.empty()) {
        py::object node = std::move(stack.back());
        stack.pop_back();
        if (dt::py_eq(node.attr("segment_name"), asegment_name) && node_conditions(node, conds) && !conds.empty())
            return simplify(self, conds);
        py::list children = node.attr("children");
        for (std::size_t i = children.size(); i-- > 0;) stack.push_back(children[i]);
    }
    std::string name = text(asegment_name);
    if (read_rule(self, name, conds)) return simplify(self, conds);
    std::vector<Condition> parsed = parse_conditions(name);
    return simplify(self, parsed);
}

// ---------------------------------------------------------------------------------------------
// Listing, print-out and summary
// ---------------------------------------------------------------------------------------------

// Whether the node's name is the non-empty chain of its recorded conditions (not a name of the
// caller's), so that it need not be written out to be known not to be empty.
bool has_conditions(py::handle node) {
    py::dict d = node.attr("__dict__");
    if (d.contains("_segment_name") || !d.contains("_cond")) return false;
    py::object cond = d["_cond"];
    return py::isinstance<py::int_>(cond) && cond.cast<std::int64_t>() >= 0;
}

py::dict get_segments(py::handle self, bool simplify_names) {
    settle_subtree(self);
    py::dict out;
    std::vector<py::object> stack{py::reinterpret_borrow<py::object>(self)};
    bool first = true;
    while (!stack.empty()) {
        py::object node = std::move(stack.back());
        stack.pop_back();
        if (!first && !dt::uses(node, "get_segments", st().get_segments)) {
            py::dict theirs = node.attr("get_segments")(simplify_names);
            for (auto item : theirs) out[item.first] = item.second;
            continue;
        }
        first = false;
        bool valid = dt::uses(node, "is_valid_segment", st().is_valid_segment)
                         ? dt::py_lt(node.attr("significance"), node.attr("threshold")) &&
                               !dt::py_lt(node.attr("number_of_samples"), node.attr("min_samples"))
                         : truthy(node.attr("is_valid_segment")());
        if (valid) {
            py::object key;
            if (simplify_names && has_conditions(node)) {
                key = py::str(simplified_name(node));
            } else {
                py::object name = node.attr("segment_name");
                key = !truthy(name) ? py::object(py::str("all"))
                      : simplify_names ? py::object(py::str(simplified_name(node)))
                                       : name;
            }
            out[key] = py::make_tuple(node.attr("mask"), node.attr("score"), node.attr("significance"));
        }
        py::list children = node.attr("children");
        for (std::size_t i = children.size(); i-- > 0;) stack.push_back(children[i]);
    }
    return out;
}

void tree_traversal(py::handle root, py::handle indent) {
    settle_subtree(root);
    py::object print = builtin("print");
    long long first = py::int_(builtin("int")(indent)).cast<long long>();
    std::vector<std::pair<py::object, long long>> stack;
    stack.emplace_back(py::reinterpret_borrow<py::object>(root), first);
    bool top = true;
    while (!stack.empty()) {
        auto [node, level] = std::move(stack.back());
        stack.pop_back();
        if (!top && !dt::uses(node, "tree_traversal", st().tree_traversal)) {
            node.attr("tree_traversal")(level);
            continue;
        }
        top = false;
        std::string tabs(static_cast<std::size_t>(std::max(0LL, level)), '\t');
        std::string score = text(node.attr("score")), significance = text(node.attr("significance"));
        std::string samples = text(node.attr("number_of_samples"));
        if (truthy(node.attr("isleaf")())) {
            print(tabs + " Leaf " + text(node.attr("segment_name")) + " with score = " + score + ", significance = " +
                  significance + " and " + samples + " samples");
            continue;
        }
        py::object split_column = node.attr("split_column");
        py::object feature = node.attr("x").attr("columns")[split_column];
        print(tabs + " Node with split at feature " + text(feature) + " (" + text(node.attr("split_item")) + ") and " +
              samples + " samples, with score = " + score + " , significance = " + significance);
        py::list children = node.attr("children");
        for (std::size_t i = children.size(); i-- > 0;) stack.emplace_back(children[i], level + 1);
    }
}

// The rows of a full mask: those of a node's own mask without reading it again.
std::vector<Row> mask_rows(py::handle mask, std::size_t n) { return dt::rows_of_mask(mask, n, "segment_mask"); }

// Whether every row of `subset` is among the rows whose bits are set (those of the superset).
bool contains_rows(const std::vector<std::uint64_t>& bits, std::size_t superset_size, const std::vector<Row>& subset) {
    if (subset.size() > superset_size) return false;
    for (Row r : subset)
        if (!((bits[r >> 6] >> (r & 63)) & 1)) return false;
    return true;
}

// The Kolmogorov-Smirnov test's first sample as the summary holds it: the segment A whose rows below
// each target code (`ce::cumulative_codes`) are counted, for its every test.
struct HeldSample {
    std::size_t of = static_cast<std::size_t>(-1);
    std::int64_t n = 0;
    std::vector<std::int64_t> below;
};

// Whether the summary tests natively what the default test would answer: SciPy's test, over a
// target of NumPy numbers without a missing value, between two segments with rows.
bool native_ks(const Context& ctx) {
    return ctx.kind == MetricKind::KS && ctx.ks_native && ctx.ks_plain && !ctx.target.undefined;
}

// The statistic of the test of B's rows against A's, A's counts held in `held`.
double ks_statistic_between(Context& ctx, HeldSample& held, std::size_t a, const std::vector<Row>& rows_a,
                            const std::vector<Row>& rows_b) {
    if (held.of != a) {
        ce::cumulative_codes(ctx.target, rows_a.data(), rows_a.size(), held.below);
        held.of = a;
        held.n = static_cast<std::int64_t>(rows_a.size());
    }
    return ce::ks_between(ctx.target, held.below.data(), held.n, rows_b.data(), rows_b.size(), ctx.ks_scratch);
}

// The test of B's target values against A's, as the tree's metric gives it. With the Hellinger test
// the class counts of every segment are counted once (`counts`, indexed like `rows`), and the rows
// of a segment counted from the tree's nodes are not kept. SciPy's test of numbers is worked out
// natively, A's counts kept in `held` for its next test.
std::pair<py::object, py::object> compare_segments(TreeData& t, py::handle metric, std::vector<std::vector<Row>>& rows,
                                                   std::vector<std::vector<std::int64_t>>& counts,
                                                   const std::vector<std::int64_t>& sizes,
                                                   const std::function<std::vector<Row>(std::size_t)>& make_rows,
                                                   HeldSample& held, std::size_t a, std::size_t b) {
    Context& ctx = context(t, metric);
    if (native_ks(ctx) && sizes[a] > 0 && sizes[b] > 0) {
        if (held.of != a && rows[a].empty()) rows[a] = make_rows(a);
        std::vector<Row> made;
        if (rows[b].empty()) made = make_rows(b);
        const std::vector<Row>& rb = made.empty() ? rows[b] : made;
        const double d = ks_statistic_between(ctx, held, a, rows[a], rb);
        const double p = ks_pvalue(ctx, held.n, static_cast<std::int64_t>(rb.size()), d);
        return {float64(d), float64(p)};
    }
    if (ctx.kind == MetricKind::Hellinger && sizes[a] > 0 && sizes[b] > 0) {
        for (std::size_t i : {a, b}) {
            if (!counts[i].empty()) continue;
            if (rows[i].empty()) {
                std::vector<Row> made = make_rows(i);
                ce::count_codes(ctx.target, made.data(), made.size(), counts[i]);
            } else {
                ce::count_codes(ctx.target, rows[i].data(), rows[i].size(), counts[i]);
            }
        }
        std::int64_t na = sizes[a], nb = sizes[b];
        double d = ce::hellinger(counts[a].data(), na, counts[b].data(), nb, ctx.target.k);
        const std::vector<std::int64_t>& pool = na >= nb ? counts[a] : counts[b];
        double p = eda::hellinger_pvalue(pool, std::min(na, nb), d, kPermutations);
        return {py::float_(d), py::float_(p)};
    }
    // The rows of A serve its every test; those of B, made for this one, are not kept.
    if (rows[a].empty() && sizes[a] > 0) rows[a] = make_rows(a);
    std::vector<Row> made;
    if (rows[b].empty() && sizes[b] > 0) made = make_rows(b);
    const std::vector<Row>& rb = made.empty() ? rows[b] : made;
    std::vector<py::object> r = unpack(metric(t.x_rows(rows[a], dt::kY), t.x_rows(rb, dt::kY)), 2);
    return {r[0], r[1]};
}

constexpr std::size_t kNoEntry = static_cast<std::size_t>(-1);

struct Entry {
    py::object name, mask, distance, pvalue;
    double d = 0.0;
    std::int64_t size = 0;
    py::object node;             // the node, when the entries come from the tree itself; then
    std::size_t up = kNoEntry;   // the entry of the nearest valid node above it (its place in the
    std::size_t pre = 0, end = 0;  // walk until the entries are ordered), and its sub-tree's places
                                   // in the walk: [pre, end)
};

// The valid segments of the sub-tree of `self` straight from its nodes, in the listing's order, with
// neither names nor masks: those are made for the segments the summary keeps. False when the listing
// must be asked for instead: a node of a class of the caller's that lists, validates or names
// segments in its own way, a node whose rows the caller set, a tree whose conditions are not known
// or whose categories are the caller's or decoded, or DEBUG lines to write. Otherwise the nodes are
// those of a grown tree, each split dividing its node's rows between two non-empty children: every
// node's rows are distinct, so no two segments share a name, and a segment holds all rows of another
// exactly when the other lies in its sub-tree.
bool tree_entries(py::handle self, std::vector<Entry>& entries) {
    if (dt::debug_on()) return false;
    const NodeRows held = held_rows(self);
    Context& ctx = context(*held.tree);
    py::dict config = self.attr("config");
    py::object encoders = get_or(config, "encoders", none());
    if (ctx.rows_replaced || truthy(encoders) || !ctx.own_cat_sets || !config.contains("cat_sets") ||
        !ctx.own_cat_sets.is(config["cat_sets"]))
        return false;
    // The waiting p-values whose bounds leave the node's validity open, worked out together.
    settle_subtree(self, /*unless_bounded=*/true);
    const State& s = st();
    struct Item {
        py::object node;
        std::int64_t parent_cond;
        std::int64_t depth;  // below `self`
    };
    std::vector<Item> stack{{py::reinterpret_borrow<py::object>(self), 0, 0}};
    std::size_t walked = 0;
    bool root = true;
    // The valid nodes above the node being walked, with their depths.
    std::vector<std::pair<std::int64_t, std::size_t>> depth_stack;
    while (!stack.empty()) {
        Item item = std::move(stack.back());
        stack.pop_back();
        py::handle node = item.node;
        if (!dt::uses(node, "get_segments", s.get_segments) || !dt::uses(node, "simplify_segment_name", s.simplify) ||
            !dt::uses(node, "is_valid_segment", s.is_valid_segment) || !dt::uses(node, "build_decision_tree", s.build))
            return false;
        py::dict d = node.attr("__dict__");
        if (!d.contains("_cond") || !d.contains("_rows")) return false;
        py::object cond = d["_cond"];
        if (!py::isinstance<py::int_>(cond)) return false;
        std::int64_t id = cond.cast<std::int64_t>();
        const NodeRows rows = held_rows(node);
        if (rows.tree != held.tree) return false;
        if (root) {
            if (id >= 0 ? d.contains("_segment_name") : !d.contains("_segment_name") || truthy(d["_segment_name"]))
                return false;
        } else if (id < 0 || ctx.conds[static_cast<std::size_t>(id)].parent != item.parent_cond ||
                   d.contains("_segment_name")) {
            return false;
        }
        std::int64_t depth = item.depth;
        while (!depth_stack.empty() && depth_stack.back().first >= depth) {
            entries[depth_stack.back().second].end = walked;
            depth_stack.pop_back();
        }
        // A p-value that waits stays so where bounds tell the node's validity (those they do not
        // tell were worked out before the walk).
        Waiting w;
        const bool open = waiting(node, w);
        const int side = open ? bounded_side(w, node.attr("threshold")) : 0;
        bool valid = (side != 0 ? side < 0 : dt::py_lt(node.attr("significance"), node.attr("threshold"))) &&
                     !dt::py_lt(node.attr("number_of_samples"), node.attr("min_samples"));
        if (valid) {
            Entry e;
            e.node = py::reinterpret_borrow<py::object>(node);
            e.distance = node.attr("score");
            if (!open) e.pvalue = node.attr("significance");
            e.d = as_double(builtin("float")(e.distance));
            e.size = static_cast<std::int64_t>(rows.size());
            e.up = depth_stack.empty() ? kNoEntry : entries[depth_stack.back().second].pre;
            e.pre = walked;
            depth_stack.emplace_back(depth, entries.size());
            entries.push_back(std::move(e));
        }
        ++walked;
        root = false;
        py::list children = node.attr("children");
        if (children.size() != 0 && children.size() != 2) return false;
        for (std::size_t i = children.size(); i-- > 0;) stack.push_back(Item{children[i], id, depth + 1});
    }
    for (auto& [depth, entry] : depth_stack) entries[entry].end = walked;
    return true;
}

// The class counts of the entries' nodes (Hellinger test), those of the nodes of one chain found in
// one pass along it: the counts of its base less the rows set apart before each node.
void entry_counts(const ce::Target& t, const std::vector<Entry>& entries, std::vector<std::vector<std::int64_t>>& counts) {
    std::unordered_map<const Chain*, std::vector<std::pair<std::size_t, std::size_t>>> by_chain;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const NodeRows nr = held_rows(entries[i].node);
        const auto* own = nr.source ? dynamic_cast<const ChainRows*>(nr.source.get()) : nullptr;
        if (own) by_chain[own->chain.get()].emplace_back(own->removed, i);
        else ce::count_codes(t, nr.rows->data(), nr.rows->size(), counts[i]);
    }
    for (auto& [chain, nodes] : by_chain) {
        std::sort(nodes.begin(), nodes.end());
        std::vector<std::int64_t> now;
        ce::count_codes(t, chain->base->data(), chain->base->size(), now);
        std::size_t applied = 0;
        for (auto [removed, i] : nodes) {
            for (; applied < removed; ++applied)
                for (std::size_t k = applied ? chain->ends[applied - 1] : 0; k < chain->ends[applied]; ++k)
                    --now[static_cast<std::size_t>(t.code[chain->order[k]])];
            counts[i] = now;
        }
    }
}

// The rows of an entry's node, made for the comparison and not kept with the node.
std::vector<Row> entry_rows(const Entry& e) {
    const NodeRows rows = held_rows(e.node);
    return rows.rows ? *rows.rows : rows.source->make();
}

// Whether a p-value exceeds the tree's threshold, as the test's NumPy float compares with it; and,
// without the p-value, as far as its bounds tell (-1: not above, 1: above, 0: not known).
struct Above {
    py::handle threshold;
    bool plain = false;
    double value = 0.0;
    explicit Above(py::handle th) : threshold(th) { plain = plain_threshold(th, value); }
    bool operator()(double p) const { return plain ? p > value : dt::py_gt(float64(p), threshold); }
    int bounded(std::int64_t n1, std::int64_t n2, double d) const {
        if (!plain) return 0;
        const PBounds b = pvalue_bounds(n1, n2, d);
        if (b.lo > value) return 1;
        if (b.hi <= value) return -1;
        return 0;
    }
};

// The consolidation over the nodes of a grown tree with SciPy's test of numbers: a segment is
// dropped when a valid node above it finds it no different. Each segment is tested against the
// nodes above it nearest first until one drops it, as the walk up from it would: the containing
// segments are taken smallest first, so that each is tested against every segment of its sub-tree
// still standing, and its counts are made once for all of them. The p-values a segment's tests
// still need are worked out together, on as many threads as SciPy's exact sum can use.
// Every entry holds rows.
void drop_alike_ks(Context& ctx, const std::vector<Entry>& entries, py::handle threshold, std::vector<bool>& keep) {
    const std::size_t n = entries.size();
    const Above above(threshold);
    std::vector<std::size_t> by_pre(n), place(n), ascending(n);
    std::iota(by_pre.begin(), by_pre.end(), 0);
    std::sort(by_pre.begin(), by_pre.end(), [&](std::size_t a, std::size_t b) { return entries[a].pre < entries[b].pre; });
    for (std::size_t i = 0; i < n; ++i) place[by_pre[i]] = i;
    std::iota(ascending.begin(), ascending.end(), 0);
    std::stable_sort(ascending.begin(), ascending.end(),
                     [&](std::size_t a, std::size_t b) { return entries[a].size < entries[b].size; });
    // From a place in walk order, the next place of a segment still standing (n: none).
    std::vector<std::size_t> next(n + 1);
    std::iota(next.begin(), next.end(), 0);
    auto standing = [&](std::size_t at) {
        while (next[at] != at) {
            next[at] = next[next[at]];
            at = next[at];
        }
        return at;
    };
    HeldSample held;
    struct Test {
        std::size_t at;
        std::int64_t m;
        double d;
        int side = 0;  // as `Above::bounded` tells
    };
    std::vector<Test> tests;
    for (std::size_t a : ascending) {
        const Entry& ea = entries[a];
        std::size_t at = standing(place[a] + 1);
        if (at == n || entries[by_pre[at]].pre >= ea.end) continue;
        const std::vector<Row> rows_a = entry_rows(ea);
        tests.clear();
        for (; at < n && entries[by_pre[at]].pre < ea.end; at = standing(at + 1)) {
            const std::vector<Row> rows_b = entry_rows(entries[by_pre[at]]);
            tests.push_back(Test{at, static_cast<std::int64_t>(rows_b.size()),
                                 ks_statistic_between(ctx, held, a, rows_a, rows_b), 0});
        }
        // A test whose p-value is not known yet is settled by its bounds where they tell; the
        // others' p-values are worked out together, each combination once.
        std::vector<std::pair<KsKey, double>> todo;
        std::unordered_map<KsKey, bool, KsKeyHash> queued;
        for (Test& x : tests) {
            const KsKey key{held.n, x.m, ce::ks_key(x.d, held.n, x.m)};
            if (ctx.ks_answers.count(key)) continue;
            x.side = above.bounded(held.n, x.m, x.d);
            if (x.side == 0 && queued.emplace(key, true).second) todo.emplace_back(key, x.d);
        }
        work_out(ctx, todo);
        for (const Test& x : tests) {
            if (x.side < 0 || (x.side == 0 && !above(ks_pvalue(ctx, held.n, x.m, x.d)))) continue;
            keep[by_pre[x.at]] = false;
            next[x.at] = x.at + 1;
        }
    }
}

py::object get_demographic_summary(py::handle self, bool merge) {
    std::vector<Entry> entries;
    const bool from_tree = dt::uses(self, "get_segments", st().get_segments) && tree_entries(self, entries);
    if (!from_tree) {
        entries.clear();
        py::dict segments = self.attr("get_segments")();
        py::object count = cached_attr("numpy", "count_nonzero");
        for (auto item : segments) {
            py::tuple v = py::reinterpret_borrow<py::tuple>(item.second);
            Entry e;
            e.name = py::reinterpret_borrow<py::object>(item.first);
            e.mask = v[0];
            e.distance = v[1];
            e.pvalue = v[2];
            e.d = as_double(builtin("float")(e.distance));
            e.size = count(e.mask).cast<std::int64_t>();
            entries.push_back(std::move(e));
        }
    }
    // Largest distance first; equal distances keep the listing's order, NaN last.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (std::isnan(b.d)) return !std::isnan(a.d);
        return !std::isnan(a.d) && a.d > b.d;
    });
    if (from_tree) {
        // The links to the nodes above, which name entries by their place in the walk, to positions.
        std::unordered_map<std::size_t, std::size_t> at_walk;
        for (std::size_t i = 0; i < entries.size(); ++i) at_walk[entries[i].pre] = i;
        for (Entry& e : entries)
            if (e.up != kNoEntry) e.up = at_walk.at(e.up);
    }
    std::vector<bool> keep(entries.size(), true);
    if (merge && entries.size() > 1) {
        TreeData& t = *held_rows(self).tree;
        py::object metric = self.attr("distance_metric"), threshold = self.attr("threshold");
        std::vector<std::vector<Row>> rows(entries.size());
        if (!from_tree)
            for (std::size_t i = 0; i < entries.size(); ++i) rows[i] = mask_rows(entries[i].mask, t.n);
        std::vector<std::vector<std::int64_t>> counts(entries.size());
        std::vector<std::size_t> by_size(entries.size());
        for (std::size_t i = 0; i < by_size.size(); ++i) by_size[i] = i;
        std::stable_sort(by_size.begin(), by_size.end(),
                         [&](std::size_t a, std::size_t b) { return entries[a].size > entries[b].size; });
        const bool dbg = dt::debug_on();
        // A segment found no different from one that holds it is dropped whatever its other tests
        // give. The built-in tests answer from the target's values alone, so a dropped segment is
        // tested no further; a test of the caller's is called for every pair, and so is every test
        // while DEBUG lines name each pair.
        Context& mctx = context(t, metric);
        const bool settled = !dbg && mctx.kind != MetricKind::Other;
        bool settled_done = false;
        if (from_tree && mctx.kind == MetricKind::Hellinger) entry_counts(mctx.target, entries, counts);
        std::vector<std::int64_t> sizes;
        for (const Entry& e : entries) sizes.push_back(e.size);
        std::function<std::vector<Row>(std::size_t)> make_rows = [&](std::size_t i) {
            return from_tree ? entry_rows(entries[i]) : mask_rows(entries[i].mask, t.n);
        };
        std::vector<std::uint64_t> bits((t.n + 63) / 64, 0);
        std::size_t first_fit = 0;  // the first position, in size order, of a segment no larger than A
        // From the tree with a built-in test: the segments that hold B are the valid nodes above it,
        // tested from the nearest up, which is the likeliest to drop it, until one does.
        HeldSample held;
        if (from_tree && settled && native_ks(mctx) &&
            std::all_of(entries.begin(), entries.end(), [](const Entry& e) { return e.size > 0; })) {
            drop_alike_ks(mctx, entries, threshold, keep);
            settled_done = true;
        }
        for (std::size_t at = 0; from_tree && settled && !settled_done && at < by_size.size(); ++at) {
            std::size_t b = by_size[at];
            for (std::size_t a = entries[b].up; a != kNoEntry; a = entries[a].up) {
                auto [distance, significance] =
                    compare_segments(t, metric, rows, counts, sizes, make_rows, held, a, b);
                std::vector<Row>().swap(rows[a]);
                if (dt::py_gt(significance, threshold)) {
                    keep[b] = false;
                    break;
                }
            }
        }
        for (std::size_t at = 0; !(from_tree && settled) && at < by_size.size(); ++at) {
            std::size_t a = by_size[at];
            if (dbg) dt::debug("Checking for subsets of |" + text(entries[a].name) + "|");
            while (entries[by_size[first_fit]].size > entries[a].size) ++first_fit;
            if (!from_tree)
                for (Row r : rows[a]) bits[r >> 6] |= std::uint64_t(1) << (r & 63);
            for (std::size_t j = first_fit; j < by_size.size(); ++j) {
                std::size_t b = by_size[j];
                if (a == b || (settled && !keep[b])) continue;
                if (from_tree) {
                    if (entries[b].pre <= entries[a].pre || entries[b].pre >= entries[a].end) continue;
                } else if (!contains_rows(bits, rows[a].size(), rows[b])) {
                    continue;
                }
                auto [distance, significance] =
                    compare_segments(t, metric, rows, counts, sizes, make_rows, held, a, b);
                if (dbg)
                    dt::debug("|" + text(entries[b].name) + "| is " + text(distance) + " away from |" +
                              text(entries[a].name) + "| with significance " + text(significance) + ".");
                if (dt::py_gt(significance, threshold)) keep[b] = false;
            }
            if (!from_tree)
                for (Row r : rows[a]) bits[r >> 6] = 0;
            else
                std::vector<Row>().swap(rows[a]);
        }
    }
    if (from_tree) {
        std::vector<py::object> open;
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (keep[i] && !entries[i].pvalue) open.push_back(entries[i].node);
        settle(open);
    }
    py::list names, sizes, distances, pvalues, masks;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!keep[i]) continue;
        if (from_tree) {
            py::handle node = entries[i].node;
            entries[i].name = has_conditions(node) ? py::str(simplified_name(node)) : py::str("all");
            entries[i].mask = node.attr("mask");
            if (!entries[i].pvalue) entries[i].pvalue = node.attr("significance");
        }
        names.append(entries[i].name);
        sizes.append(entries[i].size);
        distances.append(entries[i].distance);
        pvalues.append(entries[i].pvalue);
        masks.append(entries[i].mask);
    }
    py::object np = mod("numpy");
    py::object mask_column = np.attr("empty")(masks.size(), py::arg("dtype") = builtin("object"));
    for (std::size_t i = 0; i < masks.size(); ++i) mask_column[py::int_(i)] = masks[i];
    py::dict data;
    data["segment"] = np.attr("array")(names, py::arg("dtype") = builtin("object"));
    data["sample_size"] = np.attr("array")(sizes, py::arg("dtype") = "int64");
    data["distance"] = np.attr("array")(distances, py::arg("dtype") = "float64");
    data["pvalue"] = np.attr("array")(pvalues, py::arg("dtype") = "float64");
    data["segment_mask"] = mask_column;
    return cached_attr("pandas", "DataFrame")(data);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

namespace {

py::object fn(const char* cls, const char* name, std::vector<Param> params, Impl impl, const char* doc = nullptr,
              py::object returns = py::object()) {
    return method(kModule, cls, name, std::move(params), std::move(impl), doc, std::move(returns));
}

// An abstract declaration with the body the class tree documents.
py::object abstract_fn(const char* cls, const char* name, std::vector<Param> params, py::object result,
                       const char* doc = nullptr, py::object returns = py::object()) {
    return abstract(fn(cls, name, std::move(params), [result](Args&) { return result; }, doc, std::move(returns)));
}

py::object lazy(const char* cls, const char* name, const char* slot, std::function<py::object(py::handle)> make,
                const char* doc) {
    return dt::lazy_node_property(kModule, cls, name, slot, std::move(make), doc);
}

std::vector<Param> ctor_params() {
    return {p("self"),
            p("x"),
            p("y"),
            p("mask").def(cached_attr("numpy", "array")(py::list())),
            p("depth", 0),
            p("min_samples", 2),
            p("max_depth", -1),
            p("build", true),
            p("segment_name", ""),
            p_kwargs()};
}

void init_base(Args& a) {
    base_init(a[0], a.named("x"), a.named("y"), a.named("mask"), a.named("depth"), a.named("min_samples"),
              a.named("max_depth"), a.named("build"), a.named("segment_name"));
}

void init(py::module_& m) {
    State& s = st();
    require("kirv.decisiontree");  // the row sets of tree nodes
    py::class_<PendingName>(m, "_PendingName", py::module_local(), "The name of a node being made, read when asked for.");
    py::module_ typing = mod("typing");
    m.attr("np") = mod("numpy");
    m.attr("pd") = mod("pandas");
    m.attr("logging") = mod("logging");
    m.attr("shlex") = mod("shlex");
    m.attr("ABCMeta") = mod("abc").attr("ABCMeta");
    m.attr("abstractmethod") = mod("abc").attr("abstractmethod");
    for (const char* name : {"Any", "Dict", "List", "Tuple"}) m.attr(name) = typing.attr(name);
    lazy_attrs(m, {interp::lazy("ks_2samp", "scipy.stats", "ks_2samp")});
    s.guess = import_from("kirv.utils", "guess_cont_cat_col");
    m.attr("guess_cont_cat_col") = s.guess;

    py::object float_t = builtin("float"), int_t = builtin("int"), bool_t = builtin("bool"), str_t = builtin("str");
    py::object any = typing.attr("Any");
    py::object pair_t = typing.attr("Tuple")[py::make_tuple(float_t, float_t)];
    py::object split_t = typing.attr("Tuple")[py::make_tuple(float_t, int_t, any)];
    py::object segments_t = typing.attr("Dict")[py::make_tuple(str_t, any)];
    py::object list_bool = typing.attr("List")[bool_t];
    py::object frame_t = cached_attr("pandas", "DataFrame");

    // BaseEDADecisionTree
    const char* B = "BaseEDADecisionTree";
    py::dict ns;
    ns["__doc__"] = "Abstract decision tree";
    ns["__init__"] = s.base_init = fn(B, "__init__", ctor_params(), [](Args& a) {
        init_base(a);
        return none();
    });
    ns["is_categorical"] = abstract_fn(B, "is_categorical", {p("self"), p("acolumn").ann(str_t)}, py::bool_(false),
                                       nullptr, bool_t);
    ns["is_continuous"] = abstract_fn(B, "is_continuous", {p("self"), p("acolumn").ann(str_t)}, py::bool_(true),
                                      nullptr, bool_t);
    ns["calculate_score"] = abstract_fn(B, "calculate_score", {p("self")}, py::make_tuple(0.0, 1.0),
                                        "Returns a score for this node.", pair_t);
    ns["find_best_split"] = abstract_fn(
        B, "find_best_split", {p("self")}, none(),
        "Find the best split of this node.\n\n"
        "        :return: the split score, the split column index and the split value of the split with the\n"
        "            highest score; a score of negative infinity means that no split was found.\n        ",
        split_t);
    ns["is_valid_segment"] = fn(B, "is_valid_segment", {p("self")}, [](Args&) { return none(); }, nullptr, bool_t);
    ns["isleaf"] = s.isleaf = fn(B, "isleaf", {p("self")}, [](Args& a) {
        return py::object(py::bool_(py::len(a[0].attr("children")) == 0));
    }, "If the data set passed on has less than the minimum number of samples, the node is a leaf.", bool_t);
    ns["stop_split"] = fn(B, "stop_split", {p("self")}, [](Args& a) { return py::object(py::bool_(stop_split(a[0]))); },
                          nullptr, bool_t);
    ns["build_decision_tree"] = s.build = fn(B, "build_decision_tree", {p("self")}, [](Args& a) {
        build_decision_tree(a[0]);
        return none();
    }, "Grow the subtree of this node.", none());
    ns["get_segments"] = s.get_segments = fn(B, "get_segments", {p("self"), p("simplify", true).ann(bool_t)}, [](Args& a) {
        return py::object(get_segments(a[0], truthy(a[1])));
    }, "The valid segments of this subtree: segment name to (mask, score, significance).", segments_t);
    ns["simplify_segment_name"] = s.simplify =
        fn(B, "simplify_segment_name", {p("self"), p("asegment_name").ann(str_t)}, [](Args& a) {
            return py::object(py::str(simplify_segment_name(a[0], a[1])));
        }, "One clause per column: the tightest bounds of a continuous column, the categories of a categorical one.",
           str_t);
    ns["tree_traversal"] = s.tree_traversal = fn(B, "tree_traversal", {p("self"), p("indent", 0).ann(int_t)}, [](Args& a) {
        tree_traversal(a[0], a[1]);
        return none();
    }, "Print this subtree, one line per node, indented by depth.", none());
    {
        // Rows the caller gives a node are its own: such a tree is summarised from the masks alone.
        py::object mask = lazy(B, "mask", "_mask", [](py::handle self) { return rows_of(self).mask(); },
                               "The rows of this node: a boolean array over all rows of x.");
        py::object set = mask.attr("fset");
        py::object setter = fn(B, "mask", {p("self"), p("value")}, [set](Args& a) {
            set(a[0], a[1]);
            context(*held_rows(a[0]).tree).rows_replaced = true;
            return none();
        });
        ns["mask"] = property(mask.attr("fget"), setter);
    }
    ns["segment_name"] = property(
        fn(B, "segment_name", {p("self")}, [](Args& a) { return segment_name_of(a[0]); },
           "The node's rule: the conditions of the splits from the root down, joined by \" and \"."),
        fn(B, "segment_name", {p("self"), p("value")}, [](Args& a) {
            py::dict(a[0].attr("__dict__"))["_segment_name"] = a[1];
            return none();
        }));
    // A node's p-value, which may be worked out when first read (an attribute of the node as it
    // is to its reader: set, replaced and deleted as one).
    ns["significance"] = py::reinterpret_borrow<py::object>((PyObject*)&PyProperty_Type)(
        fn(B, "significance", {p("self")}, [](Args& a) { return significance_of(a[0]); },
           "The node's significance: the p-value of its target values against the whole target."),
        fn(B, "significance", {p("self"), p("value")}, [](Args& a) {
            py::dict d = a[0].attr("__dict__");
            d["_significance"] = a[1];
            d.attr("pop")("_unsettled", py::none());
            return none();
        }),
        fn(B, "significance", {p("self")}, [](Args& a) {
            py::dict d = a[0].attr("__dict__");
            if (!d.contains("_significance") && !d.contains("_unsettled")) significance_of(a[0]);
            d.attr("pop")("_significance", py::none());
            d.attr("pop")("_unsettled", py::none());
            return none();
        }));
    ns["x_mask"] = lazy(B, "x_mask", "_x_mask", [](py::handle self) {
        NodeRows nr = rows_of(self);
        return py::object(self.attr("x").attr("iloc")[nr.tree->rows_array(*nr.rows)]);
    }, "The rows of x in this node.");
    ns["y_mask"] = lazy(B, "y_mask", "_y_mask", [](py::handle self) {
        return rows_of(self).tree->x_rows(*rows_of(self).rows, dt::kY);
    }, "The values of y in this node.");
    py::object base = make_class(kModule, B, py::tuple(), ns, mod("abc").attr("ABCMeta"));
    m.attr(B) = base;

    // KirvBaseEDADecisionTree
    const char* K = "KirvBaseEDADecisionTree";
    ns = py::dict();
    ns["__doc__"] = "Abstract decision tree over the target distribution of segments";
    ns["__init__"] = s.init = fn(K, "__init__", ctor_params(), [](Args& a) {
        py::dict config = a.dict_at(a.size() - 1);
        bool own_sets = !config.contains("cat_sets");
        configure(a[0], a.named("x"), config);
        init_base(a);
        if (own_sets) context(*held_rows(a[0]).tree).own_cat_sets = config["cat_sets"];
        return none();
    });
    ns["is_categorical"] = s.is_categorical = fn(K, "is_categorical", {p("self"), p("acolumn").ann(str_t)}, [](Args& a) {
        return py::object(py::bool_(dt::contains(a[0].attr("categorical"), a[1])));
    }, nullptr, bool_t);
    ns["is_continuous"] = s.is_continuous = fn(K, "is_continuous", {p("self"), p("acolumn").ann(str_t)}, [](Args& a) {
        return py::object(py::bool_(dt::contains(a[0].attr("continuous"), a[1])));
    }, nullptr, bool_t);
    ns["is_valid_segment"] = s.is_valid_segment = fn(K, "is_valid_segment", {p("self")}, [](Args& a) {
        py::handle self = a[0];
        if (!dt::py_lt(self.attr("significance"), self.attr("threshold"))) return py::object(py::bool_(false));
        return py::object(py::bool_(!dt::py_lt(self.attr("number_of_samples"), self.attr("min_samples"))));
    }, "A node whose significance is below the threshold and that holds at least the minimum number of rows.", bool_t);
    ns["find_best_split"] = s.find_best_split = fn(K, "find_best_split", {p("self")},
                                                   [](Args& a) { return find_best_split(a[0]); },
                                                   "Find the best split of this node over every category value and "
                                                   "quantile threshold.",
                                                   split_t);
    ns["score_split_categorical"] = abstract_fn(
        K, "score_split_categorical", {p("self"), p("split_value").ann(any), p("split_col_idx").ann(int_t)},
        py::float_(0.0), nullptr, float_t);
    ns["score_split_continuous"] = abstract_fn(
        K, "score_split_continuous", {p("self"), p("split_value").ann(any), p("split_col_idx").ann(int_t)},
        py::float_(0.0), nullptr, float_t);
    ns["score_segment"] = abstract_fn(K, "score_segment", {p("self"), p("segment").ann(list_bool)},
                                      py::make_tuple(0.0, 1.0), nullptr, pair_t);
    py::object kirv_base = make_class(kModule, K, py::make_tuple(base), ns);
    m.attr(K) = kirv_base;

    // KirvEDADecisionTree
    const char* E = "KirvEDADecisionTree";
    ns = py::dict();
    ns["__doc__"] = "Segment tree whose nodes are scored by how far their target distribution lies from the whole";
    ns["get_demographic_summary"] = fn(E, "get_demographic_summary", {p("self"), p("merge_subsegments", true).ann(bool_t)},
                                       [](Args& a) { return get_demographic_summary(a[0], truthy(a[1])); },
                                       "The valid segments, largest distance first; with `merge_subsegments`, a segment\n"
                                       "        inside another whose target distribution does not differ from it is dropped.",
                                       frame_t);
    ns["_score_masked_segment"] = s.masked = fn(E, "_score_masked_segment", {p("self"), p("masked_segment")}, [](Args& a) {
        NodeRows nr = rows_now(a[0]);
        std::vector<Row> picked = dt::rows_of_mask(a[1], nr.rows->size(), "masked_segment");
        for (Row& r : picked) r = (*nr.rows)[r];
        return py::object(score_rows(*nr.tree, a[0].attr("distance_metric"), picked));
    }, nullptr, pair_t);
    ns["score_split_categorical"] = s.split_cat = fn(
        E, "score_split_categorical", {p("self"), p("split_value").ann(any), p("split_col_idx").ann(int_t)},
        [](Args& a) { return py::object(py::float_(score_split_categorical(a[0], a[1], a[2]))); }, nullptr, float_t);
    ns["score_split_continuous"] = s.split_cont = fn(
        E, "score_split_continuous", {p("self"), p("split_value").ann(float_t), p("split_col_idx").ann(int_t)},
        [](Args& a) { return py::object(py::float_(score_split_continuous(a[0], a[1], a[2]))); }, nullptr, float_t);
    ns["score_segment"] = s.score_segment = fn(E, "score_segment", {p("self"), p("segment").ann(list_bool)}, [](Args& a) {
        NodeRows nr = held_rows(a[0]);
        std::vector<Row> picked = dt::rows_of_mask(a[1], nr.tree->n, "segment");
        return py::object(score_rows(*nr.tree, a[0].attr("distance_metric"), picked));
    }, nullptr, pair_t);
    ns["calculate_score"] = s.calculate_score = fn(E, "calculate_score", {p("self")},
                                                   [](Args& a) { return py::object(calculate_score(a[0])); },
                                                   "Returns a score for this node.", pair_t);
    m.attr(E) = s.cls = make_class(kModule, E, py::make_tuple(kirv_base), ns);
}

}  // namespace

KIRV_MODULE("kirv.eda_decisiontree", init);

}  // namespace kirv::eda_tree
