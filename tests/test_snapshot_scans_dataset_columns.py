"""Scans over datasets made from the columns real frames hold: codes written as text with a model of
the user's own fitted on the frame as it is, object columns mixing numbers and text, a column labelled
by a number beside text labels, a text column without values in the base data, a date column that
`date_col` leaves out, and columns labelled by dates, durations and periods (labels of several parts
refused)."""
import datetime
import warnings

import numpy as np
import pandas as pd
import pytest

import kirv
from kirv import projects
from kirv.biasparams import BiasParams
from kirv.datasets import DatasetSegment
from kirv.model import Model
from recording_support import SNAPSHOT_SCANS, ByIncome, recording_db  # noqa: F401

sklearn = pytest.importorskip("sklearn")
from sklearn.compose import make_column_transformer  # noqa: E402
from sklearn.linear_model import LogisticRegression  # noqa: E402
from sklearn.metrics import accuracy_score  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import OneHotEncoder  # noqa: E402

PARAMS = BiasParams("sex", ["male"], ["female"], 1, 0)


def quietly(call):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return call()


# ---------------------------------------------------------------------------------------------
# Codes as text, scored by a model of the user's own
# ---------------------------------------------------------------------------------------------

CODES = ["status", "job", "code"]


def german(seed, rows=300):
    """German-credit-like rows: codes as text ("A11", "0".."3", and "01" beside "1")."""
    rng = np.random.default_rng(seed)
    data = pd.DataFrame({
        "status": rng.choice(["A11", "A12", "A13", "A14"], rows),
        "job": rng.choice(["0", "1", "2", "3"], rows),
        "code": rng.choice(["01", "1", "02", "2"], rows),
        "age": rng.integers(19, 75, rows),
        "amount": rng.normal(3000, 800, rows).round(),
        "sex": rng.choice(["male", "female"], rows),
    })
    data["credit"] = ((data["status"] == "A11") ^ (data["code"] == "01") ^ (rng.random(rows) < 0.2)).astype(int)
    return data


# The threshold scans and two root-cause scans, the accuracy scan of the accuracy alone and the
# root-cause ones over segments of 30 rows or more.
THRESHOLD_SCANS = {
    "accuracy": lambda s: s.scan_accuracy_metrics({"accuracy": (0.99, 1.0)}, metric_filter=["accuracy"]),
    **{name: SNAPSHOT_SCANS[name] for name in ("bias", "drift", "target drift", "concept drift", "data issues",
                                               "leakage", "bias sources")},
    "accuracy rca": lambda s: s.scan_accuracy_metrics_rca(minimum_segment_size=30),
    "bias rca": lambda s: s.scan_bias_metrics_rca(minimum_segment_size=30),
}


@pytest.fixture(scope="module")
def coded_snapshot():
    base, later = german(0), german(1)
    features = CODES + ["age", "amount"]
    model = make_pipeline(make_column_transformer((OneHotEncoder(handle_unknown="ignore"), CODES),
                                                  remainder="passthrough"),
                          LogisticRegression(max_iter=1000))
    model.fit(base[features], base["credit"])

    def dataset(frame, name):
        return kirv.BiasDatasetBuilder.dataset(frame, label="credit", cat_col=CODES + ["sex"], bias_params=PARAMS,
                                               name=name)

    snapshot = projects.open("coded").snapshots.create(
        name="coded", dataset=dataset(base, "base"), comparison_dataset=dataset(later, "later"),
        model=Model(model_fitted=model), bias_params=PARAMS)
    return snapshot, model


@pytest.mark.parametrize("scan", THRESHOLD_SCANS.values(), ids=list(THRESHOLD_SCANS))
def test_a_model_of_the_users_own_scores_the_code_columns_as_given(coded_snapshot, scan):
    snapshot, model = coded_snapshot
    assert sorted(snapshot.dataset.features["code"].unique()) == ["01", "02", "1", "2"]
    segments, issues, aggregates = quietly(lambda: scan(snapshot))
    assert isinstance(segments, pd.DataFrame) and isinstance(issues, pd.DataFrame)
    if scan is THRESHOLD_SCANS["accuracy"]:
        # The scan's accuracy (rounded to two places) is the model's own over the validation rows.
        rows = snapshot.dataset
        want = accuracy_score(rows.target_validation, model.predict(rows.features_validation[CODES + ["age", "amount"]]))
        assert issues.loc[issues["segment"] == "all", "metric_value"].item() == pytest.approx(want, abs=0.005)


# ---------------------------------------------------------------------------------------------
# Rules over object columns mixing kinds, and columns labelled by numbers
# ---------------------------------------------------------------------------------------------


def mixed(seed, rows=400, shift=0.0):
    """`m` holds the numbers 1 and 2 beside the texts "a" and "b"; the outcome follows `m` == 2."""
    rng = np.random.default_rng(seed)
    m = pd.Series([int(v) if v in ("1", "2") else v for v in rng.choice(["1", "2", "a", "b"], rows)], dtype=object)
    data = pd.DataFrame({"m": m, "income": rng.normal(50 + shift, 10, rows), 2: rng.normal(size=rows),
                         "sex": rng.choice(["male", "female"], rows)})
    data["approved"] = ((data["m"] == 2) ^ (rng.random(rows) < 0.2 + shift / 50)).astype(int)
    return data


RCA_SCANS = {
    "accuracy": (lambda s: s.scan_accuracy_metrics_rca(minimum_segment_size=20), DatasetSegment.VALIDATION),
    "bias": (lambda s: s.scan_bias_metrics_rca(minimum_segment_size=20), DatasetSegment.VALIDATION),
    "drift": (lambda s: s.scan_drift_metrics_rca(minimum_segment_size=20), DatasetSegment.ALL),
    "target drift": (lambda s: s.scan_target_drift_metrics_rca(minimum_segment_size=20), DatasetSegment.ALL),
    "concept drift": (lambda s: s.scan_concept_drift_metrics_rca(minimum_segment_size=20), DatasetSegment.ALL),
}


@pytest.fixture(scope="module")
def mixed_snapshot():
    def dataset(frame, name):
        return kirv.BiasDatasetBuilder.dataset(frame, label="approved", cat_col=["m", "sex"], bias_params=PARAMS,
                                               name=name)

    return projects.open("mixed").snapshots.create(
        name="mixed", dataset=quietly(lambda: dataset(mixed(0), "base")),
        comparison_dataset=quietly(lambda: dataset(mixed(1, shift=5.0), "later")), model=Model(model_fitted=ByIncome()),
        bias_params=PARAMS)


@pytest.mark.parametrize("scan, segment", RCA_SCANS.values(), ids=list(RCA_SCANS))
def test_every_rule_over_a_mixed_column_selects_its_segment(mixed_snapshot, scan, segment):
    dataset = mixed_snapshot.dataset
    frame = (dataset.features_validation if segment is DatasetSegment.VALIDATION else dataset.features)
    frame = frame.reset_index(drop=True).rename(columns=str)
    segments, _, _ = quietly(lambda: scan(mixed_snapshot))
    checked = 0
    for rule, mask in zip(segments["raw_business_rule"], segments["mask"]):
        if not rule:
            continue
        mask = np.asarray(mask, bool)
        assert dataset.filter_count(rule, segment) == mask.sum(), rule
        # The frame library's own reading of the rule, independent of the dataset's.
        assert (frame.eval(rule, engine="python").to_numpy(bool) == mask).all(), rule
        checked += "`m`" in rule
    assert checked > 0  # the mixed column was split on


def test_concept_drift_scans_run_over_a_mixed_column(mixed_snapshot):
    segments, _, aggregates = quietly(lambda: mixed_snapshot.scan_concept_drift_metrics({}))
    assert isinstance(aggregates, pd.DataFrame) and len(segments) > 0


# ---------------------------------------------------------------------------------------------
# A text column without values in the base data, a date column left out of `date_col`
# ---------------------------------------------------------------------------------------------


def plain(seed, rows=300, shift=0.0):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"age": rng.integers(18, 70, rows), "income": rng.normal(50 + shift, 10, rows),
                         "purpose": rng.choice(["car", "home"], rows), "sex": rng.choice(["male", "female"], rows),
                         "when": pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 300, rows), unit="D"),
                         "approved": rng.integers(0, 2, rows)})


@pytest.fixture(scope="module")
def sparse_snapshot():
    base, later = plain(0), plain(1, shift=5.0)
    base["note"] = pd.array([None] * len(base), dtype="string")
    later["note"] = pd.array(np.random.default_rng(2).choice(["x", "y"], len(later)), dtype="string")

    def dataset(frame, name):
        return kirv.BiasDatasetBuilder.dataset(frame, label="approved", cat_col=["purpose", "sex"], bias_params=PARAMS,
                                               name=name)

    return projects.open("sparse").snapshots.create(
        name="sparse", dataset=quietly(lambda: dataset(base, "base")),
        comparison_dataset=quietly(lambda: dataset(later, "later")), model=Model(model_fitted=ByIncome()),
        bias_params=PARAMS)


@pytest.mark.parametrize("scan", [
    lambda s: s.scan_drift_metrics(),
    lambda s: s.scan_concept_drift_metrics({}),
    lambda s: s.scan_leakage(),
    lambda s: s.scan_bias_sources(auto=True),
    lambda s: s.scan_data_issues(),
], ids=["drift", "concept drift", "leakage", "bias sources", "data issues"])
def test_columns_the_base_data_leaves_empty_or_undated_are_compared(sparse_snapshot, scan):
    assert {"note", "when"} <= set(sparse_snapshot.dataset.categorical_features)
    segments, issues, aggregates = quietly(lambda: scan(sparse_snapshot))
    assert isinstance(issues, pd.DataFrame)


# ---------------------------------------------------------------------------------------------
# Column labels of NumPy's text type beside plain texts
# ---------------------------------------------------------------------------------------------


def numpy_labelled(seed, rows=300, shift=0.0):
    """Number features, one of them labelled by NumPy's text type (as `frame[np.str_("age")] = ...`
    makes it), and the outcome following the income."""
    rng = np.random.default_rng(seed)
    data = pd.DataFrame({"income": rng.normal(50 + shift, 10, rows), "debt": rng.normal(size=rows),
                         "sex": rng.choice(["male", "female"], rows)})
    data[np.str_("age")] = rng.integers(18, 70, rows)
    data[np.str_("approved")] = ((data["income"] > 50) ^ (rng.random(rows) < 0.1)).astype(int)
    return data


def every_label(dataset):
    frames = [dataset.features_training, dataset.features_validation, dataset.features,
              dataset.target_training.to_frame()]
    names = [*dataset.feature_names, *dataset.categorical_features, *dataset.continuous_features, dataset.target_name]
    if hasattr(dataset, "protected_name"):
        names.append(dataset.protected_name)
        frames.append(dataset.protected_training.to_frame())
    return [*names, *(label for frame in frames for label in frame.columns)]


@pytest.mark.parametrize("make", [
    lambda f: kirv.SimpleDatasetBuilder.dataset(f, label=np.str_("approved"), register_creation=False),
    lambda f: kirv.SimpleDatasetBuilder.dataset(f, label="approved", cat_col=[np.str_("sex")], register_creation=False),
    lambda f: kirv.SimpleDatasetBuilder.datasets(f.iloc[:200], validation_features=f.iloc[200:], label="approved",
                                                 register_creation=False),
    lambda f: kirv.BiasDatasetBuilder.dataset(f, label="approved", bias_params=BiasParams(np.str_("sex"), ["male"],
                                                                                          ["female"], 1, 0),
                                              register_creation=False),
    lambda f: kirv.BiasDatasetBuilder.dataset(f.drop(columns="approved"), target=f[["approved"]], bias_params=PARAMS,
                                              remove_protected_from_features=False, register_creation=False),
    lambda f: kirv.BiasDatasetBuilder.datasets(f.iloc[:200], validation_features=f.iloc[200:], label="approved",
                                               bias_params=PARAMS, register_creation=False),
], ids=["simple", "simple cat_col", "simple splits", "bias", "bias target frame", "bias splits"])
def test_numpy_text_labels_are_held_as_plain_texts(make):
    dataset = quietly(lambda: make(numpy_labelled(0)))
    labels = every_label(dataset)
    assert "age" in dataset.feature_names and "approved" in labels
    assert [type(label).__name__ for label in labels if type(label) is not str] == []


def test_a_numpy_text_label_made_directly_into_a_dataset_is_held_as_text():
    from kirv.datasets.pandas import SimplePandasDataset

    frame = numpy_labelled(0)
    x, y = frame[["income", np.str_("age")]], frame["approved"]
    dataset = SimplePandasDataset(x_train=x, y_train=y, x_valid=x, y_valid=y, feature_names=["income", np.str_("age")],
                                  continuous_features=[np.str_("age"), "income"], target_name=np.str_("approved"))
    assert [type(label).__name__ for label in every_label(dataset) if type(label) is not str] == []
    # The caller's frame keeps its own labels.
    assert type(x.columns[1]) is np.str_


# The scans that fit the snapshot's model, or ask it for predictions, with a model of the user's own
# and with a default one (numbers alone reach the default model under the dataset's labels).
FITTING_SCANS = {name: THRESHOLD_SCANS[name] for name in ("accuracy", "bias", "leakage", "bias sources",
                                                            "accuracy rca", "bias rca")}


@pytest.mark.parametrize("model", [lambda: Model(model_architecture=LogisticRegression()),
                                   lambda: kirv.model.DefaultRandomForestClassifier()], ids=["own", "default"])
def test_scans_fit_models_over_numpy_text_labels(model):
    def dataset(frame, name):
        return kirv.BiasDatasetBuilder.dataset(frame, label="approved", bias_params=PARAMS, name=name)

    from kirv.db.models import Scan
    from kirv.db.models.session import get_session

    snapshot = projects.open("numpy labels").snapshots.create(
        name="numpy labels", dataset=quietly(lambda: dataset(numpy_labelled(0), "base")),
        comparison_dataset=quietly(lambda: dataset(numpy_labelled(1, shift=5.0), "later")), model=model(),
        bias_params=PARAMS, enable_significance_calculation=True)
    assert sorted(snapshot.significant_features) == ["age", "debt", "income"]
    for name, scan in FITTING_SCANS.items():
        segments, issues, aggregates = quietly(lambda: scan(snapshot))
        assert isinstance(issues, pd.DataFrame), name
    session = get_session()
    session.expire_all()
    records = session.query(Scan).filter(Scan.snapshot_id == snapshot.id).all()
    assert len(records) == len(FITTING_SCANS) and all(r.end_time is not None for r in records)


# ---------------------------------------------------------------------------------------------
# Column labels of one part that are not texts (dates, times with a zone, durations, periods) and
# labels of several parts
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("label", [
    pd.Timestamp("2020-01-01"), np.datetime64("2020-01-01"), datetime.date(2020, 1, 1), datetime.time(10, 30),
    pd.Timedelta(5, "s"), np.timedelta64(3, "h"), pd.Period("2020-01", "M"), pd.Interval(0, 1), b"age",
    np.bytes_(b"age"), 7, np.float32(2.5), True,
], ids=["Timestamp", "datetime64", "date", "time", "Timedelta", "timedelta64", "Period", "Interval", "bytes",
        "NumPy bytes", "int", "float32", "bool"])
@pytest.mark.parametrize("split", [False, True], ids=["one frame", "split frames"])
def test_a_column_label_of_one_part_is_taken_and_named_by_its_text(label, split):
    data = numpy_labelled(0)
    data.columns = pd.Index([label if c == "debt" else c for c in data.columns], dtype=object)

    if split:
        dataset = quietly(lambda: kirv.BiasDatasetBuilder.datasets(
            data.iloc[:200], validation_features=data.iloc[200:], label="approved", bias_params=PARAMS,
            register_creation=False))
    else:
        dataset = quietly(lambda: kirv.BiasDatasetBuilder.dataset(data, label="approved", bias_params=PARAMS,
                                                                  register_creation=False))
    assert label in dataset.feature_names
    assert dataset.filter_count(f"`{label}` > 0.5") == (data[label] > 0.5).sum()


@pytest.mark.parametrize("columns", [
    lambda c: [("a", "b") if name == "debt" else name for name in c],
    lambda c: pd.MultiIndex.from_tuples([(name, "") for name in c]),
], ids=["tuple", "MultiIndex"])
@pytest.mark.parametrize("split", [False, True], ids=["one frame", "split frames"])
def test_column_labels_of_several_parts_are_refused_when_the_dataset_is_made(columns, split):
    from kirv.datasets.builders.simple_dataset_builder import DatasetError

    data = numpy_labelled(0)
    data.columns = columns(list(data.columns))
    label = data.columns[-1]
    params = BiasParams(data.columns[2], ["male"], ["female"], 1, 0)
    with pytest.raises(DatasetError, match=r"no rule or record can name a column by: .*\(of the type 'tuple'\)"):
        if split:
            kirv.BiasDatasetBuilder.datasets(data.iloc[:200], validation_features=data.iloc[200:], label=label,
                                             bias_params=params, register_creation=False)
        else:
            kirv.BiasDatasetBuilder.dataset(data, label=label, bias_params=params, register_creation=False)


@pytest.mark.parametrize("label, text", [
    (pd.Timestamp("2020-01-01"), "2020-01-01 00:00:00"), (pd.Timedelta(5, "s"), "0 days 00:00:05"),
    (pd.Period("2020-01", "M"), "2020-01"), (datetime.date(2020, 1, 1), "2020-01-01"), (2, "2"),
], ids=["Timestamp", "Timedelta", "Period", "date", "int"])
def test_a_label_beside_a_text_that_reads_as_its_name_is_refused(label, text):
    data = numpy_labelled(0)
    data[label] = data["debt"] * 2
    data = data.rename(columns={"debt": text})
    with pytest.raises(ValueError, match="read as the same name in a condition"):
        kirv.BiasDatasetBuilder.dataset(data, label="approved", bias_params=PARAMS, register_creation=False)


def dated(seed, labels, target, protected, rows=300, shift=0.0):
    """The outcome follows the income and the number column labelled `labels[0]`, whose values move
    by `shift` / 5 in a later sample; `labels[1]` labels a column of three categories."""
    rng = np.random.default_rng(seed)
    number, category = labels
    data = pd.DataFrame({"income": rng.normal(50 + shift, 10, rows)})
    data[number] = rng.normal(shift / 5, 1, rows)
    data[category] = rng.choice(["a", "b", "c"], rows)
    data[protected] = rng.choice(["male", "female"], rows)
    data[target] = ((data["income"] > 50) ^ (data[number] > 0.5) ^ (rng.random(rows) < 0.1)).astype(int)
    data.columns = pd.Index(list(data.columns), dtype=object)
    return data


# Every scan of a snapshot, the root-cause ones over segments of 20 rows or more, with the rows each
# one grows its segments on (those that write rules).
V, A, T = DatasetSegment.VALIDATION, DatasetSegment.ALL, DatasetSegment.TRAINING
DATED_SCANS = {
    "accuracy": (lambda s, f: s.scan_accuracy_metrics({"accuracy": (0.99, 1.0)}), None),
    "bias": (lambda s, f: s.scan_bias_metrics({}), None),
    "drift": (lambda s, f: s.scan_drift_metrics(), None),
    "target drift": (lambda s, f: s.scan_target_drift_metrics({}), None),
    "concept drift": (lambda s, f: s.scan_concept_drift_metrics({}), None),
    "accuracy rca": (lambda s, f: s.scan_accuracy_metrics_rca(minimum_segment_size=20), V),
    "bias rca": (lambda s, f: s.scan_bias_metrics_rca(minimum_segment_size=20), V),
    "drift rca": (lambda s, f: s.scan_drift_metrics_rca(features=[f, "income"], minimum_segment_size=20), A),
    "target drift rca": (lambda s, f: s.scan_target_drift_metrics_rca(minimum_segment_size=20), A),
    "concept drift rca": (lambda s, f: s.scan_concept_drift_metrics_rca(minimum_segment_size=20), A),
    "bias sources": (lambda s, f: s.scan_bias_sources(auto=True, minimum_segment_size=20), T),
    "bias sources by clusters": (lambda s, f: s.scan_bias_sources(auto=False, nr_groups=3), None),
    "leakage": (lambda s, f: s.scan_leakage(), None),
    "target leakage": (lambda s, f: s.scan_target_leakage(), None),
    "demographic leakage": (lambda s, f: s.scan_demographic_leakage(), None),
    "data issues": (lambda s, f: s.scan_data_issues(), None),
}


@pytest.mark.parametrize("labels, target, protected", [
    ((pd.Timestamp("2020-01-01"), pd.Timestamp("2020-02-01")), "approved", "sex"),
    ((pd.Timestamp("2020-01-01", tz="Europe/Berlin"), pd.Timestamp("2020-07-01 12:00", tz="UTC")), "approved", "sex"),
    ((datetime.date(2021, 3, 4), datetime.datetime(2021, 3, 4, 12, 30)), "approved", "sex"),
    ((pd.Timedelta(5, "s"), pd.Timedelta(2, "D")), "approved", "sex"),
    ((pd.Period("2020-01", "M"), pd.Period("2020Q3", "Q")), "approved", "sex"),
    ((0, pd.Timedelta(0)), "approved", "sex"),  # labels that are false as flags
    (("debt", "purpose"), pd.Period("2019Q2", "Q"), pd.Timestamp("2018-05-05 10:00", tz="UTC")),
    (("debt", "purpose"), pd.Timestamp("2019-05-05"), pd.Timedelta(8, "D")),
], ids=["Timestamp", "zoned Timestamp", "date and datetime", "Timedelta", "Period", "zero", "Period target, zoned protected",
        "Timestamp target, Timedelta protected"])
def test_every_scan_records_column_labels_of_dates_durations_and_periods_by_their_text(
        recording_db, labels, target, protected):
    from kirv.db.models import DataConfig, DataFeatureProfile, Issue, Scan, ScanConfig, ScanStatus
    from kirv.db.models import Snapshot as SnapshotRecord
    from kirv.datasets.pandas.base_pandas_dataset import query_eval

    number, category = labels
    params = BiasParams(protected, ["male"], ["female"], 1, 0)

    def dataset(frame, name):
        return kirv.BiasDatasetBuilder.dataset(frame, label=target, cat_col=[category, protected], bias_params=params,
                                               name=name)

    base = quietly(lambda: dataset(dated(0, labels, target, protected), "base"))
    later = quietly(lambda: dataset(dated(1, labels, target, protected, shift=5.0), "later"))
    snapshot = quietly(lambda: projects.open("dated labels").snapshots.create(
        name="dated", dataset=base, comparison_dataset=later, model=kirv.model.DefaultRandomForestClassifier(),
        bias_params=params, generate_data_profiles=True, enable_significance_calculation=True))
    assert {number, category} <= set(base.feature_names)

    rules = []
    for name, (scan, grown_on) in DATED_SCANS.items():
        segments, issues, aggregates = quietly(lambda: scan(snapshot, number))
        if grown_on is None:
            continue
        grown = {V: base.features_validation, A: base.features, T: base.features_training}[grown_on]
        grown = grown.reset_index(drop=True)
        for segment in segments.itertuples():
            mask = np.asarray(segment.mask, dtype=bool)
            for rule in {segment.business_rule, segment.raw_business_rule} - {None, "", "all"}:
                assert (np.asarray(query_eval(grown, rule), bool) == mask).all(), (name, rule)
                assert base.filter_count(rule, grown_on) == mask.sum(), (name, rule)
                rules.append(rule)
    # Rules name the columns by their texts, as Python writes the labels.
    assert any(f"`{number}`" in rule for rule in rules)
    if category != "purpose":
        assert any(f"`{category}`" in rule for rule in rules)

    session = recording_db
    session.expire_all()
    scans = session.query(Scan).filter(Scan.snapshot_id == snapshot.id).all()
    assert len(scans) == len(DATED_SCANS) and all(s.status == ScanStatus.COMPLETED for s in scans)
    texts = {"", "income", str(number), str(category), str(target), str(protected)}
    features = {row.feature for row in session.query(Issue).all()}
    assert str(number) in features and features <= texts
    profiled = {row.feature for row in session.query(DataFeatureProfile).all()}
    assert {str(number), str(category), str(target)} <= profiled <= texts
    (record,) = session.query(SnapshotRecord).filter(SnapshotRecord.id == snapshot.id).all()
    assert record.significant_features.split(",") == [str(f) for f in snapshot.significant_features]
    # Recorded arguments hold a label as JSON can: a number as it is, any other label as its text.
    def argument(label):
        return label if isinstance(label, (str, int)) else str(label)

    configs = [row.config for row in session.query(ScanConfig).all() if "scan_drift_metrics_rca" in (row.config or {})]
    assert [c["scan_drift_metrics_rca"]["features"] for c in configs] == [[argument(number), "income"]]
    for row in session.query(DataConfig).all():
        made = row.config_details["dataset"]
        assert (made["label"], made["cat_col"]) == (argument(target), [argument(category), argument(protected)])
