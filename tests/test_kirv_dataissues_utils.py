import math

import numpy as np
import pandas as pd
import pytest

from kirv.kirv_dataissues import utils


def frames(base, comparison, **series_kwargs):
    return (pd.DataFrame({"f": pd.Series(base, **series_kwargs)}),
            pd.DataFrame({"f": pd.Series(comparison, **series_kwargs)}))


def same(found, expected):
    """Lists equal value by value, NaN equal to NaN and None to None."""
    assert len(found) == len(expected), found
    for a, b in zip(found, expected):
        if isinstance(b, float) and math.isnan(b):
            assert isinstance(a, float) and math.isnan(a), found
        else:
            assert a is b or (a == b and type(a) is type(b)), found


NAN = float("nan")


@pytest.mark.parametrize("base, comparison, kwargs, missing, unrecognized", [
    (["a", "b", "c"], ["b", "c", "d"], {}, ["a"], ["d"]),
    (["a", "a", "b", "b"], ["b"], {}, ["a"], []),
    (["b", "a"], ["a", "b", "b"], {}, [], []),
    ([3, 1, 2], [2], {}, [1, 3], []),
    # Every NaN is the same missing value: reported once, and not when the other side has one too.
    ([1.0, NAN, NAN, NAN], [1.0, 2.0], {}, [NAN], [2.0]),
    ([1.0, NAN, 3.0], [NAN, 1.0, NAN], {}, [3.0], []),
    # Text beside missing numbers, and mixed kinds, sort without error: numbers, text, missing last.
    (["x", None, NAN, "a"], ["y"], {}, ["a", "x", None], ["y"]),
    ([2, "b", 1, "a"], [], {"dtype": object}, [1, 2, "a", "b"], []),
    (["x", pd.NA], ["y", None], {"dtype": "string"}, ["x"], ["y"]),
    (["x", pd.NA], ["y"], {"dtype": "string"}, ["x", pd.NA], ["y"]),
])
def test_category_differences(base, comparison, kwargs, missing, unrecognized):
    b, c = frames(base, comparison, **kwargs)
    same(utils.categorical_feature_missing(b, c, "f"), missing)
    same(utils.categorical_feature_unrecognized(base_dataset=b, comparison_dataset=c, afeature="f"), unrecognized)


def test_category_values_are_the_columns_own():
    b, c = frames([1, 2, 3], [1])
    found = utils.categorical_feature_missing(b, c, "f")
    assert found == [2, 3] and all(type(v) is int for v in found)
    stamps = pd.to_datetime(["2020-01-01", "2021-01-01"])
    b, c = pd.DataFrame({"f": stamps}), pd.DataFrame({"f": stamps[:1]})
    assert utils.categorical_feature_missing(b, c, "f") == [pd.Timestamp("2021-01-01")]


@pytest.mark.parametrize("base, comparison, below, above", [
    ([5, 6, 10], [5, 7, 10], None, None),
    ([5, 6, 10], [4, 7, 10.5], 4, 10.5),
    ([1.0, 2.0], [0.0, 2.0], 0.0, None),
    ([5.0, NAN, 10.0], [NAN, 6.0, NAN], None, None),
    ([5.0, 10.0], [NAN, NAN], None, None),
    ([NAN, NAN], [1.0, 20.0], None, None),
])
def test_range_checks(base, comparison, below, above):
    b, c = frames(base, comparison)
    assert utils.continuous_feature_below_base_min(b, c, "f") == below
    assert utils.continuous_feature_above_base_max(b, c, "f") == above


def test_range_checks_of_nullable_columns_without_values():
    b, c = frames([1, 2], [pd.NA, pd.NA], dtype="Int64")
    assert utils.continuous_feature_below_base_min(b, c, "f") is None
    assert utils.continuous_feature_above_base_max(c, b, "f") is None


@pytest.mark.parametrize("base, comparison, expected", [
    ({"f": [1, 2, 3]}, {"f": [1, 2, 3]}, True),
    ({"f": [1, 2, 3]}, {"f": [1.0, 2.0, 3.0]}, True),
    ({"f": ["a", "b"]}, {"f": ["a", "c"]}, False),
    ({"f": [1, 2, 3]}, {"f": [1, 2, 3, 4]}, False),
    ({"f": [1.0, NAN]}, {"f": [1.0, NAN]}, False),
    ({"f": ["a", None]}, {"f": ["a", None]}, False),
    ({"f": [1, 2]}, {"f": ["1", "2"]}, False),
    ({"g": [1, 2]}, {"f": [1, 2]}, False),
    ({"f": [1, 2]}, {"g": [1, 2]}, False),
    ({"f": []}, {"f": []}, True),
])
def test_identical_values(base, comparison, expected):
    assert utils.identical_values(pd.DataFrame(base), pd.DataFrame(comparison), "f") is expected


def test_identical_values_pair_rows_by_position():
    b = pd.DataFrame({"f": [1, 2]}, index=[10, 11])
    assert utils.identical_values(b, pd.DataFrame({"f": [1, 2]}), "f") is True


@pytest.mark.parametrize("base, comparison, missing, unknown", [
    (["a", "b"], ["b", "a"], [], []),
    (["a", "B", "c"], ["c"], ["B", "a"], []),
    (["c"], ["a", "B", "c"], [], ["B", "a"]),
    ([0, "a", 1], ["z"], [0, 1, "a"], ["z"]),
])
def test_feature_differences(base, comparison, missing, unknown):
    b, c = pd.DataFrame(columns=base), pd.DataFrame(columns=comparison)
    assert utils.missing_features(b, c) == missing
    assert utils.unknown_features(b, c) == unknown


def kinds(data, names=None):
    cat, cont = utils.guess_cont_cat_col(data, names) if names is not None else utils.guess_cont_cat_col(data)
    for arr in (cat, cont):
        assert isinstance(arr, np.ndarray) and arr.ndim == 1 and arr.dtype.kind == "U"
    return sorted(cat), sorted(cont)


@pytest.mark.parametrize("rows, expected", [(2000, ([], ["x"])), (2001, (["x"], []))])
def test_guess_by_distinct_values_per_row(rows, expected):
    frame = pd.DataFrame({"x": np.arange(rows) % 2})
    assert kinds(frame, list(frame.columns)) == expected


def test_guess_by_element_type():
    frame = pd.DataFrame({
        "i8": np.arange(10, dtype=np.int8), "u": np.arange(10, dtype=np.uint32), "b": [True, False] * 5,
        "s": list("abcdefghij"), "i64": np.arange(10), "f32": np.arange(10, dtype=np.float32),
        "nullable": pd.array(range(10), dtype="Int64")})
    assert kinds(frame, list(frame.columns)) == (["b", "i8", "nullable", "s", "u"], ["f32", "i64"])
    # Labels come back as text; the frame's labels stand in for names left out.
    assert kinds(pd.DataFrame({0: list("ab"), 1: [1.0, 2.0]})) == (["0"], ["1"])


@pytest.mark.parametrize("data, names, expected", [
    (np.array([["a", "b"], ["c", "d"]]), ["p", "q"], (["p", "q"], [])),
    (np.arange(6, dtype=float).reshape(3, 2), ["p", "q"], ([], ["p", "q"])),
    (np.zeros((3000, 2)), ["p", "q"], (["p", "q"], [])),
    (None, ["p", "q"], ([], ["p", "q"])),
    ("not a table", ["p"], ([], ["p"])),
    # A frame without rows tells nothing by counting: only element types decide.
    (pd.DataFrame({"n": pd.Series([], dtype=float), "s": pd.Series([], dtype=object)}), ["n", "s"], (["s"], ["n"])),
])
def test_guess_of_other_inputs(data, names, expected):
    assert kinds(data, names) == expected


def test_module_constants():
    assert utils.numerics == ["int16", "int32", "int64", "float16", "float32", "float64"]
