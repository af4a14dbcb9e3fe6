"""A concrete data-frame dataset for the tests of the shared mixin (the simple and bias datasets
have modules of their own)."""
import pandas as pd

from kirv.datasets import SimpleDataset
from kirv.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin


class FrameDataset(BasePandasDatasetMixin, SimpleDataset[pd.DataFrame, pd.Series]):
    def __init__(self, **kwargs):
        BasePandasDatasetMixin.__init__(self, **kwargs)

    def filter(self, condition, dataset_segment):
        raise NotImplementedError

    def compare_feature(self, other_dataset, afeature):
        raise NotImplementedError

    def cache_predictions(self, predictions, prediction_name, condition):
        raise NotImplementedError


def make_dataset(x_train, y_train=None, **kwargs):
    """Every column of `x_train` continuous unless said otherwise."""
    names = list(x_train.columns)
    kwargs.setdefault("feature_names", names)
    if "categorical_features" not in kwargs and "continuous_features" not in kwargs:
        kwargs["continuous_features"] = [n for n in names if n not in kwargs.get("id_features", [])
                                         and n not in kwargs.get("date_features", [])]
    return FrameDataset(x_train=x_train, y_train=y_train, **kwargs)
