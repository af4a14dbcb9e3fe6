"""Conditional target probabilities: the native `calculate_conditional_probs` against the fastest
way a NumPy user computes the same matrices (`pd.factorize(sort=True)` of the pooled values, quantile
bins by `np.quantile` + `np.digitize`, one `np.bincount` of target x feature codes per dataset),
side by side on the same two datasets, at 1M and 10M rows each; the per-row interpreter recipe
(Counter, list positions) is checked too at the smaller size.

    PYTHONPATH=build/dev/stage python bench/bench_conditional_probs.py [categories] [rows ...]
"""
import os
import sys
import tempfile

# The benchmark never opens the user's own database.
os.environ.setdefault("KIRV_DSN", "sqlite:///" + os.path.join(tempfile.mkdtemp(), "bench.db"))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from kirv.datasets import calculate_conditional_probs  # noqa: E402
from recipes import conditional_numpy, conditional_recipe, timed  # noqa: E402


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


def identical(a, b):
    return a.keys() == b.keys() and all(
        n.shape == r.shape and np.array_equal(n, r, equal_nan=True) for name in b for n, r in zip(a[name], b[name]))


def run(rows, categories):
    rng = np.random.default_rng(11)
    base, comparison = dataset(rng, rows, categories), dataset(rng, rows, categories)
    print(f"datasets: {rows:,} rows each; features: {categories} categories (text objects), one binned number; "
          "binary target")
    native, t_native = min((timed(calculate_conditional_probs, base, comparison) for _ in range(3)), key=lambda r: r[1])
    reference, t_reference = min((timed(conditional_numpy, base, comparison) for _ in range(3)), key=lambda r: r[1])
    same = identical(native, reference)
    print(f"native calculate_conditional_probs          : {t_native:8.3f} s")
    print(f"pd.factorize(sort=True) + np.bincount       : {t_reference:8.3f} s   ratio {t_reference / t_native:5.1f}x   "
          f"identical: {same}")
    if rows <= 1_000_000:
        recipe, t_recipe = timed(conditional_recipe, base, comparison)
        print(f"per-row interpreter recipe                  : {t_recipe:8.3f} s   ratio {t_recipe / t_native:5.1f}x   "
              f"identical: {identical(native, recipe)}")
        same = same and identical(native, recipe)
    print()
    return same


def main():
    categories = int(sys.argv[1]) if len(sys.argv) > 1 else 5_000
    sizes = [int(a) for a in sys.argv[2:]] or [1_000_000, 10_000_000]
    if not all([run(rows, categories) for rows in sizes]):
        sys.exit(1)


if __name__ == "__main__":
    main()
