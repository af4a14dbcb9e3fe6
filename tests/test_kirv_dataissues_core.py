import inspect
import math

import numpy as np
import pandas as pd
import pytest

import kirv
import kirv.kirv_dataissues as package
from kirv.datasets.pandas import SimplePandasDataset
from kirv.kirv_dataissues import DataIssue, get_abstractdataset_issues, get_data_issues

NAN = float("nan")


def issue(name, feature, value):
    return DataIssue(name=name, feature=feature, value=value, segment="all")


def as_tuples(issues):
    """Comparable form: NaN values become the text 'nan'."""
    out = []
    for i in issues:
        assert i.segment == "all"
        v = "nan" if isinstance(i.value, float) and math.isnan(i.value) else i.value
        out.append((i.name, i.feature, v))
    return out


def dataset(frame, target="y", categorical=(), continuous=None, ids=(), target_categorical=True, split=None):
    """A simple dataset of the frame's columns; every non-id, non-categorical feature continuous by default."""
    features = [c for c in frame.columns if c != target]
    if continuous is None:
        continuous = [c for c in features if c not in categorical and c not in ids]
    parts = {"x_train": frame[features], "y_train": frame[target]}
    if split:  # rows after `split` go to the testing split
        parts = {"x_train": frame[features].iloc[:split], "y_train": frame[target].iloc[:split],
                 "x_test": frame[features].iloc[split:], "y_test": frame[target].iloc[split:]}
    return SimplePandasDataset(feature_names=features, categorical_features=list(categorical),
                               continuous_features=list(continuous), id_features=list(ids), target_name=target,
                               target_categorical=target_categorical, **parts)


def test_package_file():
    assert package.__version__ == "0.0.1"
    assert package.__all__ == ["DataIssue", "DataIssueBuilder", "get_data_issues", "get_abstractdataset_issues"]
    assert kirv.get_data_issues is get_data_issues and "get_data_issues" in kirv.__all__
    assert not hasattr(package, "guess_cont_cat_col")
    assert list(inspect.signature(get_data_issues).parameters) == [
        "base_dataset", "comparison_dataset", "categorical_features", "continuous_features",
        "search_for_missing_features", "search_for_unknown_features", "identical_feature_filter",
        "range_feature_filter", "missing_category_feature_filter", "unknown_category_feature_filter"]
    assert list(inspect.signature(get_abstractdataset_issues).parameters)[2:] == [
        "search_for_missing_features", "search_for_unknown_features", "identical_feature_filter",
        "range_feature_filter", "missing_category_feature_filter", "unknown_category_feature_filter"]


# ---------------------------------------------------------------------------------------------
# Two data frames
# ---------------------------------------------------------------------------------------------

BASE = pd.DataFrame({"num": [1.0, 2.0, 3.0, 4.0], "cat": ["a", "b", "c", "c"], "gone": [1, 2, 3, 4]})
COMPARISON = pd.DataFrame({"num": [0.0, 2.0, 3.0, 9.0], "cat": ["b", "c", "d", "e"], "new": [1, 2, 3, 4]})


def test_frame_comparison_reports_every_kind_in_order():
    found = get_data_issues(BASE, COMPARISON, categorical_features=["cat"], continuous_features=["num", "gone"])
    assert found == [
        issue("Missing feature", None, "gone"),
        issue("Unrecognized feature", None, "new"),
        issue("Min value below base", "num", 0.0),
        issue("Max value above base", "num", 9.0),
        issue("Missing Value", "cat", "a"),
        issue("Unrecognized Value", "cat", "d"),
        issue("Unrecognized Value", "cat", "e"),
    ]


@pytest.mark.parametrize("kwargs, expected", [
    ({"search_for_missing_features": False, "search_for_unknown_features": 0},
     ["Min value below base", "Max value above base", "Missing Value", "Unrecognized Value", "Unrecognized Value"]),
    ({"range_feature_filter": [], "missing_category_feature_filter": [], "unknown_category_feature_filter": []},
     ["Missing feature", "Unrecognized feature"]),
    ({"range_feature_filter": ["cat"], "unknown_category_feature_filter": ["num"]},
     ["Missing feature", "Unrecognized feature", "Missing Value"]),
    ({"search_for_missing_features": False, "search_for_unknown_features": False, "identical_feature_filter": [],
      "range_feature_filter": [], "missing_category_feature_filter": [], "unknown_category_feature_filter": []}, []),
])
def test_frame_comparison_switches_and_filters(kwargs, expected):
    found = get_data_issues(BASE, COMPARISON, ["cat"], ["num"], **kwargs)
    assert [i.name for i in found] == expected


def test_identical_frames_give_one_record_per_column():
    frame = pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"], "c": [0.5, 0.25, 1.0]})
    assert get_data_issues(frame, frame.copy()) == [issue("Identical values", c, "") for c in "abc"]
    # The filter limits the check; a column with a missing value is never identical.
    assert get_data_issues(frame, frame.copy(), identical_feature_filter=["b"]) == [issue("Identical values", "b", "")]
    with_nan = frame.assign(c=[0.5, NAN, 1.0])
    assert [i.feature for i in get_data_issues(with_nan, with_nan.copy())] == ["a", "b"]


def test_column_kinds_as_given_or_guessed():
    base = pd.DataFrame({"k": ["u", "v"], "x": [1.0, 2.0]})
    comp = pd.DataFrame({"k": ["u", "w"], "x": [0.0, 2.0]})
    # Guessed from the base frame: text is categorical, the float column continuous.
    assert as_tuples(get_data_issues(base, comp)) == [
        ("Missing Value", "k", "v"), ("Unrecognized Value", "k", "w"), ("Min value below base", "x", 0.0)]
    # Both lists empty: nothing is guessed and only feature-level and identical checks report.
    assert get_data_issues(base, comp, [], []) == []
    # One list given: the base frame's other columns are of the other kind.
    assert as_tuples(get_data_issues(base, comp, continuous_features=["x"])) == as_tuples(get_data_issues(base, comp))
    assert as_tuples(get_data_issues(base, comp, categorical_features=["x"])) == [
        ("Max value above base", "k", "w"), ("Missing Value", "x", 1.0), ("Unrecognized Value", "x", 0.0)]
    # A column listed as categorical is compared by category whatever the comparison side holds.
    assert as_tuples(get_data_issues(base, pd.DataFrame({"k": [1.5, 2.5], "x": [1.0, 2.0]}), ["k"], ["x"])) == [
        ("Missing Value", "k", "u"), ("Missing Value", "k", "v"),
        ("Unrecognized Value", "k", 1.5), ("Unrecognized Value", "k", 2.5), ("Identical values", "x", "")]


def test_guessed_kinds_apply_to_non_text_labels():
    base = pd.DataFrame({0: ["u", "v"], 1: [1.0, 2.0]})
    comp = pd.DataFrame({0: ["u", "w"], 1: [1.0, 3.0]})
    assert as_tuples(get_data_issues(base, comp)) == [
        ("Missing Value", 0, "v"), ("Unrecognized Value", 0, "w"), ("Max value above base", 1, 3.0)]


def test_missing_values_of_a_category_column_are_one_value():
    base = pd.DataFrame({"k": [1.0] + [NAN] * 50})
    comp = pd.DataFrame({"k": [2.0, 2.0]})
    assert as_tuples(get_data_issues(base, comp, ["k"], [])) == [
        ("Missing Value", "k", 1.0), ("Missing Value", "k", "nan"), ("Unrecognized Value", "k", 2.0)]
    assert as_tuples(get_data_issues(base, base.copy(), ["k"], [], identical_feature_filter=[])) == []


def test_frame_comparison_refuses_other_inputs():
    with pytest.raises(TypeError, match="base_dataset must be a pandas DataFrame"):
        get_data_issues([[1]], BASE)
    with pytest.raises(TypeError, match="comparison_dataset must be a pandas DataFrame"):
        get_data_issues(BASE, None)


# ---------------------------------------------------------------------------------------------
# Two datasets
# ---------------------------------------------------------------------------------------------

FRAME = pd.DataFrame({"id": [1, 2, 3, 4], "num": [1.0, 2.0, 3.0, 4.0], "cat": ["a", "b", "c", "c"],
                      "y": [0, 1, 0, 1]})


def test_same_datasets_give_one_identical_record_per_name_target_included():
    base = dataset(FRAME, categorical=["cat"], ids=["id"])
    other = dataset(FRAME.copy(), categorical=["cat"], ids=["id"], split=2)
    assert get_abstractdataset_issues(base, other) == [issue("Identical values", n, "") for n in ["id", "num", "cat", "y"]]


def test_dataset_comparison_reports_every_kind_in_order():
    base = dataset(FRAME, categorical=["cat"], ids=["id"])
    comp_frame = FRAME.assign(num=[0.0, 2.0, 3.0, 5.0], cat=["b", "c", "d", "d"], y=[0, 1, 2, 1]).rename(
        columns={"id": "key"})
    comp = dataset(comp_frame, categorical=["cat"], ids=["key"])
    assert as_tuples(get_abstractdataset_issues(base, comp)) == [
        ("Missing feature", None, "id"),
        ("Unrecognized feature", None, "key"),
        ("Min value below base", "num", 0.0),
        ("Max value above base", "num", 5.0),
        ("Missing Value", "cat", "a"),
        ("Unrecognized Value", "cat", "d"),
        ("Unrecognized Value", "y", 2),
    ]
    assert get_abstractdataset_issues(base, comp, False, False, [], [], [], []) == []


def test_targets_named_differently_are_feature_differences():
    base = dataset(FRAME[["num", "y"]])
    comp = dataset(FRAME[["num", "y"]].rename(columns={"y": "label"}), target="label")
    assert as_tuples(get_abstractdataset_issues(base, comp)) == [
        ("Missing feature", None, "y"), ("Unrecognized feature", None, "label"), ("Identical values", "num", "")]
    assert as_tuples(get_abstractdataset_issues(base, comp, search_for_missing_features=False,
                                                search_for_unknown_features=False)) == [("Identical values", "num", "")]


def test_categories_compared_only_when_categorical_on_both_sides():
    base = dataset(FRAME, categorical=["cat"], target_categorical=False)
    comp_frame = FRAME.assign(cat=["b", "c", "d", "d"], y=[5, 6, 7, 8])
    as_continuous = dataset(comp_frame.assign(cat=[1.0, 2.0, 3.0, 4.0]), target_categorical=False)
    assert [i.name for i in get_abstractdataset_issues(base, as_continuous, identical_feature_filter=[])] == []
    # A continuous target has no categories compared; a categorical one would.
    found = get_abstractdataset_issues(base, dataset(comp_frame, categorical=["cat"], target_categorical=False))
    assert [(i.name, i.feature) for i in found] == [("Identical values", "id"), ("Identical values", "num"),
                                                     ("Missing Value", "cat"), ("Unrecognized Value", "cat")]


def test_missing_values_of_datasets_are_no_categories():
    frame = pd.DataFrame({"k": [1.0, NAN, NAN, 2.0], "t": ["x", None, "z", "x"], "y": [0, 1, 0, 1]})
    base = dataset(frame, categorical=["k", "t"])
    comp = dataset(frame.assign(k=[NAN, NAN, 1.0, 3.0], t=["x", "x", "w", None]), categorical=["k", "t"])
    assert as_tuples(get_abstractdataset_issues(base, comp, identical_feature_filter=[])) == [
        ("Missing Value", "k", 2.0), ("Unrecognized Value", "k", 3.0),
        ("Missing Value", "t", "z"), ("Unrecognized Value", "t", "w")]
    # Missing values on one side only: neither a category the other side lacks nor one it does not
    # know; the real categories are still compared (and sort beside text).
    no_missing = dataset(frame.assign(k=[1.0, 2.0, 2.0, 2.0], t=["x", "z", "z", 1]), categorical=["k", "t"])
    assert as_tuples(get_abstractdataset_issues(base, no_missing, identical_feature_filter=[])) == [
        ("Unrecognized Value", "t", 1)]
    assert as_tuples(get_abstractdataset_issues(no_missing, base, identical_feature_filter=[])) == [
        ("Missing Value", "t", 1)]
    with_na = dataset(frame.assign(t=pd.array(["x", pd.NA, "z", "x"], dtype="string")), categorical=["k", "t"])
    assert get_abstractdataset_issues(dataset(frame.assign(t=["x", "z", "z", "x"]), categorical=["k", "t"]),
                                      with_na, identical_feature_filter=[]) == []


@pytest.mark.parametrize("base_num, comp_num, expected", [
    ([1.0, 2.0], [1.0, 2.0], []),
    ([1.0, 2.0], [0.0, 2.0], [("Min value below base", "num", 0.0)]),
    ([1.0, 2.0], [1.5, 2.5], [("Max value above base", "num", 2.5)]),
    ([NAN, NAN], [0.0, 5.0], []),
    ([1.0, 2.0], [NAN, NAN], []),
])
def test_dataset_ranges(base_num, comp_num, expected):
    frame = pd.DataFrame({"num": base_num, "y": [0, 1]})
    found = get_abstractdataset_issues(dataset(frame), dataset(frame.assign(num=comp_num)), identical_feature_filter=[])
    assert as_tuples(found) == expected


def test_datasets_of_different_sizes_are_never_identical():
    base = dataset(FRAME)
    assert get_abstractdataset_issues(base, dataset(FRAME.iloc[:3])) == []
