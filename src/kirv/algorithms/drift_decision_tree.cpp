// The drift segment tree over data frames: segments of a base frame and a comparison frame in which
// the distribution of one column, the score feature, differs between the two by a drift measure.
//
// With the built-in binned measures (population stability index, Jensen-Shannon) and a binning fixed
// by the measure's options (the score feature's categories, or its bin edges), the score feature is
// binned once per tree; a side's score then follows from the histograms of its base and comparison
// rows, and every cut point of a split column is scored in one sorted sweep. Any other measure is
// called on each candidate's values.
#include "kirv/algorithms/frame_tree.hpp"

#include "core/histogram.hpp"
#include "core/rca_scores.hpp"
#include "kirv/algorithms/tree_common.hpp"

#include <pybind11/numpy.h>

namespace kirv::algorithms::drift_decision_tree {

namespace py = pybind11;
using namespace kirv::interp;
using namespace kirv::algorithms::frame_tree;
namespace common = kirv::algorithms::common;
namespace rca = kirv::core::rca_scores;
namespace sweep = kirv::core::split_sweep;
using common::text;

namespace {

const char* kModule = "kirv.algorithms.drift_decision_tree";
const char* kClass = "KirvDriftDecisionTree";
constexpr double kSweepBytes = 256.0 * 1024 * 1024;  // the records of one column's sweep

struct State {
    py::object base;  // KirvBaseDecisionTree
    py::object psi, jensen_shannon, default_histogram;
};

State& st() {
    static State* s = new State;
    return *s;
}

py::object none() { return py::none(); }

// ---------------------------------------------------------------------------------------------
// Native scoring
// ---------------------------------------------------------------------------------------------

struct Buffers {
    std::vector<std::int32_t> x, y;
};

std::optional<SweepPlan> plan_for(py::handle self) {
    const State& S = st();
    py::object measure = self.attr("measure");
    rca::Drift kind;
    if (measure.is(S.psi)) kind = rca::Drift::Psi;
    else if (measure.is(S.jensen_shannon)) kind = rca::Drift::JensenShannon;
    else return std::nullopt;  // a measure of the caller's own: called on the values
    // The measures bin their samples with the calculator registered for the samples' type.
    py::object calculator = require("kirv.drift_measures").attr("get_histogram_calculator")(mod("numpy").attr("ndarray"));
    if (!calculator.is(S.default_histogram)) return std::nullopt;
    py::dict options = self.attr("kwargs");
    Engine& e = engine(self);
    py::object feature = self.attr("score_feature");
    std::size_t fx = position(self, Side::X, feature), fy = position(self, Side::Y, feature);
    auto buffers = std::make_shared<Buffers>();
    std::size_t bins;
    bool categorical = options.contains("is_categorical") && truthy(options["is_categorical"]);
    if (categorical) {
        Column& c = codes(e, Side::X, fx, true);
        buffers->x = c.codes;
        buffers->y = codes(e, Side::Y, fy, true).codes;
        bins = static_cast<std::size_t>(c.n_codes);
        rca::appearance_order(buffers->x, buffers->y, bins);
    } else {
        // Fixed edges only: without them each side's sample would set bins of its own.
        if (!options.contains("breakpoints") || py::object(options["breakpoints"]).is_none()) return std::nullopt;
        py::array_t<double> edges;
        try {
            edges = mod("numpy").attr("ascontiguousarray")(options["breakpoints"], py::arg("dtype") = "float64")
                        .cast<py::array_t<double>>();
        } catch (py::error_already_set&) {
            return std::nullopt;  // the measure reports what is wrong with them
        }
        if (edges.ndim() != 1 || edges.size() < 2 || *core::check_edges(edges.data(), edges.size())) return std::nullopt;
        const std::vector<double>* xv;
        const std::vector<double>* yv;
        try {
            xv = &values(e, Side::X, fx);
            yv = &values(e, Side::Y, fy);
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_TypeError)) throw;
            return std::nullopt;
        }
        rca::DriftCodes binned = rca::drift_codes(xv->data(), xv->size(), yv->data(), yv->size(), edges.data(), edges.size());
        buffers->x = std::move(binned.base);
        buffers->y = std::move(binned.other);
        bins = binned.bins;
    }
    // A sweep keeps a record of 2 * (bins + 1) numbers per cut point or category of a split column:
    // with very many bins, or split columns of very many categories, the measure is called per side.
    std::size_t widest = 100;  // cut points
    for (auto item : py::dict(self.attr("cat_sets")))
        if (truthy(self.attr("is_split_feature")(item.first))) widest = std::max<std::size_t>(widest, py::len(item.second) + 1);
    if (bins > static_cast<std::size_t>(INT32_MAX) ||
        static_cast<double>(widest) * 2.0 * static_cast<double>(bins + 1) * 8.0 * 3.0 > kSweepBytes)
        return std::nullopt;
    auto scorer = std::make_shared<rca::BinnedDrift>(kind, buffers->x.data(), buffers->y.data(), bins, categorical);
    std::shared_ptr<sweep::Scorer> owned(scorer.get(), [scorer, buffers](sweep::Scorer*) {});
    return SweepPlan{owned, 2, false};
}

std::optional<SweepPlan> cached_plan(py::handle self) {
    return plan_per_build(self, "drift-plan", [&] { return plan_for(self); });
}

// ---------------------------------------------------------------------------------------------
// Hooks
// ---------------------------------------------------------------------------------------------

py::object measured(py::handle self, py::handle base, py::handle comparison) {
    PyObject* r = PyObject_Call(self.attr("measure").ptr(), py::make_tuple(base, comparison).ptr(),
                                py::dict(self.attr("kwargs")).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r).attr("value");
}

py::object calculate_score(py::handle self, py::handle node) {
    if (auto plan = native_plan(self, {})) return node_score(*plan, *node_rows(self, node));
    py::object feature = self.attr("score_feature");
    return measured(self, self.attr("get_x_masked_feature")(node, feature), self.attr("get_y_masked_feature")(node, feature));
}

const char* kMembers = " members not ";

py::object score_split(py::handle self, py::handle node, py::handle split_feature, py::handle split_function,
                       py::handle split_value, py::handle split_symbol) {
    sweep::SplitRule rule{2, self.attr("min_samples").cast<double>(), truthy(self.attr("maximize"))};
    sweep::Candidate c;
    auto plan = native_plan(self, {});
    if (plan && candidate_scores(self, node, *plan, rule, split_feature, split_function, split_value, c)) {
        // Scored as the sweep scores it, so both searches pick the same splits.
        if (c.nl < 2 || c.nr < 2) return none();
        log_split(self, split_feature, split_symbol, split_value, c.nl, c.nr, score_value(c.left), score_value(c.right),
                  kMembers);
        return score_value(c.split);
    }
    py::object np = mod("numpy");
    py::object feature = self.attr("score_feature");
    py::object x_values = self.attr("get_x_masked_feature")(node, feature), y_values = self.attr("get_y_masked_feature")(node, feature);
    auto sides = [&](const char* lookup) {
        py::object lhs = np.attr("asarray")(split_function(self.attr(lookup)(node, split_feature), split_value),
                                            py::arg("dtype") = "bool");
        return std::make_pair(lhs, np.attr("logical_not")(lhs));
    };
    auto [x_lhs, x_rhs] = sides("get_x_masked_feature");
    auto [y_lhs, y_rhs] = sides("get_y_masked_feature");
    std::size_t nl = np.attr("count_nonzero")(x_lhs).cast<std::size_t>(), nr = np.attr("count_nonzero")(x_rhs).cast<std::size_t>();
    if (nl < 2 || nr < 2) return none();
    py::object left = measured(self, x_values[x_lhs], y_values[y_lhs]);
    py::object right = measured(self, x_values[x_rhs], y_values[y_rhs]);
    log_split(self, split_feature, split_symbol, split_value, nl, nr, left, right, kMembers);
    return common::combine_sides(rule, left, right, nl, nr);
}

// ---------------------------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------------------------

py::object tree_init(Args& a) {
    py::object self = a[0];
    py::dict kw = common::keywords(a, {"x", "y", "continuous", "categorical", "threshold", "min_samples", "max_depth",
                                       "maximize", "find_most_granular"});
    common::call_init(st().base.attr("__init__"), self, kw, a.named("kwargs"), "KirvBaseDecisionTree.__init__");
    self.attr("score_feature") = a.named("score_feature");
    self.attr("measure") = a.named("measure");
    self.attr("disjoint_mask") = true;
    self.attr("kwargs") = a.named("kwargs");
    return none();
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

py::object make_tree(py::object base, py::object psi, py::object node_type) {
    py::object str_t = builtin("str"), int_t = builtin("int"), float_t = builtin("float"), bool_t = builtin("bool");
    py::object any = typing_attr("Any"), List = typing_attr("List"), Optional = typing_attr("Optional"),
               Callable = typing_attr("Callable");
    py::object frame = mod("pandas").attr("DataFrame");
    py::list two_lists;
    two_lists.append(List[float_t]);
    two_lists.append(List[float_t]);
    py::object measure_t = Callable[py::make_tuple(two_lists, import_from("kirv.drift_measures", "DriftMeasure"))];
    auto fn = [&](const char* name, std::vector<Param> params, Impl impl, py::object returns = py::object()) {
        params.insert(params.begin(), p("self"));
        return method(kModule, kClass, name, std::move(params), std::move(impl), nullptr, std::move(returns));
    };
    auto node = [&] { return p("anode").ann(node_type); };
    py::dict ns;
    ns["__doc__"] = none();
    ns["__init__"] = fn("__init__",
                        {p("x").ann(frame), p("y").ann(frame), p("score_feature").ann(str_t),
                         p("measure").def(psi).ann(measure_t), p("continuous").def(none()).ann(Optional[List[str_t]]),
                         p("categorical").def(none()).ann(Optional[List[str_t]]), p("maximize", true).ann(bool_t),
                         p("threshold", 0.5).ann(float_t), p("min_samples", 2).ann(int_t), p("max_depth", -1).ann(int_t),
                         p("find_most_granular", false).ann(bool_t), p_kwargs()},
                        tree_init);
    ns["is_split_feature"] = fn("is_split_feature", {p("acolumn").ann(str_t)}, [](Args& a) {
        return py::object(py::bool_(!common::compare(a[1], a[0].attr("score_feature"), Py_EQ)));
    }, bool_t);
    ns["calculate_score"] = fn("calculate_score", {node()}, [](Args& a) { return calculate_score(a[0], a[1]); }, any);
    ns["score_split"] = fn("score_split",
                           {node(), p("split_feature").ann(str_t), p("split_function").ann(Callable), p("split_value").ann(any),
                            p("split_symbol").ann(str_t)},
                           [](Args& a) { return score_split(a[0], a[1], a[2], a[3], a[4], a[5]); }, any);
    ns["get_title"] = fn("get_title", {}, [](Args& a) {
        return py::object(py::str("Feature [" + text(a[0].attr("score_feature")) + "] Drift RCA Decision Tree"));
    }, str_t);
    py::object tree = make_class(kModule, kClass, py::make_tuple(base), ns);
    register_sweep(tree, {}, [](py::handle self) { return cached_plan(self); });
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
    py::module_ measures = require("kirv.drift_measures");
    S.psi = measures.attr("psi");
    S.jensen_shannon = measures.attr("jensen_shannon");
    S.default_histogram = import_from("kirv.calculation_handlers", "default_histogram_handler");
    m.attr("DriftMeasure") = measures.attr("DriftMeasure");
    m.attr("psi") = S.psi;
    m.attr(kClass) = make_tree(S.base, S.psi, node_type);
}

}  // namespace

KIRV_MODULE("kirv.algorithms.drift_decision_tree", init);

}  // namespace kirv::algorithms::drift_decision_tree
