"""Small bias datasets and pipelines for the protected-group statistics, leakage and profiler steps."""
import json

import numpy as np
import pandas as pd

from kirv.biasparams import BiasParams
from kirv.datasets.pandas import BiasPandasDataset
from kirv.measures import Measure
from kirv.pipeline import Pipeline

BIAS = BiasParams("s", 1, 0, 1, 0)


def bias_dataset(x, y, s, cat=(), cont=None, validation=False, target_categorical=True):
    """A bias dataset of one split: the training rows, or the validation rows only."""
    x = pd.DataFrame(x)
    cols = list(x.columns)
    cont = [c for c in cols if c not in cat] if cont is None else list(cont)
    prefix = "valid" if validation else "train"
    parts = {f"x_{prefix}": x, f"y_{prefix}": pd.Series(y, name="y"), f"protected_{prefix}": pd.Series(s, name="s")}
    return BiasPandasDataset(**parts, col={"features_col": cols, "cat_col": list(cat), "cont_col": cont},
                             target_name="y", protected_name="s", target_categorical=target_categorical)


def masks_of(labels):
    """Segment masks from a label per row, in order of first appearance."""
    labels = np.asarray(labels)
    return {k.item() if hasattr(k, "item") else k: labels == k for k in pd.unique(labels)}


def pipeline_for(steps, dataset, masks, bias=BIAS, bias_metrics=None, store=None, without=(), **entries):
    """A pipeline of the steps whose store holds what the labelling and fitting steps leave (but
    the entries named in `without`), and `entries`."""
    pipeline = Pipeline(name="p", steps=list(steps), store=store)
    given = dict(dataset=dataset, segment_masks=masks, segment_business_rules={k: f"segment {k}" for k in masks},
                 bias_params=bias,
                 segment_bias_metrics={k: 0.0 for k in masks} if bias_metrics is None else bias_metrics)
    given.update(entries)
    for name, value in given.items():
        if name not in without:
            setattr(pipeline.store, name, value)
    return pipeline


def run(*args, **kwargs):
    """Runs the steps in a pipeline made by `pipeline_for`."""
    pipeline = pipeline_for(*args, **kwargs)
    pipeline.run()
    return pipeline


def fixed(value, name="fixed"):
    """A correlation measure that answers `value` whatever it is given."""
    def measure(x, y):
        return Measure(name, value)
    measure.__name__ = name
    return measure


def records(frame):
    """A frame's rows as the library's JSON writes them (missing values as None)."""
    return json.loads(frame.to_json(orient="records"))
