"""The data-issue and expectation scans of a snapshot end to end: the pipeline each chooses, the
tables it returns and the scan record stored (SQLite and PostgreSQL), with Great Expectations run
for real."""
import ctypes
import re

import numpy as np
import pandas as pd
import pytest

import kirv
from kirv import projects
from kirv.biasparams import BiasParams
from kirv.db.models import Scan, ScanStatus
from recording_support import PARAMS, finished, recording_db  # noqa: F401


def applications(rows=100, seed=0):
    rng = np.random.default_rng(seed)
    income = rng.uniform(20.0, 90.0, rows).round(1)
    return pd.DataFrame({
        "applicant_id": [f"a{k:03d}" for k in range(rows)],
        "income": income,
        "loan": (income * rng.uniform(1.5, 4.0, rows)).round(1),
        "purpose": rng.choice(["car", "home", "business"], rows),
        "gender": rng.choice(["male", "female"], rows),
        "approved": rng.integers(0, 2, rows),
    })


def dataset(data, name):
    return kirv.BiasDatasetBuilder.dataset(data, label="approved", bias_params=BiasParams(**PARAMS), name=name,
                                           id_col=["applicant_id"])


def stored(session):
    return session.query(Scan).order_by(Scan.start_time).all()


def check_record(scan, frames, status=ScanStatus.COMPLETED):
    segments, issues, aggregates = frames
    assert (scan.type.name, scan.status, scan.end_time is not None) == ("DATA ISSUES", status, True)
    assert (len(scan.segments), len(scan.issues), len(scan.issuesaggregate)) == (
        len(segments), len(issues), len(aggregates))


def test_scan_comparing_two_datasets(recording_db, finished):
    base = applications()
    comparison = applications(seed=1)
    comparison.loc[3, "purpose"] = "boat"
    comparison.loc[5, "income"] = 1.0
    snapshot = projects.open("data").snapshots.create(
        name="halves", dataset=dataset(base, "base"), comparison_dataset=dataset(comparison, "comparison"), model=None)
    # The single-dataset arguments play no part in a comparison.
    with pytest.warns(UserWarning, match="orderings, filter_ids, duplicate_features_subset not used: they belong to "
                                         "the checks of one dataset"):
        frames = snapshot.scan_data_issues(orderings=[("loan", "income")], filter_ids=["nope"],
                                           duplicate_features_subset=["purpose"])
    segments, issues, aggregates = frames
    found = set(zip(issues["name"], issues["feature"], issues["value"]))
    assert ("unrecognized_category", "purpose", "boat") in found
    assert ("feature_value_below_minimum", "income", 1.0) in found
    assert list(aggregates["name"]) == [
        "identical_feature_values", "missing_feature", "unrecognized_feature", "missing_category",
        "unrecognized_category", "feature_value_below_minimum", "feature_value_above_maximum"]
    assert list(segments["name"]) == ["all"] and segments.loc[0, "number_of_samples"] == 100
    (scan,) = stored(recording_db)
    check_record(scan, frames)
    assert finished[-1][3] == "scan_data_issues" and len(finished[-1][2]) == 1


def test_comparison_with_a_date_range_and_missing_categories_is_recorded(recording_db):
    base = applications().assign(opened=pd.date_range("2020-01-01", periods=100, freq="D"))
    comparison = applications(seed=1).assign(opened=pd.date_range("2019-12-30", periods=100, freq="D"))
    comparison.loc[[2, 8], "purpose"] = None  # missing, not a category of its own

    def dated(data, name):
        return kirv.BiasDatasetBuilder.dataset(data, label="approved", bias_params=BiasParams(**PARAMS), name=name,
                                               id_col=["applicant_id"], cont_col=["income", "loan", "opened"],
                                               cat_col=["purpose"])

    snapshot = projects.open("data").snapshots.create(
        name="dates", dataset=dated(base, "base"), comparison_dataset=dated(comparison, "comparison"), model=None)
    frames = snapshot.scan_data_issues()
    segments, issues, aggregates = frames
    assert not ((issues["feature"] == "purpose") & issues["name"].str.contains("category")).any()
    below = issues[issues["name"] == "feature_value_below_minimum"]
    assert list(below["feature"]) == ["opened"]
    (scan,) = stored(recording_db)
    check_record(scan, frames)
    # The base range of a date column is recorded as seconds since 1970-01-01 (UTC).
    (record,) = [i for i in scan.issues if i.issue == "feature_value_below_minimum"]
    assert (record.lower_threshold, record.upper_threshold) == (
        pd.Timestamp("2020-01-01").timestamp(), pd.Timestamp("2020-04-09").timestamp())
    assert record.value == str(pd.Timestamp("2019-12-30"))


def test_scan_of_one_dataset(recording_db, finished):
    data = applications()
    data.loc[[4, 9], "applicant_id"] = None
    data.loc[7, "loan"] = data.loc[7, "income"] - 1.0
    data.loc[11] = data.loc[10].to_numpy()
    snapshot = projects.open("data").snapshots.create(name="one", dataset=dataset(data, "one"), model=None)
    # The comparison's switches and filters play no part on one dataset.
    with pytest.warns(UserWarning, match="range_feature_filter not used: they belong to the comparison"):
        frames = snapshot.scan_data_issues(orderings=[("income", "loan")], search_for_missing_features=False,
                                           range_feature_filter=[])
    segments, issues, aggregates = frames
    features = [c for c in data.columns if c not in ("applicant_id", "approved", "gender")]
    counts = dict(zip(aggregates["name"], aggregates["issues_found"]))
    assert counts == {"order_violation": 1, "missing_id": 2,
                      "duplicate_record": int(data.duplicated(subset=features + ["approved"], keep=False).sum())}
    assert counts["duplicate_record"] >= 2
    assert list(aggregates["total_issues_tested"]) == [100, 100, 100]
    order = issues[issues["name"] == "order_violation"]
    assert list(order["feature"]) == ["income"] and list(order["record"]) == ["a007"]
    (scan,) = stored(recording_db)
    check_record(scan, frames)


@pytest.mark.parametrize("builder", ["simple", "bias"])
@pytest.mark.parametrize("splits", [(0.8, 0.2, 0.0), (0.7, 0.2, 0.1)])
def test_a_row_named_by_its_position_leads_to_the_users_own_row(recording_db, builder, splits):
    from kirv.utils import split_dataset

    # The user's frame, under labels of its own that are neither its positions nor in their order.
    data = applications(300).drop(columns="applicant_id").assign(ref=np.arange(300.0))
    data.index = pd.Index([f"row-{k}" for k in np.random.default_rng(3).permutation(300)])
    data.iloc[[100, 200], data.columns.get_loc("ref")] = np.nan  # no id: named by position
    data.iloc[250, :4] = data.iloc[40, :4]  # a duplicate of income, loan and purpose
    data.iloc[50, data.columns.get_loc("loan")] = data.iloc[50]["income"] - 1.0  # breaks the ordering
    planted = {"missing_id": data.index[[100, 200]], "duplicate_record": data.index[[40, 250]],
               "order_violation": data.index[[50]]}
    found = {}
    # With the id feature, a row without an id has no other to be named by; without it, every row.
    for ids in (["ref"], []):
        rows_of = data if ids else data.drop(columns="ref")
        kwargs = dict(label="approved", id_col=ids, train_valid_test_splits=splits, name="own")
        if builder == "bias":
            ds = kirv.BiasDatasetBuilder.dataset(rows_of, bias_params=BiasParams(**PARAMS), **kwargs)
        else:
            ds = kirv.SimpleDatasetBuilder.dataset(rows_of, cat_col=["purpose", "gender"], **kwargs)
        snapshot = projects.open("data").snapshots.create(name=f"own {builder} {ids}", dataset=ds, model=None)
        _, issues, _ = snapshot.scan_data_issues(orderings=[("income", "loan")],
                                                 duplicate_features_subset=["income", "loan", "purpose"])
        named = issues[[isinstance(r, (int, np.integer)) for r in issues["record"]]]
        found.update({name: list(part["record"]) for name, part in named.groupby("name")})
    assert set(found) == set(planted)
    # The README's way from a position to the user's row: the builder's split drawn again.
    train, valid, test = split_dataset(data, splits, 2)
    rows = np.asarray(list(train) + list(valid) + list(test))
    for name, records in found.items():
        assert sorted(data.iloc[rows[records]].index) == sorted(planted[name]), name


def test_scan_needs_a_base_dataset(recording_db):
    snapshot = projects.open("data").snapshots.create(name="none", dataset=dataset(applications(), "d"), model=None)
    snapshot.dataset = None
    with pytest.raises(ValueError, match="The data scan requires at least a base dataset."):
        snapshot.scan_data_issues()
    assert stored(recording_db) == []


def test_expectation_scan(recording_db, finished):
    data = applications()
    data.loc[2, "applicant_id"] = None
    snapshot = projects.open("data").snapshots.create(name="ge", dataset=dataset(data, "ge"), model=None)
    validator = snapshot.get_validator()
    assert snapshot.get_validator() is validator
    validator.expect_column_values_to_be_between("income", min_value=0, max_value=80)
    validator.expect_column_values_to_not_be_null("applicant_id")
    validator.expect_column_values_to_be_in_set("purpose", ["car", "home", "business"])
    frames = snapshot.scan_expectations(validator=validator)
    segments, issues, aggregates = frames
    assert list(zip(issues["name"], issues["feature"])) == [
        ("expect_column_values_to_be_between", "income"), ("expect_column_values_to_not_be_null", "applicant_id")]
    assert issues.loc[0, "threshold"] == (0, 80)
    assert list(aggregates["issues_found"]) == [1, 1, 0] and list(segments["name"]) == ["all"]
    (scan,) = stored(recording_db)
    check_record(scan, frames)
    assert len(finished[-1]) == 3  # announced without the method's name


def test_expectation_scan_refusals(recording_db):
    snapshot = projects.open("data").snapshots.create(name="ge", dataset=dataset(applications(), "ge"), model=None)
    with pytest.raises(TypeError):
        snapshot.scan_expectations(snapshot.get_validator())
    assert stored(recording_db) == []
    with pytest.raises(ctypes.ArgumentError, match="Scan requires either a validator, context and suite name"):
        snapshot.scan_expectations(suite_name="kirv-expectations")
    (scan,) = stored(recording_db)
    assert (scan.type.name, scan.status) == ("DATA ISSUES", ScanStatus.FAILED)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"orderings": ["income"]}, TypeError, "each of orderings must be a \\(first, second\\) pair of feature names, "
                                           "not 'income'"),
    ({"orderings": "income"}, TypeError, "orderings must be a list of .* pairs of feature names, not str"),
    ({"orderings": [("income", "nope")]}, ValueError, "Feature or target nope does not exist. The columns an ordering "
                                                      "can compare are 'applicant_id', 'income', 'loan', 'purpose', "
                                                      ".*'approved'"),
    ({"orderings": [("income",)]}, TypeError, "pair of feature names, not \\('income',\\)"),
    ({"orderings": [("purpose", "income")]}, TypeError, "'purpose' holds text and 'income' holds numbers"),
    # The protected attribute is a column an ordering can name, and its kind is told too.
    ({"orderings": [("gender", "income")]}, TypeError, "'gender' holds text and 'income' holds numbers"),
    ({"duplicate_features_subset": ["nope", "loan"]}, ValueError,
     "duplicate_features_subset names no feature or target 'nope'; the features and target are 'applicant_id'"),
    ({"duplicate_features_subset": "loan"}, TypeError, "duplicate_features_subset must be a list of feature names, not str"),
    ({"filter_ids": "applicant_id"}, TypeError, "filter_ids must be a list of feature names, not str"),
    ({"filter_ids": ["applicant"]}, ValueError, "scan_data_issues: filter_ids names no id feature 'applicant' \\(did "
                                                "you mean 'applicant_id'\\?\\); the id features are 'applicant_id'$"),
    # pandas orders the values of a Categorical only by ordered categories, and compares them only with a
    # Categorical of the same ones.
    *[({"orderings": [pair]}, TypeError, re.escape(f"orderings compare the values of {pair[0]!r} and {pair[1]!r}, but "
                                                   "'grade' is an unordered pandas Categorical, whose categories have "
                                                   "no order to compare by"))
      for pair in [("grade", "income"), ("income", "grade"), ("grade", "grade"), ("low", "grade")]],
    ({"orderings": [("low", "income")]}, TypeError, "'low' is a pandas Categorical of ordered categories, which "
                                                    "compares only with a Categorical of the same categories, and "
                                                    "'income' is not one"),
    ({"orderings": [("low", "reversed")]}, TypeError, re.escape("their ordered categories differ (['a', 'b', 'c'] and "
                                                                "['c', 'b', 'a'])")),
])
def test_checks_of_one_dataset_refuse_what_they_cannot_check_before_the_scan_starts(recording_db, kwargs, error,
                                                                                    message):
    data = graded(applications())
    snapshot = projects.open("data").snapshots.create(name="one", dataset=dataset(data, "one"), model=None)
    with pytest.raises(error, match=message):
        snapshot.scan_data_issues(**kwargs)
    assert stored(recording_db) == []
    # Text columns keep their own order: an ordering of two text columns is checked; so is one of two
    # Categoricals of the same ordered categories, row by row as pandas compares them.
    snapshot.scan_data_issues(orderings=[("purpose", "gender")])
    issues = snapshot.scan_data_issues(orderings=[("low", "high")])[1]
    assert len(issues) == (data["low"] > data["high"]).sum() > 0


def graded(data):
    """`data` with Categorical columns: grades of unordered categories, two of the ordered categories a < b < c
    and one of the same categories ordered the other way."""
    rng = np.random.default_rng(3)
    letters = lambda: rng.choice(["a", "b", "c"], len(data))
    ordered = pd.CategoricalDtype(["a", "b", "c"], ordered=True)
    return data.assign(grade=pd.Categorical(letters()), low=pd.Series(letters()).astype(ordered),
                       high=pd.Series(letters()).astype(ordered),
                       reversed=pd.Series(letters()).astype(pd.CategoricalDtype(["c", "b", "a"], ordered=True)))


def with_gaps(data):
    """`data` with columns some or all of whose values are missing, and dates with and without a time zone:
    a score of nullable floats missing in every fifth row, a note of texts and a remark of objects without any
    value, and the day applied (no time zone) and decided (UTC)."""
    rows = len(data)
    score = pd.array(np.where(np.arange(rows) % 5 == 0, None, data["income"] * 1.1 - 5.0), dtype="Float64")
    days = pd.date_range("2024-01-01", periods=rows, freq="D")
    return data.assign(score=score, note=pd.array([None] * rows, dtype="string"),
                       remark=np.array([None] * rows, dtype=object), applied=days,
                       decided=(days + pd.to_timedelta(np.arange(rows) % 3, unit="D")).tz_localize("UTC"))


@pytest.mark.parametrize("build", [
    lambda data: dataset(data, "gaps"),
    lambda data: kirv.SimpleDatasetBuilder.dataset(data, label="approved", name="gaps", id_col=["applicant_id"]),
], ids=["bias dataset", "simple dataset"])
@pytest.mark.parametrize("pair", [("score", "note"), ("note", "income"), ("score", "remark"), ("remark", "note"),
                                  ("score", "income"), ("income", "score")])
def test_an_ordering_compares_the_rows_that_hold_both_values(recording_db, build, pair):
    # A missing value on either side never compares greater: a column without any value breaks no ordering.
    data = with_gaps(applications())
    snapshot = projects.open("data").snapshots.create(name="gaps", dataset=build(data), model=None)
    frames = snapshot.scan_data_issues(orderings=[pair])
    lt, gt = (pd.to_numeric(data[name], errors="coerce").astype(float).to_numpy() for name in pair)
    above = np.flatnonzero(np.nan_to_num(lt, nan=-np.inf) > np.nan_to_num(gt, nan=np.inf))
    # Records name the row by its id ("a007", or "applicant_id=a007" in a simple dataset).
    found = sorted(record.split("=")[-1] for record in frames[1]["record"])
    assert found == sorted(data.loc[above, "applicant_id"])
    (scan,) = stored(recording_db)
    check_record(scan, frames)


@pytest.mark.parametrize("pair", [("applied", "decided"), ("decided", "applied")])
def test_an_ordering_of_dates_with_and_without_a_time_zone_is_refused_before_the_scan_starts(recording_db, pair):
    data = with_gaps(applications())
    snapshot = projects.open("data").snapshots.create(name="gaps", dataset=dataset(data, "gaps"), model=None)
    kinds = {"applied": "dates", "decided": "dates of a time zone"}
    with pytest.raises(TypeError, match=re.escape(f"orderings compare columns of one kind: {pair[0]!r} holds "
                                                  f"{kinds[pair[0]]} and {pair[1]!r} holds {kinds[pair[1]]}")):
        snapshot.scan_data_issues(orderings=[pair])
    assert stored(recording_db) == []
    # Dates of one kind are compared.
    issues = snapshot.scan_data_issues(orderings=[("decided", "decided")])[1]
    assert issues.empty


def _validation_result(snapshot):
    validator = snapshot.get_validator()
    validator.expect_column_values_to_not_be_null("income")
    return validator.validate()


@pytest.mark.parametrize("given, message", [
    (lambda s: {"validator": 5}, "validator must be a Great Expectations Validator.*not int"),
    (lambda s: {"validator": applications()}, "validator must be .*not DataFrame"),
    (lambda s: {"results": _validation_result(s)},
     "results must be the result of a Great Expectations checkpoint run.*not ExpectationSuiteValidationResult; "
     "for what validator.validate\\(\\) checks, pass validator= instead"),
    (lambda s: {"results": [1, 2]}, "results must be .*not list$"),
    (lambda s: {"context": s.get_validator().data_context, "suite_name": 3}, "suite_name must be .*not int"),
    (lambda s: {"context": "ctx", "suite_name": "kirv-expectations"}, "context must be .*not str"),
])
def test_expectation_sources_of_the_wrong_kind_are_refused_before_the_scan_starts(recording_db, given, message):
    snapshot = projects.open("data").snapshots.create(name="ge", dataset=dataset(applications(), "ge"), model=None)
    with pytest.raises(TypeError, match=message):
        snapshot.scan_expectations(**given(snapshot))
    assert stored(recording_db) == []


def test_a_validator_over_another_snapshots_data_is_refused_naming_both_datasets(recording_db):
    project = projects.open("data")
    mine = project.snapshots.create(name="mine", dataset=dataset(applications(), "mine"), model=None)
    other = project.snapshots.create(name="other", dataset=dataset(applications(seed=1), "theirs"), model=None)
    foreign = other.get_validator()
    foreign.expect_column_values_to_be_between("income", min_value=0, max_value=50)
    said = ("the validator is over the data of the dataset 'theirs' (BiasPandasDataset), not of the dataset 'mine' "
            "(BiasPandasDataset), which the scan checks")
    with pytest.raises(ValueError, match=re.escape("scan_expectations: " + said)):
        mine.scan_expectations(validator=foreign)
    assert stored(recording_db) == []
    # The pipeline made directly refuses it too; the snapshot's own validator is taken.
    from kirv.pipelines import GEPipeline
    with pytest.raises(ValueError, match=re.escape("GEStep: " + said)):
        GEPipeline(dataset=mine.dataset, validator=foreign)
    own = mine.get_validator()
    own.expect_column_values_to_be_between("income", min_value=0, max_value=50)
    issues = mine.scan_expectations(validator=own)[1]
    assert list(issues["feature"]) == ["income"]
    assert [s.status for s in stored(recording_db)] == [ScanStatus.COMPLETED]
