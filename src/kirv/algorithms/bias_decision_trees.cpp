// The bias segment trees over data frames: segments where a feature stands in for the protected
// attribute (proxy), where a feature's association with the target differs between the privileged
// and the unprivileged group (correlation), and where the two groups' positive-outcome rates differ
// (skew).
//
// With the built-in measures, node and split scores are computed natively from per-row buffers made
// once per build, and the split search sweeps every cut point of a column at once; a tree with
// another measure, or a subclass replacing a scoring hook, is scored through its Python callables.
#include "kirv/algorithms/frame_tree.hpp"
#include "interp/counts.hpp"
#include "interp/distinct.hpp"

#include "core/scaled.hpp"
#include "core/tree_scores.hpp"
#include "kirv/algorithms/tree_common.hpp"

#include <pybind11/numpy.h>

#include <cmath>

namespace kirv::algorithms::bias_decision_trees {

namespace py = pybind11;
using namespace kirv::interp;
using namespace kirv::algorithms::frame_tree;
namespace common = kirv::algorithms::common;
namespace scores = kirv::core::tree_scores;
namespace sweep = kirv::core::split_sweep;
using common::text;

namespace {

const char* kModule = "kirv.algorithms.bias_decision_trees";

// Selects the branch in the shared scoring functions. Proxy scoring needs no group masks,
// Correlation needs the masks, the score feature and a measure, and Skew needs the masks and the
// positive outcome but no measure.
enum class Tree { Proxy, Correlation, Skew };

// Python objects fetched in `init`. The four measures are kept so that a tree's `measure` can be
// compared with them by identity.
struct State {
    py::object base;  // KirvBaseDecisionTree
    py::object pearsons, cramersv, rankbiserial, pointbiserial;
    py::object classes[3];
};

State& st() {
    // Allocated once and never deleted, so no destructor releases these Python references at
    // process exit, when the interpreter may already be gone.
    static State* s = new State;
    return *s;
}

py::object none() { return py::none(); }

py::object protected_name(py::handle tree) { return tree.attr("bias_params").attr("protected"); }

// ---------------------------------------------------------------------------------------------
// Measures
// ---------------------------------------------------------------------------------------------

// The second variable of the proxy and correlation trees: is it categorical, and how many values?
struct Second {
    bool categorical;
    // A function rather than a number, so the count is worked out only if `select_measure` asks
    // for it, which it does when the score feature is not categorical.
    std::function<std::size_t()> count;
};

// The measure of a score feature F and a second variable S, by their kinds.
py::object select_measure(py::handle tree, const Second& s) {
    // Callers deal with two continuous variables before coming here, so if F is not categorical, S
    // is. Two categorical variables take the categorical measure; otherwise the value count of the
    // categorical one decides. Three values give `cat_cont_measure`, while two, or fewer, give
    // `binary_cont_measure`.
    py::object F = tree.attr("score_feature");
    bool f_cat = contains(tree.attr("categorical"), F);
    if (f_cat && s.categorical) return tree.attr("cat_cat_measure");
    if (f_cat) {
        std::size_t k = py::len(tree.attr("cat_sets")[F]);
        return tree.attr(k > 2 ? "cat_cont_measure" : "binary_cont_measure");
    }
    return tree.attr(s.count() > 2 ? "cat_cont_measure" : "binary_cont_measure");
}

// Distinct present values of a column.
std::size_t distinct_count(py::handle series) { return py::len(interp::unique(series.attr("dropna")())); }

bool numeric_column(py::handle series) {
    // pandas counts boolean columns as numeric, so they are read as 0.0 and 1.0 and need no level
    // coding.
    return truthy(mod("pandas").attr("api").attr("types").attr("is_numeric_dtype")(series.attr("dtype")));
}

// The values a measure is given for one variable at some rows: numbers as floats, and the two
// values of a binary variable that is not numeric as 0 and 1 (their ascending order).
py::object measure_values(py::handle tree, py::handle series, py::handle values, bool binary) {
    py::object np = mod("numpy");
    if (numeric_column(series)) return np.attr("asarray")(values, py::arg("dtype") = np.attr("float64"));
    // Labels pass through unchanged when the measure is not the binary one; they are turned into
    // numbers only for the binary case below.
    if (!binary) return py::reinterpret_borrow<py::object>(values);
    // The levels come from the whole column and not from `values`, so a label keeps its number in
    // every node. With "no" and "yes" in the column, a node holding only "yes" still gets 1.0
    // throughout, not 0.0.
    py::list levels = py::list(interp::unique(series.attr("dropna")()));
    levels = builtin("sorted")(levels);
    // A column with no present value has no first level. None stands in for it, and missing
    // entries become NaN below before the comparison is reached.
    py::object first = levels.size() ? py::object(levels[0]) : py::object(none());
    py::array_t<double> out(py::len(values));
    double* p = out.mutable_data();
    Py_ssize_t i = 0;
    for (auto v : values) {
        // The missing test comes first, since otherwise a missing entry would differ from the
        // first level and be counted as 1.0.
        p[i++] = common::is_missing(v) ? NAN : (common::compare(v, first, Py_EQ) ? 0.0 : 1.0);
    }
    return out;
}

// The measure's value of the score feature's values `a` and the second variable's `b`: the
// categorical or binary variable first.
double association(py::handle tree, py::handle a, py::handle b, py::handle second_series) {
    py::object F = tree.attr("score_feature");
    bool f_cat = contains(tree.attr("categorical"), F);
    py::object measure = tree.attr("measure");
    // Decided by identity with the tree's own `binary_cont_measure`, whichever callable that is.
    // At most one side is then coded as binary: F when it is categorical, otherwise the second
    // variable.
    bool binary = measure.is(tree.attr("binary_cont_measure"));
    py::object fa = measure_values(tree, tree.attr("_x_frame")[F], a, binary && f_cat);
    // `second_series` supplies only the dtype and the levels; the values measured are those in
    // `b`, already narrowed to the rows in question.
    py::object sb = measure_values(tree, second_series, b, binary && !f_cat);
    // When F is not categorical the second variable goes first, and this also holds when both are
    // continuous. A caller's own measure that is not symmetric depends on this order.
    py::object m = f_cat ? measure(fa, sb) : measure(sb, fa);
    return m.attr("value").cast<double>();
}

// The privileged and unprivileged masks of protected values (element-wise membership).
std::pair<py::object, py::object> group_masks(py::handle tree, py::handle protected_values) {
    // The two masks need not cover all rows: a protected value listed in neither group is False in
    // both, so the row is left out of both groups' figures.
    py::object isin = mod("numpy").attr("isin");
    py::object params = tree.attr("bias_params");
    return {isin(protected_values, interp::comparable(params.attr("privileged"))),
            isin(protected_values, interp::comparable(params.attr("unprivileged")))};
}

// ---------------------------------------------------------------------------------------------
// Native scorers
// ---------------------------------------------------------------------------------------------

// Per-row buffers kept alive with the scorer that reads them.
struct Buffers {
    // The scorers receive raw pointers into these vectors, so a vector must not be resized or
    // reassigned once its `data()` has been handed over.
    std::vector<double> a, b;
    std::vector<std::int32_t> ca, cb;
    std::vector<std::uint8_t> priv, unpriv, pos;
};

std::vector<std::uint8_t> flags(py::handle mask) {
    // The copy below walks the data as one flat run, which a strided or non-boolean array would
    // not allow, so the mask is first made contiguous and boolean.
    auto m = mod("numpy").attr("ascontiguousarray")(mask, py::arg("dtype") = "bool").cast<py::array_t<bool>>();
    return std::vector<std::uint8_t>(m.data(), m.data() + m.size());
}

// Numbers of a column for the correlation measures, or 0/1 codes of a binary column that is not numeric.
std::vector<double> numbers_of(Engine& e, Side side, std::size_t pos, py::handle series, bool binary) {
    if (binary && !numeric_column(series)) {
        Column& c = codes(e, side, pos);
        std::vector<double> out(c.codes.size());
        // A negative code marks a missing value and becomes NaN, code 0 becomes 0.0 and any other
        // code 1.0.
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = c.codes[i] < 0 ? NAN : (c.codes[i] == 0 ? 0.0 : 1.0);
        return out;
    }
    return values(e, side, pos);
}

// Builds the native scorer for a tree over all rows of its frames, not over one node. An empty
// result means there is no native scorer, and the hooks then go through the Python callables.
std::optional<SweepPlan> plan_for(py::handle tree, Tree kind) {
    const State& S = st();
    Engine& e = engine(tree);
    auto buffers = std::make_shared<Buffers>();
    py::object x = tree.attr("_x_frame"), y = tree.attr("_y_frame");
    py::object params = tree.attr("bias_params");
    std::size_t prot_pos = 0;
    // The proxy tree compares whole sets of rows, so its group masks stay empty and its scorers
    // get null pointers instead.
    if (kind != Tree::Proxy) {
        prot_pos = position(tree, Side::X, params.attr("protected"));
        auto [priv, unpriv] = group_masks(tree, array(e, Side::X, prot_pos));
        buffers->priv = flags(priv);
        buffers->unpriv = flags(unpriv);
    }
    std::shared_ptr<sweep::Scorer> scorer;
    if (kind == Tree::Skew) {
        // Without a target column there is no outcome to compare, so no plan is made.
        if (py::len(y.attr("columns")) == 0) return std::nullopt;
        py::object target = array(e, Side::Y, 0);
        // Computed once for the whole target column. A NaN outcome equals no label, so it counts
        // as not positive.
        buffers->pos = flags(mod("numpy").attr("equal")(target, interp::comparable(params.attr("positive_outcome_label"))));
        scorer = std::make_shared<scores::Skew>(buffers->priv.data(), buffers->unpriv.data(), buffers->pos.data());
    } else {
        py::object measure = tree.attr("measure");
        py::object F = tree.attr("score_feature");
        std::size_t f_pos = position(tree, Side::X, F);
        bool f_cat = contains(tree.attr("categorical"), F);
        const std::uint8_t* priv = kind == Tree::Correlation ? buffers->priv.data() : nullptr;
        const std::uint8_t* unpriv = kind == Tree::Correlation ? buffers->unpriv.data() : nullptr;
        // Both measures share one scorer because the point-biserial coefficient is the Pearson
        // coefficient with one variable coded 0 and 1. Only the built-in objects themselves match
        // here; a wrapper around one of them is treated as the caller's own measure.
        if (measure.is(S.pearsons) || measure.is(S.pointbiserial)) {
            bool binary = measure.is(tree.attr("binary_cont_measure"));
            // Labels are coded as 0 and 1 only for the variable that is the binary one; the other
            // is read as plain numbers.
            buffers->a = numbers_of(e, Side::X, f_pos, x[F], binary && f_cat);
            buffers->b = numbers_of(e, Side::Y, 0, y.attr("iloc")[py::make_tuple(py::slice(none(), none(), none()), 0)],
                                    binary && !f_cat);
            // The coefficient of the values times a power of two is theirs, and its running sums of
            // squares stay finite for values of any magnitude.
            core::scaled::normalise(buffers->a.data(), buffers->a.size());
            core::scaled::normalise(buffers->b.data(), buffers->b.size());
            if (priv) scorer = std::make_shared<scores::GroupCorrelation>(buffers->a.data(), buffers->b.data(), priv, unpriv);
            else scorer = std::make_shared<scores::Correlation>(buffers->a.data(), buffers->b.data());
        } else if (measure.is(S.cramersv)) {
            Column& fc = codes(e, Side::X, f_pos);
            Column& sc = codes(e, Side::Y, 0);
            // The codes are copied, so the scorer's pointers refer to memory that the plan itself
            // owns rather than to the engine's columns.
            buffers->ca = fc.codes;
            buffers->cb = sc.codes;
            scorer = std::make_shared<scores::Association>(buffers->ca.data(), fc.n_codes, buffers->cb.data(), sc.n_codes,
                                                           priv, unpriv);
        } else if (measure.is(S.rankbiserial)) {
            // The categorical variable is coded, the other read as numbers.
            Column& cat = f_cat ? codes(e, Side::X, f_pos) : codes(e, Side::Y, 0);
            buffers->ca = cat.codes;
            // Whichever variable is not categorical supplies the numbers: the target when F is
            // coded, F when the target is. This matches the categorical-first order in
            // `association`.
            buffers->b = f_cat ? values(e, Side::Y, 0) : values(e, Side::X, f_pos);
            scorer = std::make_shared<scores::RankBiserial>(buffers->ca.data(), buffers->b.data(), priv, unpriv);
        } else {
            return std::nullopt;  // a measure of the caller's own: called on the values
        }
    }
    // The scorer reads the buffers: both live as long as the plan.
    std::shared_ptr<sweep::Scorer> owned(scorer.get(), [scorer, buffers](sweep::Scorer*) {});
    return SweepPlan{owned, 2, true};
}

// The plan of a tree, made once per build (its settings are read when the build starts).
std::optional<SweepPlan> cached_plan(py::handle tree, Tree kind) {
    return plan_per_build(tree, "bias-plan", [&] { return plan_for(tree, kind); });
}

// Names the methods whose replacement in a subclass must switch off native scoring. The proxy tree
// lists none, since its Python path calls `association` directly. The vectors are static because
// references to them are returned.
const std::vector<std::string>& helper_hooks(Tree kind) {
    static const std::vector<std::string> none_, corr{"corr_diff_abs"}, skew{"skew_calculation"};
    return kind == Tree::Correlation ? corr : kind == Tree::Skew ? skew : none_;
}

// ---------------------------------------------------------------------------------------------
// Scores through the Python callables
// ---------------------------------------------------------------------------------------------

py::object target_series(py::handle tree) {
    // Takes the first target column by position, so its name does not matter.
    return tree.attr("_y_frame").attr("iloc")[py::make_tuple(py::slice(none(), none(), none()), 0)];
}

double corr_diff(py::handle tree, py::handle a, py::handle b, py::handle priv, py::handle unpriv) {
    py::object target = target_series(tree);
    // Each group is measured on its own and only the difference loses its sign. Coefficients of
    // 0.8 and -0.3 give 1.1, not the 0.5 that comparing magnitudes would give. A NaN from either
    // group makes the result NaN.
    double first = association(tree, a[priv], b[priv], target);
    double second = association(tree, a[unpriv], b[unpriv], target);
    return std::fabs(first - second);
}

// The gap between the groups' positive rates. With 6 positives among 10 privileged rows and 1
// among 5 unprivileged rows it is |0.2 - 0.6| = 0.4. None means the gap is undefined, which
// differs from a gap of 0.
py::object skew_of(py::handle tree, py::handle target, py::handle priv, py::handle unpriv) {
    py::object np = mod("numpy");
    py::object positive = np.attr("equal")(np.attr("asarray")(target),
                                           interp::comparable(tree.attr("bias_params").attr("positive_outcome_label")));
    // Counts are taken as doubles so that the rates below are true quotients and not integer
    // divisions.
    auto count = [&](py::object m) { return np.attr("count_nonzero")(m).cast<double>(); };
    py::object p = np.attr("asarray")(priv, py::arg("dtype") = "bool"), u = np.attr("asarray")(unpriv, py::arg("dtype") = "bool");
    double volume_priv = count(p), volume_unpriv = count(u);
    // A set of rows holding one group only has no gap between the groups to measure.
    if (volume_priv == 0 || volume_unpriv == 0) return none();
    // Rows without the positive label, NaN outcomes included, remain in the volumes and so lower
    // their group's rate.
    double priv_pos = count(np.attr("logical_and")(p, positive)), unpriv_pos = count(np.attr("logical_and")(u, positive));
    return py::float_(std::fabs(unpriv_pos / volume_unpriv - priv_pos / volume_priv));
}

// The score of one set of rows through the Python callables, from the node's arrays narrowed by `ids`.
py::object python_score(py::handle tree, Tree kind, py::handle node, py::handle ids) {
    // `ids` is a mask over the node's own rows, so it must be as long as the node's arrays, not
    // the frame's. None keeps the whole node.
    auto pick = [&](py::object arr) { return ids.is_none() ? arr : py::object(arr[ids]); };
    py::object F = kind == Tree::Skew ? none() : tree.attr("score_feature");
    if (kind == Tree::Proxy) {
        py::object a = pick(tree.attr("get_x_masked_feature")(node, F));
        py::object b = pick(tree.attr("get_y_masked_feature")(node));
        double v = std::fabs(association(tree, a, b, target_series(tree)));
        // An undefined association is reported as None for a node. `score_split` turns it back
        // into NaN when it scores a side.
        return std::isnan(v) ? none() : py::object(py::float_(v));
    }
    py::object prot = pick(tree.attr("get_x_masked_feature")(node, protected_name(tree)));
    py::object y = pick(tree.attr("get_y_masked_feature")(node));
    auto [priv, unpriv] = group_masks(tree, prot);
    // From here on the tree's own method is called by attribute, so a subclass's replacement takes
    // effect. The arguments go by keyword, so a replacement has to keep the parameter names
    // `y_mask`, `mask_priv` and `mask_unpriv`, and also `x_mask` for `corr_diff_abs`.
    if (kind == Tree::Skew)
        return tree.attr("skew_calculation")(py::arg("y_mask") = y, py::arg("mask_priv") = priv, py::arg("mask_unpriv") = unpriv);
    py::object a = pick(tree.attr("get_x_masked_feature")(node, F));
    return tree.attr("corr_diff_abs")(py::arg("x_mask") = a, py::arg("y_mask") = y, py::arg("mask_priv") = priv,
                                      py::arg("mask_unpriv") = unpriv);
}

sweep::Score as_score(py::handle v) {
    // None becomes a default-constructed score, while NaN goes through `Score::of` like any other
    // number.
    if (v.is_none()) return sweep::Score{};
    return sweep::Score::of(v.cast<double>());
}

// ---------------------------------------------------------------------------------------------
// Hooks
// ---------------------------------------------------------------------------------------------

py::object calculate_score(py::handle self, Tree kind, py::handle node) {
    // The hook list given to `native_plan` is empty here, unlike in `score_split`. Replacing
    // `corr_diff_abs` therefore changes the scores of splits but not the score of the node itself.
    if (kind == Tree::Correlation) {
        // The group difference is computed in place, whatever `corr_diff_abs` does.
        if (auto plan = native_plan(self, {})) return node_score(*plan, *node_rows(self, node));
        py::object F = self.attr("score_feature");
        py::object a = self.attr("get_x_masked_feature")(node, F);
        py::object y = self.attr("get_y_masked_feature")(node);
        auto [priv, unpriv] = group_masks(self, self.attr("get_x_masked_feature")(node, protected_name(self)));
        return py::float_(corr_diff(self, a, y, priv, unpriv));
    }
    if (auto plan = native_plan(self, helper_hooks(kind))) {
        py::object v = node_score(*plan, *node_rows(self, node));
        // Keeps the native result in line with `python_score`, which also reports an undefined
        // proxy association as None.
        if (kind == Tree::Proxy && !v.is_none() && std::isnan(v.cast<double>())) return none();
        return v;
    }
    return python_score(self, kind, node, none());
}

// Tries three routes in turn: the sweep's own score for this candidate, the native scorer on
// explicit row masks, and the Python callables. Each route returns None when a side has fewer than
// two rows.
py::object score_split(py::handle self, Tree kind, py::handle node, py::handle split_feature, py::handle split_function,
                       py::handle split_value, py::handle split_symbol) {
    sweep::SplitRule rule{2, min_rows_value(self.attr("min_samples")), true};
    auto native = native_plan(self, helper_hooks(kind));
    sweep::Candidate c;
    if (native && candidate_scores(self, node, *native, rule, split_feature, split_function, split_value, c)) {
        // Scored as the sweep scores it, so both searches pick the same splits.
        if (c.nl < 2 || c.nr < 2) return none();
        py::object left = score_value(c.left), right = score_value(c.right);
        // Affects only what is logged in this branch; the returned score is `c.split`, already
        // worked out by the sweep.
        if (kind == Tree::Proxy) {
            if (left.is_none()) left = py::float_(NAN);
            if (right.is_none()) right = py::float_(NAN);
        }
        log_split(self, split_feature, split_symbol, split_value, c.nl, c.nr, left, right,
                  " members ,                          not ");
        return score_value(c.split);
    }
    py::object np = mod("numpy");
    py::object ids = np.attr("asarray")(split_rows(self, Side::X, node, split_feature, split_function, split_value),
                                        py::arg("dtype") = "bool");
    // The right side is the exact complement, so a row for which the split function is not true
    // goes right and no row is dropped.
    py::object rhs = np.attr("logical_not")(ids);
    std::size_t nl = np.attr("count_nonzero")(ids).cast<std::size_t>(), nr = np.attr("count_nonzero")(rhs).cast<std::size_t>();
    // Checked before any scoring: a split of 10 rows into 9 and 1 is refused without calling a
    // measure.
    if (nl < 2 || nr < 2) return none();
    py::object left, right;
    // A plan exists but `candidate_scores` could not place this candidate, for which the sides are
    // scored natively from their masks.
    if (native) {
        const SweepPlan* plan = &*native;
        std::shared_ptr<NodeRows> rows = node_rows(self, node);
        left = masked_score(*plan, *rows, ids, ids);
        right = masked_score(*plan, *rows, rhs, rhs);
        // Unlike in the branch above, these values go on to `combine`, so an undefined side
        // arrives there as NaN and not as a default-constructed score.
        if (kind == Tree::Proxy) {
            // A side's association is its measure's magnitude, NaN included.
            if (left.is_none()) left = py::float_(NAN);
            if (right.is_none()) right = py::float_(NAN);
        }
    } else {
        left = python_score(self, kind, node, ids);
        right = python_score(self, kind, node, rhs);
        if (kind == Tree::Proxy) {
            if (left.is_none()) left = py::float_(NAN);
            if (right.is_none()) right = py::float_(NAN);
        }
    }
    log_split(self, split_feature, split_symbol, split_value, nl, nr, left, right, " members ,                          not ");
    // The same rule is used here as was passed to `candidate_scores`, so both routes weigh the
    // sides and apply `min_samples` alike.
    return score_value(sweep::combine(rule, as_score(left), as_score(right), nl, nr));
}

// ---------------------------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------------------------

void base_init(py::handle self, Args& a) {
    // Only the parameters the base constructor shares are passed on, together with the caller's
    // extra keywords. The measures, the bias settings and the score feature are set afterwards by
    // the constructors below.
    py::dict kw = common::keywords(a, {"x", "y", "continuous", "categorical", "threshold", "min_samples", "max_depth"});
    common::call_init(st().base.attr("__init__"), self, kw, a.named("kwargs"), "KirvBaseDecisionTree.__init__");
    // The scoring code reads the data through these two attributes, and `measured_init` already
    // needs `_y_frame` to look at the target, so they are set before it goes on.
    self.attr("_x_frame") = held_frame(self, Side::X);
    self.attr("_y_frame") = held_frame(self, Side::Y);
}

py::object measured_init(Args& a, Tree kind) {
    py::object self = a[0];
    base_init(self, a);
    // These must be set before the measure is chosen, because `protected_name` and
    // `select_measure` read them from the tree.
    for (const char* name : {"cont_cont_measure", "cat_cat_measure", "cat_cont_measure", "binary_cont_measure",
                             "score_feature", "bias_params"})
        self.attr(name) = a.named(name);
    py::list include;
    include.append(mod("numpy").attr("number"));
    py::object x = a.named("x");
    // numpy does not class booleans as numbers, so boolean columns are left out of this list,
    // although `numeric_column` accepts them.
    self.attr("num_dtypes") = py::list(x.attr("select_dtypes")(py::arg("include") = include).attr("columns"));
    py::object measure;
    if (kind == Tree::Proxy) {
        py::object prot = protected_name(self);
        bool s_cat = contains(self.attr("categorical"), prot);
        // The protected attribute's kind and value count stand for the second variable. `cat_sets`
        // is consulted only when the score feature is not categorical, and in that case the
        // attribute is, given the test below.
        Second s{s_cat, [&] { return static_cast<std::size_t>(py::len(self.attr("cat_sets")[prot])); }};
        if (!s_cat && !contains(self.attr("categorical"), self.attr("score_feature"))) {
            measure = self.attr("cont_cont_measure");  // two variables of numbers
        } else {
            measure = select_measure(self, s);
        }
    } else {
        // The caller's flag decides how the target is treated, not its dtype. With a continuous
        // score feature and the flag off, a target of two distinct present values selects
        // `binary_cont_measure` and one of three selects `cat_cont_measure`.
        bool target_continuous = truthy(a.named("target_continuous"));
        py::object target = target_series(self);
        if (target_continuous && !contains(self.attr("categorical"), self.attr("score_feature"))) {
            measure = self.attr("cont_cont_measure");  // a continuous feature against a continuous target
        } else {
            measure = select_measure(self, Second{!target_continuous, [&] { return distinct_count(target); }});
        }
    }
    // Stored as the very object that was passed in, because `plan_for` and `association` recognise
    // measures by identity.
    self.attr("measure") = measure;
    return none();
}

// Sets no `measure`, and the skew branches never read one. The score feature does not enter the
// skew score either; it serves the title and is barred from being split on.
py::object skew_init(Args& a) {
    py::object self = a[0];
    base_init(self, a);
    self.attr("bias_params") = a.named("bias_params");
    self.attr("score_feature") = a.named("score_feature");
    return none();
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

struct Ann {
    py::object str, int_, float_, bool_, any, frame, node, params, callback, ndarray, opt_list;
};

py::object make_tree(Tree kind, const char* cls, const Ann& t, py::object base, py::dict measures) {
    // Puts `self` in front of every parameter list, which is why the implementations find the tree
    // in `a[0]` and their own arguments from `a[1]` on.
    auto fn = [&](const char* name, std::vector<Param> params, Impl impl, py::object returns = py::object()) {
        params.insert(params.begin(), p("self"));
        return method(kModule, cls, name, std::move(params), std::move(impl), nullptr, std::move(returns));
    };
    auto node = [&] { return p("anode").ann(t.node); };
    std::vector<Param> ctor = {p("x").ann(t.frame), p("y").ann(t.frame), p("score_feature").ann(t.str),
                               p("bias_params").ann(t.params)};
    // The skew constructor takes no measures, so the `measures` dictionary goes unread for that
    // tree.
    if (kind != Tree::Skew)
        for (const char* m : {"cont_cont_measure", "cat_cat_measure", "cat_cont_measure", "binary_cont_measure"})
            ctor.push_back(p(m).def(measures[m]).ann(t.callback));
    ctor.push_back(p("continuous").def(none()).ann(t.opt_list));
    ctor.push_back(p("categorical").def(none()).ann(t.opt_list));
    if (kind == Tree::Correlation) ctor.push_back(p("target_continuous", false).ann(t.bool_));
    ctor.push_back(p("threshold", 0.5).ann(t.float_));
    ctor.push_back(p("min_samples", 2).ann(t.int_));
    ctor.push_back(p("max_depth", -1).ann(t.int_));
    // Extra keywords are accepted here and handed to the base constructor by `base_init`.
    ctor.push_back(p_kwargs());

    py::dict ns;
    ns["__doc__"] = none();
    // `kind` is captured by value here and in the methods below, since they are called long after
    // `make_tree` has returned.
    ns["__init__"] = fn("__init__", ctor, kind == Tree::Skew ? Impl(skew_init) : Impl([kind](Args& a) { return measured_init(a, kind); }));
    ns["is_split_feature"] = fn("is_split_feature", {p("acolumn").ann(t.str)}, [kind](Args& a) {
        py::object col = a[1];
        // Splitting on the score feature is ruled out for all three trees. The correlation tree
        // may still split on the protected attribute.
        bool excluded = common::compare(col, a[0].attr("score_feature"), Py_EQ);
        // The protected attribute is never a candidate of the proxy and skew trees: a split on it
        // leaves sides of one group.
        if (kind != Tree::Correlation) excluded = excluded || common::compare(col, protected_name(a[0]), Py_EQ);
        return py::object(py::bool_(!excluded));
    }, t.bool_);
    if (kind == Tree::Correlation) {
        ns["corr_diff_abs"] = fn("corr_diff_abs", {p("x_mask"), p("y_mask"), p("mask_priv"), p("mask_unpriv")}, [](Args& a) {
            py::object np = mod("numpy");
            auto arr = [&](py::handle v) { return np.attr("asarray")(v); };
            // The conversion to boolean matters for indexing: a mask given as the integers 1, 0, 1
            // would otherwise pick rows 1, 0 and 1 instead of the first and third.
            auto mask = [&](py::handle v) { return np.attr("asarray")(v, py::arg("dtype") = "bool"); };
            return py::object(py::float_(corr_diff(a[0], arr(a[1]), arr(a[2]), mask(a[3]), mask(a[4]))));
        }, t.float_);
    }
    ns["calculate_score"] = fn("calculate_score", {node()}, [kind](Args& a) { return calculate_score(a[0], kind, a[1]); }, t.any);
    if (kind == Tree::Skew) {
        ns["skew_calculation"] = fn("skew_calculation", {p("y_mask"), p("mask_priv"), p("mask_unpriv")},
                                    [](Args& a) { return skew_of(a[0], a[1], a[2], a[3]); }, t.any);
    }
    ns["score_split"] = fn("score_split",
                           {node(), p("split_feature").ann(t.str), p("split_function").ann(typing_attr("Callable")),
                            p("split_value"), p("split_symbol").ann(t.str)},
                           [kind](Args& a) { return score_split(a[0], kind, a[1], a[2], a[3], a[4], a[5]); }, t.any);
    ns["get_title"] = fn("get_title", {}, [kind](Args& a) {
        if (kind == Tree::Proxy)
            return py::object(py::str("Proxy RCA Decision Tree " + text(protected_name(a[0])) + "/" +
                                      text(a[0].attr("score_feature"))));
        return py::object(py::str(std::string(kind == Tree::Correlation ? "Correlation" : "Skew") +
                                  " RCA Decision Tree " + text(a[0].attr("score_feature"))));
    }, t.str);
    py::object tree = make_class(kModule, cls, py::make_tuple(base), ns);
    // Registers the same hook list that `score_split` checks, so the sweep and the scoring of
    // single splits agree on when a subclass needs its Python methods.
    register_sweep(tree, helper_hooks(kind), [kind](py::handle self) { return cached_plan(self, kind); });
    return tree;
}

void init(py::module_& m) {
    State& S = st();
    S.base = import_from("kirv.algorithms.abstract_decision_tree", "KirvBaseDecisionTree");
    m.attr("KirvBaseDecisionTree") = S.base;
    m.attr("TreeNode") = import_from("kirv.algorithms.abstract_decision_tree", "TreeNode");
    py::module_ measures = require("kirv.measures");
    // Makes the measures importable from this module as well.
    for (const char* name : {"pearsons", "cramersv", "rankbiserial", "pointbiserial", "MeasureCallback"})
        m.attr(name) = measures.attr(name);
    S.pearsons = measures.attr("pearsons");
    S.cramersv = measures.attr("cramersv");
    S.rankbiserial = measures.attr("rankbiserial");
    S.pointbiserial = measures.attr("pointbiserial");
    py::object params = import_from("kirv.biasparams", "BiasParams");
    m.attr("BiasParams") = params;

    Ann t;
    t.str = builtin("str");
    t.int_ = builtin("int");
    t.float_ = builtin("float");
    t.bool_ = builtin("bool");
    t.any = typing_attr("Any");
    t.frame = mod("pandas").attr("DataFrame");
    t.node = m.attr("TreeNode");
    t.params = params;
    t.callback = measures.attr("MeasureCallback");
    t.opt_list = typing_attr("Optional")[typing_attr("List")[t.str]];

    py::dict defaults;
    // The defaults are the same objects as those kept in the state, so a tree built without its
    // own measures passes the identity tests in `plan_for` and is scored natively.
    defaults["cont_cont_measure"] = S.pearsons;
    defaults["cat_cat_measure"] = S.cramersv;
    defaults["cat_cont_measure"] = S.rankbiserial;
    defaults["binary_cont_measure"] = S.pointbiserial;
    m.attr("KirvProxyDecisionTree") = make_tree(Tree::Proxy, "KirvProxyDecisionTree", t, S.base, defaults);
    m.attr("KirvCorrelationDecisionTree") =
        make_tree(Tree::Correlation, "KirvCorrelationDecisionTree", t, S.base, defaults);
    m.attr("KirvSkewDecisionTree") = make_tree(Tree::Skew, "KirvSkewDecisionTree", t, S.base, defaults);
}

}  // namespace

KIRV_MODULE("kirv.algorithms.bias_decision_trees", init);

}  // namespace kirv::algorithms::bias_decision_trees
