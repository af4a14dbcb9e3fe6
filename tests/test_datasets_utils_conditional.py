"""Conditional target probabilities between a base and a comparison dataset."""
import os
import sys
from collections import Counter

import numpy as np
import pandas as pd
import pytest

from kirv.datasets import calculate_conditional_probs
from kirv.datasets.utils import calculate_conditionals_from_counter

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "bench"))
from recipes import conditional_recipe as recipe  # noqa: E402


class Data:
    """The part of the dataset interface the probabilities read."""

    def __init__(self, target, features, categorical=(), target_categorical=True):
        self.target = pd.Series(target)
        self._features = {k: pd.Series(v) if not isinstance(v, pd.Series) else v for k, v in features.items()}
        self.feature_names = tuple(features)
        self.categorical_features = tuple(categorical)
        self._target_categorical = target_categorical

    def is_target_categorical(self):
        return self._target_categorical

    def feature(self, name, mask=""):
        return self._features[name]


def assert_pairs_equal(got, expected):
    assert list(got) == list(expected)
    for name in expected:
        assert isinstance(got[name], tuple) and len(got[name]) == 2
        for g, e in zip(got[name], expected[name]):
            assert g.dtype == np.float64 and g.shape == e.shape
            np.testing.assert_array_equal(g, e)


def random_pair(rng, rows=800):
    def make(n):
        return Data(
            target=rng.integers(0, 3, n),
            features={"colour": rng.choice(["red", "green", "blue", "é"], n), "size": rng.normal(0, 1, n),
                      "count": rng.integers(0, 40, n), "level": rng.choice([1.5, 2.5, -1.0], n)},
            categorical=("colour", "level"))
    return make(rows), make(rows + 37)


@pytest.mark.parametrize("bins", [10, 3, 1])
def test_equals_the_recipe_where_the_recipe_is_sound(bins):
    base, comparison = random_pair(np.random.default_rng(bins))
    assert_pairs_equal(calculate_conditional_probs(base, comparison, number_of_bins=bins),
                       recipe(base, comparison, bins))


def test_binned_target_equals_the_recipe():
    rng = np.random.default_rng(5)
    base = Data(rng.normal(size=500), {"a": rng.integers(0, 4, 500)}, categorical=("a",), target_categorical=False)
    comparison = Data(rng.normal(size=400), {"a": rng.integers(0, 4, 400)}, target_categorical=False)
    got = calculate_conditional_probs(base, comparison, 4)
    assert_pairs_equal(got, recipe(base, comparison, 4))
    assert got["a"][0].shape == (4, 4)


def test_category_of_one_dataset_only_is_a_column_of_both():
    base = Data([0, 1, 1], {"c": ["x", "y", "y"]}, categorical=("c",))
    comparison = Data([0, 1], {"c": ["x", "z"]}, categorical=("c",))
    b, c = calculate_conditional_probs(base, comparison)["c"]
    assert b.shape == c.shape == (2, 3)
    assert np.isnan(b[:, 2]).all()
    assert c[:, 2].sum() == 1.0
    np.testing.assert_array_equal(b[:, 1], [0.0, 1.0])


def test_target_class_of_one_dataset_only_keeps_its_row():
    base = Data([0, 0], {"c": ["x", "y"]}, categorical=("c",))
    comparison = Data([0, 1, 1], {"c": ["x", "x", "z"]}, categorical=("c",))
    b, c = calculate_conditional_probs(base, comparison)["c"]
    assert b.shape == c.shape == (2, 3)
    np.testing.assert_array_equal(b[1, :2], [0.0, 0.0])
    assert np.isnan(b[:, 2]).all()


def test_binned_classes_line_up_across_datasets():
    # The comparison alone occupies the top bins: both matrices still have the same columns.
    base = Data([0, 1, 0, 1], {"v": [0.0, 1.0, 2.0, 3.0]})
    comparison = Data([1, 1, 0, 0], {"v": [0.0, 10.0, 11.0, 12.0]})
    b, c = calculate_conditional_probs(base, comparison, number_of_bins=4)["v"]
    assert b.shape == c.shape
    bins = b.shape[1]
    # Column k is the same bin in both: the base's empty bins are NaN, the comparison's too.
    base_rows = np.isnan(b).all(axis=0)
    comparison_rows = np.isnan(c).all(axis=0)
    assert base_rows.any() and comparison_rows.any() and not (base_rows & comparison_rows).any()
    assert bins == (~base_rows).sum() + (~comparison_rows).sum() - (~base_rows & ~comparison_rows).sum()


def test_binned_target_rows_line_up_across_datasets():
    base = Data([0.0, 1.0], {"c": ["x", "x"]}, categorical=("c",), target_categorical=False)
    comparison = Data([5.0, 6.0], {"c": ["x", "x"]}, categorical=("c",), target_categorical=False)
    b, c = calculate_conditional_probs(base, comparison, number_of_bins=2)["c"]
    assert b.shape == c.shape == (2, 1)
    np.testing.assert_array_equal(b[:, 0] + c[:, 0], [1.0, 1.0])


@pytest.mark.parametrize(
    "values, bins, columns",
    [([0, 0, 0, 1], 10, 2), ([4, 4, 4, 4], 10, 1), ([1, 5, 9, 2], 1, 1)],
)
def test_few_distinct_values_give_few_bins(values, bins, columns):
    base = Data([0, 1], {"v": values[:2]})
    comparison = Data([1, 0], {"v": values[2:]})
    b, c = calculate_conditional_probs(base, comparison, number_of_bins=bins)["v"]
    assert b.shape[1] == c.shape[1] == columns


def test_one_and_one_point_zero_are_one_category():
    base = Data([0, 1], {"c": [1, 2]}, categorical=("c",))
    comparison = Data([1, 1], {"c": [1.0, 2.0]}, categorical=("c",))
    b, c = calculate_conditional_probs(base, comparison)["c"]
    assert b.shape == c.shape == (2, 2)


@pytest.mark.parametrize("missing", [None, np.nan, pd.NA, pd.NaT])
def test_missing_categories_are_left_out(missing):
    base = Data([0, 1, 1], pd.DataFrame({"c": ["x", missing, "y"]}, dtype=object).to_dict("list"), categorical=("c",))
    comparison = Data([0, 0], {"c": ["y", "x"]}, categorical=("c",))
    b, c = calculate_conditional_probs(base, comparison)["c"]
    assert b.shape == c.shape == (2, 2)  # x, y: a missing value is no class
    np.testing.assert_array_equal(b, [[1.0, 0.0], [0.0, 1.0]])


def test_every_missing_marker_is_left_out():
    column = pd.Series(["x", None, np.nan, pd.NA, "y", pd.NaT], dtype=object)
    base = Data([0, 1, 1, 0, 1, 1], {"c": column}, categorical=("c",))
    b, _ = calculate_conditional_probs(base, Data([0], {"c": pd.Series(["y"], dtype=object)}, categorical=("c",)))["c"]
    np.testing.assert_array_equal(b, [[1.0, 0.0], [0.0, 1.0]])


def test_rows_missing_the_feature_or_the_target_are_left_out():
    """The matrices are those of the rows that hold both values, each dataset over its own counted rows
    (crosstab leaves a pair with a missing value out too)."""
    rng = np.random.default_rng(4)

    def make(n):
        target = pd.Series(rng.choice([0.0, 1.0, 2.0], n))
        colour = pd.Series(rng.choice(["red", "green", "blue"], n), dtype=object)
        target[rng.random(n) < 0.1] = np.nan
        colour[rng.random(n) < 0.1] = None
        return Data(target, {"colour": colour}, categorical=("colour",))

    base, comparison = make(300), make(250)
    pair = calculate_conditional_probs(base, comparison)["colour"]
    for got, data in zip(pair, (base, comparison)):
        expected = pd.crosstab(data.target, data.feature("colour"), normalize="columns").to_numpy()
        np.testing.assert_allclose(got, expected, rtol=1e-12)


def test_missing_numbers_neither_crash_nor_move_the_bin_edges():
    base = Data([0, 1, 0, 1], {"v": [0.0, np.nan, 1.0, 2.0]})
    comparison = Data([0, 1, 1], {"v": [3.0, np.nan, 4.0]})
    clean_base = Data([0, 0, 1], {"v": [0.0, 1.0, 2.0]})
    clean_comparison = Data([0, 1], {"v": [3.0, 4.0]})
    b, c = calculate_conditional_probs(base, comparison, 5)["v"]
    cb, cc = calculate_conditional_probs(clean_base, clean_comparison, 5)["v"]
    np.testing.assert_array_equal(b, cb)
    np.testing.assert_array_equal(c, cc)
    # Categorical numbers with NaN.
    base = Data([0, 1], {"n": [1.0, np.nan]}, categorical=("n",))
    b, c = calculate_conditional_probs(base, Data([0], {"n": [1.0]}))["n"]
    assert b.shape == (2, 1)
    # A column without a value on one side compares nothing there.
    b, c = calculate_conditional_probs(Data([0, 1], {"v": [np.nan, np.nan]}), Data([0, 1], {"v": [1.0, 2.0]}))["v"]
    assert np.isnan(b).all() and not np.isnan(c).all()


def test_infinite_numbers_are_classes_of_their_own_beside_the_finite_bins():
    # The quantile edges are those of the finite values; -inf is a class below them, +inf one above.
    base = Data([0, 1, 0, 1, 1], {"v": [0.0, -np.inf, 1.0, 2.0, np.inf]})
    comparison = Data([0, 1, 0], {"v": [3.0, np.inf, 4.0]})
    clean_base = Data([0, 0, 1], {"v": [0.0, 1.0, 2.0]})
    clean_comparison = Data([0, 0], {"v": [3.0, 4.0]})
    b, c = calculate_conditional_probs(base, comparison, 5)["v"]
    cb, cc = calculate_conditional_probs(clean_base, clean_comparison, 5)["v"]
    assert b.shape[1] == cb.shape[1] + 2
    np.testing.assert_array_equal(b[:, 1:-1], cb)
    np.testing.assert_array_equal(c[:, 1:-1], cc)
    np.testing.assert_array_equal(b[:, 0], [0.0, 1.0])  # -inf
    np.testing.assert_array_equal(b[:, -1], [0.0, 1.0])  # +inf
    np.testing.assert_array_equal(c[:, -1], [0.0, 1.0])
    assert np.isnan(c[:, 0]).all()


def test_category_dtype_nullable_and_mixed_object_columns():
    base = Data([0, 1, 1], {"c": pd.Series(["b", "a", None], dtype="category"),
                            "n": pd.array([1, None, 2], dtype="Int64"), "o": pd.Series([1, 2.5, True], dtype=object)},
                categorical=("c", "n", "o"))
    comparison = Data([0, 1], {"c": pd.Series(["a", "c"]), "n": pd.array([2, 3], dtype="Int64"),
                               "o": pd.Series([2.5, 7], dtype=object)})
    got = calculate_conditional_probs(base, comparison)
    assert got["c"][0].shape == (2, 3)  # a, b, c
    assert got["n"][0].shape == (2, 3)  # 1, 2, 3
    assert got["o"][0].shape == (2, 3)  # True == 1, 2.5, 7


def test_failures():
    with pytest.raises(TypeError):  # strings and numbers cannot be ordered
        calculate_conditional_probs(Data([0, 1], {"c": ["x", 1]}, categorical=("c",)), Data([0], {"c": ["y"]}))
    with pytest.raises(ZeroDivisionError):
        calculate_conditional_probs(Data([], {"c": []}, categorical=("c",)), Data([0], {"c": ["y"]}))
    with pytest.raises(ValueError):  # nothing to bin
        calculate_conditional_probs(Data([], {}, target_categorical=False), Data([], {}, target_categorical=False))
    with pytest.raises((ValueError, TypeError)):  # binned values must be numbers
        calculate_conditional_probs(Data([0], {"v": ["x"]}), Data([1], {"v": ["y"]}))
    with pytest.raises(KeyError):  # a feature the comparison lacks
        calculate_conditional_probs(Data([0], {"v": [1]}), Data([1], {}))
    with pytest.raises(ValueError, match="target values"):
        calculate_conditional_probs(Data([0, 1], {"v": [1]}), Data([1], {"v": [1]}))


def test_no_features_give_an_empty_dictionary_after_reading_the_targets():
    read = []

    class Watched(Data):
        @property
        def target(self):
            read.append(self)
            return pd.Series([1, 2])

        @target.setter
        def target(self, value):
            pass

    base, comparison = Watched([], {}), Watched([], {})
    assert calculate_conditional_probs(base, comparison) == {}
    assert read == [base, comparison]


def test_conditionals_from_counter():
    tv, fv = ["a", "b", "b", "a"], [1, 1, 3, 3]
    m = calculate_conditionals_from_counter(Counter(tv), Counter({1: 2, 3: 2, 2: 0}), tv, fv)
    assert m.shape == (2, 3) and m.dtype == np.float64
    np.testing.assert_array_equal(m[:, 0], [0.5, 0.5])
    assert np.isnan(m[:, 1]).all()
    with pytest.raises(ValueError, match="'c' is not in list"):
        calculate_conditionals_from_counter(Counter(tv), Counter(fv), ["c"], [1])
    with pytest.raises(ZeroDivisionError):
        calculate_conditionals_from_counter(Counter(), Counter({1: 0}), [], [])


@pytest.mark.parametrize("bins, error", [(2**31, ValueError), (2**64, ValueError), (2.5, TypeError), ("3", TypeError),
                                         (0, ValueError), (-1, ValueError)])
def test_bin_counts_are_checked_at_the_boundary(bins, error):
    data = Data([0, 1], {"v": [1.0, 2.0]})
    with pytest.raises(error, match="number_of_bins"):
        calculate_conditional_probs(data, data, number_of_bins=bins)
