// The concept-drift segment tree: segments of a base frame and a comparison frame in which the
// distribution of the target within the classes of a score feature differs most between the two.
//
// Classes are fixed once per tree over the rows of both frames: the categories of a categorical
// score feature, or the quantile bins of its values, and the target's categories (its quantile bins
// when the target is declared continuous). Both row sets of a
// node are counted over these classes, missing values left out, so the base and comparison
// distributions of a class are always paired with each other. With the
// built-in measures (Kullback-Leibler, Jensen-Shannon, earth mover's distance) the counting and
// scoring is native, with the measures' own digits, and every cut point of a split column is scored
// in one sweep.
#include "kirv/algorithms/frame_tree.hpp"

#include "core/conditional.hpp"
#include "core/tree_scores.hpp"
#include "interp/counts.hpp"
#include "interp/numpy_util.hpp"
#include "kirv/algorithms/tree_common.hpp"
#include "kirv/drift_measures.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <climits>
#include <cmath>

namespace kirv::algorithms::concept_drift_decision_tree {

namespace py = pybind11;
using namespace kirv::interp;
using namespace kirv::algorithms::frame_tree;
namespace common = kirv::algorithms::common;
namespace scores = kirv::core::tree_scores;
namespace sweep = kirv::core::split_sweep;
using common::text;

namespace {

const char* kModule = "kirv.algorithms.concept_drift_decision_tree";
const char* kClass = "KirvConceptDriftDecisionTree";

// Python objects looked up once in init and shared by the bound functions: the base class for the
// chained calls in __init__ and stop_split, and the finished class for the override check in
// score_split. They hold nothing about a single tree, so instances do not affect each other.
struct State {
    py::object base;  // KirvBaseDecisionTree
    py::object kl_divergence;
    py::object tree;
};

// The object is allocated and deliberately not deleted. A plain static would run the py::object
// destructors at process exit, when the interpreter that owns the references may already be gone.
State& st() {
    static State* s = new State;
    return *s;
}

py::object none() { return py::none(); }

// The two methods that score_by_hooks calls through self, so that a subclass can replace them.
// Native scoring does this counting itself, which is why native_plan is given these names before
// it hands out a plan. A further overridable counting step belongs in this list too.
const std::vector<std::string> kCountingHooks = {"get_counter_values", "calculate_conditionals"};

// The target is counted by its categories, whatever the score feature's kind, unless it is declared
// continuous (and not categorical): then by quantile bins of its values over both frames, as the
// concept-drift scan counts a target that is not categorical.
bool target_binned(py::handle self) {
    // The categorical declaration wins: a target declared both categorical and continuous is
    // counted by its categories, and so is one declared neither. Both scoring paths ask this
    // function, so they agree on what a target class is.
    py::object target = self.attr("target_feature");
    return !truthy(self.attr("is_categorical")(target)) && truthy(self.attr("is_continuous")(target));
}

// ---------------------------------------------------------------------------------------------
// Counting (the interpreter-facing forms)
// ---------------------------------------------------------------------------------------------

py::object present_values(py::handle values) {
    // Order and duplicates are kept, since the result feeds a Counter that needs each repeat.
    py::list out;
    for (auto v : values)
        if (!common::is_missing(v)) out.append(v);
    return out;
}

// (counter, classes): categories counted as they are, or quantile bins of the values over all rows.
py::tuple counter_values(py::handle self, py::handle values, py::handle all_values, bool categorical) {
    // Both frames are counted in separate calls with the same all_values, and that shared argument
    // is what gives the two counters the same keys. The second item returned runs parallel to
    // values, one class per row.
    py::object Counter = mod("collections").attr("Counter");
    py::object np = mod("numpy");
    if (categorical) {
        // With values [a, a, None] and all_values [a, b, None] the counter becomes {a: 2, b: 0}.
        // The zero entry keeps a row or column for b in the table, so that position i means the
        // same class in both frames.
        py::object counter = Counter(present_values(values));
        for (auto v : present_values(all_values)) {
            // Membership is tested first because writing 0 unconditionally would wipe the counts
            // just made. A negative result is a pending Python error, for instance from an
            // unhashable value, and has to be thrown on.
            int has = PySequence_Contains(counter.ptr(), v.ptr());
            if (has < 0) throw py::error_already_set();
            if (!has) counter[v] = 0;
        }
        // The values go back unchanged, missing ones included. Dropping them here would shift the
        // target rows against the feature rows; conditionals skips them pairwise instead.
        return py::make_tuple(counter, values);
    }
    // Bins of one fixed set: the edges come from every value; each bin that any value occupies is
    // a class of every row set, counted 0 where the set has none of it. Missing values have no bin.
    int n = self.attr("number_of_bins").cast<int>();
    // The conversion gives one contiguous block of doubles, which the raw pointer reads below
    // depend on. Text that cannot be read as a number raises here.
    auto all = np.attr("ascontiguousarray")(np.attr("asarray")(all_values, py::arg("dtype") = "float64")).cast<py::array_t<double>>();
    std::vector<double> edges = core::quantile_edges(all.data(), static_cast<std::size_t>(all.size()), n);
    py::object counter = Counter();
    // Only occupied bins become keys, so with ten bins asked for and values in bins 0, 3 and 9 the
    // counter has three classes.
    for (py::ssize_t i = 0; i < all.size(); ++i)
        if (!std::isnan(all.data()[i])) counter[py::int_(core::bin_of(all.data()[i], edges))] = 0;
    auto v = np.attr("ascontiguousarray")(np.attr("asarray")(values, py::arg("dtype") = "float64")).cast<py::array_t<double>>();
    py::list bins;
    for (py::ssize_t i = 0; i < v.size(); ++i) {
        double x = v.data()[i];
        if (std::isnan(x)) {
            // The placeholder keeps the list as long as values. Skipping the row would pair later
            // bins with the wrong rows of the other column.
            bins.append(none());
            continue;
        }
        py::int_ b(core::bin_of(x, edges));
        // A Counter answers 0 for an absent key, so this also works for a value whose bin did not
        // occur in all_values.
        counter[b] = counter[b].cast<long long>() + 1;
        bins.append(b);
    }
    return py::make_tuple(counter, bins);
}

// P(target class | feature class): one row per target class, one column per feature class, both
// ascending; a pair with a value that is no class (a missing value) is not counted.
py::object conditionals(py::handle target_counter, py::handle feature_counter, py::handle target_values,
                        py::handle feature_values) {
    // Iterating a counter yields its keys, so classes counted 0 get a row or column as well.
    // Sorting needs keys that compare with each other: a mix of strings and numbers raises a
    // Python TypeError.
    py::list target_cats = builtin("sorted")(target_counter), feature_cats = builtin("sorted")(feature_counter);
    py::dict t_index, f_index;
    for (std::size_t i = 0; i < target_cats.size(); ++i) t_index[target_cats[i]] = i;
    for (std::size_t i = 0; i < feature_cats.size(); ++i) f_index[feature_cats[i]] = i;
    std::vector<std::int32_t> t_codes, f_codes;
    py::list tv = builtin("list")(target_values), fv = builtin("list")(feature_values);
    // Rows are paired by position, and surplus rows of the longer list are ignored.
    std::size_t n = std::min(tv.size(), fv.size());
    for (std::size_t i = 0; i < n; ++i) {
        py::handle t = tv[i], f = fv[i];
        if (common::is_missing(t) || common::is_missing(f)) continue;
        // The lookup returns a borrowed reference, or null both for an absent key and for an
        // error. Only PyErr_Occurred tells these apart: an error is thrown, an absent key merely
        // drops the pair.
        PyObject* ti = PyDict_GetItemWithError(t_index.ptr(), t.ptr());
        if (!ti && PyErr_Occurred()) throw py::error_already_set();
        PyObject* fi = PyDict_GetItemWithError(f_index.ptr(), f.ptr());
        if (!fi && PyErr_Occurred()) throw py::error_already_set();
        if (!ti || !fi) continue;
        // Both codes are pushed together, after all the checks, so the two vectors stay the same
        // length and index i refers to one row in both.
        t_codes.push_back(py::reinterpret_borrow<py::object>(ti).cast<std::int32_t>());
        f_codes.push_back(py::reinterpret_borrow<py::object>(fi).cast<std::int32_t>());
    }
    auto T = static_cast<std::int32_t>(target_cats.size()), F = static_cast<std::int32_t>(feature_cats.size());
    // Targets [a, a, b] against features [x, y, y] give row a = [1, 0.5] and row b = [0, 0.5]:
    // each column is the target's distribution within one feature class.
    std::vector<double> m = core::conditional_matrix(t_codes.data(), T, f_codes.data(), F, t_codes.size());
    // Without a single counted pair there is no distribution, and NaN says so. score_by_hooks
    // passes over columns that hold a NaN, whereas zeros would be compared as if they were real.
    if (t_codes.empty())
        for (double& x : m) x = NAN;
    py::array_t<double> out({static_cast<py::ssize_t>(T), static_cast<py::ssize_t>(F)});
    std::copy(m.begin(), m.end(), out.mutable_data());
    return out;
}

// ---------------------------------------------------------------------------------------------
// Native scoring
// ---------------------------------------------------------------------------------------------

struct Buffers {
    // Class codes per row: feature and target of the base frame (bf, bt), then of the comparison
    // frame (of, ot). Within a frame the two vectors are aligned by row, and a negative code means
    // no class. The scorer keeps raw pointers into them, so they must not be resized once it
    // exists.
    std::vector<std::int32_t> bf, bt, of, ot;
};

// Translates the tree's columns into integer codes for whole frames and wraps them in a scorer,
// which can then be applied to the rows of different nodes. An empty result sends the callers to
// score_by_hooks.
std::optional<SweepPlan> plan_for(py::handle self) {
    namespace dm = kirv::drift_measures;
    scores::ConceptMeasure measure;
    switch (dm::builtin_concept_measure(self.attr("measure"))) {
        case dm::ConceptMeasure::KullbackLeibler: measure = scores::ConceptMeasure::KullbackLeibler; break;
        case dm::ConceptMeasure::JensenShannon: measure = scores::ConceptMeasure::JensenShannon; break;
        case dm::ConceptMeasure::EarthMover: measure = scores::ConceptMeasure::EarthMover; break;
        default: return std::nullopt;  // a measure of the caller's own: called on the distributions
    }
    Engine& e = engine(self);
    auto buffers = std::make_shared<Buffers>();
    py::object feature = self.attr("score_feature"), target = self.attr("target_feature");
    std::size_t fx = position(self, Side::X, feature), fy = position(self, Side::Y, feature);
    std::int32_t F;
    if (truthy(self.attr("is_categorical")(feature))) {
        // The codes are requested before the column is read. The class count comes from the base
        // side alone yet also bounds the comparison codes, so the two sides must share one
        // numbering.
        codes(e, Side::X, fx, true);
        F = column(e, Side::X, fx).n_codes;
        buffers->bf = column(e, Side::X, fx).codes;
        buffers->of = column(e, Side::Y, fy).codes;
    } else {
        int n = self.attr("number_of_bins").cast<int>();
        const std::vector<double>& xv = values(e, Side::X, fx);
        const std::vector<double>& yv = values(e, Side::Y, fy);
        std::vector<double> all(xv);
        all.insert(all.end(), yv.begin(), yv.end());
        // The edges come from the values of both frames joined, through the same function as in
        // counter_values. Binning each frame by itself would give one bin number two different
        // value ranges.
        std::vector<double> edges = core::quantile_edges(all.data(), all.size(), n);
        auto bin = [&](double v) { return std::isnan(v) ? -1 : core::bin_of(v, edges); };
        for (double v : xv) buffers->bf.push_back(bin(v));
        for (double v : yv) buffers->of.push_back(bin(v));
        // A number of edges k separates k + 1 bins, so 3 edges give F = 4. Bins that hold no value
        // are still numbered here, unlike in counter_values, which is why the lowest occupied
        // class is searched for below.
        F = static_cast<std::int32_t>(edges.size()) + 1;
    }
    std::size_t tx = position(self, Side::X, target), ty = position(self, Side::Y, target);
    std::int32_t T;
    if (target_binned(self)) {
        // The bins that any value occupies, numbered in order: a bin no value holds is no class.
        int n = self.attr("number_of_bins").cast<int>();
        const std::vector<double>& xv = values(e, Side::X, tx);
        const std::vector<double>& yv = values(e, Side::Y, ty);
        std::vector<double> all(xv);
        all.insert(all.end(), yv.begin(), yv.end());
        core::Classes classes;
        core::classes_of_bins(all.data(), all.size(), nullptr, n, classes);
        classes = core::without_missing(std::move(classes));  // a missing value: code -1, no class
        T = classes.count;
        // The codes were made over the joined values, base rows first. With 3 base and 2
        // comparison rows, codes 0 to 2 go to bt and codes 3 and 4 to ot.
        const auto split = classes.codes.begin() + static_cast<std::ptrdiff_t>(xv.size());
        buffers->bt.assign(classes.codes.begin(), split);
        buffers->ot.assign(split, classes.codes.end());
    } else {
        codes(e, Side::X, tx, true);
        T = column(e, Side::X, tx).n_codes;
        buffers->bt = column(e, Side::X, tx).codes;
        buffers->ot = column(e, Side::Y, ty).codes;
    }
    // The class the largest value starts from: the lowest that any row of either frame holds.
    std::int32_t first = F;
    // With F = 4, base codes 2, -1, 3 and comparison codes 1, 3 the result is 1. That is the class
    // which would be column 0 on the hook path, where unoccupied bins are left out, so both paths
    // start their maximum at the same class. If no row has a class, the value stays F.
    for (const auto* codes_of : {&buffers->bf, &buffers->of})
        for (std::int32_t c : *codes_of)
            if (c >= 0 && c < first) first = c;
    auto scorer = std::make_shared<scores::ConceptDrift>(buffers->bf.data(), buffers->bt.data(), buffers->of.data(),
                                                         buffers->ot.data(), F, T, measure, first);
    // The deleter does nothing itself but captures both shared pointers. As long as a copy of the
    // returned pointer lives, so do the scorer and the vectors it points into; without the capture
    // the buffers would be freed when this function returns.
    std::shared_ptr<sweep::Scorer> owned(scorer.get(), [scorer, buffers](sweep::Scorer*) {});
    return SweepPlan{owned, 0, false};
}

// Building a plan copies or bins whole columns of both frames, not only a node's rows, so the
// scoring functions go through this keyed lookup rather than calling plan_for for each node.
std::optional<SweepPlan> cached_plan(py::handle self) {
    return plan_per_build(self, "concept-plan", [&] { return plan_for(self); });
}

// ---------------------------------------------------------------------------------------------
// Hooks
// ---------------------------------------------------------------------------------------------

// The score of a node, or of the part of it a pair of masks over its rows selects, through the
// counting hooks and the measure.
py::object score_by_hooks(py::handle self, py::handle node, py::handle masked) {
    // Fetches the four value lists, counts them over the tree-wide classes, turns each frame into
    // a table of conditionals and takes the largest measure over the feature classes. The result
    // is None when a frame has nothing to count, and NaN when an untestable class leaves the
    // maximum open.
    py::object np = mod("numpy");
    py::object feature = self.attr("score_feature"), target = self.attr("target_feature");
    py::object bfv = self.attr("get_x_masked_feature")(node, feature), cfv = self.attr("get_y_masked_feature")(node, feature);
    py::object btv = self.attr("get_x_masked_feature")(node, target), ctv = self.attr("get_y_masked_feature")(node, target);
    if (!masked.is_none()) {
        auto masks = common::unpack(masked, 2);
        py::object bm = np.attr("asarray")(masks[0], py::arg("dtype") = "bool"), cm = np.attr("asarray")(masks[1], py::arg("dtype") = "bool");
        // One mask serves both the feature and the target of a frame, which keeps their rows
        // paired. The masks are as long as the node's rows in that frame, not as the whole frame.
        bfv = bfv[bm];
        btv = btv[bm];
        cfv = cfv[cm];
        ctv = ctv[cm];
    }
    // A row set without a row to count has no distribution to compare.
    auto counted = [](py::handle f, py::handle t) {
        // A row counts only if both of its values are present: feature [x, None] with target
        // [None, a] has no such row. The loop indexes both lists by the feature's length, so they
        // must be equally long.
        py::list fl = builtin("list")(f), tl = builtin("list")(t);
        for (std::size_t i = 0; i < fl.size(); ++i)
            if (!common::is_missing(fl[i]) && !common::is_missing(tl[i])) return true;
        return false;
    };
    // None differs from 0.0, which would claim that the distributions were compared and found
    // equal.
    if (!counted(bfv, btv) || !counted(cfv, ctv)) return none();
    bool feature_categorical = truthy(self.attr("is_categorical")(feature));
    py::object all_targets = self.attr("_target_values_all"), all_features = self.attr("_feature_values_all");
    // The target is counted by its categories, whatever the score feature's kind, or in bins when
    // it is declared continuous.
    py::bool_ target_categorical(!target_binned(self));
    // Both frames are counted against the same all_targets and, below, the same all_features. This
    // makes row and column numbers of the two tables comparable.
    auto bt = common::unpack(self.attr("get_counter_values")(btv, all_targets, target_categorical), 2);
    auto ct = common::unpack(self.attr("get_counter_values")(ctv, all_targets, target_categorical), 2);
    auto bf = common::unpack(self.attr("get_counter_values")(bfv, all_features, feature_categorical), 2);
    auto cf = common::unpack(self.attr("get_counter_values")(cfv, all_features, feature_categorical), 2);
    py::object base = self.attr("calculate_conditionals")(bt[0], bf[0], bt[1], bf[1]);
    py::object comparison = self.attr("calculate_conditionals")(ct[0], cf[0], ct[1], cf[1]);
    py::object logger = self.attr("logger");
    bool dbg = common::debug_enabled(logger);
    if (dbg) {
        common::debug(logger, text(base));
        common::debug(logger, text(comparison));
    }
    py::object measure = self.attr("measure");
    // The transpose has one entry per column, so this is the number of feature classes and not of
    // target classes.
    std::size_t classes = py::len(base.attr("T"));
    // The built-in hooks give both tables the same width. An overridden hook may not, and the
    // smaller width keeps the column index valid in both.
    std::size_t paired = std::min(classes, static_cast<std::size_t>(py::len(comparison.attr("T"))));
    // The built-in divergence: a target class that no comparison row holds makes it untestable.
    std::vector<std::uint8_t> lacking;
    F64 comparison_table;
    if (kirv::drift_measures::builtin_concept_measure(measure) == kirv::drift_measures::ConceptMeasure::KullbackLeibler) {
        comparison_table = as_f64(comparison);
        // Only a two-dimensional table has the rows and columns this needs. For another shape the
        // list stays empty, and untestable then answers false for each class.
        if (comparison_table.ndim() == 2)
            lacking = scores::lacking_target_classes(comparison_table.data(), static_cast<std::size_t>(comparison_table.shape(0)),
                                                     static_cast<std::size_t>(comparison_table.shape(1)));
    }
    // Asks whether an infinite divergence comes from target classes absent from the comparison
    // table. A finite value, or a measure other than the built-in divergence, returns early, and
    // so does a column whose length does not match the flags.
    auto untestable = [&](py::handle b, py::handle c, py::handle d) {
        if (lacking.empty() || !std::isinf(py::float_(py::reinterpret_borrow<py::object>(d)).cast<double>())) return false;
        F64 p = as_f64(b), q = as_f64(c);
        if (static_cast<std::size_t>(p.size()) != lacking.size() || q.size() != p.size()) return false;
        return scores::divergence_untestable(p.data(), q.data(), lacking.size(), lacking.data());
    };
    py::object best = py::float_(0.0);
    bool any_untestable = false;
    for (std::size_t i = 0; i < paired; ++i) {
        // The index is [:, i], the target's distribution within feature class i.
        py::object index = py::make_tuple(py::slice(none(), none(), none()), py::int_(i));
        py::object b = base[index], c = comparison[index];
        // A NaN in either column means there is no pair of distributions to compare for this
        // class, so it leaves the maximum untouched.
        if (truthy(np.attr("isnan")(b).attr("any")()) || truthy(np.attr("isnan")(c).attr("any")())) continue;
        py::object d = measure(b.attr("tolist")(), c.attr("tolist")()).attr("value");
        if (untestable(b, c, d)) {
            any_untestable = true;
            continue;
        }
        // Class 0 replaces the starting 0.0 whatever its value, so a negative result from a
        // caller's measure can stand. Later classes replace the best unless it is greater: 0.3,
        // 0.1, 0.5 gives 0.3, 0.3, 0.5. If class 0 was skipped, the comparison starts from 0.0.
        if (i == 0 || !common::compare(best, d, Py_GT)) best = d;
    }
    // An untestable class could have been the largest, so the maximum is unknown: 0.4 beside such
    // a class gives NaN. An infinite best from a testable class cannot be exceeded and is kept.
    if (any_untestable && !(py::float_(best).cast<double>() == INFINITY)) return py::float_(NAN);
    return best;
}

// Chooses between the two ways of scoring. Debug logging forces the hook path, because only there
// do the two tables exist as arrays that can be logged.
py::object score_masked_segment(py::handle self, py::handle node, py::handle masked) {
    bool dbg = common::debug_enabled(self.attr("logger"));
    if (!dbg) {
        if (auto plan = native_plan(self, kCountingHooks)) {
            std::shared_ptr<NodeRows> rows = node_rows(self, node);
            if (masked.is_none()) return node_score(*plan, *rows);
            auto masks = common::unpack(masked, 2);
            return masked_score(*plan, *rows, masks[0], masks[1]);
        }
    }
    return score_by_hooks(self, node, masked);
}

py::object score_split(py::handle self, py::handle node, py::handle split_feature, py::handle split_function,
                       py::handle split_value, py::handle split_symbol) {
    sweep::SplitRule rule{0, min_rows_value(self.attr("min_samples")), truthy(self.attr("maximize"))};
    // The shortcut does not call _score_masked_segment, so it is taken only while that method is
    // the tree's own. A subclass that overrides it gets the slower path below, which calls it for
    // both children.
    if (!common::debug_enabled(self.attr("logger")) && inherited(self, st().tree, "_score_masked_segment")) {
        sweep::Candidate c;
        auto plan = native_plan(self, kCountingHooks);
        // When the candidate cannot be scored natively, control falls through to the masks below.
        if (plan && candidate_scores(self, node, *plan, rule, split_feature, split_function, split_value, c))
            return score_value(c.split);  // scored as the sweep scores it
    }
    py::object np = mod("numpy");
    auto side = [&](Side of) {
        py::object lhs = np.attr("asarray")(split_rows(self, of, node, split_feature, split_function, split_value),
                                            py::arg("dtype") = "bool");
        // The right side is the exact complement, so each row lands in one child. A row the split
        // function does not select, for whatever reason, goes right.
        return std::make_pair(lhs, np.attr("logical_not")(lhs));
    };
    auto [x_lhs, x_rhs] = side(Side::X);
    auto [y_lhs, y_rhs] = side(Side::Y);
    // Child sizes are counted on the base frame alone: 10 base rows of which 4 are selected give
    // nl = 4 and nr = 6, however many comparison rows there are. These sizes go to the log and to
    // combine.
    std::size_t nl = np.attr("count_nonzero")(x_lhs).cast<std::size_t>(), nr = np.attr("count_nonzero")(x_rhs).cast<std::size_t>();
    py::object left = self.attr("_score_masked_segment")(node, py::make_tuple(x_lhs, y_lhs));
    py::object right = self.attr("_score_masked_segment")(node, py::make_tuple(x_rhs, y_rhs));
    log_split(self, split_feature, split_symbol, split_value, nl, nr, left, right, "  members, not ");
    // A child without a score becomes an empty Score rather than one with a number, so combine can
    // tell it from a score of zero.
    auto as_score = [](py::handle v) { return v.is_none() ? sweep::Score{} : sweep::Score::of(v.cast<double>()); };
    return score_value(sweep::combine(rule, as_score(left), as_score(right), nl, nr));
}

// ---------------------------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------------------------

py::object tree_init(Args& a) {
    py::object self = a[0];
    // Only the general tree options go to the base initialiser. The four settings particular to
    // this tree are stored after it returns, so code running inside it cannot read them yet.
    py::dict kw = common::keywords(a, {"x", "y", "continuous", "categorical", "threshold", "min_samples", "max_depth",
                                       "maximize", "find_most_granular"});
    common::call_init(st().base.attr("__init__"), self, kw, a.named("kwargs"), "KirvBaseDecisionTree.__init__");
    // Read as a C int when continuous columns are binned: a whole number from 1 on.
    static_assert(kMaxBins <= INT_MAX, "a bin count is read as a C int");
    check_bin_count(a.named("number_of_bins"), false, true);
    for (const char* name : {"target_feature", "score_feature", "measure", "number_of_bins"}) self.attr(name) = a.named(name);
    self.attr("disjoint_mask") = true;
    Engine& e = engine(self);
    py::object np = mod("numpy");
    // Joins a column's base values and comparison values, in that order.
    auto both = [&](py::handle name) {
        py::object x = array(e, Side::X, position(self, Side::X, name));
        py::object y = array(e, Side::Y, position(self, Side::Y, name));
        return np.attr("concatenate")(py::make_tuple(x, y));
    };
    // Taken once from the full frames and passed as all_values for each node, so classes and bin
    // edges do not move as nodes shrink. Assigning another score_feature or target_feature later
    // does not refresh these arrays.
    self.attr("_feature_values_all") = both(a.named("score_feature"));
    self.attr("_target_values_all") = both(a.named("target_feature"));
    return none();
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

py::object make_tree(py::object base, py::object kl, py::object node_type) {
    // Assembles the Python class: each native function is wrapped with a signature, defaults and
    // annotations, collected in a namespace and turned into a subclass of the base tree.
    py::object str_t = builtin("str"), int_t = builtin("int"), float_t = builtin("float"), bool_t = builtin("bool");
    py::object any = typing_attr("Any"), List = typing_attr("List"), Optional = typing_attr("Optional"),
               Dict = typing_attr("Dict"), Tuple = typing_attr("Tuple"), Callable = typing_attr("Callable");
    py::object frame = mod("pandas").attr("DataFrame");
    py::object drift_measure = import_from("kirv.drift_measures", "DriftMeasure");
    // Spells the annotation Callable[[List[float], List[float]], DriftMeasure]; the inner list
    // must be a real Python list for typing to accept it as the argument types.
    py::list two_lists;
    two_lists.append(List[float_t]);
    two_lists.append(List[float_t]);
    py::object measure_t = Callable[py::make_tuple(two_lists, drift_measure)];
    auto fn = [&](const char* name, std::vector<Param> params, Impl impl, py::object returns = py::object(),
                  const char* doc = nullptr) {
        // self is put in front of the listed parameters, so in these functions a[0] is the
        // instance and the first listed parameter is a[1].
        params.insert(params.begin(), p("self"));
        return method(kModule, kClass, name, std::move(params), std::move(impl), doc, std::move(returns));
    };
    py::dict ns;
    ns["__doc__"] = none();
    ns["__init__"] = fn("__init__",
                        {p("x").ann(frame), p("y").ann(frame), p("score_feature").ann(str_t), p("target_feature").ann(str_t),
                         p("measure").def(kl).ann(measure_t), p("continuous").def(none()).ann(Optional[List[str_t]]),
                         p("categorical").def(none()).ann(Optional[List[str_t]]), p("maximize", true).ann(bool_t),
                         p("threshold", 0.5).ann(float_t), p("min_samples", 2).ann(int_t), p("max_depth", -1).ann(int_t),
                         p("find_most_granular", false).ann(bool_t), p("number_of_bins", 10).ann(int_t), p_kwargs()},
                        tree_init);
    // The two columns whose relation is being scored are not offered as split columns; other
    // columns are accepted here.
    ns["is_split_feature"] = fn("is_split_feature", {p("acolumn").ann(str_t)}, [](Args& a) {
        bool excluded = common::compare(a[1], a[0].attr("score_feature"), Py_EQ) ||
                        common::compare(a[1], a[0].attr("target_feature"), Py_EQ);
        return py::object(py::bool_(!excluded));
    }, bool_t);
    ns["get_counter_values"] = fn(
        "get_counter_values", {p("values").ann(List[any]), p("all_values").ann(List[any]), p("is_categorical", true).ann(bool_t)},
        [](Args& a) { return py::object(counter_values(a[0], a[1], a[2], truthy(a[3]))); },
        Tuple[py::make_tuple(Dict[py::make_tuple(any, int_t)], List[any])]);
    // Built by hand because it is a static method: no self is added, and a[0] is already the
    // target counter. Calling it through an instance still works and passes no instance.
    FunctionSpec cond;
    cond.name = "calculate_conditionals";
    cond.qualname = std::string(kClass) + ".calculate_conditionals";
    cond.module = kModule;
    cond.params = {p("target_counter").ann(Dict[py::make_tuple(any, int_t)]),
                   p("feature_counter").ann(Dict[py::make_tuple(any, int_t)]), p("target_values").ann(List[any]),
                   p("feature_values").ann(List[any])};
    cond.returns = mod("numpy").attr("ndarray");
    ns["calculate_conditionals"] = staticmethod(make_function(std::move(cond), [](Args& a) {
        return conditionals(a[0], a[1], a[2], a[3]);
    }));
    py::object bool_list = List[bool_t];
    ns["_score_masked_segment"] = fn(
        "_score_masked_segment",
        {p("anode").ann(node_type), p("masked_segments").def(none()).ann(Optional[Tuple[py::make_tuple(bool_list, bool_list)]])},
        [](Args& a) { return score_masked_segment(a[0], a[1], a[2]); }, float_t);
    // The call goes through the attribute, so a subclass that overrides _score_masked_segment
    // changes node scores and split scores together. Leaving out the masks means the whole node.
    ns["calculate_score"] = fn("calculate_score", {p("anode").ann(node_type)},
                               [](Args& a) { return a[0].attr("_score_masked_segment")(a[1]); }, any,
                               "Returns a score for this node.");
    ns["score_split"] = fn("score_split",
                           {p("anode").ann(node_type), p("split_feature").ann(str_t),
                            p("split_function").ann(Callable[py::make_tuple(py::make_tuple(mod("numpy").attr("ndarray"), any),
                                                                            bool_list)]),
                            p("split_value").ann(any), p("split_symbol").ann(str_t)},
                           [](Args& a) { return score_split(a[0], a[1], a[2], a[3], a[4], a[5]); }, any);
    ns["stop_split"] = fn("stop_split", {p("anode").ann(node_type)}, [](Args& a) {
        if (truthy(st().base.attr("stop_split")(a[0], a[1]))) return py::object(py::bool_(true));
        // No class shows any drift: nothing below the node can show it either.
        py::object score = a[1].attr("score");
        // A missing score is ruled out before the comparison. NaN does not equal 0.0, so an
        // untestable node is not stopped here; only the base rule can stop it.
        return py::object(py::bool_(!score.is_none() && common::compare(score, py::float_(0.0), Py_EQ)));
    }, bool_t);
    ns["get_title"] = fn("get_title", {}, [](Args& a) {
        return py::object(py::str("Concept Drift for feature " + text(a[0].attr("score_feature")) + " RCA Decision Tree"));
    }, str_t);
    py::object tree = make_class(kModule, kClass, py::make_tuple(base), ns);
    // The sweep scores whole split columns without calling _score_masked_segment, so its override
    // matters there as well. Scoring a single node happens inside that method, which is why
    // native_plan gets only the two counting names. The list is copied to leave the shared one
    // unchanged.
    std::vector<std::string> hooks = kCountingHooks;
    hooks.push_back("_score_masked_segment");
    register_sweep(tree, hooks, [](py::handle self) { return cached_plan(self); });
    return tree;
}

void init(py::module_& m) {
    // The base class has to be stored before the tree is made, as it is the parent passed to
    // make_class and the target of the chained calls. The tree is stored last, and score_split
    // relies on it from the first split on.
    State& S = st();
    m.attr("logging") = mod("logging");
    // These names are set on the module so that Python code can import them from it, as it could
    // from a module written in Python with the same imports.
    for (const char* name : {"Any", "Callable", "List", "Dict", "Optional", "Tuple"}) m.attr(name) = typing_attr(name);
    m.attr("Counter") = mod("collections").attr("Counter");
    m.attr("np") = mod("numpy");
    m.attr("pd") = mod("pandas");
    S.base = import_from("kirv.algorithms.abstract_decision_tree", "KirvBaseDecisionTree");
    py::object node_type = import_from("kirv.algorithms.abstract_decision_tree", "TreeNode");
    m.attr("KirvBaseDecisionTree") = S.base;
    m.attr("TreeNode") = node_type;
    m.attr("DriftMeasure") = import_from("kirv.drift_measures", "DriftMeasure");
    S.kl_divergence = import_from("kirv.drift_measures", "kl_divergence");
    m.attr("kl_divergence") = S.kl_divergence;
    S.tree = make_tree(S.base, S.kl_divergence, node_type);
    m.attr(kClass) = S.tree;
}

}  // namespace

KIRV_MODULE("kirv.algorithms.concept_drift_decision_tree", init);

}  // namespace kirv::algorithms::concept_drift_decision_tree
