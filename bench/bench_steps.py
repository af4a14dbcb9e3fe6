"""The step library's row work against NumPy and pandas.

Measures, side by side in one run (a model that answers with predictions made in advance, so that
only the steps' own work is timed):
  * `FitSegmentStep` over 1M training rows of 8 columns (floats, integers and a category) cut into
    20 segments by boolean masks: kirv's native gather of each segment's validation rows vs the
    fastest plain recipe, `numpy.flatnonzero(mask)[positions]` and `DataFrame.take`, with the same
    split, predictions and metric calls (the seeded split of scikit-learn, the same on both sides,
    takes most of the time);
  * `DataPipelineKPIsStep` over 5M validation rows, a privileged group of two values: kirv's group
    masks and one counting pass vs the four `numpy.count_nonzero` of the masks
    `(pred == neg) & (actual == pos) & group`, the groups as `==` tests joined by `|` (several times
    faster than `numpy.isin` on these rows).

    PYTHONPATH=build/dev/stage python bench/bench_steps.py
"""
import types

import numpy as np
import pandas as pd

from kirv.biasparams import BiasParams
from kirv.datasets.pandas import BiasPandasDataset
from kirv.metrics import accuracy, metric_diff, metric_protected, true_pos_rate
from kirv.model import Model
from kirv.pipeline import Pipeline
from kirv.pipelines.steps import DataPipelineKPIsStep, FitSegmentStep
from kirv.utils import split_dataset

from recipes import best, report

BIAS = BiasParams("s", 1, 0, 1, 0)


class Lookup:
    """A fitted estimator answering with the column "pred" of the rows it is given."""

    def predict(self, x):
        return x["pred"].to_numpy()


class ModelPipeline(Pipeline):
    def __init__(self, model, steps):
        self.model = model
        super().__init__("bench", steps=steps)

    def get_model(self):
        return self.model


def make_dataset(n, seed=0):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({f"f{k}": rng.normal(size=n) for k in range(5)})
    x["i"] = rng.integers(0, 100, n)
    x["c"] = pd.Categorical(rng.choice(["a", "b", "c"], n))
    y = rng.integers(0, 2, n)
    x["pred"] = np.where(rng.random(n) < 0.8, y, 1 - y)
    s = rng.integers(0, 2, n)
    cols = list(x.columns)
    half = (x.iloc[:2], pd.Series(y[:2], name="y"), pd.Series(s[:2], name="s"))
    return BiasPandasDataset(x_train=x, y_train=pd.Series(y, name="y"), protected_train=pd.Series(s, name="s"),
                             x_valid=x, y_valid=pd.Series(y, name="y"), protected_valid=pd.Series(s, name="s"),
                             x_test=half[0], y_test=half[1], protected_test=half[2],
                             col={"features_col": cols, "cat_col": ["c"], "cont_col": cols[:6] + ["pred"]},
                             target_name="y", protected_name="s")


def bench_segments():
    n, segments = 1_000_000, 20
    d = make_dataset(n)
    rng = np.random.default_rng(1)
    labels = rng.integers(0, segments, n)
    masks = {k: labels == k for k in range(segments)}
    model = Model(model_fitted=Lookup())

    def kirv_run():
        p = ModelPipeline(None, [FitSegmentStep(model)])
        p.store.dataset, p.store.bias_params, p.store.segment_masks = d, BIAS, masks
        p.run()
        return p.store.segment_bias_metrics

    def recipe():
        x, y, s = d.features_training, d.target_training.to_numpy(), d.protected_training.to_numpy()
        out = {}
        for label, mask in masks.items():
            rows = np.flatnonzero(mask)
            _, valid, _ = split_dataset(range(len(rows)), [0.7, 0.3, 0.0], 4)
            picked = rows[list(valid)]
            xv, yv, sv = x.take(picked).reset_index(drop=True), y[picked], s[picked]
            pred = model.predict(xv)
            kw = dict(pred=pred, label=yv, protected=sv, data=xv, positive_outcome_label=1, negative_outcome_label=0,
                      privileged=1, unprivileged=0)
            accuracy(**kw), metric_protected(metric=accuracy, **kw), true_pos_rate(**kw)
            out[label] = metric_diff(metric=true_pos_rate, **kw)["true_pos_rate"]
            metric_protected(metric=true_pos_rate, **kw)
        return out

    ours, a = best(kirv_run)
    ref, b = best(recipe)
    report(f"FitSegmentStep, {n:,} rows, {segments} segments", ours, ref, "numpy/pandas take", a == b)


class Stored:
    """A fitted estimator answering with predictions made in advance, whatever the rows."""

    def __init__(self, pred):
        self.pred = pred

    def predict(self, x):
        return self.pred


def bench_kpis():
    n = 5_000_000
    rng = np.random.default_rng(2)
    y = rng.integers(0, 2, n)
    s = rng.integers(0, 3, n)
    pred = np.where(rng.random(n) < 0.8, y, 1 - y)
    # The validation rows as the step reads them; no feature table to copy, so that the counting is
    # what is timed (the dataset's own copy of its feature table would weigh the same on both sides).
    d = types.SimpleNamespace(features_validation=None, target_validation=pd.Series(y, name="y"),
                              _protected_valid=pd.Series(s, name="s"))
    bias = BiasParams("s", [1, 2], 0, 1, 0)
    model = Model(model_fitted=Stored(pred))

    def kirv_run():
        p = ModelPipeline(model, [DataPipelineKPIsStep()])
        p.store.dataset, p.store.bias_params, p.store.kpis, p.store.tags = d, bias, {}, ["data pipeline"]
        p.run()
        k = p.store.kpis
        return k["percentage_fn_privileged"], k["percentage_fn_unprivileged"]

    def recipe():
        predi = model.predict(d.features_validation)
        actual, protected = d.target_validation.to_numpy(), d._protected_valid.to_numpy()
        missed, positive = (predi == 0) & (actual == 1), actual == 1
        priv, unpriv = (protected == 1) | (protected == 2), protected == 0  # faster than numpy.isin here
        counts = [np.count_nonzero(m & g) for g in (priv, unpriv) for m in (missed, positive)]
        return 100 * counts[0] / counts[1], 100 * counts[2] / counts[3]

    ours, a = best(kirv_run)
    ref, b = best(recipe)
    report(f"DataPipelineKPIsStep, {n:,} rows", ours, ref, "numpy count_nonzero", np.allclose(a, b))


if __name__ == "__main__":
    bench_segments()
    bench_kpis()
