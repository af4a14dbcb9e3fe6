// The root-cause search for concept drift: for every feature, concept-drift measure and threshold side
// searched, a concept-drift segment tree over the rows of a base and a comparison dataset finds the
// segments in which the target's distribution within the feature's classes moves past the threshold.
#include "kirv/algorithms/frame_tree.hpp"
#include "kirv/pipeline.hpp"
#include "kirv/pipelines/rca_steps.hpp"

namespace kirv::concept_rca {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

PyObject* g_module = nullptr;

py::object none() { return py::none(); }
py::object module_attr(const char* name) { return py::handle(g_module).attr(name); }

const char* kStep = "RCAConceptDriftSegmentsStep";

py::object measures_type() {
    py::object floats = typing_attr("List")[builtin("float")];
    py::list two;
    two.append(floats);
    two.append(floats);
    return typing_attr("List")[typing_attr("Callable")[py::make_tuple(two, module_attr("DriftMeasure"))]];
}

// ---------------------------------------------------------------------------------------------
// The step
// ---------------------------------------------------------------------------------------------

void execute(py::handle self, py::handle log, py::handle pipeline) {
    py::object base = self.attr("base_dataset"), comparison = self.attr("comparison_dataset");
    pipeline.attr("add_tag")("RCAConceptDriftSegmentsStep - find measures below or below a threshold");
    // Both frames hold the target under the base's target name, so that one column is the target of both.
    py::object target = base.attr("target_name");
    py::object x = rca::frame_of(base.attr("features"), base.attr("feature_names"));
    rca::set_column(x, target, base.attr("target"));
    py::object y = rca::frame_of(comparison.attr("features"), comparison.attr("feature_names"));
    rca::set_column(y, target, comparison.attr("target"));
    // The target is named among the columns of its kind: a target that is not categorical is counted
    // in quantile bins, as the threshold scan counts it, a categorical one by its classes. A tree
    // given an empty list of one kind takes every column it does not find in the other as of that
    // kind, the target too, so the target is always named.
    py::list continuous = builtin("list")(base.attr("continuous_features"));
    py::list categorical = builtin("list")(base.attr("categorical_features"));
    (truthy(base.attr("is_target_categorical")()) ? categorical : continuous).append(target);
    rca::Numbering numbering;
    py::dict aggregates;
    py::object min_samples = rca::min_samples_of(self, [&] { return py::object(base.attr("number_of_samples")); });
    py::object encoders = self.attr("encoders");
    // The trees read and sort the frames' columns once among them.
    kirv::algorithms::frame_tree::SharedFrames shared;
    py::dict further = self.attr("kwargs");
    for (auto feature : self.attr("features")) {
        log.attr("info")(py::str("RCA concept drift scan for feature ") + py::str(feature));
        for (auto measure : self.attr("measures_list")) {
            py::object name = measure.attr("__name__");
            log.attr("info")(py::str("Measure = ") + py::str(name));
            py::object interval = rca::interval_of(self, name);
            const std::vector<rca::Side> sides = rca::sides_of(self, measure, true);
            const drift_measures::ValueRange range = rca::value_range(measure, false, false);
            for (const rca::Side& side : sides) {
                py::object threshold = rca::threshold_of(interval, side);
                py::dict config;
                config["x"] = x;
                config["y"] = y;
                config["categorical"] = categorical;
                config["continuous"] = continuous;
                config["score_feature"] = feature;
                config["target_feature"] = target;
                config["threshold"] = threshold;
                config["min_samples"] = min_samples;
                config["measure"] = measure;
                config["maximize"] = py::bool_(side.maximize);
                config["find_most_granular"] = self.attr("find_most_granular");
                if (!encoders.is_none()) config["encoders"] = encoders;
                // The depth limit of every tree, unless the caller set the trees' own.
                if (!further.contains("max_depth")) config["max_depth"] = self.attr("max_tree_depth");
                py::object issue_name = py::str(std::string("concept_drift_RCA_") + side.suffix);
                rca::search_side(numbering, aggregates, log, pipeline, side, threshold, interval, issue_name, measure, false,
                                 feature, [&] {
                                     return rca::call_with(module_attr("KirvConceptDriftDecisionTree"), config, further,
                                                           "KirvConceptDriftDecisionTree");
                                 },
                                 range, &side == &sides.back());
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The pipeline
// ---------------------------------------------------------------------------------------------

void define(py::module_& m) {
    py::object dataset = m.attr("AbstractDataset");

    kirv::pipeline::StepClass step;
    step.name = kStep;
    step.init_params = rca::drift_step_params(dataset, measures_type(), true);
    step.init = [](Args& a) { return rca::init_drift_step(a, true, true); };
    step.execute = execute;
    step.execute_params = {p("self"), p("log"), p("pipeline").ann(m.attr("Pipeline"))};
    step.execute_returns = none();
    kirv::pipeline::def_step(m, step);

    kirv::pipeline::PipelineClass cls;
    cls.name = "IdentifyConceptDriftIssuesRCA";
    cls.type = "identify-concept-drift";
    cls.doc = "Pipeline automatically finds segments in the data where there is concept drift";
    cls.init_params = rca::drift_pipeline_params(m.attr("Pipeline"), dataset, measures_type(), true, false);
    cls.init = [](Args& a) { return rca::init_drift_pipeline(a, module_attr(kStep), kStep, true); };
    kirv::pipeline::def_pipeline(m, cls);
}

void init(py::module_& m) {
    g_module = m.ptr();
    m.attr("__doc__") = none();
    for (const char* name : {"List", "Dict", "Tuple", "Callable"}) m.attr(name) = typing_attr(name);
    m.attr("np") = mod("numpy");
    m.attr("pd") = mod("pandas");
    m.attr("Store") = import_from("kirv.store", "Store");
    for (const char* name : {"Pipeline", "Step"}) m.attr(name) = import_from("kirv.pipeline", name);
    m.attr("IssueAggregate") = import_from("kirv.pipeline_output", "IssueAggregate");
    m.attr("DriftMeasure") = import_from("kirv.drift_measures", "DriftMeasure");
    m.attr("KirvConceptDriftDecisionTree") = import_from("kirv.algorithms", "KirvConceptDriftDecisionTree");
    m.attr("SegmentSummary") = import_from("kirv.algorithms.segment_types", "SegmentSummary");
    m.attr("AbstractDataset") = import_from("kirv.datasets", "AbstractDataset");
    m.attr("update_segments") = import_from("kirv.pipelines.pipeline_steps.utils", "update_segments");
    define(m);
}

}  // namespace

KIRV_MODULE("kirv.pipelines.identify_rca_concept_drift_pipeline", init);

}  // namespace kirv::concept_rca
