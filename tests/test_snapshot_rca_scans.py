"""The root-cause scans of a snapshot: what each checks before it starts, what it hands its pipeline,
and, end to end on the sample data, the planted bias and shift it finds and the scan records."""
import numpy as np
import pandas as pd
import pytest

import kirv
from kirv import projects, snapshots
from kirv.biasparams import BiasParams
from kirv.datasets.backend import DataBackend
from kirv.datasets.pandas.base_pandas_dataset import query_eval
from kirv.db.models import Scan, ScanStatus
from kirv.drift_measures import CONCEPT_DRIFT_MEASURES, DRIFT_MEASURES
from kirv.model import DefaultXGBoostClassifier, Model as UserModel, PrecalculatedModel
from rca_support import ODD_NAMES, SAMPLE_PARAMS, coded_sample, named_back, sample_dataset
from recording_support import (PARAMS, FakePipeline, bias_dataset, finished, frame, recording_db,  # noqa: F401
                               simple_dataset)

RCA = ["IdentifyAccuracyMetricIssuesRCA", "IdentifyBiasMetricIssuesRCA", "IdentifyFeatureDriftIssuesRCA",
       "IdentifyTargetDriftIssuesRCA", "IdentifyConceptDriftIssuesRCA"]


@pytest.fixture
def project(recording_db):
    return projects.open("rca")


@pytest.fixture
def stand_ins(monkeypatch):
    """Every root-cause pipeline replaced by a recording stand-in."""
    FakePipeline.created.clear()
    for name in RCA:
        monkeypatch.setattr(snapshots, name, type(name, (FakePipeline,), {}), raising=False)


class Fixed:
    def predict(self, x):
        return (x["income"] > 50).astype(int).to_numpy()


def scans(session):
    return session.query(Scan).order_by(Scan.start_time).all()


def two(project, **kwargs):
    return project.snapshots.create(name="s", dataset=bias_dataset(), model=UserModel(model_fitted=Fixed()),
                                    comparison_dataset=bias_dataset(frame(seed=1, shift=5.0), name="later"), **kwargs)


@pytest.mark.parametrize("method, pipeline, scan_type, expected", [
    ("scan_accuracy_metrics_rca", "IdentifyAccuracyMetricIssuesRCA", "ACCURACY METRICS RCA",
     dict(threshold_lookup=None, ignore_lower_threshold=False, ignore_upper_threshold=True, min_segment_size=None,
          find_most_granular=False, encoders=None, issue_storage_limit=10000)),
    ("scan_bias_metrics_rca", "IdentifyBiasMetricIssuesRCA", "BIAS METRICS RCA",
     dict(ignore_lower_threshold=True, ignore_upper_threshold=False, metric_filter=None)),
    ("scan_drift_metrics_rca", "IdentifyFeatureDriftIssuesRCA", "DRIFT METRICS RCA",
     dict(threshold_lower=0.0, threshold_upper=0.2, ignore_lower_threshold=None, ignore_upper_threshold=None,
          features=None)),
    ("scan_target_drift_metrics_rca", "IdentifyTargetDriftIssuesRCA", "DRIFT METRICS RCA",
     dict(threshold_lower=0.0, threshold_upper=0.2, ignore_lower_threshold=None, ignore_upper_threshold=None)),
    ("scan_concept_drift_metrics_rca", "IdentifyConceptDriftIssuesRCA", "CONCEPT DRIFT METRICS RCA",
     dict(threshold_lower=0.0, threshold_upper=0.2, features=None, ignore_lower_threshold=True,
          ignore_upper_threshold=False)),
])
def test_scans_hand_their_pipelines_the_arguments(recording_db, project, stand_ins, finished, method, pipeline,
                                                  scan_type, expected):
    snapshot = two(project, bias_params=BiasParams("gender", "male", "female", 1, 0))
    getattr(snapshot, method)()
    made = FakePipeline.created[-1]
    assert type(made).__name__ == pipeline
    for key, value in expected.items():
        assert made.kwargs[key] == value, key
    if "Metric" in pipeline:
        assert made.kwargs["model"] is snapshot.model and made.kwargs["dataset"] is snapshot.dataset
    else:
        assert (made.kwargs["base_dataset"], made.kwargs["comparison_dataset"]) == (snapshot.dataset,
                                                                                 snapshot.comparison_dataset)
        registry = CONCEPT_DRIFT_MEASURES if "Concept" in pipeline else DRIFT_MEASURES
        assert made.kwargs["drift_measures"] is registry
    assert [s.type.name for s in scans(recording_db)] == [scan_type] and finished[-1][3] == method


def test_accuracy_scan_makes_bias_parameters_only_when_the_snapshot_has_none(project, stand_ins):
    snapshot = two(project)
    snapshot.scan_accuracy_metrics_rca(positive_outcome_class=0, negative_outcome_class=1)
    made = FakePipeline.created[-1].kwargs["bias_params"]
    assert (made.positive_outcome_label, made.negative_outcome_label, made.privileged, made.protected) == (0, 1, None, None)
    own = BiasParams("gender", "male", "female", 1, 0)
    with_params = two(project, bias_params=own)
    with_params.scan_accuracy_metrics_rca(positive_outcome_class=0)
    assert FakePipeline.created[-1].kwargs["bias_params"] is own


def test_feature_scans_take_the_significant_features_and_further_keywords(project, stand_ins):
    snapshot = two(project, significant_features=["age", "income"])
    snapshot.scan_drift_metrics_rca(drift_measures=["kolmogorov_smirnov", "psi", "psi"], max_tree_depth=3)
    kwargs = FakePipeline.created[-1].kwargs
    assert kwargs["features"] is snapshot.significant_features and kwargs["max_tree_depth"] == 3
    assert [m.__name__ for m in kwargs["drift_measures"]] == ["psi", "kolmogorov_smirnov"]
    snapshot.scan_concept_drift_metrics_rca(features=["age"])
    assert FakePipeline.created[-1].kwargs["features"] == ["age"]


def spark(monkeypatch, dataset):
    monkeypatch.setattr(type(dataset), "data_backend", property(lambda self: DataBackend.SPARK))


@pytest.mark.parametrize("case, error, message", [
    ("accuracy without a model", ValueError, "Unable to scan for accuracy issues on this snapshot as it has no model."),
    ("bias on a simple dataset", ValueError, "does  not contain an appropriate dataset for this scan."),
    ("bias without a model", ValueError, "Unable to scan for bias issues on this snapshot as it has no model."),
    ("concept without a comparison", ValueError, "that does not have two datasets"),
    ("concept on another backend", NotImplementedError,
     "scan_concept_drift_metrics_rca not implemented for DataBackend.SPARK backend."),
    ("drift without a comparison", ValueError, "A RCAFeatureDriftSegmentsStep object needs base and comparison"),
    ("unknown measures", ValueError, "No appplicable drift measures available."),
    ("a keyword given twice", TypeError, "multiple values for keyword argument 'threshold_lower'"),
    ("both sides ignored", ValueError, "Both thresholds cannot be ignored."),
    ("a size as text", TypeError, "`minimum_segment_size` must be a whole number of rows, not str"),
    ("a fractional size", TypeError, "`minimum_segment_size` must be a whole number of rows, not 10.5"),
    ("a NaN size", ValueError, "`minimum_segment_size` is NaN"),
    ("encoders not a dictionary", TypeError, "`encoders` must be a dictionary from feature names to label encoders"),
    ("an encoder without inverse", TypeError, "`encoders` entry 'purpose' is no label encoder"),
])
def test_refusals_come_before_the_scan_starts(recording_db, project, monkeypatch, case, error, message):
    model = UserModel(model_fitted=Fixed())
    if case == "accuracy without a model":
        call = project.snapshots.create(name="m", dataset=bias_dataset(), model=None).scan_accuracy_metrics_rca
    elif case == "bias on a simple dataset":
        call = project.snapshots.create(name="m", dataset=simple_dataset(), model=model).scan_bias_metrics_rca
    elif case == "bias without a model":
        call = project.snapshots.create(name="m", dataset=bias_dataset(), model=None).scan_bias_metrics_rca
    elif case == "concept without a comparison":
        call = project.snapshots.create(name="m", dataset=bias_dataset(), model=None).scan_concept_drift_metrics_rca
    elif case == "concept on another backend":
        snapshot = project.snapshots.create(name="m", dataset=bias_dataset(), model=None)
        spark(monkeypatch, snapshot.dataset)
        call = snapshot.scan_concept_drift_metrics_rca
    elif case == "drift without a comparison":
        call = project.snapshots.create(name="m", dataset=bias_dataset(), model=None).scan_drift_metrics_rca
    elif case == "unknown measures":
        call = lambda: two(project).scan_target_drift_metrics_rca(drift_measures=["nope"])  # noqa: E731
    elif case == "a keyword given twice":
        call = lambda: two(project).scan_drift_metrics_rca(threshold_lower=0.1)  # noqa: E731
    elif case == "both sides ignored":
        call = lambda: two(project).scan_bias_metrics_rca(ignore_upper_threshold=True)  # noqa: E731
    else:
        method, given = {
            "a size as text": ("scan_accuracy_metrics_rca", dict(minimum_segment_size="10")),
            "a fractional size": ("scan_drift_metrics_rca", dict(minimum_segment_size=10.5)),
            "a NaN size": ("scan_concept_drift_metrics_rca", dict(minimum_segment_size=float("nan"))),
            "encoders not a dictionary": ("scan_drift_metrics_rca", dict(encoders=5)),
            "an encoder without inverse": ("scan_bias_metrics_rca", dict(encoders={"purpose": 5})),
        }[case]
        call = lambda: getattr(two(project), method)(**given)  # noqa: E731
    with pytest.raises(error, match=message.replace(".", r"\.").replace("(", r"\(")):
        call()
    assert scans(recording_db) == []


def test_a_scan_that_fails_is_recorded_as_failed(recording_db, project):
    class Broken:
        def predict(self, x):
            raise RuntimeError("no predictions today")

    snapshot = project.snapshots.create(name="b", dataset=bias_dataset(), model=UserModel(model_fitted=Broken()))
    with pytest.raises(RuntimeError, match="no predictions today"):
        snapshot.scan_accuracy_metrics_rca()
    (scan,) = scans(recording_db)
    assert scan.status == ScanStatus.FAILED and scan.end_time is not None


def test_sample_data_bias_and_shift_are_found(recording_db, project):
    data, encoders = coded_sample()
    params = SAMPLE_PARAMS
    first, second = sample_dataset(data.iloc[:2000], name="first"), sample_dataset(data.iloc[2000:], name="second")
    model = DefaultXGBoostClassifier()
    model.model_architecture.set_params(n_jobs=1)
    model.fit(first.features, first.target)
    snapshot = project.snapshots.create(name="halves", dataset=second, comparison_dataset=first, model=model,
                                        bias_params=params)
    segments, issues, aggregates = snapshot.scan_bias_metrics_rca(
        {"demographic_parity": (-0.2, 0.2)}, metric_filter=["demographic_parity"], minimum_segment_size=20,
        encoders=encoders)
    biased = segments[segments["name"].isin(issues["segment"])]["business_rule"]
    assert any('`purpose`  == "business"' in rule for rule in biased)
    segments, issues, aggregates = snapshot.scan_drift_metrics_rca(
        {"psi": (0.0, 0.1)}, drift_measures=["psi"], minimum_segment_size=200, encoders=encoders)
    whole = segments.loc[segments["business_rule"] == "all", "name"].item()
    assert set(issues.loc[issues["segment"] == whole, "feature"]) == {"income", "loan_amount", "employment_type",
                                                                      "purpose"}
    first_scan, second_scan = scans(recording_db)
    assert (first_scan.status, second_scan.status) == (ScanStatus.COMPLETED, ScanStatus.COMPLETED)
    assert len(second_scan.segments) == len(segments) and len(second_scan.issues) == len(issues)
    assert isinstance(aggregates, pd.DataFrame) and list(aggregates["name"]) == ["feature_drift_RCA_above_threshold"]


def gappy(seed, shift=0.0):
    """Missing incomes in every fourth row, and a boolean column that is not declared categorical."""
    data = frame(400, seed=seed, shift=shift)
    data.loc[::4, "income"] = float("nan")
    data["member"] = data["age"] > 40
    return data


@pytest.mark.parametrize("method, kwargs", [
    ("scan_drift_metrics_rca", dict(drift_measures=["psi", "jensen_shannon"])),
    ("scan_target_drift_metrics_rca", {}),
    ("scan_concept_drift_metrics_rca", {}),
    ("scan_accuracy_metrics_rca", dict(thresholds={"accuracy": (0.9, 1.0)}, metric_filter=["accuracy"])),
])
def test_segments_hold_the_rows_their_rules_select(recording_db, project, method, kwargs):
    declared = ["purpose", "gender"]
    snapshot = project.snapshots.create(
        name="gaps", dataset=bias_dataset(gappy(0), cat_col=declared), model=UserModel(model_fitted=Fixed()),
        comparison_dataset=bias_dataset(gappy(1, shift=5.0), name="later", cat_col=declared))
    assert "member" in snapshot.dataset.continuous_features
    segments, _, _ = getattr(snapshot, method)(minimum_segment_size=20, find_most_granular=True, **kwargs)
    rules = segments["raw_business_rule"].tolist()
    # The side above a cut of `income`, which holds the rows without an income as the split scored it.
    assert any("not `income` <=" in rule for rule in rules)
    features = snapshot.dataset.features.reset_index(drop=True)
    if "accuracy" in method:
        features = snapshot.dataset.features_validation.reset_index(drop=True)
    for rule, mask in zip(rules, segments["mask"]):
        if rule:
            assert (np.asarray(query_eval(features, rule)) == np.asarray(mask, bool)).all(), rule


class ByAge:
    def predict(self, x):
        return (x["age"] > 40).astype(int).to_numpy()


def planted(seed, rows=1200, *, drift=False, concept=False):
    """Incomes missing in one row of six; the target follows age everywhere but where no income is
    given (a coin there), or, with `concept`, is the opposite there. With `drift` the rows without an
    income are all old."""
    rng = np.random.default_rng(seed)
    data = frame(rows, seed=seed)
    gap = rng.random(rows) < 1 / 6
    data.loc[gap, "income"] = np.nan
    data["approved"] = (data["age"] > 40).astype(int)
    if concept:
        data.loc[gap, "approved"] = 1 - data.loc[gap, "approved"]
    elif not drift:
        data.loc[gap, "approved"] = rng.integers(0, 2, int(gap.sum()))
    if drift:
        data.loc[gap, "age"] = rng.integers(60, 70, int(gap.sum()))
    return data


@pytest.mark.parametrize("method, kwargs, later", [
    ("scan_accuracy_metrics_rca", dict(thresholds={"accuracy": (0.8, 1.0)}, metric_filter=["accuracy"]), {}),
    ("scan_drift_metrics_rca", dict(drift_measures=["psi"], features=["age"]), dict(drift=True)),
    ("scan_concept_drift_metrics_rca", dict(features=["age"]), dict(concept=True)),
])
def test_weakness_in_rows_without_a_value_is_found(recording_db, project, method, kwargs, later):
    base = planted(0)
    snapshot = project.snapshots.create(
        name="gaps", dataset=bias_dataset(base), model=UserModel(model_fitted=ByAge()),
        comparison_dataset=bias_dataset(planted(1, **later), name="later"))
    segments, issues, _ = getattr(snapshot, method)(minimum_segment_size=50, **kwargs)
    features = snapshot.dataset.features
    if "accuracy" in method:
        features = snapshot.dataset.features_validation
    features = features.reset_index(drop=True)
    gap = features["income"].isna().to_numpy()
    found = segments[segments["name"].isin(issues["segment"])]
    assert len(found), "no issue reported"
    # A reported segment holds (nearly) every row without an income, at least twice as densely as
    # they lie among all rows.
    held = [np.asarray(m, bool) for m in found["mask"]]
    assert any((m & gap).sum() >= 0.95 * gap.sum() and (m & gap).mean() >= 2 * gap.mean() * m.mean() for m in held)
    for rule, mask in zip(segments["raw_business_rule"], segments["mask"]):
        # A mask selects its rows in pandas, by position or by label.
        assert isinstance(mask, np.ndarray) and mask.dtype == bool and len(mask) == len(features)
        assert features.loc[mask].equals(features[mask])
        if rule:
            assert features[mask].equals(features[query_eval(features, rule)]), rule


def test_recorded_predictions_are_scanned_through_a_precalculated_model(recording_db, project):
    rows = frame(300, seed=4).assign(decision=lambda f: (f["income"] > 50).astype(int))
    recorded = bias_dataset(rows, prediction="decision")
    refused = project.snapshots.create(name="recorded", dataset=recorded, model=None, bias_params=BiasParams(**PARAMS))
    with pytest.raises(ValueError, match="has no model") as e:
        refused.scan_bias_metrics_rca()
    assert "PrecalculatedModel" in "".join(e.value.__notes__)
    model = PrecalculatedModel(rows[["age", "income", "purpose", "decision"]], "decision")
    snapshot = project.snapshots.create(name="looked up", dataset=recorded, model=model,
                                        bias_params=BiasParams(**PARAMS))
    snapshot.scan_accuracy_metrics_rca(thresholds={"accuracy": (0.99, 1.0)}, metric_filter=["accuracy"],
                                       minimum_segment_size=20)
    assert [s.status for s in scans(recording_db)] == [ScanStatus.COMPLETED]


def cities(seed, rows=3000, *, drift=False):
    """Five cities, none given in about one row of ten; the target follows age, except where no city
    is given (a coin there). With `drift` the rows without a city are all old."""
    rng = np.random.default_rng(seed)
    data = frame(rows, seed=seed).assign(
        city=rng.choice(["north", "south", "east", "west", "centre"], rows).astype(object))
    gap = rng.random(rows) < 0.1
    data.loc[gap, "city"] = None
    data["approved"] = (data["age"] > 40).astype(int)
    if drift:
        data.loc[gap, "age"] = rng.integers(60, 70, int(gap.sum()))
    else:
        data.loc[gap, "approved"] = rng.integers(0, 2, int(gap.sum()))
    return data


@pytest.mark.parametrize("method, kwargs, later", [
    ("scan_accuracy_metrics_rca", dict(thresholds={"accuracy": (0.8, 1.0)}, metric_filter=["accuracy"]), {}),
    ("scan_drift_metrics_rca", dict(drift_measures=["psi"], features=["age"]), dict(drift=True)),
])
def test_weakness_in_rows_without_a_category_is_found(recording_db, project, method, kwargs, later):
    snapshot = project.snapshots.create(
        name="cities", dataset=bias_dataset(cities(0), cat_col=["city"]), model=UserModel(model_fitted=ByAge()),
        comparison_dataset=bias_dataset(cities(1, **later), name="later", cat_col=["city"]))
    segments, issues, _ = getattr(snapshot, method)(minimum_segment_size=50, **kwargs)
    features = snapshot.dataset.features_validation if "accuracy" in method else snapshot.dataset.features
    gap = features["city"].isna().to_numpy()
    found = segments[segments["name"].isin(issues["segment"])]
    # A reported segment is exactly the rows without a city, listed under the test itself.
    exact = found[[bool((np.asarray(m, bool) == gap).all()) for m in found["mask"]]]
    assert len(exact) and set(exact["business_rule"]) == {"`city`.isna()"}
    for rule, mask in zip(segments["raw_business_rule"], segments["mask"]):
        if rule:
            assert (query_eval(features.reset_index(drop=True), rule) == np.asarray(mask, bool)).all(), rule


@pytest.mark.parametrize("method, kwargs, grown_on", [
    ("scan_accuracy_metrics_rca", dict(thresholds={"accuracy": (0.8, 1.0)}, metric_filter=["accuracy"]),
     "validation"),
    ("scan_drift_metrics_rca", dict(drift_measures=["psi"], features=["age"]), "all"),
])
@pytest.mark.parametrize("splits", [None, (0.6, 0.3, 0.1)])
def test_the_users_own_rows_of_a_segment(recording_db, project, method, kwargs, grown_on, splits):
    from kirv.utils import split_dataset

    # The user's frame, shuffled, under labels of its own.
    user = cities(0).sample(frac=1.0, random_state=7)
    user.index = pd.Index([f"applicant-{i}" for i in np.random.default_rng(8).permutation(len(user))])
    given = {} if splits is None else {"train_valid_test_splits": splits}
    snapshot = project.snapshots.create(
        name="own", dataset=bias_dataset(user, cat_col=["city"], **given), model=UserModel(model_fitted=ByAge()),
        comparison_dataset=bias_dataset(cities(1, drift=True), name="later", cat_col=["city"]))
    segments, issues, _ = getattr(snapshot, method)(minimum_segment_size=50, **kwargs)
    found = segments[segments["name"].isin(issues["segment"])]
    assert len(found)
    # The builder's split, drawn again with the same shares and seed: the positions of the user's
    # rows in the dataset's training, validation and testing rows.
    train, valid, test = split_dataset(user, splits or (0.8, 0.2, 0.0), 2)
    positions = np.asarray(valid if grown_on == "validation" else list(train) + list(valid) + list(test), dtype=int)
    grown = user.iloc[positions]
    for rule, mask in zip(found["raw_business_rule"], found["mask"]):
        mask = np.asarray(mask, bool)
        own = user.iloc[positions[mask]]
        # The rule read by pandas itself on the user's rows the tree was grown on.
        expected = grown[grown.eval(rule).to_numpy(dtype=bool)]
        assert own.index.equals(expected.index) and own.equals(expected), rule
    # The mask runs over the dataset's rows, not over the user's frame.
    mask = np.asarray(found["mask"].iloc[0], bool)
    assert len(mask) == len(positions)
    if len(mask) == len(user):
        assert not user[mask].index.equals(user.iloc[positions[mask]].index)


# ---------------------------------------------------------------------------------------------
# The same findings whatever the columns are called
# ---------------------------------------------------------------------------------------------

RENAMED = ["income", "grade", "gender"]
RENAMED_SCANS = [
    ("scan_accuracy_metrics_rca", dict(thresholds={"accuracy": (0.5, 1.0), "true_neg_rate": (0.5, 1.0)},
                                       metric_filter=["accuracy", "true_neg_rate"])),
    ("scan_bias_metrics_rca", dict(thresholds={"demographic_parity": (-0.1, 0.1)},
                                   metric_filter=["demographic_parity"])),
    ("scan_drift_metrics_rca", dict(drift_measures=["psi"])),
    ("scan_target_drift_metrics_rca", {}),
    ("scan_concept_drift_metrics_rca", {}),
]


def applicants(seed, names, *, later=False, rows=400):
    """Applicants with the columns of RENAMED under the names `names` gives them. The target follows
    income, but less so the higher the grade, except for a home; `later` raises incomes and grades
    and turns the target of grade 4 around."""
    rng = np.random.default_rng(seed)
    data = pd.DataFrame({
        "age": rng.integers(18, 70, rows),
        "income": rng.normal(55.0 if later else 50.0, 10.0, rows),
        "purpose": rng.choice(["car", "home", "business"], rows),
        "grade": rng.choice([1, 2, 3, 4], rows, p=[0.1, 0.2, 0.3, 0.4] if later else [0.4, 0.3, 0.2, 0.1]),
        "gender": rng.choice(["male", "female"], rows),
    })
    flipped = rng.random(rows) < data["grade"].map({1: 0.05, 2: 0.3, 3: 0.6, 4: 0.9}) * (data["purpose"] != "home")
    data["approved"] = ((data["income"] > 50) ^ flipped).astype(int)
    if later:
        data.loc[data["grade"] == 4, "approved"] = 1 - data["approved"]
    return data.rename(columns=names)


class ByIncome:
    def __init__(self, column):
        self.column = column

    def predict(self, x):
        return (x[self.column] > 50).astype(int).to_numpy()


def scan_renamed(project, names):
    params = BiasParams(protected=names["gender"], privileged="male", unprivileged="female", positive_outcome_label=1,
                        negative_outcome_label=0)

    categorical = ["purpose", names["grade"], names["gender"]]

    def dataset(data, name):
        return kirv.BiasDatasetBuilder.dataset(data, label="approved", cat_col=categorical, bias_params=params,
                                               remove_protected_from_features=False, name=name)

    snapshot = project.snapshots.create(name=repr(names), dataset=dataset(applicants(0, names), "first"),
                                        comparison_dataset=dataset(applicants(1, names, later=True), "later"),
                                        model=UserModel(model_fitted=ByIncome(names["income"])), bias_params=params)
    return snapshot, {method: getattr(snapshot, method)(minimum_segment_size=10, **kwargs)
                      for method, kwargs in RENAMED_SCANS}


def issue_keys(issues, back):
    """What an issue says, the feature named back; a value of NaN as None."""
    def value(v):
        return None if v is None or v != v else v

    return [(i.name, i.segment, getattr(i.metric, "__name__", None), getattr(i.measure, "__name__", None),
             back.get(i.feature, i.feature), value(i.metric_value), value(i.measure_value))
            for i in issues.itertuples()]


@pytest.mark.parametrize("odd", ODD_NAMES, ids=[repr(n) for n in ODD_NAMES])
def test_findings_are_the_same_under_any_column_names(recording_db, project, odd):
    names = dict(zip(RENAMED, odd))
    back = {v: k for k, v in names.items()}
    snapshot, plain = scan_renamed(project, {n: n for n in RENAMED})
    _, renamed = scan_renamed(project, names)
    dataset = snapshot.dataset
    valid = dataset.features_validation.reset_index(drop=True)
    pred, label = ByIncome("income").predict(valid), dataset.target_validation.to_numpy()
    protected = dataset.protected_validation.to_numpy()
    for method, _ in RENAMED_SCANS:
        (segments, issues, _), (odd_segments, odd_issues, _) = plain[method], renamed[method]
        # The same tree: as many segments, numbered alike, holding the same rows.
        assert len(segments) > 3 and len(odd_segments) == len(segments), method
        assert list(odd_segments["name"]) == list(segments["name"])
        for mask, odd_mask in zip(segments["mask"], odd_segments["mask"]):
            assert (np.asarray(odd_mask, bool) == np.asarray(mask, bool)).all(), method
        # Under the same rules, named otherwise: a rule lists its columns in the order of their names.
        assert [named_back(r, back) for r in odd_segments["raw_business_rule"]] == list(segments["raw_business_rule"])
        for rule, odd_rule in zip(segments["business_rule"], odd_segments["business_rule"]):
            assert set(named_back(odd_rule, back).split(" and ")) == set(rule.split(" and ")), (method, odd_rule)
        # Each rule, read by pandas, selects its own segment's rows: no two segments share a rule.
        rows = valid if method in ("scan_accuracy_metrics_rca", "scan_bias_metrics_rca") else \
            dataset.features.reset_index(drop=True)
        assert list(segments["business_rule"]).count("all") == 1
        for rule, mask in zip(segments["business_rule"], segments["mask"]):
            selected = np.ones(len(rows), bool) if rule == "all" else rows.eval(rule).to_numpy(dtype=bool)
            assert (selected == np.asarray(mask, bool)).all(), (method, rule)
        # The same issues, each on a segment beyond its threshold by its own rows.
        assert issue_keys(odd_issues, back) == issue_keys(issues, {}), method
        assert len(issues), method
        masks = dict(zip(segments["name"], segments["mask"]))
        for issue in issues.itertuples():
            m = np.asarray(masks[issue.segment], bool)
            if issue.metric is None:
                assert issue.measure_value > 0.2, (method, issue)
                continue
            name = issue.metric.__name__
            if name == "accuracy":
                expected = np.mean(pred[m] == label[m])
            elif name == "true_neg_rate":
                expected = np.mean(pred[m & (label == 0)] == 0)
            else:
                rate = [np.mean(pred[m & (protected == group)] == 1) for group in ("male", "female")]
                expected = rate[0] - rate[1]
            assert issue.metric_value == pytest.approx(expected), (method, name, issue.segment)
            assert expected > 0.1 if name == "demographic_parity" else expected < 0.5


# ---------------------------------------------------------------------------------------------
# Every rule a root-cause scan writes reads back as its segment's rows
# ---------------------------------------------------------------------------------------------

def _gappy(seed, shift=0.0, n=1000):
    """Numbers with missing values under a blank-holding name and an integer label, categories of
    numbers and of texts with missing values, a name holding quotes, the protected column."""
    rng = np.random.default_rng(seed)
    f = pd.DataFrame({"x v": np.where(rng.random(n) < 0.2, np.nan, rng.random(n) + shift),
                      7: rng.normal(size=n).round(2), "c": rng.choice([1.0, 2.0, 3.0, 4.0, 5.0, np.nan], n),
                      't "q"': rng.choice(["a", "b", "c", "d", None], n).astype(object), "g": rng.choice(["m", "f"], n)})
    f["y"] = (((f["x v"].fillna(1) > 0.5 + shift) ^ (f.c.fillna(0) > 3) ^ (f['t "q"'] == "a"))
              | (rng.random(n) < 0.1)).astype(int)
    return f


class _Cut:
    def predict(self, x):
        return (np.nan_to_num(np.asarray(x["x v"], dtype=float), nan=1.0) > 0.5).astype(int)


@pytest.fixture(scope="module")
def gappy_scans():
    import warnings

    from kirv import BiasDatasetBuilder
    from kirv.datasets import DatasetSegment

    params = BiasParams("g", ["m"], ["f"], 1, 0)
    made = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, frame_ in (("base", _gappy(1)), ("later", _gappy(2, shift=0.3))):
            made[name] = BiasDatasetBuilder.dataset(frame_, label="y", cat_col=["c", 't "q"', "g"], bias_params=params,
                                                    remove_protected_from_features=False, name=name)
        snapshot = projects.open("rules read back").snapshots.create(
            name="gaps", dataset=made["base"], comparison_dataset=made["later"], model=UserModel(model_fitted=_Cut()),
            bias_params=params)
        ds = made["base"]
        V, A, T = DatasetSegment.VALIDATION, DatasetSegment.ALL, DatasetSegment.TRAINING
        small = dict(minimum_segment_size=20)
        runs = {
            "accuracy": (lambda: snapshot.scan_accuracy_metrics_rca({"accuracy": (0.99, 1.0)}, metric_filter=["accuracy"],
                                                                    find_most_granular=True, **small), ds.features_validation, V),
            "bias": (lambda: snapshot.scan_bias_metrics_rca({"demographic_parity": (-0.01, 0.01)},
                                                            metric_filter=["demographic_parity"], **small),
                     ds.features_validation, V),
            "drift": (lambda: snapshot.scan_drift_metrics_rca({"psi": (0.0, 0.05)}, drift_measures=["psi"], **small),
                      ds.features, A),
            "target drift": (lambda: snapshot.scan_target_drift_metrics_rca(**small), ds.features, A),
            "concept drift": (lambda: snapshot.scan_concept_drift_metrics_rca(**small), ds.features, A),
            "bias sources": (lambda: snapshot.scan_bias_sources(auto=True, **small), ds.features_training, T),
        }
        return ds, {name: (run()[0], grown.reset_index(drop=True), on) for name, (run, grown, on) in runs.items()}


@pytest.mark.parametrize("scan", ["accuracy", "bias", "drift", "target drift", "concept drift", "bias sources"])
def test_every_rule_of_a_scan_reads_back_as_its_segments_rows(gappy_scans, scan):
    # The simplified rule (ranges, lists of categories) and the raw one alike, the segment of every
    # row ("all", "") too: the library's reader selects each segment's rows among the rows its tree
    # was grown on, and the dataset counts them; the column 7 is one pandas cannot name.
    ds, found = gappy_scans
    segments, grown, on = found[scan]
    forms = 0
    for segment in segments.itertuples():
        expected = np.asarray(segment.mask, dtype=bool)
        assert len(expected) == len(grown)
        for rule in (segment.business_rule, segment.raw_business_rule):
            if rule is None:
                continue
            assert query_eval(grown, rule).tolist() == expected.tolist(), rule
            assert ds.filter_count(rule, on) == expected.sum() == segment.number_of_samples, rule
            forms += " < " in rule or " in [" in rule or rule == "all"
    assert len(segments) > 5
    # The bias-source groups are listed under their trees' rules from the root down.
    assert forms > 0 or scan == "bias sources"
