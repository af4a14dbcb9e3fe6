import dataclasses
import inspect
import json
import math
import pathlib
import re
import threading

import numpy as np
import pandas as pd
import pytest

import kirv
from kirv import config
from kirv.biasparams import BiasParams
from kirv.config import (
    clear_config,
    get_config,
    get_function_config,
    get_pipeline_details,
    kirv_config,
    kirv_pipeline_details,
    load_config,
    use_config_for_missing_args,
    use_config_section_for_missing_args,
)

BIAS = {"protected": "sex", "privileged": 1, "unprivileged": 0, "positive_outcome_label": 1, "negative_outcome_label": 0}


@pytest.fixture(autouse=True)
def clean_state():
    """The configuration state outlives a test: every test starts and ends with it empty."""
    yield
    clear_config()
    config._current_overriden_config.clear()
    del config._current_scan_names[:]
    del config._current_pipeline_and_run_ids[:]


@pytest.fixture
def write(tmp_path):
    counter = iter(range(1000))

    def write(value, encoding="utf-8"):
        path = tmp_path / f"config{next(counter)}.json"
        path.write_bytes(json.dumps(value).encode(encoding))
        return path

    return write


# ---------------------------------------------------------------------------------------------
# Module and configuration stack
# ---------------------------------------------------------------------------------------------


def test_module_namespace_and_root_exports():
    assert config.__doc__ == "\nArgument configuration\n"
    assert config.INSTANCE_MAPPINGS == {"bias_params": BiasParams}
    for name in ["kirv_config", "kirv_pipeline_details", "get_config", "get_pipeline_details", "load_config"]:
        assert getattr(kirv, name) is getattr(config, name)
    assert not hasattr(kirv, "clear_config")
    assert config.load_config.__doc__ == "Load a configuration"
    assert list(inspect.signature(load_config).parameters) == ["src"]
    assert list(inspect.signature(kirv_pipeline_details).parameters) == ["pipeline_name", "run_id"]


def test_empty_stack():
    assert get_config() is None
    assert clear_config() is None
    assert get_config() is None


def test_load_pushes_until_cleared(write):
    first = load_config(write({"a": {"x": 1}}))
    second = load_config(str(write({"b": {"y": 2}})))
    assert first == {"a": {"x": 1}}
    assert get_config() is second
    assert config._current_config == [first, second]
    assert clear_config() is None
    assert get_config() is None


@pytest.mark.parametrize("value", [[1, 2], 3, "text", None, {}])
def test_top_level_value_is_pushed_unchanged(write, value):
    assert load_config(write(value)) == value
    assert len(config._current_config) == 1


@pytest.mark.parametrize("encoding", ["utf-8", "utf-16", "utf-32"])
def test_encoding_is_detected_and_path_or_text_load_the_same(write, encoding):
    path = write({"s": {"name": "Zoë"}}, encoding)
    assert load_config(path) == load_config(str(path)) == {"s": {"name": "Zoë"}}


@pytest.mark.parametrize("use_block", [False, True])
@pytest.mark.parametrize(
    "content, error",
    [(None, FileNotFoundError), (b"{not json", ValueError), (b"", ValueError)],
)
def test_unreadable_file_leaves_stack_as_it_was(write, tmp_path, use_block, content, error):
    base = load_config(write({"base": {}}))
    path = tmp_path / "bad.json"
    if content is not None:
        path.write_bytes(content)
    ran = []
    with pytest.raises(error):
        if use_block:
            with kirv_config(path):
                ran.append(True)
        else:
            load_config(path)
    assert not ran
    assert config._current_config == [base] and get_config() is base


@pytest.mark.parametrize("preloaded", [False, True])
def test_block_binds_none_and_restores_previous(write, preloaded):
    before = load_config(write({"outer": {}})) if preloaded else None
    block = kirv_config(write({"inner": {"x": 1}}))
    assert get_config() is before  # nothing read until the block is entered
    with block as target:
        assert target is None
        assert get_config() == {"inner": {"x": 1}}
    assert get_config() is before


def test_blocks_nest(write):
    with kirv_config(write({"one": {}})):
        with kirv_config(write({"two": {}})):
            assert get_config() == {"two": {}}
        assert get_config() == {"one": {}}
    assert get_config() is None


def test_block_left_by_exception_removes_its_entry(write):
    with pytest.raises(KeyError, match="boom"):
        with kirv_config(write({"x": {}})):
            raise KeyError("boom")
    assert get_config() is None


def test_block_removes_its_own_entry_not_one_loaded_inside_it(write):
    outer = load_config(write({"outer": {}}))
    with kirv_config(write({"block": {}})):
        inner = load_config(write({"inner": {}}))
        assert get_config() is inner
    assert config._current_config == [outer, inner]
    assert get_config() is inner


@pytest.mark.parametrize("reload_after_clear", [False, True])
def test_clearing_inside_a_block_makes_its_end_fail(write, reload_after_clear):
    with pytest.raises(IndexError):
        with kirv_config(write({"x": {}})):
            clear_config()
            if reload_after_clear:
                later = load_config(write({"later": {}}))
    assert config._current_config == ([later] if reload_after_clear else [])


def test_block_is_single_use(write):
    block = kirv_config(write({"x": {}}))
    with block:
        pass
    with pytest.raises(RuntimeError):
        with block:
            pass
    assert get_config() is None


def test_blocks_also_decorate_functions(write):
    path = write({"x": {}})

    @kirv_config(path)
    @kirv_pipeline_details("p", run_id="r")
    def run():
        return get_config(), get_pipeline_details()

    assert run() == ({"x": {}}, config.PipelineDetails("p", "r"))
    assert run()[0] == {"x": {}}  # a fresh block per call
    assert get_config() is None and get_pipeline_details() is None


def test_encoder_writes_data_classes_and_refuses_the_rest():
    encode = lambda value: json.dumps(value, cls=config.DataclassEnhancedJSONEncoder)  # noqa: E731
    assert issubclass(config.DataclassEnhancedJSONEncoder, json.JSONEncoder)
    assert json.loads(encode({"b": BiasParams(**BIAS), "n": [1.5, None]})) == {"b": BIAS, "n": [1.5, None]}
    assert json.loads(encode(config.PipelineDetails("p", "r"))) == {"name": "p", "run_id": "r"}
    for bad in [object(), BiasParams, {1, 2}]:
        with pytest.raises(TypeError):
            encode(bad)


# ---------------------------------------------------------------------------------------------
# Pipeline run details
# ---------------------------------------------------------------------------------------------

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def test_pipeline_details_record():
    PipelineDetails = config.PipelineDetails
    a, b = PipelineDetails("p", "r"), PipelineDetails(name="p", run_id="r")
    assert a == b and hash(a) == hash(b)
    assert repr(a) == "PipelineDetails(name='p', run_id='r')"
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.name = "q"
    assert config.__annotations__["_current_pipeline_and_run_ids"] == config.List[PipelineDetails]


def test_pipeline_blocks_generate_ids_and_nest():
    assert get_pipeline_details() is None
    with kirv_pipeline_details("pipe") as first:
        assert get_pipeline_details() is first
        assert first.name == "pipe" and UUID4.match(first.run_id)
        with kirv_pipeline_details("pipe") as second:
            assert get_pipeline_details() is second
            assert UUID4.match(second.run_id) and second.run_id != first.run_id
        assert get_pipeline_details() is first
    assert get_pipeline_details() is None


@pytest.mark.parametrize("run_id", ["", "run-7", 42])
def test_pipeline_explicit_run_id_is_kept(run_id):
    with kirv_pipeline_details("p", run_id=run_id) as details:
        assert details.run_id == run_id


def test_pipeline_block_left_by_exception_and_on_emptied_stack():
    with kirv_pipeline_details("outer") as outer:
        with pytest.raises(ZeroDivisionError):
            with kirv_pipeline_details("inner"):
                1 / 0
        assert get_pipeline_details() is outer
    with kirv_pipeline_details("p"):
        del config._current_pipeline_and_run_ids[:]
    assert get_pipeline_details() is None


# ---------------------------------------------------------------------------------------------
# Argument-filling decorators
# ---------------------------------------------------------------------------------------------

calls = []


class Snapshot:
    @use_config_for_missing_args
    def scan_checks(self, data=None, bias_params=None, threshold=0.5, label=None, **kwargs):
        """Runs the checks."""
        calls.append({"self": self, "data": data, "bias_params": bias_params, "threshold": threshold,
                      "label": label, "kwargs": kwargs, "function_config": get_function_config()})
        return "done"


class Builder:
    @classmethod
    @use_config_section_for_missing_args("dataset")
    def datasets(cls, source, bias_params=None, **kwargs):
        calls.append({"cls": cls, "source": source, "bias_params": bias_params, "kwargs": kwargs,
                      "function_config": get_function_config()})
        return cls


@pytest.fixture(autouse=True)
def clear_calls():
    calls.clear()


def record(name="scan_checks"):
    return config._current_overriden_config[name]


SELF = Snapshot()


@pytest.mark.parametrize(
    "conf, kwargs, received, recorded",
    [
        pytest.param(None, {"data": [1]}, {"data": [1], "threshold": 0.5},
                     {"data": [1], "bias_params": None, "threshold": 0.5, "label": None}, id="no-config-defaults"),
        pytest.param({"scan_checks": {"threshold": 0.9}}, {"threshold": 0.2}, {"threshold": 0.2},
                     {"threshold": 0.2}, id="caller-wins"),
        pytest.param({"scan_checks": {"threshold": 0.9, "label": "y"}}, {}, {"threshold": 0.9, "label": "y"},
                     {"threshold": 0.9, "label": "y"}, id="member-over-default-none-dropped"),
        pytest.param({"scan_checks": {"label": None}}, {}, {"label": None},
                     {"label": None, "threshold": 0.5}, id="named-null-stays"),
        pytest.param({"other": {"threshold": 0.9}}, {}, {"threshold": 0.5},
                     {"data": None, "bias_params": None, "threshold": 0.5, "label": None}, id="no-member"),
        pytest.param([1, 2], {}, {"threshold": 0.5},
                     {"data": None, "bias_params": None, "threshold": 0.5, "label": None}, id="config-is-a-list"),
        pytest.param({"scan_checks": {"bias_params": BIAS}}, {}, {"bias_params": BiasParams(**BIAS)},
                     {"bias_params": BiasParams(**BIAS), "threshold": 0.5}, id="bias-params-built"),
        pytest.param({"scan_checks": {"bias_params": BIAS}}, {"bias_params": dict(BIAS)}, {"bias_params": BIAS},
                     {"bias_params": BIAS, "threshold": 0.5}, id="caller-dict-not-converted"),
        pytest.param({"scan_checks": {"threshold": 1}}, {"colour": "red"}, {"kwargs": {"colour": "red"}},
                     {"threshold": 1, "extras": {"colour": "red"}}, id="unknown-keyword-to-extras"),
        pytest.param({"scan_checks": {"extras": {"x": 1, "label": "no"}}}, {"label": "L"},
                     {"label": "L", "kwargs": {"x": 1}}, {"label": "L", "threshold": 0.5, "extras": {"x": 1}},
                     id="section-extras"),
        pytest.param({"scan_checks": {"extras": [1]}}, {}, {"kwargs": {}}, {"threshold": 0.5}, id="extras-not-a-dict"),
        pytest.param(None, {"extras": 5, "colour": "red"}, {"kwargs": {"extras": 5, "colour": "red"}},
                     {"extras": 5, "colour": "red", "data": None, "bias_params": None, "threshold": 0.5,
                      "label": None}, id="extras-keyword-keeps-top-level"),
    ],
)
def test_filling_and_recording(write, conf, kwargs, received, recorded):
    if conf is not None:
        load_config(write(conf))
    assert SELF.scan_checks(**kwargs) == "done"
    (call,) = calls
    assert call["self"] is SELF
    for name, value in received.items():
        assert call[name] == value
    assert record() == recorded
    assert list(record()) == list(recorded)  # order: arguments, added defaults, extras
    assert call["function_config"] == {"scan_checks": recorded}
    assert get_function_config() is None and config._current_scan_names == []


def test_call_that_passes_every_parameter_uses_no_section(write):
    seen = []

    @use_config_for_missing_args
    def scan_all(data, label=None, **kwargs):
        seen.append((data, label, kwargs))

    load_config(write({"scan_all": {"data": 1, "extras": {"x": 1}}}))
    scan_all(data=None, label=None, kwargs=None)
    assert seen == [(None, None, {"kwargs": None})]
    assert config._current_overriden_config["scan_all"] == {"data": None, "label": None, "kwargs": None}
    # The variadic keyword parameter counts as a name of its own: left out, it opens the section.
    scan_all(label=None)
    assert seen[-1] == (1, None, {"x": 1})
    assert config._current_overriden_config["scan_all"] == {"data": 1, "extras": {"x": 1}}


def test_filled_value_is_the_configuration_object_itself(write):
    loaded = load_config(write({"scan_checks": {"data": [1, 2, 3]}}))
    SELF.scan_checks()
    assert calls[0]["data"] is loaded["scan_checks"]["data"]
    assert record()["data"] is loaded["scan_checks"]["data"]
    assert calls[0]["function_config"]["scan_checks"] is record()


@pytest.mark.parametrize(
    "value, kept",
    [
        (pd.DataFrame({"a": [1]}), False),   # data, not a setting
        (np.arange(1000), False),
        (object(), False),
        ({(1, 2): 3}, False),
        (float("nan"), True),
        (math.inf, True),
        (BiasParams(**BIAS), True),
        ({"nested": [1, {"b": None}]}, True),
    ],
)
def test_values_json_cannot_write_are_left_out(value, kept):
    SELF.scan_checks(data=value)
    assert calls[0]["data"] is value
    assert ("data" in record()) is kept
    if kept:
        assert record()["data"] is value


@pytest.mark.parametrize("value, recorded", [
    (np.float32(0.25), 0.25),
    ({"accuracy": (np.float32(0.5), np.float64(1.0))}, {"accuracy": [0.5, 1.0]}),
    ({"accuracy": np.array([0.5, 1.0])}, {"accuracy": [0.5, 1.0]}),
    (np.arange(3), [0, 1, 2]),
    ({np.int64(3): np.bool_(True)}, {3: True}),
])
def test_numpy_settings_are_recorded_as_plain_values(value, recorded):
    SELF.scan_checks(data=value)
    assert calls[0]["data"] is value  # the function receives what it was given
    assert record()["data"] == recorded and json.loads(json.dumps(record()["data"])) == json.loads(json.dumps(recorded))


@pytest.mark.parametrize("value, recorded", [
    (pd.Timestamp("2020-01-01"), "2020-01-01 00:00:00"),
    ([pd.Period("2020-01", "M"), "income", 2], ["2020-01", "income", 2]),
    ([pd.Timestamp("2020-01-01", tz="Europe/Berlin"), np.datetime64("2021-03-04")],
     ["2020-01-01 00:00:00+01:00", "2021-03-04"]),
    ({pd.Timedelta(5, "s"): (0.0, 0.5)}, {"0 days 00:00:05": [0.0, 0.5]}),
    (BiasParams(**{**BIAS, "protected": pd.Timestamp("2020-01-01")}), {**BIAS, "protected": "2020-01-01 00:00:00"}),
])
def test_column_labels_json_has_no_form_for_are_recorded_as_their_texts(value, recorded):
    # Such labels name their columns by their text in rules and records: a list of features, a
    # protected attribute labelled by a date is recorded so, not left out.
    SELF.scan_checks(data=value)
    assert calls[0]["data"] is value
    assert record()["data"] == recorded and json.loads(json.dumps(record()["data"])) == recorded


def test_encoder_error_other_than_type_error_propagates_before_the_call():
    SELF.scan_checks(data=1)
    previous = record()
    loop = []
    loop.append(loop)
    calls.clear()
    with pytest.raises(ValueError, match="Circular reference"):
        SELF.scan_checks(data=loop)
    assert calls == [] and record() is previous and config._current_scan_names == []


@pytest.mark.parametrize(
    "member, match",
    [
        (None, "must be a mapping, not NoneType"),
        ([1, 2], "must be a mapping, not list"),
        ("text", "must be a mapping, not str"),
        ({"protected": "sex"}, "missing 4 required positional arguments"),
        (dict(BIAS, colour="red"), "unexpected keyword argument 'colour'"),
    ],
)
def test_bad_mapped_member_fails_before_anything_is_recorded(write, member, match):
    load_config(write({"scan_checks": {"bias_params": member}}))
    with pytest.raises(TypeError, match=match):
        SELF.scan_checks()
    assert calls == [] and "scan_checks" not in config._current_overriden_config
    assert config._current_scan_names == []


@pytest.mark.parametrize("section", [None, 3])
def test_section_that_is_not_an_object_fails_at_first_membership_test(write, section):
    load_config(write({"scan_checks": section}))
    with pytest.raises(TypeError):
        SELF.scan_checks()
    assert calls == [] and config._current_overriden_config == {}


def test_mapping_added_later_applies(write, monkeypatch):
    monkeypatch.setitem(config.INSTANCE_MAPPINGS, "label", config.PipelineDetails)
    load_config(write({"scan_checks": {"label": {"name": "p", "run_id": "r"}}}))
    SELF.scan_checks()
    assert calls[0]["label"] == config.PipelineDetails("p", "r")


def test_only_current_configuration_is_consulted(write):
    load_config(write({"scan_checks": {"threshold": 0.9}}))
    load_config(write({"other": {}}))
    SELF.scan_checks()
    assert calls[0]["threshold"] == 0.5


# Positional pairing, and the arguments a caller must not lose.


def test_positional_arguments_pair_with_parameters_in_order():
    SELF.scan_checks([1], None, 0.3)
    assert calls[0]["data"] == [1] and calls[0]["threshold"] == 0.3


@pytest.mark.parametrize(
    "call, message",
    [
        # The variadic keyword parameter takes no position: counted as a plain call counts.
        (lambda: SELF.scan_checks(1, 2, 3, 4, 5, 6),
         "Snapshot.scan_checks() takes from 1 to 5 positional arguments but 7 were given"),
        (lambda: SELF.scan_checks(1, data=2), "Snapshot.scan_checks() got multiple values for argument 'data'"),
        (lambda: Builder.datasets("s", None, {}, 4),
         "Builder.datasets() takes from 2 to 3 positional arguments but 5 were given"),
    ],
)
def test_no_argument_of_the_caller_vanishes(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message
    assert calls == [] and config._current_overriden_config == {} and config._current_scan_names == []


def _kw(x, y=5, **kw):
    return x, y, kw


def _rest(a, *rest):
    return a, rest


def _both(a, *rest, **kw):
    return a, rest, kw


def _posonly(a, b=2, /, c=3, **kw):
    return a, b, c, kw


def _kwonly(a, *, b, c=3):
    return a, b, c


@pytest.mark.parametrize(
    "fn, args, kwargs",
    [
        (_kw, (1, 2, 3), {}),
        (_kw, (1,), {"z": 4}),
        (_kw, (1,), {"kw": 4}),
        (_kw, (), {"y": 1}),
        (_rest, (1, 2, 3), {}),
        (_rest, (1,), {}),
        (_rest, (1,), {"rest": 2}),
        (_both, (1, 2), {"rest": 3, "z": 4}),
        (_both, (), {"a": 1}),
        (_posonly, (1,), {}),
        (_posonly, (1, 9, 8), {"a": 7}),
        (_posonly, (), {"a": 1}),
        (_kwonly, (1,), {"b": 2}),
        (_kwonly, (1, 2), {}),
        (_kwonly, (1,), {}),
    ],
)
def test_arguments_bind_as_in_a_plain_call(fn, args, kwargs):
    wrapped = use_config_for_missing_args(fn)
    try:
        expected = fn(*args, **kwargs)
    except TypeError as error:
        with pytest.raises(TypeError) as raised:
            wrapped(*args, **kwargs)
        assert str(raised.value) == str(error)
        return
    assert wrapped(*args, **kwargs) == expected


def test_variadic_arguments_are_recorded_under_their_names():
    _both_wrapped = use_config_for_missing_args(_both)
    assert _both_wrapped(1, 2, z=4) == (1, (2,), {"z": 4})
    assert config._current_overriden_config["_both"] == {"a": 1, "rest": (2,), "extras": {"z": 4}}
    assert use_config_for_missing_args(_rest)(1) == (1, ())
    assert config._current_overriden_config["_rest"] == {"a": 1}


def test_section_fills_a_positional_only_parameter(write):
    load_config(write({"_posonly": {"b": 20, "c": 30}}))
    assert use_config_for_missing_args(_posonly)(1) == (1, 20, 30, {})


def test_function_errors_reach_the_caller_and_the_record_stays():
    @use_config_for_missing_args
    def failing(x, y=1):
        assert get_function_config() == {"failing": {"x": 0, "y": 1}}
        raise LookupError("inner")

    @use_config_for_missing_args
    def strict(x):
        return x

    with pytest.raises(LookupError, match="inner"):
        failing(0)
    with pytest.raises(TypeError, match="unexpected keyword argument 'z'"):
        strict(x=1, z=2)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'x'"):
        strict()
    assert config._current_scan_names == []
    assert config._current_overriden_config == {"failing": {"x": 0, "y": 1}, "strict": {}}


# Sections by name, class methods and the name stack.


def test_section_decorator_under_classmethod(write):
    load_config(write({"dataset": {"source": "s3", "bias_params": BIAS, "extras": {"x": 1}}}))
    assert Builder.datasets() is Builder
    (call,) = calls
    assert call["cls"] is Builder and call["source"] == "s3" and call["kwargs"] == {}
    assert call["bias_params"] == BiasParams(**BIAS)
    assert call["function_config"] == {"dataset": {"source": "s3", "bias_params": BiasParams(**BIAS)}}


def test_section_decorator_treats_extras_as_a_parameter(write):
    seen = []

    @use_config_section_for_missing_args("dataset")
    def build(name, extras=None):
        seen.append(extras)

    load_config(write({"dataset": {"extras": {"x": 1}}}))
    build("n")
    assert seen == [{"x": 1}]
    assert config._current_overriden_config["dataset"] == {"name": "n", "extras": {"x": 1}}


def test_records_outlive_calls_and_are_reached_only_during_them():
    SELF.scan_checks(data=1)
    assert get_function_config() is None
    assert record() == {"data": 1, "bias_params": None, "threshold": 0.5, "label": None}
    clear_config()
    assert "scan_checks" in config._current_overriden_config


@pytest.mark.parametrize("same_name", [False, True])
def test_nested_calls(same_name):
    seen = []
    inner_decorator = use_config_section_for_missing_args("outer" if same_name else "inner")

    @inner_decorator
    def inner(v):
        seen.append(("inner", get_function_config()))

    @use_config_section_for_missing_args("outer")
    def outer(v):
        seen.append(("before", get_function_config()))
        inner(v="in")
        seen.append(("after", get_function_config()))

    outer(v="out")
    inner_name = "outer" if same_name else "inner"
    assert seen == [
        ("before", {"outer": {"v": "out"}}),
        ("inner", {inner_name: {"v": "in"}}),
        ("after", {"outer": {"v": "in" if same_name else "out"}}),
    ]
    assert config._current_scan_names == []


# What the wrapper looks like.


def test_wrapper_carries_the_wrapped_function():
    def scan_thing(self, a: int, b: str = "x") -> str:
        """Scan a thing."""

    scan_thing.custom = "kept"
    wrapper = use_config_for_missing_args(scan_thing)
    assert wrapper.__wrapped__ is scan_thing
    assert (wrapper.__name__, wrapper.__qualname__, wrapper.__doc__, wrapper.__module__) == (
        "scan_thing", scan_thing.__qualname__, "Scan a thing.", __name__)
    assert wrapper.__annotations__ == scan_thing.__annotations__
    assert wrapper.custom == "kept"
    assert inspect.signature(wrapper) == inspect.signature(scan_thing)
    assert str(inspect.signature(Snapshot.scan_checks)) == "(self, data=None, bias_params=None, threshold=0.5, label=None, **kwargs)"
    assert list(inspect.signature(SELF.scan_checks).parameters)[0] == "data"
    assert list(inspect.signature(Builder.datasets).parameters) == ["source", "bias_params", "kwargs"]
    # Like an interpreter wrapper, the argument spec (which does not follow __wrapped__) is its own.
    spec = inspect.getfullargspec(wrapper)
    assert (spec.args, spec.varargs, spec.varkw) == ([], "args", "argd")


def test_decorators_own_signatures_and_docs():
    assert str(inspect.signature(use_config_for_missing_args)) == "(fn: Callable)"
    assert use_config_for_missing_args.__doc__ == (
        "Decorate a function so that if it is called with missing parameters, we can\n"
        "    retrieve them from the currently loaded configuration")
    assert use_config_section_for_missing_args.__doc__.endswith(
        "\n    retrieve them from the specified section in the currently loaded configuration")
    inner = use_config_section_for_missing_args("s")
    assert inner.__name__ == "inner" and str(inspect.signature(inner)) == "(fn: Callable)"
    assert "thread" in get_function_config.__doc__
    assert str(inspect.signature(config._build_actual_config)) == (
        "(function_sig: inspect.Signature, arg_names: List[str], current_wrapped_args: Dict, "
        "default_params: Optional[Dict] = None)")


def test_decoration_fails_without_a_signature():
    with pytest.raises(ValueError):
        use_config_for_missing_args(next)


def test_native_functions_decorate_and_bind_like_interpreter_ones(write):
    from kirv.db import events

    # A native module function: its own signature, filled from its section.
    wrapped = use_config_for_missing_args(kirv_pipeline_details)
    assert inspect.signature(wrapped) == inspect.signature(kirv_pipeline_details)
    assert wrapped.__name__ == "kirv_pipeline_details" and wrapped.__wrapped__ is kirv_pipeline_details
    load_config(write({"kirv_pipeline_details": {"pipeline_name": "from-config"}}))
    with wrapped() as details:
        assert details.name == "from-config"
    assert config._current_overriden_config["kirv_pipeline_details"] == {"pipeline_name": "from-config"}

    # As a method and a class method: the bound first parameter drops out of the signature.
    class Holder:
        as_method = use_config_for_missing_args(events.remove_global_handler)
        as_class = classmethod(use_config_section_for_missing_args("holder")(events.remove_global_handler))

    assert list(inspect.signature(Holder.as_method).parameters) == ["handler"]
    assert list(inspect.signature(Holder().as_method).parameters) == []
    assert list(inspect.signature(Holder.as_class).parameters) == []
    assert Holder().as_method() is False
    assert Holder.as_class() is False
    assert config._current_overriden_config["holder"] == {}  # a class is no JSON value


def test_native_method_with_self_is_called_by_keyword():
    base = config.DataclassEnhancedJSONEncoder

    class RecordingEncoder(base):
        default = use_config_for_missing_args(base.default)

    assert inspect.signature(RecordingEncoder.default) == inspect.signature(base.default)
    assert list(inspect.signature(RecordingEncoder().default).parameters) == ["o"]
    params = BiasParams(**BIAS)
    assert json.loads(json.dumps({"p": params}, cls=RecordingEncoder)) == {"p": BIAS}
    assert config._current_overriden_config["default"] == {"o": params}


def test_name_stack_uses_the_name_the_record_was_stored_under():
    seen = []

    def scan_named(x):
        seen.append(get_function_config())

    wrapper = use_config_for_missing_args(scan_named)
    scan_named.__name__ = "renamed"
    wrapper(1)
    assert seen == [{"scan_named": {"x": 1}}]


@pytest.mark.parametrize(
    "current, names, defaults, section, expected",
    [
        ({"self": 1, "cls": 2, "a": 1}, ["self", "a", "b"], {"b": 3}, None, {"a": 1, "b": 3}),
        ({"me": 1}, ["me"], {}, None, {"me": 1}),
        ({"a": None, "b": None}, ["a", "b"], {}, {"a": 0}, {"a": None}),
        ({"a": 1, "z": 2}, ["a"], {}, None, {"a": 1, "extras": {"z": 2}}),
        ({"a": object(), "z": object()}, ["a"], {}, None, "extras-only"),
    ],
)
def test_build_actual_config(current, names, defaults, section, expected):
    params = [inspect.Parameter(n, inspect.Parameter.POSITIONAL_OR_KEYWORD, default=defaults.get(n, inspect.Parameter.empty))
              for n in names]
    built = config._build_actual_config(function_sig=inspect.Signature(params), arg_names=names,
                                        current_wrapped_args=current, default_params=section)
    if expected == "extras-only":
        assert list(built) == ["extras"] and built["extras"]["z"] is current["z"]
    else:
        assert built == expected
    assert built is not current


# ---------------------------------------------------------------------------------------------
# Threads
# ---------------------------------------------------------------------------------------------

def test_each_thread_keeps_its_own_state(write):
    """A thread starts with the main thread's configurations and pipeline details; what it pushes,
    and the arguments its decorated calls record, stay its own."""
    loaded = load_config(write({"scan": {"x": 1}}))

    @use_config_for_missing_args
    def scan(x=0, y=0):
        seen.append((threading.current_thread().name, get_function_config()["scan"]))
        barrier.wait(timeout=20)  # both calls in progress at once
        seen.append((threading.current_thread().name, get_function_config()["scan"]))

    seen, barrier = [], threading.Barrier(2)

    def worker(y):
        assert get_config() is loaded and get_pipeline_details().name == "outer"
        with kirv_config(write({"scan": {"x": y}})), kirv_pipeline_details("inner"):
            scan(y=y)
            assert get_pipeline_details().name == "inner"

    with kirv_pipeline_details("outer"):
        threads = [threading.Thread(target=worker, args=(y,), name=str(y)) for y in (2, 3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert get_pipeline_details().name == "outer"
    assert sorted(seen) == [("2", {"x": 2, "y": 2})] * 2 + [("3", {"x": 3, "y": 3})] * 2
    assert config._current_config == [loaded] and config._current_overriden_config == {}
    assert "_current_scan_names" in dir(config)
