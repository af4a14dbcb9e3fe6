import numpy as np
import pandas as pd
import pytest

from builder_support import has

pytestmark = pytest.mark.skipif(
    not (has("kirv.datasets.pandas", "BiasPandasDataset") and has("kirv.datasets.utils", "hash_pandas_df")),
    reason="the data-frame dataset core is not in this build")

if has("kirv.datasets.pandas", "BiasPandasDataset"):
    from kirv.datasets import DatasetSegment
    from kirv.datasets.pandas import BiasPandasDataset, SimplePandasDataset
    from kirv.datasets.pandas.bias_pandas_dataset import BiasPandasPredictionCache
    from kirv.dataprofile.dataprofile import FeatureType


COL = {"features_col": ["a", "b", "id"], "cat_col": ["b"], "cont_col": ["a"]}


def make(splits=(), **kwargs):
    """A bias dataset of (features, target, protected) triples for training, validation, testing."""
    kw = {}
    for prefix, split in zip(("train", "valid", "test"), splits):
        x, y, s = split
        kw.update({f"x_{prefix}": x, f"y_{prefix}": y, f"protected_{prefix}": s})
    kwargs.setdefault("col", {k: list(v) for k, v in COL.items()})
    kwargs.setdefault("id_features", ["id"])
    return BiasPandasDataset(**kw, **kwargs)


@pytest.fixture
def rows():
    x = pd.DataFrame({"a": [1.0, 5.0, 3.0, 4.0, 2.0], "b": ["u", "v", "u", "v", "w"], "id": ["7", "8", "9", "10", "11"]})
    y = pd.Series([0, 1, 0, 1, 1], name="y")
    s = pd.Series([1, 0, 1, 1, 0], name="sex")
    return x, y, s


@pytest.fixture
def dataset(rows):
    x, y, s = rows
    return make([(x.iloc[:3], y.iloc[:3], s.iloc[:3]), (x.iloc[3:], y.iloc[3:], s.iloc[3:])], target_name="y",
                protected_name="sex", name="base")


def test_construction_and_protected_attribute(rows, dataset):
    with pytest.raises(ValueError, match="^col must not be None$"):
        BiasPandasDataset()
    assert dataset.protected_name == "sex" and dataset.protected.index.tolist() == [0, 1, 2, 0, 1]
    assert dataset.protected_testing.dtype == np.int64 and len(dataset.protected_testing) == 0
    assert list(dataset.checksum) == ["x_train", "x_valid", "x_test", "y_train", "protected_train", "y_valid",
                                      "protected_valid", "y_test", "protected_test"]
    assert dataset.checksum["x_test"] == "0" and dataset.get_dataset_checksum() is dataset.checksum
    assert dataset.history == [(dataset.id, "base", dataset.checksum)] and dataset.get_predictions_cache() is None
    assert "sex" in dataset._all_training.columns
    assert make().protected_name == "protected"
    algorithmic = make(is_algorithmic=True)
    assert algorithmic.checksum == {"x_train": "0", "x_valid": "0", "x_test": "0"} and algorithmic.overall_checksum == "0"


def test_protected_values_must_match_their_split(rows):
    x, y, s = rows
    # A shorter protected series would be aligned by label and pad the split with missing values.
    with pytest.raises(ValueError, match="^The validation features have 2 rows but the validation protected "
                                         "attribute has 1 rows.$"):
        make([(x.iloc[:3], y.iloc[:3], s.iloc[:3]), (x.iloc[3:], y.iloc[3:], s.iloc[4:])], target_name="y",
             protected_name="sex")


def test_column_lists_are_the_datasets_own(rows):
    x, y, s = rows
    col = {k: list(v) for k, v in COL.items()}
    ds = make([(x, y, s)], col=col)
    col["cat_col"].append("a")
    assert list(ds.categorical_features) == ["b"]


def test_filter(dataset):
    parent_history = list(dataset.history)
    only_train = dataset.filter("sex == 1", DatasetSegment.TRAINING)
    assert only_train.protected_training.tolist() == [1, 1]
    # The splits the filter does not apply to keep every row, as in the simple dataset.
    assert only_train.number_of_samples == 4 and only_train._x_valid["a"].tolist() == [4.0, 2.0]
    assert only_train.protected_validation.tolist() == [1, 0] and only_train._y_valid.tolist() == [1, 1]
    assert only_train.name == "base|sex == 1" and dataset.history == parent_history
    assert only_train.history[:-1] == parent_history and only_train.history[-1][0] == only_train.id
    # Each filtered dataset is recognised by its own rows.
    other = dataset.filter("a > 2")
    assert len(other.checksum) == 9 and other.overall_checksum not in ("0", only_train.overall_checksum)
    assert make(name=None).filter("a > 1").name == "None|a > 1"


def test_prediction_cache_forgets_answers_of_an_earlier_frame(dataset):
    predictions = pd.DataFrame({"a": [4.0, 2.0], "y": [1, 1], "sex": [1, 0], "m1": [1, 0]})
    dataset.cache_predictions(predictions, "m1")
    cache = dataset.get_predictions_cache()
    assert isinstance(cache, BiasPandasPredictionCache) and cache.get_data() is cache._cache
    assert cache.get_protected("a > 3").tolist() == [1] and cache.get_data("a > 3") is cache.get_data("a > 3")
    # A second model on the same dataset: the same condition reads the new predictions.
    dataset.cache_predictions(predictions.assign(m2=[0, 0]), "m2")
    assert dataset.get_predictions_cache() is cache and cache.get_predicted("a > 3").tolist() == [0]


def test_protected_queries(dataset):
    assert dataset.get_segment_data("sex").tolist() == [1, 0, 1, 1, 0]
    assert dataset.get_segment_data("sex", DatasetSegment.TRAINING) is dataset.protected_training
    assert dataset.get_segment_data("sex") is dataset.get_segment_data("sex")
    assert dataset.get_protected_metric_calculation_params().index.tolist() == [0, 1]
    assert dataset.get_protected_metric_calculation_params("a > 3").tolist() == [1]
    frame = dataset.to_dataframe()
    assert frame["sex"].tolist() == [1, 0, 1, 1, 0] and frame.columns[-1] == "sex"
    profiles = dataset.generate_data_profile().feature_profiles
    assert profiles[-1].feature == "sex" and profiles[-1].type == FeatureType.Categorical
    assert len(profiles) == len(SimplePandasDataset.generate_data_profile(dataset).feature_profiles) + 1


def test_compare_feature(rows, dataset):
    x, y, s = rows
    same = make([(x, y, s)], target_name="y", protected_name="sex")
    assert dataset.compare_feature(same, "sex") and dataset.compare_feature(same, "a")
    simple = SimplePandasDataset(x_train=x, y_train=y, feature_names=["a", "b", "id"], categorical_features=["b"],
                                 continuous_features=["a"], id_features=["id"])
    assert not dataset.compare_feature(simple, "sex")
    assert not dataset.compare_feature(make(), "sex")


def test_column_ordering_violations(rows):
    x, y, s = rows
    x = x.rename(columns={"a": "odd 'name\""})
    col = {"features_col": ["odd 'name\"", "b", "id"], "cat_col": ["b"], "cont_col": ["odd 'name\""]}
    ds = make([(x.iloc[:3], y.iloc[:3], s.iloc[:3]), (x.iloc[3:], y.iloc[3:], s.iloc[3:])], col=col,
              target_name="y", protected_name="sex")
    found = list(ds.check_column_ordering_violations("odd 'name\"", "sex"))
    assert [(label, row["order_violation_id"]) for label, row in found] == []
    found = list(ds.check_column_ordering_violations("sex", "odd 'name\""))
    assert [label for label, _ in found] == [1, 2, 3, 4]
    assert list(found[0][1].index) == ["odd 'name\"", "sex", "order_violation_id"] and found[2][1]["order_violation_id"] == "10"
    joined = list(ds.check_column_ordering_violations("sex", "odd 'name\"", ids=("id", "id")))
    assert [row["order_violation_id"] for _, row in joined] == ["8-8", "9-9", "10-10", "11-11"]
    no_ids = list(ds.check_column_ordering_violations("y", "odd 'name\"", ids=()))
    assert [row["order_violation_id"] for _, row in no_ids] == [0, 1, 2, 3, 4]
    with pytest.raises(ValueError, match="^Feature or target zz does not exist.$"):
        ds.check_column_ordering_violations("zz", "sex")
    with pytest.raises(ValueError, match="^b is not a valid id feature.$"):
        ds.check_column_ordering_violations("sex", "y", ids=("b",))
