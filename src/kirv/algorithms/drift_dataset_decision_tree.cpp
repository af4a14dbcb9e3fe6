// The drift segment tree over datasets: segments, given by condition strings, in which the
// distribution of one feature (the score feature) differs between a base dataset and a comparison
// dataset by a drift measure. Rows are counted in the base dataset only.
#include "interp/interp.hpp"
#include "kirv/algorithms/tree_common.hpp"

namespace kirv::algorithms::drift_dataset_decision_tree {

namespace py = pybind11;
using namespace kirv::interp;
namespace common = kirv::algorithms::common;
using common::text;

namespace {

const char* kModule = "kirv.algorithms.drift_dataset_decision_tree";
const char* kClass = "KirvDriftDecisionTree";

// Python objects that `init` looks up once and `tree_init` reads on every construction: the base
// class, and the two enum members handed to its constructor.
struct State {
    py::object base, all, percentiles;
};

// Allocated on the heap and never deleted, so no static destructor drops Python references at
// process exit, when the interpreter may already be gone. The members stay null handles until
// `init` fills them.
State& st() {
    static State* s = new State;
    return *s;
}

py::object none() { return py::none(); }

// Scores one segment: the score feature is fetched from both datasets under the same condition and
// the same dataset segment, and the measure compares the two results. `calculate_score` and
// `score_split` both come here through the Python attribute, so a subclass that overrides it
// changes both.
py::object score_condition(py::handle self, py::handle condition) {
    py::object feature = self.attr("score_feature"), segment = self.attr("dataset_segment");
    auto values = [&](const char* dataset) {
        return self.attr(dataset).attr("get_segment_data")(py::arg("name") = feature, py::arg("mask") = condition,
                                                           py::arg("dataset_segment") = segment);
    };
    py::object base = values("base_dataset"), comparison = values("comparison_dataset");
    // The base values go first; a measure that is not symmetric depends on that order. The tree's
    // extra keywords are passed on as the measure's options.
    PyObject* r = PyObject_Call(self.attr("drift_measure").ptr(), py::make_tuple(base, comparison).ptr(),
                                py::dict(self.attr("kwargs")).ptr());
    // A null result means a Python exception is pending; throwing hands it on to the caller.
    // Otherwise the result is a new reference, which the steal below takes over without raising
    // the count.
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r).attr("value");
}

py::object tree_init(Args& a) {
    const State& S = st();
    py::object self = a[0];
    py::dict kw = common::keywords(a, {"threshold", "stop_min_threshold", "stop_max_threshold", "min_samples", "max_depth",
                                       "maximize", "find_most_granular"});
    // The base constructor takes the two datasets as `x` and `y`; `score_condition` looks them up
    // under their own names, which are set further down.
    kw["x"] = a.named("base_dataset");
    kw["y"] = a.named("comparison_dataset");
    kw["disjoint_mask"] = true;
    kw["dataset_segment"] = S.all;
    kw["cont_split_mode"] = S.percentiles;
    // Runs before the attributes below are set, so a hook that reads `score_feature` or
    // `drift_measure` cannot be used from inside the base constructor.
    common::call_init(S.base.attr("__init__"), self, kw, a.named("kwargs"), "KirvBaseDecisionTree.__init__");
    self.attr("base_dataset") = a.named("base_dataset");
    self.attr("comparison_dataset") = a.named("comparison_dataset");
    self.attr("score_feature") = a.named("score_feature");
    // The argument is called `measure`, but the attribute is `drift_measure`, the name
    // `score_condition` reads.
    self.attr("drift_measure") = a.named("measure");
    self.attr("kwargs") = a.named("kwargs");
    // This code does not set `number_of_samples` itself, so the check has to follow the base
    // constructor. A count of 0 raises `ValueError` and the caller gets no tree.
    if (common::compare(self.attr("number_of_samples"), py::int_(0), Py_EQ))
        raise(PyExc_ValueError, "The dataset has no data to use for drift calculation.");
    return none();
}

void init(py::module_& m) {
    State& S = st();
    py::module_ base_module = require("kirv.algorithms.abstract_dataset_decision_tree");
    S.base = base_module.attr("KirvBaseDecisionTree");
    S.all = base_module.attr("DatasetSegment").attr("ALL");
    S.percentiles = base_module.attr("SplitMode").attr("PERCENTILES");
    for (const char* name : {"KirvBaseDecisionTree", "TreeNode", "DatasetSegment", "SplitMode"})
        m.attr(name) = base_module.attr(name);
    m.attr("AbstractDataset") = import_from("kirv.datasets", "AbstractDataset");
    py::module_ measures = require("kirv.drift_measures");
    m.attr("DriftMeasure") = measures.attr("DriftMeasure");
    m.attr("psi") = measures.attr("psi");

    py::object str_t = builtin("str"), int_t = builtin("int"), float_t = builtin("float"), bool_t = builtin("bool");
    py::object any = typing_attr("Any"), Optional = typing_attr("Optional"), List = typing_attr("List");
    py::object node_t = base_module.attr("TreeNode"), dataset_t = m.attr("AbstractDataset");
    // The parameter list of the annotation `Callable[[List[float], List[float]], DriftMeasure]`:
    // one list for each dataset's values.
    py::list two_lists;
    two_lists.append(List[float_t]);
    two_lists.append(List[float_t]);
    py::object measure_t = typing_attr("Callable")[py::make_tuple(two_lists, measures.attr("DriftMeasure"))];
    // Puts `self` in front of the listed parameters, so in the bodies below `a[0]` is the tree and
    // `a[1]` the first parameter listed.
    auto fn = [&](const char* name, std::vector<Param> params, Impl impl, py::object returns = py::object()) {
        params.insert(params.begin(), p("self"));
        return method(kModule, kClass, name, std::move(params), std::move(impl), nullptr, std::move(returns));
    };
    py::dict ns;
    ns["__doc__"] = none();
    // The default measure is the `psi` object found at import; rebinding the module's `psi` later
    // does not change it.
    ns["__init__"] = fn("__init__",
                        {p("base_dataset").ann(dataset_t), p("comparison_dataset").ann(dataset_t),
                         p("score_feature").ann(str_t), p("measure").def(measures.attr("psi")).ann(measure_t),
                         p("maximize", true).ann(bool_t), p("threshold", 0.5).ann(float_t),
                         p("stop_min_threshold").def(none()).ann(Optional[float_t]),
                         p("stop_max_threshold").def(none()).ann(Optional[float_t]), p("min_samples", 2).ann(int_t),
                         p("max_depth", -1).ann(int_t), p("find_most_granular", false).ann(bool_t), p_kwargs()},
                        tree_init);
    // Every column but the score feature may split: with `score_feature` "age", "age" gives False
    // and "city" gives True.
    ns["is_split_feature"] = fn("is_split_feature", {p("acolumn").ann(str_t)}, [](Args& a) {
        return py::object(py::bool_(!common::compare(a[1], a[0].attr("score_feature"), Py_EQ)));
    }, bool_t);
    ns["calculate_score"] = fn("calculate_score", {p("anode").ann(node_t)},
                               [](Args& a) { return a[0].attr("score_condition")(a[1].attr("x_mask")); }, float_t);
    ns["score_split"] = fn("score_split",
                           {p("anode").ann(node_t), p("split_value").ann(any), p("split_feature").ann(str_t),
                            p("split_symbol").ann(str_t)},
                           [](Args& a) {
                               py::object self = a[0];
                               // The callback scores a condition string through the tree's own
                               // `score_condition`. It holds `self` by reference, so it must not
                               // outlive this call.
                               return common::condition_split(
                                   self, a[1], a.named("split_value"), a.named("split_feature"), a.named("split_symbol"),
                                   self.attr("dataset_segment"),
                                   [&](const std::string& c) { return py::object(self.attr("score_condition")(py::str(c))); },
                                   true);
                           },
                           any);
    ns["score_condition"] = fn("score_condition", {p("condition").ann(str_t)},
                               [](Args& a) { return score_condition(a[0], a[1]); }, float_t);
    ns["get_title"] = fn("get_title", {}, [](Args& a) {
        return py::object(py::str("Feature [" + text(a[0].attr("score_feature")) + "] Drift RCA Decision Tree"));
    }, str_t);
    m.attr(kClass) = make_class(kModule, kClass, py::make_tuple(S.base), ns);
}

}  // namespace

KIRV_MODULE("kirv.algorithms.drift_dataset_decision_tree", init);

}  // namespace kirv::algorithms::drift_dataset_decision_tree
