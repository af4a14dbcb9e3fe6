import inspect

import pytest

import kirv
from kirv import custom_metrics as cm

DECORATORS = [
    ("prediction_values", "target_keyword", "pred"),
    ("actual_values", "akeyword", "label"),
    ("protected_values", "akeyword", "protected"),
    ("data_values", "akeyword", "data"),
    ("positive_outcome", "akeyword", "positive_outcome_label"),
    ("negative_outcome", "akeyword", "negative_outcome_label"),
    ("privileged_class", "akeyword", "privileged"),
    ("unprivileged_class", "akeyword", "unprivileged"),
]


def test_module_surface():
    assert cm.__doc__ is None
    assert not hasattr(kirv, "keyword_map_decorator_factory")
    assert not hasattr(kirv, "protected_values")
    assert kirv.custom_metric is cm.custom_metric
    assert cm.keyword_map_decorator_factory.__doc__.startswith(
        "A decorator factory that allows a function to be decorated such\n")


@pytest.mark.parametrize("name, parameter, source", DECORATORS)
def test_each_decorator_maps_its_keyword(name, parameter, source):
    decorator_factory = getattr(cm, name)
    assert list(inspect.signature(decorator_factory).parameters) == [parameter]
    if name != "protected_values":
        assert getattr(kirv, name) is decorator_factory

    @decorator_factory("mine")
    def metric(mine, other=0):
        return mine, other

    assert metric(**{source: 5}) == (5, 0)
    # Given both the source and the target, the source wins; unknown keywords are dropped.
    assert metric(**{source: 5, "mine": 1, "other": 2, "unknown": 3}) == (5, 2)


def test_missing_source_still_drops_unknown_keywords():
    @cm.actual_values("truth")
    def metric(truth=None, pred=None):
        return truth, pred

    assert metric(pred=1, data=2) == (None, 1)
    assert metric(label=4, pred=1) == (4, 1)


def test_var_keyword_function_receives_everything():
    @cm.actual_values("truth")
    def metric(**kwargs):
        return kwargs

    assert metric(label=1, data=2) == {"truth": 1, "data": 2}


def test_keyword_only_parameters_count_as_not_accepted():
    @cm.actual_values("truth")
    def metric(truth, *, flag="default"):
        return truth, flag

    assert metric(label=1, flag="given") == (1, "default")


def test_positional_arguments_pass_through():
    @cm.prediction_values("p")
    def metric(a, b, p=None):
        return a, b, p

    assert metric(1, 2, pred=3) == (1, 2, 3)


def test_custom_metric_keys_by_the_user_function_name_and_keeps_its_identity():
    @cm.custom_metric
    @cm.actual_values("truth")
    @cm.prediction_values("guess")
    def my_accuracy(truth, guess):
        """Share of right guesses."""
        return sum(t == g for t, g in zip(truth, guess)) / len(truth)

    assert my_accuracy(label=[1, 0, 1, 1], pred=[1, 0, 0, 1], protected=[0, 0, 1, 1]) == {"my_accuracy": 0.75}
    assert my_accuracy.__name__ == "my_accuracy"
    assert my_accuracy.__doc__ == "Share of right guesses."
    assert my_accuracy.__wrapped__.__wrapped__.__wrapped__.__name__ == "my_accuracy"
    # Every wrapper accepts any keyword, so only the innermost decorator drops names.
    assert inspect.getfullargspec(my_accuracy).varkw == "kwargs"
    # ... while the signature callers see is the user's own, as through any functools.wraps wrapper.
    assert list(inspect.signature(my_accuracy).parameters) == ["truth", "guess"]


def test_keyword_decorator_outside_custom_metric_drops_nothing():
    @cm.actual_values("truth")
    @cm.custom_metric
    def metric(**kwargs):
        return sorted(kwargs)

    assert metric(label=1, other=2) == {"metric": ["other", "truth"]}


def test_errors_propagate():
    @cm.custom_metric
    def failing(**kwargs):
        raise ZeroDivisionError("boom")

    with pytest.raises(ZeroDivisionError, match="boom"):
        failing(pred=1)

    class Nameless:
        called = False

        def __call__(self):
            Nameless.called = True

    with pytest.raises(AttributeError):
        cm.custom_metric(Nameless())()
    assert Nameless.called is False

    @cm.actual_values("truth")
    def needs(truth, other):
        return truth

    with pytest.raises(TypeError):
        needs(label=1)
