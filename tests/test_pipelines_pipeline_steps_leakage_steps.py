"""The custom-measure leakage steps: each feature of each segment measured against the target or
the protected attribute with the measure the kinds of the two columns call for."""
import logging
import math

import numpy as np
import pandas as pd
import pytest

import kirv.pipelines.pipeline_steps as package
from kirv.datasets.pandas import SimplePandasDataset
from kirv.measures import Measure, cramersv, epsilonSquare, pearsons, pointbiserial, rankbiserial
from kirv.pipeline import Pipeline
from kirv.pipelines.pipeline_steps import DemographicCustomMetricLeakageStep, TargetCustomMetricLeakageStep
from kirv.pipelines.pipeline_steps.leakage_steps import AbstractCustomMetricLeakageStep, LeakageIssueParams
from kirv.store import Store

from protected_support import bias_dataset, fixed, masks_of, run

NAN = float("nan")


def recording(name):
    """A measure that answers 0.5 and remembers the arguments of every call."""
    calls = []

    def measure(x, y):
        calls.append((np.asarray(x).copy(), np.asarray(y).copy()))
        return Measure(name, 0.5)
    measure.__name__ = name
    measure.calls = calls
    return measure


def mixed(n=120, seed=0):
    """A frame of a two-valued and a three-valued categorical feature and a continuous one, a
    two-valued target and protected values."""
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"flag": rng.choice(["yes", "no"], n), "colour": rng.choice(["r", "g", "b"], n),
                      "amount": rng.normal(size=n)})
    return x, rng.integers(0, 2, n), rng.integers(0, 2, n)


def whole(n):
    return {0: np.ones(n, bool)}


def test_the_package_exports_the_two_steps_and_the_base_is_abstract():
    assert package.__all__ == ["TargetCustomMetricLeakageStep", "DemographicCustomMetricLeakageStep"]
    with pytest.raises(TypeError, match="abstract"):
        AbstractCustomMetricLeakageStep()
    step = TargetCustomMetricLeakageStep()
    assert vars(step) == dict(cont_cont_measure=pearsons, cat_cat_measure=cramersv, cat_cont_measure=rankbiserial,
                              binary_cont_measure=pointbiserial, issue_threshold=0.9, group_threshold=1000,
                              issue_measure_used=None)
    assert LeakageIssueParams._fields == ("segment_label", "feature_name", "issue_measure_value", "issue_name",
                                          "group_volume", "group_volume_issue")


# ---------------------------------------------------------------------------------------------
# Measure choice
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("target_categorical, y, expected", [
    # A categorical two-valued target: categorical features by the categorical measure, the rest by
    # the binary one with the target first.
    (True, [0, 1], {"flag": ("cat_cat", "feature"), "colour": ("cat_cat", "feature"), "amount": ("binary", "compared")}),
    # A categorical target of three values: the continuous feature by the categorical/continuous one.
    (True, [0, 1, 2], {"flag": ("cat_cat", "feature"), "colour": ("cat_cat", "feature"),
                       "amount": ("cat_cont", "compared")}),
    # A continuous target: a two-valued feature by the binary measure, feature first.
    (False, None, {"flag": ("binary", "feature"), "colour": ("cat_cont", "feature"), "amount": ("cont_cont", "compared")}),
])
def calls_of(measures, values):
    """Which measure was called with `values`, and as which argument (0 or 1)."""
    found = [(name, i) for name, m in measures.items() for call in m.calls for i in (0, 1)
             if np.array_equal(call[i], values)]
    assert len(found) == 1, found
    return found[0]


def coded(column):
    return pd.factorize(column, sort=True)[0].astype(float)


@pytest.mark.parametrize("target_categorical, levels, expected", [
    # A categorical two-valued target: categorical features by the categorical measure, the
    # continuous one by the binary measure with the target first.
    (True, 2, {"flag": ("cat_cat", 0), "colour": ("cat_cat", 0), "amount": ("binary", 1)}),
    # A categorical target of three values: the continuous feature by the categorical/continuous one.
    (True, 3, {"flag": ("cat_cat", 0), "colour": ("cat_cat", 0), "amount": ("cat_cont", 1)}),
    # A continuous target: a two-valued feature by the binary measure, a three-valued one by the
    # categorical/continuous one, feature first; the continuous feature by the continuous measure.
    (False, 0, {"flag": ("binary", 0), "colour": ("cat_cont", 0), "amount": ("cont_cont", 1)}),
])
def test_the_measure_follows_the_kinds_and_the_categorical_side_goes_first(target_categorical, levels, expected):
    x, _, s = mixed()
    rng = np.random.default_rng(1)
    target = rng.integers(0, levels, len(x)) if levels else rng.normal(size=len(x))
    measures = {k: recording(k) for k in ("cont_cont", "cat_cat", "cat_cont", "binary")}
    step = TargetCustomMetricLeakageStep(cont_cont_measure=measures["cont_cont"], cat_cat_measure=measures["cat_cat"],
                                         cat_cont_measure=measures["cat_cont"], binary_cont_measure=measures["binary"],
                                         group_threshold=1)
    d = bias_dataset(x, target, s, cat=["flag", "colour"], target_categorical=target_categorical)
    p = run([step], d, whole(len(x)))
    for feature, choice in expected.items():
        column = x[feature] if feature == "amount" else coded(x[feature])
        assert calls_of(measures, np.asarray(column, float)) == choice
    assert [r.issue_measure_value for r in p.store.target_leakage_data] == [0.5, 0.5, 0.5]
    assert step.issue_measure_used is measures[expected["amount"][0]]
    # One aggregate per measure, in the order of first use.
    assert [a.measure for a in p.aggregate_issues] == list(dict.fromkeys(
        measures[expected[f][0]] for f in ("flag", "colour", "amount")))


@pytest.mark.parametrize("protected, expected", [
    # Two protected groups: an indicator, whatever the kind of the target.
    (lambda rng, n: rng.choice(["F", "M"], n), {"flag": ("cat_cat", 0), "amount": ("binary", 1)}),
    # An age: continuous, so the continuous feature by the continuous measure and the categorical
    # ones by the binary or categorical/continuous measure with the feature first.
    (lambda rng, n: rng.integers(18, 80, n), {"flag": ("binary", 0), "colour": ("cat_cont", 0),
                                              "amount": ("cont_cont", 1)}),
])
def test_the_demographic_step_measures_by_the_kind_of_the_protected_attribute(protected, expected):
    x, y, _ = mixed(3000)
    s = protected(np.random.default_rng(2), len(x))
    measures = {k: recording(k) for k in ("cont_cont", "cat_cat", "cat_cont", "binary")}
    step = DemographicCustomMetricLeakageStep(measures["cont_cont"], measures["cat_cat"], measures["cat_cont"],
                                              measures["binary"], group_threshold=1)
    run([step], bias_dataset(x, y, s, cat=["flag", "colour"], target_categorical=True), whole(len(x)))
    for feature, choice in expected.items():
        column = x[feature] if feature == "amount" else coded(x[feature])
        assert calls_of(measures, np.asarray(column, float)) == choice


def test_values_are_those_of_the_measures_on_each_segment():
    x, y, s = mixed(400)
    x["leak"] = y + np.random.default_rng(3).normal(scale=0.05, size=len(x))
    x.loc[::17, "amount"] = np.nan
    seg = np.random.default_rng(4).integers(0, 3, len(x))
    p = run([TargetCustomMetricLeakageStep(group_threshold=50)], bias_dataset(x, y, s, cat=["flag", "colour"]),
            masks_of(seg))
    for label, feature, value, verdict, volume, volume_mark in p.store.target_leakage_data:
        m = seg == label
        column, target = x[feature][m], y[m].astype(float)
        if feature in ("flag", "colour"):
            expected = cramersv(coded(x[feature])[m], target).value
        else:
            complete = ~column.isna().to_numpy()
            expected = pointbiserial(target[complete], column[complete].to_numpy()).value
        assert value == pytest.approx(expected, abs=1e-12)
        assert verdict == ("target_leakage_issue" if feature == "leak" else "no_issue")
        assert (volume, volume_mark) == (m.sum(), "no_issue")
    assert [(i.feature, i.segment, i.threshold, i.measure) for i in p.issues] == [
        ("leak", k, (0.0, 0.9), pointbiserial) for k in masks_of(seg)]


# ---------------------------------------------------------------------------------------------
# Thresholds, volumes and the store's rows
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("value, rows, verdict, volume_mark, raised", [
    (0.9, 11, "no_issue", "no_issue", False),                      # equal to the threshold: no leak
    (-0.95, 11, "target_leakage_issue", "no_issue", True),         # the absolute value is compared
    # Exactly the threshold's rows: low in volume, yet the leak is an issue.
    (-0.95, 10, "target_leakage_issue", "low_volume_group", True),
    # Too few rows for an issue: the row keeps the leak and says why no issue was raised.
    (-0.95, 9, "target_leakage_issue", "low_volume_group", False),
    (NAN, 11, "untested", "no_issue", False),                      # no association measured: no pass
])
def test_volume_marks_and_issues_of_a_segment(value, rows, verdict, volume_mark, raised):
    rng = np.random.default_rng(5)
    x = pd.DataFrame({"a": rng.normal(size=rows)})
    step = TargetCustomMetricLeakageStep(cont_cont_measure=fixed(value), binary_cont_measure=fixed(value),
                                         group_threshold=10)
    p = run([step], bias_dataset(x, rng.integers(0, 2, rows), rng.integers(0, 2, rows)), whole(rows))
    (row,) = p.store.target_leakage_data
    assert row[3:] == (verdict, rows, volume_mark)
    leaking = verdict == "target_leakage_issue"
    assert p.store.target_leakage_issues == p.store.issues_summary == ([row] if leaking else [])
    assert [i.measure_value for i in p.issues] == ([value] if raised else [])
    (aggregate,) = p.aggregate_issues
    tested = int(verdict != "untested")
    assert (aggregate.total_issues_tested, aggregate.issues_found, aggregate.threshold) == (tested, int(raised), (0, 0.9))


def test_an_empty_segment_is_left_untested():
    x, y, s = mixed(40)
    p = run([TargetCustomMetricLeakageStep(group_threshold=1)], bias_dataset(x, y, s, cat=["flag", "colour"]),
            {0: np.ones(40, bool), 1: np.zeros(40, bool)})
    empty = [r for r in p.store.target_leakage_data if r.segment_label == 1]
    assert len(empty) == 3 and all(math.isnan(r[2]) and r[3:] == ("untested", 0, "low_volume_group") for r in empty)
    assert sum(a.total_issues_tested for a in p.aggregate_issues) == 3


def test_thresholds_tag_and_summary_of_both_steps_on_one_store():
    x, y, s = mixed(200)
    x["leak"], x["proxy"] = y + 0.01 * np.arange(200) % 0.1, s.astype(float)
    steps = [TargetCustomMetricLeakageStep(group_threshold=10), DemographicCustomMetricLeakageStep(group_threshold=10)]
    p = run(steps, bias_dataset(x, y, s, cat=["flag", "colour"]), whole(200))
    store = p.store
    assert [i.feature for i in p.issues] == ["leak", "proxy"]
    assert store.issues_summary == store.target_leakage_issues + store.demographic_leakage_issues
    assert store.issues_summary is not store.target_leakage_issues
    assert store.tags == ["Identify Data Leakage - Target leakage", "Identify Data Leakage - Demographic leakage"]
    measures = [cramersv, rankbiserial, pointbiserial, pearsons]
    assert store.thresholds == [
        ("TargetLeakageStep", "group_threshold", 10), ("TargetLeakageStep", "issue_threshold", 0.9),
        ("TargetLeakageStep", "issue_metric", measures), ("DemographicLeakageStep", "group_threshold", 10),
        ("DemographicLeakageStep", "issue_threshold", 0.9), ("DemographicLeakageStep", "issue_metric", measures)]
    # A second run of the target step replaces its rows in the summary, in their place.
    before = list(store.issues_summary)
    steps[0].execute(None, p)
    assert [tuple(r) for r in store.issues_summary] == [tuple(r) for r in before]
    assert store.issues_summary[0] is store.target_leakage_issues[0]


def test_a_summary_the_steps_cannot_add_to_is_refused():
    x, y, s = mixed(20)
    with pytest.raises(TypeError, match="issues_summary"):
        run([TargetCustomMetricLeakageStep()], bias_dataset(x, y, s), whole(20), issues_summary=pd.DataFrame())


# ---------------------------------------------------------------------------------------------
# Datasets
# ---------------------------------------------------------------------------------------------

def test_datasets_the_steps_accept_and_refuse():
    x, y, s = mixed(60)
    simple = SimplePandasDataset(x_train=x, y_train=pd.Series(y, name="y"), feature_names=list(x),
                                 categorical_features=["flag", "colour"], continuous_features=["amount"],
                                 target_name="y")
    p = run([TargetCustomMetricLeakageStep(group_threshold=1)], simple, whole(60))
    assert len(p.store.target_leakage_data) == 3
    with pytest.raises(ValueError, match='^Unable to run "DemographicLeakageStep" analysis on pipeline dataset.$'):
        run([DemographicCustomMetricLeakageStep()], simple, whole(60))
    store = Store()
    with pytest.raises(AttributeError, match="dataset"):
        Pipeline(name="p", steps=[TargetCustomMetricLeakageStep()], store=store).run()
    # What the step records before it looks at the dataset stays.
    assert len(store.thresholds) == 3 and store.tags == ["Identify Data Leakage - Target leakage"]


def test_validation_rows_when_there_are_no_training_rows():
    x, y, s = mixed(80)
    x["proxy"] = s * 2.0
    p = run([DemographicCustomMetricLeakageStep(group_threshold=1)],
            bias_dataset(x, y, s, cat=["flag", "colour"], validation=True), masks_of(np.arange(80) % 2))
    assert {r.feature_name for r in p.store.demographic_leakage_issues} == {"proxy"}
    assert [r.group_volume for r in p.store.demographic_leakage_data] == [40] * 8


def test_a_subclass_may_give_its_own_arrays():
    class FirstColumnOnly(TargetCustomMetricLeakageStep):
        def get_data(self, adataset):
            features = adataset.features_training.to_numpy().copy()
            features[:, 0] = adataset.target_training.to_numpy()
            return features, adataset.target_training.to_numpy()

    x, y, s = mixed(50)
    p = run([FirstColumnOnly(group_threshold=1)], bias_dataset(x, y, s, cat=["flag", "colour"]), whole(50))
    assert [r.issue_name for r in p.store.target_leakage_data] == ["target_leakage_issue", "no_issue", "no_issue"]


@pytest.mark.parametrize("rows, volume_mark, raised", [
    (9, "low_volume_group", False), (10, "low_volume_group", True), (11, "no_issue", True)])
@pytest.mark.parametrize("kind", ["target correlation", "demographic correlation", "target custom",
                                  "demographic custom"])
def test_every_leakage_step_marks_a_segment_of_the_threshold_s_rows_as_low_in_volume(kind, rows, volume_mark,
                                                                                    raised):
    from kirv.pipelines.steps import DemographicLeakageStep, TargetLeakageStep

    def association(a, b):
        return np.array([[1.0, 0.95], [0.95, 1.0]])

    measures = {m: fixed(0.95) for m in ("cont_cont_measure", "cat_cat_measure", "cat_cont_measure",
                                         "binary_cont_measure")}
    # The demographic correlation step runs after the target one, whose rows it continues.
    steps = {"target correlation": lambda: [TargetLeakageStep(association, group_threshold=10)],
             "demographic correlation": lambda: [TargetLeakageStep(association, group_threshold=10),
                                                 DemographicLeakageStep(association, group_threshold=10)],
             "target custom": lambda: [TargetCustomMetricLeakageStep(group_threshold=10, **measures)],
             "demographic custom": lambda: [DemographicCustomMetricLeakageStep(group_threshold=10, **measures)]}[kind]()
    rng = np.random.default_rng(6)
    x = pd.DataFrame({"a": rng.normal(size=rows)})
    p = run(steps, bias_dataset(x, rng.integers(0, 2, rows), rng.integers(0, 2, rows)), whole(rows))
    stem = kind.split()[0] + "_leakage"
    (row,) = getattr(p.store, stem + "_data")
    assert row[3:] == (stem + "_issue", rows, volume_mark)
    assert getattr(p.store, stem + "_issues") == [row]
    assert len([i for i in p.issues if i.name == stem + "_issue"]) == int(raised)


# ---------------------------------------------------------------------------------------------
# Infinite values and associations that cannot be measured
# ---------------------------------------------------------------------------------------------

def correlation(x, y):
    """A measure of the caller's own (not registered): NumPy's correlation coefficient."""
    with np.errstate(all="ignore"):
        return Measure("correlation", np.corrcoef(x, y)[0][1])


@pytest.mark.parametrize("measure", [pearsons, pointbiserial, rankbiserial, epsilonSquare, cramersv, correlation],
                         ids=lambda m: m.__name__)
@pytest.mark.parametrize("step", [TargetCustomMetricLeakageStep, DemographicCustomMetricLeakageStep],
                         ids=["target", "demographic"])
def test_a_leak_is_measured_past_an_infinity_and_an_unmeasurable_association_is_left_untested(step, measure, caplog):
    n = 200
    rng = np.random.default_rng(9)
    y, s = rng.integers(0, 2, n), rng.integers(0, 2, n)
    compared = y if step is TargetCustomMetricLeakageStep else s
    # `sparse` has one finite value, `const` no spread.
    sparse = np.full(n, np.inf)
    sparse[0], sparse[1] = 1.0, np.nan
    if measure is cramersv:  # categories: the compared values themselves, one of them infinite
        x = pd.DataFrame({"leak": compared.astype(float), "const": 1.0, "sparse": sparse,
                          "noise": rng.integers(0, 3, n) * 1.0})
        cat = list(x)
    else:
        x = pd.DataFrame({"leak": compared + rng.normal(scale=0.05, size=n), "const": 1.0, "sparse": sparse,
                          "noise": rng.normal(size=n)})
        cat = []
    x.loc[3, "leak"] = np.inf
    finite = np.arange(n) != 3
    measures = {m: measure for m in ("cont_cont_measure", "cat_cat_measure", "cat_cont_measure", "binary_cont_measure")}
    with caplog.at_level(logging.WARNING):
        p = run([step(group_threshold=10, issue_threshold=0.5, **measures)], bias_dataset(x, y, s, cat=cat), whole(n))
    stem = "target_leakage" if step is TargetCustomMetricLeakageStep else "demographic_leakage"
    rows = {r.feature_name: r for r in getattr(p.store, stem + "_data")}

    def expected(feature, kept):
        column = x[feature].to_numpy()[kept]
        pair = (column, compared[kept]) if measure is cramersv else (compared[kept], column)
        with np.errstate(all="ignore"):
            return measure(*pair).value

    # The leak, measured over the rows where both values are finite.
    assert rows["leak"].issue_measure_value == pytest.approx(expected("leak", finite))
    assert rows["leak"].issue_name == stem + "_issue" and [i.feature for i in p.issues] == ["leak"]
    assert rows["noise"].issue_name == "no_issue"
    # One finite value has no association, nor (by most measures) a column without spread: neither
    # is an issue or a pass, and the warning says so.
    unmeasured = ["sparse"] + (["const"] if math.isnan(expected("const", slice(None))) else [])
    assert measure is not rankbiserial or unmeasured == ["sparse"]  # its value for no spread is 0
    for feature in unmeasured:
        assert math.isnan(rows[feature].issue_measure_value) and rows[feature].issue_name == "untested"
    assert sum(a.total_issues_tested for a in p.aggregate_issues) == 4 - len(unmeasured)
    other = "the target" if step is TargetCustomMetricLeakageStep else "the protected attribute"
    for feature in unmeasured:
        assert ("the association of %r with %s could not be measured in the segments [0]" % (feature, other)
                in caplog.text)
