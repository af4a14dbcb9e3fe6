"""Arguments a scan, a pipeline or a tree cannot use are refused before anything starts (no scan
record is left), and arguments it would drop or labels it would find nowhere are warned of."""
import re
import warnings

import numpy as np
import pandas as pd
import pytest

import kirv
import kirv.metrics as metrics
from kirv import projects
from kirv.algorithms import KirvConceptDriftDecisionTree, KirvDriftDecisionTreePandas
from kirv.biasparams import BiasParams
from kirv.db.models import Scan
from kirv.decisiontree import ProxyIssueDecisionTree
from kirv.eda_decisiontree import KirvEDADecisionTree
from kirv.model import Model
from kirv.pipelines import BiasMetricsScanPipeline, IdentifyConceptDriftPipeline, IdentifyTargetDriftPipeline
from recording_support import PARAMS, bias_dataset, frame, recording_db  # noqa: F401

NAN = float("nan")


class Fixed:
    def predict(self, x):
        return (np.arange(len(x)) % 2).astype(int)


@pytest.fixture
def snapshot(recording_db):
    return projects.open("arguments").snapshots.create(
        name="s", dataset=bias_dataset(), comparison_dataset=bias_dataset(frame(seed=1, shift=5.0), name="later"),
        model=Model(model_fitted=Fixed()), bias_params=BiasParams(**PARAMS))


def scans(session):
    return session.query(Scan).all()


SCANS = ["scan_accuracy_metrics", "scan_bias_metrics", "scan_drift_metrics", "scan_target_drift_metrics",
         "scan_concept_drift_metrics", "scan_accuracy_metrics_rca", "scan_bias_metrics_rca", "scan_drift_metrics_rca",
         "scan_target_drift_metrics_rca", "scan_concept_drift_metrics_rca", "scan_bias_sources", "scan_leakage",
         "scan_target_leakage", "scan_demographic_leakage", "scan_data_issues"]
REQUIRED = {"scan_accuracy_metrics": {"thresholds": {}}, "scan_bias_metrics": {"thresholds": {}},
            "scan_target_drift_metrics": {"thresholds": {}}, "scan_concept_drift_metrics": {"thresholds": {}}}


def test_a_snapshot_read_back_says_it_holds_no_data(recording_db, snapshot):
    again = projects.open("arguments").snapshots.get_by_name("s")
    for method in SCANS + ["scan_expectations"]:
        with pytest.raises(ValueError, match=r"holds no dataset in this process.*snapshots\.create"):
            getattr(again, method)(**REQUIRED.get(method, {}))
    assert scans(recording_db) == []


@pytest.mark.parametrize("method, kwargs, error, message", [
    ("scan_bias_metrics", dict(thresholds={}, issue_storage_limit=-1), ValueError, "issue_storage_limit"),
    ("scan_drift_metrics_rca", dict(issue_storage_limit=2.5), TypeError, "issue_storage_limit"),
    ("scan_leakage", dict(leakage_threshold=NAN), ValueError, "leakage_threshold is NaN"),
    ("scan_target_leakage", dict(leakage_threshold=NAN), ValueError, "leakage_threshold is NaN"),
    ("scan_bias_sources", dict(minimum_segment_size=-5), ValueError, "minimum_segment_size"),
    ("scan_bias_sources", dict(minimum_segment_size=NAN), ValueError, "minimum_segment_size` is NaN"),
    ("scan_demographic_leakage", dict(minimum_segment_size=-1.5), ValueError, "minimum_segment_size"),
    ("scan_accuracy_metrics", dict(thresholds={"accuracy": (0.1, 0.5, 0.9)}), ValueError, "must be a pair"),
    ("scan_bias_metrics", dict(thresholds={"equal_opportunity": (0.3, -0.3)}), ValueError,
     "The lower threshold cannot be greater than the upper threshold"),
    ("scan_drift_metrics", dict(thresholds={"psi": (NAN, 0.2)}), ValueError, "NaN bound"),
    ("scan_target_drift_metrics", dict(thresholds={"psi": (0.5, 0.2)}), ValueError, "cannot be greater"),
    ("scan_concept_drift_metrics", dict(thresholds={"kl_divergence": (0.0, NAN)}), ValueError, "NaN bound"),
    ("scan_bias_metrics_rca", dict(thresholds={"equal_opportunity": (0.2, 0.1)}), ValueError, "cannot be greater"),
    ("scan_target_drift_metrics_rca", dict(thresholds={"psi": ("low", 1)}), TypeError, "must hold two numbers"),
    ("scan_drift_metrics_rca", dict(threshold={"psi": (0, 0.1)}), TypeError,
     "sets itself on every tree it grows (did you mean 'thresholds'?)"),
])
def test_arguments_refused_before_the_scan_starts(recording_db, snapshot, method, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message)):
        getattr(snapshot, method)(**kwargs)
    assert scans(recording_db) == []


def test_bias_scans_without_bias_parameters_are_refused_before_they_start(recording_db):
    snapshot = projects.open("arguments").snapshots.create(name="n", dataset=bias_dataset(),
                                                           model=Model(model_fitted=Fixed()))
    for call in (lambda: snapshot.scan_bias_metrics({}), lambda: snapshot.scan_bias_metrics_rca()):
        with pytest.raises(ValueError, match="the snapshot has no bias parameters"):
            call()
    assert scans(recording_db) == []


@pytest.mark.parametrize("method, kwargs, unused", [
    ("scan_target_drift_metrics", dict(thresholds={}, threshold={"psi": (0, 0.01)}), "'threshold'"),
    ("scan_drift_metrics_rca", dict(depth=2), "'depth'"),
    ("scan_concept_drift_metrics_rca", dict(foo=1, max_depth=1), "'foo'"),
])
def test_further_keywords_no_part_takes_are_warned_of_by_name(snapshot, method, kwargs, unused):
    with pytest.warns(UserWarning, match=f"no part of the scan takes the keyword argument {unused}") as caught:
        getattr(snapshot, method)(**kwargs)
    if method == "scan_target_drift_metrics":
        assert "did you mean 'thresholds'" in str(caught[0].message)
    # Keywords a part does take pass without a word.
    with warnings.catch_warnings():
        warnings.filterwarnings("error", message=".*no part of the scan takes.*")
        getattr(snapshot, method)(**({"thresholds": {}, "record_to_db": True} if method == "scan_target_drift_metrics"
                                     else {"max_depth": 1}))


def test_an_outcome_label_no_row_holds_is_warned_of(recording_db):
    data = frame().assign(approved=lambda f: np.where(f["approved"] == 1, "yes", "no"), decision=lambda f: f["approved"])
    params = BiasParams(protected="gender", privileged="male", unprivileged="female", positive_outcome_label=1,
                        negative_outcome_label="no")
    with pytest.warns(UserWarning, match=r"positive_outcome_label 1 occurs in no label and no prediction of the "
                                         r"dataset.*hold 'no', 'yes'|hold 'yes', 'no'") as made:
        dataset = kirv.BiasDatasetBuilder.dataset(data, label="approved", bias_params=params, name="yes-no",
                                                  prediction="decision")
    assert all("negative_outcome_label" not in str(w.message) for w in made)  # "no" is there
    snapshot = projects.open("arguments").snapshots.create(name="y", dataset=dataset, model=None, bias_params=params)
    with pytest.warns(UserWarning, match="scan_bias_metrics: positive_outcome_label 1 occurs in no label"):
        snapshot.scan_bias_metrics({}, metric_filter=["equal_opportunity"])
    plain = projects.open("arguments").snapshots.create(name="p", dataset=dataset, model=None)
    with pytest.warns(UserWarning, match="scan_accuracy_metrics: negative_outcome_label 0 occurs in no label"):
        plain.scan_accuracy_metrics({}, positive_outcome_label="yes")


@pytest.mark.parametrize("target, positive, negative, absent", [
    (np.array([0, 1, 1, 0]), 1, 0, []),
    (np.array([0, 1, 1, 0]), 2, 0, ["positive_outcome_label 2"]),
    (np.array([0, 1, 1, 0]), 1.0, np.int8(0), []),                         # real label, whole-number column
    (np.array([0, 1, 1, 0]), 1.5, 0, ["positive_outcome_label 1.5"]),
    (np.array([0.0, 1.0, 0.0, 1.0]), 1, 0, []),                            # whole-number label, real column
    (np.array([0.0, 1.0, 0.0, 1.0]), 1, 3, ["negative_outcome_label 3"]),
    (np.array([0.1, 0.2, 0.1, 0.2]), np.float32(0.1), 0.2, ["positive_outcome_label"]),  # 0.1 in single precision
    (np.array([0.0, 0.0, 1.0, 1.0], dtype=np.float32), 1, 0, []),
    (np.array([True, False, True, False]), 1, False, []),
    (np.array([True, False, True, False]), 2, False, ["positive_outcome_label 2"]),
    (np.array([2**63 + 5, 7, 7, 2**63 + 5], dtype=np.uint64), 2**63 + 5, 7, []),
    (np.array([2**63 + 5, 7, 7, 2**63 + 5], dtype=np.uint64), 2**63 + 4, 7, ["positive_outcome_label"]),
    (np.array([2**53 + 1, 0, 0, 2**53 + 1]), float(2**53), 0, ["positive_outcome_label"]),  # not equal as objects
])
def test_numeric_outcome_labels_are_looked_for_as_values_compare(target, positive, negative, absent):
    data = pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0], "gender": ["m", "f", "m", "f"], "y": target})
    params = BiasParams(protected="gender", privileged="m", unprivileged="f", positive_outcome_label=positive,
                        negative_outcome_label=negative)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        kirv.BiasDatasetBuilder.dataset(data, label="y", bias_params=params, name="numbers")
    said = [str(w.message) for w in caught if "occurs in no label" in str(w.message)]
    assert len(said) == len(absent) and all(a in m for a, m in zip(absent, said))


# ---------------------------------------------------------------------------------------------
# Pipelines and trees made directly
# ---------------------------------------------------------------------------------------------

def test_pipelines_refuse_reversed_and_malformed_intervals_when_made():
    pair = [bias_dataset(), bias_dataset(frame(seed=1), name="later")]
    makers = [lambda **kw: BiasMetricsScanPipeline(dataset=pair[0], bias_params=BiasParams(**PARAMS), **kw),
              lambda **kw: IdentifyConceptDriftPipeline(datasets=pair, **kw),
              lambda **kw: IdentifyTargetDriftPipeline(datasets=pair, **kw)]
    for make in makers:
        with pytest.raises(ValueError, match="The lower threshold cannot be greater than the upper threshold"):
            make(threshold_lower=0.8, threshold_upper=0.2)
        with pytest.raises(ValueError, match="must be a pair"):
            make(threshold_lookup={"psi": (0.1,)})


@pytest.mark.parametrize("make", [
    lambda x, **kw: KirvDriftDecisionTreePandas(x, x, score_feature="a", **kw),
    lambda x, **kw: KirvConceptDriftDecisionTree(x, x, score_feature="a", target_feature="t", **kw),
    lambda x, **kw: KirvEDADecisionTree(x[["a"]], x["t"], **kw),
    lambda x, **kw: ProxyIssueDecisionTree(x[["a"]], x["t"], score_feature="a", **kw),
], ids=["drift tree", "concept drift tree", "exploratory tree", "issue tree"])
@pytest.mark.parametrize("kwargs, error, message", [
    (dict(max_depth=NAN), TypeError, "max_depth"),
    (dict(max_depth=-3), ValueError, "max_depth must be a whole number, at least -1"),
    (dict(min_samples=NAN), ValueError, "min_samples must be a number of rows, at least 0"),
    (dict(min_samples=-1), ValueError, "min_samples must be a number of rows, at least 0"),
])
def test_trees_refuse_growth_limits_they_cannot_use(make, kwargs, error, message):
    x = pd.DataFrame({"a": np.arange(20.0), "t": np.arange(20) % 2})
    with pytest.raises(error, match=message):
        make(x, **kwargs)


def test_segment_trees_refuse_a_nan_threshold():
    x = pd.DataFrame({"a": np.arange(20.0), "t": np.arange(20) % 2})
    with pytest.raises(ValueError, match="threshold is NaN"):
        KirvDriftDecisionTreePandas(x, x, score_feature="a", threshold=NAN)


def test_every_bias_metric_refuses_missing_protected_values_alike():
    pred, label = np.array([0, 1, 1, 0]), np.array([0, 1, 0, 1])
    for metric in metrics.BIAS_METRICS[:4]:
        for compare in (metrics.metric_diff, metrics.metric_protected):
            with pytest.raises(ValueError, match="no protected values were given"):
                compare(metric, pred, label, None, None, ["m"], ["f"], 1, 0)
