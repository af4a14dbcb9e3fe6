// The metric segment tree over datasets: segments of a dataset's validation rows on which a
// classifier's metric (or its difference between the privileged and the unprivileged group) is high
// or low, read through condition strings. The model predicts once, when the tree is made, and its
// predictions go into the dataset's prediction cache, which every score reads filtered by the
// segment's condition. The tree keeps a cache of its own model's predictions beside the dataset's:
// a later tree over the same dataset with another model replaces the dataset's, not this one's.
#include "interp/frame_util.hpp"
#include "interp/interp.hpp"
#include "kirv/algorithms/tree_common.hpp"
#include "kirv/pipelines/steps_common.hpp"

namespace kirv::algorithms::metric_dataset_decision_tree {

namespace py = pybind11;
using namespace kirv::interp;
namespace common = kirv::algorithms::common;
using common::text;

namespace {

// The same dotted name is given to `KIRV_MODULE` at the end; the class and its methods are made
// under this one, so both strings must change together.
const char* kModule = "kirv.algorithms.metric_dataset_decision_tree";
const char* kClass = "KirvMetricDecisionTree";

// Attributes copied under the same names from `bias_params` to the tree. `metric_value` reads them
// back one by one, so a name changed here must change there too.
const char* const kGroupFields[] = {"positive_outcome_label", "negative_outcome_label", "privileged", "unprivileged"};

// Python objects looked up once in `init` and shared by the trees of this module. `init` fills
// them before it makes the class, so the methods can use them without a null check.
struct State {
    py::object base;  // KirvBaseDecisionTree over datasets
    py::object bias_dataset, validation, percentiles, metric_diff, get_handler;
};

// The state is allocated once and not deleted: its Python references are then not released by
// static destruction, which can run after the interpreter has shut down.
State& st() {
    static State* s = new State;
    return *s;
}

py::object none() { return py::none(); }

bool is_bias_dataset(py::handle x) { return py::isinstance(x, st().bias_dataset); }

// ---------------------------------------------------------------------------------------------
// Scores
// ---------------------------------------------------------------------------------------------

py::object metric_value(py::handle self, py::handle data, py::handle pred, py::handle label, py::handle prot) {
    // Everything goes by keyword, so a metric has to accept all of these names, the group ones
    // included, even when they are None for a tree made without `bias_params`.
    py::dict kw;
    kw["data"] = data;
    kw["pred"] = pred;
    kw["label"] = label;
    kw["positive_outcome_label"] = self.attr("positive_outcome_label");
    kw["negative_outcome_label"] = self.attr("negative_outcome_label");
    kw["protected"] = prot;
    kw["privileged"] = self.attr("privileged");
    kw["unprivileged"] = self.attr("unprivileged");
    py::object metric = self.attr("metric");
    py::object result;
    if (truthy(self.attr("use_metric_diff"))) {
        // `metric_diff` gets the metric itself plus the same keywords the metric would have had,
        // so both branches work from identical inputs.
        py::dict all;
        all["metric"] = metric;
        for (auto item : kw) all[item.first] = item.second;
        result = st().metric_diff(**all);
    } else {
        result = metric(**kw);
    }
    // Either result is looked up by the metric's own `__name__`: a function named "accuracy" is
    // read as `result["accuracy"]`. A callable without a `__name__`, such as a
    // `functools.partial`, fails here with an AttributeError.
    return result[metric.attr("__name__")];
}

// Scores a segment without calling the model: the condition filters predictions, targets and
// protected values already in the cache. The pieces are fetched separately, so each lookup has to
// select the same rows for the metric to compare like with like.
py::object score_from_cache(py::handle self, py::handle cache, py::handle condition) {
    py::object x = self.attr("x");
    // Without a handler the metric's data come from the dataset, as the first of the four values
    // it returns for the mask; with one they come from the cache, which was filled from the frame
    // the handler made.
    py::object data = self.attr("handler").is_none()
                          ? py::object(common::unpack(x.attr("get_metric_calculation_params")(py::arg("mask") = condition), 4)[0])
                          : py::object(cache.attr("get_data")(py::arg("condition") = condition));
    py::object pred = cache.attr("get_predicted")(condition);
    py::object label = cache.attr("get_target")(condition);
    py::object prot = cache.attr("get_protected")(condition);
    return metric_value(self, data, pred, label, prot);
}

// Looks for predictions in order: the tree's own copy, then the dataset's cache, then a fresh call
// of the model on the selected rows. Only the last costs a prediction per score.
py::object score_condition(py::handle self, py::handle condition) {
    py::object x = self.attr("x");
    // The default covers a tree on which the attribute has not been set, since `tree_init` assigns
    // it last.
    py::object cache = py::getattr(self, "_predictions_cache", none());
    if (cache.is_none()) cache = x.attr("get_predictions_cache")();
    if (!cache.is_none()) return score_from_cache(self, cache, condition);
    // A dataset that keeps no prediction cache: the model predicts the selected rows.
    py::object prot = is_bias_dataset(x) ? py::object(x.attr("get_protected_metric_calculation_params")(condition)) : none();
    // Of the four values, 0 is the data the model predicts on, 2 the target and 3 the labels to
    // exclude; 1 is not used here.
    auto params = common::unpack(x.attr("get_metric_calculation_params")(condition), 4);
    py::object handler = self.attr("handler"), data, pred;
    // By now `pred_label` is the label the handler returned in `tree_init`, not the generated one.
    // The handler's second result goes to the metric as `pred`.
    if (!handler.is_none()) {
        auto made = common::unpack(handler(self.attr("model"), params[0], py::arg("prediction_label") = self.attr("pred_label"),
                                           py::arg("target_label") = params[2], py::arg("exclude_labels") = params[3]),
                                   2);
        data = made[0];
        pred = made[1];
    } else {
        pred = steps::predictions(self.attr("model"), params[0], kClass);
        data = params[0];
    }
    return metric_value(self, data, pred, params[2], prot);
}

// ---------------------------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------------------------

py::object tree_init(Args& a) {
    const State& S = st();
    py::object self = a[0], x = a.named("x"), model = a.named("model"), params = a.named("bias_params");
    // Only the settings the base tree is to receive are picked out; the metric, model and bias
    // arguments stay with this class and are set below.
    py::dict kw = common::keywords(a, {"x", "threshold", "min_samples", "max_depth", "maximize", "find_most_granular"});
    // The segment is fixed, not a parameter of this class. `score_split` passes the same constant
    // to `condition_split`, so the two must stay equal.
    kw["dataset_segment"] = S.validation;
    kw["cont_split_mode"] = S.percentiles;
    // Runs before `metric`, `model` and the predictions exist on the tree, so the base initializer
    // must not ask for a score.
    common::call_init(S.base.attr("__init__"), self, kw, a.named("kwargs"), "KirvBaseDecisionTree.__init__");
    for (const char* name : {"x", "metric", "model", "use_metric_diff", "bias_params"}) self.attr(name) = a.named(name);
    for (const char* field : kGroupFields) self.attr(field) = params.is_none() ? none() : py::object(params.attr(field));
    bool bias = is_bias_dataset(x);
    self.attr("protected") = bias ? py::object(x.attr("get_protected_metric_calculation_params")()) : none();
    // Checked before the model is called, so an empty validation segment ends in this ValueError
    // and not in a failure inside the prediction or the metric.
    if (common::compare(x.attr("number_of_validation_samples"), py::int_(0), Py_EQ))
        raise(PyExc_ValueError, "The dataset has no validation data.");
    py::object features_validation = x.attr("features_validation");
    // Chosen by the type of the validation features. None selects the direct path, here and in
    // both scoring functions, which test the same attribute.
    py::object handler = S.get_handler("predictions", py::type::of(features_validation));
    self.attr("handler") = handler;
    // A random UUID makes the column name unique, so it does not clash with a column of the data
    // or another tree's predictions. The name has 47 characters: 11 of prefix and 36 of UUID.
    self.attr("pred_label") = py::str("prediction_") + py::str(cached_attr("uuid", "uuid4")());
    auto values = common::unpack(x.attr("get_metric_calculation_params")(), 4);
    py::object pred_data;
    if (!handler.is_none()) {
        auto made = common::unpack(handler(model, values[0], py::arg("prediction_label") = self.attr("pred_label"),
                                           py::arg("target_label") = values[2], py::arg("exclude_labels") = values[3]),
                                   2);
        pred_data = made[0];
        // The handler may name the prediction column itself; its answer replaces the generated
        // label and has to be stored before `cache_predictions` reads it below.
        self.attr("pred_label") = made[1];
    } else {
        // The columns added below go into a copy, leaving the frame the dataset handed out as it
        // was. The predictions are made on `features_validation`, so its rows must line up with
        // this frame's.
        pred_data = values[0].attr("copy")();
        set_frame_item(pred_data, x.attr("target_name"), values[2]);
        // A model that is not fitted (or whose fit failed) answers nothing: refused before any
        // segment is scored.
        set_frame_item(pred_data, self.attr("pred_label"), steps::predictions(model, features_validation, kClass));
        if (bias) set_frame_item(pred_data, x.attr("protected_name"), self.attr("protected"));
    }
    self.attr("pred_data") = pred_data;
    x.attr("cache_predictions")(pred_data, self.attr("pred_label"), "");
    // This model's predictions, as the dataset cached them: a copy that its next caching leaves alone.
    py::object cache = x.attr("get_predictions_cache")();
    // `copy.copy` is shallow by default: objects inside the cache stay shared, so changing one in
    // place would show in this tree's scores, while replacing it on the dataset's cache would not.
    // None is kept when the dataset has no cache, which sends `score_condition` on to its
    // fallbacks.
    self.attr("_predictions_cache") = cache.is_none() ? none() : py::object(cached_attr("copy", "copy")(cache));
    return none();
}

// ---------------------------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------------------------

void init(py::module_& m) {
    State& S = st();
    py::module_ base_module = require("kirv.algorithms.abstract_dataset_decision_tree");
    S.base = base_module.attr("KirvBaseDecisionTree");
    S.validation = base_module.attr("DatasetSegment").attr("VALIDATION");
    S.percentiles = base_module.attr("SplitMode").attr("PERCENTILES");
    S.bias_dataset = import_from("kirv.datasets", "BiasDataset");
    py::module_ metrics = require("kirv.metrics");
    S.metric_diff = metrics.attr("metric_diff");
    S.get_handler = import_from("kirv.calculation_handlers", "get_calculation_handler");
    // The base module's names are set on this module as well, so they can be imported from either
    // and are the same objects.
    for (const char* name : {"KirvBaseDecisionTree", "TreeNode", "DatasetSegment", "SplitMode"})
        m.attr(name) = base_module.attr(name);
    m.attr("AbstractDataset") = import_from("kirv.datasets", "AbstractDataset");
    m.attr("BiasDataset") = S.bias_dataset;
    m.attr("BiasParams") = import_from("kirv.biasparams", "BiasParams");
    m.attr("Model") = import_from("kirv.model", "Model");
    m.attr("accuracy") = metrics.attr("accuracy");
    m.attr("metric_diff") = S.metric_diff;
    m.attr("get_calculation_handler") = S.get_handler;
    m.attr("uuid") = mod("uuid");

    py::object str_t = builtin("str"), int_t = builtin("int"), float_t = builtin("float"), bool_t = builtin("bool");
    py::object any = typing_attr("Any"), Optional = typing_attr("Optional");
    py::object node_t = base_module.attr("TreeNode");
    // Puts `self` in front of the declared parameters, so positions shift by one: in
    // `score_from_cache`, `a[0]` is the tree, `a[1]` the cache and `a[2]` the condition.
    auto fn = [&](const char* name, std::vector<Param> params, Impl impl, py::object returns = py::object()) {
        params.insert(params.begin(), p("self"));
        return method(kModule, kClass, name, std::move(params), std::move(impl), nullptr, std::move(returns));
    };
    py::dict ns;
    ns["__doc__"] = none();
    ns["__init__"] = fn("__init__",
                        {p("x").ann(m.attr("AbstractDataset")), p("model").ann(m.attr("Model")),
                         p("metric").def(metrics.attr("accuracy")).ann(typing_attr("Callable")),
                         p("maximize", true).ann(bool_t), p("threshold", 0.5).ann(float_t), p("min_samples", 2).ann(int_t),
                         p("max_depth", -1).ann(int_t), p("use_metric_diff", false).ann(bool_t),
                         p("find_most_granular", false).ann(bool_t),
                         p("bias_params").def(none()).ann(Optional[m.attr("BiasParams")]), p_kwargs()},
                        tree_init);
    // The node's `x_mask` serves as the condition string. The call goes through the Python
    // attribute, so a subclass that overrides `score_condition` is honoured.
    ns["calculate_score"] = fn("calculate_score", {p("anode").ann(node_t)},
                               [](Args& a) { return a[0].attr("score_condition")(a[1].attr("x_mask")); }, float_t);
    ns["score_split"] = fn("score_split",
                           {p("anode").ann(node_t), p("split_value").ann(any), p("split_feature").ann(str_t),
                            p("split_symbol").ann(str_t)},
                           [](Args& a) {
                               py::object self = a[0];
                               // `condition_split` gets a callback that scores one condition
                               // string, again through the attribute so that overrides apply. The
                               // callback holds `self` by reference and is valid only during this
                               // call.
                               return common::condition_split(
                                   self, a[1], a.named("split_value"), a.named("split_feature"), a.named("split_symbol"),
                                   st().validation,
                                   [&](const std::string& c) { return py::object(self.attr("score_condition")(py::str(c))); },
                                   false);
                           },
                           any);
    ns["score_from_cache"] = fn("score_from_cache",
                                {p("predictions_cache").ann(import_from("kirv.datasets", "PredictionCache")),
                                 p("condition", "").ann(str_t)},
                                [](Args& a) { return score_from_cache(a[0], a[1], a[2]); }, float_t);
    ns["score_condition"] = fn("score_condition", {p("condition").ann(str_t)},
                               [](Args& a) { return score_condition(a[0], a[1]); }, float_t);
    // For a metric named "accuracy" the title is "accuracy metric RCA Decision Tree".
    ns["get_title"] = fn("get_title", {}, [](Args& a) {
        return py::object(py::str(text(a[0].attr("metric").attr("__name__")) + " metric RCA Decision Tree"));
    }, str_t);
    // Made last, once the namespace is complete and `S.base` is loaded, as the base class is
    // needed to create it.
    m.attr(kClass) = make_class(kModule, kClass, py::make_tuple(S.base), ns);
}

}  // namespace

KIRV_MODULE("kirv.algorithms.metric_dataset_decision_tree", init);

}  // namespace kirv::algorithms::metric_dataset_decision_tree
