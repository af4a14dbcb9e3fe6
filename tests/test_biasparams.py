import dataclasses
import pickle
import typing

import pytest

from kirv.biasparams import BiasParams

FIELDS = ["protected", "privileged", "unprivileged", "positive_outcome_label", "negative_outcome_label"]


def make(**changes):
    values = dict(protected="sex", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
    values.update(changes)
    return BiasParams(**values)


def test_is_a_plain_data_class_of_the_five_fields():
    assert dataclasses.is_dataclass(BiasParams)
    assert [f.name for f in dataclasses.fields(BiasParams)] == FIELDS
    assert [f.type for f in dataclasses.fields(BiasParams)] == [str] + [typing.Any] * 4
    assert all(f.default is dataclasses.MISSING for f in dataclasses.fields(BiasParams))
    assert BiasParams.__module__ == "kirv.biasparams" and BiasParams.__qualname__ == "BiasParams"
    assert BiasParams.__bases__ == (object,)


def test_value_semantics():
    a = make()
    assert a == BiasParams("sex", 1, 0, 1, 0)
    assert a != make(negative_outcome_label=2)
    assert (a == "sex") is False
    assert repr(a) == (
        "BiasParams(protected='sex', privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)"
    )
    assert dataclasses.asdict(a) == dict(zip(FIELDS, ["sex", 1, 0, 1, 0]))
    assert list(dataclasses.asdict(a)) == FIELDS
    a.privileged = "yes"  # not frozen
    assert a.privileged == "yes"
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        {a}


@pytest.mark.parametrize(
    "build",
    [
        lambda: BiasParams("sex", 1, 0, 1),
        lambda: BiasParams("sex", 1, 0, 1, 0, 9),
        lambda: BiasParams(protected="sex", privileged=1, unprivileged=0, positive_outcome_label=1),
        lambda: BiasParams("sex", 1, 0, 1, 0, colour="red"),
    ],
)
def test_wrong_arguments_fail(build):
    with pytest.raises(TypeError):
        build()


def test_annotations_are_not_enforced_and_instances_pickle():
    odd = BiasParams(7, None, [1], {"a": 1}, 0.5)
    assert odd.protected == 7
    again = pickle.loads(pickle.dumps(odd))
    assert type(again) is BiasParams and again == odd
