"""Conditional target probabilities: the native `calculate_conditional_probs` (factorize, bin and
count in C++) against the per-row interpreter recipe (Counter, quantile bins, list positions),
side by side on the same two datasets.

    PYTHONPATH=build/dev/stage python bench/bench_conditional_probs.py [rows] [categories]
"""
import sys
import time
from collections import Counter

import numpy as np
import pandas as pd

from kirv.datasets import calculate_conditional_probs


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


def recipe(base, comparison, number_of_bins=10):
    def classes(values, all_values, is_categorical=True):
        if is_categorical:
            counter = Counter(values)
            for v in set(all_values):
                if v not in counter:
                    counter[v] = 0
            return counter, list(values)
        edges = np.quantile(all_values, [k / number_of_bins for k in range(number_of_bins)])
        found = np.digitize(values, edges)
        return Counter(found), list(found)

    def matrix(tc, fc, tv, fv):
        tk, fk = sorted(tc), sorted(fc)
        prob = np.array([fc[c] / len(fv) for c in fk], dtype=np.float64)
        m = np.zeros((len(tk), len(fk)), dtype=np.float64)
        for i, x in enumerate(tv):
            m[tk.index(x)][fk.index(fv[i])] += 1
        m = m / len(tv)
        for r in range(len(tk)):
            for c in range(len(fk)):
                m[r][c] = m[r][c] / prob[c]
        return m

    bt, ct = list(base.target), list(comparison.target)
    tb = classes(bt, bt + ct, base.is_target_categorical())
    tc = classes(ct, bt + ct, comparison.is_target_categorical())
    out = {}
    for name in base.feature_names:
        bv, cv = list(base.feature(name)), list(comparison.feature(name))
        cat = name in base.categorical_features
        fb, fc = classes(bv, bv + cv, cat), classes(cv, bv + cv, cat)
        out[name] = (matrix(tb[0], fb[0], tb[1], fb[1]), matrix(tc[0], fc[0], tc[1], fc[1]))
    return out


def dataset(rng, rows, categories):
    names = np.array([f"category-{i:05d}" for i in range(categories)], dtype=object)
    return Data(pd.Series(rng.integers(0, 2, rows)),
                {"category": pd.Series(names[rng.integers(0, categories, rows)]),
                 "amount": pd.Series(rng.gamma(2.0, 50.0, rows))},
                categorical=("category",))


def timed(fn, *args):
    start = time.perf_counter()
    value = fn(*args)
    return value, time.perf_counter() - start


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    categories = int(sys.argv[2]) if len(sys.argv) > 2 else 5_000
    rng = np.random.default_rng(11)
    base, comparison = dataset(rng, rows, categories), dataset(rng, rows, categories)
    print(f"datasets: {rows} rows each; features: {categories} categories, one binned number; binary target")
    native, t_native = timed(calculate_conditional_probs, base, comparison)
    reference, t_reference = timed(recipe, base, comparison)
    print(f"native calculate_conditional_probs : {t_native:9.3f} s")
    print(f"per-row interpreter recipe         : {t_reference:9.3f} s")
    print(f"ratio                              : {t_reference / t_native:9.1f}x")
    same = all(
        n.shape == r.shape and np.array_equal(n, r, equal_nan=True)
        for name in reference for n, r in zip(native[name], reference[name]))
    print(f"identical matrices                 : {same}")
    if not same:
        sys.exit(1)


if __name__ == "__main__":
    main()
