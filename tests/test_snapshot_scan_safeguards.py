"""What the scans of a snapshot refuse before they start, the intervals the drift scans test by
default, missing values in text columns, the tables of a scan that finds nothing, what a failed scan
keeps, and projects and records made by several processes at once."""
import os
import re
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy.stats import ks_2samp
from sklearn.linear_model import LogisticRegression

import kirv
from kirv import projects, snapshots
from kirv.biasparams import BiasParams
from kirv.db.models import get_session
from kirv.db.models import Data, DataConfig, Project as ProjectRecord, Scan, ScanStatus
import kirv.drift_measures as dm
import kirv.metrics as metrics
from kirv.drift_measures import kolmogorov_smirnov
from kirv.pipelines import (IdentifyFeatureDriftIssuesRCA, IdentifyTargetDriftIssuesRCA,
                            IdentifyTargetDriftPipeline)
from kirv.model import DefaultRandomForestClassifier, Model as UserModel
from recording_support import PARAMS, FakePipeline, bias_dataset, frame, recording_db  # noqa: F401

SAMPLE_CATEGORICAL = ["employment_type", "purpose", "region", "housing", "gender"]


class Fixed:
    def predict(self, x):
        return (x["income"] > 50).astype(int).to_numpy()


@pytest.fixture
def project(recording_db):
    return projects.open("safeguards")


def scans(session):
    return session.query(Scan).order_by(Scan.start_time).all()


@pytest.fixture(scope="module")
def halves():
    """The sample data cut in two by row order: income, loan amount, employment type and purpose
    move between the halves; age, region, housing and gender do not."""
    data = kirv.load_sample("credit_decisions")
    half = len(data) // 2
    return data.iloc[:half].reset_index(drop=True), data.iloc[half:].reset_index(drop=True)


def sample_pair(project, halves):
    build = kirv.SimpleDatasetBuilder.dataset
    kw = dict(label="approved", cat_col=SAMPLE_CATEGORICAL, id_col=["applicant_id"], date_col=["application_date"])
    return project.snapshots.create(name="halves", dataset=build(halves[0], name="first", **kw),
                                    comparison_dataset=build(halves[1], name="second", **kw), model=None)


# ---------------------------------------------------------------------------------------------
# The drift scans' default interval of the Kolmogorov-Smirnov p-value
# ---------------------------------------------------------------------------------------------

MOVED = {"income", "loan_amount"}  # of the numeric features; the rank test leaves categories out


@pytest.mark.parametrize("kwargs, flagged", [
    # By default the p-value is tested on its lower side: the features that moved ...
    (dict(), MOVED),
    (dict(thresholds={"psi": (0.0, 5.0)}), MOVED),
    (dict(ignore_lower_threshold=False), MOVED),
    # ... and p-values near 1 (no change) are never reported, also with the upper side tested.
    (dict(ignore_upper_threshold=False), MOVED),
    # Switches and an interval of the caller's own are used as given.
    (dict(ignore_lower_threshold=True), set()),
    (dict(thresholds={"kolmogorov_smirnov": (0.0, 0.3)}, ignore_lower_threshold=True),
     {"age", "debt_to_income", "credit_history_months"}),
])
def test_drift_scans_report_kolmogorov_smirnov_drift_on_the_lower_side(project, halves, kwargs, flagged):
    snapshot = sample_pair(project, halves)
    given = {k: dict(v) if isinstance(v, dict) else v for k, v in kwargs.items()}
    segments, issues, aggregates = snapshot.scan_drift_metrics(drift_measures=["kolmogorov_smirnov"], **kwargs)
    assert set(issues["feature"]) == flagged
    assert kwargs == given  # the caller's thresholds are not changed
    # A scan that finds nothing still returns its tables' columns.
    assert list(issues.sort_values("measure_value").columns)[:5] == ["name", "feature", "segment", "measure",
                                                                    "measure_value"]
    assert "total_number_of_samples" in segments.columns and "name" in aggregates.columns


def test_drift_scans_flag_kolmogorov_smirnov_drift_at_its_level_in_halves_that_did_not_drift(project):
    # Ten random splits of the sample data into halves of 2,000 rows: nothing drifted, so a p-value
    # falls below 0.05 about once in twenty (2.5 of the 50 features tested; these seeds give 1).
    data = kirv.load_sample("credit_decisions")
    build = kirv.SimpleDatasetBuilder.dataset
    kw = dict(label="approved", cat_col=SAMPLE_CATEGORICAL, id_col=["applicant_id"], date_col=["application_date"])
    tested = flagged = 0
    for seed in range(10):
        order = np.random.default_rng(seed).permutation(len(data))
        first, second = (data.iloc[np.sort(part)].reset_index(drop=True) for part in (order[:2000], order[2000:]))
        snapshot = project.snapshots.create(name=f"split {seed}", dataset=build(first, name=f"a{seed}", **kw),
                                            comparison_dataset=build(second, name=f"b{seed}", **kw), model=None)
        _, issues, aggregates = snapshot.scan_drift_metrics(drift_measures=["kolmogorov_smirnov"])
        tested += int(aggregates["total_issues_tested"].sum())
        flagged += len(issues)
        # The scan's p-values are SciPy's on the values each half holds.
        for row in issues.itertuples():
            assert row.measure_value == ks_2samp(first[row.feature].dropna(), second[row.feature].dropna()).pvalue
    assert tested == 50
    assert 1 <= flagged <= 7


def test_drift_scans_keep_the_libraries_warnings_to_themselves(project):
    # A flag whose halves differ by one row in 300 (SciPy's exact Kolmogorov-Smirnov sum fails, and it
    # warns), and a column whose comparison holds the base's values in the same shares beside rows
    # without a value (shares over different totals, whose Jensen-Shannon distance SciPy makes NaN
    # with a warning where it is 0).
    rng = np.random.default_rng(5)
    base = pd.DataFrame({"flag": [0.0] * 90 + [1.0] * 210, "x": [1.0, 2.0, 2.0, 2.0] * 75,
                         "g": rng.choice(["u", "v"], 300), "y": rng.integers(0, 2, 300)})
    comparison = pd.DataFrame({"flag": [0.0] * 91 + [1.0] * 209, "x": [1.0, 2.0, 2.0, 2.0] * 60 + [np.nan] * 60,
                               "g": rng.choice(["u", "v"], 300), "y": rng.integers(0, 2, 300)})
    with pytest.warns(RuntimeWarning, match="Exact calculation unsuccessful"):
        flag_p = ks_2samp(base["flag"], comparison["flag"]).pvalue
    build = kirv.SimpleDatasetBuilder.dataset
    snapshot = project.snapshots.create(name="quiet", model=None,
                                        dataset=build(base, label="y", cat_col=["g"], name="quiet base"),
                                        comparison_dataset=build(comparison, label="y", cat_col=["g"], name="quiet later"))
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        everything = {m: (0.0, 0.0) for m in ("psi", "jensen_shannon", "kolmogorov_smirnov")}
        issues = snapshot.scan_drift_metrics(everything, ignore_lower_threshold=True)[1]
        snapshot.scan_drift_metrics_rca(minimum_segment_size=60)
        snapshot.scan_target_drift_metrics({})
        snapshot.scan_concept_drift_metrics({})
        snapshot.scan_concept_drift_metrics_rca(minimum_segment_size=60)
    values = {(r.feature, r.measure.__name__): r.measure_value for r in issues.itertuples()}
    # Every value above 0 is listed: the flag's p-value is SciPy's, asymptotic; x has no drift at all
    # (a NaN would be listed as a value that cannot be tested).
    assert values[("flag", "kolmogorov_smirnov")] == flag_p
    assert ("x", "jensen_shannon") not in values and ("x", "psi") not in values


def test_every_drift_pipeline_gives_the_measure_the_same_default():
    base, later = bias_dataset(), bias_dataset(frame(seed=1, shift=5.0), name="later")
    both = [dm.psi, dm.kolmogorov_smirnov]
    target = IdentifyTargetDriftPipeline(datasets=[base, later], drift_measures=both, threshold_lookup={"psi": (0.0, 0.1)})
    target.init_steps()
    feature_rca = IdentifyFeatureDriftIssuesRCA(base_dataset=base, comparison_dataset=later, drift_measures=both)
    own = {"kolmogorov_smirnov": (0.0, 0.5)}
    target_rca = IdentifyTargetDriftIssuesRCA(base_dataset=base, comparison_dataset=later, drift_measures=both,
                                              threshold_lookup=own)
    psi_only = IdentifyFeatureDriftIssuesRCA(base_dataset=base, comparison_dataset=later, drift_measures=[dm.psi])
    lookups = [target.steps[1].threshold_lookup] + [p.steps[0].threshold_lookup for p in (feature_rca, target_rca, psi_only)]
    assert lookups == [{"psi": (0.0, 0.1), "kolmogorov_smirnov": (0.05, 1.0)}, {"kolmogorov_smirnov": (0.05, 1.0)},
                       {"kolmogorov_smirnov": (0.0, 0.5)}, None]
    assert own == {"kolmogorov_smirnov": (0.0, 0.5)} and target.threshold_lookup == {"psi": (0.0, 0.1)}
    assert "(0.05, 1.0)" in snapshots.Snapshot.scan_drift_metrics.__doc__


@pytest.mark.parametrize("method, pipeline", [
    ("scan_drift_metrics", "IdentifyFeatureDriftPipeline"),
    ("scan_drift_metrics_rca", "IdentifyFeatureDriftIssuesRCA"),
    ("scan_concept_drift_metrics_rca", "IdentifyConceptDriftIssuesRCA"),
])
def test_one_feature_given_as_text_is_a_list_of_one(project, monkeypatch, method, pipeline):
    # Not the letters of the name, one by one.
    FakePipeline.created.clear()
    monkeypatch.setattr(snapshots, pipeline, type(pipeline, (FakePipeline,), {}), raising=False)
    snapshot = project.snapshots.create(name="s", dataset=bias_dataset(), model=None,
                                        comparison_dataset=bias_dataset(frame(seed=1), name="later"))
    getattr(snapshot, method)(thresholds={}, features="income")
    assert FakePipeline.created[-1].kwargs["features"] == ["income"]


@pytest.mark.parametrize("method", ["scan_drift_metrics_rca", "scan_target_drift_metrics_rca",
                                    "scan_concept_drift_metrics_rca"])
def test_root_cause_drift_scans_refuse_datasets_of_other_features(recording_db, project, method):
    # The trees cut both datasets by the same columns.
    later = frame(seed=1).assign(extra=1.0).drop(columns=["age"])
    snapshot = project.snapshots.create(name="s", dataset=bias_dataset(), model=None,
                                        comparison_dataset=bias_dataset(later, name="later"))
    with pytest.raises(ValueError) as raised:
        getattr(snapshot, method)()
    assert str(raised.value) == (f"{method}: the base and comparison datasets must hold the same features; only the "
                                 "base dataset holds 'age'; only the comparison dataset holds 'extra'")
    assert scans(recording_db) == []


@pytest.mark.parametrize("method", ["scan_accuracy_metrics_rca", "scan_bias_metrics_rca", "scan_drift_metrics_rca"])
def test_root_cause_scans_take_date_features_and_leave_date_columns_out(recording_db, project, method):
    # (the neighbour-based individual fairness reads no text features: left out of the bias search)
    kwargs = {"metric_filter": ["equal_opportunity"]} if method == "scan_bias_metrics_rca" else {}

    def dated(seed, **kwargs):
        data = frame(seed=seed).assign(when=pd.date_range("2020-01-01", periods=200, freq="h"))
        return bias_dataset(data, name=f"dated-{seed}", **kwargs)

    # A feature of dates (read as categories here: see the read-back of rules over dates).
    snapshot = project.snapshots.create(name="s", dataset=dated(0), comparison_dataset=dated(1),
                                        model=UserModel(model_fitted=Fixed()), bias_params=BiasParams(**PARAMS))
    assert "when" in snapshot.dataset.feature_names
    getattr(snapshot, method)(**kwargs)
    # Given as a date column, it is no feature.
    snapshot = project.snapshots.create(name="t", dataset=dated(0, date_col=["when"]),
                                        comparison_dataset=dated(1, date_col=["when"]),
                                        model=UserModel(model_fitted=Fixed()), bias_params=BiasParams(**PARAMS))
    assert "when" not in snapshot.dataset.feature_names
    getattr(snapshot, method)(**kwargs)
    assert [scan.status.value for scan in scans(recording_db)] == ["completed", "completed"]
    # Still refused, naming the column, before any record: dates beside durations of the same name.
    lasting = bias_dataset(frame(seed=1).assign(when=pd.timedelta_range(0, periods=200, freq="h")), name="lasting")
    with pytest.raises(ValueError, match="the column 'when' holds dates .* and durations"):
        project.snapshots.create(name="u", dataset=dated(0), comparison_dataset=lasting,
                                 model=UserModel(model_fitted=Fixed()), bias_params=BiasParams(**PARAMS))
    assert len(scans(recording_db)) == 2


# ---------------------------------------------------------------------------------------------
# Names that no metric or measure has
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("method, kwargs, message", [
    ("scan_accuracy_metrics", dict(thresholds={"f1": (0.9, 1.0)}, metric_filter=["accuracy", "f1"]),
     "metric_filter names no accuracy metric 'f1'; the accuracy metrics are 'accuracy', 'true_pos_rate', "
     "'true_neg_rate'"),
    ("scan_accuracy_metrics", dict(thresholds={"f1": (0.9, 1.0)}), "thresholds names no accuracy metric 'f1'"),
    ("scan_bias_metrics", dict(thresholds={}, metric_filter=["equal_opportunity", "disparate_impact"]),
     "metric_filter names no bias metric 'disparate_impact'"),
    ("scan_accuracy_metrics_rca", dict(metric_filter=["f1", "accuracy"]), "metric_filter names no accuracy metric 'f1'"),
    ("scan_drift_metrics", dict(features=["income", "incme"]),
     "features names no feature that both datasets hold: 'incme' (did you mean 'income'?)"),
    ("scan_bias_metrics_rca", dict(thresholds={"disparate_impact": (0, 1)}),
     "thresholds names no bias metric 'disparate_impact'"),
    ("scan_drift_metrics", dict(thresholds={"wasserstein": (0, 1)}), "thresholds names no drift measure"),
    ("scan_target_drift_metrics_rca", dict(drift_measures=["psi", "nope"]), "drift_measures names no drift measure"),
    ("scan_concept_drift_metrics", dict(thresholds={"psi": (0, 1)}), "thresholds names no concept drift measure"),
])
def test_unknown_names_are_ignored_with_a_warning_before_the_scan_starts(recording_db, project, method, kwargs,
                                                                        message):
    # Callers may pass a wider table than a scan reads; a misspelt name must still not go unnoticed.
    snapshot = project.snapshots.create(name="s", dataset=bias_dataset(), model=UserModel(model_fitted=Fixed()),
                                        comparison_dataset=bias_dataset(frame(seed=1), name="later"),
                                        bias_params=BiasParams(**PARAMS))
    with pytest.warns(UserWarning, match=re.escape(message)):
        try:
            getattr(snapshot, method)(**kwargs)
        except Exception:  # the stand-in model need not suit every scan: the warning came before it ran
            pass
    assert len(scans(recording_db)) == 1


AVAILABLE_ACCURACY = "the accuracy metrics are 'accuracy', 'true_pos_rate', 'true_neg_rate'"


@pytest.mark.parametrize("method, kwargs, error, start, names", [
    ("scan_bias_metrics", dict(thresholds=[("equal_opportunity", (0, 1))]), TypeError,
     "scan_bias_metrics: thresholds must be a dictionary from bias metric names to (lower, upper) pairs, not list",
     None),
    # Drift measures: the fixed text, then the unknown names, the closest known one and the others.
    ("scan_drift_metrics", dict(drift_measures=["nothing"]), ValueError, "No appplicable drift measures available. ",
     "scan_drift_metrics: drift_measures names no drift measure 'nothing'; the drift measures are 'psi', "
     "'jensen_shannon', 'kolmogorov_smirnov', so nothing is left to test"),
    ("scan_target_drift_metrics", dict(thresholds={}, drift_measures=["psii"]), ValueError,
     "No appplicable drift measures available. ", "drift measure 'psii' (did you mean 'psi'?)"),
    ("scan_concept_drift_metrics_rca", dict(concept_drift_measures="nothing"), ValueError,
     "No appplicable concept drift measures available. ", "concept_drift_measures names no concept drift measure"),
    # Metric filters that leave no metric: refused, where they used to run nothing and complete.
    ("scan_accuracy_metrics", dict(thresholds={}, metric_filter=[]), ValueError,
     "scan_accuracy_metrics: metric_filter is empty, so no accuracy metric would be tested", AVAILABLE_ACCURACY),
    ("scan_accuracy_metrics", dict(thresholds={}, metric_filter=["f1", "acuracy"]), ValueError,
     "scan_accuracy_metrics: metric_filter names no accuracy metric 'f1', 'acuracy' (did you mean 'accuracy'?); ",
     AVAILABLE_ACCURACY + ", so nothing is left to test"),
    ("scan_bias_metrics", dict(thresholds={}, metric_filter="disparate_impact"), ValueError,
     "scan_bias_metrics: metric_filter names no bias metric 'disparate_impact'", "nothing is left to test"),
    ("scan_accuracy_metrics_rca", dict(metric_filter=["f1"]), ValueError,
     "scan_accuracy_metrics_rca: metric_filter names no accuracy metric 'f1'", "nothing is left to test"),
    ("scan_bias_metrics_rca", dict(metric_filter=[]), ValueError, "scan_bias_metrics_rca: metric_filter is empty", None),
    ("scan_accuracy_metrics", dict(thresholds={}, metric_filter=5), TypeError,
     "scan_accuracy_metrics: metric_filter must be a list of accuracy metric names, not int", None),
    ("scan_bias_metrics", dict(thresholds={}, metric_filter=[metrics.equal_opportunity]), TypeError,
     "scan_bias_metrics: metric_filter must hold bias metric names (texts), not <function equal_opportunity", None),
    # Features: the fixed text where there is one, then the unknown names and the closest.
    ("scan_drift_metrics", dict(features=["incme"]), ValueError,
     "Cannot run feature drift as the datasets  have no features in common present in  specified feature list. "
     "scan_drift_metrics: features names no feature that both datasets hold: 'incme' (did you mean 'income'?); "
     "the features both datasets hold are 'age', 'income', 'purpose'. Give features among them, or leave features "
     "out (None) to scan every one of them.", None),
    ("scan_drift_metrics", dict(features=[]), ValueError,
     "Cannot run feature drift as the datasets  have no features in common present in  specified feature list. "
     "scan_drift_metrics: features is empty", None),
    ("scan_drift_metrics_rca", dict(features="incme"), ValueError,
     "scan_drift_metrics_rca: features names no feature that both datasets hold: 'incme' (did you mean 'income'?)",
     None),
    ("scan_concept_drift_metrics_rca", dict(features=["gender"]), ValueError,
     "scan_concept_drift_metrics_rca: features names no feature that both datasets hold: 'gender'", None),
])
def test_nothing_left_to_test_is_refused_before_the_scan_starts(recording_db, project, method, kwargs, error,
                                                                 start, names):
    snapshot = project.snapshots.create(name="s", dataset=bias_dataset(), model=UserModel(model_fitted=Fixed()),
                                        comparison_dataset=bias_dataset(frame(seed=1), name="later"),
                                        bias_params=BiasParams(**PARAMS))
    with pytest.raises(error) as raised:
        getattr(snapshot, method)(**kwargs)
    assert str(raised.value).startswith(start)
    assert names is None or names in str(raised.value)
    assert scans(recording_db) == []


# ---------------------------------------------------------------------------------------------
# Missing values in text columns
# ---------------------------------------------------------------------------------------------

def test_drift_scan_of_a_text_column_with_missing_values(project):
    rng = np.random.default_rng(3)

    def part(n, weights):
        return pd.DataFrame({"x": rng.normal(size=n), "city": rng.choice(np.array(["a", "b", None], dtype=object), n,
                                                                         p=weights), "y": rng.integers(0, 2, n)})

    base, comparison = part(400, [0.5, 0.3, 0.2]), part(300, [0.2, 0.6, 0.2])
    build = kirv.SimpleDatasetBuilder.dataset
    snapshot = project.snapshots.create(name="t", model=None, dataset=build(base, label="y", cat_col=["city"]),
                                        comparison_dataset=build(comparison, label="y", cat_col=["city"], name="c"))
    _, issues, aggregates = snapshot.scan_drift_metrics({"psi": (0.0, 0.1)}, ignore_lower_threshold=False)
    names = issues["measure"].map(lambda measure: measure.__name__)
    # The categories moved: psi reports it; a rank test does not apply to categories at all.
    assert "psi" in set(names[issues["feature"] == "city"])
    assert "kolmogorov_smirnov" not in set(names[issues["feature"] == "city"])
    tested = {(a.measure.__name__, a.name): a.total_issues_tested for a in aggregates.itertuples()}
    assert tested[("kolmogorov_smirnov", "feature_drift_below_threshold")] == 1  # "x" only
    assert tested[("psi", "feature_drift_below_threshold")] == 2
    # Directly, missing values are left out of both samples, texts and numbers alike.
    assert kolmogorov_smirnov(np.array(["a", None, "b", "b"], dtype=object), ["b", None]).value == \
        ks_2samp(np.array(["a", "b", "b"], dtype=object), np.array(["b"], dtype=object)).pvalue
    assert kolmogorov_smirnov([1.0, np.nan, 2.0], [1.0, 2.0]).value == ks_2samp([1.0, 2.0], [1.0, 2.0]).pvalue
    assert np.isnan(kolmogorov_smirnov([np.nan], [1.0, 2.0]).value)  # no values left on one side


def test_renaming_a_category_never_changes_a_drift_value(project):
    rng = np.random.default_rng(4)
    # Three categories: any order put on them would move a rank test's p-value when one is renamed.
    kinds = ["free", "own", "rent"]
    base = pd.DataFrame({"x": rng.normal(size=300), "housing": rng.choice(kinds, 300, p=[0.2, 0.3, 0.5]),
                         "y": rng.integers(0, 2, 300)})
    comparison = pd.DataFrame({"x": rng.normal(size=200), "housing": rng.choice(kinds, 200, p=[0.5, 0.3, 0.2]),
                               "y": rng.integers(0, 2, 200)})
    build = kirv.SimpleDatasetBuilder.dataset
    values = []
    for rename in ({}, {"free": "zz-free"}):
        b, c = base.replace({"housing": rename}), comparison.replace({"housing": rename})
        snapshot = project.snapshots.create(name=f"r{len(values)}", model=None,
                                            dataset=build(b, label="y", cat_col=["housing"], name=f"b{len(values)}"),
                                            comparison_dataset=build(c, label="y", cat_col=["housing"], name=f"c{len(values)}"))
        # Every value above an empty interval: the issues list them all.
        issues = snapshot.scan_drift_metrics({m: (0.0, 0.0) for m in ("psi", "jensen_shannon", "kolmogorov_smirnov")},
                                             ignore_lower_threshold=True)[1]
        values.append(sorted((i.feature, i.measure.__name__, i.measure_value) for i in issues.itertuples()))
    assert values[0] == values[1]
    assert {v[:2] for v in values[0]} == {("housing", "psi"), ("housing", "jensen_shannon"), ("x", "psi"),
                                          ("x", "jensen_shannon"), ("x", "kolmogorov_smirnov")}


# ---------------------------------------------------------------------------------------------
# What a failed scan keeps
# ---------------------------------------------------------------------------------------------

def test_a_failed_scan_keeps_its_configuration_and_error(recording_db, project, monkeypatch):
    class Broken(FakePipeline):
        def __init__(self, **kwargs):
            super().__init__(fail=RuntimeError("step failed: " + "x" * 5000), **kwargs)

    monkeypatch.setattr(snapshots, "BiasMetricsScanPipeline", Broken, raising=False)
    snapshot = project.snapshots.create(name="s", dataset=bias_dataset(), model=UserModel(model_fitted=Fixed()),
                                        bias_params=BiasParams(**PARAMS))
    with pytest.raises(RuntimeError, match="step failed"):
        snapshot.scan_bias_metrics({"equal_opportunity": (0.0, 0.1)}, metric_filter=["equal_opportunity"])
    recording_db.expire_all()
    (scan,) = scans(recording_db)
    assert scan.status == ScanStatus.FAILED
    assert scan.log.startswith("RuntimeError: step failed: xxx") and len(scan.log) == 4000
    # The arguments it ran with, as a finished scan stores them.
    assert scan.config.config == {"scan_bias_metrics": {
        "thresholds": {"equal_opportunity": [0.0, 0.1]}, "metric_filter": ["equal_opportunity"],
        "ignore_lower_threshold": True, "ignore_upper_threshold": False, "issue_storage_limit": 10000}}


# ---------------------------------------------------------------------------------------------
# Wrong arguments get clear errors
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("call, error, message", [
    (lambda: projects.open(None), TypeError, "name must be the project's name as a str, not NoneType"),
    (lambda: projects.open(123), TypeError, "not int"),
    (lambda: projects.open(""), ValueError, "name must not be empty"),
    (lambda: projects.open("p").snapshots.create(name="s", dataset=bias_dataset(), model=LogisticRegression()),
     TypeError, r"model must be a kirv model .*Model\(model_architecture=estimator\).* not LogisticRegression"),
    (lambda: projects.open("p").snapshots.create(name="s", dataset=bias_dataset(),
                                                 model=DefaultRandomForestClassifier),
     TypeError, r"model must be a model instance, not the class DefaultRandomForestClassifier"),
    (lambda: projects.open("p").snapshots.create(name="s", dataset=frame(), model=None),
     TypeError, r"dataset must be a kirv dataset .* not DataFrame \(wrap a data frame"),
    (lambda: projects.open("p").snapshots.create(name="s", dataset=bias_dataset(), comparison_dataset="later",
                                                 model=None),
     TypeError, "comparison_dataset must be a kirv dataset"),
])
def test_wrong_arguments_are_refused_clearly_and_store_nothing(recording_db, call, error, message):
    from kirv.db.models import Snapshot as SnapshotRecord

    with pytest.raises(error, match=message):
        call()
    assert recording_db.query(SnapshotRecord).count() == 0
    assert [p.name for p in recording_db.query(ProjectRecord)] in ([], ["p"])


# ---------------------------------------------------------------------------------------------
# Several processes at once
# ---------------------------------------------------------------------------------------------

_AT_ONCE = """
import os, sys, time
import pandas as pd
ready, go = sys.argv[1:3]
import kirv
open(os.path.join(ready, str(os.getpid())), "w").close()
while not os.path.exists(go):
    time.sleep(0.001)
project = kirv.projects.open("conc")
kirv.SimpleDatasetBuilder.dataset(pd.DataFrame({"x": [1, 2, 3], "y": [0, 1, 0]}), label="y", name="same")
print(project.id)
"""


def test_processes_opening_one_project_at_once_share_it(recording_db, db_dsn, tmp_path):
    ready, go = tmp_path / "ready", tmp_path / "go"
    ready.mkdir()
    env = dict(os.environ, KIRV_DSN=db_dsn, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    workers = [subprocess.Popen([sys.executable, "-c", _AT_ONCE, str(ready), str(go)], env=env, text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(4)]
    deadline = time.monotonic() + 120
    while len(list(ready.iterdir())) < len(workers) and time.monotonic() < deadline:
        if any(w.poll() is not None for w in workers):
            break
        time.sleep(0.01)
    go.touch()
    results = [w.communicate(timeout=300) for w in workers]
    assert [w.returncode for w in workers] == [0] * 4, [err for _, err in results]
    assert len({out.split()[-1] for out, _ in results}) == 1
    recording_db.expire_all()
    assert recording_db.query(ProjectRecord).filter(ProjectRecord.name == "conc").count() == 1
    assert recording_db.query(Data).filter(Data.name == "same").count() == 1
    assert recording_db.query(DataConfig).filter(DataConfig.data_id.isnot(None)).count() == 1
    assert not any("Multiple rows" in err for _, err in results)


# ---------------------------------------------------------------------------------------------
# Scans run at once in several threads
# ---------------------------------------------------------------------------------------------

def test_concurrent_scans_of_one_snapshot_record_their_own_arguments(recording_db, project):
    snapshot = project.snapshots.create(name="shared", dataset=bias_dataset(frame(400)), model=UserModel(model_fitted=Fixed()),
                                        bias_params=BiasParams(**PARAMS))
    start = threading.Barrier(2)
    errors = []

    def scan(lower):
        try:
            start.wait()
            for _ in range(4):
                snapshot.scan_accuracy_metrics({"accuracy": (lower, 1.0)}, metric_filter=["accuracy"])
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)
        finally:
            get_session().close()

    workers = [threading.Thread(target=scan, args=(lower,)) for lower in (0.25, 0.75)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert errors == []
    recording_db.expire_all()
    stored = scans(recording_db)
    assert len(stored) == 8 and all(s.status == ScanStatus.COMPLETED for s in stored)
    for s in stored:
        # The accuracy of the fixed predictions lies between the two lower bounds: only the scans
        # with the lower bound 0.75 find an issue, and their record holds that bound.
        lower = s.config.config["scan_accuracy_metrics"]["thresholds"]["accuracy"][0]
        assert [(i.lower_threshold, i.upper_threshold) for i in s.issues] == ([(0.75, 1.0)] if lower == 0.75 else [])
    lowers = sorted(s.config.config["scan_accuracy_metrics"]["thresholds"]["accuracy"][0] for s in stored)
    assert lowers == [0.25] * 4 + [0.75] * 4
