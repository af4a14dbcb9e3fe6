import pytest

import kirv.pipelines as package

# The export list in its order; `InferProtectedDataPipeline` stands twice.
EXPORTS = [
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
    "ResampleCustomSegmentsStep", "ResampleUnbiasedSegmentsStep", "TargetLeakageStep"]


def test_export_list_holds_the_bound_names_in_order():
    assert len(EXPORTS) == 49 and len(set(EXPORTS)) == 48
    assert EXPORTS == sorted(EXPORTS, key=str.lower)
    bound = [name for name in EXPORTS if hasattr(package, name)]
    assert package.__all__ == bound
    ns = {}
    exec("from kirv.pipelines import *", ns)
    assert set(ns) - {"__builtins__"} == set(bound)


@pytest.mark.parametrize("name", ["GetTreeSegmentLabelStep", "generate_cluster_labels"])
def test_step_library_internals_are_not_exported(name):
    with pytest.raises(ImportError):
        exec(f"from kirv.pipelines import {name}", {})
