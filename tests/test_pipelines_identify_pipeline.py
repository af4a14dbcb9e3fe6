"""The identify pipelines of the bias-source and leakage scans: how they build their steps, set up
their stores, take over the model of the pipeline they run in, and what they leave after a run."""
import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

import kirv.pipelines.steps as steps
from kirv.biasparams import BiasParams
from kirv.datasets.pandas import BiasPandasDataset
from kirv.measures import Measure, cramersv, pearsons, pointbiserial, rankbiserial, spearmans
from kirv.metrics import accuracy, true_pos_rate
from kirv.model import DefaultRandomForestClassifier, Model
from kirv.pipeline import Pipeline, PipelineState
from kirv.pipelines import (DataPipeline, DebiasPipeline, IdentifyBiasSources, IdentifyBiasSourcesAuto,
                            IdentifyDemographicLeakagePipeline, IdentifyFeatureLeakPipelineAuto,
                            IdentifyLeakagePipeline, IdentifyTargetLeakagePipeline)
from kirv.pipelines.pipeline_steps import DemographicCustomMetricLeakageStep, TargetCustomMetricLeakageStep
from kirv.store import Store

BIAS = BiasParams("s", [1], [0], 1, 0)
LEAK = "Warning: potential data leak"
THRESHOLDS = {"proxy_issue": (0.0, 0.5), "correlation_issue": (0.0, 0.2), "skew_threshold": (0.0, 0.2),
              "limited_features_threshold": (0.0, 0.2), "sampling_threshold": (0.8, 1.0)}
BIAS_SOURCES = [IdentifyBiasSources, IdentifyBiasSourcesAuto]


def make_dataset(n=400, seed=0):
    """Two features, `leak` (the target with noise) and `proxy` (the protected attribute)."""
    rng = np.random.default_rng(seed)
    s = rng.integers(0, 2, n)
    x = pd.DataFrame({"a": rng.normal(size=n), "b": rng.integers(0, 3, n)})
    y = ((x["a"] + 0.6 * s + rng.normal(size=n)) > 0).astype(int).to_numpy()
    x["leak"] = y + rng.normal(scale=0.05, size=n)
    x["proxy"] = s.astype(float)
    k = n * 3 // 4
    part = lambda lo, hi: dict(x=x.iloc[lo:hi].reset_index(drop=True), y=pd.Series(y[lo:hi], name="y"),
                               s=pd.Series(s[lo:hi], name="s"))
    t, v = part(0, k), part(k, n)
    return BiasPandasDataset(x_train=t["x"], y_train=t["y"], protected_train=t["s"], x_valid=v["x"], y_valid=v["y"],
                             protected_valid=v["s"],
                             col={"features_col": list(x), "cat_col": ["b"], "cont_col": ["a", "leak", "proxy"]},
                             target_name="y", protected_name="s")


def model():
    return Model(LogisticRegression())


@pytest.fixture
def baseline():
    data = DataPipeline(dataset=make_dataset(), bias_params=BIAS, model=model())
    data.run()
    return data


def kinds(pipeline):
    return [type(s).__name__ for s in pipeline.steps]


def step_of(pipeline, name):
    (step,) = [s for s in pipeline.steps if type(s).__name__ == name]
    return step


def renamed(measure, name):
    def m(x, y):
        return Measure(name, measure(x, y).value)
    m.__name__ = name
    return m


# ---------------------------------------------------------------------------------------------
# Bias sources: construction
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("cls, first, profiler_threshold", [
    (IdentifyBiasSources, "GetGroupLabelStep", 1000),    # the profiler keeps its own threshold
    (IdentifyBiasSourcesAuto, "GetTreeSegmentLabelStep", 250),
])
def test_bias_source_defaults_and_default_steps(cls, first, profiler_threshold):
    p = cls(min_cluster_size=250)
    assert kinds(p) == [first, "FitSegmentStep", "RankBiasedSegmentsStep", "ProfilerStep", "ProtectedStatsStep"]
    assert isinstance(p.model, DefaultRandomForestClassifier) and p.model.model_fitted is None
    assert (p.fit_metrics, p.bias_metric, p.random_seed, p.thresholds) == ([accuracy], true_pos_rate, 4, THRESHOLDS)
    fit = step_of(p, "FitSegmentStep")
    assert (fit.model, fit.fit_metrics, fit.bias_metric, fit.train_model_segment) == (p.model, [accuracy],
                                                                                   true_pos_rate, False)
    assert step_of(p, "RankBiasedSegmentsStep").cutoff == 0.4
    assert step_of(p, "ProfilerStep").group_threshold == profiler_threshold
    assert step_of(p, "ProtectedStatsStep").group_threshold == 250
    assert (p.store.computed_metrics, p.store.protected_metrics, p.store.diff_metrics) == ({}, {}, {})
    assert p.parent_id is None and p.TYPE == "identify"


@pytest.mark.parametrize("cls", BIAS_SOURCES)
def test_every_pipeline_without_a_model_gets_its_own(cls, baseline):
    first, second = cls(), cls()
    assert first.model is not second.model
    debias = DebiasPipeline(baseline)
    debias.store.repaired_datasets = [make_dataset(seed=3)]
    made = [cls.from_debias_pipeline(debias), cls.from_debias_pipeline(debias)]
    assert made[0].model is not made[1].model and not made[0].model.model_fitted


@pytest.mark.parametrize("cls", BIAS_SOURCES)
def test_the_chosen_measures_reach_the_protected_statistics(cls):
    chosen = dict(continuous_continuous_measure=spearmans, categorical_categorical_measure=renamed(cramersv, "cv"),
                  binary_continuous_measure=renamed(pearsons, "pb"), categorical_continuous_measure=renamed(pearsons, "rb"))
    p = cls(**chosen)
    stats = step_of(p, "ProtectedStatsStep")
    assert {k: getattr(stats, k) for k in chosen} == chosen == {k: getattr(p, k) for k in chosen}
    if cls is IdentifyBiasSourcesAuto:
        tree = step_of(p, "GetTreeSegmentLabelStep")
        assert {k: getattr(tree, k) for k in chosen} == chosen


@pytest.mark.parametrize("cls", BIAS_SOURCES)
def test_given_steps_metrics_and_store(cls, baseline):
    mine = [steps.RankBiasedSegmentsStep(cutoff=0.9)]
    p = cls(steps=mine, cutoff=0.1, min_cluster_size=5, fit_metrics=[], train_model_segment=True)
    assert p.steps is mine and p.steps[0].cutoff == 0.9 and p.fit_metrics == [accuracy]
    assert len(cls(steps=[]).steps) == 5
    # Under a parent pipeline, entries come from its store; a given store is used as it is.
    child = cls(pipeline=baseline)
    assert child.store.dataset is baseline.store.dataset and child.parent_id == baseline.id
    assert child.store.computed_metrics is baseline.store.computed_metrics
    store = Store()
    assert cls(pipeline=baseline, store=store).store is store
    first, second = cls(), cls()
    first.thresholds["proxy_issue"] = (0.0, 0.9)
    assert second.thresholds == THRESHOLDS
    with pytest.raises(TypeError):
        cls(pipeline=baseline, parent_pipeline=baseline)


@pytest.mark.parametrize("cls", BIAS_SOURCES)
def test_a_fitted_model_is_warned_about_once(cls, caplog):
    fitted = model()
    d = make_dataset()
    fitted.fit(d.features_training, d.target_training)
    with caplog.at_level(logging.WARNING):
        cls()
        assert LEAK not in caplog.text
        cls(identify_model=fitted)
    assert caplog.text.count(LEAK) == 1


# ---------------------------------------------------------------------------------------------
# Bias sources: runs
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("cls, kwargs", [
    (IdentifyBiasSources, dict(nr_groups=3, group_def=["unsupervised"], min_cluster_size=20)),
    (IdentifyBiasSourcesAuto, dict(min_cluster_size=40)),
])
def test_a_debias_run_uses_the_model_under_test_on_every_segment(cls, kwargs, baseline, caplog):
    identify = cls(fit_metrics=[accuracy], **kwargs)
    own = identify.model
    debias = DebiasPipeline(data_pipeline=baseline, identify_pipeline=identify)
    with caplog.at_level(logging.INFO):
        debias.run()
    assert caplog.text.count("Using parent model") == 1
    assert identify.model is debias.model and step_of(identify, "FitSegmentStep").model is debias.model
    assert own.model_fitted is None  # the default the pipeline was built with is never fitted
    assert identify.state == PipelineState.COMPLETE
    labels = list(debias.store.segment_masks)
    assert [s.name for s in identify.get_segments()] == labels
    names = {i.name for i in identify.get_issues_output()}
    assert names <= {"missing_sample", "low_unpriv_sample", "low_priv_sample", "skewed_priv_sample",
                     "skewed_unpriv_sample", "low_volume_group", "limited_features_issue", "proxy_issue",
                     "correlation_issue"}
    # `proxy` is the protected attribute itself: a proxy in every segment with both groups.
    assert any(i.name == "proxy_issue" and i.feature == "proxy" for i in identify.get_issues_output())
    assert identify.get_issues() is debias.store.issues_summary and identify.get_dataset() is baseline.store.dataset
    assert identify.get_profile() is debias.store.profiler_dataframe_top5
    assert list(debias.get_thresholds()["threshold"]).count("group_threshold") >= 1
    assert identify.get_algorithm_class_name() == Model.NAME


def test_algorithm_name_and_bias_parameters(baseline):
    alone = IdentifyBiasSources()
    assert alone.get_algorithm_class_name() is None
    assert IdentifyBiasSourcesAuto().get_algorithm_class_name() == DefaultRandomForestClassifier.NAME
    child = IdentifyBiasSources(pipeline=baseline)
    assert child.get_algorithm_class_name() == baseline.get_algorithm_class_name()
    assert child.get_debias_params_by_key("protected") == "s" and child.get_debias_params_by_key("nothing") is None
    assert child.get_debias_params_all() is BIAS and child.auto_debias() is None
    with pytest.raises(AttributeError, match="issues_summary"):
        alone.get_issues()


def test_from_debias_pipeline_works_on_the_newest_repaired_dataset(baseline):
    class Mine(IdentifyBiasSources):
        pass

    debias = DebiasPipeline(baseline)
    debias.store.repaired_datasets = [make_dataset(seed=1), make_dataset(seed=2)]
    given = model()
    p = Mine.from_debias_pipeline(debias, identify_model=given, cutoff=0.7)
    assert type(p) is Mine and p.model is given and step_of(p, "RankBiasedSegmentsStep").cutoff == 0.7
    assert p.store.dataset is debias.store.repaired_datasets[-1] and p.store.bias_params is BIAS
    assert p.store.repaired_datasets is debias.store.repaired_datasets and p.parent_id == baseline.id
    debias.store.repaired_datasets = []
    with pytest.raises(IndexError):
        IdentifyBiasSources.from_debias_pipeline(debias)


# ---------------------------------------------------------------------------------------------
# Leakage pipelines
# ---------------------------------------------------------------------------------------------

def test_correlation_leakage_pipeline_construction():
    p = IdentifyLeakagePipeline(issue_metric=0)
    assert kinds(p) == ["GetGroupLabelStep", "TargetLeakageStep", "DemographicLeakageStep"]
    assert p.issue_metric is np.corrcoef and (p.random_seed, p.issue_threshold, p.group_threshold) == (4, 0.9, 1000)
    assert all(s.issue_metric is np.corrcoef and (s.issue_threshold, s.group_threshold) == (0.9, 1000)
               for s in p.steps[1:])
    assert p.steps[0].group_def == ["cluster_level", "feature_level"] and p.store.tags == ["IdentifyDataLeakage"]
    p.steps[0].group_def.append("unsupervised")
    assert IdentifyLeakagePipeline().steps[0].group_def == ["cluster_level", "feature_level"]
    assert p.TYPE == IdentifyTargetLeakagePipeline.TYPE == "identify-feature-leak"


@pytest.mark.parametrize("cls, threshold, other", [
    (IdentifyTargetLeakagePipeline, "leak_threshold", "issue_threshold"),
    (IdentifyDemographicLeakagePipeline, "issue_threshold", "leak_threshold"),
])
def test_custom_measure_twins_construction(cls, threshold, other):
    p = cls(**{threshold: 0.5}, group_threshold=7, cat_cat_measure=spearmans)
    assert p.label_step is p.steps[0] and p.leakage_step is p.steps[1] and p.issue_threshold == 0.5
    expected = TargetCustomMetricLeakageStep if cls is IdentifyTargetLeakagePipeline else DemographicCustomMetricLeakageStep
    assert type(p.leakage_step) is expected
    assert (p.leakage_step.issue_threshold, p.leakage_step.group_threshold, p.leakage_step.cat_cat_measure) == (
        0.5, 7, spearmans)
    assert len(cls(steps=[]).steps) == 2 and not hasattr(cls(steps=[steps.BinningStep()]), "leakage_step")
    with pytest.raises(TypeError):
        cls(**{other: 0.5})


def run_nested(leak, data):
    """The leakage pipeline as the only step of a debias pipeline over the baseline."""
    debias = DebiasPipeline(data, steps=[leak])
    debias.run()
    return debias


@pytest.mark.parametrize("make, tags", [
    (lambda: IdentifyLeakagePipeline(nr_groups=1, group_def=["unsupervised"], group_threshold=10), {"corrcoef"}),
    (lambda: IdentifyTargetLeakagePipeline(nr_groups=1, group_def=["unsupervised"], group_threshold=10),
     {"pointbiserial"}),
    (lambda: IdentifyDemographicLeakagePipeline(nr_groups=1, group_def=["unsupervised"], group_threshold=10),
     {"pointbiserial"}),
])
def test_leakage_pipelines_find_the_planted_leaks_and_make_one_segment_per_group(make, tags, baseline, caplog):
    leak = make()
    with caplog.at_level(logging.INFO):
        debias = run_nested(leak, baseline)
    assert "Using parent model" in caplog.text and leak.model is debias.model
    (segment,) = leak.get_segments()
    assert (segment.name, segment.tags, segment.number_of_samples) == (0, tags, 300)
    found = {(i.name, i.feature) for i in leak.get_issues_output()}
    target = {("target_leakage_issue", "leak")}
    demographic = {("demographic_leakage_issue", "proxy")}
    if isinstance(leak, IdentifyTargetLeakagePipeline):
        assert found == target and leak.get_issues_all() is debias.store.target_leakage_data
    elif isinstance(leak, IdentifyDemographicLeakagePipeline):
        assert found == demographic and leak.get_issues_all() is debias.store.demographic_leakage_data
    else:
        assert found == target | demographic
        # Each step's rows stay its own; the summary holds both.
        assert {r[3] for r in debias.store.target_leakage_issues} == {"target_leakage_issue"}
        assert leak.get_issues_all() == (debias.store.target_leakage_data, debias.store.demographic_leakage_data)
    assert [r[3] for r in leak.get_issues()] == sorted(r[3] for r in leak.get_issues())[::-1]


def test_twin_segments_are_tagged_with_the_last_measure_and_merge_by_rule(baseline):
    leak = IdentifyTargetLeakagePipeline(group_def=["feature_level"], group_threshold=1)
    leak.store.dataset = baseline.store.dataset
    # Before any run the step has measured nothing: no tag.
    leak.store.segment_masks = {0: np.ones(300, bool), 1: np.ones(300, bool)}
    leak.store.segment_business_rules = {0: "`x` == 1", 1: "`x` == 1"}
    leak.save_segments()
    (merged,) = leak.segments
    assert merged.tags == set()
    del leak.store.segment_masks, leak.store.segment_business_rules
    leak.run()
    assert {s.business_rule for s in leak.get_segments()} == {'`b` == 0', '`b` == 1', '`b` == 2'}
    # `proxy`, the last feature, is continuous against a two-valued target.
    assert all(s.tags == {"pointbiserial"} for s in leak.get_segments())
    assert leak.leakage_step.issue_measure_used is pointbiserial


def test_feature_leak_auto_pipeline(baseline):
    p = IdentifyFeatureLeakPipelineAuto(pipeline=baseline, issue_metric=[])
    assert kinds(p) == ["GetTreeSegmentLabelStep", "TargetLeakageStep", "DemographicLeakageStep"]
    tree = p.steps[0]
    assert (tree.proxy_threshold, tree.group_threshold, tree.max_tree_depth) == (0.6, 1000, 5)
    assert p.issue_metric is np.corrcoef and p.model is None and p.TYPE == "identify-feature-leak-auto"
    assert p.store.tags[-1] == "IdentifyDataLeakageAuto"
    assert IdentifyFeatureLeakPipelineAuto().store.tags == ["IdentifyDataLeakageAuto"]
    p.run()
    target, demographic = p.get_issues_all()
    assert {r[1] for r in target} == {"a", "b", "leak", "proxy"} and p.get_segments() == []
    assert p.get_issues() == p.store.target_leakage_issues + p.store.demographic_leakage_issues


def test_feature_leak_auto_pipeline_measures_past_an_infinity(baseline):
    planted = make_dataset()
    x = planted.features_training.copy()
    x.loc[3, "leak"] = x.loc[5, "proxy"] = np.inf
    dataset = BiasPandasDataset(x_train=x, y_train=planted.target_training, protected_train=planted.protected_training,
                                col={"features_col": list(x), "cat_col": ["b"], "cont_col": ["a", "leak", "proxy"]},
                                target_name="y", protected_name="s")
    p = IdentifyFeatureLeakPipelineAuto(pipeline=baseline)
    p.store.dataset = dataset
    p.run()
    # The segment is smaller than the steps' group threshold: the leaks are listed, not raised.
    target, demographic = p.get_issues_all()
    assert {(r[1], r[3]) for r in target + demographic if r[3] != "no_issue"} == {
        ("leak", "target_leakage_issue"), ("proxy", "demographic_leakage_issue")}


def numeric_only(n, seed=3):
    """Features all continuous: `leak` carries the target, `proxy` the protected attribute; `c` puts
    the rows in ten far-apart blobs, which are the clusters."""
    rng = np.random.default_rng(seed)
    s = rng.integers(0, 2, n)
    x = pd.DataFrame({"a": rng.normal(size=n), "c": 1000.0 * (np.arange(n) % 10) + rng.normal(size=n)})
    y = ((x["a"] + rng.normal(size=n)) > 0).astype(int).to_numpy()
    x["leak"] = y + rng.normal(scale=0.05, size=n)
    x["proxy"] = s + rng.normal(scale=0.05, size=n)
    return BiasPandasDataset(x_train=x, y_train=pd.Series(y, name="y"), protected_train=pd.Series(s, name="s"),
                             col={"features_col": list(x), "cat_col": [], "cont_col": list(x)},
                             target_name="y", protected_name="s")


@pytest.mark.parametrize("cls, found", [
    (IdentifyLeakagePipeline, {("target_leakage_issue", "leak"), ("demographic_leakage_issue", "proxy")}),
    (IdentifyTargetLeakagePipeline, {("target_leakage_issue", "leak")}),
    (IdentifyDemographicLeakagePipeline, {("demographic_leakage_issue", "proxy")}),
])
def test_leakage_pipelines_with_default_arguments_cluster_numeric_data_and_find_the_leak(cls, found):
    # The default groups are clusters and feature levels: without categorical features, clusters.
    leak = cls()
    leak.store.dataset = numeric_only(11_000)
    leak.run()
    segments = leak.get_segments()
    assert len(segments) == 10 and all(s.business_rule.startswith("kmeans segment") for s in segments)
    assert all(s.number_of_samples == 1100 for s in segments)
    assert {(i.name, i.feature) for i in leak.get_issues_output()} == found
    assert {(r[3], r[1]) for r in leak.get_issues()} == found  # (issue name, feature) of the summary


def test_leakage_pipelines_by_default_group_mixed_data_by_clusters_and_levels():
    leak = IdentifyTargetLeakagePipeline(group_threshold=1)
    leak.store.dataset = make_dataset()
    leak.run()
    rules = [s.business_rule for s in leak.get_segments()]
    assert rules[:10] == [f"kmeans segment {k}" for k in range(10)]
    assert rules[10:] == ["`b` == 0", "`b` == 1", "`b` == 2"]


@pytest.mark.parametrize("cls", [IdentifyLeakagePipeline, IdentifyTargetLeakagePipeline,
                                 IdentifyDemographicLeakagePipeline])
def test_leakage_pipelines_refuse_groups_that_cannot_be_formed(cls):
    leak = cls(group_def=["feature_level"])
    leak.store.dataset = numeric_only(50)
    with pytest.raises(ValueError, match="No group of rows could be formed"):
        leak.run()
    assert leak.get_segments() == []
