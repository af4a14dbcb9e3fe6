"""Histograms and category counts of kirv's default histogram calculator against the strongest way
a NumPy or pandas user gets the same shares, side by side on the same values, at 1M and 10M values
(two samples of half each).

  * equal-width bins: kirv vs `numpy.histogram` of each sample on the same 21 edges (computed from
    the combined range as the calculator computes them); with 10% missing values, the reference
    drops them first (shares are over the values present);
  * quantile bins: kirv vs `numpy.percentile` of the combined values + `numpy.histogram`;
  * categories (integer codes, fixed-width texts, text objects): kirv vs `pandas.factorize` of the
    concatenated samples + one `numpy.bincount` per sample (keys in order of first appearance).

    .venv/bin/python bench/bench_histogram.py [values ...]

Each line prints both times, the speed-up and whether the shares are identical.
"""
import os
import sys
import tempfile
import time

# The benchmark never opens the user's own database.
os.environ.setdefault("KIRV_DSN", "sqlite:///" + os.path.join(tempfile.mkdtemp(), "bench.db"))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from kirv.calculation_handlers import default_histogram_handler as kirv_histogram  # noqa: E402

REPEAT = 5


def best(fn):
    times = []
    for _ in range(REPEAT):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def scaled_edges(lo, hi, bins):
    grid = np.arange(0, bins + 1) / bins * 100
    grid -= grid.min()
    grid *= (hi - lo) / grid.max()
    grid += lo
    grid[-1] = hi
    return grid


def numpy_bins(expected, new, bins):
    lo = min(np.nanmin(expected), np.nanmin(new))
    hi = max(np.nanmax(expected), np.nanmax(new))
    edges = scaled_edges(lo, hi, bins)
    return np.histogram(expected, edges)[0] / len(expected), np.histogram(new, edges)[0] / len(new)


def numpy_bins_present(expected, new, bins):
    # Missing values are no values: drop them, then bin and share out what is left.
    return numpy_bins(expected[~np.isnan(expected)], new[~np.isnan(new)], bins)


def numpy_quantiles(expected, new, bins):
    edges = np.percentile(np.concatenate((expected, new)), np.arange(0, bins + 1) / bins * 100)
    return np.histogram(expected, edges)[0] / len(expected), np.histogram(new, edges)[0] / len(new)


def factorize_counts(expected, new):
    codes, uniques = pd.factorize(np.concatenate((expected, new)))
    k = len(uniques)
    head, tail = codes[:len(expected)], codes[len(expected):]
    return (np.bincount(head[head >= 0], minlength=k) / len(expected),
            np.bincount(tail[tail >= 0], minlength=k) / len(new))


def same(ours, reference):
    return all(np.array_equal(np.asarray(a, dtype=float), np.asarray(b, dtype=float)) for a, b in zip(ours, reference))


def run(n):
    rng = np.random.default_rng(1)
    half = n // 2
    floats = rng.normal(size=n)
    gappy = np.where(rng.random(n) < 0.1, np.nan, floats)
    codes = rng.integers(0, 50, size=n)
    names = np.array([f"category-{i}" for i in range(50)])
    words = names[codes]
    objects = names.astype(object)[codes]  # one object per category, as a frame's column holds them

    cases = [
        ("bins, 21 edges, float64", lambda: kirv_histogram(floats[:half], floats[half:], number_of_bins=21),
         lambda: numpy_bins(floats[:half], floats[half:], 21), "numpy.histogram"),
        ("bins, 21 edges, 10% missing", lambda: kirv_histogram(gappy[:half], gappy[half:], number_of_bins=21),
         lambda: numpy_bins_present(gappy[:half], gappy[half:], 21), "isnan mask+numpy.histogram"),
        ("quantiles, 21 edges, float64",
         lambda: kirv_histogram(floats[:half], floats[half:], number_of_bins=21, bucket_type="quantiles"),
         lambda: numpy_quantiles(floats[:half], floats[half:], 21), "numpy.percentile+histogram"),
        ("categories, 50 int64 codes", lambda: kirv_histogram(codes[:half], codes[half:], is_categorical=True),
         lambda: factorize_counts(codes[:half], codes[half:]), "pandas.factorize+bincount"),
        ("categories, 50 texts (<U11)", lambda: kirv_histogram(words[:half], words[half:], is_categorical=True),
         lambda: factorize_counts(words[:half], words[half:]), "pandas.factorize+bincount"),
        ("categories, 50 texts (object)", lambda: kirv_histogram(objects[:half], objects[half:], is_categorical=True),
         lambda: factorize_counts(objects[:half], objects[half:]), "pandas.factorize+bincount"),
    ]
    print(f"{n:,} values (two samples of {half:,}); best of {REPEAT}")
    print(f"{'case':32} {'kirv ms':>9} {'reference ms':>13}  {'speed-up':>8}  {'same':>5}  reference")
    for name, ours, reference, reference_name in cases:
        agree = same(ours(), reference())
        t_ours, t_ref = best(ours), best(reference)
        print(f"{name:32} {t_ours * 1e3:9.2f} {t_ref * 1e3:13.2f}  {t_ref / t_ours:7.1f}x  {str(agree):>5}  {reference_name}")
    print()


def main():
    for n in [int(a) for a in sys.argv[1:]] or [1_000_000, 10_000_000]:
        run(n)


if __name__ == "__main__":
    main()
