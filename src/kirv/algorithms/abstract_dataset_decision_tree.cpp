// Segment trees over dataset objects: nodes carry condition strings that the dataset evaluates, the
// tree grows by one split on one feature value at a time, and reports the nodes whose score crosses
// a threshold as segments keyed by their simplified rules.
//
// Every condition the tree writes goes through the dataset core's clause writer, so column names
// are quoted and text values escaped: no data value changes which rows a node selects.
#include "interp/interp.hpp"
#include "interp/counts.hpp"
#include "kirv/algorithms/tree_common.hpp"

#include <cmath>

namespace kirv::algorithms::abstract_dataset_decision_tree {

namespace py = pybind11;
using namespace kirv::interp;
namespace common = kirv::algorithms::common;
using common::text;

namespace {

// Builds three Python classes at import: a tree node, an abstract tree and a threshold-driven tree
// based on it. Growth starts in `build`, which hands `common::grow` callbacks for the root, for
// reading a split, for making two children and for spotting empty ones. `find_best_split` proposes
// candidate values and sends each to a scoring method, then to `better_split_score`; the winner
// travels as a six-part tuple from which the children are made. Most steps are looked up on the
// Python object, so a subclass's override takes part. `init` must fill the shared `State` before
// the classes are made, because their parameter defaults are read from it.
const char* kModule = "kirv.algorithms.abstract_dataset_decision_tree";

// Python objects shared by the functions below. `init` fills the enum members first and the two
// classes later, as each is made; `create_split_node`, `build` and `kirv_init` read those classes
// when they are called, not when they are bound.
struct State {
    py::object segment, ALL, VALIDATION, TRAINING, TESTING;
    py::object split_mode, PERCENTILES;
    py::object tree_node;  // TreeNode
    py::object base_tree;  // BaseDecisionTree
};

// Allocated once and not freed, so static destruction at process exit drops no Python reference
// after the interpreter has gone.
State& st() {
    static State* s = new State;
    return *s;
}

py::object none() { return py::none(); }

// ---------------------------------------------------------------------------------------------
// Nodes
// ---------------------------------------------------------------------------------------------

py::object node_init(Args& a) {
    // A new node is a leaf without a parent or a score: `isleaf` tests the empty child list, and
    // the score stays None until the `children` step of `build` sets it. The list is made per
    // node, so nodes do not share children.
    py::object self = a[0];
    py::object x_dataset = a.named("x_dataset"), x_mask = a.named("x_mask");
    self.attr("x_dataset") = x_dataset;
    self.attr("x_mask") = x_mask;
    self.attr("y_dataset") = a.named("y_dataset");
    self.attr("y_mask") = a.named("y_mask");
    self.attr("parent_index") = -1;
    self.attr("child_indices") = py::list();
    self.attr("score") = none();
    self.attr("segment_name") = a.named("segment_name");
    py::object count = a.named("number_of_samples");
    // Counting runs a query on the dataset, so it is skipped when the caller gives a number. The
    // test is for None, not for truth: a given 0 is kept. `create_split_node` gives no number, so
    // every child it makes is counted here by its own mask.
    if (count.is_none())
        count = x_dataset.attr("filter_count")(x_mask, py::arg("dataset_segment") = a.named("dataset_segment"));
    self.attr("number_of_samples") = count;
    self.attr("depth") = a.named("depth");
    return none();
}

// ---------------------------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------------------------

py::object base_init(Args& a) {
    const State& S = st();
    py::object self = a[0], x = a.named("x"), segment = a.named("dataset_segment");
    // The limits are checked before any attribute is set. The constructor itself grows nothing:
    // `nodes` stays empty until `build_decision_tree` is called.
    check_growth_limits(a.named("min_samples"), a.named("max_depth"));
    self.attr("x") = x;
    self.attr("y") = a.named("y");
    self.attr("nodes") = py::list();
    self.attr("min_samples") = a.named("min_samples");
    self.attr("max_depth") = a.named("max_depth");
    self.attr("disjoint_mask") = a.named("disjoint_mask");
    self.attr("dataset_segment") = segment;
    self.attr("continuous_split_mode") = a.named("cont_split_mode");
    // Pairs each segment member with the dataset property that holds its row count. The loop
    // compares with Python equality and reads the property of the first match alone.
    const std::pair<py::object, const char*> counts[] = {{S.ALL, "number_of_samples"},
                                                         {S.VALIDATION, "number_of_validation_samples"},
                                                         {S.TRAINING, "number_of_training_samples"},
                                                         {S.TESTING, "number_of_testing_samples"}};
    py::object count;
    for (auto& [member, property] : counts) {
        if (common::compare(segment, member, Py_EQ)) {
            count = x.attr(property);
            break;
        }
    }
    // `count` is still a null handle here if no member matched. This tests the handle and not the
    // number, so a segment with 0 rows passes and an unknown segment raises ValueError.
    if (!count) raise(PyExc_ValueError, "Unknown segment " + text(segment));
    self.attr("number_of_samples") = count;
    // Named after the class of the instance, so a subclass logs under its own name.
    self.attr("logger") = get_logger(text(py::type::of(self).attr("__name__")));
    return none();
}

// Sets what the threshold rules and the rule simplifier read, then runs the base constructor,
// which sets the dataset, limits and sample count. `disjoint_mask` is no parameter of this
// constructor: a caller can give it only as an extra keyword, which lands in `config` and is
// handed to the base call with it.
py::object kirv_init(Args& a) {
    py::object self = a[0], x = a.named("x");
    py::dict config = py::dict(a.named("kwargs"));
    self.attr("config") = config;
    common::check_threshold(a.named("threshold"));
    for (const char* name : {"maximize", "find_most_granular", "threshold", "stop_min_threshold", "stop_max_threshold"})
        self.attr(name) = a.named(name);
    py::list num_dtypes;
    for (auto name : x.attr("all_feature_names"))
        if (truthy(x.attr("is_numerical")(name))) num_dtypes.append(name);
    self.attr("num_dtypes") = num_dtypes;

    // The category set of each categorical feature, when encoders are configured: the labels of an
    // encoded feature, the feature's own values otherwise. A feature with missing values keeps them
    // out of its set and is remembered, so a rule never reads its set as complete.
    py::dict cat_sets;
    // Names the features whose set leaves out a missing value. With values "a", "b" and NaN, the
    // set is {"a", "b"} and the feature is listed here; `simplify_segment_name` passes the tree's
    // record of such features on to the simplifier.
    py::set incomplete;
    if (config.contains("encoders")) {
        py::object encoders = config["encoders"];
        for (auto name : x.attr("categorical_features")) {
            py::list present;
            bool missing = false;
            // Missing values are taken out before the encoder branch, since `int(nan)` raises in
            // Python and would end the construction.
            for (auto v : x.attr("get_feature_categories")(name)) {
                if (common::is_missing(v)) missing = true;
                else present.append(v);
            }
            // Membership in `encoders` decides between labels and raw values. The call returns 1,
            // 0 or -1, and -1 means a Python error is set, so it has to be thrown before the
            // result is used as a yes or no.
            int encoded = PySequence_Contains(encoders.ptr(), name.ptr());
            if (encoded < 0) throw py::error_already_set();
            if (encoded) {
                py::list codes;
                // The stored categories of an encoded feature are codes, possibly held as floats;
                // they are made whole numbers before the encoder turns them back into labels. The
                // set therefore holds labels, the same form in which `create_split_node` writes
                // values into segment names through `get_real_name`.
                for (auto v : present) codes.append(builtin("int")(v));
                cat_sets[name] = builtin("set")(encoders[name].attr("inverse_transform")(codes));
            } else {
                py::set values;
                for (auto v : present) values.add(common::plain_value(v));
                cat_sets[name] = values;
            }
            if (missing) incomplete.add(name);
        }
    }
    // Runs without encoders too, with both collections empty, so the rule state is set up for
    // every tree.
    common::set_rule_state(self, cat_sets, incomplete);

    py::dict kw = common::keywords(a, {"x", "y", "min_samples", "max_depth", "dataset_segment", "cont_split_mode"});
    common::call_init(st().base_tree.attr("__init__"), self, kw, config, "BaseDecisionTree.__init__");
    return none();
}

// ---------------------------------------------------------------------------------------------
// Split search
// ---------------------------------------------------------------------------------------------

// The state of one search: the best score and split so far.
struct Search {
    // Lives for one call of `find_best_split`. `best_score` and `best_split` change together in
    // `evaluate`, so the score always belongs to the stored split.
    py::object self, node, logger;
    bool dbg = false;
    py::object best_score = py::none(), best_split = py::none();

    // Callers whose message needs `text` of a Python object test `dbg` first: the argument is
    // built before this call, and converting every candidate would cost time even with logging
    // off.
    void log(const std::string& line) const {
        if (dbg) common::debug(logger, line);
    }

    // Scores one candidate and keeps it if it wins. The scorer takes node, value and feature in
    // that order and returns four parts: two descriptions of the split, the pair of child scores
    // (left, then right) and the score to compare. The first description is also what
    // `better_split_score` receives for the candidate and for the current best.
    void evaluate(const char* scorer, py::handle feature, py::handle value, bool continuous) {
        py::object result = self.attr(scorer)(node, value, feature);
        auto parts = common::unpack(result, 4);
        auto sides = common::unpack(parts[2], 2);
        py::object ascore = parts[3];
        if (dbg) log(continuous ? "Split Score at " + text(value) + " = " + text(ascore) : "Split Score = " + text(ascore));
        py::object best_sizes = best_split.is_none() ? none() : py::object(best_split[py::int_(0)]);
        // Until a candidate has won, both the best score and its first part are None, so an
        // implementation of `better_split_score` has to accept None there. Candidates arrive in
        // feature order, so how it treats a tie decides whether the earlier one stays.
        if (truthy(self.attr("better_split_score")(ascore, best_score, parts[0], best_sizes))) {
            if (dbg) log("Previous Best Split \"" + text(best_split) + "\"");
            best_score = ascore;
            // The order of these six parts is a contract: the `read` step of `build` takes
            // feature, value and score from positions 2, 3 and 4, and the `children` step takes
            // the child scores from position 5. Change them together.
            best_split = py::make_tuple(parts[0], parts[1], feature, value, ascore, py::make_tuple(sides[0], sides[1]));
        }
    }
};

// Tries each allowed feature of the node and returns the winning tuple, or None if no candidate
// was accepted. Candidate values come from the rows that the node's mask selects within the tree's
// segment, so they follow the node and not the whole dataset.
py::object find_best_split(py::object self, py::object node) {
    const State& S = st();
    Search s{self, node, self.attr("logger")};
    s.dbg = common::debug_enabled(s.logger);
    // A node of fewer than two rows has no split with rows on both sides.
    if (common::compare(node.attr("number_of_samples"), py::int_(2), Py_LT)) return none();
    py::object x = self.attr("x");
    py::object dataset = node.attr("x_dataset"), mask = node.attr("x_mask");
    py::object segment = self.attr("dataset_segment");
    py::object mode = self.attr("continuous_split_mode");
    for (auto feature_h : x.attr("feature_names")) {
        py::object feature = py::reinterpret_borrow<py::object>(feature_h);
        if (!truthy(self.attr("is_split_feature")(feature))) continue;
        std::string name = s.dbg ? text(feature) : std::string();
        if (truthy(x.attr("is_categorical_feature")(feature))) {
            py::object cat_items = dataset.attr("get_feature_categories")(
                py::arg("name") = feature, py::arg("dataset_segment") = segment, py::arg("mask") = mask);
            s.log("Testing split on categorical column \"" + name + "\"");
            if (s.dbg) s.log("'" + name + "' split values = " + text(cat_items));
            // The count includes a missing entry. A feature with one category and some missing
            // rows has two items and is tested; one with a single category and no missing rows
            // would leave a side empty and is passed over.
            if (py::len(cat_items) > 1) {
                // A missing value is no category to test by equality: the rows without a value are a
                // candidate of their own (the value None), after the categories.
                bool missing = false;
                for (auto v : cat_items) {
                    if (common::is_missing(v)) missing = true;
                    else s.evaluate("score_split_categorical", feature, common::plain_value(v), false);
                }
                if (missing) s.evaluate("score_split_categorical", feature, none(), false);
            } else {
                s.log("No split");
            }
        } else if (truthy(x.attr("is_continuous_feature")(feature))) {
            if (s.dbg) s.log("Testing split on continuous column " + name + " using " + text(mode));
            // Once this check has passed, the column has at least two different values, which the
            // mean used further down relies on.
            if (truthy(dataset.attr("all_identical")(feature, segment, py::arg("mask") = mask))) {
                s.log("No split");
            } else {
                py::list c_quantiles;
                py::object row_values = py::list();
                if (common::compare(mode, S.PERCENTILES, Py_EQ)) {
                    py::object count = builtin("float")(node.attr("number_of_samples"));
                    // A negative smallest size sets no limit, as 0 does.
                    py::object least = py::float_(min_rows_value(self.attr("min_samples")));
                    PyObject* q = PyNumber_TrueDivide(least.ptr(), count.ptr());
                    if (!q) throw py::error_already_set();
                    py::object step = builtin("max")(py::reinterpret_steal<py::object>(q), py::float_(0.01));
                    if (s.dbg) s.log("Quantile Step = " + text(step));
                    // The loop stops before `k`, leaving out the top quantile, which would put
                    // every row on the left. A step of 0.25 gives k = 4 and the quantiles 0.25,
                    // 0.5 and 0.75. A step of 0.6 gives k = 1 and no quantile at all.
                    double k = std::floor(1.0 / step.cast<double>());
                    for (long i = 1; i < static_cast<long>(k); ++i) c_quantiles.append(py::int_(i) * step);
                    py::object values = dataset.attr("quantiles")(feature, c_quantiles, segment, py::arg("mask") = mask);
                    // Sorts the values and drops repeats: in a column where one value is frequent,
                    // several quantiles fall on it, and each distinct cut needs scoring once.
                    row_values = cached_attr("numpy", "unique")(cached_attr("numpy", "array")(values));
                } else {
                    // Serves the log line below; the cut itself is computed by the median branch,
                    // because `row_values` is still empty.
                    c_quantiles.append(py::float_(0.5));
                }
                if (s.dbg) s.log("Quantiles = " + text(c_quantiles));
                // Reached in any mode other than percentiles, and also in percentile mode when the
                // quantile step produced no value.
                if (py::len(row_values) == 0) {
                    py::object split_value = dataset.attr("median")(feature, segment, py::arg("mask") = mask);
                    py::object top = dataset.attr("feature_max")(feature, segment, py::arg("mask") = mask);
                    // A cut at the maximum sends every row left, since the left side is "<=". The
                    // mean of values that differ lies below the maximum. For 1, 5, 5 the median is
                    // 5, equal to the maximum, so the cut becomes about 3.67 and separates 1 from
                    // the two fives.
                    if (common::compare(split_value, top, Py_EQ))
                        split_value = dataset.attr("mean")(feature, segment, py::arg("mask") = mask);
                    py::list one;
                    one.append(split_value);
                    row_values = one;
                }
                if (s.dbg) s.log(name + " split values = " + text(row_values) + " , " + std::to_string(py::len(row_values)));
                // A quantile, median or mean can itself come back missing; such a cut would
                // compare with nothing, so it is not scored.
                for (auto v : row_values)
                    if (!common::is_missing(v)) s.evaluate("score_split_continuous", feature, v, true);
            }
        }
        if (s.dbg) s.log("Best Split '" + text(s.best_split) + "'");
    }
    return s.best_split;
}

// ---------------------------------------------------------------------------------------------
// Growth
// ---------------------------------------------------------------------------------------------

py::object create_split_node(py::object self, py::object node, py::object value, py::object symbol,
                             py::object column) {
    // Makes one child of `node`. The mask is written from the raw value, which the dataset can
    // compare with its stored data, while the segment name shows the value as `get_real_name`
    // gives it, such as the label of an encoded category.
    std::string sym = text(symbol);
    bool test = sym == common::kMissingSymbol || sym == common::kPresentSymbol;  // names no value
    // The missing and present tests have no value to show, so `get_real_name` is not asked to
    // translate None.
    std::string shown = test ? std::string() : text(self.attr("get_real_name")(column, value));
    std::string condition = common::split_conditions(node, column, symbol, value).first;
    std::string parent_name = text(node.attr("segment_name"));
    std::string name_clause = common::rule_clause(column, text(symbol), shown);
    std::string name = parent_name.empty() ? name_clause : parent_name + " and " + name_clause;
    py::object logger = self.attr("logger");
    if (common::debug_enabled(logger)) common::debug(logger, "Creating split " + name);
    py::str cond(condition);
    // The child refers to the tree's whole dataset, not to a subset held by its parent. Its mask
    // alone selects its rows and so has to carry every condition on the path from the root.
    return st().tree_node(py::arg("x_dataset") = self.attr("x"), py::arg("x_mask") = cond,
                          py::arg("y_dataset") = self.attr("y"),
                          py::arg("y_mask") = truthy(self.attr("disjoint_mask")) ? py::object(cond) : none(),
                          py::arg("depth") = py::object(node.attr("depth")) + py::int_(1), py::arg("segment_name") = py::str(name),
                          py::arg("dataset_segment") = self.attr("dataset_segment"));
}

// Whether a row of the node has no value of the feature, in the dataset or (a tree comparing two
// datasets) in the second one.
bool node_misses_values(py::handle self, py::handle node, py::handle feature) {
    // `build` uses the answer to choose the right child's operator. The first dataset is read
    // first, and the second only if the first has no missing value, since each check loads the
    // feature's values for the node.
    py::object segment = self.attr("dataset_segment");
    auto misses = [&](py::handle dataset, py::handle condition) {
        py::object values = dataset.attr("get_segment_data")(py::arg("name") = feature, py::arg("dataset_segment") = segment,
                                                             py::arg("mask") = condition);
        return truthy(mod("pandas").attr("isna")(values).attr("any")());
    };
    if (misses(node.attr("x_dataset"), node.attr("x_mask"))) return true;
    py::object y = node.attr("y_dataset"), y_mask = node.attr("y_mask");
    if (!truthy(self.attr("disjoint_mask")) || y.is_none()) return false;
    return misses(y, y_mask.is_none() ? py::object(py::str("")) : y_mask);  // the root: every row
}

py::object build(py::object self) {
    py::object x = self.attr("x");
    // The callbacks capture `self` and `x` by reference. This holds because `grow` is called
    // within this function, while both are alive; the steps must not be kept after it returns.
    common::GrowthSteps steps;
    steps.family = common::Family::Dataset;
    steps.root = [&] {
        return truthy(self.attr("disjoint_mask"))
                   ? st().tree_node(py::arg("x_dataset") = x, py::arg("y_dataset") = self.attr("y"),
                                    py::arg("dataset_segment") = self.attr("dataset_segment"))
                   : st().tree_node(py::arg("x_dataset") = x, py::arg("dataset_segment") = self.attr("dataset_segment"));
    };
    steps.read = [](py::handle best) {
        auto parts = common::unpack(best, 6);
        return common::Split{parts[2], parts[3], parts[4], parts};
    };
    steps.children = [&](py::handle node, const common::Split& split, py::object& left, py::object& right) {
        auto child_scores = common::unpack(split.parts[5], 2);
        // The right child holds every other row of the node, as the split was scored: where a row of
        // the node has no value of the feature, its condition is the negation of the left child's.
        const char *left_op, *right_op;
        // Must come before the plain categorical case: a missing value is also a value of a
        // categorical feature, and would otherwise be written as an equality with None.
        if (truthy(x.attr("is_categorical_feature")(split.feature)) && common::is_missing(split.value)) {
            left_op = common::kMissingSymbol;  // the rows without a value, and those with one
            right_op = common::kPresentSymbol;
        } else if (truthy(x.attr("is_categorical_feature")(split.feature))) {
            left_op = "==";
            right_op = node_misses_values(self, node, split.feature) ? "not ==" : "!=";
        } else if (truthy(x.attr("is_continuous_feature")(split.feature))) {
            left_op = "<=";
            // A missing number satisfies neither "<=" nor ">". For rows 1, 2 and missing, cut at
            // 1, the children "<= 1" and "> 1" would hold one row each and lose the third; "not <=
            // 1" holds 2 and the missing row. The plainer ">" is written where nothing is missing.
            right_op = node_misses_values(self, node, split.feature) ? "not <=" : ">";
        } else {
            return false;  // a feature of neither kind: the node stays a leaf
        }
        // Looked up on `self`, so an override builds both children. The scores found during the
        // search are copied on, left first, and are not computed again here.
        left = self.attr("create_split_node")(node, split.value, left_op, split.feature);
        left.attr("score") = child_scores[0];
        right = self.attr("create_split_node")(node, split.value, right_op, split.feature);
        right.attr("score") = child_scores[1];
        return true;
    };
    // A child is empty only if neither compared dataset has a row for it. With `disjoint_mask` and
    // a second dataset, a category found only in the second one gives a child with 0 samples that
    // still counts as holding rows. The second count runs only after the first proves to be 0.
    steps.holds_no_row = [&](py::handle child) {
        py::int_ zero(0);
        if (!common::compare(child.attr("number_of_samples"), zero, Py_EQ)) return false;
        py::object y = child.attr("y_dataset");
        if (!truthy(self.attr("disjoint_mask")) || y.is_none()) return true;
        py::object counted = y.attr("filter_count")(child.attr("y_mask"), self.attr("dataset_segment"));
        return common::compare(counted, zero, Py_EQ);
    };
    common::grow(self, steps);
    return none();
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

struct Ann {
    // Type annotations for the method signatures, built once in `init` and shared by the three
    // class makers. `six` describes the tuple that `find_best_split` returns.
    py::object str, int_, bool_, any, dataset, opt_dataset, opt_str, opt_int, segment, split_mode, node, summary_dict,
        opt_float, six;
};

// Body of the abstract methods that have no shared behaviour to offer: calling one through
// `super()` gives None.
py::object no_body(Args&) { return none(); }

py::object make_tree_node(const Ann& t) {
    const char* cls = "TreeNode";
    py::dict ns;
    ns["__doc__"] = none();
    ns["__init__"] = method(kModule, cls, "__init__",
                            {p("self"), p("x_dataset").ann(t.dataset), p("x_mask", "").ann(t.str),
                             p("y_dataset").def(none()).ann(t.opt_dataset), p("y_mask").def(none()).ann(t.opt_str),
                             p("depth", 0).ann(t.int_), p("segment_name", "").ann(t.str),
                             p("dataset_segment").def(st().ALL).ann(t.segment),
                             p("number_of_samples").def(none()).ann(t.opt_int)},
                            node_init);
    ns["isleaf"] = method(kModule, cls, "isleaf", {p("self")}, [](Args& a) {
        return py::object(py::bool_(py::len(a[0].attr("child_indices")) == 0));
    }, nullptr, t.bool_);
    return make_class(kModule, cls, py::tuple(), ns);
}

py::object make_base_tree(const Ann& t) {
    const char* cls = "BaseDecisionTree";
    // Puts `self` in front of the listed parameters, so in each body `a[0]` is the tree and the
    // first listed parameter is `a[1]`.
    auto fn = [&](const char* name, std::vector<Param> params, Impl impl, py::object returns = py::object()) {
        params.insert(params.begin(), p("self"));
        return method(kModule, cls, name, std::move(params), std::move(impl), nullptr, std::move(returns));
    };
    auto node = [&] { return p("anode").ann(t.node); };
    py::dict ns;
    ns["__doc__"] = "Abstract decision tree";
    ns["__init__"] = fn("__init__",
                        {p("x").ann(t.dataset), p("y").def(none()).ann(t.opt_dataset), p("min_samples", 2).ann(t.int_),
                         p("max_depth", -1).ann(t.int_), p("disjoint_mask", false).ann(t.bool_),
                         p("dataset_segment").def(st().ALL).ann(t.segment),
                         p("cont_split_mode").def(st().PERCENTILES).ann(t.split_mode), p_kwargs()},
                        base_init);
    // Lets every feature take part; a subclass overrides this to keep columns out of the search.
    ns["is_split_feature"] = fn("is_split_feature", {p("acolumn").ann(t.str)},
                                [](Args&) { return py::object(py::bool_(true)); }, t.bool_);
    ns["calculate_score"] = abstract(fn("calculate_score", {node()}, no_body, t.any));
    ns["better_split_score"] = abstract(fn(
        "better_split_score",
        {p("ascore1"), p("ascore2"), p("split1").def(none()), p("split2").def(none())},
        [](Args& a) {
            // Strictly greater, so a tie keeps the earlier split. The raw comparison result is
            // returned, and `evaluate` reduces it to true or false.
            PyObject* r = PyObject_RichCompare(a[1].ptr(), a[2].ptr(), Py_GT);
            if (!r) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        },
        t.bool_));
    std::vector<Param> scorer = {node(), p("split_value").ann(t.any), p("split_feature").ann(t.str)};
    ns["score_split_categorical"] = abstract(fn("score_split_categorical", scorer, no_body));
    ns["score_split_continuous"] = abstract(fn("score_split_continuous", scorer, no_body));
    ns["find_best_split"] = fn("find_best_split", {node()}, [](Args& a) { return find_best_split(a[0], a[1]); },
                               typing_attr("Optional")[t.six]);
    ns["stop_split"] = fn("stop_split", {node()}, [](Args& a) {
        // A node with exactly `min_samples` rows stops as well: with the default of 2, a node of 2
        // rows is not split and one of 3 may be. The threshold tree replaces this rule.
        PyObject* r = PyObject_RichCompare(a[1].attr("number_of_samples").ptr(), a[0].attr("min_samples").ptr(), Py_LE);
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }, t.bool_);
    ns["get_real_name"] = abstract(fn("get_real_name", {p("afeature").ann(t.str), p("avalue")},
                                      [](Args& a) { return py::object(py::str(a[2])); }, t.str));
    // By default a segment is a leaf. The threshold tree asks `exceeds_threshold` instead, so an
    // inner node can qualify there too.
    ns["is_node_segment_valid"] = abstract(fn("is_node_segment_valid", {node()},
                                              [](Args& a) { return a[1].attr("isleaf")(); }, t.bool_));
    ns["simplify_segment_name"] = fn("simplify_segment_name", {p("asegment_name").ann(t.str)},
                                     [](Args& a) { return a[1]; }, t.str);
    ns["get_title"] = fn("get_title", {}, [](Args&) { return py::object(py::str("Abstract Decision Tree")); }, t.str);
    ns["create_split_node"] = fn("create_split_node",
                                 {node(), p("asplit_value"), p("split_symbol").ann(t.str), p("column_name").ann(t.str)},
                                 [](Args& a) { return create_split_node(a[0], a[1], a[2], a[3], a[4]); }, t.node);
    ns["build_decision_tree"] = fn("build_decision_tree", {}, [](Args& a) { return build(a[0]); });
    ns["get_segments"] = fn("get_segments", {p("simplify", true).ann(t.bool_)}, [](Args& a) {
        return py::object(common::collect_segments(a[0], truthy(a[1]), false, false, common::Family::Dataset));
    }, t.summary_dict);
    ns["get_all_segments"] = fn("get_all_segments", {p("simplify", true).ann(t.bool_), p("include_segments_below_min", false)},
                                [](Args& a) {
                                    return py::object(common::collect_segments(a[0], truthy(a[1]), true, truthy(a[2]),
                                                                               common::Family::Dataset));
                                },
                                t.summary_dict);
    ns["as_dot"] = fn("as_dot", {}, [](Args& a) {
        return py::object(py::str(common::dot_text(a[0], common::Family::Dataset)));
    }, t.str);
    ns["exceeds_threshold"] = abstract(fn("exceeds_threshold", {node()},
                                          [](Args&) { return py::object(py::bool_(true)); }, t.bool_));
    // The metaclass makes Python refuse to create an instance while a method marked abstract has
    // no override; the marks would have no effect under a plain class.
    return make_class(kModule, cls, py::tuple(), ns, cached_attr("abc", "ABCMeta"));
}

py::object make_kirv_tree(const Ann& t, py::object base) {
    const char* cls = "KirvBaseDecisionTree";
    auto fn = [&](const char* name, std::vector<Param> params, Impl impl, py::object returns = py::object()) {
        params.insert(params.begin(), p("self"));
        return method(kModule, cls, name, std::move(params), std::move(impl), nullptr, std::move(returns));
    };
    auto node = [&] { return p("anode").ann(t.node); };
    auto yes = [](bool b) { return py::object(py::bool_(b)); };
    py::dict ns;
    ns["__doc__"] = none();
    ns["__init__"] = fn("__init__",
                        {p("x").ann(t.dataset), p("y").def(none()).ann(t.opt_dataset), p("threshold", 0.5),
                         p("stop_min_threshold").def(none()).ann(t.opt_float),
                         p("stop_max_threshold").def(none()).ann(t.opt_float), p("min_samples", 2).ann(t.int_),
                         p("max_depth", -1).ann(t.int_), p("maximize", true).ann(t.bool_),
                         p("find_most_granular", false).ann(t.bool_), p("dataset_segment").def(st().ALL).ann(t.segment),
                         p("cont_split_mode").def(st().PERCENTILES).ann(t.split_mode), p_kwargs()},
                        kirv_init);
    ns["better_split_score"] = fn(
        "better_split_score", {p("ascore1"), p("ascore2"), p("split1").def(none()), p("split2").def(none())},
        [yes](Args& a) { return yes(common::better_split(a[0], a[1], a[2], a[3], a[4], true)); }, t.bool_);
    ns["get_real_name"] = fn("get_real_name", {p("afeature").ann(t.str), p("avalue")}, [](Args& a) {
        return py::object(py::str(common::real_name(a[0], a[1], a[2])));
    }, t.str);
    ns["simplify_segment_name"] = fn(
        "simplify_segment_name", {p("asegment_name").ann(t.str), p("quote_cat", false).ann(t.bool_)},
        [](Args& a) {
            py::object x = a[0].attr("x");
            return py::object(py::str(common::simplify_rule(a[0], a[1], x.attr("categorical_features"),
                                                            x.attr("continuous_features"),
                                                            a[0].attr("_incomplete_cat_sets"))));
        },
        t.str);
    ns["stop_split"] = fn("stop_split", {node()}, [yes](Args& a) { return yes(common::threshold_stop(a[0], a[1], true)); },
                          t.bool_);
    // The one scoring method a concrete tree writes for both kinds of feature. `calculate_score`
    // also remains abstract in this class, so a usable tree has to supply both.
    ns["score_split"] = abstract(fn("score_split",
                                    {node(), p("split_value").ann(t.any), p("split_feature").ann(t.str),
                                     p("split_symbol").ann(t.str)},
                                    no_body));
    // Adapts the two scorers that the search calls to `score_split`, adding the comparison of the
    // left child. Symbol and kind are captured by value because the returned function outlives
    // this call. For a category value of None the symbol becomes the missing test, matching the
    // left child that `build` makes for the same split.
    auto forward = [](const char* symbol, bool categorical) {
        return [symbol, categorical](Args& a) {
            // A category value that is missing stands for the rows without a value.
            bool test = categorical && common::is_missing(a[2]);
            return a[0].attr("score_split")(a[1], py::arg("split_feature") = a[3], py::arg("split_value") = a[2],
                                             py::arg("split_symbol") = test ? common::kMissingSymbol : symbol);
        };
    };
    std::vector<Param> scorer = {node(), p("split_value").ann(t.any), p("split_feature").ann(t.str)};
    ns["score_split_categorical"] = fn("score_split_categorical", scorer, forward("==", true));
    ns["score_split_continuous"] = fn("score_split_continuous", scorer, forward("<=", false));
    ns["exceeds_threshold"] = fn("exceeds_threshold", {node()},
                                 [yes](Args& a) { return yes(common::exceeds_threshold(a[0], a[1])); }, t.bool_);
    // Goes through the instance, so a subclass that changes `exceeds_threshold` changes which
    // nodes are reported without overriding this method as well.
    ns["is_node_segment_valid"] = fn("is_node_segment_valid", {node()},
                                     [](Args& a) { return a[0].attr("exceeds_threshold")(a[1]); }, t.bool_);
    ns["has_valid_children"] = fn("has_valid_children", {node()},
                                  [yes](Args& a) { return yes(common::has_valid_children(a[0], a[1])); }, t.bool_);
    return make_class(kModule, cls, py::make_tuple(base), ns);
}

void init(py::module_& m) {
    State& S = st();
    S.segment = import_from("kirv.datasets.abstract_dataset", "DatasetSegment");
    S.ALL = S.segment.attr("ALL");
    S.VALIDATION = S.segment.attr("VALIDATION");
    S.TRAINING = S.segment.attr("TRAINING");
    S.TESTING = S.segment.attr("TESTING");
    py::object dataset = import_from("kirv.datasets.abstract_dataset", "AbstractDataset");
    py::object summary = import_from("kirv.algorithms.segment_types", "SegmentSummary");
    py::object summary_dict = import_from("kirv.algorithms.segment_types", "SegmentSummaryDict");
    m.attr("AbstractDataset") = dataset;
    m.attr("DatasetSegment") = S.segment;
    m.attr("SegmentSummary") = summary;
    m.attr("SegmentSummaryDict") = summary_dict;

    // The search compares the mode with PERCENTILES alone; any other value gets the single median
    // cut.
    S.split_mode = make_enum(kModule, "SplitMode", {{"PERCENTILES", py::int_(0)}, {"MEDIAN", py::int_(1)}});
    S.PERCENTILES = S.split_mode.attr("PERCENTILES");

    Ann t;
    py::object Optional = typing_attr("Optional");
    t.str = builtin("str");
    t.int_ = builtin("int");
    t.bool_ = builtin("bool");
    t.any = typing_attr("Any");
    t.dataset = dataset;
    t.opt_dataset = Optional[dataset];
    t.opt_str = Optional[t.str];
    t.opt_int = Optional[t.int_];
    t.opt_float = Optional[builtin("float")];
    t.segment = S.segment;
    t.split_mode = S.split_mode;
    // A name in text, since the node class does not exist yet when the annotations are gathered.
    t.node = py::str("TreeNode");
    t.summary_dict = summary_dict;
    py::object pair = typing_attr("Tuple")[py::make_tuple(t.int_, t.int_)];
    t.six = typing_attr("Tuple")[py::make_tuple(Optional[pair], Optional[pair], t.str, t.any, t.any,
                                                typing_attr("Tuple")[py::make_tuple(t.any, t.any)])];

    // The order matters from here: the base tree has to exist before the threshold tree can name
    // it as its base, and `kirv_init` later calls the constructor of the class stored in
    // `S.base_tree`.
    S.tree_node = make_tree_node(t);
    m.attr("TreeNode") = S.tree_node;
    m.attr("SplitMode") = S.split_mode;
    S.base_tree = make_base_tree(t);
    m.attr("BaseDecisionTree") = S.base_tree;
    m.attr("KirvBaseDecisionTree") = make_kirv_tree(t, S.base_tree);
}

}  // namespace

KIRV_MODULE("kirv.algorithms.abstract_dataset_decision_tree", init);

}  // namespace kirv::algorithms::abstract_dataset_decision_tree
