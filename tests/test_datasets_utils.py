"""Dataset utilities: the least-recently-used cache."""
import collections.abc

import pytest

from kirv.datasets.utils import Cache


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
