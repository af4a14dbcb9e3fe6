import inspect
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import LabelEncoder

from kirv import transforms
from kirv.transforms import ConvertUnknownToNaN, Dropna, EncodeLabels

CAT_MESSAGE = "'cat_col' must not be empty. Please pass in the" + " " * 30 + "list of columns with categorical data "
CONT_MESSAGE = "'cont_col' must not be empty. Please pass in the" + " " * 29 + "list of columns with continuous data "


def test_surface():
    assert transforms.LabelEncoder is LabelEncoder
    assert list(inspect.signature(EncodeLabels.decode).parameters) == ["encoder", "data", "cont_col", "cat_col", "kwargs"]
    assert inspect.signature(ConvertUnknownToNaN.encode).parameters["unknown_symbol"].default == "?"
    # Static: callable on the class and on an instance alike.
    assert Dropna().encode([1]) is None and Dropna.encode([1]) is None


def test_convert_unknown_to_nan():
    frame = pd.DataFrame({"a": [1, "?", 3], "b": ["x", "y", "?"], "c": [1.0, 2.0, 3.0]})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result, encoder = ConvertUnknownToNaN.encode(frame, ignored=1)
    assert encoder is None
    assert result.isna().to_numpy().tolist() == [[False] * 3, [True, False, False], [False, True, False]]
    assert frame.loc[1, "a"] == "?"  # the given frame is unchanged
    only_x, _ = ConvertUnknownToNaN.encode(frame, unknown_symbol="x")
    assert only_x["b"].isna().tolist() == [True, False, False] and only_x.loc[1, "a"] == "?"
    array = np.array(["?", "a"], dtype=object)
    same, encoder = ConvertUnknownToNaN.encode(array)
    assert same is array and encoder is None
    assert ConvertUnknownToNaN.encode(["?"]) is None


def test_dropna():
    frame = pd.DataFrame({"a": [1.0, np.nan, 3.0], "b": ["x", "y", "z"]})
    result, encoder = Dropna.encode(frame)
    assert encoder is None and result.index.tolist() == [0, 2] and list(result.columns) == ["a", "b"]
    assert len(frame) == 3
    for dtype in (np.float64, np.float32):
        array = np.array([[1, 2], [np.nan, 4], [5, 6], [7, np.nan]], dtype=dtype)
        kept, _ = Dropna.encode(array)
        assert kept.dtype == dtype and kept.tolist() == [[1, 2], [5, 6]]
    strided = np.arange(12, dtype=float).reshape(3, 4)[:, ::2].copy(order="F")
    strided[1, 1] = np.nan
    assert Dropna.encode(strided)[0].tolist() == [[0, 2], [8, 10]]
    assert Dropna.encode(np.array([[1, 2], [3, 4]]))[0].tolist() == [[1, 2], [3, 4]]
    with pytest.raises(TypeError):
        Dropna.encode(np.array([[None, "a"]], dtype=object))
    assert Dropna.encode([[1.0]]) is None


@pytest.fixture
def mixed_frame():
    return pd.DataFrame({"colour": ["red", "blue", None, "red"], "size": [1.5, 2.5, 3.5, 4.5], "n": [9, 10, 9, 10]},
                        index=[10, 11, 12, 13])


def test_encode_labels(mixed_frame):
    encoded, encoders = EncodeLabels.encode(mixed_frame, cont_col=["size"], cat_col=["n", "colour"])
    assert list(encoded.columns) == ["colour", "size", "n"]
    assert encoded.index.tolist() == [10, 11, 12, 13]
    assert list(encoders) == ["n", "colour"]
    assert encoded["n"].tolist() == [1, 0, 1, 0]  # texts "10" < "9"
    assert encoded["colour"].tolist() == [2, 1, 0, 2]  # "None" is a text like any other
    assert encoded["size"].tolist() == [1.5, 2.5, 3.5, 4.5]
    decoded = EncodeLabels.decode(encoders, encoded, cont_col=["size"], cat_col=["n", "colour"])
    assert list(decoded.columns) == ["size", "n", "colour"]
    assert decoded["n"].tolist() == ["9", "10", "9", "10"]
    assert decoded["colour"].tolist() == ["red", "blue", "None", "red"]
    assert decoded.index.tolist() == [10, 11, 12, 13]


def test_encode_labels_failures(mixed_frame):
    with pytest.raises(TypeError, match="'data' must be a Pandas DataFrame object"):
        EncodeLabels.encode(mixed_frame.to_numpy(), [], [])
    for method, args in ((EncodeLabels.encode, (mixed_frame,)), (EncodeLabels.decode, ({}, mixed_frame))):
        with pytest.raises(ValueError) as error:
            method(*args)
        assert str(error.value) == CAT_MESSAGE
        with pytest.raises(ValueError) as error:
            method(*args, cat_col=["colour"])
        assert str(error.value) == CONT_MESSAGE
    with pytest.raises(KeyError):
        EncodeLabels.encode(mixed_frame, cont_col=["size"], cat_col=["colour"])  # "n" is in neither list
    encoded, _ = EncodeLabels.encode(mixed_frame, cont_col=["size", "n", "colour"], cat_col=[])
    assert encoded.equals(mixed_frame)


def test_encoding_under_copy_on_write_warns_of_nothing(mixed_frame):
    with pd.option_context("mode.copy_on_write", True), warnings.catch_warnings():
        warnings.simplefilter("error")
        encoded, encoders = EncodeLabels.encode(mixed_frame, cont_col=["size"], cat_col=["n", "colour"])
        decoded = EncodeLabels.decode(encoders, encoded, cont_col=["size"], cat_col=["n", "colour"])
        replaced, _ = ConvertUnknownToNaN.encode(mixed_frame, unknown_symbol="red")
    assert encoded["colour"].tolist() == [2, 1, 0, 2]
    assert decoded["colour"].tolist() == ["red", "blue", "None", "red"]
    assert replaced["colour"].isna().tolist() == [True, False, True, True]
