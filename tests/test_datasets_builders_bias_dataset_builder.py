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
from kirv.datasets import BiasDataset
from kirv.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from kirv.datasets.builders.simple_dataset_builder import DatasetError


@pytest.fixture
def people():
    return pd.DataFrame({"age": [20.0, 30.0, 40.0, 50.0, 60.0], "sex": [0, 1, 0, 1, 1], "job": ["a", "b", "a", "b", "c"],
                         "y": [0, 1, 1, 0, 1]})


def invented(seed=2):
    prng = np.random.RandomState(seed)
    return f"protected_feature{prng.randint(1, 1000):04}", prng


# ---------------------------------------------------------------------------------------------
# Surface, state, setters
# ---------------------------------------------------------------------------------------------


def test_declared_surface():
    assert BiasDatasetBuilder.__bases__ == (SimpleDatasetBuilder,) and BiasDatasetBuilder.__doc__ is None
    assert kirv.BiasDatasetBuilder is BiasDatasetBuilder
    assert BiasDatasetBuilder.set_retain_protected_feature.__annotations__ == {"retain_protected_feature": bool,
                                                                               "return": "BiasDatasetBuilder"}
    assert len(BiasDatasetBuilder.from_dataframe.__annotations__) == 13
    assert "convert_date_cols" not in BiasDatasetBuilder.from_dataframe.__annotations__
    ann = BiasDatasetBuilder.dataset.__annotations__
    assert len(ann) == 14 and ann["return"] is BiasDataset
    assert not {"train_valid_test_splits", "random_seed", "name"} & set(ann)
    assert len(BiasDatasetBuilder.datasets.__annotations__) == 18
    assert len(BiasDatasetBuilder.bias_params.__annotations__) == 1
    assert BiasDatasetBuilder.dataset.__name__ == "dataset"
    assert BiasDatasetBuilder.datasets.__qualname__ == "BiasDatasetBuilder.datasets"
    params = list(inspect.signature(BiasDatasetBuilder.from_nparray).parameters)
    assert params[13:15] == ["protected_feature", "retain_protected_feature"]
    params = list(inspect.signature(BiasDatasetBuilder.from_dataframe).parameters)
    assert params[12:14] == ["retain_protected_feature", "protected_feature"]


def test_new_builder_and_protected_setters():
    b = BiasDatasetBuilder()
    assert b.protected_data.dtype == np.int64 and b.protected_name is None and b.retain_protected_feature is False
    assert b.feature_names == [] and b.splits == ()
    for f in ["protected_training_data", "protected_validation_data", "protected_testing_data"]:
        assert not hasattr(b, f)
    s = pd.Series([1, 2])
    assert b.add_protected_name("p").set_retain_protected_feature(True).add_protected_training_data(s) is b
    b.add_protected_validation_data(s).add_protected_testing_data(s)
    s[0] = 9
    assert b.protected_training_data[0] == 9 and b.protected_validation_data[0] == 1 and b.protected_testing_data[0] == 1
    with pytest.raises(AttributeError):
        b.add_protected_validation_data(None)


def test_reset_clears_the_protected_values_of_every_split():
    b = BiasDatasetBuilder().add_protected_training_data(pd.Series([1])).add_protected_name("p")
    b.add_protected_validation_data(pd.Series([1]))
    assert b.reset() is b
    assert b.protected_name is None and len(b.protected_data) == 0
    assert not hasattr(b, "protected_training_data") and not hasattr(b, "protected_validation_data")


def test_bias_params():
    p = BiasParams("s", 1, 0, 1, 0)
    assert BiasDatasetBuilder.bias_params(bias_params=p, protected="other") is p
    assert BiasDatasetBuilder.bias_params() == BiasParams(None, None, None, None, None)
    assert BiasDatasetBuilder.bias_params(protected="n", privileged=1, unprivileged=0) == BiasParams("n", 1, 0, None,
                                                                                                     None)


def test_bias_params_from_the_configuration(tmp_path):
    path = tmp_path / "c.json"
    path.write_text(json.dumps({"dataset": {"protected": "sex", "privileged": 1}}))
    with kirv.kirv_config(path):
        assert BiasDatasetBuilder.bias_params(privileged=0) == BiasParams("sex", 0, None, None, None)


# ---------------------------------------------------------------------------------------------
# From frames
# ---------------------------------------------------------------------------------------------


@needs_utils
def test_from_dataframe_invents_a_seeded_protected_column_without_touching_the_frame(people):
    before = people.copy()
    b = BiasDatasetBuilder.from_dataframe(people)
    again = BiasDatasetBuilder.from_dataframe(people)
    name, prng = invented()
    pd.testing.assert_frame_equal(people, before)
    assert type(b) is BiasDatasetBuilder and b.protected_name == name and re.fullmatch(r"protected_feature0\d{3}", name)
    assert b.protected_data.tolist() == prng.choice([0, 1], 5).tolist() == again.protected_data.tolist()
    assert name not in b.feature_names and b.target_name == "y" and b.random_seed == 2


@needs_utils
def test_retained_invented_column_never_becomes_the_target(people):
    b = BiasDatasetBuilder.from_dataframe(people, retain_protected_feature=True)
    assert b.target_name == "y" and b.protected_name in b.feature_names
    s = BiasDatasetBuilder.from_split_dataframes(people, people.iloc[:2], retain_protected_feature=True)
    assert s.target_name == "y" and s.protected_name in s.feature_names


@needs_utils
def test_from_dataframe_named_protected_column(people):
    cats = ["sex", "job"]
    b = BiasDatasetBuilder.from_dataframe(people, cat_features=cats, protected_feature="sex")
    assert cats == ["sex", "job"] and b.categorical_features == ["job"] and "sex" not in b.feature_names
    assert b.protected_data.tolist() == [0, 1, 0, 1, 1] and b.protected_name == "sex"
    kept = BiasDatasetBuilder.from_dataframe(people, cat_features=cats, protected_feature="sex",
                                             retain_protected_feature=True)
    assert "sex" in kept.feature_names and "sex" in kept.categorical_features
    with pytest.raises(DatasetError, match="^Protected feature race not present in dataframe\\. Not a column: 'race'"):
        BiasDatasetBuilder.from_dataframe(people, protected_feature="race")


@needs_utils
def test_from_split_dataframes_leaves_the_callers_frames_alone(people):
    train, valid = people.iloc[:3].copy(), people.iloc[3:].copy()
    train["sex"], valid["sex"] = ["0", "1", "0"], ["1", "0"]
    before = [train.copy(), valid.copy()]
    b = BiasDatasetBuilder.from_split_dataframes(train, valid)
    pd.testing.assert_frame_equal(train, before[0])
    pd.testing.assert_frame_equal(valid, before[1])
    name, prng = invented()
    assert b.protected_name == name
    assert b.protected_training_data.tolist() == prng.choice([0, 1], 3).tolist()
    assert b.protected_validation_data.tolist() == prng.choice([0, 1], 2).tolist()
    assert len(b.protected_testing_data) == 0 and b.protected_testing_data.dtype == np.int64
    named = BiasDatasetBuilder.from_split_dataframes(train, valid, protected_feature="sex")
    assert named.protected_validation_data.tolist() == [1, 0] and "sex" not in named.feature_names
    with pytest.raises(DatasetError, match="^Protected feature race not present in training dataframe\\. Not a column: 'race'"):
        BiasDatasetBuilder.from_split_dataframes(train, valid, protected_feature="race")


@needs_utils
def test_numeric_text_protected_values_read_alike_from_one_or_split_frames(people):
    people = people.assign(sex=people["sex"].astype(str))
    whole = BiasDatasetBuilder.from_dataframe(people, protected_feature="sex")
    split = BiasDatasetBuilder.from_split_dataframes(people.iloc[:3], people.iloc[3:], protected_feature="sex")
    assert whole.protected_data.tolist() == [0, 1, 0, 1, 1]
    assert split.protected_training_data.tolist() + split.protected_validation_data.tolist() == [0, 1, 0, 1, 1]
    text = people.assign(sex=["m", "f", "m", "f", "1"])
    assert BiasDatasetBuilder.from_dataframe(text, protected_feature="sex").protected_data.tolist() == list("mfmf1")


def test_from_arrays_check_the_names():
    with pytest.raises(DatasetError, match="provided array.$"):
        BiasDatasetBuilder.from_nparray(np.zeros((2, 3)), ["a", "b"])
    with pytest.raises(DatasetError, match="validation array.$"):
        BiasDatasetBuilder.from_split_nparrays(np.zeros((2, 3)), np.zeros((2, 2)), np.zeros((2, 2)), list("abc"))


@needs_utils
def test_from_arrays_reach_the_bias_frame_methods():
    b = BiasDatasetBuilder.from_nparray(np.arange(12.0).reshape(4, 3), ["a", "s", "y"], protected_feature="s")
    assert b.protected_data.tolist() == [1.0, 4.0, 7.0, 10.0] and b.feature_names == ["a"]
    s = BiasDatasetBuilder.from_split_nparrays(np.ones((2, 3)), np.ones((1, 3)), np.ones((1, 3)), ["a", "s", "y"])
    assert s.protected_name == invented()[0] and s.feature_names == ["a", "s"]


# ---------------------------------------------------------------------------------------------
# Building and the entry points
# ---------------------------------------------------------------------------------------------


@needs_datasets
def test_build_hands_each_split_its_protected_values(people):
    b = BiasDatasetBuilder.from_dataframe(people, protected_feature="sex", train_valid_test_splits=(0.6, 0.4, 0.0))
    ds = b.build()
    assert ds.protected_name == "sex" and len(ds.protected_training) == len(ds._x_train)
    rows = people.set_index("age")
    for split, protected in ((ds._x_train, ds.protected_training), (ds._x_valid, ds.protected_validation)):
        assert rows.loc[split["age"], "sex"].tolist() == protected.tolist()
    with pytest.raises(AttributeError):
        BiasDatasetBuilder().add_feature_names(["age"]).add_feature_training_data(people[["age"]]).build()


@needs_datasets
@pytest.mark.parametrize("flag, categorical", [("set_continuous_prediction", False),
                                               ("set_categorical_prediction", True)])
def test_build_passes_the_prediction_kind(people, flag, categorical):
    people = people.assign(p=[0.1, 0.7, 0.4, 0.9, 0.2])
    b = BiasDatasetBuilder.from_dataframe(people, target_feature="y", prediction_feature="p",
                                          protected_feature="sex")
    assert getattr(b, flag)().build().prediction_categorical is categorical


@needs_datasets
def test_dataset_entry_point(people, tmp_path):
    recorder = Recorder()
    ds = BiasDatasetBuilder.dataset(people, bias_params=BiasParams("sex", 1, 0, 1, 0))
    assert recorder.seen[-1][0] is ds and ds.protected_name == "sex" and "sex" not in ds.all_feature_names
    assert len(ds._x_test) == 0
    kept = BiasDatasetBuilder.dataset(people, bias_params=BiasParams("sex", 1, 0, 1, 0),
                                      remove_protected_from_features=None, register_creation=False)
    assert "sex" in kept.all_feature_names and recorder.seen[-1][0] is ds
    path = tmp_path / "c.json"
    path.write_text(json.dumps({"dataset": {"bias_params": {"protected": "job", "privileged": "a",
                                                            "unprivileged": "b", "positive_outcome_label": 1,
                                                            "negative_outcome_label": 0}}}))
    with kirv.kirv_config(path):
        assert BiasDatasetBuilder.dataset(people, register_creation=False).protected_name == "job"


@needs_datasets
def test_datasets_entry_point(people):
    recorder = Recorder()
    with pytest.raises(ValueError, match="^No testing features provided for testing target.$"):
        BiasDatasetBuilder.datasets(training_features=people, testing_target=people[["y"]])
    ds = BiasDatasetBuilder.datasets(training_features=people.drop(columns="y"), training_target=people["y"],
                                     validation_features=people, label="y")
    assert recorder.seen[-1][0] is ds and ds.protected_name == invented()[0] and ds.number_of_samples == 10


@needs_datasets
@pytest.mark.parametrize("privileged, unprivileged, absent", [
    ("Male", "f", ["privileged value 'Male'"]),  # the data holds "m": a spelling the metrics never match
    ("m", ["f", "x"], ["unprivileged value 'x'"]),
    (["q", "m"], "z", ["privileged value 'q'", "unprivileged value 'z'"]),
    ("m", "f", []),
    (None, "f", []),  # no group named, nothing to check
])
@pytest.mark.parametrize("entry", ["dataset", "datasets"])
def test_group_values_absent_from_every_split_are_warned_of(people, entry, privileged, unprivileged, absent):
    people = people.assign(g=["m", "f", "m", "f", "m"])
    params = BiasParams("g", privileged, unprivileged, 1, 0)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if entry == "dataset":
            BiasDatasetBuilder.dataset(people, label="y", bias_params=params, register_creation=False)
        else:
            BiasDatasetBuilder.datasets(people.iloc[:3], validation_features=people.iloc[3:], label="y",
                                        bias_params=params, register_creation=False)
    messages = [str(w.message) for w in caught if w.category is UserWarning]
    assert len(messages) == len(absent)
    for message, value in zip(messages, absent):
        assert message.startswith("The " + value + " occurs in no row of the protected column 'g'")
        assert message.endswith("The column holds 'm', 'f'.")
    assert all(w.filename == __file__ for w in caught if w.category is UserWarning)


@needs_datasets
@pytest.mark.parametrize("positive, negative, absent", [
    ("1", "0", []),                                                  # the texts the target holds
    (1, 0, ["positive_outcome_label 1", "negative_outcome_label 0"]),  # numbers it does not hold: said
    (1, "0", ["positive_outcome_label 1"]),
], ids=["texts", "numbers", "a number and a text"])
@pytest.mark.parametrize("entry", ["dataset", "datasets"])
def test_outcome_labels_name_a_target_of_digits_as_the_frame_gives_it(people, entry, positive, negative, absent):
    people = people.assign(y=["0", "1", "1", "0", "1"])
    params = BiasParams("sex", [1], [0], positive, negative)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if entry == "dataset":
            ds = BiasDatasetBuilder.dataset(people, label="y", bias_params=params, register_creation=False)
        else:
            ds = BiasDatasetBuilder.datasets(people.iloc[:3], validation_features=people.iloc[3:], label="y",
                                             bias_params=params, register_creation=False)
    # The outcome labels never decide how the target is read: its texts stay the classes as given.
    assert sorted(ds.target.tolist()) == ["0", "0", "1", "1", "1"]
    said = [str(w.message) for w in caught if "occurs in no label" in str(w.message)]
    assert len(said) == len(absent)
    for message, label in zip(said, absent):
        assert message.startswith(f"BiasDatasetBuilder.{entry}: {label} occurs in no label and no prediction")
        assert message.endswith("hold '0', '1'.") or message.endswith("hold '1', '0'.")


@needs_datasets
@pytest.mark.parametrize("build", [
    lambda f, t: SimpleDatasetBuilder.dataset(f, t, register_creation=False),
    lambda f, t: SimpleDatasetBuilder.datasets(f, t, f, t, register_creation=False),
    lambda f, t: SimpleDatasetBuilder.from_split_dataframes(f, f).build(),
    lambda f, t: BiasDatasetBuilder.dataset(f, t, remove_protected_from_features=False, register_creation=False),
    lambda f, t: BiasDatasetBuilder.datasets(f, None, f, register_creation=False),
    lambda f, t: BiasDatasetBuilder.datasets(f, t, f, t, bias_params=BiasParams("sex", 1, 0, 1, 0),
                                             register_creation=False),
    lambda f, t: BiasDatasetBuilder.from_split_dataframes(f, f, retain_protected_feature=True).build(),
])
def test_entry_points_leave_the_callers_frames_as_they_were(people, build):
    # Numeric text and a column of zip codes: conversion must happen on copies only.
    features = people.drop(columns="y").assign(sex=["0", "1", "0", "1", "1"], zip=["02134", "1", "2", "3", "4"])
    target = people[["y"]].set_axis([10, 11, 12, 13, 14])
    before = features.copy(), target.copy()
    build(features, target)
    pd.testing.assert_frame_equal(features, before[0])
    pd.testing.assert_frame_equal(target, before[1])


@pytest.mark.parametrize("builder", [BiasDatasetBuilder, SimpleDatasetBuilder])
@pytest.mark.parametrize("call, message", [
    (lambda b: b.dataset([1, 2, 3], label="y"), "^features must be a pandas DataFrame, not list$"),
    (lambda b: b.dataset(None, label="y"), "^features must be a pandas DataFrame, not NoneType$"),
    (lambda b: b.dataset(pd.Series([1, 2], name="y"), label="y"), r"not Series \(a one-column frame is series.to_frame"),
    (lambda b: b.dataset(np.zeros((3, 2)), label="y"), r"not ndarray \(arrays go to from_nparray"),
    (lambda b: b.datasets(training_features={"y": [1]}, label="y"), "^training_features must be a pandas DataFrame, not dict$"),
])
def test_entry_points_refuse_rows_that_are_not_a_frame(builder, call, message):
    with pytest.raises(TypeError, match=message):
        call(builder)


@needs_datasets
@pytest.mark.parametrize("retain", [True, False])
@pytest.mark.parametrize("split", [False, True], ids=["dataset", "datasets"])
def test_a_dataset_without_bias_parameters_says_what_stands_in_for_its_protected_column(split, retain):
    rng = np.random.default_rng(9)
    data = pd.DataFrame({"gender": rng.choice(["male", "female"], 40), "a": rng.normal(size=40),
                         "y": rng.integers(0, 2, 40)})
    with pytest.warns(UserWarning, match=r"No bias parameters were given \(bias_params\), so the dataset's protected "
                                         r"attribute is 'protected_feature\d{4}', a random 0/1 column made up for it") as w:
        if split:
            ds = BiasDatasetBuilder.datasets(data.iloc[:30], validation_features=data.iloc[30:], label="y",
                                             remove_protected_from_features=not retain, register_creation=False)
        else:
            ds = BiasDatasetBuilder.dataset(data, label="y", remove_protected_from_features=not retain,
                                            register_creation=False)
    assert ds.protected_name in str(w[0].message) and "gender" in ds.feature_names
    assert set(ds.protected_validation) <= {0, 1}
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the bias parameters name the protected column: no such warning
        BiasDatasetBuilder.dataset(data, label="y", bias_params=BiasParams("gender", ["male"], ["female"], 1, 0),
                                   cat_col=["gender"], register_creation=False)
