import collections
import dataclasses
import json
import math

import numpy as np
import pytest

from kirv.db.serializer import NumpyJsonEncoder, _walk_object_for_floats, json_serializer, substitute_named_floats

nan, inf = math.nan, math.inf
Point = collections.namedtuple("Point", "x y")


@dataclasses.dataclass
class Pair:
    a: object
    b: object


@pytest.mark.parametrize(
    "value, text",
    [
        (nan, '"nan"'),
        (-inf, '"-inf"'),
        ([1, 2, 3, nan, -inf, inf], '[1, 2, 3, "nan", "-inf", "inf"]'),
        ([1, 2, 3, [nan, nan, 6], 4], '[1, 2, 3, ["nan", "nan", 6], 4]'),
        ({1: "a", 2: nan, 3: "b"}, '{"1": "a", "2": "nan", "3": "b"}'),
        ({"results": [1, nan, nan, 9]}, '{"results": [1, "nan", "nan", 9]}'),
        ((1, 2, 3, nan), '[1, 2, 3, "nan"]'),
        (Point(1, 2), "[1, 2]"),
        (np.int64(5), "5"),
        (np.float32(1.5), "1.5"),
        (np.float64(nan), '"nan"'),
        (Pair(1, "x"), '{"a": 1, "b": "x"}'),
        ("é", '"\\u00e9"'),
        (None, "null"),
        (True, "true"),
        # NaN in places the plain walk would miss is written like any other NaN.
        (np.float32(nan), '"nan"'),
        (np.float16(-inf), '"-inf"'),
        ([np.float32(inf)], '["inf"]'),
        (Pair(nan, [np.float32(nan)]), '{"a": "nan", "b": ["nan"]}'),
        ({nan}, '["nan"]'),
        (frozenset([inf]), '["inf"]'),
    ],
)
def test_values_are_written_as_strict_json(value, text):
    assert json_serializer(value) == text
    json.loads(text)  # strict JSON: parses without NaN extensions


@pytest.mark.parametrize("value", [np.bool_(True), np.array([1.0]), object(), np.timedelta64(5, "D"),
                                   np.timedelta64("NaT"), np.timedelta64(3, "ns")])
def test_unsupported_values_raise_type_error(value):
    with pytest.raises(TypeError):
        json_serializer(value)


def _cyclic_list():
    value = [1.0]
    value.append(value)
    return value


def _cyclic_dict():
    value = {"a": math.nan}
    value["self"] = [value]
    return value


def _cyclic_dataclass():
    value = Pair(1, None)
    value.b = {"back": value}
    return value


@pytest.mark.parametrize("make", [_cyclic_list, _cyclic_dict, _cyclic_dataclass])
def test_circular_values_are_refused(make):
    # Refused as the standard writer refuses them, not by exhausting the stack.
    with pytest.raises(ValueError, match="Circular reference detected"):
        json_serializer(make())


def test_deep_nesting_fails_cleanly():
    value = [math.nan]
    for _ in range(100_000):
        value = [value]
    with pytest.raises(RecursionError):
        json_serializer(value)


@pytest.mark.parametrize("container", [lambda item: frozenset([item]), lambda item: {item}, lambda item: (item,),
                                       lambda item: {"k": item}])
def test_deep_nesting_of_every_container_the_walk_enters_fails_cleanly(container):
    value = frozenset([math.nan])
    for _ in range(100_000):
        value = container(value if not isinstance(value, set) else frozenset(value))
    with pytest.raises(RecursionError):
        _walk_object_for_floats(value)


def test_caller_value_is_left_unchanged():
    value = {"a": [1.0, nan], "b": Pair(nan, 1)}
    substitute_named_floats(value)
    json_serializer(value)
    assert math.isnan(value["a"][1]) and math.isnan(value["b"].a)


def test_encoder_is_a_json_encoder():
    assert issubclass(NumpyJsonEncoder, json.JSONEncoder)
    assert NumpyJsonEncoder.__doc__ == "Extend default JSON behaviour to support numpy values"
    assert json.dumps({"n": np.int8(3)}, cls=NumpyJsonEncoder) == '{"n": 3}'


def test_json_columns_go_through_the_serializer(db):
    from kirv.db.models import ChartSubmission

    db.add(ChartSubmission(hash="h", summary={"bins": [1, nan], "share": np.float32(nan)}))
    db.commit()
    db.expire_all()
    assert db.query(ChartSubmission).one().summary == {"bins": [1, "nan"], "share": "nan"}
