"""The feature drift scan on two datasets of 1M rows (20 numeric, 5 categorical features) with the
default measures (PSI, Jensen-Shannon, Kolmogorov-Smirnov), side by side with the same computation
written directly: per feature NumPy std/min/max for Scott's edges, one `np.histogram` (or
`value_counts` for a category) that both binned measures share, and SciPy's `ks_2samp` of each numeric feature (the
scan computes no Kolmogorov-Smirnov p-value for a categorical feature: categories have no order).

    KIRV_DSN=sqlite:////tmp/bench-scratch.db PYTHONPATH=build/dev/stage python bench/bench_feature_drift.py [rows]

The reference runs on one thread and with a thread per feature on every core. Prints the times, the
ratio of the fastest reference to kirv (reference time / kirv time: above 1 means kirv is faster) and
whether every value agrees.
"""
import logging
import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor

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


def reference_feature(s1, s2, categorical, rows):
    """One feature's values written directly with pandas, NumPy and SciPy: one counting shared by
    both binned measures, and the p-value of a numeric feature."""
    if categorical:
        v1, v2 = s1.value_counts(), s2.value_counts()
        keys = v1.index.union(v2.index)
        e, a = v1.reindex(keys, fill_value=0).to_numpy() / len(s1), v2.reindex(keys, fill_value=0).to_numpy() / len(s2)
        return {"psi": psi(e, a), "jensen_shannon": jensenshannon(e, a)}
    x1, x2 = s1.to_numpy(), s2.to_numpy()
    std = np.std(np.concatenate([x1, x2]))
    amin, amax = min(x1.min(), x2.min()), max(x1.max(), x2.max())
    bins = (amax - amin) / (3.49 * std / rows ** 0.3333333333333333)
    m = int(np.ceil(bins + 1)) - 1  # Scott's edges: m equal steps from amin to amax
    edges = amin + (amax - amin) * np.arange(m + 1) / m
    edges[-1] = amax
    e, a = np.histogram(x1, bins=edges)[0] / len(x1), np.histogram(x2, bins=edges)[0] / len(x2)
    return {"psi": psi(e, a), "jensen_shannon": jensenshannon(e, a),
            "kolmogorov_smirnov": stats.ks_2samp(x1, x2).pvalue}


def agree(measure, ours, theirs):
    """Whether two values of a measure are the same up to the rounding of their sums.

    The Jensen-Shannon distance is the square root of a sum of terms of either sign, each up to about 1:
    both sums carry an absolute rounding error of a few units in the last place of 1, and near 0 the
    square root turns that into a relative difference far above 1e-12 (0.0035 ** 2 is 1.2e-5). Its
    squares are compared to that absolute error. PSI sums terms of one sign and the p-value is one
    figure: both keep their relative precision."""
    if measure == "jensen_shannon":
        return bool(np.isclose(ours ** 2, theirs ** 2, rtol=1e-12, atol=64 * np.finfo(float).eps, equal_nan=True))
    return bool(np.isclose(ours, theirs, rtol=1e-12, atol=0, equal_nan=True))


def reference(d1, d2, features, categorical, threads):
    """The scan's values of every feature, the features on `threads` threads (NumPy's sorts,
    histograms and SciPy's statistic let go of the interpreter lock)."""
    rows = d1.number_of_samples + d2.number_of_samples
    work = [(d1.feature(f), d2.feature(f), f in categorical, rows) for f in features]
    if threads == 1:
        return {f: reference_feature(*w) for f, w in zip(features, work)}
    with ThreadPoolExecutor(threads) as pool:
        return dict(zip(features, pool.map(lambda w: reference_feature(*w), work)))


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

    times = {}
    for threads in (1, os.cpu_count()):
        t = time.perf_counter()
        expected = reference(d1, d2, features, categorical, threads)
        times[threads] = time.perf_counter() - t
    theirs = min(times.values())

    # The same measures of each feature, and the same values.
    mismatches = [(f, sorted(values[f]), sorted(expected[f])) for f in features if set(values[f]) != set(expected[f])]
    mismatches += [(f, m, values[f][m], v) for f in features for m, v in expected[f].items()
                   if m in values[f] and not agree(m, values[f][m], v)]
    print(f"kirv IdentifyFeatureDriftPipeline.run: {ours:8.3f} s")
    for threads, seconds in times.items():
        print(f"reference (pandas + numpy.histogram + scipy.stats.ks_2samp), {threads} thread(s): {seconds:8.3f} s")
    print(f"ratio (fastest reference / kirv): {theirs / ours:.1f}x")
    print("values agree" if not mismatches else f"VALUES DIFFER: {mismatches[:5]}")
    return 0 if not mismatches else 1


if __name__ == "__main__":
    sys.exit(main())
