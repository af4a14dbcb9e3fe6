"""Conditional target probabilities: the native `calculate_conditional_probs` (factorize, bin and
count in C++) against the per-row interpreter recipe (Counter, quantile bins, list positions),
side by side on the same two datasets.

    PYTHONPATH=build/dev/stage python bench/bench_conditional_probs.py [rows] [categories]
"""
import sys

import numpy as np
import pandas as pd

from kirv.datasets import calculate_conditional_probs
from recipes import compare, conditional_recipe, timed


class Data:
    def __init__(self, target, features, categorical):
        self.target = target
        self._features = features
        self.feature_names = tuple(features)
        self.categorical_features = tuple(categorical)

    def is_target_categorical(self):
        return True

    def feature(self, name, mask=""):
        return self._features[name]


def dataset(rng, rows, categories):
    names = np.array([f"category-{i:05d}" for i in range(categories)], dtype=object)
    return Data(pd.Series(rng.integers(0, 2, rows)),
                {"category": pd.Series(names[rng.integers(0, categories, rows)]),
                 "amount": pd.Series(rng.gamma(2.0, 50.0, rows))},
                categorical=("category",))


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    categories = int(sys.argv[2]) if len(sys.argv) > 2 else 5_000
    rng = np.random.default_rng(11)
    base, comparison = dataset(rng, rows, categories), dataset(rng, rows, categories)
    print(f"datasets: {rows} rows each; features: {categories} categories, one binned number; binary target")
    native, t_native = timed(calculate_conditional_probs, base, comparison)
    reference, t_reference = timed(conditional_recipe, base, comparison)
    compare("native calculate_conditional_probs", t_native, "per-row interpreter recipe", t_reference)
    same = all(
        n.shape == r.shape and np.array_equal(n, r, equal_nan=True)
        for name in reference for n, r in zip(native[name], reference[name]))
    print(f"identical matrices : {same}")
    if not same:
        sys.exit(1)


if __name__ == "__main__":
    main()
