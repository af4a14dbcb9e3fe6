import numpy as np
import pandas as pd
import pytest

from builder_support import has

pytestmark = pytest.mark.skipif(
    not (has("kirv.datasets.pandas", "SimplePandasDataset") and has("kirv.datasets.utils", "hash_pandas_df")),
    reason="the data-frame dataset core is not in this build")

if has("kirv.datasets.pandas", "SimplePandasDataset"):
    import kirv.datasets.pandas as pandas_datasets
    from kirv.datasets import DatasetSegment
    from kirv.datasets.pandas import SimplePandasDataset
    from kirv.datasets.pandas.simple_pandas_dataset import SimplePandasPredictionCache
    from kirv.datasets.utils import hash_pandas_df


def make(x_train=None, y_train=None, x_valid=None, y_valid=None, x_test=None, y_test=None, **kwargs):
    kwargs.setdefault("feature_names", ["a", "b"])
    kwargs.setdefault("categorical_features", ["b"])
    kwargs.setdefault("continuous_features", ["a"])
    return SimplePandasDataset(x_train=x_train, y_train=y_train, x_valid=x_valid, y_valid=y_valid, x_test=x_test,
                               y_test=y_test, **kwargs)


@pytest.fixture
def data():
    x = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0], "b": ["u", "v", "u", "v", "u", "w"]})
    y = pd.Series([0, 1, 0, 1, 1, 0], name="y")
    return x, y


@pytest.fixture
def dataset(data):
    x, y = data
    return make(x.iloc[:3], y.iloc[:3], x.iloc[3:5], y.iloc[3:5], x.iloc[5:], y.iloc[5:], target_name="y", name="d")


def test_package_and_class():
    assert pandas_datasets.__all__ == ["SimplePandasDataset", "BiasPandasDataset"]
    assert SimplePandasDataset.__doc__ == "Implementation of the Simple dataset class using pandas and numpy"


def test_checksums_of_an_empty_dataset():
    ds = make()
    assert ds.checksum == {k: "0" for k in ["x_train", "x_valid", "x_test", "y_train", "y_valid", "y_test"]}
    assert ds.overall_checksum == "0" and ds.get_predictions_cache() is None
    assert len(make(prediction_name="p").checksum) == 9
    with pytest.raises(ValueError, match="No feature names specified."):
        SimplePandasDataset()


def test_checksums_follow_the_rows_not_their_order_or_split(data, dataset):
    x, y = data
    moved = make(x.iloc[:2], y.iloc[:2], x.iloc[2:5], y.iloc[2:5], x.iloc[5:], y.iloc[5:], target_name="y")
    shuffled = make(x.iloc[[2, 1, 0]], y.iloc[[2, 1, 0]], x.iloc[3:5], y.iloc[3:5], x.iloc[5:], y.iloc[5:])
    assert moved.overall_checksum == dataset.overall_checksum and moved.checksum["x_train"] != dataset.checksum["x_train"]
    assert shuffled.checksum == dataset.checksum and shuffled.id != dataset.id
    as_float = make(x.iloc[:3], y.iloc[:3].astype(float))
    assert as_float.checksum["y_train"] != dataset.checksum["y_train"]
    assert dataset.checksum["x_train"] == format(hash_pandas_df(x.iloc[:3]), "x")


def test_history_and_name_lists_are_the_datasets_own(data):
    x, y = data
    history, names, cats = [("p", "", {})], ["a", "b"], ["b"]
    ds = make(x, y, history=history, feature_names=names, categorical_features=cats)
    history.append("later")
    names.append("c")
    cats.append("a")
    assert ds.history == [("p", "", {})] and ds.history is not history
    assert list(ds.all_feature_names) == ["a", "b"] and list(ds.categorical_features) == ["b"]
    assert make().history == [] and make().history is not make().history


def test_filter(dataset):
    every = dataset.filter("a > 2")
    assert every.name == "d|a > 2" and every.number_of_samples == 4 and every.prediction_name is None
    only_valid = dataset.filter("a > 4", DatasetSegment.VALIDATION)
    assert only_valid._x_train["a"].tolist() == [1.0, 2.0, 3.0] and only_valid._x_valid["a"].tolist() == [5.0]
    assert dataset.filter("a > 2", 0).number_of_samples == 6
    none = dataset.filter("a > 100")
    assert none.number_of_samples == 0 and list(none._x_train.columns) == ["a", "b"]
    # Each filtered dataset is recognised by its own rows.
    assert every.overall_checksum != dataset.filter("a < 3").overall_checksum != "0"
    assert every.overall_checksum == make(dataset._x_train.iloc[2:], dataset._y_train.iloc[2:],
                                          dataset._x_valid, dataset._y_valid, dataset._x_test,
                                          dataset._y_test).overall_checksum
    with pytest.raises(Exception):
        dataset.filter("zz > 1")


def test_compare_feature(data, dataset):
    x, y = data
    same_rows_other_splits = make(x.iloc[:1], y.iloc[:1], x.iloc[1:], y.iloc[1:], target_name="y")
    assert dataset.compare_feature(same_rows_other_splits, "a") and dataset.compare_feature(same_rows_other_splits, "y")
    reordered = make(x.iloc[::-1], y.iloc[::-1], target_name="y")
    assert not dataset.compare_feature(reordered, "a")
    assert not dataset.compare_feature(make(x.iloc[:2], y.iloc[:2]), "zz")
    assert make().compare_feature(make(), "a")
    with_nan = make(pd.DataFrame({"a": [np.nan], "b": ["u"]}), pd.Series([0]))
    assert not with_nan.compare_feature(with_nan, "a")
    with pytest.raises(ValueError, match="Unknown feature zz"):
        dataset.compare_feature(dataset, "zz")


def test_prediction_cache(dataset):
    predictions = pd.DataFrame({"a": [4.0, 5.0], "b": ["v", "u"], "y": [1, 1], "m1": [0, 1]}, index=[10, 11])
    dataset.cache_predictions(predictions, "m1", "")
    cache = dataset.get_predictions_cache()
    assert isinstance(cache, SimplePandasPredictionCache) and list(predictions.index) == [10, 11]
    assert cache.get_data() is cache.get_data("") is cache._cache and cache.get_protected("a > 1") is None
    first = cache.get_data("a > 4.5")
    assert first is cache.get_data("a > 4.5") and first["m1"].tolist() == [1]
    # A condition the dataset has evaluated on its validation rows is answered from its mask.
    dataset._eval_cache[DatasetSegment.VALIDATION]["b == 'v'"] = pd.Series([False, True])
    assert cache.get_predicted("b == 'v'").tolist() == [1]
    dataset.cache_predictions(predictions.assign(m2=[1, 0]), "m2", "")
    assert dataset.get_predictions_cache() is cache
    assert cache.get_predicted("a > 4.5").tolist() == [0]
    dataset.cache_predictions(predictions, "m1", "a < 4.5")
    assert cache.get_data().index.tolist() == [0] and len(cache.get_data("b == 'v'")) == 1
