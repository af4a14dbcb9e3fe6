import datetime
import inspect
import json
import re
import warnings

import numpy as np
import pandas as pd
import pytest

import kirv
from builder_support import Recorder, needs_datasets, needs_utils
from kirv.biasparams import BiasParams
from kirv.datasets.builders import SimpleDatasetBuilder
from kirv.datasets.builders.simple_dataset_builder import DatasetError


def frame(**columns):
    return pd.DataFrame(columns)


@pytest.fixture
def abc_y():
    return frame(a=[1.0, 2.0, 3.0, 4.0, 5.0], b=["u", "v", "u", "v", "u"], c=[1, 2, 3, 4, 5], y=[0, 1, 0, 1, 1])


# ---------------------------------------------------------------------------------------------
# State, setters, reset
# ---------------------------------------------------------------------------------------------


def test_package_exports_and_error_class():
    ns = {}
    exec("from kirv.datasets.builders import *", ns)
    assert set(ns) - {"__builtins__"} == {"SimpleDatasetBuilder", "BiasDatasetBuilder"}
    assert kirv.SimpleDatasetBuilder is SimpleDatasetBuilder is kirv.datasets.SimpleDatasetBuilder
    assert "SimpleDatasetBuilder" in kirv.__all__ and "BiasDatasetBuilder" in kirv.__all__
    err = DatasetError("boom")
    assert isinstance(err, Exception) and str(err) == "boom" and err.args == ("boom",)
    assert DatasetError.__doc__ == "Base class for dataset errors"


def test_new_builder_holds_empty_values_of_its_own():
    b, other = SimpleDatasetBuilder(), SimpleDatasetBuilder()
    for f in ["feature_data", "training_data", "validation_data", "test_data"]:
        assert isinstance(getattr(b, f), pd.DataFrame) and getattr(b, f).empty
    for f in ["target_data", "training_target", "validation_target", "test_target"]:
        assert getattr(b, f).dtype == np.int64 and len(getattr(b, f)) == 0
    for f in ["prediction_data", "training_prediction", "validation_prediction", "test_prediction", "prediction_name"]:
        assert getattr(b, f) is None
    assert b.name == "" and b.target_name == "" and b.splits == ()
    assert b.target_categorical is True and b.prediction_categorical is True
    with pytest.raises(AttributeError):
        b.random_seed
    b.categorical_features.append("x")
    assert other.categorical_features == []
    with pytest.raises(TypeError):
        SimpleDatasetBuilder(1)


def test_setters_store_the_callers_objects_and_chain():
    b = SimpleDatasetBuilder()
    features, target = frame(a=[1]), pd.Series([1])
    assert b.add_feature_data(features).add_target_data(target).add_name("n").add_feature_test_data(features) is b
    assert b.feature_data is features and b.target_data is target and b.test_data is features and b.name == "n"
    features["z"] = [2]
    assert "z" in b.feature_data
    assert "return" not in SimpleDatasetBuilder.add_feature_test_data.__annotations__
    assert SimpleDatasetBuilder.add_name.__annotations__["return"] == "SimpleDatasetBuilder"
    assert list(inspect.signature(SimpleDatasetBuilder.add_prediction_training_data).parameters) == ["self",
                                                                                                    "training_data"]
    b.set_continuous_target().set_categorical_target().set_continuous_prediction()
    assert b.target_categorical is True and b.prediction_categorical is False


def test_reset_rebinds_every_field_and_keeps_the_seed():
    b = SimpleDatasetBuilder().add_feature_names(["a"]).add_train_test_valid_splits((0.5, 0.5, 0.0), random_seed=7)
    names = b.feature_names
    assert b.reset() is b
    assert b.feature_names == [] and b.feature_names is not names and names == ["a"]
    assert b.splits == () and b.random_seed == 7


# ---------------------------------------------------------------------------------------------
# Feature kinds
# ---------------------------------------------------------------------------------------------


@needs_utils
def test_feature_kind_setters_keep_kinds_apart():
    b = SimpleDatasetBuilder().add_feature_names(["a", "b", "c", "d"])
    b.add_id_features(["a"]).add_categorical_features(["b"])
    assert (b.id_features, b.categorical_features, sorted(b.continuous_features), b.date_features) == (
        ["a"], ["b"], ["c", "d"], [])
    b.add_continuous_features(["b"])
    assert b.continuous_features == ["b"] and sorted(b.categorical_features) == ["c", "d"] and b.id_features == ["a"]
    b.add_categorical_features(["b", "a", "b"])
    assert b.categorical_features == ["b", "a", "b"] and b.id_features == []
    b.add_continuous_features(["b", "a", "b"])
    assert sorted(b.continuous_features) == ["a", "b"]


@needs_utils
def test_feature_kind_setters_copy_the_callers_list_and_refuse_unknown_names():
    b = SimpleDatasetBuilder().add_feature_names(["a", "b"])
    own = b.id_features
    given = ["a"]
    b.add_id_features(given)
    given.append("b")
    assert b.id_features is own and own == ["a"]
    with pytest.raises(DatasetError) as e:
        b.add_date_features(["c"])
    assert str(e.value).startswith("The features {'c'} are not in the set")
    with pytest.raises(TypeError):
        b.add_id_features(None)
    assert SimpleDatasetBuilder().add_date_features([]).date_features == []


@needs_utils
@pytest.mark.parametrize("setter, field", [
    ("add_id_features", "id_features"), ("add_date_features", "date_features"),
    ("add_continuous_features", "continuous_features"), ("add_categorical_features", "categorical_features"),
])
def test_feature_kind_setters_read_a_generator_once(setter, field):
    b = SimpleDatasetBuilder().add_feature_names(["a", "b", "c"])
    getattr(b, setter)(name for name in ["a", "b"])
    assert sorted(getattr(b, field)) == ["a", "b"]


# ---------------------------------------------------------------------------------------------
# Split proportions
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("given, stored", [
    ((0.6, 0.2, 0.2), (0.6, 0.2, 0.2)),
    ((0.8, 0.2, 0.0), (0.8, 0.2, 0.0)),
    ((6, 2, 2), (0.6, 0.2, 0.2)),
    ((0.5, 0.3, 0.3), (0.5 / 1.1, 0.3 / 1.1, 0.3 / 1.1)),
    ((0.25, 0.25, 0.25, 0.5), (0.2, 0.2, 0.2)),
    # Float sums a rounding away from 1.0 (0.9999999999999999 here) already add up to one.
    ((0.7, 0.2, 0.1), (0.7, 0.2, 0.1)),
    ((0.6, 0.3, 0.1), (0.6, 0.3, 0.1)),
    ((0.5, 0.3, 0.2 + 1e-9), (0.5 / (1 + 1e-9), 0.3 / (1 + 1e-9), (0.2 + 1e-9) / (1 + 1e-9))),
])
def test_split_proportions_are_rescaled_unless_they_add_up_to_one(given, stored):
    b = SimpleDatasetBuilder().add_train_test_valid_splits(given, random_seed=None)
    assert b.splits == pytest.approx(stored, rel=1e-15) and b.random_seed is None
    if abs(sum(given) - 1.0) < 1e-15:
        assert b.splits is given
    else:
        assert type(b.splits) is tuple and b.splits != given


def test_split_proportions_default_and_failures():
    b = SimpleDatasetBuilder().add_train_test_valid_splits()
    assert b.splits == (0.6, 0.2, 0.2) and b.random_seed == 2
    splits = [0.6, 0.2, 0.2]
    assert b.add_train_test_valid_splits(splits).splits is splits
    for bad, error in [((0, 0, 0), ZeroDivisionError), ((0.5, 0.4), IndexError), (("a", 1, 2), TypeError)]:
        with pytest.raises(error):
            b.add_train_test_valid_splits(bad, random_seed=5)
        assert b.splits is splits and b.random_seed == 2


@pytest.mark.parametrize("bad", [(1.2, -0.2, 0.0), (0.8, 0.4, -0.2), (float("nan"), 0.2, 0.0), (0.6, float("inf"), 0.2)])
def test_split_proportions_outside_zero_to_one_are_refused(bad):
    # Shares that add up (or are rescaled) do not make a negative or missing share usable.
    b = SimpleDatasetBuilder().add_train_test_valid_splits()
    with pytest.raises(ValueError, match="train_valid_test_splits must be shares of rows from 0 to 1"):
        b.add_train_test_valid_splits(bad, random_seed=5)
    assert b.splits == (0.6, 0.2, 0.2) and b.random_seed == 2


# ---------------------------------------------------------------------------------------------
# Type conversion
# ---------------------------------------------------------------------------------------------


def test_smart_convert_dataframe():
    df = frame(num=["1", "2"], text=["1", "x"], when=["2024-01-02", "2024-02-03"], bad=["2024-01-02", "nope"],
               ident=["02134", "00001"])
    SimpleDatasetBuilder.smart_convert_dataframe(df, ["when", "bad"], id_features=["ident"])
    assert df["num"].tolist() == [1, 2] and df["text"].tolist() == ["1", "x"] and df["when"].dtype == object
    SimpleDatasetBuilder.smart_convert_dataframe(df, ["when", "bad"], convert_date_cols=True,
                                                 id_features=["ident"])
    assert pd.api.types.is_datetime64_any_dtype(df["when"]) and df["bad"].tolist() == ["2024-01-02", "nope"]
    assert df["ident"].tolist() == ["02134", "00001"]
    dated = frame(d=["02/01/2024"])
    SimpleDatasetBuilder.smart_convert_dataframe(dated, ["d"], True, "%d/%m/%Y")
    assert dated["d"][0] == pd.Timestamp("2024-01-02")


@pytest.mark.parametrize("texts", [
    ["2024-01-05", "02/05/2024", "March 3 2024"],
    ["2024-01-05 10:00", "2024-01-06 10:00+02:00"],
    ["2024-01-05 10:00+01:00", "2024-01-06 10:00+02:00"],
], ids=["formats", "offset-and-none", "two-offsets"])
def test_date_texts_of_mixed_forms_are_converted(texts):
    df = frame(d=texts)
    SimpleDatasetBuilder.smart_convert_dataframe(df, ["d"], convert_date_cols=True)
    assert pd.api.types.is_datetime64_any_dtype(df["d"])
    assert df["d"].is_monotonic_increasing  # read as the times they are, comparable with each other


# ---------------------------------------------------------------------------------------------
# From one frame
# ---------------------------------------------------------------------------------------------


@needs_utils
@pytest.mark.parametrize("kwargs, message", [
    (dict(target_feature="z"), "Target feature z not present in dataframe."),
    (dict(target_feature="y", prediction_feature="q"), "Prediction feature q not present in dataframe."),
    (dict(target_feature="y", prediction_feature="c", cat_features=["c"]),
     "Categorical features specified that are not present in dataframe."),
    (dict(id_features=["y"]), "The features {'y'} are not in the set"),
])
def test_from_dataframe_refuses_bad_names(abc_y, kwargs, message):
    with pytest.raises(DatasetError) as e:
        SimpleDatasetBuilder.from_dataframe(abc_y, **kwargs)
    assert str(e.value).startswith(message)


@pytest.mark.parametrize("empty", [pd.DataFrame(columns=["a", "y"]), pd.DataFrame(), pd.DataFrame(index=range(3))])
def test_from_dataframe_refuses_a_frame_without_data(empty):
    with pytest.raises(DatasetError, match="^No feature data provided.$"):
        SimpleDatasetBuilder.from_dataframe(empty)
    with pytest.raises(DatasetError, match="^No feature data provided.$"):
        SimpleDatasetBuilder.from_split_dataframes(training=empty)


@needs_utils
@pytest.mark.filterwarnings("ignore:The behavior of DataFrame concatenation:FutureWarning")
@pytest.mark.parametrize("kind", ["cat_features", "cont_features", "id_features", "date_features"])
@pytest.mark.parametrize("method", ["from_dataframe", "from_split_dataframes"])
def test_one_feature_name_given_as_text_is_that_name(kind, method):
    # Read as its letters, "ab" would name the features a and b.
    df = frame(ab=[1.0, 2.0, 3.0, 4.0], a=[1.0, 5.0, 2.0, 7.0], b=[3.0, 1.0, 4.0, 1.0], y=[0, 1, 0, 1])
    args = dict(x=df) if method == "from_dataframe" else dict(training=df)
    b = getattr(SimpleDatasetBuilder, method)(target_feature="y", **{kind: "ab"}, **args)
    field = {"cat_features": "categorical_features", "cont_features": "continuous_features"}.get(kind, kind)
    assert list(getattr(b, field)) == ["ab"]


def test_from_dataframe_refuses_duplicate_columns():
    with pytest.raises(DatasetError, match="^Duplicate columns in dataframe\\. Names given to more than one column: 'a'\\."):
        SimpleDatasetBuilder.from_dataframe(pd.DataFrame([[1, 2, 3]], columns=["a", "a", "y"]), target_feature="zz")


@needs_utils
def test_from_dataframe_fills_a_builder_and_leaves_the_frame_alone(abc_y):
    abc_y["n"] = ["1", "2", "3", "4", "5"]
    before = abc_y.copy()
    b = SimpleDatasetBuilder.from_dataframe(abc_y, target_feature="y", prediction_feature="c", cat_features=["y", "b"],
                                            dataset_name="", random_seed=4)
    pd.testing.assert_frame_equal(abc_y, before)
    assert type(b) is SimpleDatasetBuilder and b.name == ""
    assert b.feature_names == ["a", "b", "n"] and b.target_name == "y" and b.prediction_name == "c"
    assert b.categorical_features == ["b"] and sorted(b.continuous_features) == ["a", "n"]
    assert b.target_categorical is True and b.splits == (0.6, 0.2, 0.2) and b.random_seed == 4
    assert b.feature_data["n"].tolist() == [1, 2, 3, 4, 5] and b.prediction_data.tolist() == [1, 2, 3, 4, 5]


@needs_utils
@pytest.mark.parametrize("kwargs, cats, conts", [
    (dict(cat_features=[]), ["b"], ["a", "c"]),  # `b` holds text: never continuous
    (dict(cont_features=[]), ["a", "b", "c"], []),
    (dict(cont_features=["a"]), ["b", "c"], ["a"]),
    (dict(cat_features=["c", "a", "b"], id_features=["b"]), ["a", "c"], []),
])
def test_from_dataframe_categorical_features(abc_y, kwargs, cats, conts):
    b = SimpleDatasetBuilder.from_dataframe(abc_y, **kwargs)
    assert b.target_name == "y" and b.feature_names == ["a", "b", "c"]
    assert sorted(b.categorical_features) == cats and sorted(b.continuous_features) == conts


@needs_datasets
@pytest.mark.parametrize("build", [
    lambda f, **kw: kirv.SimpleDatasetBuilder.dataset(f, label="y", **kw),
    lambda f, **kw: kirv.SimpleDatasetBuilder.datasets(training_features=f.iloc[:4], validation_features=f.iloc[4:],
                                                       label="y", **kw),
    lambda f, **kw: kirv.BiasDatasetBuilder.dataset(f, label="y", bias_params=BiasParams("s", [1], [0], 1, 0),
                                                    **kw),
])
def test_text_columns_left_out_of_the_categorical_features_are_categorical(build):
    data = frame(a=[1.0, 2.0, 3.0, 4.0, 5.0, 6.0], home=["own", "rent", "own", "own", "rent", "own"],
                 note=["x", "y", "z", "x", "y", "z"], s=[0, 1, 0, 1, 0, 1], y=[0, 1, 0, 1, 1, 0])
    with pytest.warns(UserWarning, match="treated as categorical: 'home', 'note'"):
        ds = build(data, cat_col=["s"] if "s" in data else [], register_creation=False)
    assert {"home", "note"} <= set(ds.categorical_features) and list(ds.continuous_features) == ["a"]
    profile = {p.feature: p for p in ds.generate_data_profile().feature_profiles}
    assert profile["home"].distinct_values == 2 and profile["note"].distinct_values == 3


@needs_datasets
def test_a_text_column_named_continuous_is_refused_before_anything_is_recorded():
    recorder = Recorder()
    data = frame(a=[1.0, 2.0, 3.0], home=["own", "rent", "own"], y=[0, 1, 0])
    with pytest.raises(DatasetError, match="The column 'home' holds text .* cannot be a continuous feature"):
        kirv.SimpleDatasetBuilder.dataset(data, label="y", cont_col=["a", "home"])
    assert recorder.seen == []


@needs_utils
def test_from_dataframe_keeps_id_values_as_text():
    df = frame(zip_code=["02134", "10001", "00501"], x=[1.0, 2.0, 3.0], y=[0, 1, 0])
    b = SimpleDatasetBuilder.from_dataframe(df, id_features=["zip_code"])
    assert b.feature_data["zip_code"].tolist() == ["02134", "10001", "00501"] and b.id_features == ["zip_code"]


@needs_utils
@pytest.mark.parametrize("fill", [
    lambda df: SimpleDatasetBuilder.from_dataframe(df),
    lambda df: SimpleDatasetBuilder.from_split_dataframes(training=df.iloc[:4], validation=df.iloc[4:]),
])
def test_guessed_categorical_features_keep_numeric_column_names(fill):
    # A frame made from an array without names has the columns 0, 1, 2, ...
    df = pd.DataFrame({0: ["u", "v", "u", "v", "u", "v"], 1: [0.5, 1.5, 2.5, 3.5, 4.5, 5.5], 2: [0, 1, 0, 1, 0, 1]})
    b = fill(df)
    assert b.feature_names == [0, 1] and list(b.categorical_features) == [0] and 0 not in b.continuous_features


@needs_utils
def test_from_dataframe_target_named_by_a_number():
    df = pd.DataFrame({0: [0, 1, 0, 1], 1: [0.5, 1.5, 2.5, 3.5], 2: [1.0, 2.0, 3.0, 4.0]})
    b = SimpleDatasetBuilder.from_dataframe(df, target_feature=0)
    assert b.target_name == 0 and b.feature_names == [1, 2] and b.target_data.tolist() == [0, 1, 0, 1]


@needs_utils
@pytest.mark.parametrize("kwargs, categorical", [
    (dict(), True),
    (dict(cat_features=["a"]), True),
    (dict(cont_features=["y"]), False),
    (dict(cat_features=["a"], cont_features=["y"]), False),
])
def test_from_dataframe_target_is_categorical_unless_named_continuous(kwargs, categorical):
    df = frame(a=list(range(200)), y=[i % 2 for i in range(200)])
    assert SimpleDatasetBuilder.from_dataframe(df, **kwargs).target_categorical is categorical


_RNG = np.random.default_rng(11)


@needs_utils
@pytest.mark.parametrize("target, kwargs, categorical", [
    (np.round(_RNG.random(2000), 3), {}, False),                      # a score: many values
    (np.round(_RNG.random(2000), 3), {"cat_features": ["y"]}, True),  # the caller says otherwise
    (_RNG.integers(0, 2, 2000), {}, True),                            # 0/1
    (_RNG.random(2000) > 0.5, {}, True),                              # booleans
    (np.where(_RNG.random(2000) > 0.5, 3.5, 7.25), {}, True),         # two values
    (_RNG.choice(["low", "mid", "high"], 2000), {}, True),           # labels
    (_RNG.integers(0, 50, 2000), {}, False),                          # many whole numbers
    (_RNG.integers(0, 2, 2000), {"cont_features": ["y"]}, False),
], ids=["score", "score-named-categorical", "binary", "boolean", "two-valued", "labels", "counts",
        "binary-named-continuous"])
def test_target_kind_is_guessed_from_its_values(target, kwargs, categorical):
    df = frame(a=_RNG.normal(size=2000), y=target)
    assert SimpleDatasetBuilder.from_dataframe(df, **kwargs).target_categorical is categorical
    train, valid = df.iloc[:1500], df.iloc[1500:]
    assert SimpleDatasetBuilder.from_split_dataframes(train, valid, **kwargs).target_categorical is categorical


# ---------------------------------------------------------------------------------------------
# From split frames
# ---------------------------------------------------------------------------------------------


def test_from_split_dataframes_column_checks():
    train = frame(a=[1], b=[2], y=[0])
    cases = [
        (dict(training=pd.DataFrame([[1, 2, 3]], columns=["a", "a", "y"])), "Duplicate columns in training dataframe."),
        (dict(training=train, validation=frame(a=[1], y=[0])),
         "Validation dataframe contains columns not in training dataframe"),
        (dict(training=train, testing=frame(a=[1], c=[2], y=[0])),
         "Testing dataframe contains columns not in training dataframe"),
        (dict(validation=frame(a=[1], y=[0]), testing=frame(b=[1], y=[0])),
         "Testing dataframe contains columns not in validation dataframe"),
        (dict(), "No feature data provided."),
        (dict(training=frame(a=[], y=[])), "No feature data provided."),
        (dict(training=train, target_feature=""), "Target feature  not present in dataframes."),
        (dict(training=train, prediction_feature="q"), "Prediction feature q not present in dataframe."),
    ]
    for kwargs, message in cases:
        with pytest.raises(DatasetError) as e:
            SimpleDatasetBuilder.from_split_dataframes(**kwargs)
        assert str(e.value).startswith(message)


@needs_utils
def test_from_split_dataframes_cuts_splits_by_position_and_leaves_frames_alone():
    train = pd.DataFrame({"a": ["1", "2", "3"], "p": [1, 0, 1], "y": [0, 1, 0]}, index=[7, 8, 9])
    valid = pd.DataFrame({"y": [1, 1], "a": ["4", "5"], "p": [0, 0]})
    test = pd.DataFrame({"a": ["6", "7", "8", "9"], "p": [1, 1, 1, 0], "y": [0, 0, 1, 1]}, index=[3, 3, 3, 3])
    before = [f.copy() for f in (train, valid, test)]
    b = SimpleDatasetBuilder.from_split_dataframes(train, valid, test, target_feature="y", prediction_feature="p",
                                                   cat_features=["y"])
    for f, original in zip((train, valid, test), before):
        pd.testing.assert_frame_equal(f, original)
    assert b.feature_names == ["a"] and b.target_name == "y" and b.target_categorical is True
    assert b.training_data["a"].tolist() == [1, 2, 3] and list(b.training_data.index) == [7, 8, 9]
    assert b.validation_target.tolist() == [1, 1] and b.test_prediction.tolist() == [1, 1, 1, 0]
    assert b.splits == () and b.feature_data.empty


@needs_utils
def test_from_split_dataframes_missing_splits_get_empty_frames():
    b = SimpleDatasetBuilder.from_split_dataframes(training=frame(a=[1.0, 2.0], b=[3.0, 4.0], y=[0, 1]))
    assert b.target_name == "y" and b.feature_names == ["a", "b"]
    assert list(b.validation_data.columns) == ["a", "b"] and len(b.validation_data) == 0
    assert len(b.test_target) == 0 and b.training_prediction is None


# ---------------------------------------------------------------------------------------------
# From arrays
# ---------------------------------------------------------------------------------------------


def test_from_arrays_check_the_names():
    five, four = np.zeros((3, 5)), np.zeros((3, 4))
    names = list("abcde")
    cases = [
        (lambda: SimpleDatasetBuilder.from_nparray(five, names[:4]), "provided"),
        (lambda: SimpleDatasetBuilder.from_split_nparrays(five, five, four, names), "testing"),
        (lambda: SimpleDatasetBuilder.from_split_nparrays(four, np.zeros((3, 3)), five, names[:4]), "validation"),
    ]
    for call, which in cases:
        with pytest.raises(DatasetError) as e:
            call()
        assert str(e.value) == f"The number of feature names does not match the number of columns in the {which} array."
    with pytest.raises(AttributeError):
        SimpleDatasetBuilder.from_split_nparrays(five, None, five, names)


@needs_utils
def test_from_arrays_reach_the_frame_methods_of_the_class():
    class Mine(SimpleDatasetBuilder):
        pass

    b = Mine.from_nparray(np.arange(20.0).reshape(4, 5), list("abcde"), target_feature="c", random_seed=9)
    assert type(b) is Mine and b.feature_names == ["a", "b", "d", "e"] and b.random_seed == 9
    assert list(b.feature_data.index) == [0, 1, 2, 3]
    s = Mine.from_split_nparrays(np.ones((2, 3)), np.zeros((0, 3)), np.ones((1, 3)), ["a", "b", "y"])
    assert type(s) is Mine and len(s.validation_data) == 0 and len(s.test_data) == 1


# ---------------------------------------------------------------------------------------------
# Building and the entry points
# ---------------------------------------------------------------------------------------------


@needs_datasets
def test_build_split_and_per_split_paths(abc_y):
    abc_y.index = [10, 11, 12, 13, 14]
    b = SimpleDatasetBuilder.from_dataframe(abc_y, (0.6, 0.2, 0.2))
    first, second = b.build(), b.build()
    assert first.id != second.id and first.number_of_samples == 5
    assert first.target.tolist() == second.target.tolist()
    empty = SimpleDatasetBuilder()
    with pytest.raises(DatasetError, match="^No training, test or validation data provided.$"):
        empty.build()
    per_split = SimpleDatasetBuilder.from_split_dataframes(training=abc_y).build()
    assert per_split.number_of_samples == 5
    # The builder refills its kind lists in place; a dataset built earlier keeps its own.
    kinds = sorted(first.categorical_features)
    b.add_categorical_features(["a", "b", "c"])
    assert sorted(first.categorical_features) == kinds


@needs_datasets
def test_dataset_entry_point_announces_and_pairs_target_by_position(abc_y):
    recorder = Recorder()
    features, target = abc_y[["a", "b", "c"]], abc_y[["y"]].set_axis([50, 51, 52, 53, 54])
    ds = SimpleDatasetBuilder.dataset(features, target, name="n")
    assert recorder.seen[-1][0] is ds and recorder.seen[-1][1]["dataset"]["name"] == "n"
    assert ds.target_name == "y" and ds.number_of_samples == 5 and ds.target.isna().sum() == 0
    assert len(ds._x_test) == 0
    count = len(recorder.seen)
    SimpleDatasetBuilder.dataset(abc_y, register_creation=False)
    assert len(recorder.seen) == count
    with pytest.raises(DatasetError, match="^The target has 4 rows but the features have 5.$"):
        SimpleDatasetBuilder.dataset(features, target.iloc[:4])


@needs_datasets
def test_dataset_entry_point_takes_missing_arguments_from_the_configuration(abc_y, tmp_path):
    path = tmp_path / "c.json"
    path.write_text(json.dumps({"dataset": {"label": "a", "name": "from-config"}}))
    with kirv.kirv_config(path):
        assert SimpleDatasetBuilder.dataset(abc_y, register_creation=False).target_name == "a"
        assert SimpleDatasetBuilder.dataset(abc_y, label=None, register_creation=False).target_name == "y"


@needs_datasets
def test_datasets_entry_point(abc_y):
    recorder = Recorder()
    with pytest.raises(ValueError, match="^No validation features provided for validation target.$"):
        SimpleDatasetBuilder.datasets(training_features=abc_y, validation_target=abc_y[["y"]])
    assert recorder.seen == []
    ds = SimpleDatasetBuilder.datasets(training_features=abc_y[["a", "b"]], training_target=abc_y[["y"]],
                                       validation_features=abc_y[["a", "b", "y"]])
    assert recorder.seen[-1][0] is ds and ds.number_of_samples == 10


@needs_datasets
def test_dataset_entry_point_splits_by_proportions_and_seed(tmp_path):
    from kirv.utils import split_dataset

    df = frame(a=[float(i) for i in range(10)], y=[i % 2 for i in range(10)])

    def split_rows(ds):
        return [ds._x_train["a"].tolist(), ds._x_valid["a"].tolist(), ds._x_test["a"].tolist()]

    def expected(splits, seed):
        return [[float(i) for i in rows] for rows in split_dataset(df, splits, seed)]

    ds = SimpleDatasetBuilder.dataset(df, register_creation=False)
    assert [len(r) for r in split_rows(ds)] == [8, 2, 0] and split_rows(ds) == expected((0.8, 0.2, 0.0), 2)
    assert split_rows(SimpleDatasetBuilder.dataset(df, random_seed=5, register_creation=False)) == expected(
        (0.8, 0.2, 0.0), 5)
    path = tmp_path / "c.json"
    path.write_text(json.dumps({"dataset": {"train_valid_test_splits": [0.5, 0.3, 0.2], "random_seed": 3,
                                            "extras": {"cat_col": []}}}))
    with kirv.kirv_config(path):
        ds = SimpleDatasetBuilder.dataset(df, register_creation=False)
        assert split_rows(ds) == expected([0.5, 0.3, 0.2], 3) and list(ds.categorical_features) == []
        # The split frames have no proportions or seed; the section's extras are for `dataset` only.
        split = SimpleDatasetBuilder.datasets(df.iloc[:6], validation_features=df.iloc[6:], register_creation=False)
        assert split.number_of_samples == 10 and len(split._x_train) == 6 and len(split._x_test) == 0


@needs_datasets
@pytest.mark.parametrize("rows", [10, 800, 1000, 2000])
@pytest.mark.parametrize("shares", [(0.6, 0.3, 0.1), (0.7, 0.2, 0.1), (0.6, 0.2, 0.2), (0.7, 0.15, 0.15),
                                    (0.8, 0.2, 0.0), (0.2, 0.1, 0.7), (0.5, 0.3, 0.3), (6, 2, 2)])
def test_both_builders_cut_the_rows_split_dataset_cuts(rows, shares):
    from kirv.utils import split_dataset

    df = frame(a=[float(i) for i in range(rows)], g=["m", "f"] * (rows // 2), y=[i % 2 for i in range(rows)])
    total = sum(shares)
    # Shares that add up to one (in decimal, whatever the float sum's last bit) are cut as given;
    # others are divided by their sum first.
    drawn = shares if abs(total - 1) < 1e-9 else tuple(s / total for s in shares)
    expected = [[float(i) for i in part] for part in split_dataset(df, drawn, 2)]
    params = BiasParams(protected="g", privileged="m", unprivileged="f", positive_outcome_label=1,
                        negative_outcome_label=0)
    for ds in (SimpleDatasetBuilder.dataset(df, label="y", cat_col=["g"], train_valid_test_splits=shares,
                                            register_creation=False),
               kirv.BiasDatasetBuilder.dataset(df, label="y", bias_params=params, train_valid_test_splits=shares,
                                               register_creation=False)):
        got = [ds._x_train["a"].tolist(), ds._x_valid["a"].tolist(), ds._x_test["a"].tolist()]
        assert got == expected, [len(part) for part in got]


# ---------------------------------------------------------------------------------------------
# How the columns are read, and what is refused when a dataset is made
# ---------------------------------------------------------------------------------------------

def _half(f):
    return f.iloc[:len(f) // 2], f.iloc[len(f) // 2:]


def _as_arrays(kw):
    return {{"cat_col": "cat_features", "cont_col": "cont_features", "date_col": "date_features",
             "id_col": "id_features", "prediction": "prediction_feature"}.get(k, k): v for k, v in kw.items()}


# Every entry point, each taking the frame and the keywords of `dataset` (`cat_col`, ...).
ENTRIES = {
    "dataset": lambda f, **kw: SimpleDatasetBuilder.dataset(f, label="y", register_creation=False, **kw),
    "datasets": lambda f, **kw: SimpleDatasetBuilder.datasets(*_half(f)[:1], validation_features=_half(f)[1], label="y",
                                                              register_creation=False, **kw),
    "bias dataset": lambda f, **kw: kirv.BiasDatasetBuilder.dataset(
        f, label="y", bias_params=BiasParams("s", [1], [0], 1, 0), register_creation=False, **kw),
    "bias datasets": lambda f, **kw: kirv.BiasDatasetBuilder.datasets(
        _half(f)[0], validation_features=_half(f)[1], label="y", bias_params=BiasParams("s", [1], [0], 1, 0),
        register_creation=False, **kw),
    "from_nparray": lambda f, **kw: SimpleDatasetBuilder.from_nparray(
        f.to_numpy(dtype=object), list(f.columns), target_feature="y", **_as_arrays(kw)).build(),
    "from_split_nparrays": lambda f, **kw: kirv.BiasDatasetBuilder.from_split_nparrays(
        *[p.to_numpy(dtype=object) for p in (*_half(f), f.iloc[:0])], list(f.columns), target_feature="y",
        protected_feature="s", **_as_arrays(kw)).build(),
}


def coded(dtype=object, rows=40):
    """Code columns as text: `code` mixes "01" with "1", `job` holds plainly written numbers."""
    rng = np.random.default_rng(3)
    return frame(code=pd.Series(rng.choice(["01", "1", "02", "2"], rows), dtype=dtype),
                 job=pd.Series(rng.choice(["0", "1", "2", "3"], rows), dtype=dtype),
                 a=rng.normal(size=rows), s=rng.integers(0, 2, rows), y=rng.integers(0, 2, rows))


def held(ds, column):
    return sorted(ds.features[column].tolist())


@needs_datasets
@pytest.mark.parametrize("dtype", [object, "string", "category", "string[pyarrow]"])
@pytest.mark.parametrize("build", ENTRIES.values(), ids=list(ENTRIES))
def test_code_columns_keep_their_values(build, dtype):
    if "pyarrow" in str(dtype):
        pytest.importorskip("pyarrow")
    data = coded(dtype)
    codes, jobs = sorted(data["code"].astype(str)), sorted(data["job"].astype(str))
    # Declared categorical, the texts are the labels as given.
    declared = build(data, cat_col=["code", "job"])
    assert held(declared, "code") == codes and held(declared, "job") == jobs
    assert {"code", "job"} <= set(declared.categorical_features)
    # Left to the builder, "01" and "1" stay two values; texts that are plainly written numbers are
    # read as those numbers, and the warning names the column.
    with pytest.warns(UserWarning, match=r"numbers written as text are read as numbers: 'job'\."):
        guessed = build(data)
    assert held(guessed, "code") == codes and guessed.features["code"].nunique() == 4
    assert held(guessed, "job") == sorted(int(j) for j in jobs)


def _labelled(target, prediction=None, rows=40):
    rng = np.random.default_rng(8)
    data = frame(a=rng.normal(size=rows), s=rng.integers(0, 2, rows), y=pd.Series(target(rng, rows), dtype=object))
    if prediction is not None:
        data["p"] = prediction(rng, rows)
    return data


def _digits(rng, rows):
    return rng.choice(["1", "0"], rows)


_COUNTS = lambda rng, rows: [str(v) for v in rng.integers(0, 10_000, rows)]  # noqa: E731


@needs_datasets
@pytest.mark.parametrize("target, prediction, kw, want, warned", [
    # Classes written as digits stay the texts the outcome labels and a model fitted on the frame name.
    (_digits, None, {}, str, None),
    (_digits, None, dict(cat_col=["y"]), str, None),
    (_digits, lambda rng, rows: rng.choice(["1", "0"], rows), {}, str, None),
    # Predictions given as numbers are written as the target's classes are.
    (_digits, lambda rng, rows: rng.integers(0, 2, rows), {},
     str, r"^Predictions given as numbers beside a target of texts are read as text.*: 'p'\.$"),
    (_digits, lambda rng, rows: rng.integers(0, 2, rows).astype(float), {},
     str, r"^Predictions given as numbers beside a target of texts are read as text.*: 'p'\.$"),
    # A quantity written as text is read as its numbers: the caller's word, or many values.
    (_digits, None, dict(cont_col=["y"]), int, None),
    (_COUNTS, None, {}, int, r"^Columns of numbers written as text are read as numbers: 'y'\."),
    (_COUNTS, _COUNTS, {}, int, r"^Columns of numbers written as text are read as numbers: 'y', 'p'\."),
], ids=["classes", "classes named categorical", "with predictions as text", "with predictions as numbers",
        "with predictions as floats", "named continuous", "a count", "a count with predictions"])
@pytest.mark.parametrize("build", ENTRIES.values(), ids=list(ENTRIES))
def test_a_target_of_numbers_written_as_text_keeps_its_texts_as_its_classes(build, target, prediction, kw, want,
                                                                            warned):
    data = _labelled(target, prediction)
    if prediction is not None:
        kw = dict(kw, prediction="p")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ds = build(data, **kw)
    held = sorted(data["y"].map(want))
    assert sorted(ds.target.tolist()) == held and all(type(v) is want for v in ds.target.tolist())
    assert ds.target_categorical is (want is str)
    if prediction is not None:
        predicted = [want(int(v)) for v in data["p"]] if want is str else [int(v) for v in data["p"]]
        assert sorted(ds.prediction.tolist()) == sorted(predicted)
        assert all(type(v) is want for v in ds.prediction.tolist())
    messages = [str(w.message) for w in caught if "'y'" in str(w.message) or "'p'" in str(w.message)]
    assert len(messages) == (warned is not None) and all(re.match(warned, m) for m in messages)


MIXED = [1, 2, "a", "b", 2.0, None, 2.5, "c"] * 5
MIXED_TEXT = ["1", "2", "a", "b", "2", None, "2.5", "c"] * 5  # each value as it is written


@needs_datasets
@pytest.mark.parametrize("build", ENTRIES.values(), ids=list(ENTRIES))
def test_a_column_mixing_numbers_and_text_is_read_as_text(build):
    rng = np.random.default_rng(4)
    days = [datetime.date(2024, 1, 1 + i % 28) for i in range(40)]
    data = frame(m=pd.Series(MIXED, dtype=object), d=pd.Series(days, dtype=object), a=rng.normal(size=40),
                 s=rng.integers(0, 2, 40), y=rng.integers(0, 2, 40))
    with pytest.warns(UserWarning, match=r"several kinds are read as text.*: 'm'\.$"):
        ds = build(data, cat_col=["m"], date_col=["d"])
    got = ds.features["m"].tolist()
    assert sorted(v for v in got if v is not None) == sorted(v for v in MIXED_TEXT if v is not None)
    assert got.count(None) == MIXED_TEXT.count(None) and all(v is None or isinstance(v, str) for v in got)
    assert sorted(ds.all_features["d"].tolist()) == sorted(days)  # no rule names a date feature: kept as given


@needs_datasets
@pytest.mark.parametrize("build", ENTRIES.values(), ids=list(ENTRIES))
def test_two_values_written_alike_are_refused(build):
    # The number 1 beside the text "1", here one of them in each half (each split for split frames).
    data = frame(m=pd.Series([1, "a"] * 10 + ["1", "a"] * 10, dtype=object), a=np.arange(40.0),
                 s=[0, 1] * 20, y=[0, 1, 1, 0] * 10)
    with pytest.raises(DatasetError, match=r"The column 'm' mixes kinds of values that are written alike: 1 and '1'"):
        build(data)


@needs_datasets
@pytest.mark.parametrize("build", ENTRIES.values(), ids=list(ENTRIES))
def test_a_target_without_a_label_is_refused(build):
    recorder = Recorder()
    data = coded()
    data["y"] = data["y"].astype(float)
    data.loc[[3, 17, 30], "y"] = np.nan
    with pytest.raises(DatasetError, match=r"^The target column 'y' has no label in 3 of 40 rows"):
        build(data, cat_col=["code", "job"])
    assert recorder.seen == []


@needs_datasets
def test_a_text_column_without_values_stays_text():
    rng = np.random.default_rng(5)
    for empty in (pd.array([None] * 20, dtype="string"), pd.Series([None] * 20, dtype=object)):
        data = frame(note=empty, c=rng.choice(["u", "v"], 20), a=rng.normal(size=20), y=rng.integers(0, 2, 20))
        with pytest.warns(UserWarning, match="treated as categorical: 'note'"):
            ds = SimpleDatasetBuilder.dataset(data, label="y", cat_col=["c"], register_creation=False)
        assert "note" in ds.categorical_features and ds.features["note"].dtype == object


@needs_datasets
@pytest.mark.parametrize("kw, kind", [(dict(cat_col=["c"]), "categorical_features"), ({}, "categorical_features"),
                                      (dict(cat_col=["c"], cont_col=["a", "when"]), "continuous_features")])
def test_a_date_column_outside_date_col_is_read_as_without_cat_col(kw, kind):
    rng = np.random.default_rng(6)
    data = frame(when=pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 90, 30), unit="D"),
                 c=rng.choice(["u", "v"], 30), a=rng.normal(size=30), y=rng.integers(0, 2, 30))
    ds = SimpleDatasetBuilder.dataset(data, label="y", register_creation=False, **kw)
    assert "when" in getattr(ds, kind)


@needs_datasets
@pytest.mark.parametrize("call, message", [
    (lambda: SimpleDatasetBuilder.dataset(frame(a=[1.0], y=[1])),
     r"^Too few rows to split: 1 row cannot be cut .* train_valid_test_splits \(0\.8, 0\.2, 0\.0\)"),
    (lambda: kirv.BiasDatasetBuilder.dataset(frame(a=[1.0, 2.0], s=[0, 1], y=[1, 0]),
                                             train_valid_test_splits=(0.6, 0.2, 0.2)),
     r"^Too few rows to split: 2 rows"),
    (lambda: SimpleDatasetBuilder.dataset(frame(d=pd.date_range("2024-01-01", periods=6), y=[0, 1] * 3),
                                          date_col=["d"]),
     r"^No feature left to scan: every feature is a date or id feature \('d'\)"),
    (lambda: SimpleDatasetBuilder.datasets(frame(d=pd.date_range("2024-01-01", periods=6), i=range(6), y=[0, 1] * 3),
                                           date_col=["d"], id_col=["i"]),
     r"^No feature left to scan: every feature is a date or id feature \('d', 'i'\)"),
    (lambda: kirv.BiasDatasetBuilder.dataset(frame(s=[0, 1] * 3, y=[0, 1] * 3), label="y",
                                             bias_params=BiasParams("s", [1], [0], 1, 0)),
     r"^No feature left: the data holds no column besides the target, the predictions and the protected"),
    (lambda: kirv.BiasDatasetBuilder.dataset(
        pd.DataFrame([[0, 1.0, 1, 0]] * 6, columns=["gender", "a", "gender", "y"]), label="y",
        bias_params=BiasParams("gender", [1], [0], 1, 0)),
     r"^Duplicate columns in dataframe\. Names given to more than one column: 'gender'\."),
    (lambda: kirv.BiasDatasetBuilder.datasets(
        pd.DataFrame([[0, 1.0, 1, 0]] * 6, columns=["gender", "a", "gender", "y"]), label="y",
        bias_params=BiasParams("gender", [1], [0], 1, 0)),
     r"^Duplicate columns in training dataframe\. Names given to more than one column: 'gender'\."),
    (lambda: kirv.BiasDatasetBuilder.dataset(frame(gender=[0, 1] * 3, a=np.arange(6.0), y=[0, 1] * 3),
                                             label="gender", bias_params=BiasParams("gender", [1], [0], 1, 0)),
     r"^The protected attribute 'gender' is also named as the target column"),
], ids=["one row", "two rows, three splits", "only a date", "only a date and an id", "only the protected attribute",
        "protected named twice", "protected named twice in a split", "protected as the target"])
def test_datasets_that_no_scan_can_use_are_refused_when_made(call, message):
    recorder = Recorder()
    with pytest.raises(DatasetError, match=message):
        call()
    assert recorder.seen == []


_PEOPLE = frame(purpose=["car", "home"] * 5, age=np.arange(10.0), y=[0, 1] * 5)


@needs_datasets
@pytest.mark.parametrize("split", [False, True], ids=["dataset", "datasets"])
@pytest.mark.parametrize("kw, start, detail", [
    (dict(cat_col=["purpse"]), "Categorical features specified that are not present in dataframe.",
     "'purpse' (closest: 'purpose')"),
    (dict(cat_col=["purpose", "zzz"]), "Categorical features specified that are not present in dataframe.",
     "'zzz' (no column of a similar name)"),
    (dict(cont_col=["agee"]), "Continuous features specified that are not present in dataframe.",
     "'agee' (closest: 'age')"),
    (dict(id_col=["purpos"]), "The features {'purpos'} are not in the set", "'purpos' (closest: 'purpose')"),
    (dict(date_col=["ag"]), "The features {'ag'} are not in the set", "'ag' (closest: 'age')"),
    (dict(id_col=["y"]), "The features {'y'} are not in the set", "'y' is the target column"),
    (dict(label="yy"), "Target feature yy not present in dataframe", "'yy' (closest: 'y')"),
    (dict(prediction="agg"), "Prediction feature agg not present in dataframe.", "'agg' (closest: 'age')"),
    (dict(bias_params=BiasParams("purpse", ["car"], ["home"], 1, 0)), "Protected feature purpse not present in",
     "'purpse' (closest: 'purpose')"),
])
def test_unknown_names_are_refused_with_the_closest_columns(kw, start, detail, split):
    kw = {"label": "y", **kw}
    cls = kirv.BiasDatasetBuilder if "bias_params" in kw else SimpleDatasetBuilder
    with pytest.raises(DatasetError) as e:
        if split:
            cls.datasets(_PEOPLE, register_creation=False, **kw)
        else:
            cls.dataset(_PEOPLE, register_creation=False, **kw)
    assert str(e.value).startswith(start) and detail in str(e.value)


@needs_datasets
@pytest.mark.parametrize("values", [[2**60 + 1, None, 3], [2**60 + 1, 2.5, 3], [2**70, 1, 2], [np.int64(2**60 + 1), None]],
                         ids=["with a missing value", "with a fraction", "beyond 64 bits", "NumPy's, with a missing value"])
def test_whole_numbers_in_an_object_column_are_not_rounded(values):
    data = frame(n=pd.Series(values, dtype=object), y=[0, 1, 0][:len(values)] + [1] * (len(values) - 3))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ds = SimpleDatasetBuilder.datasets(data, label="y", cat_col=["n"], register_creation=False)
    # Numbers beyond what 64 bits hold are held as the texts they are written as.
    held = [int(v) if isinstance(v, str) else v for v in ds.features["n"].tolist() if v is not None]
    assert sorted(held) == sorted(v for v in values if v is not None)


@needs_datasets
@pytest.mark.parametrize("build", ENTRIES.values(), ids=list(ENTRIES))
def test_durations_named_continuous_stay_durations(build):
    rng = np.random.default_rng(7)
    data = frame(wait=pd.to_timedelta(rng.integers(0, 3600, 40), unit="s"), a=rng.normal(size=40),
                 c=rng.choice(["u", "v"], 40), s=rng.integers(0, 2, 40), y=rng.integers(0, 2, 40))
    ds = build(data, cat_col=["c"], cont_col=["wait", "a"])
    assert "wait" in ds.continuous_features and ds.features["wait"].dtype == "timedelta64[ns]"
    assert sorted(ds.features["wait"]) == sorted(data["wait"])


@needs_datasets
@pytest.mark.parametrize("kw", [dict(date_col=["when"]), dict(id_col=["when"]), dict(cat_col=[2, "c"], date_col=["when"]),
                                dict(cont_col=["a"], id_col=["when"])], ids=["date_col", "id_col", "cat_col", "cont_col"])
@pytest.mark.parametrize("build", ENTRIES.values(), ids=list(ENTRIES))
def test_a_column_labelled_by_a_number_beside_text_labels_with_date_or_id_columns(build, kw):
    rng = np.random.default_rng(8)
    data = frame(**{"when": pd.date_range("2024-01-01", periods=40).astype(object), "c": rng.choice(["u", "v"], 40),
                    "a": rng.normal(size=40), "s": rng.integers(0, 2, 40), "y": rng.integers(0, 2, 40)})
    data[2] = rng.choice(["p", "q"], 40)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ds = build(data, **kw)
    assert 2 in ds.categorical_features and "c" in ds.categorical_features and "when" not in ds.feature_names
    # Rows equal in every compared column are found whatever the kinds of the column labels.
    assert list(ds.check_duplicate_row_violations(duplicate_features_subset=[2, "c"])) != []
