"""The bias-source and leakage scans of a snapshot end to end: what they return, what they record,
what they refuse before they start, and a scan that fails after it started."""
import re
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import FunctionTransformer
from sklearn.tree import DecisionTreeClassifier

import kirv
from kirv import projects, snapshots
from kirv.biasparams import BiasParams
from kirv.datasets.backend import DataBackend
from kirv.datasets.pandas import BiasPandasDataset
from kirv.db.models import Scan, ScanStatus
from kirv.model import Model
from kirv.pipeline import PipelineState
from kirv.pipelines import (IdentifyBiasSources, IdentifyBiasSourcesAuto, IdentifyDemographicLeakagePipeline,
                            IdentifyLeakagePipeline, IdentifyTargetLeakagePipeline)
from recording_support import PARAMS, comparable, finished, outcome_texts, recording_db  # noqa: F401

ROWS = 1000
TRAINING = 800  # the builder's training share of ROWS


def frame(n=ROWS, seed=0):
    """Loan decisions with a planted bias (business loans of women are approved less often) and two
    planted leaks (`leak` is the decision with noise, `female` the protected attribute)."""
    rng = np.random.default_rng(seed)
    gender = rng.choice(["male", "female"], n)
    business = (rng.random(n) < 0.3).astype(int)
    income = rng.normal(50, 10, n)
    approved = ((income - 50) / 10 + rng.normal(size=n) - 1.5 * business * (gender == "female") > 0).astype(int)
    return pd.DataFrame({"income": income, "age": rng.integers(18, 70, n), "business": business,
                         "leak": approved + rng.normal(scale=0.1, size=n), "female": (gender == "female") * 1.0,
                         "gender": gender, "approved": approved})


def tree():
    return Model(model_architecture=DecisionTreeClassifier(max_depth=3, random_state=0))


def dataset(data=None, simple=False):
    data = frame() if data is None else data
    if simple:
        return kirv.SimpleDatasetBuilder.dataset(data.drop(columns=["gender"]), label="approved", name="simple")
    return kirv.BiasDatasetBuilder.dataset(data, label="approved", bias_params=BiasParams(**PARAMS), name="loans")


@pytest.fixture
def project(recording_db):
    return projects.open("sources")


@pytest.fixture
def snapshot(project):
    return project.snapshots.create(name="s", dataset=dataset(), model=tree(), bias_params=BiasParams(**PARAMS))


def stored(session):
    return session.query(Scan).order_by(Scan.start_time).all()


def check_record(scan, frames, kind, others=()):
    segments, issues, aggregates = frames
    assert (scan.status, scan.end_time is not None, scan.type.name) == (ScanStatus.COMPLETED, True, kind)
    # The other pipelines of the scan keep no results of their own.
    assert all(not p.get_issues_output() and not p.get_segments() for p in others)
    assert (len(scan.segments), len(scan.issues), len(scan.issuesaggregate)) == (
        len(segments), len(issues), len(aggregates))


# ---------------------------------------------------------------------------------------------
# Bias sources
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("auto, identify", [(False, IdentifyBiasSources), (True, IdentifyBiasSourcesAuto)])
def test_bias_source_scan_end_to_end(recording_db, snapshot, finished, auto, identify):
    frames = snapshot.scan_bias_sources(auto=auto, nr_groups=3)
    segments, issues, aggregates = frames
    ((_, record, pipelines, name),) = finished
    assert name == "scan_bias_sources" and [type(p).__name__ for p in pipelines] == [
        "DataPipeline", identify.__name__, "DebiasPipeline"]
    assert all(p.state == PipelineState.COMPLETE for p in pipelines)
    reported = pipelines[1]
    assert list(segments["name"]) == [s.name for s in reported.get_segments()]
    assert list(issues["name"]) == [i.name for i in reported.get_issues_output()]
    assert set(aggregates["name"]) >= {"missing_sample", "skewed_unpriv_sample", "low_volume_group",
                                       "limited_features_issue", "proxy_issue", "correlation_issue"}
    # The smallest segment worth examining is 2% of the training rows.
    assert reported.steps[-1].group_threshold == 0.02 * TRAINING
    (scan,) = stored(recording_db)
    assert scan is record
    check_record(scan, frames, "BIAS SOURCES", [pipelines[0], pipelines[2]])
    if auto:
        # The planted segment: business loans, where women are approved less often than men.
        rules = dict(zip(segments["name"], segments["business_rule"]))
        skewed = {rules[s] for s in issues.loc[issues["name"] == "skewed_unpriv_sample", "segment"]}
        assert "`business` > 0.0" in skewed
    else:
        assert list(segments["business_rule"]) == ["kmeans segment 0", "kmeans segment 1", "kmeans segment 2"]


def test_on_the_sample_data_gender_is_no_proxy_of_itself_and_the_summaries_rank_by_strength(recording_db, project,
                                                                                             finished):
    data = kirv.load_sample("credit_decisions").iloc[:2000]
    coded = pd.get_dummies(data, columns=["employment_type", "purpose", "region", "housing"], dtype=float)
    coded["gender"] = (data["gender"] == "male").astype(int)  # kept among the features as a number code
    params = BiasParams(protected="gender", privileged=[1], unprivileged=[0], positive_outcome_label=1,
                        negative_outcome_label=0)
    kept = kirv.BiasDatasetBuilder.dataset(coded, label="approved", id_col=["applicant_id"],
                                           date_col=["application_date"], bias_params=params,
                                           remove_protected_from_features=False, name="coded")
    assert "gender" in kept.feature_names
    snapshot = project.snapshots.create(name="coded", dataset=kept, model=tree(), bias_params=params)
    _, issues, _ = snapshot.scan_bias_sources(auto=True, minimum_segment_size=100)
    assert "gender" not in set(issues["feature"])
    debias = finished[-1][2][2]
    for table, column in ((debias.get_proxy_summary(), "correlation"),
                          (debias.get_corr_summary(), "correlation_difference")):
        assert len(table) > 0 and "gender" not in set(table["feature_name"])
        for _, rows in table.groupby("segment", sort=False):
            strength = rows[column].abs().dropna().to_numpy()
            assert (np.diff(strength) <= 0).all()  # strongest first
    # The clusters take the rows as they come: `credit_history_months` has missing values.
    assert data["credit_history_months"].isna().any()
    segments, _, _ = snapshot.scan_bias_sources(auto=False, nr_groups=4, minimum_segment_size=100)
    assert len(segments) > 0 and [s.status for s in stored(recording_db)] == [ScanStatus.COMPLETED] * 2


def test_bias_source_and_leakage_scans_with_the_default_model(recording_db, project):
    snapshot = project.snapshots.create(name="d", dataset=dataset(frame(300)), model=None,
                                        bias_params=BiasParams(**PARAMS))
    snapshot.scan_bias_sources(auto=True)
    snapshot.scan_leakage()
    assert [s.status for s in stored(recording_db)] == [ScanStatus.COMPLETED] * 2
    assert snapshot.model is None


def test_bias_source_and_leakage_scans_bin_the_finite_values_of_a_feature_with_infinities(recording_db, project):
    data = frame()
    data.loc[[3, 50, 700], "income"] = [np.inf, -np.inf, np.inf]
    # A model that reads infinite values as large finite ones, as the scans' binning must not fail first.
    model = Model(model_architecture=make_pipeline(FunctionTransformer(np.nan_to_num, kw_args=dict(posinf=1e6, neginf=-1e6)),
                                                   DecisionTreeClassifier(max_depth=3, random_state=0)))
    snapshot = project.snapshots.create(name="inf", dataset=dataset(data), model=model, bias_params=BiasParams(**PARAMS))
    snapshot.scan_bias_sources(auto=True)
    _, issues, _ = snapshot.scan_leakage()
    assert [s.status for s in stored(recording_db)] == [ScanStatus.COMPLETED] * 2
    assert set(zip(issues["name"], issues["feature"])) == {("target_leakage_issue", "leak"),
                                                           ("demographic_leakage_issue", "female")}


@pytest.mark.parametrize("bad", [np.inf, -np.inf, np.nan], ids=["inf", "-inf", "nan"])
def test_a_planted_leak_or_proxy_with_an_infinite_value_is_found_as_with_a_missing_one(recording_db, project, bad):
    data = frame()
    data.loc[3, "leak"] = data.loc[5, "female"] = bad
    model = Model(model_architecture=make_pipeline(FunctionTransformer(np.nan_to_num, kw_args=dict(posinf=1e6, neginf=-1e6)),
                                                   DecisionTreeClassifier(max_depth=3, random_state=0)))
    snapshot = project.snapshots.create(name="bad", dataset=dataset(data), model=model, bias_params=BiasParams(**PARAMS))
    leaks = {"scan_leakage": {("target_leakage_issue", "leak"), ("demographic_leakage_issue", "female")},
             "scan_target_leakage": {("target_leakage_issue", "leak")},
             "scan_demographic_leakage": {("demographic_leakage_issue", "female")}}
    for method, expected in leaks.items():
        _, issues, _ = getattr(snapshot, method)()
        assert set(zip(issues["name"], issues["feature"])) == expected, method
    # One group of all the rows: the proxy is measured over the rows of finite values.
    _, issues, _ = snapshot.scan_bias_sources(auto=False, nr_groups=1)
    assert "female" in set(issues.loc[issues["name"] == "proxy_issue", "feature"])


EMPTY_COLUMNS = {"float NaN": lambda n: np.full(n, np.nan), "float inf": lambda n: np.full(n, np.inf),
                 "Int64 NA": lambda n: pd.array([pd.NA] * n, dtype="Int64"),
                 "object None": lambda n: pd.Series([None] * n, dtype=object)}


@pytest.mark.parametrize("empty", list(EMPTY_COLUMNS))
@pytest.mark.parametrize("method, kwargs, found", [
    ("scan_leakage", {}, {("target_leakage_issue", "leak"), ("demographic_leakage_issue", "female")}),
    ("scan_target_leakage", {}, {("target_leakage_issue", "leak")}),
    ("scan_demographic_leakage", {}, {("demographic_leakage_issue", "female")}),
    ("scan_bias_sources", dict(auto=True), None),
    ("scan_bias_sources", dict(auto=False, nr_groups=1), {("proxy_issue", "female")}),
])
def test_a_feature_without_a_usable_value_is_untested_and_the_others_scanned(recording_db, project, caplog, empty,
                                                                            method, kwargs, found):
    data = frame(400)
    data["v"] = EMPTY_COLUMNS[empty](len(data))
    model = Model(model_architecture=make_pipeline(
        FunctionTransformer(np.nan_to_num, kw_args=dict(nan=0.0, posinf=1e6, neginf=-1e6)),
        DecisionTreeClassifier(max_depth=3, random_state=0)))
    snapshot = project.snapshots.create(name="empty", dataset=dataset(data), model=model,
                                        bias_params=BiasParams(**PARAMS))
    _, issues, _ = getattr(snapshot, method)(**kwargs)
    assert [s.status for s in stored(recording_db)] == [ScanStatus.COMPLETED]
    assert "v" not in set(issues["feature"])
    if found is not None:
        assert found <= set(zip(issues["name"], issues["feature"]))
    untested = [r.getMessage() for r in caplog.records
                if r.levelname == "WARNING" and "of 'v' with the" in r.getMessage() and "untested" in r.getMessage()]
    assert untested, "no warning names 'v' untested"


@pytest.mark.parametrize("given, expected", [(None, 0.02 * TRAINING), (0, 0), (25, 25)])
def test_minimum_segment_size_of_the_bias_source_scan(recording_db, snapshot, monkeypatch, given, expected):
    seen = []

    class Spy(IdentifyBiasSourcesAuto):
        def __init__(self, **kwargs):
            seen.append(kwargs)
            super().__init__(**kwargs)

    monkeypatch.setattr(snapshots, "IdentifyBiasSourcesAuto", Spy, raising=False)
    snapshot.scan_bias_sources(auto="yes", minimum_segment_size=given, nr_groups=7)
    (kwargs,) = seen
    assert kwargs["min_cluster_size"] == expected and type(kwargs["min_cluster_size"]) is type(expected)
    assert "nr_groups" not in kwargs and kwargs["train_model_segment"] is False
    assert [m.__name__ for m in kwargs["fit_metrics"]] == ["accuracy", "equal_opportunity"]
    assert kwargs["continuous_continuous_measure"].__name__ == "pearsons"


# ---------------------------------------------------------------------------------------------
# Leakage
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("method, pipeline, leaks", [
    ("scan_leakage", IdentifyLeakagePipeline,
     {("target_leakage_issue", "leak"), ("demographic_leakage_issue", "female")}),
    ("scan_target_leakage", IdentifyTargetLeakagePipeline, {("target_leakage_issue", "leak")}),
    ("scan_demographic_leakage", IdentifyDemographicLeakagePipeline, {("demographic_leakage_issue", "female")}),
])
def test_leakage_scans_report_exactly_the_planted_leaks(recording_db, snapshot, finished, method, pipeline, leaks):
    frames = getattr(snapshot, method)()
    segments, issues, aggregates = frames
    assert set(zip(issues["name"], issues["feature"])) == leaks
    assert list(segments["name"]) == [0] and segments.loc[0, "number_of_samples"] == TRAINING
    ((_, record, pipelines, name),) = finished
    assert name == method and type(pipelines[1 if method == "scan_leakage" else 0]) is pipeline
    assert [type(p).__name__ for p in pipelines] == (
        ["DataPipeline", "IdentifyLeakagePipeline", "DebiasPipeline"] if method == "scan_leakage" else [pipeline.__name__])
    (scan,) = stored(recording_db)
    check_record(scan, frames, "LEAKAGE SOURCES", [pipelines[0], pipelines[2]] if method == "scan_leakage" else [])
    assert {i.issue for i in scan.issues} == {name for name, _ in leaks}


@pytest.mark.parametrize("method, pipeline, keyword", [
    ("scan_leakage", "IdentifyLeakagePipeline", "group_threshold"),
    ("scan_target_leakage", "IdentifyTargetLeakagePipeline", "group_threshold"),
    ("scan_demographic_leakage", "IdentifyDemographicLeakagePipeline", "group_threshold"),
])
def test_every_leakage_scan_tests_groups_of_two_percent_of_the_rows(recording_db, snapshot, monkeypatch, method,
                                                                     pipeline, keyword):
    seen = []
    real = getattr(kirv.pipelines, pipeline)

    class Spy(real):
        def __init__(self, **kwargs):
            seen.append(kwargs)
            super().__init__(**kwargs)

    monkeypatch.setattr(snapshots, pipeline, Spy, raising=False)
    getattr(snapshot, method)(leakage_threshold=0.8, issue_storage_limit=3)
    (kwargs,) = seen
    assert kwargs[keyword] == 0.02 * TRAINING and kwargs["nr_groups"] == 1 and kwargs["group_def"] == ["unsupervised"]
    assert kwargs["issue_storage_limit"] == 3
    threshold = {"scan_target_leakage": "leak_threshold"}.get(method, "issue_threshold")
    assert kwargs[threshold] == 0.8


def test_target_leakage_runs_on_a_simple_dataset(recording_db, project):
    snapshot = project.snapshots.create(name="simple", dataset=dataset(simple=True), model=None)
    segments, issues, _ = snapshot.scan_target_leakage(minimum_segment_size=0)
    assert set(issues["feature"]) == {"leak"}


# ---------------------------------------------------------------------------------------------
# Outcomes named by texts, categories or flags
# ---------------------------------------------------------------------------------------------

OUTCOME_SCANS = {"bias sources": lambda s: s.scan_bias_sources(auto=True, minimum_segment_size=5),
                 "bias sources by clusters": lambda s: s.scan_bias_sources(auto=False, nr_groups=3),
                 "leakage": lambda s: s.scan_leakage(),
                 "target leakage": lambda s: s.scan_target_leakage(),
                 "demographic leakage": lambda s: s.scan_demographic_leakage()}


def outcome_tables(outcomes, positive, negative, name, finished):
    """The tables of every bias-source and leakage scan of the loan decisions with the outcomes
    `outcomes` makes of the 0/1 decisions, and the protected-group summaries of the bias-source scans."""
    data = frame(400)
    data["approved"] = outcomes(data["approved"].to_numpy())
    params = BiasParams(protected="gender", privileged="male", unprivileged="female", positive_outcome_label=positive,
                        negative_outcome_label=negative)
    snapshot = projects.open("outcomes").snapshots.create(
        name=name, dataset=kirv.BiasDatasetBuilder.dataset(data, label="approved", bias_params=params, name=name),
        model=tree(), bias_params=params)
    out = {}
    for scan, call in OUTCOME_SCANS.items():
        out[scan] = [comparable(table) for table in call(snapshot)]
        if scan.startswith("bias sources"):
            debias = finished[-1][2][2]
            out[scan] += [debias.get_sampling_summary(), debias.get_proxy_summary(), debias.get_corr_summary()]
    return out


@pytest.mark.parametrize("outcomes, positive, negative", [
    (outcome_texts("yes", "no"), "yes", "no"),
    (outcome_texts("approved", "rejected"), "approved", "rejected"),  # the positive outcome sorts first
    (outcome_texts("approved", "rejected", "string"), "approved", "rejected"),
    (outcome_texts("approved", "rejected", "category"), "approved", "rejected"),
    (lambda values: values == 1, True, False),
], ids=["texts", "positive first", "string dtype", "categorical", "flags"])
def test_bias_source_and_leakage_scans_on_outcomes_of_another_form_report_the_values_of_the_outcomes_coded_0_1(
        recording_db, finished, outcomes, positive, negative):
    coded = outcome_tables(lambda values: values, 1, 0, "coded", finished)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        other = outcome_tables(outcomes, positive, negative, "other", finished)
    # A group without rows in a small segment has no accuracy, without NumPy's mean of nothing.
    assert [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)] == []
    # Segments and issues to compare, the planted leak among them.
    assert len(coded["bias sources"][0]) > 3 and len(coded["bias sources"][1]) > 3
    assert set(coded["target leakage"][1]["feature"]) == {"leak"}
    for scan, tables in coded.items():
        for want, got in zip(tables, other[scan]):
            pd.testing.assert_frame_equal(got, want, obj=scan)


# ---------------------------------------------------------------------------------------------
# Refusals before the start, and a failure after it
# ---------------------------------------------------------------------------------------------

class SparkDataset(BiasPandasDataset):
    data_backend = DataBackend.SPARK


def spark_dataset():
    x = pd.DataFrame({"a": [1.0, 2.0]})
    return SparkDataset(x_train=x, y_train=pd.Series([0, 1], name="y"), protected_train=pd.Series([0, 1], name="s"),
                        col={"features_col": ["a"], "cat_col": [], "cont_col": ["a"]}, target_name="y",
                        protected_name="s")


# The baseline pipeline's own text first, then what is missing and how to give it.
NO_BIAS_PARAMS = (r"^A DataPipeline object needs bias parameters passed in the bias_params variable\. {}: the snapshot "
                  r"has no bias parameters \(bias_params is None\), .* project\.snapshots\.create\(.*bias_params="
                  r"kirv\.biasparams\.BiasParams\(protected='gender', privileged=.*kirv\.BiasDatasetBuilder")
SIMPLE_REFUSED = ValueError, r"^The snapshot \(class <class '.*SimplePandasDataset'>\) does  not contain an appropriate"


@pytest.mark.parametrize("method, make, kwargs, error, message", [
    ("scan_bias_sources", "simple", {}, *SIMPLE_REFUSED),
    ("scan_leakage", "simple", {}, *SIMPLE_REFUSED),
    ("scan_demographic_leakage", "simple", {}, *SIMPLE_REFUSED),
    ("scan_bias_sources", "spark", {}, NotImplementedError,
     "^scan_bias_sources not implemented for DataBackend.SPARK backend.$"),
    ("scan_target_leakage", "spark", {}, NotImplementedError,
     "^scan_target_leakage not implemented for DataBackend.SPARK backend.$"),
    ("scan_bias_sources", "no training rows", {}, ValueError,
     "^The snapshot contains no training data to scan for bias sources.$"),
    ("scan_bias_sources", "no bias parameters", {}, ValueError, NO_BIAS_PARAMS.format("scan_bias_sources")),
    # The groups are clusters of the training rows (16 of 20 here), and a group is measured only
    # when it has two rows.
    ("scan_bias_sources", "few rows", {}, ValueError,
     "^scan_bias_sources: nr_groups 20 is more than the 16 training rows that are grouped into clusters; a group is "
     "measured on rows apart from those its model is fitted on, so it needs two rows at least: give nr_groups of at "
     "most 15$"),
    ("scan_bias_sources", "few rows", dict(nr_groups=np.int64(17)), ValueError, "nr_groups 17 is more than the 16"),
    ("scan_bias_sources", "few rows", dict(nr_groups=16), ValueError,
     "^scan_bias_sources: nr_groups 16 is as many as the 16 training rows that are grouped into clusters, so each "
     "group could hold a single row; .* give nr_groups of at most 15$"),
    ("scan_bias_sources", "nine rows", dict(nr_groups=None), ValueError,
     r"^scan_bias_sources: nr_groups None \(the clustering's default of 10 groups\) is more than the 9 training rows"),
    ("scan_leakage", "no bias parameters", {}, ValueError, NO_BIAS_PARAMS.format("scan_leakage")),
    # Measure names are checked first: a typo costs no model fit and leaves no scan record.
    ("scan_bias_sources", "bias", dict(continuous_continuous_measure="Pearsons"), ValueError,
     '^Unable to find continuous/continuous correlation  measure "Pearsons"$'),
    ("scan_bias_sources", "bias", dict(binary_continuous_measure="pb", categorical_categorical_measure="cv"), ValueError,
     '^Unable to find categorical/categorical correlation measure "cv"$'),
    ("scan_target_leakage", "bias", dict(categorical_categorical_measure="cv"), ValueError,
     '^Unable to find categorical/categorical correlation measure "cv"$'),
    ("scan_demographic_leakage", "bias", dict(categorical_continuous_measure="rb"), ValueError,
     '^Unable to find categorical/continuous correlation  measure "rb"$'),
    ("scan_demographic_leakage", "bias", dict(binary_continuous_measure=3), ValueError,
     '^Unable to find binary/continuous correlation measure "3"$'),
    ("scan_leakage", "bias", dict(leakage_threshold="high"), TypeError,
     "^scan_leakage: leakage_threshold must be a number .*, not str$"),
    ("scan_leakage", "bias", dict(leakage_threshold=None), TypeError, "leakage_threshold must be a number .*NoneType$"),
    ("scan_target_leakage", "bias", dict(leakage_threshold=True), TypeError, "leakage_threshold must be a number"),
    ("scan_target_leakage", "bias", dict(minimum_segment_size="10"), TypeError,
     "^`minimum_segment_size` must be a number of rows, not str$"),
    ("scan_bias_sources", "bias", dict(minimum_segment_size=True), TypeError,
     "^`minimum_segment_size` must be a number of rows, not bool$"),
])
def test_refusals_come_before_the_scan_starts(recording_db, project, method, make, kwargs, error, message):
    model = tree()
    params = None if make == "no bias parameters" else BiasParams(**PARAMS)
    data = {"simple": lambda: dataset(simple=True), "spark": spark_dataset,
            "few rows": lambda: dataset(frame(n=20)), "nine rows": lambda: dataset(frame(n=12)),
            "no training rows": lambda: kirv.BiasDatasetBuilder.dataset(
                frame(), label="approved", bias_params=BiasParams(**PARAMS), name="v", train_valid_test_splits=[0.0, 1.0, 0.0])}
    made = data.get(make, dataset)()
    snapshot = project.snapshots.create(name="r", dataset=made, model=model, bias_params=params)
    with pytest.raises(error, match=message):
        getattr(snapshot, method)(**kwargs)
    assert stored(recording_db) == [] and model.model_fitted is None


@pytest.mark.parametrize("method, rows, kwargs", [
    ("scan_bias_sources", "training rows", {}),
    ("scan_bias_metrics", "validation rows", dict(thresholds={"equal_opportunity": (-0.1, 0.1)})),
    ("scan_bias_metrics_rca", "validation rows", {}),
])
@pytest.mark.parametrize("present, absent", [("male", "unprivileged group 'female'"),
                                             ("female", "privileged group 'male'")])
def test_a_protected_attribute_of_one_group_is_refused_before_the_scan_starts(recording_db, project, method, rows,
                                                                               kwargs, present, absent):
    model = tree()
    with pytest.warns(UserWarning, match="occurs in no row of the protected column 'gender'"):
        one_group = dataset(frame().assign(gender=present))
    snapshot = project.snapshots.create(name="one group", dataset=one_group, model=model,
                                        bias_params=BiasParams(**PARAMS))
    message = (f"^{method}: the protected attribute 'gender' holds no row of the {absent} among the {rows} "
               f"\\(the values there: \\['{present}'\\]\\)")
    with pytest.raises(ValueError, match=message):
        getattr(snapshot, method)(**kwargs)
    assert stored(recording_db) == [] and model.model_fitted is None


@pytest.mark.parametrize("method, kwargs", [
    ("scan_bias_sources", {}),
    ("scan_bias_metrics", dict(thresholds={"equal_opportunity": (-0.1, 0.1)})),
    ("scan_bias_metrics_rca", {}),
])
def test_a_dataset_made_without_bias_parameters_is_named_as_the_cause_of_the_refusal(recording_db, project, method,
                                                                                     kwargs):
    model = tree()
    with pytest.warns(UserWarning, match="No bias parameters were given"):
        made = kirv.BiasDatasetBuilder.dataset(frame(), label="approved", name="no params")
    snapshot = project.snapshots.create(name="no params", dataset=made, model=model, bias_params=BiasParams(**PARAMS))
    with pytest.raises(ValueError) as refused:
        getattr(snapshot, method)(**kwargs)
    assert re.search(r"the protected attribute 'gender' holds no row of the privileged group 'male' nor of the "
                     r"unprivileged group 'female' .*\(the values there: \[0, 1\]\).*; the dataset's protected "
                     r"attribute is 'protected_feature\d{4}', not 'gender' \(a dataset made without bias_params .*\): "
                     r"make the dataset with bias_params=BiasParams\(protected='gender', ...\)$", str(refused.value))
    assert stored(recording_db) == [] and model.model_fitted is None


def proxy_frame(n=400, seed=0):
    """A protected attribute of 0 and 1 (`race`) and a perfect proxy of it (`zip`)."""
    rng = np.random.default_rng(seed)
    race = rng.integers(0, 2, n)
    income = rng.normal(50, 10, n)
    approved = ((income - 50) / 10 + rng.normal(size=n) - race > 0).astype(int)
    return pd.DataFrame({"income": income, "zip": race, "race": race, "approved": approved})


RACE = dict(protected="race", privileged=[1], unprivileged=[0], positive_outcome_label=1, negative_outcome_label=0)
OTHER_PROTECTED = (r"^{}: the bias parameters name the protected attribute 'race', but the dataset's protected "
                   r"attribute is 'protected_feature\d{{4}}', and 'race' is one of its other columns: every measure of "
                   r"the protected attribute would read the values of 'protected_feature\d{{4}}', not those of 'race' "
                   r"\(a dataset made without bias_params .*\): make the dataset with "
                   r"bias_params=BiasParams\(protected='race', \.\.\.\)$")


@pytest.mark.parametrize("method, kwargs", [
    ("scan_leakage", {}),
    ("scan_demographic_leakage", {}),
    ("scan_bias_sources", {}),
    ("scan_bias_metrics", dict(thresholds={"equal_opportunity": (-0.1, 0.1)})),
    ("scan_bias_metrics_rca", {}),
])
@pytest.mark.parametrize("made_with_params", [False, True], ids=["dataset without bias_params", "dataset with them"])
def test_a_snapshot_naming_another_protected_attribute_than_its_dataset_is_refused(recording_db, project, method,
                                                                                  kwargs, made_with_params):
    data = proxy_frame()
    assert data["zip"].corr(data["race"]) == 1  # the proxy any leakage scan should find
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        made = kirv.BiasDatasetBuilder.dataset(data, label="approved", name="proxy",
                                               bias_params=BiasParams(**RACE) if made_with_params else None)
    # The stand-in column holds both groups, so nothing else stops the scan.
    assert set(made.protected_training) == {0, 1}
    model = tree()
    model.fit(made.features_training, made.target_training)  # the root-cause search asks a fitted model
    fitted = model.model_fitted
    snapshot = project.snapshots.create(name="proxy", dataset=made, model=model, bias_params=BiasParams(**RACE))
    if not made_with_params:
        with pytest.raises(ValueError, match=OTHER_PROTECTED.format(method)):
            getattr(snapshot, method)(**kwargs)
        assert stored(recording_db) == [] and model.model_fitted is fitted
        return
    _, issues, _ = getattr(snapshot, method)(**kwargs)
    assert [s.status for s in stored(recording_db)] == [ScanStatus.COMPLETED]
    if "leakage" in method:
        assert ("demographic_leakage_issue", "zip") in set(zip(issues["name"], issues["feature"]))


def test_only_the_scans_that_compare_the_groups_need_bias_parameters(recording_db, project):
    # The demographic scan reads the protected column of the dataset itself.
    snapshot = project.snapshots.create(name="no params", dataset=dataset(), model=tree())
    for method in ("scan_bias_sources", "scan_leakage"):
        with pytest.raises(ValueError, match=NO_BIAS_PARAMS.format(method)):
            getattr(snapshot, method)()
    assert stored(recording_db) == []
    _, issues, _ = snapshot.scan_demographic_leakage()
    assert set(issues["feature"]) == {"female"}
    assert [s.status for s in stored(recording_db)] == [ScanStatus.COMPLETED]


@pytest.mark.parametrize("copies", [1, 4], ids=["distinct rows", "repeated rows"])
def test_the_number_of_groups_a_refusal_offers_gives_a_completed_scan(recording_db, project, copies):
    # 16 training rows, distinct or drawn from 5 kinds of identical rows: asked for as many groups
    # as rows, the scan is refused before it starts; the number it offers gives groups it can
    # measure (never more than the kinds of rows).
    data = frame(n=20, seed=1)
    data = pd.concat([data.iloc[:5]] * 4, ignore_index=True) if copies == 4 else data
    made = dataset(data)
    rows, kinds = len(made.features_training), len(made.features_training.drop_duplicates())
    assert rows == 16 and (kinds == 16) == (copies == 1)
    snapshot = project.snapshots.create(name="tiny", dataset=made, model=tree(), bias_params=BiasParams(**PARAMS))
    with pytest.raises(ValueError, match="give nr_groups of at most") as refused:
        snapshot.scan_bias_sources(nr_groups=rows)
    assert stored(recording_db) == []
    offered = int(str(refused.value).rsplit(" ", 1)[1])
    segments, _, _ = snapshot.scan_bias_sources(nr_groups=offered)
    assert [s.status for s in stored(recording_db)] == [ScanStatus.COMPLETED]
    assert 1 <= len(segments) <= min(offered, kinds)


class Failing:
    def fit(self, x, y):
        raise RuntimeError("cannot fit")


def test_a_scan_that_fails_after_it_started_is_recorded_failed(recording_db, project):
    snapshot = project.snapshots.create(name="f", dataset=dataset(), model=Model(model_architecture=Failing()),
                                        bias_params=BiasParams(**PARAMS))
    with pytest.raises(RuntimeError, match="cannot fit"):
        snapshot.scan_bias_sources(auto=True)
    (scan,) = stored(recording_db)
    assert (scan.status, scan.end_time is not None, scan.issues) == (ScanStatus.FAILED, True, [])
