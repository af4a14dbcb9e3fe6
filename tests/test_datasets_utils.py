"""Dataset utilities: the least-recently-used cache, table checksums, frame JSON encoding and
histogram bin labels."""
import collections.abc
import datetime
import decimal
import hashlib
import json
import os
import sys

import numpy as np
import pandas as pd
import pytest

from kirv.datasets.utils import Cache, PdEncoder, hash_columns, hash_pandas_df, str_index

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "bench"))
from recipes import MASK, hash_recipe as recipe  # noqa: E402


def test_cache_is_a_mutable_mapping_with_default_capacity():
    cache = Cache()
    assert isinstance(cache, collections.abc.MutableMapping)
    assert cache.maxlen == 32 and len(cache) == 0
    for i in range(33):
        cache[i] = i
    assert list(cache) == list(range(1, 33))
    with pytest.raises(AttributeError):
        cache.maxlen = 3


def test_lookup_and_membership_count_as_use():
    cache = Cache(2)
    cache["a"], cache["b"] = 1, 2
    assert cache["a"] == 1
    cache["c"] = 3
    assert list(cache) == ["a", "c"]

    cache = Cache(2, [("a", 1), ("b", 2)])
    assert "a" in cache and "zz" not in cache
    assert cache.get("zz", 5) == 5
    cache["c"] = 3
    assert list(cache) == ["a", "c"]


def test_replacing_a_value_never_evicts():
    cache = Cache(2, [("a", 1), ("b", 2)])
    cache["a"] = 10
    assert list(cache) == ["b", "a"] and cache.d["a"] == 10


@pytest.mark.parametrize(
    "items, keys",
    [([(1, "x"), (2, "y"), (3, "z")], [2, 3]), (None, []), ([], []), ([(1, "x"), (2, "y"), (1, "w")], [2, 1])],
)
def test_construction_from_items(items, keys):
    cache = Cache(2, items)
    assert list(cache) == keys
    if keys == [2, 1]:
        assert cache[1] == "w"


def test_unbounded_and_missing_keys():
    cache = Cache(maxlen=None)
    for i in range(100):
        cache[i] = i
    assert len(cache) == 100 and cache.maxlen is None
    order = list(cache)
    with pytest.raises(KeyError):
        cache["missing"]
    with pytest.raises(KeyError):
        del cache["missing"]
    assert list(cache) == order
    del cache[5]
    assert 5 not in cache and len(cache) == 99


@pytest.mark.parametrize(
    "operation, expected",
    [
        (lambda c: list(c.items()), [("a", 1), ("b", 2), ("c", 3)]),
        (lambda c: list(c.values()), [1, 2, 3]),
        (lambda c: c == {"a": 1, "b": 2, "c": 3}, True),
        (lambda c: c == {"a": 1, "b": 2, "c": 4}, False),
        (lambda c: dict(c), {"a": 1, "b": 2, "c": 3}),
        (lambda c: [(k, c[k]) for k in c], [("a", 1), ("b", 2), ("c", 3)]),
    ],
    ids=["items", "values", "equal", "unequal", "dict", "loop-with-lookups"],
)
def test_mapping_operations_over_several_entries(operation, expected):
    # Each of them looks every key up while walking the keys; a lookup reorders the entries.
    cache = Cache(3, [("a", 1), ("b", 2), ("c", 3)])
    assert operation(cache) == expected
    assert list(cache) == ["a", "b", "c"]  # walking every key in order leaves the order as it was
    cache["d"] = 4
    assert list(cache) == ["b", "c", "d"]


def test_popitem_and_clear_empty_the_cache_oldest_first():
    cache = Cache(3, [("a", 1), ("b", 2), ("c", 3)])
    assert cache.popitem() == ("a", 1)
    cache.clear()
    assert len(cache) == 0


@pytest.mark.parametrize("items, error", [([(1, 2, 3)], ValueError), ([(1,)], ValueError), ([5], TypeError)])
def test_bad_items_fail_construction(items, error):
    with pytest.raises(error):
        Cache(2, items)


def test_capacity_zero_admits_nothing():
    cache = Cache(0)
    with pytest.raises(KeyError):
        cache["a"] = 1
    assert len(cache) == 0
    with pytest.raises(TypeError):
        Cache(2)[[1]] = 1


# ---------------------------------------------------------------------------------------------
# Table checksums
# ---------------------------------------------------------------------------------------------

FLOATS = [0.0, -0.0, 1.0, 0.1, 1 / 3, 1e16, 1e15, 1e-5, 1e-4, 5e-324, 1.7976931348623157e308, np.nan, np.inf,
          -np.inf, 123456789.125, -2.5e-300, 2.0**53 + 2]
N = len(FLOATS)
STAMPS = pd.to_datetime(["2020-01-01", "1999-12-31 23:59:59.123456789", None, "2000-02-29 12:00:00.5", "1677-09-22",
                         "2262-04-11", "1970-01-01 00:00:00.000000001"] * 3, format="ISO8601")[:N]
TEXTS = ["a|b", "", "é", None, "x\ny", "None", "nan", "1.0", "c", "🙂", "a" * 300, "b", "c", "d", "e", "f", "g"]
OBJECTS = [1, 1.0, True, None, np.nan, "s", 10**30, decimal.Decimal("1.10"), (1, 2), pd.NA, pd.NaT,
           np.float64(0.1), np.int64(7), datetime.date(2020, 1, 2), b"x", -0.0, float("inf")]
RNG = np.random.default_rng(3)

TRICKY_FRAMES = {
    "floats": lambda: pd.DataFrame({"a": FLOATS}),
    "random floats of every magnitude": lambda: pd.DataFrame(
        {"a": RNG.standard_normal(3000) * 10.0 ** RNG.integers(-320, 308, 3000)}),
    "float32": lambda: pd.DataFrame({"a": np.array(FLOATS[:10], dtype=np.float32)}),
    "ints with floats": lambda: pd.DataFrame({"i": range(N), "f": FLOATS}),
    "ints of several widths": lambda: pd.DataFrame(
        {"i": np.arange(N) - 5, "j": np.arange(N, dtype=np.int8), "u": np.arange(N, dtype=np.uint8)}),
    "uint64": lambda: pd.DataFrame({"u": np.array([2**64 - 1] * N, dtype=np.uint64)}),
    "uint64 with int64": lambda: pd.DataFrame({"u": np.array([2**63] * N, dtype=np.uint64), "i": np.arange(N)}),
    "booleans": lambda: pd.DataFrame({"b": [True, False] * 8 + [True], "c": [False] * N}),
    "booleans with ints": lambda: pd.DataFrame({"b": [True, False] * 8 + [True], "i": np.arange(N)}),
    "mixed with text": lambda: pd.DataFrame({"i": np.arange(N), "s": TEXTS, "f": FLOATS, "b": [True] * N}),
    "general objects": lambda: pd.DataFrame({"o": OBJECTS}),
    "dates": lambda: pd.DataFrame({"d": STAMPS}),
    "dates of two units": lambda: pd.DataFrame({"d": STAMPS, "e": STAMPS.astype("datetime64[s]")}),
    "dates with ints": lambda: pd.DataFrame({"d": STAMPS, "i": np.arange(N)}),
    "dates with time zone": lambda: pd.DataFrame({"d": STAMPS.tz_localize("UTC"), "i": np.arange(N)}),
    "dates with time zone alone": lambda: pd.DataFrame({"d": STAMPS.tz_localize("Europe/Paris")}),
    "durations": lambda: pd.DataFrame({"t": pd.to_timedelta(np.arange(N), unit="s"), "i": np.arange(N)}),
    "categories of text": lambda: pd.DataFrame({"c": pd.Categorical(["a", "b", None] * 5 + ["a", "b"])}),
    "categories of ints with missing": lambda: pd.DataFrame({"c": pd.Categorical([1, 2, None] * 5 + [1, 2])}),
    "two categorical columns": lambda: pd.DataFrame(
        {"c": pd.Categorical([1, 2, None] * 5 + [1, 2]), "d": pd.Categorical([1, 2, 1] * 5 + [1, 2])}),
    "categories of ints with missing, with text": lambda: pd.DataFrame(
        {"c": pd.Categorical([1, 2, None] * 5 + [1, 2]), "s": TEXTS}),
    "categories with ints": lambda: pd.DataFrame({"c": pd.Categorical([1, 2, None] * 5 + [1, 2]), "i": np.arange(N)}),
    "categories of dates": lambda: pd.DataFrame({"c": pd.Categorical(STAMPS)}),
    "nullable ints": lambda: pd.DataFrame({"a": pd.array([1, None] * 8 + [3], dtype="Int64")}),
    "nullable ints with floats": lambda: pd.DataFrame({"a": pd.array([1, None] * 8 + [3], dtype="Int64"), "f": FLOATS}),
    "nullable floats": lambda: pd.DataFrame({"a": pd.array(FLOATS, dtype="Float64")}),
    "nullable booleans": lambda: pd.DataFrame({"a": pd.array([True, None] * 8 + [False], dtype="boolean")}),
    "string type with ints": lambda: pd.DataFrame(
        {"a": pd.array(["x", None] * 8 + ["y|z"], dtype="string"), "i": np.arange(N)}),
    "periods": lambda: pd.DataFrame({"p": pd.period_range("2020-01", periods=N, freq="M")}),
    "complex with floats": lambda: pd.DataFrame({"c": np.arange(N) + 1j, "f": FLOATS}),
    "no columns": lambda: pd.DataFrame(index=range(5)),
    "no rows": lambda: pd.DataFrame({"a": [], "b": []}),
    "one row": lambda: pd.DataFrame({"a": [1], "b": ["x"]}),
}


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("name", list(TRICKY_FRAMES))
def test_hash_equals_the_recipe_on_tricky_values(name):
    df = TRICKY_FRAMES[name]()
    assert hash_pandas_df(df) == recipe(df)


def test_hash_properties():
    df = pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"]})
    h = hash_pandas_df(df)
    assert 2**64 < h <= MASK
    assert hash_pandas_df(df.iloc[::-1]) == h
    assert hash_pandas_df(df.set_axis([7, 8, 9]).rename(columns={"a": "q"})) == h
    assert hash_pandas_df(df[["b", "a"]]) != h
    assert hash_pandas_df(pd.DataFrame({"a": [], "b": []})) == 0
    one = pd.DataFrame({"a": [1]})
    assert hash_pandas_df(one) == hash_columns(one.iloc[0])
    assert hash_pandas_df(pd.concat([one, one])) == (2 * hash_columns(one.iloc[0])) & MASK
    # Bars inside values are not escaped.
    assert hash_pandas_df(pd.DataFrame({"a": ["a|b"], "b": ["c"]})) == hash_pandas_df(
        pd.DataFrame({"a": ["a"], "b": ["b|c"]}))


def test_row_texts_follow_the_rows_common_type():
    text = lambda s: int(hashlib.md5(s.encode()).hexdigest(), 16)  # noqa: E731
    assert hash_pandas_df(pd.DataFrame({"i": [1], "f": [0.5]})) == text("1.0|0.5")
    assert hash_pandas_df(pd.DataFrame({"i": [1]})) == text("1")
    assert hash_pandas_df(pd.DataFrame({"f": [np.nan]})) != hash_pandas_df(pd.DataFrame({"o": [None]}))
    assert hash_columns(pd.Series([1, "é", None, 2.5])) == text("1|é|None|2.5")
    assert hash_pandas_df(pd.DataFrame({"d": pd.to_datetime(["2020-01-02 03:04:05"])})) == text("2020-01-02 03:04:05")


def test_parallel_hash_of_a_large_frame_equals_the_recipe():
    rows = 20000
    df = pd.DataFrame({"i": RNG.integers(-10**9, 10**9, rows), "f": RNG.standard_normal(rows),
                       "s": np.array(["a", "bé", "c|d"], dtype=object)[RNG.integers(0, 3, rows)]})
    assert hash_pandas_df(df) == recipe(df)


def test_text_that_cannot_be_encoded_fails_as_the_recipe_does():
    df = pd.DataFrame({"s": ["\ud800"]})
    with pytest.raises(UnicodeEncodeError):
        hash_pandas_df(df)


# ---------------------------------------------------------------------------------------------
# Frame JSON encoding and histogram bin labels
# ---------------------------------------------------------------------------------------------


def test_pd_encoder_writes_timestamps_and_refuses_others():
    assert json.dumps({"t": pd.Timestamp("2020-01-02 03:04:05"), "n": pd.NaT}, cls=PdEncoder) == (
        '{"t": "2020-01-02 03:04:05", "n": "NaT"}')
    with pytest.raises(TypeError, match="set is not JSON serializable"):
        json.dumps({1, 2}, cls=PdEncoder)
    assert issubclass(PdEncoder, json.JSONEncoder)


@pytest.mark.parametrize(
    "index, use_int_bins, label",
    [
        (pd.Interval(2, 4), True, "3"),
        (pd.Interval(2, 3), True, "2"),
        (pd.Interval(3, 4), True, "4"),
        (pd.Interval(2, 3), False, "2"),
        (pd.Interval(3, 4), False, "3"),
        (pd.Interval(2.0, 3.0), False, "2.0"),
        (pd.Interval(3.0, 4.0), False, "3.0"),
        (pd.Interval(0.125, 1.0), False, "0.12"),
        (pd.Interval(1.23456, 2.0), False, "1.23"),
        (pd.Interval(-1.5, 2.0), False, "-1.5"),
        (pd.Interval(2.0, 4.0), True, "3"),
        # Ends whose distance overflows: the midpoint of their halves, as Python writes that integer.
        (pd.Interval(-1.7e308, 1.6e308), True, str(round(-1.7e308 / 2 + 1.6e308 / 2))),
        ("cat", True, "cat"),
        (5, False, "5"),
        (True, True, "True"),
    ],
)
def test_bin_labels(index, use_int_bins, label):
    assert str_index(index, use_int_bins) == label
