// The root-cause search for model metrics: for every accuracy or bias metric and every threshold side
// searched, a metric segment tree over the dataset's validation rows finds the segments on which the
// metric (or its difference between the privileged and the unprivileged group) crosses the threshold.
#include "kirv/pipelines/threshold_scans.hpp"
#include "kirv/algorithms/frame_tree.hpp"
#include "kirv/pipeline.hpp"
#include "kirv/pipelines/rca_steps.hpp"
#include "kirv/pipelines/threshold_scans.hpp"
#include "interp/names.hpp"
#include "kirv/biasparams.hpp"
#include "kirv/pipelines/steps_common.hpp"

namespace kirv::metric_rca {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

// Defines an abstract search step, two concrete steps that fix its metric registry and comparison
// mode, and a pipeline around each concrete step. A pipeline's constructor checks its arguments,
// builds its single step at once and puts the dataset, bias parameters and model into the store.
// Running the step goes through metrics and threshold sides, building a tree for each search and
// handing it to the shared search_side routine. Pandas datasets get frames and predictions
// prepared once for the whole run, while other datasets go to their tree class as they are. The
// pointer below is set by init and must be in place before any class is defined, because the
// parameter lists look up types through it.
PyObject* g_module = nullptr;

py::object none() { return py::none(); }
py::object module_attr(const char* name) { return py::handle(g_module).attr(name); }

// Read from the bias parameters under these names and passed to the pandas tree under the same
// names, so an entry has to be valid on both sides.
const char* const kGroupFields[] = {"positive_outcome_label", "negative_outcome_label", "privileged", "unprivileged"};

// ---------------------------------------------------------------------------------------------
// The step
// ---------------------------------------------------------------------------------------------

// The step's parameters after `self`, in order; the concrete steps leave out the last two.
std::vector<Param> step_params(bool concrete, const scans::Interval& defaults = scans::kAccuracyInterval) {
    py::object float_t = builtin("float"), int_t = builtin("int"), bool_t = builtin("bool"), str_t = builtin("str");
    py::object Optional = typing_attr("Optional"), List = typing_attr("List"), Dict = typing_attr("Dict");
    py::object interval = typing_attr("Tuple")[py::make_tuple(float_t, float_t)];
    // step_init and execute look these up by name, and concrete_init forwards them by name, so a
    // renamed parameter has to be changed there too. Both ignore switches are off by default: a
    // step built directly does not take over the one-sided defaults of the pipelines.
    std::vector<Param> out = {p("self"),
                              p("model").ann(module_attr("Model")),
                              p("dataset").ann(module_attr("AbstractDataset")),
                              p("bias_params").def(none()).ann(Optional[module_attr("BiasParams")]),
                              p("min_segment_size").def(none()).ann(Optional[int_t]),
                              p("max_tree_depth", 5).ann(int_t),
                              p("threshold_lower", defaults.lower).ann(float_t),
                              p("threshold_upper", defaults.upper).ann(float_t),
                              p("threshold_lookup").def(none()).ann(Optional[Dict[py::make_tuple(str_t, interval)]]),
                              p("ignore_upper", false).ann(bool_t),
                              p("ignore_lower", false).ann(bool_t),
                              p("encoders").def(none()).ann(Optional[Dict]),
                              p("metric_filter").def(none()).ann(Optional[List[str_t]])};
    // These two stand before `find_most_granular`, whose index is therefore 15 in the abstract
    // step and 13 in a concrete one. Arguments must not be forwarded by position between the two.
    if (!concrete) {
        out.push_back(p("metrics_list").def(none()).ann(Optional[List[typing_attr("Callable")]]));
        out.push_back(p("use_metric_diff", false).ann(bool_t));
    }
    out.push_back(p("find_most_granular", false).ann(bool_t));
    out.push_back(p_kwargs());
    return out;
}

// The checks come before the first assignment, so a refused step is left without attributes.
// Concrete steps arrive here through the abstract class's `__init__`.
py::object step_init(Args& a) {
    py::object self = a[0];
    rca::check_step(self, a.named("dataset").is_none(), " object needs a Dataset object to read data from.",
                    a.named("ignore_upper"), a.named("ignore_lower"));
    rca::check_tree_settings(self, a.named("max_tree_depth"), py::handle(), false);
    scans::check_thresholds(py::make_tuple(a.named("threshold_lower"), a.named("threshold_upper")),
                            a.named("threshold_lookup"));
    self.attr("dataset") = a.named("dataset");
    self.attr("threshold_interval") = py::make_tuple(a.named("threshold_lower"), a.named("threshold_upper"));
    // Kept under another name than the parameter, which is why the loop below leaves
    // `min_segment_size` out.
    self.attr("group_threshold") = a.named("min_segment_size");
    // `metrics_list` and `use_metric_diff` are declared by the abstract step alone. This code must
    // therefore run with the abstract parameter list, which concrete_init ensures by calling that
    // class's `__init__`.
    for (const char* name : {"model", "bias_params", "max_tree_depth", "threshold_lookup", "ignore_lower", "ignore_upper",
                             "encoders", "metric_filter", "metrics_list", "use_metric_diff", "find_most_granular"})
        self.attr(name) = a.named(name);
    return none();
}

// The constructor of a concrete step: the base's, with its metric list and comparison switch.
Impl concrete_init(const char* registry, bool use_metric_diff) {
    // The captured registry name is a string literal from the table in define, so the pointer
    // stays valid as long as the class does.
    return [registry, use_metric_diff](Args& a) {
        py::dict kw;
        const auto& params = a.spec().params;
        // Skips `self` at index 0 and the trailing `kwargs`. A concrete step has 15 parameters, so
        // i runs from 1 to 13 and ends with `find_most_granular`.
        for (std::size_t i = 1; i + 1 < params.size(); ++i) kw[py::str(params[i].name)] = a[i];
        // Looked up when a step is built, so the step gets the registry the module holds at that
        // moment.
        kw["metrics_list"] = module_attr(registry);
        kw["use_metric_diff"] = py::bool_(use_metric_diff);
        module_attr("AbstractMetricsSegmentsStep").attr("__init__")(a[0], **kw);
        return none();
    };
}

// Prepares what the trees share, then runs one search per metric and side. Nothing is returned:
// the findings leave through search_side, which is given the pipeline, the log and the collecting
// objects created here.
void execute(py::handle self, py::handle log, py::handle pipeline) {
    py::object dataset = self.attr("dataset");
    pipeline.attr("add_tag")("MetricsSegmentsStep - find metrics below or below a threshold");
    // Features in the order of the names that rules give them: a column labelled by a number (2) is
    // named by its text, beside columns labelled by texts.
    py::object sorted = builtin("sorted");
    py::object by_name = builtin("str");
    py::object feature_names = dataset.attr("feature_names");
    // Sorting by text also avoids the TypeError Python raises when numbers and strings are
    // compared. The order is that of the texts, so a column labelled 10 comes before one labelled
    // 2.
    py::list continuous = sorted(dataset.attr("continuous_features"), py::arg("key") = by_name), categorical;
    // Categorical columns that are not among the features are dropped, because the frame `x` is
    // built from `feature_names`.
    for (auto name : dataset.attr("categorical_features"))
        if (rca::contains(feature_names, name)) categorical.append(name);
    categorical = sorted(categorical, py::arg("key") = by_name);
    // One object for the whole run, handed to the search of each metric and side, so it must not
    // be moved into the loops. A new run starts with a new one.
    rca::Numbering numbering;
    py::object params = self.attr("bias_params");
    // Taken from the validation rows, like the features and the target, so that the three describe
    // the same rows. A plain dataset has no such column and gives None.
    py::object protected_ = py::isinstance(dataset, module_attr("BiasDataset")) ? py::object(dataset.attr("protected_validation"))
                                                                               : none();
    bool pandas = rca::is_pandas(dataset);
    // The sample count is passed as a function, so the dataset is asked for it only if the helper
    // calls it.
    py::object min_samples = rca::min_samples_of(self, [&] { return py::object(dataset.attr("number_of_validation_samples")); });
    // The validation rows as frames, and the model's predictions of them, made once for every tree.
    py::object x, y, predictions;
    py::object model = self.attr("model");
    // For other datasets `x`, `y` and `predictions` stay empty handles. They must then not be
    // used, which is why the code below that reads them is under the same `pandas` test.
    if (pandas) {
        x = rca::frame_of(dataset.attr("features_validation"), feature_names);
        // Wrapping in a Series first lets the target be something other than a pandas object;
        // to_frame then names the single column after the target.
        y = module_attr("pd").attr("Series")(dataset.attr("target_validation")).attr("to_frame")(dataset.attr("target_name"));
        // One call to the model serves all metrics and sides, so the trees are compared on
        // identical predictions.
        predictions = steps::predictions(model, x, "AbstractMetricsSegmentsStep");
        steps::warn_unshared_predictions("AbstractMetricsSegmentsStep", predictions, dataset.attr("target_validation"));
    }
    py::object filter = self.attr("metric_filter"), encoders = self.attr("encoders");
    py::object tree_cls = module_attr(pandas ? "KirvMetricDecisionTreePandas" : "KirvMetricDecisionTreeDataset");
    // The trees read and sort the frames' columns once among them.
    kirv::algorithms::frame_tree::SharedFrames shared;
    py::dict aggregates;
    for (auto metric : self.attr("metrics_list")) {
        py::object name = metric.attr("__name__");
        // Without a filter each metric of the list is searched; with an empty one none is. Skipped
        // metrics are not logged.
        if (!filter.is_none() && !rca::contains(filter, name)) continue;
        log.attr("info")(py::str("Metric = ") + py::str(name));
        // The interval belongs to the metric, through `threshold_lookup` or the step's general
        // bounds, whereas the single threshold is picked from it per side further down.
        py::object interval = rca::interval_of(self, name);
        const std::vector<rca::Side> sides = rca::sides_of(self, metric, false);
        // The range depends on the comparison mode: a difference between two groups can be
        // negative even where the metric itself cannot.
        const drift_measures::ValueRange range = rca::value_range(metric, true, truthy(self.attr("use_metric_diff")));
        for (const rca::Side& side : sides) {
            py::object threshold = rca::threshold_of(interval, side);
            // Built anew for each side, since the threshold and the direction change with it.
            py::dict config;
            if (pandas) {
                config["categorical"] = categorical;
                config["continuous"] = continuous;
            }
            config["threshold"] = threshold;
            config["min_samples"] = min_samples;
            config["model"] = model;
            config["metric"] = metric;
            // Tells the tree which way to search and has to agree with the threshold, so both are
            // taken from the same `side`.
            config["maximize"] = py::bool_(side.maximize);
            config["use_metric_diff"] = self.attr("use_metric_diff");
            config["find_most_granular"] = self.attr("find_most_granular");
            // The depth limit of every tree.
            config["max_depth"] = self.attr("max_tree_depth");
            if (pandas) {
                config["max_tree_depth"] = self.attr("max_tree_depth");
                config["protected"] = protected_;
                // The pandas tree takes the labels and groups one by one, the other tree takes the
                // bias parameters as one object. Without bias parameters the four fields are
                // passed as None, not left out.
                for (const char* field : kGroupFields) config[field] = params.is_none() ? none() : py::object(params.attr(field));
                config["predictions"] = predictions;
            } else {
                config["bias_params"] = params;
            }
            // Left out when not given, so that the tree class applies its own default instead of
            // receiving None.
            if (!encoders.is_none()) config["encoders"] = encoders;
            // The side's suffix keeps the two searches of one metric apart, as they would
            // otherwise share an issue name.
            py::object issue_name = py::str(name) + py::str("_RCA_") + py::str(side.suffix);
            // The tree is built by the lambda when search_side calls it; its captures by reference
            // are valid for the length of this call. The last argument is true on the metric's
            // final side. It compares addresses, so `side` has to remain a reference into `sides`:
            // a copy would never match.
            rca::search_side(numbering, aggregates, log, pipeline, side, threshold, interval, issue_name, metric, true, none(),
                             [&] { return pandas ? tree_cls(x, y, **config) : tree_cls(dataset, **config); }, range,
                             &side == &sides.back());
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The pipelines
// ---------------------------------------------------------------------------------------------

py::object pipeline_init(const char* step_class, Args& a) {
    // Runs in a fixed order: checks, own attributes, the step, the store, and last the base
    // constructor, which receives the finished step list.
    py::object self = a[0], dataset = a.named("dataset");
    // The bias search compares the protected groups of each segment.
    if (std::string(step_class) == "BiasMetricsSegmentsStep") {
        steps::require_bias_dataset(type_name(self, false), dataset);
        steps::require_protected_named(type_name(self, false), dataset, a.named("bias_params"), false);
    }
    self.attr("model") = a.named("model");
    self.attr("dataset") = dataset;
    // Outcome labels and groups as the dataset holds its target and protected column.
    self.attr("bias_params") = biasparams::as_held(a.named("bias_params"), dataset);
    // A size given by the caller is checked here, and None passes through to be replaced by a
    // default below.
    py::object size = rca::checked_segment_size(a.named("min_segment_size"), "min_segment_size", false);
    rca::check_encoders(a.named("encoders"));
    // The default is derived from the number of validation rows, because those are the rows the
    // trees split. The step thus receives a size already settled.
    self.attr("min_segment_size") =
        size.is_none() ? rca::default_min_segment_size(dataset.attr("number_of_validation_samples")) : size;
    // The pipeline has no depth parameter and passes none, so the step keeps its default
    // `max_tree_depth` of 5.
    py::dict kw;
    kw["model"] = self.attr("model");
    kw["dataset"] = dataset;
    kw["bias_params"] = self.attr("bias_params");
    kw["min_segment_size"] = self.attr("min_segment_size");
    for (const char* name : {"threshold_lower", "threshold_upper", "threshold_lookup"}) kw[name] = a.named(name);
    // The step calls these switches `ignore_upper` and `ignore_lower`, so they cannot join the
    // loops that copy arguments under an unchanged name.
    kw["ignore_upper"] = a.named("ignore_upper_threshold");
    kw["ignore_lower"] = a.named("ignore_lower_threshold");
    for (const char* name : {"encoders", "metric_filter", "find_most_granular"}) kw[name] = a.named(name);
    py::list steps;
    // Building the step runs its own checks too, so wrong thresholds or two ignored sides are
    // refused here, before a store is touched.
    steps.append(module_attr(step_class)(**kw));
    py::object parent = a.named("pipeline");
    py::object store = rca::store_for(a.named("store"), parent);
    // Written to whichever store was chosen, so a store handed in by the caller has its dataset,
    // bias parameters and model replaced by this pipeline's.
    store.attr("dataset") = dataset;
    store.attr("bias_params") = self.attr("bias_params");
    store.attr("model") = self.attr("model");
    kirv::pipeline::PipelineInit base;
    base.steps = steps;
    base.store = store;
    base.parent_pipeline = parent;
    kirv::pipeline::init_pipeline(self, base, a.named("kwargs"));
    return none();
}

// The abstract step is registered first because the concrete ones need it as their base class, and
// concrete_init looks it up by name on the module.
void define(py::module_& m) {
    kirv::pipeline::StepClass abstract;
    abstract.name = "AbstractMetricsSegmentsStep";
    abstract.init_params = step_params(false);
    abstract.init = step_init;
    abstract.execute = execute;
    abstract.execute_params = {p("self"), p("log"), p("pipeline").ann(m.attr("Pipeline"))};
    abstract.execute_returns = none();
    py::object base = kirv::pipeline::def_step(m, abstract);

    // The last entry selects two things that belong together: the comparison of groups and the
    // signed default interval.
    const std::tuple<const char*, const char*, const char*, bool> concrete[] = {
        {"AccuracyMetricsSegmentsStep", "Step for finding segments with low accuracy metric values", "ACCURACY_METRICS", false},
        {"BiasMetricsSegmentsStep", "Step for finding segments with low bias metric values", "BIAS_METRICS", true}};
    for (auto& [name, doc, registry, diff] : concrete) {
        kirv::pipeline::StepClass step;
        step.name = name;
        step.doc = doc;
        step.init_params = step_params(true, diff ? scans::kSignedBiasInterval : scans::kAccuracyInterval);
        step.init = concrete_init(registry, diff);
        // Same function as in the abstract step. It is steered entirely by the attributes set in
        // the constructor.
        step.execute = execute;
        step.execute_params = abstract.execute_params;
        step.execute_returns = none();
        step.bases = py::make_tuple(base);
        kirv::pipeline::def_step(m, step);
    }

    py::object float_t = builtin("float"), bool_t = builtin("bool"), str_t = builtin("str"), int_t = builtin("int");
    py::object interval = typing_attr("Tuple")[py::make_tuple(float_t, float_t)];
    // The third entry must be one of the step names registered above, since pipeline_init finds
    // the class by that name on the module.
    const std::tuple<const char*, const char*, const char*, const char*, const scans::Interval*> pipelines[] = {
        {"IdentifyAccuracyMetricIssuesRCA", "accuracy-metrics-issue", "AccuracyMetricsSegmentsStep",
         "Pipeline automatically finds segments in the data with accuracy metric\n      values under a given threshold.\n\n"
         "    A metric that `threshold_lookup` does not name is tested against (threshold_lower,\n"
         "    threshold_upper), by default (0.5, 1.0) on the lower side.\n    ",
         &scans::kAccuracyInterval},
        {"IdentifyBiasMetricIssuesRCA", "bias-metrics-issue", "BiasMetricsSegmentsStep",
         "Pipeline automatically finds segments in the data with bias metric values under\n    a given threshold.\n\n"
         "    A segment's metric is the signed difference privileged minus unprivileged. A metric that\n"
         "    `threshold_lookup` does not name is tested against (threshold_lower, threshold_upper), by\n"
         "    default (-0.1, 0.1) on the upper side: segments where the privileged group is ahead by more\n"
         "    than 0.1 (the lower side finds those where the unprivileged group is).\n    ",
         &scans::kSignedBiasInterval}};
    for (auto& [name, type, step_class, doc, defaults] : pipelines) {
        kirv::pipeline::PipelineClass cls;
        cls.name = name;
        cls.type = type;
        cls.doc = doc;
        cls.init_params = {p("self"),
                           p("pipeline").def(none()).ann(m.attr("Pipeline")),
                           p("model").def(none()).ann(m.attr("Model")),
                           p("store").def(none()),
                           p("dataset").def(none()).ann(m.attr("BiasDataset")),
                           p("bias_params").def(none()).ann(m.attr("BiasParams")),
                           p("threshold_lower", defaults->lower).ann(float_t),
                           p("threshold_upper", defaults->upper).ann(float_t),
                           p("ignore_lower_threshold", defaults->ignore_lower).ann(bool_t),
                           p("ignore_upper_threshold", defaults->ignore_upper).ann(bool_t),
                           p("threshold_lookup").def(none()).ann(typing_attr("Dict")[py::make_tuple(str_t, interval)]),
                           p("min_segment_size").def(none()).ann(int_t),
                           p("encoders").def(none()).ann(typing_attr("Dict")),
                           p("metric_filter").def(none()).ann(typing_attr("List")[str_t]),
                           p("find_most_granular", false).ann(bool_t),
                           p_kwargs()};
        // A structured binding cannot be captured by a lambda before C++20, so the pointer is
        // copied to a plain variable. It points to a literal and outlives the loop.
        const char* sc = step_class;
        cls.init = [sc](Args& a) { return pipeline_init(sc, a); };
        kirv::pipeline::def_pipeline(m, cls);
    }
}

void init(py::module_& m) {
    // Has to precede define, whose step_params call reads `Model`, `AbstractDataset` and
    // `BiasParams` through module_attr.
    g_module = m.ptr();
    m.attr("__doc__") = none();
    m.attr("np") = mod("numpy");
    m.attr("pd") = mod("pandas");
    for (const char* name : {"Callable", "Dict", "List", "Optional", "Tuple"}) m.attr(name) = typing_attr(name);
    for (const char* name : {"Pipeline", "Step"}) m.attr(name) = import_from("kirv.pipeline", name);
    m.attr("Store") = import_from("kirv.store", "Store");
    for (const char* name : {"AbstractDataset", "BiasDataset", "DataBackend"}) m.attr(name) = import_from("kirv.datasets", name);
    m.attr("BiasParams") = import_from("kirv.biasparams", "BiasParams");
    m.attr("Model") = import_from("kirv.model", "Model");
    // The concrete steps find their registry under these names when they are constructed, not when
    // the module is loaded.
    for (const char* name : {"ACCURACY_METRICS", "BIAS_METRICS"}) m.attr(name) = import_from("kirv.metrics", name);
    m.attr("IssueAggregate") = import_from("kirv.pipeline_output", "IssueAggregate");
    m.attr("SegmentSummary") = import_from("kirv.algorithms.segment_types", "SegmentSummary");
    // execute picks one of the two by name for each run, depending on whether the dataset is a
    // pandas one.
    for (const char* name : {"KirvMetricDecisionTreePandas", "KirvMetricDecisionTreeDataset"})
        m.attr(name) = import_from("kirv.algorithms", name);
    m.attr("update_segments") = import_from("kirv.pipelines.pipeline_steps.utils", "update_segments");
    // Last, once the names used in annotations and base classes are on the module.
    define(m);
}

}  // namespace

KIRV_MODULE("kirv.pipelines.identify_metric_issues_rca_pipeline", init);

}  // namespace kirv::metric_rca
