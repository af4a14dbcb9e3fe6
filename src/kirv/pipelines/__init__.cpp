// The package of concrete pipelines: every pipeline class, the public steps and three functions of
// the step library, in one export list. Modules not yet part of the build are passed over with their
// names, so each pipeline module only has to exist to be exported here.
#include "interp/interp.hpp"

namespace kirv::pipelines {

namespace py = pybind11;
using namespace kirv::interp;

namespace {

// Each entry pairs a submodule with the names taken from it. The table is a local static, built on
// the first call and kept for the life of the process, so the returned reference stays valid. A
// new export has to be entered twice: here, so that it is bound, and in kAll, so that it is
// listed.
const std::vector<Export>& imports() {
    static const std::vector<Export> table = {
        {"kirv.pipelines.data_pipeline", {"DataPipeline"}},
        {"kirv.pipelines.debias_pipeline", {"DebiasPipeline", "EvaluateSourcesBiasStep"}},
        {"kirv.pipelines.ge_pipeline", {"GEPipeline"}},
        {"kirv.pipelines.identify_pipeline",
         {"IdentifyBiasSources", "IdentifyDemographicLeakagePipeline", "IdentifyLeakagePipeline",
          "IdentifyTargetLeakagePipeline"}},
        {"kirv.pipelines.identify_pipeline_auto", {"IdentifyBiasSourcesAuto", "IdentifyFeatureLeakPipelineAuto"}},
        {"kirv.pipelines.identify_metric_issues_pipeline", {"AccuracyMetricsScanPipeline", "BiasMetricsScanPipeline"}},
        {"kirv.pipelines.identify_drift_pipeline", {"IdentifyFeatureDriftPipeline", "IdentifyTargetDriftPipeline"}},
        {"kirv.pipelines.identify_concept_drift_pipeline", {"IdentifyConceptDriftPipeline"}},
        {"kirv.pipelines.identify_rca_drift_pipeline", {"IdentifyFeatureDriftIssuesRCA", "IdentifyTargetDriftIssuesRCA"}},
        {"kirv.pipelines.identify_metric_issues_rca_pipeline",
         {"IdentifyAccuracyMetricIssuesRCA", "IdentifyBiasMetricIssuesRCA"}},
        {"kirv.pipelines.identify_rca_concept_drift_pipeline", {"IdentifyConceptDriftIssuesRCA"}},
        {"kirv.pipelines.repair_pipeline", {"RepairResamplePipeline"}},
        {"kirv.pipelines.evaluate_debias_pipeline", {"EvaluateDebiasPipeline"}},
        {"kirv.pipelines.eda_pipeline", {"BiasEDAPipeline"}},
        {"kirv.pipelines.infer_protected_pipeline", {"InferProtectedDataPipeline"}},
        {"kirv.pipelines.data_issues_pipeline", {"IdentifyDataIssuesPipeline", "IdentifySoloDatasetIssuesPipeline"}},
        {"kirv.pipelines.steps",
         {"BinningStep", "CalculateMetricsStep", "CalculatePipelineChangeStatsStep", "CalculateRepairedMetricsStep",
          "DataPipelineKPIsStep", "DebiasPipelineKPIsStep", "DemographicLeakageStep", "FitModelStep",
          "FitRepairedModelStep", "FitSegmentStep", "GetGroupLabelStep", "make_binned_dataset", "make_repaired_dataset",
          "NearestNeighborsStep", "ProfilerStep", "ProtectedStatsStep", "RankBiasedSegmentsStep", "resample_group",
          "ResampleBiasedSegmentsStep", "ResampleCustomSegmentsStep", "ResampleUnbiasedSegmentsStep",
          "TargetLeakageStep"}},
    };
    return table;
}

// Sorted without regard to case; `InferProtectedDataPipeline` stands twice, as callers have known it.
const std::vector<const char*> kAll = {
    "AccuracyMetricsScanPipeline", "BiasEDAPipeline", "BiasMetricsScanPipeline", "BinningStep",
    "CalculateMetricsStep", "CalculatePipelineChangeStatsStep", "CalculateRepairedMetricsStep", "DataPipeline",
    "DataPipelineKPIsStep", "DebiasPipeline", "DebiasPipelineKPIsStep", "DemographicLeakageStep",
    "EvaluateDebiasPipeline", "EvaluateSourcesBiasStep", "FitModelStep", "FitRepairedModelStep", "FitSegmentStep",
    "GEPipeline", "GetGroupLabelStep", "IdentifyAccuracyMetricIssuesRCA", "IdentifyBiasMetricIssuesRCA",
    "IdentifyBiasSources", "IdentifyBiasSourcesAuto", "IdentifyConceptDriftIssuesRCA", "IdentifyConceptDriftPipeline",
    "IdentifyDataIssuesPipeline", "IdentifyDemographicLeakagePipeline", "IdentifyFeatureDriftIssuesRCA",
    "IdentifyFeatureDriftPipeline", "IdentifyFeatureLeakPipelineAuto", "IdentifyLeakagePipeline",
    "IdentifySoloDatasetIssuesPipeline", "IdentifyTargetDriftIssuesRCA", "IdentifyTargetDriftPipeline",
    "IdentifyTargetLeakagePipeline", "InferProtectedDataPipeline", "InferProtectedDataPipeline",
    "make_binned_dataset", "make_repaired_dataset", "NearestNeighborsStep", "ProfilerStep", "ProtectedStatsStep",
    "RankBiasedSegmentsStep", "RepairResamplePipeline", "resample_group", "ResampleBiasedSegmentsStep",
    "ResampleCustomSegmentsStep", "ResampleUnbiasedSegmentsStep", "TargetLeakageStep"};

// Fills the package in two steps from two hand-kept lists. Both hold the same names, apart from
// the one that kAll repeats, but in different orders: the table is grouped by submodule, while
// kAll sets the order of the public list.
void init(py::module_& m) {
    // Binding comes first, because the export list set next is concerned with names already bound
    // on `m`. Names whose submodule is passed over are not bound.
    bind_exports(m, imports());
    // When adding to kAll, keep its order without regard to case: resample_group stands between
    // RepairResamplePipeline and ResampleBiasedSegmentsStep, since the underscore sorts before the
    // letter b. The list holds plain C strings, so building it at load time needs no interpreter.
    set_all_bound(m, kAll);
}

}  // namespace

// Declared as a package, not a plain module, since the submodules in the table, such as
// kirv.pipelines.steps, have their names beneath it. The name given here must therefore remain the
// prefix of those entries.
KIRV_PACKAGE("kirv.pipelines", init);

}  // namespace kirv::pipelines
