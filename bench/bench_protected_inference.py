"""Inference of a protected attribute from a linked feature, against the recipe of comparing every
row's key with each distinct key and against the fastest NumPy recipe.

Measures, side by side in one run:
  * row mode (every row its own group) on 1M rows: kirv's `ProtectedInferenceStep` (keys grouped by
    hashing, log likelihoods summed per group in one native pass, the inferred values written into
    a new dataset) vs
      - the per-key comparison (for each distinct key, `keys == k` over all rows, a `Counter` of the
        group's linked values, the scores, then `keys == k` again per split to write the class), run
        on 20k rows and extrapolated to 1M by the square of the row ratio (its work is distinct
        keys x rows, and in row mode there are as many keys as rows);
      - NumPy written out by hand: `numpy.unique(keys, return_inverse=True)`, the log likelihoods of
        the linked values, `numpy.bincount` per class, the comparison;
  * key mode on 1M rows with 50k distinct keys: kirv vs the same NumPy recipe.
The classes must agree with both recipes. kirv's figure includes building the new dataset that
holds the inferred values (the caller's dataset is not overwritten), whose content checksums of
every split are most of it; that part is timed on its own and printed beside it.

    KIRV_DSN=sqlite:////tmp/bench-scratch.db PYTHONPATH=build/dev/stage python bench/bench_protected_inference.py
"""
import os
from collections import Counter

os.environ.setdefault("KIRV_DSN", "sqlite:////tmp/kirv-bench-scratch.db")

import numpy as np
import pandas as pd

from kirv.biasparams import BiasParams
from kirv.datasets.pandas import BiasPandasDataset
from kirv.pipeline import Pipeline
from kirv.pipelines.infer_protected_pipeline import ProtectedInferenceStep

from recipes import best as best_of

REPEAT = 3
BIAS = BiasParams("s", [1], [0], 1, 0)
VALUES = 50
RNG = np.random.default_rng(0)
TABLE = {v: (float(a), float(b)) for v, (a, b) in enumerate(RNG.uniform(0.01, 1.0, size=(VALUES, 2)))}


def best(fn, repeat=REPEAT):
    return best_of(fn, repeat)


def make_dataset(n, keys, seed=1):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"a": rng.normal(size=n), "name": rng.integers(0, VALUES, n), "key": rng.integers(0, keys, n)})
    y = rng.integers(0, 2, n)
    s = rng.integers(0, 2, n)
    cut = [0, n * 6 // 10, n * 8 // 10, n]
    parts = {}
    for split, lo, hi in zip(("train", "valid", "test"), cut[:-1], cut[1:]):
        parts.update({f"x_{split}": x.iloc[lo:hi].reset_index(drop=True), f"y_{split}": pd.Series(y[lo:hi], name="y"),
                      f"protected_{split}": pd.Series(s[lo:hi], name="s")})
    return BiasPandasDataset(**parts, col={"features_col": ["a", "name", "key"], "cat_col": ["name", "key"],
                                           "cont_col": ["a"]}, target_name="y", protected_name="s")


def kirv_infer(dataset, keyed):
    pipeline = Pipeline("bench", steps=[ProtectedInferenceStep("g", "name", TABLE, "key" if keyed else None)])
    pipeline.store.dataset, pipeline.store.encoder, pipeline.store.bias_params = dataset, None, BIAS
    pipeline.run()
    new = pipeline.store.dataset
    return np.concatenate([new.protected_training, new.protected_validation, new.protected_testing])


def split_keys(dataset, keyed):
    if keyed:
        return [dataset.feature_training("key").to_numpy(), dataset.feature_validation("key").to_numpy(),
                dataset.feature_testing("key").to_numpy()]
    n = [dataset.number_of_training_samples, dataset.number_of_validation_samples, dataset.number_of_testing_samples]
    return [np.arange(0, n[0]), np.arange(n[0], n[0] + n[1]), np.arange(n[0] + n[1], sum(n))]


def per_key_recipe(dataset, keyed):
    """For each distinct key: its rows by comparison with every key, its counts, its scores, then
    its rows of each split by comparison again."""
    keys = split_keys(dataset, keyed)
    all_keys = np.concatenate(keys)
    linked = dataset.feature("name").to_numpy()
    out = [np.zeros(len(k), dtype=np.int64) for k in keys]
    for k in np.unique(all_keys):
        counts = Counter(linked[np.where(all_keys == k)[0]])
        s0, s1 = np.log(0.5), np.log(0.5)
        for v, c in counts.items():
            s0 += np.log(TABLE[v][0]) * c
            s1 += np.log(TABLE[v][1]) * c
        cls = 0 if s0 >= s1 else 1
        for part, split in zip(out, keys):
            part[split == k] = cls
    return np.concatenate(out)


def numpy_recipe(dataset, keyed):
    """Groups by `numpy.unique`, scores by `numpy.bincount` of the linked values' log likelihoods."""
    keys = np.concatenate(split_keys(dataset, keyed))
    linked = dataset.feature("name").to_numpy()
    uniques, groups = np.unique(keys, return_inverse=True)
    table = np.array([TABLE[v] for v in range(VALUES)])
    scores = [np.log(0.5) + np.bincount(groups, weights=np.log(table[linked, c]), minlength=len(uniques))
              for c in (0, 1)]
    return np.where(scores[0] >= scores[1], 0, 1)[groups]


def rebuild(dataset):
    """A dataset like `dataset` with its own protected values, as the step builds it."""
    return BiasPandasDataset(x_train=dataset._x_train, y_train=dataset._y_train,
                             protected_train=dataset.protected_training, x_valid=dataset._x_valid,
                             y_valid=dataset._y_valid, protected_valid=dataset.protected_validation,
                             x_test=dataset._x_test, y_test=dataset._y_test, protected_test=dataset.protected_testing,
                             col=dataset.col, target_name="y", protected_name="s")


def report(label, ours, reference, reference_name, agree):
    print(f"{label:<34} kirv {ours * 1e3:10.1f} ms   {reference_name} {reference * 1e3:12.1f} ms   "
          f"ratio {reference / ours:8.1f}x   agree: {agree}")


def main():
    import logging
    logging.getLogger().setLevel(logging.WARNING)
    big, small = 1_000_000, 20_000
    data = make_dataset(big, keys=50_000)
    sample = make_dataset(small, keys=1_000, seed=2)

    t_kirv, got = best(lambda: kirv_infer(data, False))
    t_numpy, want = best(lambda: numpy_recipe(data, False))
    report("row mode, 1M rows", t_kirv, t_numpy, "NumPy unique+bincount", bool((got == want).all()))
    t_dataset, _ = best(lambda: rebuild(data))
    print(f"{'  of which the new dataset':<34}      {t_dataset * 1e3:10.1f} ms   (inference alone "
          f"{(t_kirv - t_dataset) * 1e3:.1f} ms)")

    t_small_kirv, got_small = best(lambda: kirv_infer(sample, False))
    t_recipe, want_small = best(lambda: per_key_recipe(sample, False), repeat=1)
    extrapolated = t_recipe * (big / small) ** 2
    report("row mode, per-key recipe (20k)", t_small_kirv, t_recipe, "per-key comparison",
           bool((got_small == want_small).all()))
    print(f"{'row mode, per-key recipe at 1M':<34} kirv {t_kirv * 1e3:10.1f} ms   per-key (x2500)  "
          f"{extrapolated:12.1f} s    ratio {extrapolated / t_kirv:8.0f}x   (extrapolated from 20k rows)")

    t_kirv, got = best(lambda: kirv_infer(data, True))
    t_numpy, want = best(lambda: numpy_recipe(data, True))
    report("key mode, 1M rows, 50k keys", t_kirv, t_numpy, "NumPy unique+bincount", bool((got == want).all()))


if __name__ == "__main__":
    main()
