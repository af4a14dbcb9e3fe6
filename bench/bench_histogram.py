"""Histogram and category counting of kirv's default histogram calculator against NumPy and pandas.

Measures, side by side in one run on the same 1M values (two samples of 500k):
  * binning on 21 equal-width bins: kirv vs numpy.histogram of each sample over the combined range
    (the range as the calculator takes it; NumPy's equal-width fast path);
  * binning on quantile edges: kirv vs numpy.percentile + numpy.histogram;
  * category counting: kirv vs pandas value_counts of each sample (integer codes, text, objects).

Each case also checks that both give the same fractions, bin by bin and category by category.

    .venv/bin/python bench/bench_histogram.py
"""
import time

import numpy as np
import pandas as pd

from kirv.calculation_handlers import default_histogram_handler as kirv_histogram

N = 1_000_000
REPEAT = 7


def best(fn):
    times = []
    for _ in range(REPEAT):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def numpy_bins(expected, new, bins):
    # An equal-width range takes NumPy's fast path (no search over the edges).
    lo, hi = min(expected.min(), new.min()), max(expected.max(), new.max())
    return (np.histogram(expected, bins, range=(lo, hi))[0] / len(expected),
            np.histogram(new, bins, range=(lo, hi))[0] / len(new))


def numpy_quantiles(expected, new, bins):
    combined = np.concatenate((expected, new))
    edges = np.percentile(combined, np.arange(0, bins + 1) / bins * 100)
    return np.histogram(expected, edges)[0] / len(expected), np.histogram(new, edges)[0] / len(new)


def pandas_counts(expected, new):
    e = pd.Series(expected).value_counts(sort=False)
    n = pd.Series(new).value_counts(sort=False)
    keys = e.index.union(n.index, sort=False)
    return (e.reindex(keys, fill_value=0) / len(expected)).tolist(), (n.reindex(keys, fill_value=0) / len(new)).tolist()


def same(ours, reference):
    """Whether both pairs of histograms hold the same fractions in the same order."""
    return all(np.shape(a) == np.shape(b) and np.allclose(a, b, rtol=0, atol=1e-12)
               for a, b in zip(ours, reference))


def main():
    rng = np.random.default_rng(1)
    half = N // 2
    floats = rng.normal(size=N)
    codes = rng.integers(0, 50, size=N)
    words = np.array([f"category-{i}" for i in range(50)])[codes]
    objects = words.astype(object)

    cases = [
        ("21 equal-width bins, float64", lambda: kirv_histogram(floats[:half], floats[half:], number_of_bins=21),
         lambda: numpy_bins(floats[:half], floats[half:], 21), "numpy.histogram"),
        ("21 quantile bins, float64",
         lambda: kirv_histogram(floats[:half], floats[half:], number_of_bins=21, bucket_type="quantiles"),
         lambda: numpy_quantiles(floats[:half], floats[half:], 21), "numpy.percentile+histogram"),
        ("categories, 50 int64 codes", lambda: kirv_histogram(codes[:half], codes[half:], is_categorical=True),
         lambda: pandas_counts(codes[:half], codes[half:]), "pandas value_counts"),
        ("categories, 50 texts (<U11)", lambda: kirv_histogram(words[:half], words[half:], is_categorical=True),
         lambda: pandas_counts(words[:half], words[half:]), "pandas value_counts"),
        ("categories, 50 texts (object)", lambda: kirv_histogram(objects[:half], objects[half:], is_categorical=True),
         lambda: pandas_counts(objects[:half], objects[half:]), "pandas value_counts"),
    ]
    print(f"{N:,} values (two samples of {half:,}); best of {REPEAT}")
    print(f"{'case':32} {'kirv ms':>9} {'reference ms':>13}  {'speed-up':>8}  {'agree':>5}  reference")
    agreed = True
    for name, ours, reference, reference_name in cases:
        agree = same(ours(), reference())
        agreed &= agree
        t_ours, t_ref = best(ours), best(reference)
        print(f"{name:32} {t_ours * 1e3:9.2f} {t_ref * 1e3:13.2f}  {t_ref / t_ours:7.1f}x  "
              f"{'yes' if agree else 'NO':>5}  {reference_name}")
    print("all results agree" if agreed else "RESULTS DIFFER")


if __name__ == "__main__":
    main()
