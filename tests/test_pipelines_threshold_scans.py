"""The one threshold test of the scans (metric, feature drift, target drift, concept drift): how a
value is classified against its interval, what each scan names its issues and aggregates, what it
records as segments and logs, told once with a table of the scans' differences."""
import logging
import math

import numpy as np
import pandas as pd
import pytest

from kirv.pipeline import Pipeline, PipelineState
import kirv.pipelines.identify_concept_drift_pipeline as concept
import kirv.pipelines.identify_drift_pipeline as drift
import kirv.pipelines.identify_metric_issues_pipeline as metric
from kirv.store import Store

NaN = float("nan")


def m(*args, **kwargs):
    return None


def other(*args, **kwargs):
    return None


# What tells the scans apart: the step, where its values live, the names of its issues.
KINDS = {
    "metric": dict(step=metric.TestMetricIssue, callables="metrics_list", entry="metrics", nested=False,
                   below="m_below_threshold", above="m_above_threshold", record="metric", feature=None),
    "feature": dict(step=drift.TestDriftMeasureIssue, callables="drift_measures", entry="drift_measures", nested=True,
                    below="feature_drift_below_threshold", above="feature_drift_above_threshold", record="measure",
                    feature="f"),
    "target": dict(step=drift.TestTargetDriftMeasureIssue, callables="drift_measures",
                   entry="target_drift_measure_values", nested=False, below="target_drift_below_threshold",
                   above="target_drift_above_threshold", record="measure", feature=None),
    "concept": dict(step=concept.TestConceptDriftMeasureIssue, callables="concept_drift_measures",
                    entry="concept_drift_measure_values", nested=True, below="concept_drift_below_threshold",
                    above="concept_drift_above_threshold", record="measure", feature="f"),
}


def run(kind, values, measures=(m,), interval=(0.5, 1.0), lookup=None, ignore_lower=False, ignore_upper=False,
        store=None, **pipeline_kwargs):
    k = KINDS[kind]
    step = k["step"](threshold_interval=interval, threshold_lookup=lookup, ignore_lower_threshold=ignore_lower,
                     ignore_upper_threshold=ignore_upper, **{k["callables"]: list(measures)})
    store = store or Store()
    setattr(store, k["entry"], {"f": values} if k["nested"] else values)
    pipeline = Pipeline(name="scan", steps=[step], store=store, **pipeline_kwargs)
    pipeline.run()
    return pipeline


def counts(pipeline):
    return {a.name: (a.total_issues_tested, a.issues_found) for a in pipeline.get_aggregate_issues()}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("value, ignore_lower, ignore_upper, side, tested", [
    (0.5, False, False, None, {"below": (1, 0), "above": (1, 0)}),   # bounds are inside
    (1.0, False, False, None, {"below": (1, 0), "above": (1, 0)}),
    (0.3, False, False, "below", {"below": (1, 1), "above": (1, 0)}),
    (1.2, False, False, "above", {"below": (1, 0), "above": (1, 1)}),
    (0.3, True, False, None, {"above": (1, 0)}),                     # an ignored side widens to the value
    (1.2, True, False, "above", {"above": (1, 1)}),
    (1.2, False, True, None, {"below": (1, 0)}),
    (0.3, False, True, "below", {"below": (1, 1)}),
    (NaN, False, False, "above", {"below": (1, 0), "above": (1, 1)}),  # NaN cannot be tested: never a pass
    (NaN, False, True, "below", {"below": (1, 1)}),
    (NaN, True, False, "above", {"above": (1, 1)}),
])
def test_classification_names_and_counts(kind, value, ignore_lower, ignore_upper, side, tested):
    k = KINDS[kind]
    p = run(kind, {"m": value}, ignore_lower=ignore_lower, ignore_upper=ignore_upper)
    assert p.state == PipelineState.COMPLETE
    assert counts(p) == {k[s]: c for s, c in tested.items()}
    issues = p.get_issues_output()
    if side is None:
        assert issues == []
        return
    (issue,) = issues
    assert issue.name == k[side] and issue.segment == "all" and issue.feature == k["feature"]
    assert issue.threshold == (0.5, 1.0)  # the interval as chosen, never the widened one
    got = getattr(issue, k["record"] + "_value")
    assert getattr(issue, k["record"]) is m and (got == value or (math.isnan(value) and math.isnan(got)))
    other_record = "measure" if k["record"] == "metric" else "metric"
    assert getattr(issue, other_record) is None
    found = next(a for a in p.get_aggregate_issues() if a.name == k[side])
    assert getattr(found, k["record"]) is m and found.segments == {"all"}
    assert found.features == ({k["feature"]} if k["feature"] else set())


@pytest.mark.parametrize("kind", KINDS)
def test_an_untestable_value_is_reported_and_named_in_a_warning(kind, caplog):
    with caplog.at_level(logging.WARNING):
        p = run(kind, {"m": NaN, "other": 0.7}, measures=(m, other))
    assert [i.name for i in p.get_issues_output()] == [KINDS[kind]["above"]]
    (warning,) = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    where = " of 'f'" if KINDS[kind]["feature"] else ""
    assert warning == (f"The {KINDS[kind]['record']} 'm'{where} has no value (NaN): it cannot be tested against "
                       "(0.5, 1.0) and is reported as an issue")


@pytest.mark.parametrize("kind", KINDS)
def test_lookup_interval_per_name_and_issue_limit(kind):
    k = KINDS[kind]
    values = {"m": 0.3, "other": 0.3}
    p = run(kind, values, measures=(m, other), lookup={"other": (0.0, 0.2)}, issue_storage_limit=1)
    thresholds = sorted((a.name, a.threshold, a.issues_found) for a in p.get_aggregate_issues())
    if kind == "metric":
        assert thresholds == [("m_above_threshold", (0.5, 1.0), 0), ("m_below_threshold", (0.5, 1.0), 1),
                              ("other_above_threshold", (0.0, 0.2), 1), ("other_below_threshold", (0.0, 0.2), 0)]
    else:  # aggregates of all measures share the two side names, told apart by their measure
        assert thresholds == [(k["above"], (0.0, 0.2), 1), (k["above"], (0.5, 1.0), 0),
                              (k["below"], (0.0, 0.2), 0), (k["below"], (0.5, 1.0), 1)]
    assert len(p.get_issues_output()) == 1  # the limit drops the second issue; the aggregates count it


@pytest.mark.parametrize("kind", KINDS)
def test_whole_data_segment_is_global_with_its_rows(kind):
    store = Store()
    store.segment_masks = {"young": np.array([True, False, True])}
    store.segment_business_rules = {"young": "`age` < 30"}
    store.global_segment_size = 3
    p = run(kind, {"m": 0.7}, measures=(m, other), store=store)
    young, whole = p.get_segments()
    assert (young.name, young.business_rule, young.is_global, young.number_of_samples) == ("young", "`age` < 30",
                                                                                         False, 2)
    assert (whole.name, whole.business_rule, whole.is_global, whole.number_of_samples) == ("all", "all", True, 3)
    assert whole.tags == young.tags == {"m", "other"}
    # An existing segment of the same rule gains the names as tags instead of a second segment.
    again = run(kind, {"m": 0.7}, measures=(other,), store=store)
    assert len(again.get_segments()) == 2


@pytest.mark.parametrize("kind", KINDS)
def test_failures(kind):
    with pytest.raises(ValueError, match="cannot be ignored"):
        run(kind, {"m": 0.7}, ignore_lower=True, ignore_upper=True)
    with pytest.raises(ValueError, match="The lower threshold cannot be greater than the upper threshold."):
        run(kind, {"m": 0.7}, interval=(0.8, 0.2))
    with pytest.raises(ValueError, match=r"must be a pair \(lower, upper\), got \(0.1, 0.5, 0.9\)"):
        run(kind, {"m": 0.7}, interval=(0.1, 0.5, 0.9))
    with pytest.raises(TypeError):
        run(kind, {"m": None})
    # A NaN bound tests nothing: every value would pass silently.
    for interval, lookup, whose in [((NaN, 1.0), None, "by default"), ((0.5, 1.0), {"m": (0.0, NaN)}, "of 'm'")]:
        with pytest.raises(ValueError, match=f"threshold interval {whose} has a NaN bound"):
            run(kind, {"m": 0.7}, interval=interval, lookup=lookup)


@pytest.mark.parametrize("kind", KINDS)
def test_value_of_an_unknown_name_is_not_tested(kind, caplog):
    with caplog.at_level(logging.WARNING):
        p = run(kind, {"gone": 5.0, "m": 0.7})
    assert p.get_issues_output() == [] and set(counts(p).values()) == {(1, 0)}
    assert "'gone' is part of this scan" in caplog.text


@pytest.mark.parametrize("kind, lines", [
    ("metric", ["Threshold issues ['m_below_threshold', 'm_above_threshold']",
                "Min threshold = 0.5, Max threshold = 1.0"]),
    ("feature", ["Identifying drift measure issues.", "m for f = 0.7", "Threshold = (0.5, 1.0)"]),
    ("target", ["Identifying target drift measure issues."]),
    ("concept", ["Identifying concept drift issues.", "Testing concept drift for f"]),
])
def test_log_lines(kind, lines, caplog):
    with caplog.at_level(logging.INFO):
        run(kind, {"m": 0.7})
    logged = [r.getMessage() for r in caplog.records if r.name.startswith("kirv.pipeline.scan")]
    assert [line for line in logged if line in lines] == lines


def test_metric_issues_summary():
    p = run("metric", {"m": 0.3, "other": 0.7}, measures=(m, other))
    summary = p.store.issues_summary
    assert list(summary.columns) == ["issue", "feature", "metric", "segment"]
    assert summary.to_dict("records") == [{"issue": "m_below_threshold", "feature": None, "metric": "m",
                                           "segment": ["all"]}]
    empty = run("metric", {"m": 0.7}).store.issues_summary
    assert empty.empty and list(empty.columns) == ["issue", "feature", "metric", "segment"]


def test_metric_aggregates_only_for_values_drift_for_every_measure():
    assert set(counts(run("metric", {}, measures=(m, other)))) == set()
    assert counts(run("feature", {}, measures=(m, other))) == {"feature_drift_below_threshold": (0, 0),
                                                               "feature_drift_above_threshold": (0, 0)}
