"""The feature drift scan on two datasets of 1M rows (20 numeric, 5 categorical features) with the
default measures (PSI, Jensen-Shannon, Kolmogorov-Smirnov), side by side with the same computation
written directly: per feature pandas concat/std/min/max for Scott's edges, one `np.histogram` (or
`value_counts` for a category) per binned measure, and SciPy's `ks_2samp` (on category codes in text
order for a category, which gives the same statistic as on the texts and is much faster).

    KIRV_DSN=sqlite:////tmp/bench-scratch.db PYTHONPATH=build/dev/stage python bench/bench_feature_drift.py [rows]

Prints the time of each, their ratio (reference time / kirv time: above 1 means kirv is faster) and
whether every value agrees.
"""
import logging
import os
import sys
import time

os.environ.setdefault("KIRV_DSN", "sqlite:////tmp/kirv-bench-scratch.db")

import numpy as np
import pandas as pd
from scipy import stats
from scipy.spatial.distance import jensenshannon

from kirv.datasets.builders import SimpleDatasetBuilder
from kirv.pipelines import IdentifyFeatureDriftPipeline

N = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
NUMERIC, CATEGORICAL = 20, 5
rng = np.random.default_rng(0)
LEVELS = np.array(["agriculture", "business", "education", "health", "housing", "retail", "transport"], dtype=object)


def frame(shift):
    cols = {}
    for i in range(NUMERIC):
        values = rng.normal(i * shift, 1 + i / 10, size=N)
        cols[f"x{i:02}"] = np.round(values, 3) if i % 4 == 0 else values  # some columns with ties
    for i in range(CATEGORICAL):
        weights = np.arange(1, len(LEVELS) + 1, dtype=float) ** (1 + shift * i)
        cols[f"c{i}"] = LEVELS[rng.choice(len(LEVELS), size=N, p=weights / weights.sum())]
    cols["y"] = rng.integers(0, 2, size=N)
    return pd.DataFrame(cols)


def dataset(df):
    cats = [f"c{i}" for i in range(CATEGORICAL)]
    return SimpleDatasetBuilder.dataset(df.drop(columns="y"), df[["y"]], label="y", cat_col=cats,
                                        register_creation=False)


def psi(e, a):
    e, a = np.where(e == 0, 0.0001, e), np.where(a == 0, 0.0001, a)
    return np.sum((e - a) * np.log(e / a))


def reference(d1, d2, features, categorical):
    """The scan's values written directly with pandas, NumPy and SciPy."""
    out = {}
    rows = d1.number_of_samples + d2.number_of_samples
    for name in features:
        s1, s2 = d1.feature(name), d2.feature(name)
        if name in categorical:
            shares = []
            for _ in range(2):  # one counting per binned measure
                v1, v2 = s1.value_counts(), s2.value_counts()
                keys = v1.index.union(v2.index)
                shares.append((v1.reindex(keys, fill_value=0).to_numpy() / len(s1),
                               v2.reindex(keys, fill_value=0).to_numpy() / len(s2)))
            order = sorted(keys)
            codes = pd.Categorical(s1, categories=order).codes, pd.Categorical(s2, categories=order).codes
            ks = stats.ks_2samp(*codes).pvalue
        else:
            both = pd.concat([s1, s2])
            std, amin, amax = np.std(both), min(np.min(s1), np.min(s2)), max(np.max(s1), np.max(s2))
            bins = (amax - amin) / (3.49 * std / rows ** 0.3333333333333333)
            edges = np.arange(0, bins + 1) / bins * 100  # Scott's edges, rescaled onto [amin, amax]
            edges *= (amax - amin) / edges.max()
            edges += amin
            edges[-1] = amax
            shares = []
            for _ in range(2):  # one histogram per binned measure
                h1, h2 = np.histogram(s1, bins=edges)[0], np.histogram(s2, bins=edges)[0]
                shares.append((h1 / len(s1), h2 / len(s2)))
            ks = stats.ks_2samp(s1, s2).pvalue
        out[name] = {"psi": psi(*shares[0]), "jensen_shannon": jensenshannon(*shares[1]), "kolmogorov_smirnov": ks}
    return out


def main():
    logging.getLogger().setLevel(logging.WARNING)
    t = time.perf_counter()
    d1, d2 = dataset(frame(0.0)), dataset(frame(0.05))
    print(f"datasets of {N:,} rows each, {NUMERIC} numeric and {CATEGORICAL} categorical features "
          f"(built in {time.perf_counter() - t:.1f} s)")
    features = list(d1.feature_names)
    categorical = set(d1.categorical_features)

    t = time.perf_counter()
    pipeline = IdentifyFeatureDriftPipeline(datasets=[d1, d2], threshold_lower=0.0, threshold_upper=0.2)
    pipeline.run()
    ours = time.perf_counter() - t
    values = pipeline.store.drift_measures

    t = time.perf_counter()
    expected = reference(d1, d2, features, categorical)
    theirs = time.perf_counter() - t

    mismatches = [(f, m, values[f][m], v) for f in features for m, v in expected[f].items()
                  if not np.isclose(values[f][m], v, rtol=1e-12, atol=0, equal_nan=True)]
    print(f"kirv IdentifyFeatureDriftPipeline.run: {ours:8.3f} s")
    print(f"reference (pandas + numpy.histogram + scipy.stats.ks_2samp): {theirs:8.3f} s")
    print(f"ratio: {theirs / ours:.1f}x")
    print("values agree" if not mismatches else f"VALUES DIFFER: {mismatches[:5]}")
    return 0 if not mismatches else 1


if __name__ == "__main__":
    sys.exit(main())
