"""Arguments a scan, a pipeline or a tree cannot use are refused before anything starts (no scan
record is left), and arguments it would drop or labels it would find nowhere are warned of."""
import inspect
import logging
import re
import warnings

import numpy as np
import pandas as pd
import pytest

import kirv
import kirv.metrics as metrics
import kirv.pipelines.steps as steps
from kirv import projects
from kirv.algorithms import KirvConceptDriftDecisionTree, KirvDriftDecisionTreeDataset, KirvDriftDecisionTreePandas
from kirv.biasparams import BiasParams
from kirv.db.models import Scan, Snapshot as SnapshotRecord
from kirv.decisiontree import ProxyIssueDecisionTree
from kirv.eda_decisiontree import KirvEDADecisionTree
from kirv.model import DefaultRandomForestClassifier, DefaultXGBoostClassifier, Model
from kirv.pipeline import Pipeline, Step
from kirv.pipelines import (AccuracyMetricsScanPipeline, BiasMetricsScanPipeline, DataPipeline, DebiasPipeline,
                            IdentifyBiasMetricIssuesRCA, IdentifyBiasSources, IdentifyBiasSourcesAuto,
                            IdentifyConceptDriftPipeline, IdentifyLeakagePipeline, IdentifyTargetDriftPipeline,
                            RepairResamplePipeline)
from kirv.snapshots import SnapshotManager
from kirv.store import Store
from recording_support import (PARAMS, Alternating, bias_dataset, comparable, frame, recording_db,  # noqa: F401
                               simple_dataset, two_dataset_snapshot)

NAN = float("nan")


@pytest.fixture
def snapshot(recording_db):
    return two_dataset_snapshot("arguments")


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
    ("scan_bias_metrics", dict(thresholds={}, issue_storage_limit="5"), TypeError, "issue_storage_limit"),
    ("scan_drift_metrics_rca", dict(issue_storage_limit=2.5), TypeError, "issue_storage_limit"),
    ("scan_leakage", dict(leakage_threshold=NAN), ValueError, "leakage_threshold is NaN"),
    ("scan_target_leakage", dict(leakage_threshold=NAN), ValueError, "leakage_threshold is NaN"),
    ("scan_bias_sources", dict(minimum_segment_size="5"), TypeError, "`minimum_segment_size` must be a number of rows"),
    ("scan_bias_sources", dict(minimum_segment_size=NAN), ValueError, "minimum_segment_size` is NaN"),
    ("scan_demographic_leakage", dict(minimum_segment_size=True), TypeError, "minimum_segment_size"),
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
    # An association is at most 1 in absolute value: no threshold outside [0, 1) can report a leak.
    ("scan_leakage", dict(leakage_threshold=-0.5), ValueError, "scan_leakage: leakage_threshold is -0.5, below 0"),
    ("scan_leakage", dict(leakage_threshold=2.0), ValueError,
     "scan_leakage: leakage_threshold is 2.0, but no absolute association exceeds 1"),
    ("scan_target_leakage", dict(leakage_threshold=float("inf")), ValueError, "leakage_threshold is inf, but no"),
    ("scan_demographic_leakage", dict(leakage_threshold=np.float64(1.0)), ValueError, "no absolute association"),
    ("scan_demographic_leakage", dict(leakage_threshold="0.9"), TypeError, "leakage_threshold must be a number"),
    ("scan_bias_sources", dict(nr_groups=0), ValueError,
     "scan_bias_sources: nr_groups must be a number of clusters of at least 1, got 0"),
    ("scan_bias_sources", dict(nr_groups=-3), ValueError, "nr_groups must be a number of clusters of at least 1, got -3"),
    ("scan_bias_sources", dict(nr_groups=NAN), TypeError, "nr_groups must be a number of clusters of at least 1 "
                                                          "(a whole number), got nan (float)"),
    ("scan_bias_sources", dict(nr_groups=float("inf")), TypeError, "nr_groups must be a number of clusters"),
    # Switches: a text is read by its truth value ("no" would be true); the sides may not both be off.
    ("scan_drift_metrics", dict(ignore_lower_threshold="no"), TypeError,
     "scan_drift_metrics: ignore_lower_threshold must be True or False (or None), not 'no' (str)"),
    ("scan_target_drift_metrics_rca", dict(ignore_upper_threshold=1), TypeError, "ignore_upper_threshold must be"),
    ("scan_accuracy_metrics", dict(thresholds={}, ignore_upper_threshold=None), TypeError,
     "scan_accuracy_metrics: ignore_upper_threshold must be True or False, not None"),
    ("scan_bias_metrics_rca", dict(find_most_granular="yes"), TypeError, "find_most_granular must be True or False"),
    ("scan_data_issues", dict(search_for_missing_features="no"), TypeError, "search_for_missing_features must be"),
    ("scan_accuracy_metrics", dict(thresholds={}, ignore_lower_threshold=True), ValueError,
     "Both the upper and lower threshold cannot be ignored."),
    ("scan_concept_drift_metrics", dict(thresholds={}, ignore_lower_threshold=np.True_, ignore_upper_threshold=True),
     ValueError, "Both thresholds cannot be ignored."),
    # A smallest segment larger than the rows divided: no segment can be found.
    ("scan_accuracy_metrics_rca", dict(minimum_segment_size=41), ValueError,
     "scan_accuracy_metrics_rca: minimum_segment_size is 41, more than the 40 validation rows the scan divides into "
     "segments, so no segment can be found"),
    ("scan_drift_metrics_rca", dict(minimum_segment_size=201), ValueError, "more than the 200 rows of the base dataset"),
    ("scan_bias_sources", dict(minimum_segment_size=160.5), ValueError, "more than the 160 training rows"),
    ("scan_target_leakage", dict(minimum_segment_size=10**6), ValueError, "more than the 160 training rows"),
    # The filters of the comparison of two datasets name columns the checks examine.
    ("scan_data_issues", dict(range_feature_filter=["X"]), ValueError,
     "scan_data_issues: range_feature_filter names no feature or target 'X'; the features and target are 'age', "
     "'income', 'purpose', 'approved'"),
    ("scan_data_issues", dict(missing_category_feature_filter=["purpse"]), ValueError,
     "names no feature or target 'purpse' (did you mean 'purpose'?)"),
    ("scan_data_issues", dict(range_feature_filter=["purpose"]), ValueError,
     "range_feature_filter names no continuous feature that both datasets hold, so the range check would test "
     "nothing: 'purpose'; the range check examines 'age', 'income'"),
    ("scan_data_issues", dict(identical_feature_filter="income"), TypeError,
     "identical_feature_filter must be a list of feature names, not str"),
    ("scan_data_issues", dict(search_for_missing_features=False, search_for_unknown_features=False,
                              identical_feature_filter=[], missing_category_feature_filter=[],
                              unknown_category_feature_filter=[], range_feature_filter=[]), ValueError,
     "scan_data_issues: nothing is left to compare"),
    # Depths and bin counts the trees could not take: refused when the search is made, not once it runs.
    *[(method, {key: value}, TypeError, f"{key} must be a whole number of levels (0 or a negative depth sets no limit)")
      for method in ("scan_drift_metrics_rca", "scan_concept_drift_metrics_rca")
      for key in ("max_tree_depth", "max_depth") for value in (2.5, "3", True, None)],
    ("scan_concept_drift_metrics_rca", dict(number_of_bins=0), ValueError, "`number_of_bins` must be at least 1, got 0"),
    ("scan_concept_drift_metrics_rca", dict(number_of_bins=2.5), TypeError, "`number_of_bins` must be an integer"),
    ("scan_concept_drift_metrics_rca", dict(number_of_bins=None), TypeError, "`number_of_bins` must be an integer"),
    ("scan_concept_drift_metrics", dict(thresholds={}, number_of_bins=True), TypeError,
     "`number_of_bins` must be an integer, not bool"),
    ("scan_drift_metrics", dict(number_of_bins=0), ValueError, "`number_of_bins` must be at least 1, got 0"),
    ("scan_drift_metrics", dict(number_of_bins=2.5), TypeError, "`number_of_bins` must be an integer, not float"),
    # What the scans hand on to their pipeline: a name that is text, stores, a parent pipeline, a switch.
    *[(method, dict(REQUIRED.get(method, {}), **kwargs), TypeError, message)
      for method in ("scan_drift_metrics", "scan_target_drift_metrics", "scan_drift_metrics_rca",
                     "scan_concept_drift_metrics_rca")
      for kwargs, message in [(dict(name=5), "`name` must be the pipeline's name as text (or None for a name of its "
                                             "own), not 5 (int)"),
                              (dict(record_to_db="no"), "`record_to_db` must be True or False, not 'no' (str)"),
                              (dict(inherit_store=5), "`inherit_store` must be the kirv.store.Store to read from"),
                              (dict(store=5), "`store` must be a kirv.store.Store (or None for a new one), not 5"),
                              (dict(pipeline=5), "`pipeline` must be the parent pipeline (a kirv.pipeline.Pipeline, "
                                                 "or None), not 5")]],
    ("scan_expectations", dict(suite_name=5), TypeError, "suite_name must be the name (str) of an expectation suite"),
    # A correlation measure is refused only where it cannot read a column it would be given: the
    # automatic bias-source search hands its measures the features' values, here texts.
    ("scan_bias_sources", dict(auto=True, categorical_categorical_measure="pearsons"), ValueError,
     "scan_bias_sources: categorical_categorical_measure is 'pearsons', which cannot read a column the bias-source "
     "issue trees would give it: the proxy tree of 'purpose' measures 'purpose' against the protected attribute "
     "'gender' with it, and 'purpose' holds values such as"),
])
def test_arguments_refused_before_the_scan_starts(recording_db, snapshot, method, kwargs, error, message):
    before = len(scans(recording_db))
    with pytest.raises(error, match=re.escape(message)):
        getattr(snapshot, method)(**kwargs)
    assert len(scans(recording_db)) == before


@pytest.mark.parametrize("method, kwargs", [
    # Every negative depth, as 0, sets no limit; a pipeline's own keywords are taken by the scans that hand
    # further keywords on to it; a bin count of None leaves the count to the histogram's own rule.
    ("scan_drift_metrics_rca", dict(max_tree_depth=-2, store=None, pipeline=None)),
    ("scan_drift_metrics_rca", dict(max_depth=-7, max_tree_depth=np.int64(3), name="mine")),
    ("scan_concept_drift_metrics_rca", dict(max_tree_depth=-3, number_of_bins=np.int64(4), store=Store())),
    ("scan_target_drift_metrics", dict(thresholds={}, store=None, pipeline=None, record_to_db=np.False_)),
    ("scan_drift_metrics", dict(number_of_bins=None, name="")),
    ("scan_concept_drift_metrics", dict(thresholds={}, number_of_bins=np.int64(4))),
    # Any registered measure for any parameter, the built-in ones that are not the defaults too.
    ("scan_bias_sources", dict(nr_groups=3, continuous_continuous_measure="spearmans",
                               categorical_continuous_measure="epsilonSquare", binary_continuous_measure="rankbiserial")),
    ("scan_bias_sources", dict(nr_groups=3, categorical_categorical_measure="pearsons",
                               binary_continuous_measure="pearsons", continuous_continuous_measure="cramersv")),
    ("scan_bias_sources", dict(auto=True, categorical_categorical_measure="spearmans", minimum_segment_size=8)),
    ("scan_target_leakage", dict(binary_continuous_measure="epsilonSquare")),
    ("scan_target_leakage", dict(categorical_categorical_measure="spearmans")),
    ("scan_demographic_leakage", dict(categorical_continuous_measure="rankbiserial")),
    ("scan_demographic_leakage", dict(continuous_continuous_measure="pointbiserial")),
])
def test_values_the_scans_take_run_to_a_completed_record(recording_db, snapshot, method, kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        getattr(snapshot, method)(**kwargs)
    assert [scan.status.value for scan in scans(recording_db)] == ["completed"]


def test_a_scan_stores_the_further_keywords_json_holds(recording_db, snapshot):
    # A store or a parent pipeline handed on is no value of the stored configuration; NumPy values are
    # stored as plain ones.
    snapshot.scan_drift_metrics(store=Store(), pipeline=Pipeline("parent"), name="mine",
                                number_of_bins=np.int64(5), record_to_db=np.False_)
    (scan,) = scans(recording_db)
    assert scan.status.value == "completed"
    assert scan.config.config["scan_drift_metrics"]["extras"] == {"name": "mine", "number_of_bins": 5,
                                                                  "record_to_db": False}


@pytest.mark.parametrize("method", ["scan_drift_metrics_rca", "scan_concept_drift_metrics_rca"])
def test_a_negative_tree_depth_sets_no_limit(recording_db, snapshot, method):
    def rules(depth):
        found = getattr(snapshot, method)(features=["income"], max_tree_depth=depth, find_most_granular=True)[0]
        return sorted(found["business_rule"])

    unlimited = rules(0)
    assert len(unlimited) > len(rules(1))  # the search goes below the first level when nothing stops it
    assert rules(-2) == rules(-10**30) == unlimited


def test_bias_scans_without_bias_parameters_are_refused_before_they_start(recording_db):
    snapshot = projects.open("arguments").snapshots.create(name="n", dataset=bias_dataset(),
                                                           model=Model(model_fitted=Alternating()))
    for call in (lambda: snapshot.scan_bias_metrics({}), lambda: snapshot.scan_bias_metrics_rca()):
        with pytest.raises(ValueError, match="the snapshot has no bias parameters"):
            call()
    assert scans(recording_db) == []


TAKEN = {"scan_target_drift_metrics": {"thresholds": {}, "record_to_db": True},
         "scan_drift_metrics": {"number_of_bins": 5, "name": "mine"}}

# A misspelt keyword of each scan, the name the scan means and the further arguments it needs.
MISSPELT = [
    ("scan_accuracy_metrics", dict(threshold={}), "thresholds"),
    ("scan_bias_metrics", dict(thresholds={}, metric_filer=["accuracy"]), "metric_filter"),
    ("scan_drift_metrics", dict(featurs=["age"]), "features"),
    ("scan_target_drift_metrics", dict(thresholds={}, threshold={"psi": (0, 0.01)}), "thresholds"),
    ("scan_concept_drift_metrics", dict(thresholds={}, number_of_bin=4), "number_of_bins"),
    ("scan_accuracy_metrics_rca", dict(positive_outcome_label=0), "positive_outcome_class"),
    ("scan_bias_metrics_rca", dict(minimum_segment=5), "minimum_segment_size"),
    ("scan_drift_metrics_rca", dict(depth=2), "max_depth"),
    ("scan_target_drift_metrics_rca", dict(encoder={}), "encoders"),
    ("scan_concept_drift_metrics_rca", dict(max_tree_dept=1), "max_tree_depth"),
    ("scan_bias_sources", dict(nr_group=3), "nr_groups"),
    ("scan_leakage", dict(leak_threshold=0.5), "leakage_threshold"),
    ("scan_target_leakage", dict(min_segment_size=5), "minimum_segment_size"),
    ("scan_demographic_leakage", dict(leakage_treshold=0.5), "leakage_threshold"),
    ("scan_data_issues", dict(range_filter=["age"]), "range_feature_filter"),
    ("scan_expectations", dict(validators=None), "validator"),
]
# The scans that hand further keyword arguments on: their message lists what they hand on.
HANDS_ON = {"scan_drift_metrics", "scan_target_drift_metrics", "scan_drift_metrics_rca", "scan_concept_drift_metrics_rca"}


@pytest.mark.parametrize("method, kwargs, meant", MISSPELT, ids=[m for m, _, _ in MISSPELT])
def test_every_scan_refuses_an_unknown_keyword_by_name_before_it_starts(recording_db, snapshot, method, kwargs, meant):
    wrong = next(k for k in kwargs if k not in REQUIRED.get(method, {}) and k != "thresholds")
    said = f"Snapshot.{method}() got an unexpected keyword argument '{wrong}' (did you mean '{meant}'?)"
    with pytest.raises(TypeError, match=re.escape(said) + ("(: no part of the scan takes it. The further keyword "
                                                           "arguments it hands on are '.*'.)?$" if method in HANDS_ON
                                                           else "$")):
        getattr(snapshot, method)(**kwargs)
    # A keyword close to no name the scan takes is named alone.
    with pytest.raises(TypeError, match=re.escape(f"Snapshot.{method}() got an unexpected keyword argument 'zzz'")):
        getattr(snapshot, method)(zzz=1, **REQUIRED.get(method, {}))
    assert scans(recording_db) == []


@pytest.mark.parametrize("method, kwargs, named", [
    ("scan_concept_drift_metrics_rca", dict(foo=1, max_depth=1), "an unexpected keyword argument 'foo': no part of "
                                                                 "the scan takes it"),
    ("scan_concept_drift_metrics_rca", dict(max_tree_dept=1),
     "an unexpected keyword argument 'max_tree_dept' (did you mean 'max_tree_depth'?): no part of the scan takes it. "
     "The further keyword arguments it hands on are 'inherit_store', 'max_depth', 'max_tree_depth', 'name', "
     "'number_of_bins', 'pipeline', 'record_to_db', 'store'."),
    ("scan_drift_metrics", dict(foo=1, number_of_binz=4),
     "unexpected keyword arguments 'foo', 'number_of_binz' (did you mean 'number_of_bins'?): no part of the scan "
     "takes them"),
])
def test_further_keywords_no_part_takes_are_refused_and_those_a_part_takes_are_handed_on(recording_db, snapshot,
                                                                                         method, kwargs, named):
    with pytest.raises(TypeError, match=re.escape(f"Snapshot.{method}() got {named}")):
        getattr(snapshot, method)(**kwargs)
    assert scans(recording_db) == []
    # Keywords a part does take pass without a word.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        getattr(snapshot, method)(**TAKEN.get(method, {"max_depth": 1}))
    assert [scan.status.value for scan in scans(recording_db)] == ["completed"]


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


@pytest.mark.parametrize("method, kwargs, named", [
    ("scan_accuracy_metrics", dict(thresholds={}, positive_outcome_label="yes"), "positive_outcome_label 'yes'"),
    ("scan_accuracy_metrics", dict(thresholds={}, positive_outcome_label=1, negative_outcome_label=7),
     "negative_outcome_label 7"),
    ("scan_accuracy_metrics_rca", dict(positive_outcome_class=2), "positive_outcome_class 2"),
])
def test_an_accuracy_scan_warns_of_an_outcome_label_no_row_holds_as_the_bias_scan_does(recording_db, method, kwargs,
                                                                                       named):
    plain = projects.open("arguments").snapshots.create(name="a", dataset=bias_dataset(), model=Model(model_fitted=Alternating()))
    with pytest.warns(UserWarning, match=f"^{method}: {named} occurs in no label and no prediction of the dataset, so "
                                         f"no row has that outcome and the metrics that count it have no value. The "
                                         f"labels and predictions hold (0, 1|1, 0).$"):
        getattr(plain, method)(**kwargs)


class Predicts:
    """A model of the caller's own: `yes` where the income is high, `no` elsewhere."""

    def __init__(self, yes, no):
        self.yes, self.no = yes, no

    def predict(self, x):
        return np.where(pd.DataFrame(x)["income"].to_numpy() > 50, self.yes, self.no)


PREDICTION_SCANS = {"scan_accuracy_metrics": lambda s: s.scan_accuracy_metrics({}),
                    "scan_bias_metrics": lambda s: s.scan_bias_metrics({}),
                    "scan_accuracy_metrics_rca": lambda s: s.scan_accuracy_metrics_rca(),
                    "scan_bias_metrics_rca": lambda s: s.scan_bias_metrics_rca(),
                    "scan_bias_sources": lambda s: s.scan_bias_sources(auto=False, nr_groups=3)}


def predicted_dataset(labels):
    """The applicants approved where the income is high, the decisions named by `labels` (yes, no)."""
    data = frame().assign(approved=lambda f: np.where(f["income"] > 50, *labels).astype(object))
    params = BiasParams(protected="gender", privileged="male", unprivileged="female", positive_outcome_label=labels[0],
                        negative_outcome_label=labels[1])
    return kirv.BiasDatasetBuilder.dataset(data, label="approved", bias_params=params, name="decisions"), params


def unshared(caught):
    return [str(w.message) for w in caught if "share no class" in str(w.message)]


@pytest.mark.parametrize("labels, predicted, held", [
    (("1", "0"), (1, 0), "The predictions hold (1, 0|0, 1) and the labels hold ('1', '0'|'0', '1')."),
    ((1, 0), ("yes", "no"), "The predictions hold ('yes', 'no'|'no', 'yes') and the labels hold (1, 0|0, 1)."),
], ids=["numbers for digit texts", "texts for numbers"])
@pytest.mark.parametrize("method", list(PREDICTION_SCANS))
def test_predictions_that_share_no_class_with_the_labels_are_warned_of_once_per_scan(recording_db, method, labels,
                                                                                     predicted, held):
    dataset, params = predicted_dataset(labels)
    snapshot = projects.open("arguments").snapshots.create(name="own", dataset=dataset, bias_params=params,
                                                           model=Model(model_fitted=Predicts(*predicted)))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tables = PREDICTION_SCANS[method](snapshot)
    (said,) = unshared(caught)
    assert re.fullmatch(f"{method}: the predictions share no class with the labels of the dataset, so no prediction "
                        f"equals its label and the metrics that compare them count every prediction wrong. {held}", said)
    if method == "scan_accuracy_metrics":
        # What the warning explains: a model right on every row scores nothing.
        accuracy = tables[1].loc[tables[1]["metric"].map(lambda m: m.__name__) == "accuracy", "metric_value"]
        assert list(accuracy) == [0.0]


@pytest.mark.parametrize("labels, predicted", [((1, 0), (1, 0)), ((1, 0), (1.0, 0.0)), ((1, 0), (True, False)),
                                               (("yes", "no"), ("yes", "no")), (("yes", "no"), ("yes", "yes"))])
def test_predictions_of_the_labels_classes_pass_without_a_word(recording_db, labels, predicted):
    dataset, params = predicted_dataset(labels)
    snapshot = projects.open("arguments").snapshots.create(name="own", dataset=dataset, bias_params=params,
                                                           model=Model(model_fitted=Predicts(*predicted)))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for scan in PREDICTION_SCANS.values():
            scan(snapshot)
    assert unshared(caught) == []


def test_a_pipeline_run_outside_a_scan_warns_in_the_name_of_each_step_that_compares_predictions():
    dataset, params = predicted_dataset(("1", "0"))
    pipeline = DataPipeline(dataset=dataset, bias_params=params, model=Model(model_fitted=Predicts(1, 0)))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        pipeline.run()
    assert [m.split(":")[0] for m in unshared(caught)] == ["CalculateMetricsStep", "DataPipelineKPIsStep"]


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


def dataset_of(x):
    return kirv.SimpleDatasetBuilder.dataset(x, label="t", name="tree rows")


# A tree of every family: over frames, over datasets, the exploratory tree and the bias-source issue trees.
TREES = pytest.mark.parametrize("make", [
    lambda x, **kw: KirvDriftDecisionTreePandas(x, tree_rows(len(x), 1), score_feature="a", **kw),
    lambda x, **kw: KirvConceptDriftDecisionTree(x, tree_rows(len(x), 1), score_feature="a", target_feature="t", **kw),
    lambda x, **kw: KirvDriftDecisionTreeDataset(dataset_of(x), dataset_of(tree_rows(len(x), 1)), score_feature="a",
                                                 **kw),
    lambda x, **kw: KirvEDADecisionTree(x[["a", "b"]], x["t"], **kw),
    lambda x, **kw: ProxyIssueDecisionTree(x[["a", "b"]], x["t"], score_feature="a", **kw),
], ids=["drift tree", "concept drift tree", "dataset drift tree", "exploratory tree", "issue tree"])


def tree_rows(rows=20, seed=0):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"a": rng.normal(size=rows), "b": rng.normal(size=rows), "t": rng.integers(0, 2, rows)})


@TREES
@pytest.mark.parametrize("kwargs, error, message", [
    (dict(max_depth=NAN), TypeError, "max_depth"),
    (dict(max_depth=2.5), TypeError, "max_depth must be a whole number of levels (0 or a negative depth sets no limit), "
                                     "not 2.5 (float)"),
    (dict(max_depth=None), TypeError, "max_depth must be a whole number of levels"),
    (dict(min_samples=NAN), ValueError, "min_samples must be a number of rows (0 or a negative number sets no limit)"),
    (dict(min_samples="2"), TypeError, "min_samples must be a number of rows, not str"),
])
def test_trees_refuse_growth_limits_they_cannot_use(make, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message)):
        make(tree_rows(), **kwargs)


def node_depths(tree):
    """The depth of every node of a grown tree: its node list, or its children node by node."""
    if hasattr(tree, "nodes"):
        return [node.depth for node in tree.nodes]
    depths, todo = [], [tree]
    while todo:
        node = todo.pop()
        depths.append(node.depth)
        todo.extend(node.children or [])
    return depths


@TREES
def test_every_negative_depth_sets_no_limit(make):
    def grown(depth):
        tree = make(tree_rows(200), min_samples=10, max_depth=depth)
        tree.build_decision_tree()
        return sorted(node_depths(tree))

    unlimited = grown(0)
    assert max(unlimited) > 2 and max(grown(2)) == 2  # deep enough for a limit to show, and limits apply
    assert grown(-1) == grown(-5) == grown(-10**30) == unlimited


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


def test_drift_switches_take_booleans_and_none_only(recording_db, snapshot):
    # None leaves each measure its own side; NumPy's booleans are booleans.
    for value in (None, np.False_, True):
        snapshot.scan_drift_metrics(ignore_lower_threshold=value, drift_measures=["psi"])
        snapshot.scan_target_drift_metrics_rca(ignore_lower_threshold=value, drift_measures=["psi"])
    assert [scan.status.value for scan in scans(recording_db)] == ["completed"] * 6
    for value in ("no", 0, [True]):
        with pytest.raises(TypeError, match="scan_drift_metrics: ignore_lower_threshold must be True or False"):
            snapshot.scan_drift_metrics(ignore_lower_threshold=value)
    assert len(scans(recording_db)) == 6


def test_comparison_filters_warn_of_columns_their_check_passes_over(recording_db, snapshot):
    base, comparison = frame(), frame(seed=1, shift=5.0)
    with pytest.warns(UserWarning, match=re.escape(
            "scan_data_issues: the range check passes over 'purpose' of range_feature_filter, which both datasets do "
            "not hold as a continuous feature; it examines 'age', 'income'")):
        issues = snapshot.scan_data_issues(range_feature_filter=["income", "purpose"])[1]
    expected = (["feature_value_below_minimum"] if comparison["income"].min() < base["income"].min() else []) + \
        (["feature_value_above_maximum"] if comparison["income"].max() > base["income"].max() else [])
    assert expected and sorted(issues["name"][issues["feature"] == "income"]) == sorted(expected)


def test_the_protected_column_note_only_when_one_was_removed(recording_db, caplog):
    removed = "Kirv removed the column encoding the protected attribute values"
    model = Model(model_fitted=Alternating())
    plain = projects.open("arguments").snapshots.create(name="plain", dataset=simple_dataset(), model=model)
    with caplog.at_level(logging.WARNING):
        plain.scan_accuracy_metrics({})
    assert removed not in caplog.text
    # A bias dataset keeps its protected attribute apart from the features: the note says so.
    kept_apart = projects.open("arguments").snapshots.create(name="bias", dataset=bias_dataset(), model=model)
    with caplog.at_level(logging.WARNING):
        kept_apart.scan_accuracy_metrics({})
    assert removed in caplog.text


# ---------------------------------------------------------------------------------------------
# Features of the drift family, one-class targets, unfitted models, overridden labels
# ---------------------------------------------------------------------------------------------

FEATURE_SCANS = ["scan_drift_metrics", "scan_drift_metrics_rca", "scan_concept_drift_metrics_rca"]


@pytest.mark.parametrize("method", FEATURE_SCANS)
def test_the_drift_family_warns_of_unknown_features_by_name_and_scans_the_others(recording_db, snapshot, method):
    with pytest.warns(UserWarning, match=re.escape(f"{method}: features names no feature that both datasets hold: "
                                                   "'bogus'; the features both datasets hold are 'age', 'income', "
                                                   "'purpose' (the unknown names are ignored)")):
        _, issues, aggregates = getattr(snapshot, method)(features=["income", "bogus"])
    assert set(aggregates["features"].map(tuple).sum()) == {"income"}
    assert [scan.status.value for scan in scans(recording_db)] == ["completed"]
    with pytest.raises(ValueError, match=re.escape(f"{method}: features names no feature that both datasets hold: "
                                                   "'bogus'")):
        getattr(snapshot, method)(features=["bogus"])
    assert len(scans(recording_db)) == 1


@pytest.mark.parametrize("method", FEATURE_SCANS)
def test_a_column_label_given_as_text_is_named_as_such(recording_db, method):
    def data(seed, shift=0.0):
        rng = np.random.default_rng(seed)
        return pd.DataFrame({7: rng.normal(shift, 1.0, 100), "b": rng.normal(0.0, 1.0, 100),
                             "y": rng.integers(0, 2, 100)})
    build = kirv.SimpleDatasetBuilder.dataset
    snapshot = projects.open("arguments").snapshots.create(
        name="numbered", dataset=build(data(0), label="y", name="first"),
        comparison_dataset=build(data(1, 2.0), label="y", name="second"), model=None)
    with pytest.warns(UserWarning, match=re.escape("'7' (given as str; the label is the int 7); the features both "
                                                   "datasets hold are 7, 'b'")):
        getattr(snapshot, method)(features=["7", "b"])
    assert [scan.status.value for scan in scans(recording_db)] == ["completed"]
    _, issues, _ = getattr(snapshot, method)(features=[7])
    assert set(issues["feature"]) <= {7}


def one_class_dataset():
    return bias_dataset(frame().assign(approved=1), name="approved-only")


ONE_CLASS = "the training target 'approved' holds one class only, 1, so no classifier can be fitted on it"
FITTING_SCANS = {"scan_accuracy_metrics": dict(thresholds={}), "scan_bias_metrics": dict(thresholds={}),
                 "scan_leakage": {}, "scan_bias_sources": dict(auto=False, nr_groups=3)}


@pytest.mark.filterwarnings("ignore:.*occurs in no label")
@pytest.mark.parametrize("model", [lambda: None, DefaultRandomForestClassifier, DefaultXGBoostClassifier],
                         ids=["default model", "random forest", "xgboost"])
@pytest.mark.parametrize("method", list(FITTING_SCANS))
def test_a_model_is_never_fitted_on_a_target_of_one_class(recording_db, method, model):
    if model() is None and method in ("scan_accuracy_metrics", "scan_bias_metrics"):
        pytest.skip("without a model or predictions these scans are refused for that")
    snapshot = projects.open("arguments").snapshots.create(name="one", dataset=one_class_dataset(), model=model(),
                                                           bias_params=BiasParams(**PARAMS))
    with pytest.raises(ValueError, match=re.escape(f"{method}: {ONE_CLASS}")):
        getattr(snapshot, method)(**FITTING_SCANS[method])
    assert scans(recording_db) == []


@pytest.mark.filterwarnings("ignore:.*occurs in no label")
def test_a_fitted_model_scans_a_target_of_one_class(recording_db):
    snapshot = projects.open("arguments").snapshots.create(name="one", dataset=one_class_dataset(),
                                                           model=Model(model_fitted=Alternating()),
                                                           bias_params=BiasParams(**PARAMS))
    snapshot.scan_accuracy_metrics({})
    assert [scan.status.value for scan in scans(recording_db)] == ["completed"]


@pytest.mark.filterwarnings("ignore:.*occurs in no label")
@pytest.mark.parametrize("make, step", [
    (lambda d: DataPipeline(dataset=d, bias_params=BiasParams(**PARAMS)), "FitModelStep"),
    (lambda d: AccuracyMetricsScanPipeline(dataset=d, model=DefaultXGBoostClassifier(),
                                           bias_params=BiasParams(**PARAMS)), "FitModelStep"),
    (lambda d: BiasMetricsScanPipeline(dataset=d, model=DefaultRandomForestClassifier(),
                                       bias_params=BiasParams(**PARAMS)), "FitModelStep"),
], ids=["DataPipeline", "AccuracyMetricsScanPipeline", "BiasMetricsScanPipeline"])
def test_pipelines_made_directly_refuse_to_fit_on_a_target_of_one_class(make, step):
    with pytest.raises(ValueError, match=re.escape(f"{step}: {ONE_CLASS}")):
        make(one_class_dataset()).run()


def fitted_forest():
    model = DefaultRandomForestClassifier()
    two_classes = bias_dataset(frame(seed=7))
    return model.fit(two_classes.features_training, two_classes.target_training)


def baseline_of(dataset, model=None):
    baseline = DataPipeline(dataset=dataset, bias_params=BiasParams(**PARAMS),
                            model=fitted_forest() if model is None else model)
    baseline.run()
    return baseline


class ApprovedOnly(Step):
    """A repair of the caller's own whose training rows are the approved ones alone."""

    def execute(self, log, pipeline, **kwargs):
        d = pipeline.store.dataset
        keep = (d.target_training == 1).to_numpy()
        rows = lambda values: values[keep].reset_index(drop=True)
        pipeline.store.repaired_datasets.append(steps.make_repaired_dataset(
            parent_dataset=d, x_train_r=rows(d.features_training), y_train_r=rows(d.target_training),
            protected_train_r=rows(d.protected_training), x_valid_r=d.features_validation,
            y_valid_r=d.target_validation, protected_valid_r=d.protected_validation, x_test_r=d.features_testing,
            protected_test_r=d.protected_testing, y_test_r=d.target_testing, col=d.col, name="approved only"))


def debias_steps_with_an_unfitted_model(step):
    """A debias pipeline over a two-class baseline whose own model is not fitted yet, running the
    caller's one-class repair, then `step`."""
    baseline = baseline_of(bias_dataset())
    debias = DebiasPipeline(baseline, steps=[ApprovedOnly(), step(baseline)])
    debias.model = DefaultRandomForestClassifier()
    debias.store.issues_summary = pd.DataFrame({"segments": [[]]})
    debias.store.nr_issues_tested, debias.store.all_segment_labels = 0, []
    return debias


REPAIR_FITS = {
    # The library's resampling keeps every class of the training rows: a one-class baseline is
    # refused before anything runs.
    "debias with a repair": (lambda: DebiasPipeline(baseline_of(one_class_dataset()),
                                                    repair_pipeline=RepairResamplePipeline()), "DebiasPipeline"),
    "debias with identify and repair": (
        lambda: DebiasPipeline(baseline_of(one_class_dataset()),
                               identify_pipeline=IdentifyBiasSources(nr_groups=3, group_def=["unsupervised"]),
                               repair_pipeline=RepairResamplePipeline()), "DebiasPipeline"),
    "debias with identify and refit": (
        lambda: DebiasPipeline(baseline_of(one_class_dataset()),
                               identify_pipeline=IdentifyBiasSources(nr_groups=3, group_def=["unsupervised"]),
                               refit=True), "DebiasPipeline"),
    # A repair of the caller's own that leaves one class: refused by the fit on its rows.
    "repair leaving one class": (lambda: DebiasPipeline(baseline_of(bias_dataset()),
                                                        repair_pipeline=RepairResamplePipeline(steps=[ApprovedOnly()])),
                                 "FitRepairedModelStep"),
    "change statistics": (lambda: debias_steps_with_an_unfitted_model(
        lambda baseline: steps.CalculatePipelineChangeStatsStep(baseline_pipeline=baseline)),
        "CalculatePipelineChangeStatsStep"),
    "debias KPIs": (lambda: debias_steps_with_an_unfitted_model(lambda baseline: steps.DebiasPipelineKPIsStep()),
                    "DebiasPipelineKPIsStep"),
}


@pytest.mark.filterwarnings("ignore:.*occurs in no label")
@pytest.mark.parametrize("case", list(REPAIR_FITS))
def test_a_repair_never_fits_a_model_on_a_target_of_one_class(case):
    make, who = REPAIR_FITS[case]
    pipeline = make()
    tail = "" if who == "DebiasPipeline" else r".*"
    with pytest.raises(ValueError, match=re.escape(f"{who}: {ONE_CLASS}") + tail):
        pipeline.run()
    assert pipeline.state.name == "FAILED"
    if who == "DebiasPipeline":  # nothing ran: no segment was labelled, no repair made
        assert pipeline.store.get("segment_masks", None) is None and pipeline.store.repaired_datasets == []


@pytest.mark.filterwarnings("ignore:.*occurs in no label")
def test_the_significance_ranking_of_a_new_snapshot_never_fits_on_a_target_of_one_class(recording_db):
    with pytest.raises(ValueError, match=re.escape(
            f"snapshots.create with enable_significance_calculation=True: {ONE_CLASS}")):
        projects.open("arguments").snapshots.create(name="one", dataset=one_class_dataset(),
                                                    model=DefaultXGBoostClassifier(),
                                                    bias_params=BiasParams(**PARAMS),
                                                    enable_significance_calculation=True)
    assert recording_db.query(SnapshotRecord).all() == []
    # A fitted model ranks the features without a fit.
    snapshot = projects.open("arguments").snapshots.create(name="one", dataset=one_class_dataset(),
                                                           model=fitted_forest(), bias_params=BiasParams(**PARAMS),
                                                           enable_significance_calculation=True)
    assert len(snapshot.significant_features) > 0


@pytest.mark.parametrize("method", ["scan_accuracy_metrics_rca", "scan_bias_metrics_rca"])
def test_the_root_cause_metric_searches_refuse_an_unfitted_model_naming_it_and_how_to_fit_it(recording_db, method):
    model = DefaultRandomForestClassifier()
    snapshot = projects.open("arguments").snapshots.create(name="unfitted", dataset=bias_dataset(), model=model,
                                                           bias_params=BiasParams(**PARAMS))
    said = (f"{method}: the snapshot's model '{model.model_label}' (DefaultRandomForestClassifier) is not fitted, and "
            "the search asks the model as it is for the predictions of each segment. Fit it first: "
            "snapshot.model.fit(snapshot.dataset.features_training, snapshot.dataset.target_training)")
    with pytest.raises(ValueError, match=re.escape(said)):
        getattr(snapshot, method)()
    assert scans(recording_db) == []
    model.fit(snapshot.dataset.features_training, snapshot.dataset.target_training)
    getattr(snapshot, method)()
    assert [scan.status.value for scan in scans(recording_db)] == ["completed"]


SIMPLE_REFUSED = "the dataset is a SimplePandasDataset, which keeps no protected attribute"


def in_debias(identify):
    """`identify` run as the scans run it: under a debias pipeline over a baseline's store."""
    def run(dataset):
        store = Store()
        store.dataset, store.bias_params = dataset, BiasParams(**PARAMS)
        return identify(store=store)
    return run


@pytest.mark.parametrize("make, who", [
    (lambda d: DataPipeline(dataset=d, bias_params=BiasParams(**PARAMS)), "DataPipeline"),
    (lambda d: BiasMetricsScanPipeline(dataset=d, bias_params=BiasParams(**PARAMS), model=Model(model_fitted=Alternating())),
     "BiasMetricsScanPipeline"),
    (lambda d: IdentifyBiasMetricIssuesRCA(dataset=d, bias_params=BiasParams(**PARAMS), model=Model(model_fitted=Alternating())),
     "IdentifyBiasMetricIssuesRCA"),
    (lambda d: in_debias(lambda **kw: IdentifyBiasSources(nr_groups=3, group_def=["unsupervised"], **kw))(d).run(),
     "IdentifyBiasSources"),
    (lambda d: in_debias(IdentifyBiasSourcesAuto)(d).run(), "IdentifyBiasSourcesAuto"),
    (lambda d: in_debias(lambda **kw: IdentifyLeakagePipeline(nr_groups=1, group_def=["unsupervised"], **kw))(d).run(),
     "IdentifyLeakagePipeline"),
])
def test_pipelines_that_compare_protected_groups_say_they_need_a_bias_dataset(make, who):
    with pytest.raises(ValueError, match=re.escape(f"{who}: {SIMPLE_REFUSED}") + ".*kirv.BiasDatasetBuilder.dataset"):
        make(simple_dataset())


def test_a_bias_scan_of_a_simple_dataset_says_how_to_make_a_bias_dataset(recording_db):
    snapshot = projects.open("arguments").snapshots.create(name="plain", dataset=simple_dataset(),
                                                           model=Model(model_fitted=Alternating()),
                                                           bias_params=BiasParams(**PARAMS))
    for method in ("scan_bias_metrics", "scan_bias_metrics_rca", "scan_leakage", "scan_bias_sources"):
        with pytest.raises(ValueError, match=r"does  not contain an appropriate dataset for this scan\. .*"
                                             r"dataset=kirv\.BiasDatasetBuilder\.dataset\(frame"):
            getattr(snapshot, method)(**REQUIRED.get(method, {}))
    assert scans(recording_db) == []


@pytest.mark.parametrize("method, kwargs, warned", [
    ("scan_accuracy_metrics", dict(thresholds={}, positive_outcome_label=0),
     ["positive_outcome_label 0 is not used: the snapshot's bias parameters name the outcomes, and the scan counts "
      "their positive_outcome_label 1"]),
    ("scan_accuracy_metrics", dict(thresholds={}, positive_outcome_label=7, negative_outcome_label="no"),
     ["positive_outcome_label 7 is not used", "negative_outcome_label 'no' is not used: the snapshot's bias parameters "
                                              "name the outcomes, and the scan counts their negative_outcome_label 0"]),
    ("scan_accuracy_metrics_rca", dict(positive_outcome_class=0, negative_outcome_class=1),
     ["positive_outcome_class 0 is not used: the snapshot's bias parameters name the outcomes, and the scan counts "
      "their positive_outcome_label 1", "negative_outcome_class 1 is not used"]),
    # Labels equal to the snapshot's, or left out, say nothing.
    ("scan_accuracy_metrics", dict(thresholds={}, positive_outcome_label=1.0, negative_outcome_label=0), []),
    ("scan_accuracy_metrics_rca", dict(), []),
])
def test_a_label_argument_the_snapshot_overrides_is_warned_of(recording_db, snapshot, method, kwargs, warned):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        issues = getattr(snapshot, method)(**kwargs)[1]
    said = [str(w.message) for w in caught if "is not used" in str(w.message)]
    assert len(said) == len(warned) and all(s.startswith(f"{method}: {w}") for s, w in zip(said, warned))
    # The snapshot's labels are used, as before, and the scan's documentation says so.
    plain = {k: v for k, v in kwargs.items() if not k.startswith(("positive", "negative"))}
    pd.testing.assert_frame_equal(comparable(issues), comparable(getattr(snapshot, method)(**plain)[1]))
    doc = " ".join(inspect.getdoc(getattr(type(snapshot), method)).split())
    assert "only when the snapshot has no bias parameters" in doc and "differs from them is warned of" in doc


def test_a_label_left_out_of_a_snapshot_whose_labels_differ_from_the_defaults_says_nothing(recording_db):
    data = frame().assign(approved=lambda f: np.where(f["approved"] == 1, "yes", "no"))
    params = BiasParams(protected="gender", privileged="male", unprivileged="female", positive_outcome_label="yes",
                        negative_outcome_label="no")
    dataset = kirv.BiasDatasetBuilder.dataset(data, label="approved", bias_params=params, name="yes-no")
    snapshot = projects.open("arguments").snapshots.create(name="y", dataset=dataset, bias_params=params,
                                                           model=Model(model_fitted=Predicts("yes", "no")))
    with warnings.catch_warnings():
        warnings.filterwarnings("error", message=".*is not used")
        snapshot.scan_accuracy_metrics({})
    with pytest.warns(UserWarning, match="positive_outcome_label 1 is not used: .* positive_outcome_label 'yes'"):
        snapshot.scan_accuracy_metrics({}, positive_outcome_label=1)


@pytest.mark.parametrize("run", [lambda s: s.scan_accuracy_metrics({}), lambda s: s.scan_bias_metrics({}),
                                 lambda s: DataPipeline(dataset=s.dataset, bias_params=s.bias_params, model=s.model)],
                         ids=["scan_accuracy_metrics", "scan_bias_metrics", "DataPipeline"])
def test_the_protected_column_note_names_the_attributes_that_hold_the_values(recording_db, caplog, run):
    snapshot = projects.open("arguments").snapshots.create(name="bias", dataset=bias_dataset(),
                                                           model=Model(model_fitted=Alternating()),
                                                           bias_params=BiasParams(**PARAMS))
    with caplog.at_level(logging.WARNING):
        run(snapshot)
    assert re.search(r"protected_train or protected_valid fields of each dataset \(read them as "
                     r"dataset\.protected_training and dataset\.protected_validation\)", caplog.text)


def test_create_documents_that_model_is_required():
    doc = inspect.getdoc(SnapshotManager.create)
    model = inspect.signature(SnapshotManager.create).parameters["model"]
    assert model.default is inspect.Parameter.empty
    assert "`name`, `dataset` and `model` have no default and must\nalways be given (`model=None`" in doc
    assert ":param model: (required)" in doc and "or `model=None`, given explicitly" in doc
