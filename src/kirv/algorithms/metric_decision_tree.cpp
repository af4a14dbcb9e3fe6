// The metric segment tree over data frames: segments of a classifier's rows on which a metric (or the
// metric's difference between the privileged and the unprivileged group) is unusually high or low.
//
// The model predicts once, over every row, when the tree is made. With a built-in rate metric the
// rows' contributions to the rate (correct predictions, actual and predicted outcomes, group
// membership) are read once per build from NumPy's element-wise comparisons, and every cut point of a
// column is scored in one sorted sweep of counts; any other metric is called on each candidate's
// rows, as a subclass or a user metric expects.
#include "kirv/algorithms/frame_tree.hpp"
#include "interp/counts.hpp"
#include "interp/distinct.hpp"

#include "core/rca_scores.hpp"
#include "kirv/algorithms/tree_common.hpp"
#include "kirv/numeric_column.hpp"
#include "kirv/pipelines/steps_common.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <list>

namespace kirv::algorithms::metric_decision_tree {

namespace py = pybind11;
using namespace kirv::interp;
using namespace kirv::algorithms::frame_tree;
namespace common = kirv::algorithms::common;
namespace rca = kirv::core::rca_scores;
namespace sweep = kirv::core::split_sweep;
using common::text;

namespace {

// Adds metric scoring to the base decision tree and builds the Python class that carries it. A
// score request first looks for a plan: the predictions, labels and group membership turned into
// plain buffers with a scorer over them, kept for the build. When no plan applies, the node's rows
// are selected, narrowed by a mask if one is given, and handed to the metric as keyword arguments.
// Both routes read attributes that tree_init sets, so construction has to finish first, and init
// has to fill the shared State before a tree is made.
const char* kModule = "kirv.algorithms.metric_decision_tree";
const char* kClass = "KirvMetricDecisionTree";
constexpr std::size_t kMemoSize = 32;

// The keys of the configuration handed to the metric, in this order, when present.
const char* const kGroupKeys[] = {"positive_outcome_label", "negative_outcome_label", "privileged", "unprivileged"};

// A built-in rate metric: what it is a ratio of, the outcome it compares with, and the registered
// metric whose value it reports (null: its own).
struct BuiltIn {
    // Serves both as the attribute looked up in kirv.metrics and as the name asked of the
    // calculation handlers, so it has to match the registered metric exactly.
    const char* name;
    rca::Rate rate;
    // A key of the tree's configuration, not the outcome itself; null for accuracy, which compares
    // predictions with labels alone.
    const char* outcome;
    const char* delegate;
};

// The order matters: State::built_ins is filled in parallel, and plan_for finds the delegates
// true_pos_rate and true_neg_rate at the fixed positions 1 and 2. A row inserted before them
// shifts both positions.
const BuiltIn kBuiltIns[] = {
    {"accuracy", rca::Rate::Accuracy, nullptr, nullptr},
    {"true_pos_rate", rca::Rate::TruePos, "positive_outcome_label", nullptr},
    {"true_neg_rate", rca::Rate::TrueNeg, "negative_outcome_label", nullptr},
    {"demographic_parity", rca::Rate::Positive, "positive_outcome_label", nullptr},
    {"equal_odds_tpr", rca::Rate::TruePos, "positive_outcome_label", "true_pos_rate"},
    {"equal_odds_tnr", rca::Rate::TrueNeg, "negative_outcome_label", "true_neg_rate"},
    {"equal_opportunity", rca::Rate::TruePos, "positive_outcome_label", "true_pos_rate"},
};

// Python objects looked up by init. plan_for compares a tree's metric with them by identity, so a
// caller's function that merely shares a built-in's name is still called as a metric of its own.
struct State {
    py::object base;  // KirvBaseDecisionTree
    py::object tree;
    py::object metric_diff;
    std::vector<py::object> built_ins;  // the registered metrics of kBuiltIns, in that order
    py::object fairness;                // the registered individual fairness metric
};

State& st() {
    // Allocated once and never deleted: a static object's destructor would release these Python
    // references at process exit, when the interpreter may already be gone.
    static State* s = new State;
    return *s;
}

py::object none() { return py::none(); }

// ---------------------------------------------------------------------------------------------
// Selections of a node's rows, remembered per tree for the 32 most recently used nodes
// ---------------------------------------------------------------------------------------------

struct Memos {
    // One list per Selection value, used as its index, with pairs of node and selected rows, the
    // most recently used first. A new Selection needs a longer array.
    std::list<std::pair<py::object, py::object>> lists[3];
};

// The memos live in a capsule in the tree's own instance dictionary, so they are freed with the
// tree and each tree has its own. The reference returned is valid only while that dictionary entry
// stays in place.
Memos& memos_of(py::handle tree) {
    PyObject* dict = PyObject_GenericGetDict(tree.ptr(), nullptr);
    if (!dict) throw py::error_already_set();
    auto d = py::reinterpret_steal<py::object>(dict);
    // A borrowed reference, null when the key is absent; it must not be released here.
    PyObject* found = PyDict_GetItemString(d.ptr(), "_selection_memos");
    if (!found) {
        auto* memos = new Memos();
        // The capsule owns the memos from here on: if storing it fails, its destructor frees them
        // as the exception leaves, and otherwise the dictionary's reference keeps them alive after
        // this function returns.
        py::capsule c(memos, [](void* p) { delete static_cast<Memos*>(p); });
        if (PyDict_SetItemString(d.ptr(), "_selection_memos", c.ptr()) != 0) throw py::error_already_set();
        return *memos;
    }
    return *static_cast<Memos*>(py::reinterpret_borrow<py::capsule>(found).get_pointer());
}

enum Selection { kPredictions = 0, kProtected = 1, kTarget = 2 };

// Finds the node by identity, not equality. The list holds a strong reference to each node, so a
// remembered address cannot be reused by another node while its entry exists. The node is the
// whole key: a result stays as first computed until it is pushed out.
py::object remembered(py::handle tree, Selection which, py::handle node, const std::function<py::object()>& compute) {
    auto& list = memos_of(tree).lists[which];
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->first.is(node)) {
            // Relinks the entry at the front without copying it, which keeps the list in order of
            // use.
            list.splice(list.begin(), list, it);
            return list.front().second;
        }
    // Runs before the list is changed, so an exception from the selection leaves nothing
    // remembered.
    py::object result = compute();
    list.emplace_front(py::reinterpret_borrow<py::object>(node), result);
    // With 32 nodes held, a 33rd makes the size 33 and the entry at the back, the least recently
    // used one, is dropped.
    if (list.size() > kMemoSize) list.pop_back();
    return result;
}

py::object at_rows(py::handle values, py::handle node) {
    // The conversion lets predictions or group values given as a plain list be indexed by the
    // node's row selection too.
    return mod("numpy").attr("asarray")(values)[node.attr("x_int_mask")];
}

py::object get_predictions(py::handle self, py::handle node) {
    py::object predictions = self.attr("predictions");
    // Tested before the memo, so the absence of predictions is never remembered for a node.
    if (predictions.is_none()) return none();
    return remembered(self, kPredictions, node, [&] { return at_rows(predictions, node); });
}

py::object get_protected(py::handle self, py::handle node) {
    return remembered(self, kProtected, node, [&] { return at_rows(self.attr("protected"), node); });
}

py::object get_target(py::handle self, py::handle node) {
    return remembered(self, kTarget, node, [&] {
        // Takes column 0 of the node's labels, the same single target column that plan_for reads
        // for the native scores.
        return py::object(self.attr("get_y_masked")(node)[py::make_tuple(py::slice(none(), none(), none()), 0)]);
    });
}

// ---------------------------------------------------------------------------------------------
// Scores through the metric
// ---------------------------------------------------------------------------------------------

py::object score_masked_segment(py::handle self, py::handle node, py::handle masked) {
    py::object np = mod("numpy");
    // A null object stands for no mask and leaves the selections whole. The mask counts positions
    // within the node, not within the frame: for a node of 5 rows, true at positions 0 and 2 keeps
    // the node's first and third rows.
    py::object mask = masked.is_none() ? py::object() : np.attr("asarray")(masked, py::arg("dtype") = "bool");
    auto narrowed = [&](py::object v) { return (!mask || v.is_none()) ? v : py::object(v[mask]); };
    py::dict kw;
    kw["data"] = narrowed(self.attr("get_x_masked")(node));
    kw["pred"] = narrowed(self.attr("get_predictions")(node));
    kw["label"] = narrowed(self.attr("get_target")(node));
    // Left out altogether when the tree has no protected values, so a metric without that
    // parameter can still be called.
    if (!py::object(self.attr("protected")).is_none()) kw["protected"] = narrowed(self.attr("get_protected")(node));
    py::dict config = self.attr("config");
    for (const char* key : kGroupKeys)
        if (config.contains(key)) kw[key] = config[key];
    py::object metric = self.attr("metric");
    py::object result;
    // For a difference between groups the metric becomes an argument of metric_diff, but the
    // result is still looked up under the metric's own name below.
    if (truthy(self.attr("use_metric_diff"))) {
        kw["metric"] = metric;
        result = st().metric_diff(**kw);
    } else {
        result = metric(**kw);
    }
    return result[metric.attr("__name__")];
}

// ---------------------------------------------------------------------------------------------
// Native scoring of the built-in rate metrics
// ---------------------------------------------------------------------------------------------

struct Buffers {
    std::vector<std::uint8_t> num, den, priv, unpriv;
};

// A boolean array of `n` entries as bytes; false when the value is not one.
bool bytes_of(py::handle value, std::size_t n, std::vector<std::uint8_t>& out) {
    py::object np = mod("numpy");
    // An element-wise comparison that cannot be carried out may answer with something other than
    // an array. Returning false makes the caller give up its plan, and the metric is called
    // instead.
    if (!py::isinstance(value, np.attr("ndarray"))) return false;
    py::array a = py::reinterpret_borrow<py::array>(value);
    if (a.ndim() != 1 || static_cast<std::size_t>(a.shape(0)) != n || a.dtype().kind() != 'b') return false;
    // A view with strides would not lie in one block, and the copy below reads n consecutive
    // bytes.
    auto c = np.attr("ascontiguousarray")(a, py::arg("dtype") = "bool").cast<py::array_t<bool>>();
    out.assign(reinterpret_cast<const std::uint8_t*>(c.data()), reinterpret_cast<const std::uint8_t*>(c.data()) + n);
    return true;
}

py::object equal(py::handle a, py::handle b) {
    // The comparison's result is returned as it is, without taking its truth value, since for
    // arrays it is one boolean per row. Its shape and type are left for bytes_of to check.
    PyObject* r = PyObject_RichCompare(a.ptr(), interp::comparable(b).ptr(), Py_EQ);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Individual fairness compared between the groups, from the features as plain finite numbers (the
// form its encoding passes unchanged); any other features are encoded per candidate by the metric.
std::optional<SweepPlan> fairness_plan(py::handle self) {
    if (!truthy(self.attr("use_metric_diff"))) return std::nullopt;
    py::object np = mod("numpy");
    py::object ndarray = np.attr("ndarray");
    if (!require("kirv.metrics").attr("get_calculation_handler")("metric_diff", ndarray).is_none()) return std::nullopt;
    py::object predictions = self.attr("predictions"), prot = self.attr("protected"), x = self.attr("x");
    if (predictions.is_none() || prot.is_none() || !py::isinstance(x, ndarray)) return std::nullopt;
    Engine& e = engine(self);
    const std::size_t n = rows_of(e, Side::X);
    py::array xa = py::reinterpret_borrow<py::array>(x);
    if (xa.ndim() != 2 || static_cast<std::size_t>(xa.shape(0)) != n || xa.shape(1) < 1 || n >= (std::size_t(1) << 32) ||
        xa.dtype().kind() != 'f' || xa.dtype().itemsize() != 8)
        return std::nullopt;
    // Infinite or huge numbers: the standardisation would overflow, and the metric's checks answer.
    if (!truthy(np.attr("all")(np.attr("less")(np.attr("abs")(xa), 1e100)))) return std::nullopt;
    py::array pred = np.attr("asarray")(predictions);
    if (pred.ndim() != 1 || static_cast<std::size_t>(pred.shape(0)) != n) return std::nullopt;
    const char k = pred.dtype().kind();
    if (numeric::names_classes(pred)) {
        // Two classes named by texts or objects score as the classes coded 0 and 1 (either way round);
        // more classes, or rows without a prediction, are scored by the metric itself.
        py::tuple factorized = interp::factorize(pred);
        // Texts such as "no" and "yes" become 0 and 1 in the order the factorization gives them; a
        // third class ends the plan.
        if (py::len(factorized[1]) > 2) return std::nullopt;
        py::array codes = factorized[0];
        if (truthy(np.attr("any")(codes.attr("__lt__")(0)))) return std::nullopt;
        pred = codes;
    } else if (!(k == 'b' || k == 'i' || k == 'u' || (k == 'f' && pred.dtype().itemsize() <= 8))) {
        return std::nullopt;
    }
    py::dict config = self.attr("config");
    auto configured = [&](const char* key) { return config.contains(key) ? py::object(config[key]) : none(); };
    // Copies owned by the plan, because the scorer keeps only raw pointers and the arrays
    // converted below are temporaries of this function.
    struct Data {
        std::vector<double> columns, pred;
        std::vector<std::uint8_t> priv, unpriv;
    };
    auto data = std::make_shared<Data>();
    prot = np.attr("asarray")(prot);
    py::object isin = np.attr("isin");
    // The two groups are tested independently, so a row may belong to neither. A group missing
    // from the configuration is tested as None.
    if (!bytes_of(isin(prot, interp::comparable(configured("privileged"))), n, data->priv) ||
        !bytes_of(isin(prot, interp::comparable(configured("unprivileged"))), n, data->unpriv))
        return std::nullopt;
    const std::size_t cols = static_cast<std::size_t>(xa.shape(1));
    // Column-major order puts each feature in one run: the value of row i in column j lies at j *
    // n + i, so with 4 rows, row 1 of column 2 is entry 9.
    py::array_t<double, py::array::f_style | py::array::forcecast> fx(xa);
    data->columns.assign(fx.data(), fx.data() + n * cols);
    py::array_t<double, py::array::c_style | py::array::forcecast> fp(pred);
    data->pred.assign(fp.data(), fp.data() + n);
    // The vectors must be complete by now: growing one later could move its storage and leave the
    // scorer's pointers dangling.
    auto scorer = std::make_shared<rca::FairnessScorer>(data->columns.data(), n, cols, data->pred.data(),
                                                        data->priv.data(), data->unpriv.data());
    // The deleter does nothing itself; its captured copies keep the scorer and its data alive for
    // as long as a plan holds the pointer.
    std::shared_ptr<sweep::Scorer> owned(scorer.get(), [scorer, data](sweep::Scorer*) {});
    return SweepPlan{owned, 2, false};
}

// Decides whether the tree's metric can be scored from counts and prepares the buffers if so. Each
// condition that is not met returns no plan, which is not an error: the callers then score through
// the metric itself.
std::optional<SweepPlan> plan_for(py::handle self) {
    const State& S = st();
    py::object metric = self.attr("metric");
    if (metric.is(S.fairness)) return fairness_plan(self);
    const BuiltIn* b = nullptr;
    for (std::size_t i = 0; i < S.built_ins.size(); ++i)
        if (metric.is(S.built_ins[i])) b = &kBuiltIns[i];
    if (!b) return std::nullopt;  // a metric of the caller's own: called on the rows
    py::module_ metrics = require("kirv.metrics");
    if (b->delegate) {
        const std::size_t j = std::string(b->delegate) == "true_pos_rate" ? 1 : 2;
        // The metric reports its delegate's value, so the counts stand for it only while the
        // module still holds the delegate registered at import. Once that attribute is replaced,
        // the replacement has to be called.
        if (!py::object(metrics.attr(b->delegate)).is(S.built_ins[j])) return std::nullopt;
    }
    // A calculation handler for the rows' type answers instead of the counts.
    py::object handler = metrics.attr("get_calculation_handler");
    py::object ndarray = mod("numpy").attr("ndarray");
    bool diff = truthy(self.attr("use_metric_diff"));
    // Null entries are skipped: a metric without a delegate, or a tree that scores no difference,
    // has fewer names to check.
    for (const char* name : {b->name, b->delegate, diff ? "metric_diff" : nullptr})
        if (name && !handler(name, ndarray).is_none()) return std::nullopt;
    py::object predictions = self.attr("predictions");
    if (predictions.is_none()) return std::nullopt;
    Engine& e = engine(self);
    std::size_t n = rows_of(e, Side::X);
    // Row i of the features, labels and predictions has to be the same row, so their lengths must
    // agree, and there must be a label column to read.
    if (rows_of(e, Side::Y) != n || py::len(self.attr("y_columns")) == 0) return std::nullopt;
    py::object np = mod("numpy");
    py::object pred = np.attr("asarray")(predictions);
    if (py::len(pred.attr("shape")) != 1 || py::len(pred) != n) return std::nullopt;
    py::object label = array(e, Side::Y, 0);
    py::dict config = self.attr("config");
    auto configured = [&](const char* key) { return config.contains(key) ? py::object(config[key]) : none(); };
    auto buffers = std::make_shared<Buffers>();
    py::object correct = equal(pred, label);
    // With predictions 1, 1, 0, 0, labels 1, 0, 1, 0 and positive label 1, accuracy marks rows 0
    // and 3 of 4. The true positive rate has rows 0 and 2 in the denominator and row 0 in the
    // numerator, 1/2. The positive rate marks rows 0 and 1 of 4.
    switch (b->rate) {
        case rca::Rate::Accuracy:
            if (!bytes_of(correct, n, buffers->num)) return std::nullopt;
            buffers->den.assign(n, 1);
            break;
        case rca::Rate::TruePos:
        case rca::Rate::TrueNeg: {
            py::object target = equal(label, configured(b->outcome));
            if (!bytes_of(target, n, buffers->den)) return std::nullopt;
            // Correct and of the wanted class. The denominator alone would also count the rows of
            // that class that were predicted wrongly.
            if (!bytes_of(np.attr("logical_and")(correct, target), n, buffers->num)) return std::nullopt;
            break;
        }
        case rca::Rate::Positive:
            if (!bytes_of(equal(pred, configured(b->outcome)), n, buffers->num)) return std::nullopt;
            buffers->den.assign(n, 1);
            break;
    }
    std::shared_ptr<rca::RateScorer> scorer;
    if (diff) {
        py::object prot = self.attr("protected");
        // A difference needs group membership; without it the question is left to metric_diff.
        if (prot.is_none()) return std::nullopt;
        prot = np.attr("asarray")(prot);
        py::object isin = np.attr("isin");
        if (!bytes_of(isin(prot, interp::comparable(configured("privileged"))), n, buffers->priv) ||
            !bytes_of(isin(prot, interp::comparable(configured("unprivileged"))), n, buffers->unpriv))
            return std::nullopt;
        scorer = std::make_shared<rca::RateScorer>(b->rate, buffers->num.data(), buffers->den.data(),
                                                   buffers->priv.data(), buffers->unpriv.data());
    } else {
        scorer = std::make_shared<rca::RateScorer>(b->rate, buffers->num.data(), buffers->den.data());
    }
    // The scorer reads the buffers: both live as long as the plan.
    std::shared_ptr<sweep::Scorer> owned(scorer.get(), [scorer, buffers](sweep::Scorer*) {});
    return SweepPlan{owned, 2, false};
}

std::optional<SweepPlan> cached_plan(py::handle self) {
    // The key names this kind of plan; plan_for runs only when none is kept for the build.
    return plan_per_build(self, "metric-plan", [&] { return plan_for(self); });
}

// The methods that scoring through the metric calls by attribute and that the native scores
// bypass. The same list goes to both scoring methods and to register_sweep, so they decide alike;
// a new overridable step of the metric route belongs here too.
const std::vector<std::string> kHooks = {"_score_masked_segment", "get_predictions", "get_protected", "get_target"};

// ---------------------------------------------------------------------------------------------
// Hooks
// ---------------------------------------------------------------------------------------------

py::object calculate_score(py::handle self, py::handle node) {
    // Tries the plan first and otherwise scores all the node's rows, calling by attribute so that
    // an override takes effect.
    if (auto plan = native_plan(self, kHooks)) return node_score(*plan, *node_rows(self, node));
    return self.attr("_score_masked_segment")(node);
}

void log_sides(py::handle self, py::handle feature, py::handle symbol, py::handle value, std::size_t nl, std::size_t nr,
               py::handle left, py::handle right) {
    py::object logger = self.attr("logger");
    // Returns before any text is built, since turning values into strings for each candidate would
    // cost time even with debug output off.
    if (!common::debug_enabled(logger)) return;
    std::string clause = text(feature) + " " + text(symbol) + " " + text(value);
    common::debug(logger, clause + " = " + std::to_string(nl) + " members not " + clause + " = " + std::to_string(nr) +
                              " members");
    common::debug(logger, "Score where " + clause + " is " + text(left));
    common::debug(logger, "Score where not (" + clause + " is " + text(right));
}

// Scores one candidate split, or returns None when either side has fewer than 2 rows. The plan is
// used if it can score this candidate; otherwise the metric is called once per side.
py::object score_split(py::handle self, py::handle node, py::handle split_feature, py::handle split_function,
                       py::handle split_value, py::handle split_symbol) {
    sweep::SplitRule rule{2, min_rows_value(self.attr("min_samples")), truthy(self.attr("maximize"))};
    sweep::Candidate c;
    auto plan = native_plan(self, kHooks);
    if (plan && candidate_scores(self, node, *plan, rule, split_feature, split_function, split_value, c)) {
        // Scored as the sweep scores it, so both searches pick the same splits.
        if (c.nl < 2 || c.nr < 2) return none();
        log_sides(self, split_feature, split_symbol, split_value, c.nl, c.nr, score_value(c.left), score_value(c.right));
        return score_value(c.split);
    }
    py::object np = mod("numpy");
    py::object lhs = np.attr("asarray")(split_rows(self, Side::X, node, split_feature, split_function, split_value),
                                        py::arg("dtype") = "bool");
    // The right side is the exact complement, so a row the test does not select lands there
    // whatever the reason, and nl + nr is the node's row count.
    py::object rhs = np.attr("logical_not")(lhs);
    std::size_t nl = np.attr("count_nonzero")(lhs).cast<std::size_t>(), nr = np.attr("count_nonzero")(rhs).cast<std::size_t>();
    if (nl < 2 || nr < 2) return none();
    py::object left = self.attr("_score_masked_segment")(node, lhs);
    py::object right = self.attr("_score_masked_segment")(node, rhs);
    log_sides(self, split_feature, split_symbol, split_value, nl, nr, left, right);
    // Returns one of the two score objects as the metric gave it, not a converted copy, or None
    // when the rule yields no score.
    return common::combine_sides(rule, left, right, nl, nr);
}

// ---------------------------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------------------------

py::object tree_init(Args& a) {
    py::object self = a[0];
    py::dict kw = common::keywords(a, {"x", "y", "continuous", "categorical", "threshold", "min_samples", "max_depth",
                                       "maximize", "find_most_granular"});
    // The base constructor runs before this class's attributes are set, so it cannot rely on them.
    // A further keyword that repeats one of the names above raises TypeError.
    common::call_init(st().base.attr("__init__"), self, kw, a.named("kwargs"), "KirvBaseDecisionTree.__init__");
    for (const char* name : {"protected", "metric", "model", "predictions", "use_metric_diff"})
        self.attr(name) = a.named(name);
    // Predictions that are given win: the model is then stored but not run. Only when both are
    // missing is the tree refused.
    py::object model = a.named("model"), predictions = a.named("predictions");
    if (model.is_none() && predictions.is_none())
        raise(PyExc_ValueError, "No model or model predictions provided in the config.");
    // The model predicts on the frame itself, so that models reading columns by name work.
    if (predictions.is_none()) self.attr("predictions") = steps::predictions(model, a.named("x"), kClass);
    return none();
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

py::object make_tree(py::object base, py::object accuracy, py::object node_type) {
    py::object str_t = builtin("str"), int_t = builtin("int"), float_t = builtin("float"), bool_t = builtin("bool");
    py::object any = typing_attr("Any"), List = typing_attr("List"), Optional = typing_attr("Optional"),
               Callable = typing_attr("Callable");
    py::object frame = mod("pandas").attr("DataFrame");
    py::object model_t = import_from("kirv.model", "Model");
    // Puts self in front of the listed parameters, so the implementations find it at a[0] and the
    // node at a[1].
    auto fn = [&](const char* name, std::vector<Param> params, Impl impl, py::object returns = py::object()) {
        params.insert(params.begin(), p("self"));
        return method(kModule, kClass, name, std::move(params), std::move(impl), nullptr, std::move(returns));
    };
    auto node = [&] { return p("anode").ann(node_type); };
    py::dict ns;
    ns["__doc__"] = none();
    ns["__init__"] = fn("__init__",
                        {p("x").ann(frame), p("y").ann(frame), p("metric").def(accuracy).ann(Callable),
                         p("model").def(none()).ann(Optional[model_t]), p("predictions").def(none()).ann(Optional[List]),
                         p("protected").def(none()).ann(Optional[List]), p("continuous").def(none()).ann(Optional[List[str_t]]),
                         p("categorical").def(none()).ann(Optional[List[str_t]]), p("maximize", true).ann(bool_t),
                         p("threshold", 0.5).ann(float_t), p("min_samples", 2).ann(int_t), p("max_depth", -1).ann(int_t),
                         p("use_metric_diff", false).ann(bool_t), p("find_most_granular", false).ann(bool_t), p_kwargs()},
                        tree_init);
    ns["get_predictions"] = fn("get_predictions", {node()}, [](Args& a) { return get_predictions(a[0], a[1]); }, any);
    ns["get_protected"] = fn("get_protected", {node()}, [](Args& a) { return get_protected(a[0], a[1]); }, any);
    ns["get_target"] = fn("get_target", {node()}, [](Args& a) { return get_target(a[0], a[1]); }, any);
    ns["calculate_score"] = fn("calculate_score", {node()}, [](Args& a) { return calculate_score(a[0], a[1]); }, any);
    ns["score_split"] = fn("score_split",
                           {node(), p("split_feature").ann(str_t), p("split_function").ann(Callable), p("split_value").ann(any),
                            p("split_symbol").ann(str_t)},
                           [](Args& a) { return score_split(a[0], a[1], a[2], a[3], a[4], a[5]); }, any);
    ns["_score_masked_segment"] = fn("_score_masked_segment",
                                     {node(), p("masked_segment").def(none()).ann(Optional[List[bool_t]])},
                                     [](Args& a) { return score_masked_segment(a[0], a[1], a[2]); }, float_t);
    ns["get_title"] = fn("get_title", {}, [](Args& a) {
        return py::object(py::str(text(a[0].attr("metric").attr("__name__")) + " metric RCA Decision Tree"));
    }, str_t);
    py::object tree = make_class(kModule, kClass, py::make_tuple(base), ns);
    // Gives the split search the same cached plan that calculate_score and score_split use, so a
    // candidate is scored alike on both paths.
    register_sweep(tree, kHooks, [](py::handle self) { return cached_plan(self); });
    return tree;
}

void init(py::module_& m) {
    State& S = st();
    m.attr("logging") = mod("logging");
    m.attr("np") = mod("numpy");
    m.attr("pd") = mod("pandas");
    for (const char* name : {"Any", "Callable", "List", "Optional"}) m.attr(name) = typing_attr(name);
    S.base = import_from("kirv.algorithms.abstract_decision_tree", "KirvBaseDecisionTree");
    py::object node_type = import_from("kirv.algorithms.abstract_decision_tree", "TreeNode");
    m.attr("KirvBaseDecisionTree") = S.base;
    m.attr("TreeNode") = node_type;
    py::module_ metrics = require("kirv.metrics");
    // Appended in table order, because plan_for uses a position in this list as a position in
    // kBuiltIns.
    for (const BuiltIn& b : kBuiltIns) S.built_ins.push_back(metrics.attr(b.name));
    S.metric_diff = metrics.attr("metric_diff");
    S.fairness = metrics.attr("individual_fairness");
    m.attr("accuracy") = metrics.attr("accuracy");
    m.attr("metric_diff") = S.metric_diff;
    m.attr("Model") = import_from("kirv.model", "Model");
    // Comes after the lookups above: the class derives from the base, and its signatures take the
    // default metric and the node type.
    S.tree = make_tree(S.base, metrics.attr("accuracy"), node_type);
    m.attr(kClass) = S.tree;
}

}  // namespace

KIRV_MODULE("kirv.algorithms.metric_decision_tree", init);

}  // namespace kirv::algorithms::metric_decision_tree
