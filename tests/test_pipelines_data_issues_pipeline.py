import inspect
import logging
import math

import numpy as np
import pandas as pd
import pytest

import kirv.pipelines as pipelines
from kirv.datasets.pandas import BiasPandasDataset, SimplePandasDataset
from kirv.pipeline import DEFAULT_ISSUE_LIMIT, Pipeline
from kirv.pipelines.data_issues_pipeline import (IdentifyDataIssuesPipeline, IdentifySoloDatasetIssuesPipeline,
                                                 TestDataDuplicationIssues, TestDataIssuesStep,
                                                 TestDataOrderingIssues, TestMissingIDIssues)
from kirv.store import Store

# The steps' names begin with "Test": keep pytest from collecting them.
for _cls in (TestDataDuplicationIssues, TestDataIssuesStep, TestDataOrderingIssues, TestMissingIDIssues):
    _cls.__test__ = False


def dataset(frame, target="y", categorical=(), ids=(), continuous=None, cls=SimplePandasDataset, **kwargs):
    features = [c for c in frame.columns if c != target]
    if continuous is None:
        continuous = [c for c in features if c not in categorical and c not in ids]
    return cls(x_train=frame[features], y_train=frame[target], feature_names=features,
               categorical_features=list(categorical), continuous_features=list(continuous), id_features=list(ids),
               target_name=target, **kwargs)


def nan_pair(t):
    return len(t) == 2 and all(isinstance(v, float) and math.isnan(v) for v in t)


def aggregates(p):
    return [(a.name, a.total_issues_tested, a.issues_found) for a in p.aggregate_issues]


def test_package_exports_and_types():
    for name in ["IdentifyDataIssuesPipeline", "IdentifySoloDatasetIssuesPipeline", "GEPipeline"]:
        assert name in pipelines.__all__ and hasattr(pipelines, name)
    assert IdentifyDataIssuesPipeline.TYPE == IdentifySoloDatasetIssuesPipeline.TYPE == "data"
    assert not hasattr(pipelines, "TestDataIssuesStep")
    assert list(inspect.signature(TestDataOrderingIssues).parameters) == ["adataset", "orderings", "kwargs"]
    assert list(inspect.signature(TestDataDuplicationIssues).parameters) == [
        "dataset", "duplicate_features_subset", "id_features", "kwargs"]
    assert list(inspect.signature(IdentifySoloDatasetIssuesPipeline).parameters) == [
        "adataset", "pipeline", "store", "filter_ids", "orderings", "duplicate_features_subset", "primary_ids",
        "kwargs"]
    assert TestDataIssuesStep.thresholdable_aggregates == ["Max value above base", "Min value below base"]


# ---------------------------------------------------------------------------------------------
# Comparison of two datasets
# ---------------------------------------------------------------------------------------------

BASE = pd.DataFrame({"id": [1, 2, 3, 4], "num": [1.0, 2.0, 3.0, 4.0], "cat": ["a", "b", "c", "c"],
                     "k2": ["p", "q", "r", "r"], "y": [0, 1, 0, 1]})


def compare(base_frame, comp_frame, **kwargs):
    base = dataset(base_frame, categorical=["cat", "k2"], ids=["id"])
    comp = dataset(comp_frame, categorical=[c for c in ["cat", "k2"] if c in comp_frame],
                   ids=["id"] if "id" in comp_frame else [])
    p = IdentifyDataIssuesPipeline(datasets=[base, comp], **kwargs)
    p.run()
    return p


KINDS = ["identical_feature_values", "missing_feature", "unrecognized_feature", "missing_category",
         "unrecognized_category", "feature_value_below_minimum", "feature_value_above_maximum"]


def test_comparison_that_finds_nothing():
    p = compare(BASE, BASE.assign(y=[1, 0, 1, 0], id=[5, 6, 7, 8], num=[2.0, 2.0, 3.0, 3.0], cat=["c", "b", "a", "c"],
                                  k2=["r", "q", "p", "r"]))
    assert aggregates(p) == [(name, n, 0) for name, n in zip(KINDS, [5, 5, 5, 3, 3, 1, 1])]
    assert all(nan_pair(a.threshold) for a in p.aggregate_issues)
    assert p.issues == [] and p.dataissues == []
    [segment] = p.segments
    assert (segment.name, segment.business_rule, segment.is_global, segment.number_of_samples) == ("all", "all", True, 4)
    assert p.store.segment_business_rules == {"all": "all"} and p.store.segment_masks["all"].size == 0


@pytest.mark.parametrize("kwargs, tested", [
    ({}, [5, 5, 5, 3, 3, 1, 1]),
    ({"search_for_missing_features": False, "search_for_unknown_features": False}, [5, 0, 0, 3, 3, 1, 1]),
    ({"identical_feature_filter": ["num", "nope"], "range_feature_filter": []}, [1, 5, 5, 3, 3, 0, 0]),
    ({"missing_category_feature_filter": ["cat"], "unknown_category_feature_filter": []}, [5, 5, 5, 1, 0, 1, 1]),
])
def test_aggregates_count_the_names_checked(kwargs, tested):
    p = compare(BASE, BASE.copy(), **kwargs)
    assert [a[1] for a in aggregates(p)] == tested


def test_issues_of_each_kind():
    comp = BASE.assign(num=[0.5, 2.0, 3.0, 4.0], cat=["x", "x", "y", "z"], k2=["p", "p", "q", "s"]).drop(columns="id")
    p = compare(BASE, comp.assign(extra=1))
    by_name = {}
    for i in p.issues:
        by_name.setdefault(i.name, []).append(i)
    assert [(i.feature, i.value) for i in by_name["missing_category"]] == [
        ("cat", "a"), ("cat", "b"), ("cat", "c"), ("k2", "r")]
    assert [(i.feature, i.value) for i in by_name["unrecognized_category"]] == [
        ("cat", "x"), ("cat", "y"), ("cat", "z"), ("k2", "s")]
    [low] = by_name["feature_value_below_minimum"]
    assert (low.feature, low.value, low.threshold) == ("num", 0.5, (1.0, 4.0))
    [gone] = by_name["missing_feature"]
    assert (gone.feature, gone.value, gone.record) == (None, "id", None) and nan_pair(gone.threshold)
    [extra] = by_name["unrecognized_feature"]
    assert (extra.feature, extra.value) == (None, "extra")
    found = {a.name: a for a in p.aggregate_issues}
    assert (found["missing_category"].issues_found, found["missing_category"].features) == (2, {"cat", "k2"})
    assert (found["unrecognized_category"].issues_found, found["missing_feature"].features) == (2, set())
    assert found["missing_feature"].segments == {"all"}
    assert [d.name for d in p.dataissues].count("Missing Value") == 4
    assert len(p.dataissues) == len(p.issues)


def test_issue_storage_limit_caps_issues_only():
    comp = BASE.assign(cat=["x", "y", "z", "w"])
    p = compare(BASE, comp, issue_storage_limit=2)
    assert len(p.issues) == 2 and len(p.dataissues) == len(compare(BASE, comp).issues) == 11
    found = {a.name: a for a in p.aggregate_issues}
    assert found["missing_category"].issues_found == 1 and found["unrecognized_category"].features == {"cat"}


def test_ranged_target_that_only_the_lists_call_continuous():
    class ContinuousTarget(SimplePandasDataset):
        @property
        def continuous_features(self):
            return tuple(super().continuous_features) + ("y",)

    base = dataset(BASE, categorical=["cat", "k2"], ids=["id"], cls=ContinuousTarget)
    comp = dataset(BASE.assign(y=[0, 1, 0, 5]), categorical=["cat", "k2"], ids=["id"], cls=ContinuousTarget)
    p = IdentifyDataIssuesPipeline(datasets=(base, comp))
    p.run()
    above = [i for i in p.issues if i.name == "feature_value_above_maximum"]
    assert [(i.feature, i.value, i.threshold) for i in above] == [("y", 5, (0, 1))]


def test_segment_tables_already_in_the_store_are_used():
    parent = Store()
    parent.segment_masks = {"all": np.array([True, False])}
    parent.segment_business_rules = {"all": "every row"}
    child = Store(parent_store=parent)
    p = IdentifyDataIssuesPipeline(datasets=[dataset(BASE), dataset(BASE)], store=child)
    assert p.store is child
    p.run()
    [segment] = p.segments
    assert segment.business_rule == "every row" and segment.number_of_samples == 4
    assert list(parent.segment_masks["all"]) == [True, False]
    p.run()
    assert len(p.segments) == 1


@pytest.mark.parametrize("datasets, error, message", [
    (None, ValueError, "An IdentifyDataIssuesPipeline object needs a pair of Dataset objects from which to read data."),
    ([], ValueError, "An IdentifyDataIssuesPipeline object needs a pair"),
    ([1, 2, 3], ValueError, r"too many values to unpack \(expected 2\)"),
    ([1], ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
    (5, TypeError, "cannot unpack non-iterable int object"),
])
def test_comparison_pipeline_refuses_datasets(datasets, error, message):
    with pytest.raises(error, match=message):
        IdentifyDataIssuesPipeline(datasets=datasets)


def test_comparison_pipeline_builds_its_step_once():
    base, comp = dataset(BASE), dataset(BASE)
    p = IdentifyDataIssuesPipeline(None, (base, comp), None, ["id"], False, True, ["num"], issue_storage_limit=3,
                                   name="mine")
    assert (p.name, p.steps, p.issue_storage_limit, p.filter_ids, p.parent_id) == ("mine", [], 3, ["id"], None)
    p.run()
    [step] = p.steps
    assert isinstance(step, TestDataIssuesStep) and step.exemplar_dataset is base and step.comparison_dataset is comp
    assert (step.search_for_missing_features, step.identical_feature_filter) == (False, ["num"])
    p.run()
    assert p.steps == [step]
    with pytest.raises(TypeError):
        IdentifyDataIssuesPipeline(datasets=(base, comp), steps=[])
    assert IdentifyDataIssuesPipeline(datasets=(base, comp)).name.startswith("DataPipeline")


def test_step_without_datasets_fails_when_run():
    p = Pipeline("p", steps=[TestDataIssuesStep()])
    with pytest.raises(AttributeError):
        p.run()
    assert p.aggregate_issues == [] and p.state.name == "FAILED"
    assert TestDataIssuesStep.get_dataset_issues(dataset(BASE), dataset(BASE), range_feature_filter=[])[0].name == \
        "Identical values"


# ---------------------------------------------------------------------------------------------
# Checks of one dataset
# ---------------------------------------------------------------------------------------------

ROWS = pd.DataFrame({
    "cust": [1.0, 2.0, np.nan, 4.0, np.nan],
    "site": ["a", None, "c", "d", None],
    "lo": [1, 5, 3, 3, 1],
    "hi": [2, 4, 3, 2, 2],
    "k": ["u", "v", "u", "w", "u"],
    "y": [0, 1, 0, 1, 0],
})


def solo(frame=ROWS, ids=("cust", "site"), **kwargs):
    d = dataset(frame, categorical=["k"] if "k" in frame else [], ids=list(ids))
    p = IdentifySoloDatasetIssuesPipeline(d, **kwargs)
    p.run()
    return p


def test_solo_pipeline_with_nothing_to_test_lists_three_aggregates():
    p = solo(ROWS.drop(columns=["cust", "site"]).iloc[[0, 1, 3]], ids=())
    assert aggregates(p) == [("order_violation", 0, 0), ("missing_id", 0, 0), ("duplicate_record", 3, 0)]
    assert all(nan_pair(a.threshold) for a in p.aggregate_issues)
    assert [s.name for s in p.segments] == ["all"] and p.dataissues == []
    [order, missing, dup] = p.steps
    assert (type(order), type(missing), type(dup)) == (TestDataOrderingIssues, TestMissingIDIssues,
                                                       TestDataDuplicationIssues)
    p.run()
    assert p.steps[0] is order and len(p.aggregate_issues) == 3


def test_orderings():
    p = solo(orderings=[("lo", "hi"), ["lo", "hi", "ignored"], ("k", "k"), ("y", "lo")])
    issues = [i for i in p.issues if i.name == "order_violation"]
    assert [(i.feature, i.value, i.record) for i in issues] == [
        ("lo", 5, "cust=2.0|site=None"), ("lo", 3, "cust=4.0|site=d")]
    assert all(nan_pair(i.threshold) and i.segment == "all" for i in issues)
    assert aggregates(p)[0] == ("order_violation", 5, 2)
    assert p.aggregate_issues[0].features == {"lo"}
    assert p.steps[0].orderings == {("lo", "hi"), ("k", "k"), ("y", "lo")}


def test_row_breaking_two_orderings_gives_two_issues():
    p = solo(orderings=[("lo", "hi"), ("hi", "y")], filter_ids=[], duplicate_features_subset=[])
    assert [(i.feature, i.record) for i in p.issues] == [
        ("hi", "cust=1.0|site=a"), ("hi", "cust=2.0|site=None"), ("hi", "cust=nan|site=c"), ("hi", "cust=4.0|site=d"),
        ("hi", "cust=nan|site=None"), ("lo", "cust=2.0|site=None"), ("lo", "cust=4.0|site=d")]
    assert aggregates(p)[0] == ("order_violation", 5, 7) and p.aggregate_issues[0].features == {"hi", "lo"}


@pytest.mark.parametrize("pair, message", [
    (("lo", "nope"), "Feature or target nope does not exist."),
    (("nope", "hi"), "Feature or target nope does not exist."),
])
def test_ordering_on_an_unknown_column_is_refused(pair, message):
    with pytest.raises(ValueError, match=message):
        solo(orderings=[pair])


def test_ordering_on_the_target_and_on_a_protected_column():
    frame = ROWS.assign(y=[0, 9, 0, 0, 0])
    p = solo(frame, orderings=[("y", "lo")], filter_ids=[], duplicate_features_subset=[])
    assert [(i.feature, i.value) for i in p.issues] == [("y", 9)]
    bias = BiasPandasDataset(x_train=frame[["lo", "hi"]], y_train=frame["y"], target_name="y",
                             col={"features_col": ["lo", "hi"], "cat_col": [], "cont_col": ["lo", "hi"]},
                             protected_train=pd.Series([0, 1, 1, 0, 5]), protected_name="g")
    p = IdentifySoloDatasetIssuesPipeline(bias, orderings=[("g", "lo")])
    p.run()
    assert [(i.feature, i.value, i.record) for i in p.issues if i.name == "order_violation"] == [("g", 5, 4)]


@pytest.mark.parametrize("filter_ids, primary_ids, examined, records", [
    (None, None, ["cust", "site"], {"cust": ["site=c", "site=None"], "site": ["cust=2.0", "cust=nan"]}),
    (None, [], ["cust", "site"], {"cust": [2, 4], "site": [1, 4]}),
    (None, ["site"], ["cust", "site"], {"cust": ["site=c", "site=None"], "site": ["site=None", "site=None"]}),
    (["cust", "site"], ["site"], ["cust"], {"cust": ["site=c", "site=None"]}),
    (["site", "nope"], None, ["site"], {"site": ["cust=2.0", "cust=nan"]}),
    ([], None, [], {}),
    (["nope"], None, [], {}),
])
def test_missing_ids(filter_ids, primary_ids, examined, records):
    p = solo(filter_ids=filter_ids, primary_ids=primary_ids, duplicate_features_subset=[])
    assert p.steps[1].filter_ids == examined
    found = {}
    for i in p.issues:
        assert (i.name, i.segment, i.value) == ("missing_id", "all", None) and nan_pair(i.threshold)
        found.setdefault(i.feature, []).append(i.record)
    assert found == records
    agg = p.aggregate_issues[1]
    assert (agg.total_issues_tested, agg.issues_found) == (5 * len(examined), sum(map(len, records.values())))
    assert agg.features == set(records) and len(p.segments) == (1 if examined else 0)


def test_duplicates_named_by_ids_and_by_position():
    frame = pd.DataFrame({"id": ["a", "b", "c", "d", "e"], "v": [1, 2, 1, 3, 1], "w": [0, 0, 0, 0, 0],
                          "y": [0, 1, 0, 1, 0]})
    p = solo(frame, ids=["id"])
    assert [(i.record, i.value, i.feature) for i in p.issues] == [
        ("id=a", (1, 0), None), ("id=c", (1, 0), None), ("id=e", (1, 0), None)]
    assert aggregates(p)[2] == ("duplicate_record", 5, 3) and p.aggregate_issues[2].features == set()
    # Without ids a row is named by its position in the whole dataset.
    p = solo(frame.drop(columns="id"), ids=())
    assert [i.record for i in p.issues] == [0, 2, 4]
    # An empty id list names rows by position too, and compares the ids themselves.
    d = dataset(frame.assign(id=["a", "a", "a", "d", "a"]), ids=["id"])
    step = TestDataDuplicationIssues(dataset=d, id_features=[])
    assert step.duplicate_features_subset == {"id", "v", "w"}
    p = Pipeline("p", steps=[step])
    p.run()
    assert [(i.record, i.value) for i in p.issues] == [(0, ("a", 1, 0)), (2, ("a", 1, 0)), (4, ("a", 1, 0))]


def test_duplicate_subset_given():
    p = solo(duplicate_features_subset=["lo", "k", "k"], filter_ids=[])
    assert p.steps[2].duplicate_features_subset == {"k", "lo"}
    assert [(i.value, i.record) for i in p.issues] == [(("u", 1), "cust=1.0|site=a"), (("u", 1), "cust=nan|site=None")]
    with pytest.raises(ValueError, match="lo is not a valid id feature."):
        Pipeline("p", steps=[TestDataDuplicationIssues(dataset(ROWS, ids=["cust"]), id_features=["lo"])]).run()


def findings_frame(nullable, n=3000):
    rng = np.random.default_rng(7)
    key = np.where(rng.random(n) < 0.1, np.nan, np.arange(n, dtype=float))
    frame = pd.DataFrame({"key": key, "a": rng.integers(0, 4, n), "b": rng.integers(0, 5, n),
                          "c": rng.integers(0, 3, n), "y": rng.integers(0, 2, n)})
    if nullable:
        # Nullable integers and text with missing values: a comparison with a missing value breaks no ordering.
        frame["key"] = pd.array([None if np.isnan(v) else int(v) for v in key], dtype="Int64")
        for column in ("a", "b"):
            frame[column] = pd.array(frame[column], dtype="Int64")
            frame.loc[rng.random(n) < 0.1, column] = pd.NA
        frame["c"] = pd.Series(np.array(["x", "y", "z"])[frame["c"]], dtype="string")
        frame.loc[rng.random(n) < 0.1, "c"] = pd.NA
    return frame


@pytest.mark.parametrize("nullable, ids, limit", [
    (False, ["key"], 50),
    (True, ["key"], 50),
    (True, [], 1000),
    (True, ["key"], 100_000),
])
def test_findings_agree_with_pandas(nullable, ids, limit):
    frame = findings_frame(nullable)
    d = dataset(frame, categorical=["c"], ids=["key"])
    if ids:
        p = IdentifySoloDatasetIssuesPipeline(d, orderings=[("a", "b")], duplicate_features_subset=["a", "c"],
                                              filter_ids=["key"], primary_ids=[], issue_storage_limit=limit)
    else:
        # Without ids the rows are named by their position.
        step = TestDataDuplicationIssues(dataset=d, duplicate_features_subset=["a", "c"], id_features=[])
        p = Pipeline("p", steps=[step], issue_storage_limit=limit)
    p.run()
    above = (frame["a"] > frame["b"]).fillna(False).to_numpy(dtype=bool)
    missing = frame["key"].isna().to_numpy()
    repeated = frame.duplicated(subset=["a", "c"], keep=False).to_numpy()
    counts = {a.name: a.issues_found for a in p.aggregate_issues}
    named = (lambda r: f"key={frame['key'].iloc[r]}") if ids else (lambda r: r)
    pairs = lambda r: (frame["a"].iloc[r], frame["c"].iloc[r])
    expected = [("duplicate_record", None, pairs(r), named(r)) for r in np.flatnonzero(repeated)]
    if ids:
        assert counts == {"order_violation": above.sum(), "missing_id": missing.sum(),
                          "duplicate_record": repeated.sum()}
        expected = ([("order_violation", "a", frame["a"].iloc[r], named(r)) for r in np.flatnonzero(above)] +
                    [("missing_id", "key", None, r) for r in np.flatnonzero(missing)] + expected)
    else:
        assert counts == {"duplicate_record": repeated.sum()}
    assert len(expected) > min(limit, 2000)
    assert [(i.name, i.feature, i.value, i.record) for i in p.issues] == expected[:limit]
    assert all(i.segment == "all" and nan_pair(i.threshold) for i in p.issues)
    assert all(i.measure is None and i.metric is None and math.isnan(i.metric_value) for i in p.issues)


class ListAnswers(SimplePandasDataset):
    """A dataset whose checks answer with plain lists of pairs."""

    def check_missing_ids(self, id_feature, primary_ids=None):
        return list(super().check_missing_ids(id_feature, primary_ids))

    def check_duplicate_row_violations(self, duplicate_features_subset=None, ids=None):
        return [tuple(pair) for pair in super().check_duplicate_row_violations(duplicate_features_subset, ids)]

    def check_column_ordering_violations(self, gt_feature, lt_feature, ids=None):
        return iter(list(super().check_column_ordering_violations(gt_feature, lt_feature, ids)))


@pytest.mark.parametrize("limit", [DEFAULT_ISSUE_LIMIT, 3, 0])
def test_storage_limit_and_answers_of_any_kind(limit, caplog):
    kwargs = dict(orderings=[("lo", "hi")], duplicate_features_subset=["k"], issue_storage_limit=limit)
    frames = solo(**kwargs)
    d = dataset(ROWS, categorical=["k"], ids=["cust", "site"], cls=ListAnswers)
    lists = IdentifySoloDatasetIssuesPipeline(d, **kwargs)
    with caplog.at_level(logging.WARNING):
        lists.run()
    for p in (frames, lists):
        assert aggregates(p) == [("order_violation", 5, 2), ("missing_id", 10, 4), ("duplicate_record", 5, 3)]
        assert [a.features for a in p.aggregate_issues] == [{"lo"}, {"cust", "site"}, set()]
        assert [a.segments for a in p.aggregate_issues] == [{"all"}] * 3
        assert len(p.issues) == min(limit, 9)
    assert [(i.name, i.record, i.value) for i in frames.issues] == [(i.name, i.record, i.value) for i in lists.issues]
    if limit < 9:
        assert f"Issue storage limit of {limit} reached: {9 - limit} more issues were found and not stored" in caplog.text


class BadPairs(SimplePandasDataset):
    def __init__(self, answer, **kwargs):
        super().__init__(**kwargs)
        self.answer = answer

    def check_column_ordering_violations(self, gt_feature, lt_feature, ids=None):
        return self.answer


@pytest.mark.parametrize("answer, message", [
    ([(0, {"order_violation_id": 1, "lo": 1}, "extra")], r"too many values to unpack \(expected 2\)"),
    ([(0,)], r"not enough values to unpack \(expected 2, got 1\)"),
])
def test_answers_that_are_not_pairs(answer, message):
    d = BadPairs(answer, x_train=ROWS[["lo", "hi"]], y_train=ROWS["y"], feature_names=["lo", "hi"],
                 continuous_features=["lo", "hi"], target_name="y")
    with pytest.raises(ValueError, match=message):
        Pipeline("p", steps=[TestDataOrderingIssues(d, [("lo", "hi")])]).run()
