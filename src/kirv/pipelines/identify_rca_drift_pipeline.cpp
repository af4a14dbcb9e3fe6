// The root-cause search for drift between a base and a comparison dataset: for every feature (or the
// target), drift measure and threshold side searched, a drift segment tree finds the segments in
// which the column's distribution moves past the threshold between the two datasets.
#include "kirv/algorithms/frame_tree.hpp"
#include "kirv/pipeline.hpp"
#include "kirv/drift_measures.hpp"
#include "kirv/pipelines/rca_steps.hpp"
#include "kirv/pipelines/threshold_scans.hpp"

namespace kirv::drift_rca {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

const char* kModule = "kirv.pipelines.identify_rca_drift_pipeline";
PyObject* g_module = nullptr;

py::object none() { return py::none(); }
py::object module_attr(const char* name) { return py::handle(g_module).attr(name); }

// ---------------------------------------------------------------------------------------------
// Bin edges
// ---------------------------------------------------------------------------------------------

// The edges of the threshold drift scans, so that the segment of all rows measures what they measure.
py::object calculate_breakpoints(py::handle base, py::handle comparison, py::handle name) {
    auto column = [&](py::handle dataset) { return py::object(dataset.attr("get_segment_data")(py::arg("name") = name)); };
    return scans::scott_breakpoints(get_logger(kModule), base, comparison, name, column(base), column(comparison), false);
}

// ---------------------------------------------------------------------------------------------
// The steps
// ---------------------------------------------------------------------------------------------

// The frames and settings one `execute` call shares among its trees.
struct Search {
    // The trees read and sort the frames' columns once among them.
    kirv::algorithms::frame_tree::SharedFrames shared;
    py::object self, log, pipeline, base, comparison;
    bool pandas = false;
    py::object x, y, continuous, categorical, min_samples;
    rca::Numbering numbering;
    py::dict aggregates;
    const char* prefix;

    Search(py::handle step, py::handle log_, py::handle pipeline_, const char* prefix_)
        : self(py::reinterpret_borrow<py::object>(step)), log(py::reinterpret_borrow<py::object>(log_)),
          pipeline(py::reinterpret_borrow<py::object>(pipeline_)), prefix(prefix_) {
        base = self.attr("base_dataset");
        comparison = self.attr("comparison_dataset");
        pandas = rca::is_pandas(base);
        min_samples = rca::min_samples_of(self, [&] { return py::object(base.attr("number_of_samples")); });
        if (pandas) {
            x = rca::frame_of(base.attr("features"), base.attr("feature_names"));
            y = rca::frame_of(comparison.attr("features"), comparison.attr("feature_names"));
            continuous = base.attr("continuous_features");
            py::list both;
            py::object categorical_features = base.attr("categorical_features");
            for (auto name : base.attr("feature_names"))
                if (rca::contains(categorical_features, name)) both.append(name);
            categorical = both;
        }
    }

    // One tree per side of the column `score` by `measure`, with its bin edges and kind.
    void column(py::handle score, py::handle measure, py::handle interval, const std::function<py::object()>& edges,
                py::handle is_categorical) {
        const std::vector<rca::Side> sides = rca::sides_of(self, measure, true);
        const drift_measures::ValueRange range = rca::value_range(measure, false, false);
        for (const rca::Side& side : sides) {
            py::object threshold = rca::threshold_of(interval, side);
            py::object breakpoints = edges();
            py::dict config;
            config["score_feature"] = score;
            config["threshold"] = threshold;
            config["min_samples"] = min_samples;
            config["measure"] = measure;
            config["maximize"] = py::bool_(side.maximize);
            config["find_most_granular"] = self.attr("find_most_granular");
            config["breakpoints"] = breakpoints;
            config["is_categorical"] = is_categorical;
            config["max_tree_depth"] = self.attr("max_tree_depth");
            py::object encoders = self.attr("encoders");
            if (!encoders.is_none()) config["encoders"] = encoders;
            py::dict further = self.attr("kwargs");
            // The depth limit of every tree, unless the caller set the trees' own.
            if (!further.contains("max_depth")) config["max_depth"] = self.attr("max_tree_depth");
            if (pandas) {
                config["continuous"] = continuous;
                config["categorical"] = categorical;
                config["x"] = x;
                config["y"] = y;
            } else {
                config["base_dataset"] = base;
                config["comparison_dataset"] = comparison;
            }
            py::object issue_name = py::str(std::string(prefix) + "_" + side.suffix);
            py::object aggregate = rca::search_side(
                numbering, aggregates, log, pipeline, side, threshold, interval, issue_name, measure, false, score, [&] {
                    return rca::call_with(
                        module_attr(pandas ? "KirvDriftDecisionTreePandas" : "KirvDriftDecisionTreeDataset"), config,
                        further, "KirvDriftDecisionTree");
                },
                range, &side == &sides.back());
            // The target's aggregate names it, whether or not an issue was found.
            if (std::string(prefix) == "target_drift_RCA") aggregate.attr("features").attr("add")(score);
        }
    }

    // The edges of a continuous column, computed once and logged for each tree that uses them.
    std::function<py::object()> edges_of(py::handle name, bool categorical) {
        auto kept = std::make_shared<py::object>();
        py::object n = py::reinterpret_borrow<py::object>(name);
        return [this, kept, n, categorical]() -> py::object {
            if (categorical) return none();
            if (!*kept) *kept = module_attr("calculate_breakpoints")(py::arg("base_dataset") = base,
                                                                     py::arg("comparison_dataset") = comparison,
                                                                     py::arg("name") = n);
            log.attr("info")(py::str("Calculated breakpoints for ") + py::str(n));
            return *kept;
        };
    }
};

void execute_feature(py::handle self, py::handle log, py::handle pipeline) {
    pipeline.attr("add_tag")("RCADriftSegmentsStep - find measures below or below a threshold");
    Search s(self, log, pipeline, "feature_drift_RCA");
    py::object categorical_features = s.base.attr("categorical_features");
    for (auto feature : self.attr("features")) {
        log.attr("info")(py::str("RCA drift scan for feature ") + py::str(feature));
        auto edges = s.edges_of(feature, rca::contains(categorical_features, feature));
        py::object is_categorical = s.base.attr("is_categorical_feature")(feature);
        for (auto measure : self.attr("measures_list")) {
            if (!drift_measures::applies_to(measure, truthy(is_categorical))) continue;
            py::object name = measure.attr("__name__");
            log.attr("info")(py::str("Measure = ") + py::str(name));
            s.column(feature, measure, rca::interval_of(self, name), edges, is_categorical);
        }
    }
}

void execute_target(py::handle self, py::handle log, py::handle pipeline) {
    pipeline.attr("add_tag")("RCATargetDriftSegmentsStep - segments with target drift above/below a threshold.");
    Search s(self, log, pipeline, "target_drift_RCA");
    py::object target = s.base.attr("target_name");
    if (s.pandas) {
        // The comparison's target under the base's name, so that one column is scored in both.
        rca::set_column(s.x, target, s.base.attr("target"));
        rca::set_column(s.y, target, s.comparison.attr("target"));
    }
    log.attr("info")("RCA target drift scan.");
    py::object is_categorical = s.base.attr("target_categorical");
    auto edges = s.edges_of(target, truthy(is_categorical));
    for (auto measure : self.attr("measures_list")) {
        if (!drift_measures::applies_to(measure, truthy(is_categorical))) continue;
        py::object name = measure.attr("__name__");
        log.attr("info")(py::str("Measure = ") + py::str(name));
        s.column(target, measure, rca::interval_of(self, name), edges, is_categorical);
    }
}

// ---------------------------------------------------------------------------------------------
// The pipelines
// ---------------------------------------------------------------------------------------------

void define(py::module_& m) {
    py::object dataset = m.attr("AbstractDataset");
    def(m, "calculate_breakpoints",
        {p("base_dataset").ann(dataset), p("comparison_dataset").ann(dataset), p("name").ann(builtin("str"))},
        [](Args& a) { return calculate_breakpoints(a[0], a[1], a[2]); }, nullptr, mod("numpy").attr("ndarray"));

    std::vector<Param> execute_params = {p("self"), p("log"), p("pipeline").ann(m.attr("Pipeline"))};
    for (bool feature : {false, true}) {
        kirv::pipeline::StepClass step;
        step.name = feature ? "RCAFeatureDriftSegmentsStep" : "RCATargetDriftSegmentsStep";
        step.init_params = rca::drift_step_params(m.attr("AbstractDataset"), m.attr("_MEASURES"), feature);
        step.init = [feature](Args& a) { return rca::init_drift_step(a, feature); };
        step.execute = feature ? execute_feature : execute_target;
        step.execute_params = execute_params;
        step.execute_returns = none();
        kirv::pipeline::def_step(m, step);
    }

    const char* doc =
        "Pipeline automatically finds segments in the data where there is feature drift\n\n"
        "    Each measure is searched against its interval in `threshold_lookup`, else against\n"
        "    (threshold_lower, threshold_upper), by default (0.0, 0.2); the Kolmogorov-Smirnov p-value\n"
        "    against (0.05, 1.0) unless `threshold_lookup` names it. With `ignore_lower_threshold` and\n"
        "    `ignore_upper_threshold` left None each measure is searched on the side where it signals\n"
        "    drift (below for the p-value, above for the others); a switch set to True or False applies\n"
        "    to every measure as given. A side whose threshold no value of the measure can cross is not\n"
        "    searched: only the segment of all rows is scored there.\n    ";
    for (bool feature : {true, false}) {
        kirv::pipeline::PipelineClass cls;
        cls.name = feature ? "IdentifyFeatureDriftIssuesRCA" : "IdentifyTargetDriftIssuesRCA";
        cls.type = feature ? "identify-feature-drift" : "identify-target-drift";
        cls.doc = doc;
        cls.init_params = rca::drift_pipeline_params(m.attr("Pipeline"), dataset, m.attr("_MEASURES"), feature, true);
        const char* step_class = feature ? "RCAFeatureDriftSegmentsStep" : "RCATargetDriftSegmentsStep";
        cls.init = [feature, step_class](Args& a) {
            return rca::init_drift_pipeline(a, module_attr(step_class), step_class, feature);
        };
        kirv::pipeline::def_pipeline(m, cls);
    }
}

void init(py::module_& m) {
    g_module = m.ptr();
    m.attr("__doc__") = none();
    for (const char* name : {"Callable", "Dict", "List", "Tuple", "TypeVar"}) m.attr(name) = typing_attr(name);
    m.attr("np") = mod("numpy");
    m.attr("pd") = mod("pandas");
    for (const char* name : {"KirvDriftDecisionTreeDataset", "KirvDriftDecisionTreePandas"})
        m.attr(name) = import_from("kirv.algorithms", name);
    m.attr("SegmentSummary") = import_from("kirv.algorithms.segment_types", "SegmentSummary");
    for (const char* name : {"AbstractDataset", "DataBackend"}) m.attr(name) = import_from("kirv.datasets", name);
    m.attr("DriftMeasure") = import_from("kirv.drift_measures", "DriftMeasure");
    for (const char* name : {"Pipeline", "Step"}) m.attr(name) = import_from("kirv.pipeline", name);
    m.attr("IssueAggregate") = import_from("kirv.pipeline_output", "IssueAggregate");
    m.attr("update_segments") = import_from("kirv.pipelines.pipeline_steps.utils", "update_segments");
    m.attr("Store") = import_from("kirv.store", "Store");
    py::object S = typing_attr("TypeVar")("S");
    m.attr("S") = S;
    py::list two;
    two.append(S);
    two.append(S);
    py::object measures_t =
        typing_attr("List")[typing_attr("Callable")[py::make_tuple(two, m.attr("DriftMeasure"))]];
    m.attr("_MEASURES") = measures_t;
    define(m);
    py::delattr(m, "_MEASURES");
}

}  // namespace

KIRV_MODULE("kirv.pipelines.identify_rca_drift_pipeline", init);

}  // namespace kirv::drift_rca
