"""The root-cause scans: segment recording, the drift bin edges, the metric, drift and concept-drift
pipelines and their steps, and what they find on the sample data's planted effects."""
import inspect
import logging
import math
import pickle
import re

import numpy as np
import pandas as pd
import pytest

import kirv.drift_measures as dm
import kirv.metrics as metrics
from kirv.algorithms.segment_types import SegmentSummary
from kirv.biasparams import BiasParams
from kirv.datasets.pandas import BiasPandasDataset, SimplePandasDataset
from kirv.model import DefaultXGBoostClassifier, Model
from kirv.pipeline import Pipeline, PipelineState
from kirv.pipeline_output import IssueAggregate, Segment
from kirv.pipelines import (IdentifyAccuracyMetricIssuesRCA, IdentifyBiasMetricIssuesRCA, IdentifyConceptDriftIssuesRCA,
                            IdentifyFeatureDriftIssuesRCA, IdentifyFeatureDriftPipeline, IdentifyTargetDriftIssuesRCA,
                            IdentifyConceptDriftPipeline, IdentifyTargetDriftPipeline)
from kirv.pipelines.identify_metric_issues_rca_pipeline import (AccuracyMetricsSegmentsStep, BiasMetricsSegmentsStep)
from kirv.pipelines.identify_rca_concept_drift_pipeline import RCAConceptDriftSegmentsStep
from kirv.pipelines.identify_rca_drift_pipeline import (RCAFeatureDriftSegmentsStep, RCATargetDriftSegmentsStep,
                                                       calculate_breakpoints)
from kirv.pipelines.pipeline_steps.utils import update_segments
from kirv.pipelines.steps import GetTreeSegmentLabelStep
from rca_support import SAMPLE_PARAMS, coded_sample, sample_dataset

PARAMS = BiasParams("s", ["m"], ["f"], 1, 0)


def frames(n, seed, shift=0.0):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"a": np.round(rng.normal(shift, 1, n), 2), "b": rng.choice(["p", "q", "r"], n),
                      "c": rng.integers(0, 8, n).astype(float)})
    s = pd.Series(rng.choice(["m", "f"], n), name="s")
    y = pd.Series((x["a"] + rng.normal(0, 0.8, n) > 0).astype(int), name="y")
    return x, y, s


def bias_dataset(n=400, valid=300, seed=1, shift=0.0, target="y"):
    x, y, s = frames(n, seed, shift)
    xv, yv, sv = frames(valid, seed + 1, shift)
    return BiasPandasDataset(x_train=x, y_train=y.rename(target), protected_train=s, x_valid=xv, y_valid=yv.rename(target),
                             protected_valid=sv, col={"features_col": ["a", "b", "c"], "cat_col": ["b"],
                                                      "cont_col": ["a", "c"]},
                             target_name=target, protected_name="s")


class Cut:
    """A fitted classifier, wrong on one category."""

    def __init__(self):
        self.calls = 0

    def predict(self, x):
        self.calls += 1
        pred = (x["a"] > 0).astype(int).to_numpy()
        wrong = (x["b"] == "q").to_numpy() & (x["c"] > 3).to_numpy()
        pred[wrong] = 1 - pred[wrong]
        return pred


class Rows:
    """Just enough of a dataset for the pipelines' constructors."""

    def __init__(self, rows):
        self.number_of_validation_samples = self.number_of_samples = rows
        self.feature_names = ("a",)


def run(step):
    pipeline = Pipeline(steps=[step])
    pipeline.run()
    assert pipeline.state == PipelineState.COMPLETE
    return pipeline


def issued_rules(pipeline):
    names = {i.segment for i in pipeline.get_issues_output()}
    return [s.business_rule for s in pipeline.get_segments() if s.name in names]


# ---------------------------------------------------------------------------------------------
# Recording
# ---------------------------------------------------------------------------------------------

def summaries(n=10):
    mask = np.zeros(n, bool)
    mask[:4] = True
    return {"all": SegmentSummary(np.ones(n, bool), 0.9, n, n, "", None),
            "`v` <= 3.0": SegmentSummary(mask, 0.2, 4, n, "`v` <= 3.0", "")}


def named(name):
    def f():
        pass

    f.__name__ = name
    return f


@pytest.mark.parametrize("critical, aggregate_name, found, tested", [
    ([], "m_below", 0, 2),                       # nothing crosses: tested only
    (["`v` <= 3.0"], "m_below", 1, 2),          # one issue, counted as found
    (["`v` <= 3.0"], "other", 0, 1),            # an aggregate of another name counts only the tested ones
])
def test_update_segments_records_and_counts(critical, aggregate_name, found, tested):
    pipeline = Pipeline()
    all_segments = summaries()
    aggregate = IssueAggregate(name=aggregate_name)
    m = named("m")
    update_segments(segment_masks={0: all_segments["all"], 1: all_segments["`v` <= 3.0"]},
                    segment_business_rules={0: "all", 1: "`v` <= 3.0"}, all_segments=all_segments,
                    critical_segments={r: all_segments[r] for r in critical}, pipeline=pipeline, issue_name="m_below",
                    athreshold_interval=(0.3, 1.0), feature="v", measure=m, issue_aggregate=aggregate)
    segments = pipeline.get_segments()
    assert [(s.name, s.business_rule, s.tags, s.number_of_samples) for s in segments] == [
        (0, "all", {"m"}, 10), (1, "`v` <= 3.0", {"m"}, 4)]
    assert (aggregate.issues_found, aggregate.total_issues_tested) == (found, tested)
    issues = pipeline.get_issues_output()
    assert [(i.name, i.segment, i.measure, i.measure_value, i.feature, i.threshold) for i in issues] == [
        ("m_below", 1, m, 0.2, "v", (0.3, 1.0)) for _ in critical]
    assert math.isnan(issues[0].metric_value) if issues else True


def test_update_segments_merges_a_known_rule_and_names_it_in_the_issue():
    pipeline = Pipeline()
    all_segments = summaries()
    kw = dict(segment_business_rules={0: "all", 1: "`v` <= 3.0"}, all_segments=all_segments, pipeline=pipeline,
              athreshold_interval=(0.3, 1.0))
    update_segments(segment_masks={1: None}, critical_segments={}, issue_name="x", metric=named("first"), **kw)
    update_segments(segment_masks={5: None}, segment_business_rules={5: "`v` <= 3.0"}, all_segments=all_segments,
                    critical_segments=all_segments, pipeline=pipeline, issue_name="y", athreshold_interval=(0.3, 1.0),
                    metric=named("second"))
    (segment,) = pipeline.get_segments()
    assert (segment.name, segment.tags) == (1, {"first", "second"})
    (issue,) = pipeline.get_issues_output()
    assert (issue.segment, issue.metric_value, issue.metric.__name__) == (1, 0.2, "second")


def test_update_segments_errors_come_before_or_after_recording():
    pipeline = Pipeline()
    all_segments = summaries()
    with pytest.raises(AttributeError):
        update_segments(segment_masks={0: None}, segment_business_rules={0: "all"}, all_segments=all_segments,
                        critical_segments={}, pipeline=pipeline, issue_name="x", athreshold_interval=(0, 1),
                        measure=object())
    assert pipeline.get_segments() == []
    with pytest.raises(ValueError, match="The lower threshold cannot be greater than the upper threshold."):
        update_segments(segment_masks={0: None}, segment_business_rules={0: "all"}, all_segments=all_segments,
                        critical_segments=all_segments, pipeline=pipeline, issue_name="x", athreshold_interval=(2, 1))
    assert len(pipeline.get_segments()) == 1


def test_recorded_masks_are_the_trees_boolean_arrays():
    mask = np.random.default_rng(0).random(1001) < 0.3
    pipeline = Pipeline()
    summary = SegmentSummary(business_rule_or_mask=mask, score=0.2, number_of_samples=int(mask.sum()),
                             total_number_of_samples=1001, raw_business_rule="`v` <= 3.0", parent_business_rule="")
    update_segments(segment_masks={1: None}, segment_business_rules={1: "`v` <= 3.0"},
                    all_segments={"`v` <= 3.0": summary}, critical_segments={}, pipeline=pipeline, issue_name="x",
                    athreshold_interval=(0.3, 1.0))
    (segment,) = pipeline.get_segments()
    assert isinstance(segment.mask, np.ndarray) and segment.mask.dtype == bool
    frame = pd.DataFrame({"v": np.arange(1001)})
    assert frame[segment.mask].index.equals(frame.index[mask]) and frame.loc[segment.mask].equals(frame[mask])
    assert segment.volume == mask.sum() and segment.volume_percent_total == pytest.approx(mask.mean())
    assert np.array_equal(pickle.loads(pickle.dumps(segment)).mask, mask)


# ---------------------------------------------------------------------------------------------
# Drift bin edges
# ---------------------------------------------------------------------------------------------

def drift_pair(base_values, comparison_values):
    def d(values):
        frame = pd.DataFrame({"v": values, "w": np.zeros(len(values))})
        return SimplePandasDataset(x_train=frame, y_train=pd.Series(np.zeros(len(values)), name="y"),
                                   feature_names=["v", "w"], continuous_features=["v", "w"], target_name="y")
    return d(base_values), d(comparison_values)


@pytest.mark.parametrize("base, comparison", [
    (np.linspace(1000, 5000, 300), np.linspace(1500, 9000, 200)),    # values far above 100
    (np.linspace(-9, -2, 300), np.linspace(-8, -1, 200)),            # all negative
    (np.linspace(0.001, 0.004, 300), np.linspace(0.002, 0.005, 200)),  # a small maximum
    (np.append(np.zeros(50000), 1e9), np.zeros(10)),                # one far value: thousands of bins
    (np.append(np.linspace(0, 5, 300), [np.inf, -np.inf]), np.append(np.linspace(1, 7, 200), np.nan)),
])
def test_breakpoints_are_equal_scott_bins_over_the_finite_values(base, comparison):
    # The rule of the threshold drift scans: ceil((max - min) / width) equal bins from the smallest to
    # the largest finite value, the width by Scott's rule over both datasets' rows.
    d1, d2 = drift_pair(base, comparison)
    edges = calculate_breakpoints(base_dataset=d1, comparison_dataset=d2, name="v")
    both = np.concatenate([base, comparison])
    finite = both[np.isfinite(both)]
    width = 3.49 * np.std(finite) / len(both) ** 0.3333333333333333
    bins = math.ceil((finite.max() - finite.min()) / width)
    np.testing.assert_allclose(edges, np.linspace(finite.min(), finite.max(), bins + 1), rtol=1e-12)
    assert edges[0] == finite.min() and edges[-1] == finite.max()


def test_breakpoints_and_segment_values_do_not_depend_on_the_order_of_the_rows():
    # Whole months 4 to 72, two halves of one shuffle, then shuffled again within each dataset: the
    # same 17 edges on whole months (exact equal steps), and the same measures of the segment of all
    # rows, for the feature and for the target.
    rng = np.random.default_rng(0)
    months = np.clip(np.round(rng.gamma(3, 7, 1000)), 4, 72)
    months[:2] = 4, 72
    base, comparison = months[:500], months[500:]
    found = []
    for seed in range(4):
        order = np.random.default_rng(seed)
        b, c = order.permutation(base), order.permutation(comparison)
        d1, d2 = (SimplePandasDataset(x_train=pd.DataFrame({"v": v}), y_train=pd.Series(v, name="y"),
                                      feature_names=["v"], continuous_features=["v"], target_name="y",
                                      target_categorical=False) for v in (b, c))
        edges = calculate_breakpoints(base_dataset=d1, comparison_dataset=d2, name="v")
        values = []
        for step in (RCAFeatureDriftSegmentsStep, RCATargetDriftSegmentsStep):
            pipeline = Pipeline(steps=[step(d1, d2, drift_measures_list=[dm.psi, dm.jensen_shannon], threshold_lower=0.0,
                                            threshold_upper=1e-9, ignore_lower=True, max_tree_depth=1)])
            pipeline.run()
            whole = next(s.name for s in pipeline.get_segments() if s.business_rule == "all")
            values += sorted((i.measure.__name__, i.measure_value) for i in pipeline.get_issues_output()
                             if i.segment == whole)
        found.append((edges.tolist(), values))
    assert found[0][0] == list(range(4, 73, 4)) and len(found[0][1]) == 4
    assert all(f == found[0] for f in found[1:])


def test_breakpoints_of_one_value(caplog):
    d1, d2 = drift_pair(np.full(50, 3.0), np.full(20, 3.0))
    with caplog.at_level(logging.WARNING):
        assert calculate_breakpoints(base_dataset=d1, comparison_dataset=d2, name="v").tolist() == [3.0, 3.0]
    assert "No spread in v" in caplog.text


def all_segment_values(pipeline):
    whole = next(s for s in pipeline.get_segments() if s.business_rule == "all")
    return {(i.feature, i.measure.__name__): i.measure_value for i in pipeline.get_issues_output()
            if i.segment == whole.name}


@pytest.mark.parametrize("infinite", [False, True])
def test_segment_of_all_rows_measures_what_the_threshold_scans_measure(infinite):
    # Both searches bin a column by one rule: the root-cause search's whole-data segment has the
    # threshold scan's values, digit for digit, for numeric and categorical features and the target.
    rng = np.random.default_rng(3)

    def d(n, shift):
        x = pd.DataFrame({"a": rng.normal(shift, 1, n), "b": rng.exponential(2 + shift, n),
                          "c": rng.choice(["p", "q", "r"], n, p=[0.5 - shift / 4, 0.3, 0.2 + shift / 4])})
        y = pd.Series(rng.normal(shift, 1, n), name="t")
        if infinite:
            x.loc[3, "a"], x.loc[5, "b"], y[7] = np.inf, -np.inf, np.inf
        return SimplePandasDataset(x_train=x, y_train=y, feature_names=["a", "b", "c"], continuous_features=["a", "b"],
                                   categorical_features=["c"], target_name="t", target_categorical=False)

    d1, d2 = d(700, 0.0), d(500, 0.4)
    measures = [dm.psi, dm.jensen_shannon, dm.kolmogorov_smirnov]
    everything = dict(drift_measures_list=measures, threshold_lower=-1.0, threshold_upper=-1.0, ignore_lower=True,
                      max_tree_depth=1, min_segment_size=100)
    features = IdentifyFeatureDriftPipeline(datasets=[d1, d2], drift_measures=measures)
    features.run()
    target = IdentifyTargetDriftPipeline(datasets=[d1, d2], drift_measures=measures)
    target.run()
    want = {(f, m): v for f, values in features.store.drift_measures.items() for m, v in values.items()}
    want.update({("t", m): v for m, v in target.store.target_drift_measure_values.items()})
    got = all_segment_values(run(RCAFeatureDriftSegmentsStep(d1, d2, **everything)))
    got.update(all_segment_values(run(RCATargetDriftSegmentsStep(d1, d2, **everything))))
    assert got == want and len(want) == 11  # no rank test of the categorical "c"


def concept_pair(seed, gaps, continuous_target=False):
    """One concept in both datasets; with `gaps`, missing values in every feature (a whole-number one,
    a nullable one, a text one) and in the target, and infinite values in a continuous feature."""
    rng = np.random.default_rng(seed)

    def d(n):
        x = pd.DataFrame({"a": np.round(rng.normal(0, 1, n), 2), "w": rng.integers(0, 30, n).astype(float),
                          "b": rng.choice(["p", "q", "r"], n), "k": pd.array(rng.integers(0, 4, n), dtype="Int64")})
        y = pd.Series(x["w"] / 30 + rng.normal(0, 0.4, n), name="y")
        if not continuous_target:
            y = (y > 0.5).astype(float)
        if gaps:
            for name in x.columns:
                x.loc[rng.random(n) < 0.03, name] = None
            y[rng.random(n) < 0.03] = np.nan
            x.loc[[2, 9], "a"] = [np.inf, -np.inf]
        return SimplePandasDataset(x_train=x, y_train=y, feature_names=list(x.columns), continuous_features=["a", "w"],
                                   categorical_features=["b", "k"], target_name="y",
                                   target_categorical=not continuous_target)

    return d(900), d(800)


def concept_values(d1, d2, min_segment_size):
    """Every concept-drift measure of every feature: the root-cause search's whole-data segment's
    values (every segment reported) and the concept scan's, each keyed by feature and measure."""
    measures = list(dm.CONCEPT_DRIFT_MEASURES)
    scan = IdentifyConceptDriftPipeline(datasets=[d1, d2], concept_drift_measures=measures)
    scan.run()
    want = {(f, m): v for f, values in scan.store.concept_drift_measure_values.items() for m, v in values.items()}
    got = all_segment_values(run(RCAConceptDriftSegmentsStep(
        d1, d2, drift_measures_list=measures, threshold_lower=-1.0, threshold_upper=-1.0, ignore_lower=True,
        max_tree_depth=1, min_segment_size=min_segment_size)))
    return got, want


@pytest.mark.parametrize("gaps, continuous_target", [(False, False), (True, False), (True, True)])
def test_concept_segment_of_all_rows_measures_what_the_concept_scan_measures(gaps, continuous_target):
    # Both leave a missing value out and count a target that is not categorical in quantile bins: the
    # whole-data segment has the scan's values, digit for digit.
    got, want = concept_values(*concept_pair(5, gaps, continuous_target), min_segment_size=200)
    assert got == want and len(want) == 12


@pytest.mark.parametrize("target", ["one text class in the base", "twelve whole numbers", "flags"])
def test_concept_search_over_categorical_features_alone_counts_the_target_by_its_classes(target):
    # With no continuous feature the trees are told the target's kind all the same: a categorical
    # target of texts, numbers or flags is counted by its classes, as the concept scan counts it.
    rng = np.random.default_rng(8)

    def d(n, base):
        x = pd.DataFrame({"b": rng.choice(["p", "q", "r"], n), "k": rng.choice(["u", "v"], n)})
        if target == "one text class in the base":
            y = np.array(["yes"] * n, dtype=object) if base else rng.choice(["yes", "no"], n)
        elif target == "twelve whole numbers":
            y = rng.integers(0, 12, n) if base else np.minimum(rng.integers(0, 14, n), 11)
        else:
            y = rng.random(n) < (0.3 if base else 0.5)
        return SimplePandasDataset(x_train=x, y_train=pd.Series(y, name="y"), feature_names=["b", "k"],
                                   categorical_features=["b", "k"], continuous_features=[], target_name="y",
                                   target_categorical=True)

    got, want = concept_values(d(600, True), d(500, False), min_segment_size=50)
    assert got == want and len(want) == 6


# ---------------------------------------------------------------------------------------------
# Construction
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("rows, size", [(0, 0.0), (1, 1.0), (49, 1.0), (50, 1.0), (51, 2.0), (1000, 20.0),
                                        (1001, 21.0)])
def test_derived_minimum_segment_size(rows, size):
    d = Rows(rows)
    made = [IdentifyAccuracyMetricIssuesRCA(model=None, dataset=d),
            IdentifyFeatureDriftIssuesRCA(base_dataset=d, comparison_dataset=d),
            IdentifyTargetDriftIssuesRCA(base_dataset=d, comparison_dataset=d),
            IdentifyConceptDriftIssuesRCA(base_dataset=d, comparison_dataset=d)]
    for p in made:
        assert p.min_segment_size == size and isinstance(p.min_segment_size, float)
        assert p.steps[0].group_threshold == size
    given = IdentifyBiasMetricIssuesRCA(dataset=d, min_segment_size=0)
    assert given.steps[0].group_threshold == 0


@pytest.mark.parametrize("given, error, message", [
    ("10", TypeError, "`min_segment_size` must be a number of rows, not str"),
    (False, TypeError, "`min_segment_size` must be a number of rows, not bool"),
    (float("nan"), ValueError, "`min_segment_size` is NaN"),
    (7.5, None, None),
    (-1, None, None),  # no minimum, as 0
])
def test_given_minimum_segment_size_is_checked(given, error, message):
    d = Rows(100)
    for make in (lambda: IdentifyAccuracyMetricIssuesRCA(model=None, dataset=d, min_segment_size=given),
                 lambda: IdentifyConceptDriftIssuesRCA(base_dataset=d, comparison_dataset=d, min_segment_size=given)):
        if error is None:
            assert make().steps[0].group_threshold == given
        else:
            with pytest.raises(error, match=message):
                make()


@pytest.mark.parametrize("cls, type_, prefix, interval, ignored", [
    # Accuracy below 0.5 (the lower side); privileged minus unprivileged above 0.1 (the upper side),
    # within 0.1 of parity on either side never an issue.
    (IdentifyAccuracyMetricIssuesRCA, "accuracy-metrics-issue", "AccuracyMetricsIssuePipeline", (0.5, 1.0), (True, False)),
    (IdentifyBiasMetricIssuesRCA, "bias-metrics-issue", "BiasMetricsIssuePipeline", (-0.1, 0.1), (False, True)),
])
def test_metric_pipeline_defaults_and_store(cls, type_, prefix, interval, ignored):
    d = bias_dataset()
    p = cls(model=None, dataset=d, bias_params=PARAMS)
    (step,) = p.steps
    assert (p.TYPE, p.name[:-4], p.model, p.store.dataset, p.store.bias_params, p.store.model) == (
        type_, prefix, None, d, PARAMS, None)
    assert (step.threshold_interval, step.ignore_upper, step.ignore_lower, step.max_tree_depth, step.threshold_lookup,
            step.encoders, step.metric_filter, step.find_most_granular) == (interval, *ignored, 5, None, None, None,
                                                                            False)
    parent = Pipeline()
    parent.store.extra = 1
    child = cls(pipeline=parent, dataset=d, name="mine", issue_storage_limit=3)
    assert (child.name, child.issue_storage_limit, child.store.extra, child.parent_id) == ("mine", 3, 1, parent.id)
    with pytest.raises(ValueError, match="^Both thresholds cannot be ignored.$"):
        cls(dataset=d, ignore_lower_threshold=True, ignore_upper_threshold=True)


@pytest.mark.parametrize("cls", [IdentifyFeatureDriftIssuesRCA, IdentifyTargetDriftIssuesRCA,
                                 IdentifyConceptDriftIssuesRCA])
def test_drift_pipelines_give_the_pipeline_its_keywords_and_the_step_the_rest(cls):
    d1, d2 = bias_dataset(), bias_dataset(seed=5)
    p = cls(base_dataset=d1, comparison_dataset=d2, drift_measures=[dm.psi], name="mine", issue_storage_limit=7,
            record_to_db=False, max_tree_depth=3, bins=4)
    (step,) = p.steps
    assert (p.name, p.issue_storage_limit, p.record_to_db) == ("mine", 7, False)
    # The drift scans' default: the upper side of (0.0, 0.2); the feature and target searches leave the
    # side to each measure.
    sides = (False, True) if cls is IdentifyConceptDriftIssuesRCA else (None, None)
    assert (step.max_tree_depth, step.kwargs, (step.ignore_upper, step.ignore_lower)) == (3, {"bins": 4}, sides)
    assert step.threshold_interval == (0.0, 0.2)
    with pytest.raises(TypeError, match="multiple values for keyword argument 'ignore_upper'"):
        cls(base_dataset=d1, comparison_dataset=d2, ignore_upper=False)


@pytest.mark.parametrize("step_cls, kwargs, message", [
    (AccuracyMetricsSegmentsStep, dict(model=None, dataset=None),
     "A AccuracyMetricsSegmentsStep object needs a Dataset object to read data from."),
    (BiasMetricsSegmentsStep, dict(model=None, dataset=1, ignore_upper=True, ignore_lower=True),
     "Both thresholds cannot be ignored."),
    (RCAFeatureDriftSegmentsStep, dict(base_dataset=1, comparison_dataset=None, ignore_upper=True, ignore_lower=True),
     "A RCAFeatureDriftSegmentsStep object needs base and comparison dataset object to read data from."),
    (RCATargetDriftSegmentsStep, dict(base_dataset=None, comparison_dataset=1),
     "A RCATargetDriftSegmentsStep object needs base and comparison dataset object to read data from."),
    (RCAConceptDriftSegmentsStep, dict(base_dataset=1, comparison_dataset=1, ignore_upper=True, ignore_lower=True),
     "Both thresholds cannot be ignored."),
])
def test_step_checks(step_cls, kwargs, message):
    with pytest.raises(ValueError) as e:
        step_cls(**kwargs)
    assert str(e.value) == message


DEPTH_REFUSED = "must be a whole number of levels (0 or a negative depth sets no limit)"
def two_datasets():
    return dict(base_dataset=bias_dataset(), comparison_dataset=bias_dataset(seed=5))


# Each maker takes one value of a depth or bin count; the first value is refused, the second (a negative
# depth, which sets no limit as 0 does) taken.
@pytest.mark.parametrize("make, refused, taken, error, message", [
    (lambda v: AccuracyMetricsSegmentsStep(model=None, dataset=1, max_tree_depth=v), 2.5, -4, TypeError,
     f"AccuracyMetricsSegmentsStep: max_tree_depth {DEPTH_REFUSED}, not 2.5 (float)"),
    (lambda v: RCAFeatureDriftSegmentsStep(**two_datasets(), max_tree_depth=v), None, -1, TypeError,
     f"RCAFeatureDriftSegmentsStep: max_tree_depth {DEPTH_REFUSED}, not None (NoneType)"),
    (lambda v: RCATargetDriftSegmentsStep(base_dataset=1, comparison_dataset=1, max_depth=v), "3", -2, TypeError,
     f"RCATargetDriftSegmentsStep: max_depth {DEPTH_REFUSED}, not '3' (str)"),
    (lambda v: RCAConceptDriftSegmentsStep(**two_datasets(), max_tree_depth=v), True, -7, TypeError,
     f"RCAConceptDriftSegmentsStep: max_tree_depth {DEPTH_REFUSED}, not True (bool)"),
    (lambda v: GetTreeSegmentLabelStep(max_tree_depth=v), 1.0, -3, TypeError,
     f"GetTreeSegmentLabelStep: max_tree_depth {DEPTH_REFUSED}"),
    (lambda v: IdentifyFeatureDriftIssuesRCA(**two_datasets(), drift_measures=[dm.psi], max_tree_depth=v), 2.5, -5,
     TypeError, f"RCAFeatureDriftSegmentsStep: max_tree_depth {DEPTH_REFUSED}"),
    (lambda v: RCAConceptDriftSegmentsStep(**two_datasets(), number_of_bins=v), 0, 3, ValueError,
     "`number_of_bins` must be at least 1, got 0"),
    (lambda v: IdentifyConceptDriftIssuesRCA(**two_datasets(), number_of_bins=v), None, 3, TypeError,
     "`number_of_bins` must be an integer, not NoneType"),
    (lambda v: IdentifyConceptDriftPipeline(datasets=list(two_datasets().values()), number_of_bins=v), True, 3,
     TypeError, "`number_of_bins` must be an integer, not bool"),
    (lambda v: IdentifyFeatureDriftPipeline(datasets=list(two_datasets().values()), number_of_bins=v), 0, None,
     ValueError, "`number_of_bins` must be at least 1, got 0"),
])
def test_steps_and_pipelines_refuse_a_depth_or_bin_count_no_tree_can_take_when_made(make, refused, taken, error,
                                                                                    message):
    with pytest.raises(error, match=re.escape(message)):
        make(refused)
    make(taken)


def test_step_signatures():
    assert list(inspect.signature(RCAFeatureDriftSegmentsStep).parameters) == [
        "base_dataset", "comparison_dataset", "min_segment_size", "max_tree_depth", "threshold_lower",
        "threshold_upper", "threshold_lookup", "ignore_upper", "ignore_lower", "encoders", "drift_measures_list",
        "features", "find_most_granular", "kwargs"]
    assert list(inspect.signature(AccuracyMetricsSegmentsStep).parameters) == [
        "model", "dataset", "bias_params", "min_segment_size", "max_tree_depth", "threshold_lower", "threshold_upper",
        "threshold_lookup", "ignore_upper", "ignore_lower", "encoders", "metric_filter", "find_most_granular", "kwargs"]
    assert list(inspect.signature(IdentifyConceptDriftIssuesRCA).parameters)[:4] == [
        "pipeline", "store", "base_dataset", "comparison_dataset"]


# ---------------------------------------------------------------------------------------------
# The metric step
# ---------------------------------------------------------------------------------------------

def test_metric_step_searches_each_metric_and_side_with_one_prediction(caplog):
    d = bias_dataset()
    model = Model(model_fitted=Cut())
    step = AccuracyMetricsSegmentsStep(model=model, dataset=d, bias_params=PARAMS, threshold_lower=0.8,
                                       threshold_upper=0.9, max_tree_depth=2, metric_filter=["accuracy", "true_pos_rate"])
    with caplog.at_level(logging.INFO):
        pipeline = run(step)
    assert model.model_fitted.calls == 1
    assert [a.name for a in pipeline.get_aggregate_issues()] == [
        "accuracy_RCA_below_threshold", "accuracy_RCA_above_threshold", "true_pos_rate_RCA_below_threshold",
        "true_pos_rate_RCA_above_threshold"]
    # Each side counts its own issues as found, the above side included.
    for a in pipeline.get_aggregate_issues():
        assert a.issues_found == sum(i.name == a.name for i in pipeline.get_issues_output())
    assert any(a.issues_found for a in pipeline.get_aggregate_issues() if a.name.endswith("above_threshold"))
    # Depth 2 at most: a root, two children, four grandchildren.
    rules = [s.raw_business_rule for s in pipeline.get_segments()]
    assert max(r.count(" and ") for r in rules) <= 1
    names = [s.name for s in pipeline.get_segments()]
    assert names == list(range(len(names))) and len(set(s.business_rule for s in pipeline.get_segments())) == len(names)
    assert pipeline.store.tags == ["MetricsSegmentsStep - find metrics below or below a threshold"]
    assert "Searching for segments below the threshold 0.8" in caplog.text and "Metric = true_pos_rate" in caplog.text


def test_metric_step_with_defaults_finds_the_planted_error_segment():
    d = bias_dataset(n=200, valid=1000, seed=3)
    pipeline = run(AccuracyMetricsSegmentsStep(model=Model(model_fitted=Cut()), dataset=d, metric_filter=["accuracy"],
                                               ignore_upper=True, threshold_lower=0.5))
    # Without a minimum size the trees use 2 % of the validation rows.
    issued = {i.segment for i in pipeline.get_issues_output()}
    assert all(s.number_of_samples >= 20 for s in pipeline.get_segments() if s.name in issued)
    assert any('`b`  == "q"' in r for r in issued_rules(pipeline))


def test_bias_step_scores_the_group_gap():
    d = bias_dataset(valid=600, seed=7)
    pipeline = run(BiasMetricsSegmentsStep(model=Model(model_fitted=Cut()), dataset=d, bias_params=PARAMS,
                                           metric_filter=["demographic_parity"], min_segment_size=30,
                                           threshold_lower=-0.15, threshold_upper=0.15))
    x = d.features_validation
    pred, prot = Cut().predict(x), d.protected_validation.to_numpy()
    for issue in pipeline.get_issues_output():
        segment = next(s for s in pipeline.get_segments() if s.name == issue.segment)
        rows = np.asarray(segment.mask)
        gap = metrics.metric_diff(metric=metrics.demographic_parity, pred=pred[rows], label=pred[rows],
                                  protected=prot[rows], privileged=["m"], unprivileged=["f"],
                                  positive_outcome_label=1)["demographic_parity"]
        assert issue.metric_value == pytest.approx(gap) and abs(gap) > 0.15


# ---------------------------------------------------------------------------------------------
# The drift steps
# ---------------------------------------------------------------------------------------------

def test_feature_drift_step_keeps_one_aggregate_per_measure_and_side():
    d1, d2 = bias_dataset(seed=1), bias_dataset(seed=9, shift=0.6)
    step = RCAFeatureDriftSegmentsStep(d1, d2, drift_measures_list=[dm.psi, dm.jensen_shannon], threshold_lower=0.01,
                                       threshold_upper=0.1, min_segment_size=30, max_tree_depth=2)
    pipeline = run(step)
    aggregates = pipeline.get_aggregate_issues()
    assert [(a.name, a.measure) for a in aggregates] == [
        ("feature_drift_RCA_below_threshold", dm.psi), ("feature_drift_RCA_above_threshold", dm.psi),
        ("feature_drift_RCA_below_threshold", dm.jensen_shannon), ("feature_drift_RCA_above_threshold", dm.jensen_shannon)]
    for a in aggregates:
        mine = [i for i in pipeline.get_issues_output() if i.name == a.name and i.measure is a.measure]
        assert a.issues_found == len(mine)
    # The shifted feature drifts above the threshold as a whole.
    assert any(i.feature == "a" and i.name.endswith("above") is False for i in pipeline.get_issues_output())
    all_segment = next(s for s in pipeline.get_segments() if s.business_rule == "all")
    assert any(i.feature == "a" and i.segment == all_segment.name and i.name == "feature_drift_RCA_above_threshold"
               for i in pipeline.get_issues_output())


def test_feature_drift_step_ends_the_rank_test_trees_it_grows_ahead_when_a_later_feature_fails(monkeypatch):
    # The Kolmogorov-Smirnov trees of the features grow on threads while the step goes through the
    # features in order. A later feature that a measure cannot take fails the step with the
    # measure's own error, once every tree grown ahead has ended: no thread is left behind.
    import concurrent.futures
    import threading

    pools = []

    class Pool(concurrent.futures.ThreadPoolExecutor):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            pools.append(self)

    monkeypatch.setattr(concurrent.futures, "ThreadPoolExecutor", Pool)

    def d(seed, shift):
        x, y, _ = frames(300, seed, shift)
        x = x.drop(columns=["b"])
        x["huge"] = np.where(np.arange(300) % 2, 1.7e308, -1.7e308)
        return SimplePandasDataset(x_train=x, y_train=y, feature_names=["a", "c", "huge"],
                                   continuous_features=["a", "c", "huge"], target_name="y")

    def refusing(expected, new, **kwargs):
        if np.nanmax(np.abs(np.asarray(expected, float))) > 1e300:
            raise ValueError("'huge' is beyond this measure")
        return dm.DriftMeasure("refusing", 0.0)

    before = threading.active_count()
    step = RCAFeatureDriftSegmentsStep(d(1, 0.0), d(9, 0.5), drift_measures_list=[dm.kolmogorov_smirnov, refusing],
                                       min_segment_size=20)
    with pytest.raises(ValueError, match="'huge' is beyond this measure"):
        Pipeline(steps=[step]).run()
    assert pools and all(pool._shutdown for pool in pools)
    assert threading.active_count() == before


def test_target_drift_step_records_every_rule_it_meets_again():
    d1, d2 = bias_dataset(seed=1), bias_dataset(seed=9, shift=0.8, target="outcome")
    step = RCATargetDriftSegmentsStep(d1, d2, drift_measures_list=[dm.psi, dm.jensen_shannon], ignore_lower=True,
                                      threshold_lower=0.0, threshold_upper=0.05, min_segment_size=40, max_tree_depth=2)
    pipeline = run(step)
    all_segment = next(s for s in pipeline.get_segments() if s.business_rule == "all")
    # The whole data crosses for both measures: one issue each, on the one segment numbered 0.
    on_all = [i.measure for i in pipeline.get_issues_output() if i.segment == all_segment.name]
    assert all_segment.name == 0 and on_all == [dm.psi, dm.jensen_shannon]
    assert all(a.features == {"y"} for a in pipeline.get_aggregate_issues())


def test_drift_trees_are_limited_by_the_step_depth_unless_the_trees_are_told():
    d1, d2 = bias_dataset(seed=1), bias_dataset(seed=9, shift=0.3)
    # A threshold no segment crosses (but one a value could): the trees grow as deep as they may.
    common = dict(drift_measures_list=[dm.psi], threshold_upper=100.0, min_segment_size=5, ignore_lower=True)
    for step, deepest in ((RCAFeatureDriftSegmentsStep(d1, d2, max_tree_depth=1, features=["a"], **common), 0),
                          (RCAFeatureDriftSegmentsStep(d1, d2, max_tree_depth=1, features=["a"], max_depth=3, **common), 2),
                          (RCAConceptDriftSegmentsStep(d1, d2, max_tree_depth=2, features=["b"],
                                                       **dict(common, drift_measures_list=[dm.kl_divergence])), 1)):
        rules = [s.raw_business_rule for s in run(step).get_segments()]
        assert max(r.count(" and ") for r in rules) == deepest


def test_steps_made_without_a_size_use_two_percent_of_the_rows():
    d1, d2 = bias_dataset(seed=1), bias_dataset(seed=9, shift=0.3)
    for step in (RCAFeatureDriftSegmentsStep(d1, d2, drift_measures_list=[dm.psi], features=["a"]),
                 RCAConceptDriftSegmentsStep(d1, d2, drift_measures_list=[dm.kl_divergence], features=["b"]),
                 AccuracyMetricsSegmentsStep(model=Model(model_fitted=Cut()), dataset=d1)):
        assert run(step).get_segments()


def test_concept_drift_step_aggregates_and_issue_limit():
    d1, d2 = bias_dataset(seed=1), bias_dataset(seed=9)
    x, y, s = frames(700, 4)
    y = pd.Series(np.where(x["b"] == "q", 1 - y, y), name="y")  # the concept moves for b == q
    d2 = BiasPandasDataset(x_train=x, y_train=y, protected_train=s,
                           col={"features_col": ["a", "b", "c"], "cat_col": ["b"], "cont_col": ["a", "c"]},
                           target_name="y", protected_name="s")
    p = IdentifyConceptDriftIssuesRCA(base_dataset=d1, comparison_dataset=d2, drift_measures=[dm.kl_divergence],
                                      features=["b", "c"], ignore_upper_threshold=False, ignore_lower_threshold=False,
                                      threshold_lower=0.0,
                                      threshold_upper=0.3, min_segment_size=30, issue_storage_limit=2)
    p.run()
    assert [a.name for a in p.get_aggregate_issues()] == ["concept_drift_RCA_below_threshold",
                                                          "concept_drift_RCA_above_threshold"]
    above = p.get_aggregate_issues()[1]
    assert above.issues_found >= 1 and len(p.get_issues_output()) <= 2


# ---------------------------------------------------------------------------------------------
# The sample data
# ---------------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def halves():
    data, encoders = coded_sample()
    first, second = [sample_dataset(part, register_creation=False) for part in (data.iloc[:2000], data.iloc[2000:])]
    return first, second, encoders, SAMPLE_PARAMS


def test_sample_data_business_loans_are_biased(halves):
    first, second, encoders, params = halves
    model = DefaultXGBoostClassifier()
    model.model_architecture.set_params(n_jobs=1)  # a few thousand rows: threads would only wait on each other
    model.fit(first.features, first.target)
    p = IdentifyBiasMetricIssuesRCA(model=model, dataset=second, bias_params=params, encoders=encoders,
                                    ignore_lower_threshold=True, ignore_upper_threshold=False,
                                    threshold_lookup={"demographic_parity": (-0.2, 0.2)},
                                    metric_filter=["demographic_parity"], min_segment_size=20)
    p.run()
    assert any('`purpose`  == "business"' in rule for rule in issued_rules(p))


def test_sample_data_shifted_features_drift(halves):
    first, second, encoders, _ = halves
    p = IdentifyFeatureDriftIssuesRCA(base_dataset=first, comparison_dataset=second, drift_measures=[dm.psi],
                                      encoders=encoders, ignore_lower_threshold=True, ignore_upper_threshold=False,
                                      threshold_lower=0.0, threshold_upper=0.1, min_segment_size=200)
    p.run()
    all_segment = next(s for s in p.get_segments() if s.business_rule == "all")
    drifting = {i.feature for i in p.get_issues_output() if i.segment == all_segment.name}
    # The planted shift: lower incomes, larger loans, more contract work and business loans.
    assert drifting == {"income", "loan_amount", "employment_type", "purpose"}


@pytest.mark.parametrize("interval, lookup", [((float("nan"), 0.1), None), ((0.0, 0.1), {"psi": (0.0, float("nan"))})])
def test_a_nan_threshold_bound_is_refused(halves, interval, lookup):
    first, second, encoders, _ = halves
    # Refused when the pipeline is made, before anything runs.
    with pytest.raises(ValueError, match="NaN bound"):
        IdentifyFeatureDriftIssuesRCA(base_dataset=first, comparison_dataset=second, drift_measures=[dm.psi],
                                      encoders=encoders, threshold_lower=interval[0], threshold_upper=interval[1],
                                      threshold_lookup=lookup, features=["income"])


# ---------------------------------------------------------------------------------------------
# Each measure's own side, sides no value can cross, values that cannot be tested
# ---------------------------------------------------------------------------------------------

def counts(pipeline):
    return {(a.name.rsplit("_RCA_", 1)[-1], (a.measure or a.metric).__name__): (a.total_issues_tested, a.issues_found)
            for a in pipeline.get_aggregate_issues()}


def numeric_target(seed, shift):
    """A dataset whose target is a number: the feature `a`, moved by `shift`."""
    x, _, s = frames(400, seed, shift)
    return BiasPandasDataset(x_train=x, y_train=x["a"].rename("t"), protected_train=s,
                             col={"features_col": ["a", "b", "c"], "cat_col": ["b"], "cont_col": ["a", "c"]},
                             target_name="t", protected_name="s", target_categorical=False)


def test_rank_test_segments_measure_the_values_present_on_each_side():
    # The rank test leaves missing values out: a segment's p-value is SciPy's over the values its
    # rows hold on each side, whether the trees' own sweep or the measure scored it.
    from scipy.stats import ks_2samp
    from kirv.datasets.pandas.base_pandas_dataset import query_eval

    x1, y1, s1 = frames(400, 1)
    x2, y2, s2 = frames(400, 2, shift=0.3)
    x1.loc[::7, "a"] = np.nan
    x2.loc[::5, "a"] = np.nan
    col = {"features_col": ["a", "b", "c"], "cat_col": ["b"], "cont_col": ["a", "c"]}
    d1, d2 = (BiasPandasDataset(x_train=x, y_train=y, protected_train=s, col=col, target_name="y", protected_name="s")
              for x, y, s in ((x1, y1, s1), (x2, y2, s2)))
    p = IdentifyFeatureDriftIssuesRCA(base_dataset=d1, comparison_dataset=d2, drift_measures=[dm.kolmogorov_smirnov],
                                      features=["a"], threshold_lower=0.5, threshold_upper=1.0, find_most_granular=True,
                                      min_segment_size=20)
    p.run()
    segments = {s.name: s for s in p.get_segments()}
    issues = [i for i in p.get_issues_output() if i.measure is dm.kolmogorov_smirnov]
    assert len(issues) > 3
    for issue in issues:
        rule = segments[issue.segment].raw_business_rule
        rows1, rows2 = ((np.ones(len(x), bool) if rule in ("", "all") else np.asarray(query_eval(x, rule), bool))
                        for x in (x1, x2))
        a1, a2 = x1["a"][rows1].dropna(), x2["a"][rows2].dropna()
        assert issue.measure_value == pytest.approx(ks_2samp(a1, a2).pvalue, rel=1e-9, abs=1e-300), rule


def test_drift_searches_look_for_each_measure_on_its_own_side_by_default():
    for cls, kw, d1, d2 in ((IdentifyFeatureDriftIssuesRCA, dict(features=["a"]), bias_dataset(seed=1),
                             bias_dataset(seed=9, shift=0.8)),
                            (IdentifyTargetDriftIssuesRCA, {}, numeric_target(1, 0.0), numeric_target(9, 0.8))):
        p = cls(base_dataset=d1, comparison_dataset=d2, drift_measures=[dm.psi, dm.kolmogorov_smirnov],
                min_segment_size=40, **kw)
        p.run()
        sides = sorted(counts(p))
        # The p-value below its 0.05, the stability index above its 0.2: one search each.
        assert sides == [("above_threshold", "psi"), ("below_threshold", "kolmogorov_smirnov")], cls
        ks = [i for i in p.get_issues_output() if i.measure is dm.kolmogorov_smirnov]
        all_rows = next(s.name for s in p.get_segments() if s.business_rule == "all")
        assert any(i.segment == all_rows and i.measure_value < 1e-6 for i in ks), cls


@pytest.mark.parametrize("make, unreachable, searched", [
    # Below 0 for the stability index, above 1 for the p-value: both sides asked for, each measure
    # searched on the side it can cross.
    (lambda d1, d2: IdentifyFeatureDriftIssuesRCA(
        base_dataset=d1, comparison_dataset=d2, drift_measures=[dm.psi, dm.kolmogorov_smirnov], features=["a"],
        ignore_lower_threshold=False, ignore_upper_threshold=False, min_segment_size=20),
     [("below_threshold", "psi"), ("above_threshold", "kolmogorov_smirnov")],
     [("above_threshold", "psi"), ("below_threshold", "kolmogorov_smirnov")]),
    (lambda d1, d2: IdentifyConceptDriftIssuesRCA(
        base_dataset=d1, comparison_dataset=d2, drift_measures=[dm.kl_divergence], features=["c"],
        ignore_lower_threshold=False, ignore_upper_threshold=False, min_segment_size=20),
     [("below_threshold", "kl_divergence")], [("above_threshold", "kl_divergence")]),
    # A rate above 1.0; a difference of rates beyond +-1.
    (lambda d1, d2: IdentifyAccuracyMetricIssuesRCA(
        model=Model(model_fitted=Cut()), dataset=d1, bias_params=PARAMS, metric_filter=["accuracy"],
        ignore_upper_threshold=False, threshold_lower=0.3, min_segment_size=20),
     [("above_threshold", "accuracy")], [("below_threshold", "accuracy")]),
    (lambda d1, d2: IdentifyBiasMetricIssuesRCA(
        model=Model(model_fitted=Cut()), dataset=d1, bias_params=PARAMS, metric_filter=["demographic_parity"],
        ignore_lower_threshold=False, threshold_lower=-1.0, threshold_upper=0.5, min_segment_size=20),
     [("below_threshold", "demographic_parity")], [("above_threshold", "demographic_parity")]),
])
def test_a_side_no_value_can_cross_scores_only_the_segment_of_all_rows(make, unreachable, searched, caplog):
    d1, d2 = bias_dataset(seed=1), bias_dataset(seed=9)
    p = make(d1, d2)
    with caplog.at_level(logging.INFO):
        p.run()
    found = counts(p)
    for side in unreachable:  # the segment of all rows, tested once, as a threshold scan tests a value
        assert found[side] == (1, 0), side
    for side in searched:  # the searches that can find something grow their trees (no root crosses here)
        assert found[side][0] > 1, side
    assert "only the segment of all rows is scored" in caplog.text


@pytest.mark.parametrize("family", ["accuracy", "bias", "feature drift", "target drift", "concept drift"])
def test_a_search_that_cannot_score_the_segment_of_all_rows_reports_it(family, caplog):
    x, y, s = frames(300, 1)
    col = {"features_col": ["a", "b", "c"], "cat_col": ["b"], "cont_col": ["a", "c"]}

    def make(x, y):  # the same rows for training and validation
        return BiasPandasDataset(x_train=x, y_train=y, protected_train=s, x_valid=x, y_valid=y, protected_valid=s,
                                 col=col, target_name="y", protected_name="s")

    without_a = make(x.assign(a=np.nan), y)  # no value of the feature in the comparison rows
    if family == "accuracy":  # no positive label: no true positive rate
        p = IdentifyAccuracyMetricIssuesRCA(model=Model(model_fitted=Cut()), dataset=make(x, y * 0), bias_params=PARAMS,
                                            metric_filter=["true_pos_rate"])
        name = "true_pos_rate"
    elif family == "bias":  # no positive label among the unprivileged: no equal opportunity
        p = IdentifyBiasMetricIssuesRCA(model=Model(model_fitted=Cut()), dataset=make(x, y.where(s == "m", 0)),
                                        bias_params=PARAMS, metric_filter=["equal_opportunity"])
        name = "equal_opportunity"
    elif family == "feature drift":
        p = IdentifyFeatureDriftIssuesRCA(base_dataset=make(x, y), comparison_dataset=without_a,
                                          drift_measures=[dm.psi, dm.kolmogorov_smirnov], features=["a"])
        name = "psi"
    elif family == "target drift":  # no value of the target in the comparison rows
        p = IdentifyTargetDriftIssuesRCA(base_dataset=make(x, x["a"].rename("y")),
                                         comparison_dataset=make(x, pd.Series(np.nan, index=y.index, name="y")),
                                         drift_measures=[dm.psi])
        name = "psi"
    else:
        p = IdentifyConceptDriftIssuesRCA(base_dataset=make(x, y), comparison_dataset=without_a,
                                          drift_measures=[dm.kl_divergence], features=["a"])
        name = "kl_divergence"
    with caplog.at_level(logging.WARNING):
        p.run()
    all_rows = next(s.name for s in p.get_segments() if s.business_rule == "all")
    issues = [i for i in p.get_issues_output() if (i.measure or i.metric).__name__ == name]
    # Never a pass: one issue on the segment of all rows, without a value, and a warning naming it.
    assert [i.segment for i in issues] == [all_rows]
    value = issues[0].measure_value if issues[0].measure is not None else issues[0].metric_value
    assert value is None or math.isnan(value)
    aggregates = [a for a in p.get_aggregate_issues() if (a.measure or a.metric).__name__ == name]
    assert [(a.total_issues_tested, a.issues_found) for a in aggregates] == [(1, 1)]
    assert f"'{name}'" in caplog.text and "has no value (NaN) over all rows" in caplog.text
    if family == "feature drift":  # every measure alike, each on its own side
        assert {(i.measure.__name__, i.name) for i in p.get_issues_output()} == {
            ("psi", "feature_drift_RCA_above_threshold"), ("kolmogorov_smirnov", "feature_drift_RCA_below_threshold")}


def test_a_segment_without_a_value_is_not_counted_as_tested(caplog):
    # A category only the base rows hold: a segment of it has no comparison rows and no drift value.
    x, y, s = frames(400, 1)
    x2, y2, s2 = frames(400, 2)
    x2["b"] = np.where(x2["b"] == "r", "p", x2["b"])
    x2.loc[x2["b"] == "q", "a"] += 1.0
    col = {"features_col": ["a", "b", "c"], "cat_col": ["b"], "cont_col": ["a", "c"]}
    make = lambda x, y, s: BiasPandasDataset(x_train=x, y_train=y, protected_train=s, col=col,  # noqa: E731
                                             target_name="y", protected_name="s")
    p = IdentifyFeatureDriftIssuesRCA(base_dataset=make(x, y, s), comparison_dataset=make(x2, y2, s2),
                                      drift_measures=[dm.psi], features=["a"], find_most_granular=True,
                                      min_segment_size=10)
    with caplog.at_level(logging.WARNING):
        p.run()
    # The segments of base rows of that category alone: the comparison rows hold none of it.
    unscored = [seg for seg in p.get_segments() if (x["b"].to_numpy()[np.asarray(seg.mask)] == "r").all()]
    assert unscored
    (aggregate,) = p.get_aggregate_issues()
    assert aggregate.total_issues_tested == len(p.get_segments()) - len(unscored)
    assert f"has no value (NaN) in {len(unscored)} segment" in caplog.text
